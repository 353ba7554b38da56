// The device layer's sink over the test device: one acceptance and stream set-up (match,
// channel map, stream record, driver hook) per iteration, and one status tick per sink with
// 1 and 64 receiving sinks. The stream is unicast to the port's own address (127.0.0.1), so
// no multicast membership is taken: a join is a kernel call this benchmark leaves out.

#include <chrono>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "Ravenna/device/support/sink_test_device.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

#include "support/null_handler.h"

namespace {

using tools::resolver::manager;
using tools::resolver::singleton_item;

const char* const sdp_text =
    "v=0\r\no=- 5 0 IN IP4 127.0.0.1\r\ns=Loop\r\nt=0 0\r\na=clock-domain:PTPv2 0\r\n"
    "m=audio 5004 RTP/AVP 98\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:98 L24/48000/2\r\na=framecount:48\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:traceable\r\na=mediaclk:direct=0\r\n";

struct rig {
    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>();
    std::shared_ptr<httprtsp::server> port0;
    std::shared_ptr<test::sink_test_device> dev;

    explicit rig(unsigned outputs) {
        port0 = std::make_shared<httprtsp::server>("127.0.0.1", "0", std::make_shared<httprtsp::request_handler>(),
                                                   loop, 0);
        manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(port0), 0);
        dev = std::make_shared<test::sink_test_device>(std::make_shared<bench::null_handler>(),
                                                       std::make_shared<test::rv_network>(), loop);
        dev->ios = {{"io0", "io0", outputs, outputs, 1}};
        dev->record_trace = false;
        dev->set_nmos(false);
        dev->init_data();
    }
    ~rig() {
        dev->destroy_stop();
        dev->destroy_data();
        dev.reset();
        port0->stop();
        manager::remove_item<httprtsp::server>();
    }
};

void BM_sink_accept_and_set_up(benchmark::State& state) {
    rig r(8);
    auto s = r.dev->create_sink(1, sdp_text, {0, 1});
    for (auto _ : state) {
        s->start();  // stops the previous stream first: one remove and one add per start
        if (s->session_state() != 2) state.SkipWithError("sink refused the stream");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_sink_tick(benchmark::State& state) {
    const auto sinks = unsigned(state.range(0));
    rig r(2 * sinks);
    for (unsigned id = 1; id <= sinks; ++id) {
        auto s = r.dev->create_sink(id, sdp_text, {int(2 * id - 2), int(2 * id - 1)});
        if (!s || s->session_state() != 2) {
            state.SkipWithError("sink refused the stream");
            return;
        }
        r.dev->status_script[(unsigned long)s->stream_handles()[0]] = {{rtp_stream::status_received, 48}};
    }
    r.dev->RTPStream_status_update();  // all receiving before the measure
    double total_us = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        r.dev->RTPStream_status_update();
        total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["us_per_sink"] = total_us / (double(state.iterations()) * sinks);
}

}  // namespace

BENCHMARK(BM_sink_accept_and_set_up);
BENCHMARK(BM_sink_tick)->Arg(1)->Arg(64)->ArgName("sinks");

BENCHMARK_MAIN();
