// The daemon object over the in-process simulated driver (real frames on NETLINK_USERSOCK)
// with a real ALSA device in registry slot 0:
//   - the 2 s device tick with 1, 16, 64 and 128 started sinks, one status request each:
//     the tick holds the device mutex throughout, so its time is the mutex hold (goal: at
//     most 1 ms at 64 sinks);
//   - vdc_get_frame_size, which asks the driver for the rate on every call;
//   - a driver rate change with 1, 16 and 64 sessions, from injection to answer.
// Sinks are unicast to 127.0.0.1: no multicast membership is taken. The simulator logs
// every request, so its memory grows with the run; that cost is not the daemon's.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/ALSA/ALSA_sessions.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "daemon/ALSA_daemon.h"
#include "daemon/driver_sim/driver_endpoint.h"
#include "daemon/driver_sim/driver_model.h"
#include "device/fields.h"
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

std::vector<std::uint8_t> u32(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

struct rig {
    std::shared_ptr<driver_sim::model> driver = std::make_shared<driver_sim::model>();
    std::unique_ptr<driver_sim::endpoint> sim;
    std::shared_ptr<ALSA_daemon> daemon = std::make_shared<ALSA_daemon>();
    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>();
    std::shared_ptr<httprtsp::server> port0;
    std::shared_ptr<device::ALSA_device> dev;
    std::string dir;
    bool ok = false;

    explicit rig(unsigned sinks) {
        sim = std::make_unique<driver_sim::endpoint>(driver);
        ::setenv("TOVREN_DRIVER", ("usersock:" + std::to_string(sim->port())).c_str(), 1);
        if (!daemon->startMessaging()) return;
        driver->set_channels(2 * sinks + 2, 2 * sinks + 2);
        daemon->set_fixed_channel_counts(false);
        char pattern[] = "/tmp/daemon_bench_XXXXXX";
        dir = ::mkdtemp(pattern) ? pattern : "/tmp";
        port0 = std::make_shared<httprtsp::server>("127.0.0.1", "0", std::make_shared<httprtsp::request_handler>(),
                                                   loop, 0);
        manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(port0), 0);
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop), 0);
        dev = std::make_shared<device::ALSA_device>(false, *daemon, dir + "/device.json", "",
                                                    std::make_shared<bench::null_handler>(), loop, nullptr,
                                                    std::make_shared<test::rv_network>());
        dev->init_data();
        manager::set_item<device::device>(new singleton_item<device::device>(dev), 0);
        for (unsigned id = 1; id <= sinks; ++id)
            if (!add_sink(id)) return;
        ok = true;
    }
    ~rig() {
        manager::remove_item<device::device>();
        if (dev) {
            dev->destroy_stop();
            dev->destroy_data();
            dev.reset();
        }
        if (port0) port0->stop();
        manager::remove_item<httprtsp::server>();
        manager::remove_item<boost::asio::io_service>();
        daemon->stopMessaging();
        if (!dir.empty() && dir != "/tmp") std::system(("rm -rf '" + dir + "'").c_str());
    }

    bool add_sink(unsigned id) {
        const std::string sid = std::to_string(id);
        device::Document message(-1);
        const std::string text =
            "{\"path\":\"$.sessions.sinks[?(@.id==0)][0]\",\"value\":{\"fixed_id\":" + sid + ",\"name\":\"rx" + sid +
            "\",\"io\":\"Audio Device\",\"map\":[" + std::to_string(2 * id - 2) + "," + std::to_string(2 * id - 1) +
            "]}}";
        message.Parse(text.c_str());
        dev->configure(message);
        device::Document source(-1);
        source.SetObject();
        auto& a = source.GetAllocator();
        rapidjson::ValueRef root(source);
        root.AddMemberRef(device::fields::path, "$.sessions.sinks[?(@.id==" + sid + ")][0]", a);
        rapidjson::ValueRef value = root(device::fields::value, a);
        value->SetObject();
        value.AddMemberRef(device::fields::source, "manual://", a).AddMemberRef(device::fields::manual_SDP, sdp_text, a);
        rapidjson::ValueRef stream = value(device::fields::streams, a)(0, a);
        stream->SetObject();
        stream.AddMemberRef(device::fields::ignore_refclk_GMID, true, a);
        dev->configure(source);
        // Started: the driver holds one stream per sink.
        return driver->streams().size() == id;
    }
};

void BM_device_tick(benchmark::State& state) {
    const auto sinks = unsigned(state.range(0));
    rig r(sinks);
    if (!r.ok) {
        state.SkipWithError("sinks not started");
        return;
    }
    for (const auto& s : r.driver->streams()) r.driver->set_stream_status(s.handle, rtp_stream::status_received, 48);
    r.dev->timer_callback();
    double total_us = 0, worst_us = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        r.dev->timer_callback();  // under the device mutex from start to end
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        total_us += us;
        worst_us = std::max(worst_us, us);
    }
    state.counters["mutex_hold_us"] = total_us / double(state.iterations());
    state.counters["mutex_hold_worst_us"] = worst_us;
    state.counters["us_per_sink"] = total_us / (double(state.iterations()) * sinks);
}

void BM_frame_size(benchmark::State& state) {
    rig r(0);
    if (!r.ok) {
        state.SkipWithError("no driver");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(r.daemon->vdc_get_frame_size());
    state.SetItemsProcessed(state.iterations());
}

void BM_driver_rate_change(benchmark::State& state) {
    const auto sessions = unsigned(state.range(0));
    rig r(sessions);
    if (!r.ok) {
        state.SkipWithError("sinks not started");
        return;
    }
    bool high = false;
    for (auto _ : state) {
        high = !high;
        const auto answer = r.sim->inject(5, u32(high ? 96000 : 48000));
        if (!answer || answer->err_code != 0) {
            state.SkipWithError("rate change failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_device_tick)->Arg(1)->Arg(16)->Arg(64)->Arg(128)->ArgName("sinks")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_frame_size)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_driver_rate_change)->Arg(1)->Arg(16)->Arg(64)->ArgName("sessions")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
