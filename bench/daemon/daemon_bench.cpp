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
#include "daemon/ALSA_daemon.h"
#include "daemon/driver_sim/driver_endpoint.h"
#include "daemon/driver_sim/driver_model.h"

#include "daemon/daemon_rig.h"

namespace {

std::vector<std::uint8_t> u32(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// The device's loop does not run: the benchmarks call the device and the daemon directly.
struct rig : bench::daemon_rig {
    bool ok = false;

    explicit rig(unsigned sinks) { ok = start("daemon_bench") && with_device(sinks, false); }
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
