// The test device behind the real Bayeux handler on a real server at 127.0.0.1, for the
// official-client tests. Prints "PORT <n>" once listening and runs until standard input
// closes.

#include <csignal>
#include <memory>

#include "cometd/handler_impl.h"
#include "device/support/cometd_test_server.h"
#include "device/support/test_device.h"
#include "httprtsp/io_service_helper.h"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    httprtsp::io_service_helper pool(2);
    auto handler = std::make_shared<cometd::handler_impl>();
    auto device = std::make_shared<test::test_device>(handler);
    device->set_identity_name("Studio");
    device->init_start();
    test::cometd_test_server server(pool, handler, device);
    server.read_input();
    server.stop();
    pool.stop();
    device->destroy_data();
    return 0;
}
