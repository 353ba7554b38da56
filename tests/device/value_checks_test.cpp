// The one IPv4 grammar and the stream-address rules every edge shares.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "device/value_checks.h"

namespace {

using device::checks::ipv4;
using device::checks::receiver_address_fault;
using device::checks::sender_destination_fault;

// Addresses are plain numbers with the first octet in the highest byte: C0, A8, 01 and 14 are 192,
// 168, 1 and 20.
constexpr std::uint32_t own = 0xC0A80114;   // 192.168.1.20
constexpr std::uint32_t mask = 0xFFFFFF00;  // /24

TEST(ValueChecks, Ipv4IsFourDecimalOctetsWithoutLeadingZeros) {
    struct row {
        const char* text;
        bool valid;
        std::uint32_t address;
    } rows[] = {
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"239.69.1.1", true, 0xEF450101},
        {"10.0.0.1", true, 0x0A000001},
        {"239.069.1.1", false, 0},  // octal to some parsers
        {"00.1.2.3", false, 0},
        {"256.1.2.3", false, 0},
        {"1.2.3.1000", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1.2.3.", false, 0},
        {".1.2.3", false, 0},
        {"1..2.3", false, 0},
        {"1.2.3.4 ", false, 0},
        {" 1.2.3.4", false, 0},
        {"+1.2.3.4", false, 0},
        {"1.2.3.4:5004", false, 0},
        {"0x7f.0.0.1", false, 0},
        {"", false, 0},
        {"a.b.c.d", false, 0},
    };
    for (const row& r : rows) {
        // No row expects this number, so it shows whether a refused text left the output alone.
        // The 0 in the refused rows is not compared.
        std::uint32_t address = 12345;
        EXPECT_EQ(ipv4(r.text, address), r.valid) << r.text;
        EXPECT_EQ(address, r.valid ? r.address : 12345u) << r.text;  // untouched when refused
    }
}

// Without a port the result is 5004. A written port must lie between 1 and 65535 without a leading
// zero or sign, so 05004 is refused, and so is 65536, which would wrap to 0 in 16 bits.
TEST(ValueChecks, ASourceDestinationWithOrWithoutItsPortIsOneAddress) {
    struct row {
        const char* text;
        bool valid;
        std::uint32_t address;
        std::uint16_t port;
    } rows[] = {
        {"239.1.2.3", true, 0xEF010203, 5004},
        {"239.1.2.3:5004", true, 0xEF010203, 5004},
        {"239.1.2.3:5006", true, 0xEF010203, 5006},
        {"10.0.0.1:1", true, 0x0A000001, 1},
        {"10.0.0.1:65535", true, 0x0A000001, 65535},
        {"239.1.2.3:", false, 0, 0},
        {"239.1.2.3:0", false, 0, 0},
        {"239.1.2.3:05004", false, 0, 0},
        {"239.1.2.3:65536", false, 0, 0},
        {"239.1.2.3:5004:5006", false, 0, 0},
        {"239.1.2.3:+5004", false, 0, 0},
        {"239.01.2.3:5004", false, 0, 0},
        {":5004", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const row& r : rows) {
        std::uint32_t address = 12345;
        // Like the address, a start value that no row expects, so a refused text must leave both
        // outputs untouched.
        std::uint16_t port = 7;
        EXPECT_EQ(device::checks::source_destination(r.text, address, port), r.valid) << r.text;
        EXPECT_EQ(address, r.valid ? r.address : 12345u) << r.text;
        EXPECT_EQ(port, r.valid ? r.port : 7u) << r.text;
    }
}

TEST(ValueChecks, SenderAndReceiverAddresses) {
    struct row {
        const char* text;
        const char* sender_fault;    // part of the fault, "" when taken
        const char* receiver_fault;  // likewise, for a receiver on the interface "own"
    } rows[] = {
        {"239.69.1.1", "", ""},
        {"224.0.1.129", "", ""},
        {"239.255.255.255", "", ""},
        {"224.0.0.1", "224.0.0.0/24", "224.0.0.0/24"},
        {"224.0.0.255", "224.0.0.0/24", "224.0.0.0/24"},
        {"239.069.1.1", "not an IPv4 address", "not an IPv4 address"},
        {"192.168.1.30", "", "neither a multicast group nor"},
        {"10.0.0.1", "", "neither a multicast group nor"},
        {"192.168.1.20", "the device's own address", ""},
        {"0.0.0.0", "not a host address", "neither a multicast group nor"},
        {"255.255.255.255", "broadcast", "neither a multicast group nor"},
        {"240.0.0.1", "reserved", "neither a multicast group nor"},
        {"192.168.1.255", "broadcast address of the device's network", "neither a multicast group nor"},
        {"127.0.0.1", "loopback", "neither a multicast group nor"},
        {"127.255.0.9", "loopback", "neither a multicast group nor"},
        {"169.254.7.7", "link-local", "neither a multicast group nor"},
    };
    for (const row& r : rows) {
        const std::string sender = sender_destination_fault(r.text, own, mask);
        const std::string receiver = receiver_address_fault(r.text, own);
        // An expected empty fault needs its own comparison, because find with an empty text
        // succeeds in any string and would let every fault pass.
        if (*r.sender_fault == '\0')
            EXPECT_EQ(sender, "") << r.text;
        else
            EXPECT_NE(sender.find(r.sender_fault), std::string::npos) << r.text << ": " << sender;
        if (*r.receiver_fault == '\0')
            EXPECT_EQ(receiver, "") << r.text;
        else
            EXPECT_NE(receiver.find(r.receiver_fault), std::string::npos) << r.text << ": " << receiver;
        // Every fault names the value it refuses.
        for (const std::string* fault : {&sender, &receiver})
            if (!fault->empty()) EXPECT_EQ(fault->rfind(r.text, 0), 0u) << *fault;
    }
    // Without a mask, the network's broadcast is an ordinary host; an interface without an
    // address takes no unicast stream.
    EXPECT_EQ(sender_destination_fault("192.168.1.255", own), "");
    // Here the address and the interface are both zero, so a check for equality with own alone
    // would accept it.
    EXPECT_NE(receiver_address_fault("0.0.0.0", 0), "");
}

}  // namespace
