// The test device behind the real Bayeux handler on a real server at 127.0.0.1, for the
// official-client tests. Prints "PORT <n>" once listening and runs until standard input
// closes.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "cometd/handler_impl.h"
#include "device/support/test_device.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    httprtsp::io_service_helper pool(2);
    auto router = std::make_shared<httprtsp::request_handler>();
    auto handler = std::make_shared<cometd::handler_impl>();
    auto device = std::make_shared<test::test_device>(handler);
    device->set_identity_name("Studio");
    device->init_start();
    handler->add(device);
    router->add_handler("/cometd", handler);
    httprtsp::server server("127.0.0.1", "0", router, pool.io_service_, 0);
    std::printf("PORT %u\n", static_cast<unsigned>(server.local_endpoint().port()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    router->remove_handler("/cometd");
    handler->remove(device);
    pool.stop();
    device->destroy_data();
    return 0;
}
