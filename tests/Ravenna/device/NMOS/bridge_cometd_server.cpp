// The device-layer test device with the real NMOS node (made by name, as the device makes
// it) behind the real Bayeux handler on a real server at 127.0.0.1, for the official-client
// test of the node's settings, state and session items. Prints "PORT <n>" once listening.
// Standard input, each line answered by one line:
//   "port"  -> "NMOS_PORT <n>": a port nobody else is handed meanwhile, for the node's API;
//   "items" -> "ITEMS <sources> <flows> <senders> <receivers>": each collection's internal
//              ids joined by "," ("-" when empty), read under the node's mutex.
// The device's configuration file is the first argument, loaded at start when it exists.
// End of input stops.

#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio.hpp>

#include "Ravenna/device/NMOS/NMOS.h"
#include "Ravenna/device/NMOS/support/waits.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "cometd/handler_impl.h"
#include "device/fake_client.h"
#include "device/support/cometd_test_server.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

namespace {

using tools::resolver::manager;
using tools::resolver::singleton_item;
using test::nmos::reserved_port;

struct no_requests : httprtsp::request_handler_base {
    void handle_request(std::shared_ptr<httprtsp::connection>, std::shared_ptr<const httprtsp::request>) override {}
};

std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(out_mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

template <class C>
std::string ids(const C& collection) {
    std::string text;
    for (const auto& item : collection) text += (text.empty() ? "" : ",") + item->GetId();
    return text.empty() ? "-" : text;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string configuration_path = argc > 1 ? argv[1] : "";
    httprtsp::io_service_helper pool(2);
    // The device's one interface (the node's endpoint address and port) and its DNS-SD client.
    auto interface_server =
        std::make_shared<httprtsp::server>("127.0.0.1", "0", std::make_shared<no_requests>(), pool.io_service_, 0);
    manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(interface_server), 0);
    manager::set_item<zeroconf::client>(new singleton_item<zeroconf::client>(std::make_shared<test::fake_client>()), 0);

    auto handler = std::make_shared<cometd::handler_impl>();
    auto device = std::make_shared<test::rv_device>(handler, std::make_shared<test::rv_network>(), pool.io_service_,
                                                    configuration_path);
    device->set_nmos(true);
    device->set_identity("BRIDGE-0001", "bridge test device");
    device->init_data();
    if (!configuration_path.empty()) device->load_configuration(configuration_path, false, false);
    std::shared_ptr<device::NMOS::NMOS> node;
    for (auto& bridge : device->bridges())
        if (!node) node = std::dynamic_pointer_cast<device::NMOS::NMOS>(bridge);
    if (!node) {
        std::fprintf(stderr, "the device made no NMOS node\n");
        return 1;
    }
    device->init_start();
    test::cometd_test_server server(pool, handler, device);
    server.read_input([&](const std::string& line) {
        if (line == "port") {
            say("NMOS_PORT " + std::to_string(reserved_port()));
        } else if (line == "items") {
            std::lock_guard<device::NMOS::node_mutex> lock(node->GetMutex());
            say("ITEMS " + ids(node->GetSources()) + " " + ids(node->GetFlows()) + " " + ids(node->GetSenders()) +
                " " + ids(node->GetReceivers()));
        } else {
            say("UNKNOWN " + line);
        }
    });
    node.reset();
    device->destroy_stop();
    server.stop();
    interface_server->stop();
    pool.stop();
    device->destroy_data();
    manager::remove_item<zeroconf::client>();
    manager::remove_item<httprtsp::server>();
    return 0;
}
