// A two-port source of a device in host "a" of a dual fixture (one link per port), with a
// real SAP publisher per port, checked from host "b" with tshark on both links.
#include <net/if.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/support/source_fixture.h"
#include "sap/services.h"
#include "zeroconf/client.h"
#include "zeroconf/netns_peer.h"

namespace {

// tshark loads all its dissectors before it captures: many seconds on a loaded machine.
constexpr std::chrono::seconds capture_start{60};
constexpr std::chrono::seconds announcement_wait{20};
const char* const ifs_a[] = {"veth0", "veth2"};
const char* const ifs_b[] = {"veth1", "veth3"};

// tshark in host b on both links, one line per SAP packet: the link it came by, the
// message type (0 announcement, 1 deletion), the origin's and the connection's address.
class sap_capture {
public:
    sap_capture() {
        tshark_ = std::make_unique<test::child>(test::in_host(
            "b", {"sh", "-c",
                  std::string("exec tshark -l -n -i ") + ifs_b[0] + " -i " + ifs_b[1] +
                      " -f 'udp port 9875' -T fields -E separator=, -e frame.interface_name -e sap.flags.t"
                      " -e sdp.owner.address -e sdp.connection_info.address 2>&1"}));
        ready_ = tshark_->wait_for_output("Capture started", capture_start);
    }
    bool ready() const { return ready_; }
    // Waits (bounded) until the line was seen.
    bool wait_for(const std::string& line) {
        const auto end = std::chrono::steady_clock::now() + announcement_wait;
        do {
            if (seen(line)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    // The lines seen on that link naming that origin.
    std::size_t count(const std::string& link, const std::string& origin) {
        std::istringstream lines(tshark_->output(100));
        std::size_t n = 0;
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind(link + ",", 0) == 0 && line.find("," + origin + ",") != std::string::npos) ++n;
        return n;
    }
    const std::string& output() { return tshark_->output(); }

private:
    bool seen(const std::string& wanted) {
        std::istringstream lines(tshark_->output(100));
        std::string line;
        while (std::getline(lines, line))
            if (line == wanted) return true;
        return false;
    }
    std::unique_ptr<test::child> tshark_;
    bool ready_ = false;
};

struct DualSourcePeers : testing::Test {
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "needs the dual fixture (netns label)";
        test::test_device::set_id_counter(0);
        using namespace tools::resolver;
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(pool.io_service_), 0);
        for (unsigned p = 0; p < 2; ++p) {
            addr[p] = test::run({test::env("TOVREN_NETNS"), "addr", test::env("TOVREN_FIXTURE"), "a",
                                 std::to_string(p + 1)});
            while (!addr[p].empty() && (addr[p].back() == '\n' || addr[p].back() == ' ')) addr[p].pop_back();
            servers[p] = std::make_shared<httprtsp::server>(addr[p], "0", handler, pool.io_service_, p);
            clients[p].reset(zeroconf::client::instance(static_cast<int>(if_nametoindex(ifs_a[p]))));
            services[p] = device::adservice::create(servers[p], clients[p], false);
            publishers[p] =
                std::make_shared<sap::service_publisher>(pool.io_service_, addr[p], "239.255.255.255", 9875, 30000);
            manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(servers[p]), p);
            manager::set_item<device::adservice>(new singleton_item<device::adservice>(services[p]), p);
            manager::set_item<sap::service_publisher>(new singleton_item<sap::service_publisher>(publishers[p]), p);
        }
        dev = std::make_shared<test::source_device>(2, true);
        dev->set_identity_name("Studio");
        handler->target = dev;
    }
    void TearDown() override {
        if (!test::in_fixture()) return;
        dev->destroy_data();
        for (auto& s : servers) s->stop();
        using namespace tools::resolver;
        // The SAP announcers' timers end on the pool's loop: they go while the loop runs,
        // or each stop waits out its whole bound.
        manager::remove_item<sap::service_publisher>();
        for (auto& p : publishers) p.reset();
        pool.stop();
        dev.reset();
        manager::remove_item<device::adservice>();
        manager::remove_item<httprtsp::server>();
        manager::remove_item<boost::asio::io_service>();
        for (auto& s : services) s.reset();
        for (auto& c : clients) c.reset();
    }

    std::uint32_t create(const std::string& value) {
        dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":)" + value + "}");
        return dev->source_ids().back();
    }

    std::string addr[2];
    httprtsp::io_service_helper pool{2};
    std::shared_ptr<test::late_handler> handler = std::make_shared<test::late_handler>();
    std::shared_ptr<httprtsp::server> servers[2];
    std::shared_ptr<zeroconf::client> clients[2];
    std::shared_ptr<device::adservice> services[2];
    std::shared_ptr<sap::service_publisher> publishers[2];
    std::shared_ptr<test::source_device> dev;
};

// Each link carries its own port's description, from the first announcement on and after a
// change, and never the other port's.
TEST_F(DualSourcePeers, EachPortAnnouncesItsOwnDescriptionOnItsOwnLink) {
    sap_capture capture;
    ASSERT_TRUE(capture.ready()) << capture.output();
    const std::uint32_t id = create(R"({"name":")" + test::unique_name("Dual") +
                                    R"(","output_interfaces":2,"address":"239.97.0.1","address_sec":"239.97.1.1"})");
    for (unsigned p = 0; p < 2; ++p)
        EXPECT_TRUE(capture.wait_for(std::string(ifs_b[p]) + ",0," + addr[p] + ",239.97." + std::to_string(p) + ".1"))
            << "port " << p << "'s first announcement; " << capture.output();
    dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==)" + std::to_string(id) +
                        R"()][0]","value":{"streams":[{"address":"239.96.0.1","address_sec":"239.96.1.1"}]}})");
    for (unsigned p = 0; p < 2; ++p)
        EXPECT_TRUE(capture.wait_for(std::string(ifs_b[p]) + ",0," + addr[p] + ",239.96." + std::to_string(p) + ".1"))
            << "port " << p << "'s announcement after the change; " << capture.output();
    for (unsigned p = 0; p < 2; ++p)
        EXPECT_EQ(capture.count(ifs_b[p], addr[1 - p]), 0u) << "the other port's on link " << p << "; " << capture.output();
}

}  // namespace
