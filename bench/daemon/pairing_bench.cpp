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

#include "daemon/ALSA_daemon.h"
#include "daemon/driver_sim/driver_model.h"
#include "daemon/fake_dac_process.h"
#include "tools/log.h"

#include "daemon/daemon_rig.h"

namespace {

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

struct rig : bench::daemon_rig {
    bool ok = false;

    explicit rig(bool paired, const std::string& extra = "") {
        if (!start("pairing_bench")) return;
        const std::string conf = dir + "/velmora_ravenna_daemon.conf";
        std::ofstream(conf) << (paired ? "config_pathname=\n" : "config_pathname=/c.json\n") << extra;
        daemon->read_startup_file({conf});
        ok = true;
    }
    ~rig() { daemon->stop_watchdog(); }

    // The channel-count switches run on the device's loop.
    bool with_device(unsigned sinks) { return daemon_rig::with_device(sinks, true); }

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
