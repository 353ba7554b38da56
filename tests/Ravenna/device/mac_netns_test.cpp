// The MAC lookup against the real kernel (host a of a "pair" fixture): the neighbour table,
// the echo request a peer sees, and the peer's real address once it has answered.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Ravenna/device/VXAL_EthUtils.h"
#include "common/log_capture.h"
#include "netns_util.h"

namespace {

using namespace rvtest;
const char* ping_range = "/proc/sys/net/ipv4/ping_group_range";

std::string mac_text(const unsigned char* m) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    EXPECT_TRUE(out) << path;
}

class MacNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "runs inside a netns fixture (ctest -L netns)";
        // A new namespace allows nobody ("1 0") the unprivileged ICMP socket, not even root.
        saved_range_ = read_file(ping_range);
        set_ping_range("0 2147483647");
        // Both sides: b still holding a from an earlier exchange (an earlier test, or this
        // test run again) probes it by unicast ARP a few seconds later, and a learns b from
        // that probe without any echo request of its own.
        test::run({"ip", "neigh", "flush", "dev", if_a});
        test::run(test::in_host("b", {"ip", "neigh", "flush", "dev", if_b}));
    }
    void TearDown() override {
        if (!saved_range_.empty()) write_file(ping_range, saved_range_);
    }
    void set_ping_range(const std::string& range) { write_file(ping_range, range); }

    std::string saved_range_;
};

TEST_F(MacNetns, PermanentNeighbourEntryIsFound) {
    test::run({"ip", "neigh", "replace", "198.18.0.50", "lladdr", "02:00:00:00:00:50", "dev", if_a, "nud",
               "permanent"});
    unsigned char mac[6] = {};
    EXPECT_TRUE(VXAL_GetMACFromRemoteIP(0xC6120032, mac));
    EXPECT_EQ(mac_text(mac), "02:00:00:00:00:50");
    test::run({"ip", "neigh", "del", "198.18.0.50", "dev", if_a});
}

TEST_F(MacNetns, UnknownPeerGetsAnEchoRequestAndItsMacIsReturned) {
    // b's own address, as b lists its link: "veth1@if2 UP 5a:..."
    const auto fields = split(test::run(test::in_host("b", {"ip", "-br", "link", "show", if_b})), ' ');
    std::string peer_mac;
    for (auto& f : fields)
        if (f.size() == 17 && f[2] == ':') peer_mac = f;
    ASSERT_EQ(peer_mac.size(), 17u);

    capture tshark("icmp", {"ip.src", "ip.dst", "ip.ttl", "icmp.type", "icmp.code", "data.data"});
    ASSERT_TRUE(tshark.ready());
    unsigned char mac[6] = {};
    EXPECT_TRUE(VXAL_GetMACFromRemoteIP(0xC6120002, mac));
    EXPECT_EQ(mac_text(mac), peer_mac);
    // src, dst, TTL 1, echo request (8, 0), payload "Ping"
    const std::string expected = std::string(host_a) + "\t" + host_b + "\t1\t8\t0\t50696e67";
    EXPECT_NE(tshark.wait_line([&](const std::string& l) { return l == expected; }), "") << tshark.output();
}

// Right after the echo request the kernel lists the address as incomplete, flags 0x0 and
// a zero MAC: that must never count as found. Nobody answers 198.18.0.99.
TEST_F(MacNetns, SilentAddressFailsInsteadOfGivingAZeroMac) {
    unsigned char mac[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(VXAL_GetMACFromRemoteIP(0xC6120063, mac));
    bool incomplete_listed = false;
    std::istringstream table(read_file("/proc/net/arp"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream f(line);
        std::string ip, type, flags, hw;
        f >> ip >> type >> flags >> hw;
        if (ip == "198.18.0.99" && flags == "0x0" && hw == "00:00:00:00:00:00") incomplete_listed = true;
    }
    EXPECT_TRUE(incomplete_listed) << "the kernel no longer shows the entry the lookup had to refuse";
}

TEST_F(MacNetns, WithoutTheIcmpSocketTheTableIsStillPolled) {
    set_ping_range("1 0");
    test::syslog_capture log;
    testing::internal::CaptureStdout();
    unsigned char mac[6] = {};
    EXPECT_FALSE(VXAL_GetMACFromRemoteIP(0xC6120062, mac));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Could not process socket() [send].\n");
    EXPECT_EQ(log.text(), out);
}

}  // namespace
