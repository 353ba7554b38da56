// Paired-DAC Bayeux client: publish-to-acknowledgement round trip (one POST, one reply)
// against our own CometD server in process and against the fake DAC (a Python process),
// both over loopback TCP. Time per publication in microseconds.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "cometd/handler_impl.h"
#include "daemon/bayeux_client.h"
#include "daemon/fake_dac_process.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"

namespace {

// Runs what is still queued after the pool has been stopped. A stopped io_service returns from
// poll at once without running anything, hence the restart; poll then runs the ready handlers on
// the calling thread and does not wait for later ones.
void drain(httprtsp::io_service_helper& pool) {
    pool.stop();
    pool.io_service_->restart();
    pool.io_service_->poll();
}

void publish_loop(benchmark::State& state, ravenna::client& c, const std::string& channel) {
    ravenna::json_document value(0xd300001);
    value.Parse(R"({"command":"noop"})");
    std::int64_t failed = 0;
    for (auto _ : state) {
        // A new answer document for each publication keeps one answer's memory from piling up on
        // the next.
        ravenna::json_document doc(0xd300002);
        // A failed publication is counted and the loop goes on, so the time is only meaningful
        // when the "failed" counter is 0.
        if (!c.publish(channel, value, doc)) ++failed;
    }
    state.counters["failed"] = static_cast<double>(failed);
}

void BM_publish_own_server(benchmark::State& state) {
    httprtsp::io_service_helper server_pool(2), client_pool(3);
    auto router = std::make_shared<httprtsp::request_handler>();
    auto handler = std::make_shared<cometd::handler_impl>();
    router->add_handler("/cometd", handler);
    // Port 0 lets the system choose a free port, which the client then reads from local_endpoint.
    httprtsp::server server("127.0.0.1", "0", router, server_pool.io_service_, 0);
    {
        ravenna::client c("127.0.0.1", std::to_string(server.local_endpoint().port()),
                          std::make_shared<proxy_request_handler>(), client_pool.io_service_, 16000, 1);
        publish_loop(state, c, "/service/bench");
    }
    // The client's scope has ended by now, so it is destroyed while the server still runs; the
    // pools are drained only after the server has been stopped.
    server.stop();
    drain(client_pool);
    drain(server_pool);
}
// The round trip is spent waiting on other threads, which the CPU time of the benchmark thread
// would not show.
BENCHMARK(BM_publish_own_server)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_publish_fake_dac(benchmark::State& state) {
    // Declared first, so the DAC process object outlives both the client and its pool.
    test::fake_dac dac;
    httprtsp::io_service_helper client_pool(3);
    {
        ravenna::client c("127.0.0.1", dac.port_text(), std::make_shared<proxy_request_handler>(),
                          client_pool.io_service_, 16000, 1);
        publish_loop(state, c, "/service/ravenna/commands");
    }
    drain(client_pool);
}
BENCHMARK(BM_publish_fake_dac)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
