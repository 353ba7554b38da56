// The device-layer test device with 64 sinks and 64 sources behind the real Bayeux handler
// on a real server, for commands_load.mjs: "update" answers and configuration messages
// over real connections. Prints "PORT <n>"; runs until standard input closes.
//   commands_load_server [port [address]]

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "Ravenna/device/support/rv_test_device.h"
#include "cometd/handler_impl.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string port = argc > 1 ? argv[1] : "0";
    const std::string address = argc > 2 ? argv[2] : "127.0.0.1";
    httprtsp::io_service_helper pool(2);
    auto handler = std::make_shared<cometd::handler_impl>();
    auto device = std::make_shared<test::rv_device>(handler, std::make_shared<test::rv_network>(), pool.io_service_);
    device->ios = {{"1", "Main", 64, 64, 0}};
    device->record_trace = false;
    device->set_nmos(false);
    device->init_data();
    for (std::uint32_t id = 1; id <= 64; ++id) device->add_sink(id)->start();
    for (std::uint32_t id = 65; id <= 128; ++id) device->add_source(id)->start();
    device->init_start();
    auto router = std::make_shared<httprtsp::request_handler>();
    handler->add(device);
    router->add_handler("/cometd", handler);
    httprtsp::server server(address, port, router, pool.io_service_, 0);
    std::printf("PORT %u\n", static_cast<unsigned>(server.local_endpoint().port()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    device->destroy_stop();
    server.stop();
    router->remove_handler("/cometd");
    handler->remove(device);
    pool.stop();
    device->destroy_data();
    return 0;
}
