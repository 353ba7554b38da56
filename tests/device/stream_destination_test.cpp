// The one grammar of a source's destination: what reads, what it names, and how it is
// written back.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "device/stream_destination.h"

namespace {

using device::stream_destination;
using kind = stream_destination::kind;

TEST(StreamDestination, Grammar) {
    struct row {
        const char* text;
        bool reads;
        kind type;
        std::uint32_t address;
        std::uint16_t port;
        const char* written;  // text(): the port only where it is not the default
    } rows[] = {
        {"", true, kind::none, 0, 0, ""},
        {"239.1.2.3", true, kind::multicast, 0xEF010203, 5004, "239.1.2.3"},
        {"239.1.2.3:5004", true, kind::multicast, 0xEF010203, 5004, "239.1.2.3"},
        {"239.1.2.3:5006", true, kind::multicast, 0xEF010203, 5006, "239.1.2.3:5006"},
        {"224.0.0.0:1", true, kind::multicast, 0xE0000000, 1, "224.0.0.0:1"},
        {"239.255.255.255:65535", true, kind::multicast, 0xEFFFFFFF, 65535, "239.255.255.255:65535"},
        {"223.255.255.255", true, kind::unicast, 0xDFFFFFFF, 5004, "223.255.255.255"},
        {"240.0.0.1", true, kind::unicast, 0xF0000001, 5004, "240.0.0.1"},
        {"192.168.1.30:5006", true, kind::unicast, 0xC0A8011E, 5006, "192.168.1.30:5006"},
        {"0.0.0.0", true, kind::unicast, 0, 5004, "0.0.0.0"},  // what may be sent to is a check of its own
        // Refused whole: the address in the one IPv4 grammar, the port a canonical decimal.
        {"239.069.1.1", false, kind::none, 0, 0, ""},
        {"010.0.0.1:5004", false, kind::none, 0, 0, ""},
        {"239.1.2.300", false, kind::none, 0, 0, ""},
        {"239.1.2", false, kind::none, 0, 0, ""},
        {"239.1.2.3 ", false, kind::none, 0, 0, ""},
        {" 239.1.2.3", false, kind::none, 0, 0, ""},
        {"host:5004", false, kind::none, 0, 0, ""},
        {"239.1.2.3:", false, kind::none, 0, 0, ""},
        {"239.1.2.3:0", false, kind::none, 0, 0, ""},
        {"239.1.2.3:05004", false, kind::none, 0, 0, ""},
        {"239.1.2.3:65536", false, kind::none, 0, 0, ""},
        {"239.1.2.3:99999", false, kind::none, 0, 0, ""},
        {"239.1.2.3:+5004", false, kind::none, 0, 0, ""},
        {"239.1.2.3:50 04", false, kind::none, 0, 0, ""},
        {"239.1.2.3:5004:5006", false, kind::none, 0, 0, ""},
        {"239.1.2.3::5004", false, kind::none, 0, 0, ""},
        {":5004", false, kind::none, 0, 0, ""},
        {":", false, kind::none, 0, 0, ""},
        {"auto", false, kind::none, 0, 0, ""},
        {"[::1]:5004", false, kind::none, 0, 0, ""},
    };
    const stream_destination before = stream_destination::of(0x0A000001, 7);
    for (const row& r : rows) {
        stream_destination d = before;
        ASSERT_EQ(stream_destination::read(r.text, d), r.reads) << r.text;
        if (!r.reads) {
            EXPECT_EQ(d, before) << r.text;  // untouched when refused
            continue;
        }
        EXPECT_EQ(d.type, r.type) << r.text;
        EXPECT_EQ(d.address, r.address) << r.text;
        EXPECT_EQ(d.port, r.port) << r.text;
        EXPECT_EQ(d.text(), r.written) << r.text;
        // What is written reads back as the same destination.
        stream_destination again;
        ASSERT_TRUE(stream_destination::read(d.text(), again)) << r.text;
        EXPECT_EQ(again, d) << r.text;
        // The long form with its port always written must read back too. For the empty destination
        // it is an empty text again, which reads as none.
        ASSERT_TRUE(stream_destination::read(d.text(true), again)) << r.text;
        EXPECT_EQ(again, d) << r.text;
    }
}

TEST(StreamDestination, StoredTextsReadAsTheyAlwaysDid) {
    struct row {
        const char* text;
        bool reads;
        kind type;
        std::uint32_t address;
        std::uint16_t port;
    } rows[] = {
        {"", true, kind::none, 0, 0},
        {":5004", true, kind::none, 0, 0},  // no address: no destination
        {":", true, kind::none, 0, 0},
        {"239.1.2.3:5006:x", true, kind::multicast, 0xEF010203, 5004},  // a second ':' leaves the address alone
        {"239.1.2.3:5:6", true, kind::multicast, 0xEF010203, 5004},
        {"239.1.2.3:5006", true, kind::multicast, 0xEF010203, 5006},
        {"10.0.0.1", true, kind::unicast, 0x0A000001, 5004},
        {"239.1.2.3:", false, kind::none, 0, 0},
        {"239.1.2.3:0", false, kind::none, 0, 0},
        {"239.069.1.1", false, kind::none, 0, 0},
        {"239.069.1.1:5:6", false, kind::none, 0, 0},
        {"host:5004", false, kind::none, 0, 0},
    };
    for (const row& r : rows) {
        const stream_destination before = stream_destination::of(0x0A000001, 7);
        stream_destination d = before;
        ASSERT_EQ(stream_destination::read_stored(r.text, d), r.reads) << r.text;
        if (!r.reads) {
            EXPECT_EQ(d, before) << r.text;
            continue;
        }
        EXPECT_EQ(d.type, r.type) << r.text;
        EXPECT_EQ(d.address, r.address) << r.text;
        EXPECT_EQ(d.port, r.port) << r.text;
        // Whatever read() takes, read_stored() takes alike.
        stream_destination strict;
        // The comparison runs one way on purpose: ":5004" is taken from storage but refused by the
        // strict reader, and such rows have nothing to compare.
        if (stream_destination::read(r.text, strict)) EXPECT_EQ(strict, d) << r.text;
    }
}

// The default port is filled in while reading, so equality does not depend on whether it was
// written out. A different port makes a different destination.
TEST(StreamDestination, BothFormsNameOneDestination) {
    stream_destination bare, explicit_port, other_port, none;
    ASSERT_TRUE(stream_destination::read("239.1.2.3", bare));
    ASSERT_TRUE(stream_destination::read("239.1.2.3:5004", explicit_port));
    ASSERT_TRUE(stream_destination::read("239.1.2.3:5006", other_port));
    ASSERT_TRUE(stream_destination::read("", none));
    EXPECT_EQ(bare, explicit_port);
    EXPECT_NE(bare, other_port);
    EXPECT_NE(bare, none);
    EXPECT_TRUE(none.none());
    EXPECT_EQ(none, stream_destination{});
}

TEST(StreamDestination, Writer) {
    struct row {
        std::uint32_t address;
        std::uint16_t port;
        const char* text;
        const char* text_port_always;
        const char* host;
        const char* port_text;
    } rows[] = {
        {0xEF450101, 5004, "239.69.1.1", "239.69.1.1:5004", "239.69.1.1", "5004"},
        {0xEF450101, 5006, "239.69.1.1:5006", "239.69.1.1:5006", "239.69.1.1", "5006"},
        {0xC0A80102, 1, "192.168.1.2:1", "192.168.1.2:1", "192.168.1.2", "1"},
        {0x0A000001, 65535, "10.0.0.1:65535", "10.0.0.1:65535", "10.0.0.1", "65535"},
        {0x00000000, 5004, "0.0.0.0", "0.0.0.0:5004", "0.0.0.0", "5004"},
    };
    for (const row& r : rows) {
        const stream_destination d = stream_destination::of(r.address, r.port);
        EXPECT_EQ(d.text(), r.text);
        EXPECT_EQ(d.text(true), r.text_port_always);
        EXPECT_EQ(d.host(), r.host);
        EXPECT_EQ(d.port_text(), r.port_text);
    }
    // With no destination all four texts are empty, even when the port is asked for, so a lone
    // ":5004" or "0" is never written.
    const stream_destination none;
    EXPECT_EQ(none.text(), "");
    EXPECT_EQ(none.text(true), "");
    EXPECT_EQ(none.host(), "");
    EXPECT_EQ(none.port_text(), "");
}

// Accepts the decimal numbers 1 to 65535 without sign, blanks or leading zeros. The range has to
// be checked before narrowing to 16 bits: 65536 would otherwise turn into 0 and 100000 into 34464.
TEST(StreamDestination, RtpPort) {
    struct row {
        const char* text;
        bool valid;
        std::uint16_t port;
    } rows[] = {
        {"1", true, 1},       {"5004", true, 5004},  {"65535", true, 65535}, {"0", false, 0},
        {"00", false, 0},     {"05004", false, 0},   {"65536", false, 0},    {"100000", false, 0},
        {"", false, 0},       {"+5004", false, 0},   {"-1", false, 0},       {"5004 ", false, 0},
        {"50a4", false, 0},   {"auto", false, 0},
    };
    for (const row& r : rows) {
        // The 7 is a marker: after a refusal it must still be there, so a caller keeps its
        // previous port.
        std::uint16_t port = 7;
        EXPECT_EQ(device::read_rtp_port(r.text, port), r.valid) << r.text;
        EXPECT_EQ(port, r.valid ? r.port : 7u) << r.text;
    }
}

}  // namespace
