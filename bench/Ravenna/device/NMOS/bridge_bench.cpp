// The NMOS node's intake of device publications: publish per publication (a path it
// ignores; one session source, stored for the next tick), UpdateRoot on whole states with
// 8, 64 and 256 session sources and as many sinks (the first state, which creates every
// item, and an unchanged one; time, heap bytes and blocks per call, and the fitted growth
// over the session count), one sink's own publication among 256, and the longest wait of a publishing thread on the node mutex
// while whole states are applied on another thread, as the node's pool does.
// The node's log lines go to /dev/null; the figures are written to standard error.
// Heap use is counted by wrapping malloc (not under the sanitizers, which own it).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "Ravenna/device/NMOS/NMOS.h"
#include "Ravenna/device/NMOS/support/fixtures.h"
#include "Ravenna/device/NMOS/support/recording_callback.h"
#include "device/fields.h"
#include "tools/log.h"

#include "support/heap_counter.h"

namespace {

using device::NMOS::NMOS;

std::string sink_json(unsigned id) {
    const std::string n = std::to_string(id);
    return "{\"id\":" + n + ",\"name\":\"Sink " + n +
           "\",\"io\":\"Audio Device\",\"source\":\"\",\"manual_SDP\":\"\",\"delay\":480,"
           "\"state\":{\"sdp\":{\"name\":\"\",\"sdp\":\"\"},\"code\":0,\"input_ports\":0,\"rtspHost\":\"\"},"
           "\"streams\":[{\"stats\":{},\"ignore_refclk_GMID\":true,\"map\":[0,1]}]}";
}

// {"path":"$","value": a device with count sources (ids 1..count) and count sinks (ids
// count+1..2*count); tag changes every source's name.
std::shared_ptr<const device::Document> whole_state(unsigned count, const std::string& tag = "") {
    test::nmos::device_state state;
    state.sources.clear();
    for (unsigned i = 1; i <= count; ++i) state.sources.push_back({i, "Source " + std::to_string(i) + tag, "L24", "[0,1]"});
    std::string text = state.json();
    std::string sinks;
    for (unsigned i = 1; i <= count; ++i) sinks += (i > 1 ? "," : "") + sink_json(count + i);
    const std::string empty = "\"sinks\":[]";
    text.replace(text.find(empty), empty.size(), "\"sinks\":[" + sinks + "]");
    auto doc = std::make_shared<device::Document>(0x7e90);
    doc->Parse("{\"path\":\"$\",\"value\":" + text + "}");
    if (doc->HasParseError()) std::abort();
    return doc;
}

std::shared_ptr<const device::Document> message(const std::string& path, const std::string& value_json) {
    auto doc = std::make_shared<device::Document>(0x7e91);
    doc->Parse("{\"path\":\"" + path + "\",\"value\":" + value_json + "}");
    if (doc->HasParseError()) std::abort();
    return doc;
}

// The device's state count after the rig's one set_state: whole states given to UpdateRoot
// carry it, as the device's own publications would, so their NMOS settings are applied.
constexpr std::uint64_t rig_generation = 1;

struct rig {
    test::nmos::recording_callback callback;
    std::shared_ptr<NMOS> node;
    rig() {
        callback.host.endpoints = test::nmos::endpoints(1);
        node = std::dynamic_pointer_cast<NMOS>(NMOS::create(callback));
        auto on = message("$.NMOS.api.enable", "true");
        node->set_state("$.NMOS.api.enable", (*on)[device::fields::value]);
    }
};

void BM_PublishIgnoredPath(benchmark::State& state) {
    rig r;
    r.node->init_start();
    auto doc = message("$.identity.name", "\"Studio\"");
    for (auto _ : state) r.node->publish(device::channels::settings_channel, doc);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishIgnoredPath);

// Stored under its id, replacing the one before; the 1 s tick applies the latest.
void BM_PublishSingleSource(benchmark::State& state) {
    rig r;
    r.node->init_start();
    auto doc = message("$.sessions.sources[?(@.id==7)][0]",
                       test::nmos::session_source_json({7, "Seven", "L24", "[0,1]"}));
    const std::uint64_t bytes = heap_bytes, blocks = heap_blocks;
    for (auto _ : state) r.node->publish(device::channels::settings_channel, doc);
    state.SetItemsProcessed(state.iterations());
    state.counters["heap_bytes/op"] = double(heap_bytes - bytes) / double(state.iterations());
    state.counters["heap_blocks/op"] = double(heap_blocks - blocks) / double(state.iterations());
}
BENCHMARK(BM_PublishSingleSource);

// The first whole state on a fresh node: every item is made. Without a pool the node's
// server is not started, so only the intake is timed.
void BM_UpdateRootFirst(benchmark::State& state) {
    const unsigned count = unsigned(state.range(0));
    auto doc = whole_state(count);
    std::uint64_t bytes = 0, blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto r = std::make_unique<rig>();
        const std::uint64_t b0 = heap_bytes, k0 = heap_blocks;
        state.ResumeTiming();
        r->node->UpdateRoot(doc, rig_generation, 1);
        state.PauseTiming();
        bytes += heap_bytes - b0;
        blocks += heap_blocks - k0;
        r.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(count);
    state.counters["heap_bytes/op"] = double(bytes) / double(state.iterations());
    state.counters["heap_blocks/op"] = double(blocks) / double(state.iterations());
}
BENCHMARK(BM_UpdateRootFirst)->Arg(8)->Arg(64)->Arg(256)->Complexity()->Unit(benchmark::kMicrosecond);

// The same whole state again: nothing changes, every item is compared.
void BM_UpdateRootUnchanged(benchmark::State& state) {
    const unsigned count = unsigned(state.range(0));
    auto doc = whole_state(count);
    rig r;
    // Each a later publication than the last, as the device numbers them.
    std::uint64_t publication = 1;
    r.node->UpdateRoot(doc, rig_generation, publication);
    const std::uint64_t bytes = heap_bytes, blocks = heap_blocks;
    for (auto _ : state) r.node->UpdateRoot(doc, rig_generation, ++publication);
    state.SetComplexityN(count);
    state.counters["heap_bytes/op"] = double(heap_bytes - bytes) / double(state.iterations());
    state.counters["heap_blocks/op"] = double(heap_blocks - blocks) / double(state.iterations());
}
BENCHMARK(BM_UpdateRootUnchanged)->Arg(8)->Arg(64)->Arg(256)->Complexity()->Unit(benchmark::kMicrosecond);

// One sink's own publication (its name changes each time) with 256 sources and sinks in
// the node: taken at once on the publishing thread, under the node mutex.
void BM_PublishSingleSink(benchmark::State& state) {
    rig r;
    r.node->UpdateRoot(whole_state(256), rig_generation, 1);
    r.node->init_start();
    const std::string path = "$.sessions.sinks[?(@.id==300)][0]";
    std::string renamed = sink_json(300);
    renamed.replace(renamed.find("Sink 300"), 8, "Sink 300 b");
    const std::shared_ptr<const device::Document> docs[] = {message(path, sink_json(300)), message(path, renamed)};
    const std::uint64_t bytes = heap_bytes, blocks = heap_blocks;
    bool flip = false;
    for (auto _ : state) {
        r.node->publish(device::channels::settings_channel, docs[flip]);
        flip = !flip;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["heap_bytes/op"] = double(heap_bytes - bytes) / double(state.iterations());
    state.counters["heap_blocks/op"] = double(heap_blocks - blocks) / double(state.iterations());
}
BENCHMARK(BM_PublishSingleSink)->Unit(benchmark::kMicrosecond);

// A publishing thread's single-source publications (they take the node mutex) while
// another thread applies changing whole states of 256 sources and sinks under it, one
// every millisecond or so: the longest wait is about one whole state's time.
void BM_PublishWaitOnNodeMutex(benchmark::State& state) {
    rig r;
    auto a = whole_state(256, "");
    auto b = whole_state(256, " b");
    r.node->UpdateRoot(a, rig_generation, 1);  // items made before the pool exists: no server is started
    r.node->init_start();
    std::atomic<bool> stop{false};
    std::thread applier([&] {
        std::uint64_t publication = 1;
        // A pause after each: back to back, the mutex (not fair) would starve the publisher
        // for seconds, which says more about the loop than about the node.
        for (bool flip = false; !stop.load(); flip = !flip) {
            r.node->UpdateRoot(flip ? a : b, rig_generation, ++publication);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto doc = message("$.sessions.sources[?(@.id==7)][0]",
                       test::nmos::session_source_json({7, "Seven", "L24", "[0,1]"}));
    // Spread over many whole states (each takes about a millisecond or more); only the
    // publish call is timed.
    double longest_us = 0, total_us = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto start = std::chrono::steady_clock::now();
        r.node->publish(device::channels::settings_channel, doc);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(us / 1e6);
        longest_us = std::max(longest_us, us);
        total_us += us;
    }
    stop = true;
    applier.join();
    state.counters["longest_wait_us"] = longest_us;
    state.counters["mean_wait_us"] = total_us / double(state.iterations());
}
BENCHMARK(BM_PublishWaitOnNodeMutex)->Iterations(2000)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    // The figures to standard error, the node's log records (on standard output) away.
    benchmark::Initialize(&argc, argv);
    tools::set_syslog_writer([](int, const char*) {});
    std::cout.flush();
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
