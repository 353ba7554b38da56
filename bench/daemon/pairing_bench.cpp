// Pairing, over the in-process simulated driver:
//   - a paired-mode watchdog pass (heartbeat to a fake DAC on 127.0.32.20:80 and the
//     watched-process check through a spawned pidof): CPU per tick of this process and of
//     its children (pidof), over a run of ticks (needs root for port 80);
//   - a burst of 100 resolves outside paired mode with 0, 16 and 64 started sinks: from the
//     first post to the last channel-count switch done by the pairing worker. The resolve
//     itself (on the avahi thread) only posts; the time is the worker's.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "daemon/ALSA_daemon.h"
#include "daemon/driver_sim/driver_endpoint.h"
#include "daemon/driver_sim/driver_model.h"
#include "daemon/fake_dac_process.h"
#include "device/fields.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/log.h"
#include "tools/resolver.h"

#include "support/null_handler.h"

namespace {

using tools::resolver::manager;
using tools::resolver::singleton_item;

const char* const sdp_text =
    "v=0\r\no=- 5 0 IN IP4 127.0.0.1\r\ns=Loop\r\nt=0 0\r\na=clock-domain:PTPv2 0\r\n"
    "m=audio 5004 RTP/AVP 98\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:98 L24/48000/2\r\na=framecount:48\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:traceable\r\na=mediaclk:direct=0\r\n";

// The driver's outputs-asked count when the worker logged the burst's last resolve: the
// channel-count switch after it asks once more.
std::atomic<const struct rig*> watched_rig{nullptr};
std::atomic<long> outputs_at_last_resolve{-1};
constexpr const char* last_resolve = "Resolved: last\n";
void note_last_resolve(int, const char* text);

double cpu_ms(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct rig {
    std::shared_ptr<driver_sim::model> driver = std::make_shared<driver_sim::model>();
    std::unique_ptr<driver_sim::endpoint> sim;
    std::shared_ptr<ALSA_daemon> daemon = ALSA_daemon::create();
    std::shared_ptr<boost::asio::io_service> loop;
    std::unique_ptr<boost::asio::io_service::work> work;
    std::thread runner;
    std::shared_ptr<httprtsp::server> port0;
    std::shared_ptr<device::ALSA_device> dev;
    std::string dir;
    bool ok = false;

    explicit rig(bool paired, const std::string& extra = "") {
        char pattern[] = "/tmp/pairing_bench_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        dir = pattern;
        sim = std::make_unique<driver_sim::endpoint>(driver);
        ::setenv("TOVREN_DRIVER", ("usersock:" + std::to_string(sim->port())).c_str(), 1);
        if (!daemon->startMessaging()) return;
        const std::string conf = dir + "/velmora_ravenna_daemon.conf";
        std::ofstream(conf) << (paired ? "config_pathname=\n" : "config_pathname=/c.json\n") << extra;
        daemon->read_startup_file({conf});
        ok = true;
    }
    // An ALSA device in registry slot 0 with started sinks.
    bool with_device(unsigned sinks) {
        driver->set_channels(2 * sinks + 2, 2 * sinks + 2);
        daemon->set_fixed_channel_counts(false);  // as after the first resolve: the driver's counts
        loop = std::make_shared<boost::asio::io_service>();
        work = std::make_unique<boost::asio::io_service::work>(*loop);
        runner = std::thread([this] { loop->run(); });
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
            if (!add_sink(id)) return false;
        return true;
    }
    ~rig() {
        daemon->stop_watchdog();
        manager::remove_item<device::device>();
        if (dev) {
            dev->destroy_stop();
            dev->destroy_data();
            dev.reset();
        }
        if (loop) {
            work.reset();
            loop->stop();
            if (runner.joinable()) runner.join();
        }
        if (port0) port0->stop();
        manager::remove_item<httprtsp::server>();
        manager::remove_item<boost::asio::io_service>();
        daemon->stopMessaging();
        daemon.reset();
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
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
        return driver->streams().size() == id;
    }

    std::size_t outputs_asked() const {
        std::size_t n = 0;
        for (auto id : driver->call_ids()) n += id == VX_ALSA_Msg_GetNumberOfOutputs;
        return n;
    }
};

void note_last_resolve(int, const char* text) {
    const rig* r = watched_rig.load();
    const std::string t = text;
    if (r != nullptr && t.size() >= std::strlen(last_resolve) &&
        t.compare(t.size() - std::strlen(last_resolve), std::string::npos, last_resolve) == 0)
        outputs_at_last_resolve = static_cast<long>(r->outputs_asked());
}

void BM_watchdog_tick(benchmark::State& state) {
    test::fake_dac::options o;
    o.host = o.control_host = "127.0.32.20";
    o.port = 80;
    std::unique_ptr<test::fake_dac> dac;
    try {
        dac = std::make_unique<test::fake_dac>(o);
    } catch (const std::exception& e) {
        state.SkipWithError((std::string("fake DAC on port 80 (needs root): ") + e.what()).c_str());
        return;
    }
    rig r(true, "watchdog_process_name=pairing_bench_absent\n");
    if (!r.ok) {
        state.SkipWithError("no driver");
        return;
    }
    r.daemon->resolved(0, "KORVA bench", "_http._tcp", "h", o.host.c_str(), 80, {});
    int error = 0;
    if (!r.daemon->start_watchdog(error)) {
        state.SkipWithError("no watchdog");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the client is made, the first passes ran
    const double self0 = cpu_ms(RUSAGE_SELF), children0 = cpu_ms(RUSAGE_CHILDREN);
    auto beats = [&] {
        std::size_t n = 0;
        for (auto& m : dac->recorded()) n += m.message.find("\"heartbeat\":") != std::string::npos;
        return n;
    };
    const std::size_t beats0 = beats();
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t ticks = beats() - beats0;
    const double self = cpu_ms(RUSAGE_SELF) - self0, children = cpu_ms(RUSAGE_CHILDREN) - children0;
    r.daemon->stop_watchdog();
    if (ticks == 0) {
        state.SkipWithError("no heartbeat reached the DAC");
        return;
    }
    state.counters["ticks"] = double(ticks);
    state.counters["cpu_ms_per_tick"] = self / double(ticks);
    state.counters["pidof_cpu_ms_per_tick"] = children / double(ticks);
}

void BM_resolve_burst(benchmark::State& state) {
    const auto sinks = unsigned(state.range(0));
    rig r(false);
    if (!r.ok || !r.with_device(sinks)) {
        state.SkipWithError("sinks not started");
        return;
    }
    constexpr int burst = 100;
    watched_rig = &r;
    tools::set_syslog_writer(&note_last_resolve);
    double worker_ms = 0, post_us = 0;
    for (auto _ : state) {
        outputs_at_last_resolve = -1;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 1; i < burst; ++i)
            r.daemon->resolved(0, ("dev" + std::to_string(i)).c_str(), "_http._tcp", "h", "127.0.0.1", 80, {});
        r.daemon->resolved(0, "last", "_http._tcp", "h", "127.0.0.1", 80, {});
        const auto t1 = std::chrono::steady_clock::now();
        // Done once the switch that follows the last resolve has asked the driver.
        const auto deadline = t1 + std::chrono::seconds(120);
        while (outputs_at_last_resolve < 0 || long(r.outputs_asked()) <= outputs_at_last_resolve) {
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const auto t2 = std::chrono::steady_clock::now();
        if (t2 > deadline) {
            state.SkipWithError("the burst did not complete");
            break;
        }
        post_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
        worker_ms += std::chrono::duration<double, std::milli>(t2 - t0).count();
    }
    tools::set_syslog_writer(nullptr);
    watched_rig = nullptr;
    state.counters["burst_ms"] = worker_ms / double(state.iterations());
    state.counters["post_us_per_resolve"] = post_us / (double(state.iterations()) * burst);
}

}  // namespace

BENCHMARK(BM_watchdog_tick)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_resolve_burst)->Arg(0)->Arg(16)->Arg(64)->ArgName("sinks")->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
