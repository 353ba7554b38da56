// Request round trips through the driver link to an in-process simulated driver over
// NETLINK_USERSOCK: time per request, allocations per answer with data, and latency
// percentiles with four threads contending for the one request buffer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/VX_ALSA_messaging.h"
#include "daemon/driver_sim/driver_endpoint.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer replaces malloc itself, so the replacement below is left out under it. GCC
// announces it with this macro, Clang through __has_feature.
#define TOVREN_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVREN_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef TOVREN_COUNT_ALLOCATIONS
#define TOVREN_COUNT_ALLOCATIONS 1
#endif

#if TOVREN_COUNT_ALLOCATIONS
// Mallocs of the thread that asks (operator new included: libstdc++ forwards to malloc);
// the simulator's own thread is not the link's cost and is left out.
static thread_local bool t_counting = false;
static thread_local long t_allocations = 0;
extern "C" void* __libc_malloc(std::size_t);
// Replaces malloc for the whole program, but counts only on a thread that has switched t_counting
// on. It must not allocate itself, or it would call itself again. Requests made through calloc or
// realloc are not counted here.
extern "C" void* malloc(std::size_t n) {
    if (t_counting) ++t_allocations;
    return __libc_malloc(n);
}
#endif

namespace {

// sim is declared before link and so is destroyed after it: the link is stopped while its peer
// still exists. A link that cannot start aborts the program, as no benchmark here could run
// without it.
struct fixture {
    std::unique_ptr<driver_sim::endpoint> sim;
    VX_ALSA_messaging link;
    fixture() {
        sim = std::make_unique<driver_sim::endpoint>(std::make_shared<driver_sim::model>());
        ::setenv("TOVREN_DRIVER", ("usersock:" + std::to_string(sim->port())).c_str(), 1);
        if (!link.startMessaging()) std::abort();
    }
    ~fixture() { link.stopMessaging(); }
};

// Built on the first call and kept until the program exits. The benchmarks call it before their
// loops, so the set-up is not timed.
fixture& shared() {
    static fixture f;
    return f;
}

// The model logs every call: keep its log from dominating long runs.
int ask(const VX_ALSA_messaging& link, std::int32_t id) {
    // Both messages start zeroed, so r.data is null when no data comes back and the free below
    // does nothing.
    VX_ALSA_msg q{}, r{};
    q.id = id;
    const int rc = link.sendMessage(&q, &r);
    std::free(r.data);
    return rc;
}

void BM_RequestWithoutData(benchmark::State& state) {
    auto& f = shared();
    for (auto _ : state)
        if (ask(f.link, VX_ALSA_Msg_StartALSA) != 0) state.SkipWithError("request failed");
}
BENCHMARK(BM_RequestWithoutData);

void BM_RequestWithData(benchmark::State& state) {
    auto& f = shared();
#if TOVREN_COUNT_ALLOCATIONS
    long allocations = 0;
#endif
    for (auto _ : state) {
        VX_ALSA_msg q{}, r{};
        q.id = VX_ALSA_Msg_GetSampleRate;
#if TOVREN_COUNT_ALLOCATIONS
        // Counting spans the sendMessage call alone; the check and the free of the answer's data,
        // which belongs to the caller, come after it.
        t_allocations = 0;
        t_counting = true;
#endif
        const int rc = f.link.sendMessage(&q, &r);
#if TOVREN_COUNT_ALLOCATIONS
        t_counting = false;
        allocations += t_allocations;
#endif
        if (rc != 0 || r.dataSize != 4) state.SkipWithError("request failed");
        std::free(r.data);
    }
#if TOVREN_COUNT_ALLOCATIONS
    state.counters["allocs_per_answer"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
#endif
}
BENCHMARK(BM_RequestWithData);

void BM_FourThreadsContending(benchmark::State& state) {
    auto& f = shared();
    constexpr int threads = 4, per_thread = 2000;
    std::vector<double> all;
    for (auto _ : state) {
        // Each thread writes only to its own vector, and the outer one is not resized while they
        // run, so no lock disturbs the latencies.
        std::vector<std::vector<double>> lat(threads);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                // Reserved up front so that storing a sample never has to reallocate between
                // requests.
                lat[t].reserve(per_thread);
                for (int i = 0; i < per_thread; ++i) {
                    const auto t0 = std::chrono::steady_clock::now();
                    ask(f.link, VX_ALSA_Msg_GetSampleRate);
                    lat[t].push_back(std::chrono::duration<double, std::micro>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count());
                }
            });
        }
        for (auto& th : pool) th.join();
        for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    }
    std::sort(all.begin(), all.end());
    // Three iterations of 4 threads with 2000 requests give 24000 sorted samples, so p50 is the
    // one at index 12000 and p99 the one at 23760.
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
    state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
}
// Real time is used because the requests run on other threads than the one being timed.
BENCHMARK(BM_FourThreadsContending)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
