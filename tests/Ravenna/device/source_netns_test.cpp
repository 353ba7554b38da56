// The device layer's source against the real kernel, in host "a" of a pair fixture: a
// unicast destination gets the peer's real MAC address in its stream record (found after
// the echo request, sent and waited for without the device mutex), an unreachable one
// fails the start instead of streaming to 00:00:00:00:00:00, and a multicast source's own
// membership shows in /proc/net/igmp.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/support/source_device.h"
#include "common/log_capture.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "netns_util.h"

namespace {

using namespace rvtest;
using tools::resolver::manager;
using tools::resolver::singleton_item;
using lock_guard = boost::lock_guard<::device::device_mutex_type>;

const char* ping_range = "/proc/sys/net/ipv4/ping_group_range";

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

std::string mac_text(const unsigned char* m) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

class SourceNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "runs inside a netns fixture (ctest -L netns)";
        // A new namespace allows nobody the unprivileged ICMP socket of the MAC lookup.
        saved_range_ = read_file(ping_range);
        write_file(ping_range, "0 2147483647");
        runner_ = std::thread([this] { loop_->run(); });
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop_), 0);
        server_ = std::make_shared<httprtsp::server>(host_a, "0", std::make_shared<httprtsp::request_handler>(), loop_, 0);
        manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(server_), 0);
        manager::set_item<CIGMP>(new singleton_item<CIGMP>(std::make_shared<CIGMP>(host_a, "0")), 0);
        dev_ = std::make_shared<test::source_device>(std::make_shared<test::recording_handler>(),
                                                     std::make_shared<test::rv_network>(), loop_);
        dev_->ios = {{"Main", "Main", 8, 8, 1}};
        dev_->update_ios(false);
    }
    void TearDown() override {
        if (!saved_range_.empty()) write_file(ping_range, saved_range_);
        if (!dev_) return;
        dev_.reset();
        work_.reset();
        loop_->stop();
        runner_.join();
        server_->stop();
        manager::remove_item<CIGMP>();
        manager::remove_item<httprtsp::server>();
        manager::remove_item<boost::asio::io_service>();
    }

    // while_started runs under the same hold of the device mutex as the start, before the
    // loop can complete a lookup the start began.
    std::shared_ptr<device::session_source_base> start(
        const std::string& destination, const std::function<void(device::session_source_base&)>& while_started = {}) {
        auto s = dev_->new_source(3);
        // Neither host knows the other when the source starts. b first: b still holding a
        // from an earlier test probes it by unicast ARP, and a learns b from any packet of
        // b's, so a's table is emptied last, right before the start (setting the fixture up
        // took long enough under load for a to learn b again).
        test::run(test::in_host("b", {"ip", "neigh", "flush", "dev", if_b}));
        test::run({"ip", "neigh", "flush", "dev", if_a});
        lock_guard lock(dev_->device_mutex());
        s->set_address(0, destination);
        s->start();
        if (while_started) while_started(*s);
        return s;
    }

    // Waits (at most limit) until pred holds, pred run under the device mutex.
    bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            {
                lock_guard lock(dev_->device_mutex());
                if (pred()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string saved_range_;
    std::shared_ptr<boost::asio::io_service> loop_ = std::make_shared<boost::asio::io_service>();
    std::unique_ptr<boost::asio::io_service::work> work_ = std::make_unique<boost::asio::io_service::work>(*loop_);
    std::thread runner_;
    std::shared_ptr<httprtsp::server> server_;
    std::shared_ptr<test::source_device> dev_;
};

TEST_F(SourceNetns, UnicastRecordCarriesThePeersRealMac) {
    // b's own link address, as b lists it: "veth1@if2 UP 5a:..."
    std::string peer_mac;
    for (auto& f : split(test::run(test::in_host("b", {"ip", "-br", "link", "show", if_b})), ' '))
        if (f.size() == 17 && f[2] == ':') peer_mac = f;
    ASSERT_EQ(peer_mac.size(), 17u);

    // The neighbour table was flushed: the start ends without a stream, and the lookup's
    // answer starts the source.
    auto s = start(std::string(host_b) + ":5006", [&](device::session_source_base& started) {
        EXPECT_EQ(started.session_state(), 1);
        EXPECT_EQ(dev_->adds, 0);
    });
    ASSERT_TRUE(wait_for([&] { return s->session_state() == 2; }));
    lock_guard lock(dev_->device_mutex());
    EXPECT_EQ(dev_->adds, 1);
    TRTP_stream_info r;
    std::memcpy(static_cast<void*>(&r), dev_->streams.at(s->stream_handles()[0]).data(), sizeof r);
    EXPECT_EQ(mac_text(r.dest_MAC_addr), peer_mac);
    const std::uint32_t dest = r.dest_ip, src = r.src_ip;
    const std::uint16_t port = r.udp_dest_port;
    EXPECT_EQ(dest, 0xC6120002u);
    EXPECT_EQ(src, 0xC6120001u);
    EXPECT_EQ(port, 5006);
    EXPECT_EQ(s->joined_groups()[0], "");  // no membership for a unicast stream
    // The SDP names the peer without TTL and without a source filter.
    const std::string sdp = s->get_sdp(0, false);
    EXPECT_NE(sdp.find("c=IN IP4 198.18.0.2\r\n"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("source-filter"), std::string::npos) << sdp;

    // Now in the table: the next start takes it from there at once.
    s->start();
    ASSERT_EQ(s->session_state(), 2);
    EXPECT_EQ(dev_->adds, 2);
    std::memcpy(static_cast<void*>(&r), dev_->streams.at(s->stream_handles()[0]).data(), sizeof r);
    EXPECT_EQ(mac_text(r.dest_MAC_addr), peer_mac);
}

TEST_F(SourceNetns, UnreachableDestinationFailsTheStart) {
    test::syslog_capture log;
    const auto begin = std::chrono::steady_clock::now();
    auto s = start("198.18.0.77");
    const auto held = std::chrono::steady_clock::now() - begin;
    {
        lock_guard lock(dev_->device_mutex());
        EXPECT_EQ(s->session_state(), 1);  // looking up, no stream
    }
    ASSERT_TRUE(wait_for([&] { return s->session_state() == -99; }));
    lock_guard lock(dev_->device_mutex());
    EXPECT_EQ(dev_->adds, 0);  // nothing handed to the driver
    EXPECT_EQ(s->stream_handles()[0], 0u);
    EXPECT_NE(log.text().find("unable to retrieve destination MAC address for IP = 198.18.0.77"), std::string::npos)
        << log.text();
    // How long the start held the device mutex: reported, not asserted.
    RecordProperty("start_with_unreachable_destination_ms",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()));
}

TEST_F(SourceNetns, MulticastSourceHoldsItsGroupWhileStarted) {
    auto s = start("239.1.1.1");
    {
        lock_guard lock(dev_->device_mutex());
        ASSERT_EQ(s->session_state(), 2);
        TRTP_stream_info r;
        std::memcpy(static_cast<void*>(&r), dev_->streams.at(s->stream_handles()[0]).data(), sizeof r);
        EXPECT_EQ(mac_text(r.dest_MAC_addr), "01:00:5e:01:01:01");
    }
    EXPECT_EQ(igmp_groups(if_a).count("239.1.1.1"), 1u);
    {
        lock_guard lock(dev_->device_mutex());
        s->stop();
    }
    EXPECT_EQ(igmp_groups(if_a).count("239.1.1.1"), 0u);
}

}  // namespace
