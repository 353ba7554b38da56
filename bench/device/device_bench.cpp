// The device core: configuration messages applied through configure on a device with 64
// sinks and 64 sources, the whole model written by store_state, and sinks created one by
// one. Heap use is counted by wrapping malloc (not under the sanitizers, which own it).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include "device/support/test_device.h"

#include "support/heap_counter.h"
#include "support/null_handler.h"

namespace {

using bench::null_handler;

struct heap_meter {
    std::uint64_t bytes = heap_bytes.load(), blocks = heap_blocks.load();
    void report(benchmark::State& state, std::int64_t per) {
        state.counters["heap_B_per_op"] = double(heap_bytes.load() - bytes) / double(per);
        state.counters["heap_allocs_per_op"] = double(heap_blocks.load() - blocks) / double(per);
    }
};

std::shared_ptr<test::test_device> device_64x64(const std::shared_ptr<null_handler>& handler) {
    test::test_device::set_id_counter(0);
    auto d = std::make_shared<test::test_device>(handler);
    d->record_messages = false;
    d->set_identity_name("Studio", 64);
    std::string ios = R"([{"id":"io0","ins":[)";
    for (int i = 0; i < 64; ++i) ios += std::string(i ? "," : "") + R"({"name":"input )" + std::to_string(i) + R"("})";
    ios += R"(],"outs":[)";
    for (int i = 0; i < 64; ++i) ios += std::string(i ? "," : "") + R"({"name":"output )" + std::to_string(i) + R"("})";
    d->set_ios(ios + "]}]");
    for (std::uint32_t id = 1; id <= 64; ++id) d->add_sink(id);
    for (std::uint32_t id = 65; id <= 128; ++id) d->add_source(id);
    return d;
}

const char* const messages[] = {
    R"({"path":"$.ios[0].ins[17]","value":{"name":"Vox L"}})",
    R"({"path":"$.ios[0].ins[17]","value":{"name":"Vox R"}})",
};
const char* const rename_messages[] = {
    R"({"path":"$.identity.name","value":"Studio A"})",
    R"({"path":"$.identity.name","value":"Studio B"})",
};

// Baseline: a bare RapidJSON parse of the message.
void BM_BareParseOfTheMessage(benchmark::State& state) {
    std::int64_t n = 0;
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(messages[n++ & 1]);
        benchmark::DoNotOptimize(d.IsObject());
    }
}
BENCHMARK(BM_BareParseOfTheMessage);

// arg 0: the input's name merged in place and echoed; arg 1: publication suspended, so
// only the path walk and the in-place merge remain.
void BM_ConfigureIoName(benchmark::State& state) {
    auto handler = std::make_shared<null_handler>();
    auto d = device_64x64(handler);
    ::device::Document parsed[2] = {::device::Document(-1), ::device::Document(-1)};
    for (int i = 0; i < 2; ++i) parsed[i].Parse(messages[i]);
    if (state.range(0)) d->raise_publish_suspension();
    heap_meter meter;
    std::int64_t n = 0;
    for (auto _ : state) d->configure(parsed[n++ & 1]);
    meter.report(state, n);
    state.counters["echoes_per_op"] = double(handler->published) / double(n);
    if (state.range(0)) d->lower_publish_suspension();
}
BENCHMARK(BM_ConfigureIoName)->Arg(0)->Arg(1);

// The device name rewritten in place (no advertisement service registered) and echoed.
void BM_ConfigureDeviceName(benchmark::State& state) {
    auto handler = std::make_shared<null_handler>();
    auto d = device_64x64(handler);
    ::device::Document parsed[2] = {::device::Document(-1), ::device::Document(-1)};
    for (int i = 0; i < 2; ++i) parsed[i].Parse(rename_messages[i]);
    heap_meter meter;
    std::int64_t n = 0;
    for (auto _ : state) d->configure(parsed[n++ & 1]);
    meter.report(state, n);
}
BENCHMARK(BM_ConfigureDeviceName);

// A message to one sink: that sink's configure and the empty message to the 63 others.
void BM_ConfigureOneSink(benchmark::State& state) {
    auto handler = std::make_shared<null_handler>();
    auto d = device_64x64(handler);
    ::device::Document m(-1);
    m.Parse(R"({"path":"$.sessions.sinks[?(@.id==32)][0]","value":{"name":"x"}})");
    heap_meter meter;
    std::int64_t n = 0;
    for (auto _ : state) {
        d->configure(m);
        ++n;
    }
    meter.report(state, n);
}
BENCHMARK(BM_ConfigureOneSink);

// The whole model into a fresh document.
void BM_StoreState(benchmark::State& state) {
    auto handler = std::make_shared<null_handler>();
    auto d = device_64x64(handler);
    heap_meter meter;
    std::int64_t n = 0;
    std::size_t pool = 0;
    for (auto _ : state) {
        ::device::Document doc(-1);
        doc.SetObject();
        d->store_state(doc, doc.GetAllocator());
        pool = doc.GetAllocator().Size();
        ++n;
    }
    meter.report(state, n);
    state.counters["model_pool_B"] = double(pool);
}
BENCHMARK(BM_StoreState);

// 256 sinks created one by one; each creation sends the empty message to every other
// sink, so the whole run is quadratic in the number of sinks.
void BM_Create256Sinks(benchmark::State& state) {
    auto handler = std::make_shared<null_handler>();
    ::device::Document m(-1);
    m.Parse(R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"name":"new sink"}})");
    heap_meter meter;
    std::int64_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test::test_device::set_id_counter(0);
        auto d = std::make_shared<test::test_device>(handler);
        d->record_messages = false;
        state.ResumeTiming();
        for (int i = 0; i < 256; ++i) d->configure(m);
        state.PauseTiming();
        d.reset();
        state.ResumeTiming();
        ++runs;
    }
    meter.report(state, runs * 256);
    state.counters["creations"] = benchmark::Counter(double(runs * 256), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Create256Sinks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
