// Registering a node, its device and 4xS session resources (S sources: source, flow and
// sender each; S sinks: a receiver each) with the stand-in registry on loopback, answering
// at once or after 100 ms. Meanwhile the device's publishing thread and its state copies
// run against the node; their longest wait must not grow with the registry's delay (no
// registry exchange under the node mutex). Also the heartbeat spacing over 2 minutes.
//
// Counters: registration_s (start to all registered), resources, max_publish_ms and
// max_get_state_ms (longest single call while registering), and for the heartbeat run
// beats, min_spacing_ms and max_spacing_ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "Ravenna/device/NMOS/support/registry_rig.h"
#include "device/fields.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

void configure(test::nmos::registry_device& device, int s) {
    device.state.api_port = test::nmos::free_port();
    device.state.sources.clear();
    device.sinks.clear();
    for (int i = 1; i <= s; ++i) {
        device.state.sources.push_back({unsigned(i), "Source " + std::to_string(i), "L24", "[0,1]"});
        device.sinks.push_back(unsigned(s + i));
    }
}

void BM_Register(benchmark::State& state) {
    const int s = int(state.range(0));
    const int delay_ms = int(state.range(1));
    for (auto _ : state) {
        test::nmos::standin_registry registry("{\"delay_ms\":" + std::to_string(delay_ms) + "}");
        test::nmos::registry_device device;
        configure(device, s);
        const std::size_t all = std::size_t(2 + 4 * s);
        std::atomic<bool> done{false};
        double max_publish = 0, max_get_state = 0;
        // The device's side: single-source publications and state copies, back to back.
        std::thread load([&] {
            int n = 0;
            while (!done) {
                const auto a = clock_type::now();
                device.publish(device::channels::settings_channel, "$.sessions.sources[?(@.id==1)][0]",
                               test::nmos::session_source_json({1, "Source 1", "L24", "[0,1]"}));
                max_publish = std::max(max_publish, ms_since(a));
                const auto b = clock_type::now();
                device.registration_server();
                max_get_state = std::max(max_get_state, ms_since(b));
                if (++n % 8 == 0) std::this_thread::sleep_for(5ms);
            }
        });
        const auto start = clock_type::now();
        device.start(0, registry.address());
        const auto limit = std::chrono::milliseconds(20000 + std::int64_t(all) * (delay_ms + 50) * 2);
        const bool ok = test::nmos::eventually(
            [&] {
                std::size_t n = 0;
                for (const char* p : {"nodes", "devices", "sources", "flows", "senders", "receivers"})
                    n += registry.ids(p).size();
                return n == all && device.registered();
            },
            limit);
        const double seconds = ms_since(start) / 1000;
        done = true;
        load.join();
        if (!ok) state.SkipWithError("not everything was registered in time");
        state.counters["registration_s"] = seconds;
        state.counters["resources"] = double(all);
        state.counters["max_publish_ms"] = max_publish;
        state.counters["max_get_state_ms"] = max_get_state;
        device.drop_node();
    }
}
BENCHMARK(BM_Register)
    ->Args({64, 0})
    ->Args({256, 0})
    ->Args({64, 100})
    ->Args({256, 100})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_HeartbeatSpacing(benchmark::State& state) {
    for (auto _ : state) {
        test::nmos::standin_registry registry;
        test::nmos::registry_device device;
        configure(device, 4);
        device.start(0, registry.address());
        test::nmos::eventually([&] { return device.registered(); }, 30s);
        std::this_thread::sleep_for(120s);
        std::vector<double> times;
        for (auto& b : test::nmos::heartbeats(registry.log())) times.push_back(b.t);
        double lo = 1e9, hi = 0;
        for (std::size_t i = 1; i < times.size(); ++i) {
            lo = std::min(lo, (times[i] - times[i - 1]) * 1000);
            hi = std::max(hi, (times[i] - times[i - 1]) * 1000);
        }
        state.counters["beats"] = double(times.size());
        state.counters["min_spacing_ms"] = times.size() > 1 ? lo : 0;
        state.counters["max_spacing_ms"] = hi;
        device.drop_node();
    }
}
BENCHMARK(BM_HeartbeatSpacing)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
