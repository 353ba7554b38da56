// Link helpers without the network: the ARP-table reader on crafted texts, the multicast
// mapping and the address dumps.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Ravenna/device/VXAL_EthUtils.h"
#include "common/log_capture.h"

namespace {

// Feeds crafted ARP tables to the MAC lookup and checks the bytes that come back. A test joins
// this header line with its entries, an arp_file puts the text on disk, and the lookup gets that
// file's path in place of the system table. The six bytes found are turned into text by mac_text
// for comparison. Multicast addresses take another path, computed from the address alone, which is
// shown by passing a table that can't be opened. The dump functions are checked on stdout and in
// syslog together.
const char* header = "IP address       HW type     Flags       HW address            Mask     Device\n";

// A crafted ARP table in a temporary file.
class arp_file {
public:
    // mkstemp writes the chosen name over the X's, so the template must be a writable array. The
    // descriptor is closed at once because the stream opens the file again by name. That stream is
    // a temporary, flushed and closed at the end of its statement, so the table is complete when
    // the constructor returns.
    explicit arp_file(const std::string& text) {
        char name[] = "/tmp/arp-table-XXXXXX";
        const int fd = mkstemp(name);
        // EXPECT, because the ASSERT macros return from the function and can't be used in a
        // constructor.
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        path_ = name;
        std::ofstream(path_) << text;
    }
    ~arp_file() { std::remove(path_.c_str()); }
    // Points into path_, so it is valid only as long as the object, which also deletes the file
    // when it ends.
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

// Reads exactly six bytes and prints lower-case hex, so expected texts must be lower case even
// where the table has upper case.
std::string mac_text(const unsigned char* m) {
    // Six pairs of digits, five colons and the terminating zero make 18.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

TEST(ArpTable, CraftedTexts) {
    struct row {
        const char* what;
        std::string body;  // after the header line
        unsigned ip;
        const char* mac;  // nullptr = not found
    };
    // An entry counts when its flags contain the complete bit 0x2 (0x6 adds the permanent bit 0x4)
    // and its address is well formed and not zero. An unusable line doesn't end the search: with
    // eth1 incomplete, the later eth0 line for the same address must still be found.
    const row rows[] = {
        {"complete entry", "10.0.0.1         0x1         0x2         00:00:5e:00:53:ff     *        eth0\n", 0x0A000001,
         "00:00:5e:00:53:ff"},
        {"permanent entry", "10.0.0.1         0x1         0x6         02:00:00:00:00:01     *        eth0\n", 0x0A000001,
         "02:00:00:00:00:01"},
        {"upper-case hex", "10.0.0.1 0x1 0x2 AA:BB:CC:DD:EE:0F * eth0\n", 0x0A000001, "aa:bb:cc:dd:ee:0f"},
        {"prefix collision: 10.0.0.10 is not 10.0.0.1",
         "10.0.0.10        0x1         0x2         00:00:00:00:00:10     *        eth0\n", 0x0A000001, nullptr},
        {"prefix collision, both listed",
         "10.0.0.10        0x1         0x2         00:00:00:00:00:10     *        eth0\n"
         "10.0.0.1         0x1         0x2         00:00:00:00:00:01     *        eth0\n",
         0x0A000001, "00:00:00:00:00:01"},
        {"10.0.0.10 itself", "10.0.0.1 0x1 0x2 00:00:00:00:00:01 * eth0\n10.0.0.10 0x1 0x2 00:00:00:00:00:10 * eth0\n",
         0x0A00000A, "00:00:00:00:00:10"},
        {"incomplete entry (being resolved)",
         "10.0.0.1         0x1         0x0         00:00:00:00:00:00     *        eth0\n", 0x0A000001, nullptr},
        {"flags say complete, address zero", "10.0.0.1 0x1 0x2 00:00:00:00:00:00 * eth0\n", 0x0A000001, nullptr},
        {"address set, flags incomplete", "10.0.0.1 0x1 0x0 00:00:5e:00:53:ff * eth0\n", 0x0A000001, nullptr},
        {"incomplete on one link, complete on another",
         "10.0.0.1 0x1 0x0 00:00:00:00:00:00 * eth1\n10.0.0.1 0x1 0x2 00:00:5e:00:53:ff * eth0\n", 0x0A000001,
         "00:00:5e:00:53:ff"},
        {"five groups", "10.0.0.1 0x1 0x2 00:00:5e:00:53 * eth0\n", 0x0A000001, nullptr},
        {"seven groups", "10.0.0.1 0x1 0x2 00:00:5e:00:53:ff:01 * eth0\n", 0x0A000001, nullptr},
        {"not hex", "10.0.0.1 0x1 0x2 00:00:5e:00:53:fg * eth0\n", 0x0A000001, nullptr},
        {"dashes", "10.0.0.1 0x1 0x2 00-00-5e-00-53-ff * eth0\n", 0x0A000001, nullptr},
        {"flags unreadable", "10.0.0.1 0x1 zz 00:00:5e:00:53:ff * eth0\n", 0x0A000001, nullptr},
        {"too few fields", "10.0.0.1 0x1 0x2\n", 0x0A000001, nullptr},
        {"not listed", "10.0.0.2 0x1 0x2 00:00:5e:00:53:ff * eth0\n", 0x0A000001, nullptr},
        {"empty table", "", 0x0A000001, nullptr},
    };
    for (const auto& r : rows) {
        arp_file f(header + r.body);
        // The 9s match no expected address, so a lookup that reports success without filling the
        // buffer fails the text comparison.
        unsigned char mac[6] = {9, 9, 9, 9, 9, 9};
        const bool found = VXAL_LookupARP(r.ip, mac, f.path());
        EXPECT_EQ(found, r.mac != nullptr) << r.what;
        if (r.mac) {
            EXPECT_EQ(mac_text(mac), r.mac) << r.what;
        }
    }
}

TEST(ArpTable, HeaderLineNeverMatches) {
    arp_file f(header);
    unsigned char mac[6];
    // Whatever the address, the header's first word is not a dotted address followed by a blank.
    for (unsigned ip : {0u, 0x0A000001u, 0xFFFFFFFFu}) EXPECT_FALSE(VXAL_LookupARP(ip, mac, f.path()));
}

TEST(ArpTable, UnreadableTableIsReported) {
    test::syslog_capture log;
    testing::internal::CaptureStdout();
    unsigned char mac[6];
    EXPECT_FALSE(VXAL_LookupARP(0x0A000001, mac, "/nonexistent/arp"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unable to open /nonexistent/arp\n");
    auto records = log.take();
    // Stops the test here if nothing was logged, since the next line indexes the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, 6);
}

TEST(MacLookup, MulticastGroupsMapWithoutIo) {
    struct row {
        unsigned ip;
        const char* mac;
    };
    const row rows[] = {
        {0xEF810203, "01:00:5e:01:02:03"},  // 239.129.2.3: top bit of the second octet dropped
        {0xE0000001, "01:00:5e:00:00:01"},
        {0xE0000181, "01:00:5e:00:01:81"},  // 224.0.1.129 (PTP)
        {0xEFFFFFFF, "01:00:5e:7f:ff:ff"},
        {0xEF7F0000, "01:00:5e:7f:00:00"},
    };
    for (const auto& r : rows) {
        unsigned char mac[6] = {};
        // A table that cannot be opened would be reported: nothing may be read.
        test::syslog_capture log;
        EXPECT_TRUE(VXAL_GetMACFromRemoteIP(r.ip, mac, "/nonexistent/arp"));
        EXPECT_EQ(mac_text(mac), r.mac);
        EXPECT_TRUE(log.take().empty());
    }
}

TEST(MacLookup, ListedUnicastAddressNeedsNoEchoRequest) {
    // The header is a plain char pointer and can't be added to a literal, hence the std::string.
    arp_file f(std::string(header) + "198.51.100.7     0x1         0x2         00:00:5e:00:53:ff     *        eth0\n");
    unsigned char mac[6] = {};
    EXPECT_TRUE(VXAL_GetMACFromRemoteIP(0xC6336407, mac, f.path()));
    EXPECT_EQ(mac_text(mac), "00:00:5e:00:53:ff");
}

TEST(Dumps, AddressAndMacTexts) {
    test::syslog_capture log;
    testing::internal::CaptureStdout();
    // With 0 as second argument no line end follows, with 1 it does. The two addresses therefore
    // run together as "192.168.1.2255.255.255.255" in the expected text.
    VXAL_DumpIPAddress(0xC0A80102, 0);
    VXAL_DumpIPAddress(0xFFFFFFFF, 1);
    const unsigned char mac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0xff};
    VXAL_DumpMACAddress(mac);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "192.168.1.2255.255.255.255\n00:00:5e:00:53:ff\n");
    EXPECT_EQ(log.text(), "192.168.1.2255.255.255.255\n00:00:5e:00:53:ff\n");
    for (auto& r : log.take()) EXPECT_EQ(r.priority, 6);
}

}  // namespace
