// The device timer's tick: its duration (the device mutex is held for all of it) with 1,
// 16, 64 and 128 receiving sinks and a driver hook answering at once or after 100 us, and
// the heap it uses. "status" ticks publish one stream status per sink; "silent" ticks get
// no status from the driver and so show what the tick itself allocates (goal: nothing).
// Heap use is counted by wrapping malloc (not under the sanitizers, which own it).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "Ravenna/device/support/rv_test_device.h"

#include "support/heap_counter.h"
#include "support/null_handler.h"

namespace {

using bench::null_handler;

void tick(benchmark::State& state, bool with_status) {
    const auto sinks = std::uint32_t(state.range(0));
    const auto latency = std::chrono::microseconds(state.range(1));
    auto handler = std::make_shared<null_handler>();
    auto dev = std::make_shared<test::rv_device>(handler);
    dev->record_trace = false;
    dev->set_nmos(false);
    dev->init_data();
    for (std::uint32_t id = 1; id <= sinks; ++id) {
        auto s = dev->add_sink(id);
        s->start();
        if (with_status) dev->status_script[s->handle()] = {{rtp_stream::status_received, 32}};
    }
    dev->hook_latency = latency;
    dev->timer_callback();  // first tick outside the measure

    const std::uint64_t bytes = heap_bytes.load(), blocks = heap_blocks.load(), published = handler->published;
    double held_us = 0, held_max_us = 0;
    for (auto _ : state) {
        // The tick takes the device mutex first thing and releases it last.
        const auto t0 = std::chrono::steady_clock::now();
        dev->timer_callback();
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        held_us += us;
        if (us > held_max_us) held_max_us = us;
    }
    const double ticks = double(state.iterations());
    state.counters["mutex_hold_us"] = held_us / ticks;
    state.counters["mutex_hold_max_us"] = held_max_us;
    state.counters["heap_B_per_tick"] = double(heap_bytes.load() - bytes) / ticks;
    state.counters["heap_allocs_per_tick"] = double(heap_blocks.load() - blocks) / ticks;
    state.counters["status_docs_per_tick"] = double(handler->published - published) / ticks;
    dev->destroy_stop();
    dev->destroy_data();
}

void BM_tick_status(benchmark::State& state) { tick(state, true); }
void BM_tick_silent(benchmark::State& state) { tick(state, false); }

void args(benchmark::internal::Benchmark* b) {
    for (int latency : {0, 100})
        for (int sinks : {1, 16, 64, 128}) b->Args({sinks, latency});
    b->ArgNames({"sinks", "hook_us"});
}

}  // namespace

BENCHMARK(BM_tick_status)->Apply(args);
BENCHMARK(BM_tick_silent)->Apply(args);

BENCHMARK_MAIN();
