// The device layer's network on the test device behind the real Bayeux handler, its 2 s
// timer polling the scripted PTP hooks, with one source. Prints "PORT <n>" once listening.
// Standard input, each line applied on the event loop under the device mutex:
//   "jitter <n>", "gmid <n>", "domain <n>": the PTP the driver reports from now on; "OK"
//   "changes": prints "CHANGES <n>", how often the source was told of a PTP change
// End of input stops.

#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "Ravenna/device/device_network_base.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "cometd/handler_impl.h"
#include "device/support/cometd_test_server.h"
#include "httprtsp/io_service_helper.h"
#include "tools/resolver.h"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    httprtsp::io_service_helper pool(2);
    using tools::resolver::manager;
    using tools::resolver::singleton_item;
    // The network's one port: a listener on loopback.
    auto port0 = std::make_shared<httprtsp::server>("127.0.0.1", "0", std::make_shared<httprtsp::request_handler>(),
                                                    pool.io_service_, 0);
    manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(port0), 0);
    auto handler = std::make_shared<cometd::handler_impl>();
    auto network = std::make_shared<device::device_network_base>();
    auto device = std::make_shared<test::rv_device>(handler, network, pool.io_service_);
    device->set_nmos(false);
    device->PTP_config = {0, 46};
    device->PTP_status.ui64GMID = 0x01000000105E0000ull;  // 00-00-5E-10-00-00-00-01
    device->init_data();
    auto source = device->add_source(1);
    device->init_start();
    test::cometd_test_server server(pool, handler, device);
    server.read_input([&](const std::string& line) {
        std::istringstream in(line);
        std::string what;
        unsigned long long n = 0;
        in >> what >> n;
        std::promise<std::string> done;
        pool.io_service_->post([&] {
            boost::lock_guard lock(device->device_mutex());
            if (what == "jitter")
                device->PTP_status.i32Jitter = int(n);
            else if (what == "gmid")
                device->PTP_status.ui64GMID = n;
            else if (what == "domain")
                device->PTP_config.ui8Domain = std::uint8_t(n);
            else if (what == "changes")
                return done.set_value("CHANGES " + std::to_string(source->PTP_changes));
            done.set_value("OK");
        });
        std::printf("%s\n", done.get_future().get().c_str());
        std::fflush(stdout);
    });
    device->destroy_stop();
    server.stop();
    port0->stop();
    pool.stop();
    device->destroy_data();
    manager::remove_item<httprtsp::server>();
    return 0;
}
