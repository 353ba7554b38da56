// The device-layer test device behind the real Bayeux handler on a real server at
// 127.0.0.1, its timer running, with two receiving sinks and one source. Prints "PORT <n>"
// once listening. Standard input: "rate <hz>" changes the sample rate on the event loop
// and prints "RATE DONE"; end of input stops.

#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "Ravenna/device/support/rv_test_device.h"
#include "cometd/handler_impl.h"
#include "device/support/cometd_test_server.h"
#include "httprtsp/io_service_helper.h"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    httprtsp::io_service_helper pool(2);
    auto handler = std::make_shared<cometd::handler_impl>();
    auto device = std::make_shared<test::rv_device>(handler, std::make_shared<test::rv_network>(), pool.io_service_);
    device->set_nmos(false);
    device->init_data();
    for (std::uint32_t id : {1u, 2u}) {
        auto sink = device->add_sink(id);
        sink->start();
        device->status_script[sink->handle()] = {{rtp_stream::status_received, 32}};
    }
    device->add_source(3)->start();
    device->init_start();
    test::cometd_test_server server(pool, handler, device);
    server.read_input([&](const std::string& line) {
        if (line.rfind("rate ", 0) != 0) return;
        const unsigned rate = unsigned(std::stoul(line.substr(5)));
        std::promise<void> done;
        pool.io_service_->post([&] {
            device->set_sample_rate(rate);
            done.set_value();
        });
        done.get_future().wait();
        std::printf("RATE DONE\n");
        std::fflush(stdout);
    });
    device->destroy_stop();
    server.stop();
    pool.stop();
    device->destroy_data();
    return 0;
}
