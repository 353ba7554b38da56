/*
 * Checks how a multicast group is derived from an IPv4 address and a number, and how such a group
 * is recognised. The helpers turn dotted text into integers and back. Derivation works in network
 * byte order, recognition is given host order.
 */
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tools/rv_socket.h"

namespace {

std::uint32_t net(const char* dotted) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
    return a.s_addr;
}

std::string dotted(std::uint32_t network_order) {
    in_addr a{};
    a.s_addr = network_order;
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

std::uint32_t host(const char* d) { return ntohl(net(d)); }

// The group is 239, then the low seven bits of the number, then the address's last two bytes: 200
// & 127 = 72 gives 239.72.1.20. Where those bits are 0, the 192.168 row keeps 0 and the others get
// 127, as with 128 for 10.0.0.7.
TEST(MulticastAddress, DerivedGroup) {
    struct {
        const char* address;
        std::uint32_t number;
        const char* expected;
    } cases[] = {
        {"192.168.1.20", 5, "239.5.1.20"},  {"192.168.1.20", 0, "239.0.1.20"},
        {"192.168.1.20", 200, "239.72.1.20"}, {"10.0.0.7", 0, "239.127.0.7"},
        {"10.0.0.7", 128, "239.127.0.7"},   {"10.0.0.7", 133, "239.5.0.7"},
        {"1.2.0.0", 0, "239.127.0.0"},      {"1.2.3.4", 0xffffffff, "239.127.3.4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dotted(rv_get_mc_addr(net(c.address), c.number)), c.expected) << c.address << " " << c.number;
}

TEST(MulticastAddress, DerivedGroupBytesInMemory) {
    const std::uint32_t in = net("192.168.1.20");
    unsigned char b[4];
    std::memcpy(b, &in, 4);
    EXPECT_EQ(b[0], 0xC0);
    EXPECT_EQ(b[3], 0x14);
    const std::uint32_t out = rv_get_mc_addr(in, 5);
    std::memcpy(b, &out, 4);
    const unsigned char expected[4] = {0xEF, 0x05, 0x01, 0x14};
    EXPECT_EQ(std::memcmp(b, expected, 4), 0);
}

// The first byte must be 239 and the last two must equal the reference's; the second byte may
// differ, as 42 and 0 show.
TEST(MulticastAddress, Recognised) {
    struct {
        const char* reference;
        const char* candidate;
        bool expected;
    } cases[] = {
        {"192.168.1.20", "239.42.1.20", true},  {"192.168.1.20", "239.42.2.20", false},
        {"192.168.1.20", "238.42.1.20", false}, {"10.9.1.20", "239.0.1.20", true},
        {"192.168.1.20", "239.42.1.21", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rv_is_mc_addr(host(c.reference), host(c.candidate)), c.expected) << c.candidate;
}

}  // namespace
