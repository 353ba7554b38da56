// The network's PTP poll, run on every 2 s tick under the device mutex: three hook calls
// and a field-by-field compare. "unchanged" polls find nothing new and show what a poll
// itself allocates (goal: nothing, the document untouched); "jitter" polls rewrite the
// status in place and publish it once. Heap use is counted by wrapping malloc (not under
// the sanitizers, which own it); pool_B_per_poll is the growth of the network document.

#include <chrono>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "Ravenna/device/device_network_base.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

#include "support/heap_counter.h"
#include "support/null_handler.h"

namespace {

using tools::resolver::manager;
using tools::resolver::singleton_item;

void poll(benchmark::State& state, bool jitter) {
    auto loop = std::make_shared<boost::asio::io_service>();
    auto server = std::make_shared<httprtsp::server>("127.0.0.1", "0", std::make_shared<httprtsp::request_handler>(),
                                                     loop, 0);
    manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(server), 0);
    auto handler = std::make_shared<bench::null_handler>();
    auto net = std::make_shared<device::device_network_base>();
    auto dev = std::make_shared<test::rv_device>(handler, net, loop);
    dev->record_trace = false;
    dev->set_nmos(false);
    dev->PTP_status.ui64GMID = 0x01000000105E0000ull;
    dev->init_data();
    net->check_PTP(false);
    auto& pool = const_cast<device::Document&>(static_cast<const device::Document&>(net->state())).GetAllocator();

    const std::uint64_t bytes = heap_bytes.load(), blocks = heap_blocks.load(), published = handler->published;
    const std::size_t pool_before = pool.Size();
    std::int32_t j = 0;
    {
        boost::lock_guard lock(dev->device_mutex());
        for (auto _ : state) {
            if (jitter) dev->PTP_status.i32Jitter = ++j;
            net->on_timer();
        }
    }
    const double polls = double(state.iterations());
    state.counters["heap_B_per_poll"] = double(heap_bytes.load() - bytes) / polls;
    state.counters["heap_allocs_per_poll"] = double(heap_blocks.load() - blocks) / polls;
    state.counters["pool_B_per_poll"] = double(pool.Size() - pool_before) / polls;
    state.counters["publications_per_poll"] = double(handler->published - published) / polls;
    dev->destroy_stop();
    dev->destroy_data();
    dev.reset();
    net.reset();
    server->stop();
    manager::remove_item<httprtsp::server>();
}

void BM_PTP_poll_unchanged(benchmark::State& state) { poll(state, false); }
void BM_PTP_poll_jitter(benchmark::State& state) { poll(state, true); }

BENCHMARK(BM_PTP_poll_unchanged);
BENCHMARK(BM_PTP_poll_jitter);

}  // namespace

BENCHMARK_MAIN();
