// The source's SDP and start. get_sdp runs for every DESCRIBE, GET, ANNOUNCE and SAP
// announcement and holds the device mutex while it writes: SDP texts per second and the
// hold time with 64 started sources, one text at a time and a whole SAP round of 64. A
// start (stop, validate, record, membership, driver hook) with a multicast destination,
// and with a unicast destination that is not in the ARP table (the MAC lookup's echo
// request and table polls run on the event loop, off the device mutex). Servers and
// memberships are on loopback addresses.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/support/source_device.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "support/null_handler.h"
#include "tools/resolver.h"

namespace {

using tools::resolver::manager;
using tools::resolver::singleton_item;
using lock_guard = boost::lock_guard<::device::device_mutex_type>;

// A device with one interface port on 127.0.1.20 and sources 1..n started on 239.N.1.20.
struct bench_device {
    explicit bench_device(unsigned sources) {
        runner = std::thread([this] { loop->run(); });
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop), 0);
        server = std::make_shared<httprtsp::server>("127.0.1.20", "0", std::make_shared<httprtsp::request_handler>(),
                                                    loop, 0);
        manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(server), 0);
        manager::set_item<CIGMP>(new singleton_item<CIGMP>(std::make_shared<CIGMP>("127.0.1.20", "0")), 0);
        auto network = std::make_shared<test::rv_network>();
        network->gmid = 0x015300FEFF5E0000ull;
        dev = std::make_shared<test::source_device>(std::make_shared<bench::null_handler>(), network, loop);
        dev->record_trace = false;
        dev->ios = {{"Main", "Main", 64, 8, 1}};
        dev->update_ios(false);
        for (unsigned id = 1; id <= sources; ++id) {
            auto s = dev->new_source(id);
            lock_guard lock(dev->device_mutex());
            s->start();
            list.push_back(s);
        }
    }
    ~bench_device() {
        list.clear();
        dev.reset();
        work.reset();
        loop->stop();
        runner.join();
        server->stop();
        manager::remove_item<CIGMP>();
        manager::remove_item<httprtsp::server>();
        manager::remove_item<boost::asio::io_service>();
    }

    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>();
    std::unique_ptr<boost::asio::io_service::work> work = std::make_unique<boost::asio::io_service::work>(*loop);
    std::thread runner;
    std::shared_ptr<httprtsp::server> server;
    std::shared_ptr<test::source_device> dev;
    std::vector<std::shared_ptr<device::session_source_base>> list;
};

using clock_type = std::chrono::steady_clock;

double micros(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One SDP per iteration, from each of the 64 sources in turn.
void BM_get_sdp(benchmark::State& state) {
    bench_device b(64);
    std::size_t i = 0, bytes = 0;
    double held = 0, held_max = 0;
    for (auto _ : state) {
        // get_sdp takes the device mutex first and releases it last.
        const auto t0 = clock_type::now();
        const std::string text = b.list[i++ % b.list.size()]->get_sdp(0, false);
        const double us = micros(clock_type::now() - t0);
        held += us;
        if (us > held_max) held_max = us;
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(std::int64_t(bytes));
    state.counters["mutex_hold_us"] = held / double(state.iterations());
    state.counters["mutex_hold_max_us"] = held_max;
}

// A SAP round: every source's SDP under one hold of the device mutex.
void BM_sdp_round_64(benchmark::State& state) {
    bench_device b(64);
    double held = 0, held_max = 0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        {
            lock_guard lock(b.dev->device_mutex());
            for (auto& s : b.list) benchmark::DoNotOptimize(s->get_sdp(0, false).data());
        }
        const double us = micros(clock_type::now() - t0);
        held += us;
        if (us > held_max) held_max = us;
    }
    state.SetItemsProcessed(state.iterations() * 64);
    state.counters["mutex_hold_us"] = held / double(state.iterations());
    state.counters["mutex_hold_max_us"] = held_max;
}

void start_bench(benchmark::State& state, const std::string& destination) {
    bench_device b(0);
    auto s = b.dev->new_source(1);
    {
        lock_guard lock(b.dev->device_mutex());
        s->set_address(0, destination);
    }
    double held = 0, held_max = 0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        {
            lock_guard lock(b.dev->device_mutex());
            s->start();
        }
        const double us = micros(clock_type::now() - t0);
        held += us;
        if (us > held_max) held_max = us;
    }
    lock_guard lock(b.dev->device_mutex());
    state.counters["mutex_hold_us"] = held / double(state.iterations());
    state.counters["mutex_hold_max_us"] = held_max;
    state.counters["state"] = s->session_state();
}

void BM_start_multicast(benchmark::State& state) { start_bench(state, "239.1.1.20"); }
// 127.0.0.2 never enters the ARP table: each start reads the table once, hands the lookup
// to the event loop and ends in state 1 (the next start drops the answer of the last).
void BM_start_unicast_unresolved(benchmark::State& state) { start_bench(state, "127.0.0.2"); }

}  // namespace

BENCHMARK(BM_get_sdp);
BENCHMARK(BM_sdp_round_64);
BENCHMARK(BM_start_multicast);
BENCHMARK(BM_start_unicast_unresolved)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
