// One device of the two-devices-on-one-wire story, run inside a harness host: the device
// layer's own sinks and sources over the test driver hooks, one real HTTP/RTSP server on
// the host's address (session endpoint, and CometD under "/cometd"), the host's avahi
// daemon for DNS-SD and SAP on the link.
//   wire_device <interface address> <interface name>
// Prints "PORT <n>" once listening, then for every stream record the driver is given
// "RECORD <handle> <sink|source> dest=<a.b.c.d> port=<n> pt=<n> channels=<n> codec=<text>"
// and for every removal "REMOVED <handle>". Standard input, each answered by "DONE <line>":
// "packets" (every stream the driver holds is reported received from the next tick on),
// "silence" (none is); end of input stops.

#include <arpa/inet.h>
#include <net/if.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/support/sink_test_device.h"
#include "cometd/handler_impl.h"
#include "device/adservice.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "sap/services.h"
#include "tools/resolver.h"
#include "zeroconf/client.h"

namespace {

using tools::resolver::manager;
using tools::resolver::singleton_item;
using lock_guard = boost::lock_guard<::device::device_mutex_type>;

std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(out_mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The device layer's own sinks and sources; every record the driver takes is told.
class wire_device : public test::sink_test_device {
public:
    using sink_test_device::sink_test_device;

    std::shared_ptr<::device::standard_session_source> create_session_source(bool auto_unicast,
                                                                          std::uint32_t id) override {
        return ::device::device_base::create_session_source(auto_unicast, id);
    }
    bool add_RTPStream(CRTP_stream_info& record, unsigned long& handle) override {
        if (!rv_device::add_RTPStream(record, handle)) return false;
        in_addr dest{};
        dest.s_addr = htonl(record.dest_ip);  // host order, first octet most significant
        char codec[sizeof record.codec + 1] = {};
        std::memcpy(codec, record.codec, sizeof record.codec);
        say("RECORD " + std::to_string(handle) + (record.is_source ? " source" : " sink") +
            " dest=" + inet_ntoa(dest) + " port=" + std::to_string(unsigned(record.udp_dest_port)) +
            " pt=" + std::to_string(unsigned(record.payload_type)) + " channels=" +
            std::to_string(unsigned(record.channels)) + " codec=" + codec);
        if (packets) status_script[handle] = {{rtp_stream::status_received, 48}};
        return true;
    }
    bool remove_RTPStream(unsigned long handle) override {
        say("REMOVED " + std::to_string(handle));
        return rv_device::remove_RTPStream(handle);
    }
    // What the driver reports for every stream from the next tick on.
    void report_packets(bool on) {
        lock_guard lock(mutex_);
        packets = on;
        for (auto& s : streams)
            status_script[s.first] = {{on ? rtp_stream::status_received : 0u, on ? 48u : 0u}};
    }

    // Ready, as the daemon's device is once its driver answers: sinks ask for SDP only then.
    void ready() {
        lock_guard lock(mutex_);
        device_state_ = 1;
    }

    bool packets = false;  // guarded by the device mutex
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wire_device <interface address> <interface name>\n");
        return 2;
    }
    const std::string address = argv[1];
    const int ifindex = int(if_nametoindex(argv[2]));
    if (ifindex == 0) {
        std::fprintf(stderr, "no interface %s\n", argv[2]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    httprtsp::io_service_helper pool(2);
    manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(pool.io_service_), 0);
    // Everything of interface port 0 is registered before the device, which counts its ports
    // and looks for SAP when it is built.
    auto router = std::make_shared<httprtsp::request_handler>();
    auto server = std::make_shared<httprtsp::server>(address, "0", router, pool.io_service_, 0);
    std::shared_ptr<zeroconf::client> dns_sd(zeroconf::client::instance(ifindex));
    auto advertiser = device::adservice::create(server, dns_sd, false);
    auto publisher = std::make_shared<sap::service_publisher>(pool.io_service_, address, "239.255.255.255", 9875, 30000);
    auto browser = std::make_shared<sap::service_browser>(pool.io_service_, address, "239.255.255.255", 9875, 30000, true);
    manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(server), 0);
    manager::set_item<device::adservice>(new singleton_item<device::adservice>(advertiser), 0);
    manager::set_item<sap::service_publisher>(new singleton_item<sap::service_publisher>(publisher), 0);
    manager::set_item<sap::service_browser>(new singleton_item<sap::service_browser>(browser), 0);
    manager::set_item<CIGMP>(new singleton_item<CIGMP>(std::make_shared<CIGMP>(address, "0")), 0);

    auto handler = std::make_shared<cometd::handler_impl>();
    auto network = std::make_shared<test::rv_network>();
    auto dev = std::make_shared<wire_device>(handler, network, pool.io_service_);
    dev->ios = {{"io0", "io0", 8, 8, 1}};
    dev->record_trace = false;
    dev->set_nmos(false);
    dev->init_data();
    dev->init_start();
    dev->ready();
    handler->add(dev);
    router->add_handler("/cometd", handler);
    router->add_handler("/", dev);
    say("PORT " + std::to_string(server->local_endpoint().port()));

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "packets") dev->report_packets(true);
        if (line == "silence") dev->report_packets(false);
        say("DONE " + line);
    }

    // The device's sessions end (withdrawing their announcements) while everything they
    // use is still registered and the loop still runs.
    dev->destroy_stop();
    router->remove_handler("/");
    router->remove_handler("/cometd");
    handler->remove(dev);
    dev->destroy_data();
    server->stop();
    // SAP's timers and reads end while the loop still runs (a timer stopped after it waits
    // for a completion that never comes).
    browser.reset();
    manager::remove_item<sap::service_browser>();
    publisher.reset();
    manager::remove_item<sap::service_publisher>();
    pool.stop();
    dev.reset();
    manager::remove_item<CIGMP>();
    manager::remove_item<device::adservice>();
    manager::remove_item<httprtsp::server>();
    manager::remove_item<boost::asio::io_service>();
    return 0;
}
