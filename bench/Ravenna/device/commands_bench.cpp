// The device's CometD request channels in process, on the device-layer test device with 64
// sinks and 64 sources: "update" answered with the whole state (answers per second, heap
// and text bytes per answer), and configuration messages through the full routing (an io
// input rename, which the routing applies itself, and a sink option, which goes to the
// bridges and then the framework), each echoed to the handler. Heap use is counted by
// wrapping malloc (not under the sanitizers, which own it). For figures over a real server
// and real clients, side by side with other CometD servers, see commands_load.mjs.

#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "Ravenna/device/support/rv_test_device.h"
#include "cometd/base.h"

#include "support/heap_counter.h"
#include "support/null_handler.h"

namespace {

struct heap_meter {
    std::uint64_t bytes = heap_bytes.load(), blocks = heap_blocks.load();
    void report(benchmark::State& state, std::int64_t per) {
        state.counters["heap_B_per_op"] = double(heap_bytes.load() - bytes) / double(per);
        state.counters["heap_allocs_per_op"] = double(heap_blocks.load() - blocks) / double(per);
    }
};

// Takes each answer and keeps the size of its text, as a client's queue would write it.
class measuring_client final : public cometd::client_interface {
public:
    void publish(const std::string&, const std::shared_ptr<const cometd::json_document>& document) override {
        last_text_bytes = cometd::write_buffer(*document)->size();
        ++answers;
    }
    std::uint32_t if_port_id() const override { return 0; }
    std::size_t last_text_bytes = 0;
    std::uint64_t answers = 0;
};

std::shared_ptr<test::rv_device> device_64x64(const std::shared_ptr<bench::null_handler>& handler) {
    auto d = std::make_shared<test::rv_device>(handler, std::make_shared<test::rv_network>());
    d->ios = {{"1", "Main", 64, 64, 0}};
    d->record_trace = false;
    d->set_nmos(false);
    d->init_data();
    for (std::uint32_t id = 1; id <= 64; ++id) d->add_sink(id)->start();
    for (std::uint32_t id = 65; id <= 128; ++id) d->add_source(id)->start();
    return d;
}

void BM_UpdateAnswer(benchmark::State& state) {
    auto handler = std::make_shared<bench::null_handler>();
    auto d = device_64x64(handler);
    auto client = std::make_shared<measuring_client>();
    ::device::Document message(-1);
    message.Parse(R"({"channel":"/service/ravenna/commands","data":{"command":"update"}})");
    heap_meter meter;
    std::int64_t n = 0;
    for (auto _ : state) {
        d->handle_message(client, message);
        ++n;
    }
    meter.report(state, n);
    state.SetItemsProcessed(n);
    state.counters["answer_text_B"] = double(client->last_text_bytes);
    d->destroy_stop();
    d->destroy_data();
}
BENCHMARK(BM_UpdateAnswer);

// arg 0: an io input rename (routing rows 2-5); arg 1: a sink option (row 9: bridges, then
// the framework, which restarts every sink).
void BM_RoutedConfiguration(benchmark::State& state) {
    auto handler = std::make_shared<bench::null_handler>();
    auto d = device_64x64(handler);
    const char* const messages[2][2] = {
        {R"({"path":"$.ios[?(@.id=='1')][0].ins[17]","value":{"name":"Vox L"}})",
         R"({"path":"$.ios[?(@.id=='1')][0].ins[17]","value":{"name":"Vox R"}})"},
        {R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":32})",
         R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":48})"},
    };
    ::device::Document parsed[2] = {::device::Document(-1), ::device::Document(-1)};
    for (int i = 0; i < 2; ++i) parsed[i].Parse(messages[state.range(0)][i]);
    const std::uint64_t published_before = handler->published;
    heap_meter meter;
    std::int64_t n = 0;
    for (auto _ : state) d->configure(parsed[n++ & 1]);
    meter.report(state, n);
    state.SetItemsProcessed(n);
    state.counters["publications_per_op"] = double(handler->published - published_before) / double(n);
    d->destroy_stop();
    d->destroy_data();
}
BENCHMARK(BM_RoutedConfiguration)->Arg(0)->Arg(1);

}  // namespace
BENCHMARK_MAIN();
