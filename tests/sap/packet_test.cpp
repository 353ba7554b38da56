// The SAP wire format: hash, writer and the bounds-checked reader.

#include <cerrno>
#include <sstream>
#include <string>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "sap/packet.h"

namespace {

// Takes ints so that values above 127 need no cast, and appends one at a time so that zero bytes
// are kept.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// An exception from the writer passes through to the caller.
std::string write(const sap::packet& p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

// Reads a datagram the way the listener does; returns false when it was refused.
bool read(const std::string& datagram, sap::packet& p) {
    std::istringstream in(datagram);
    in >> p;
    return static_cast<bool>(in);
}

TEST(SapHash, KnownValues) {
    // The hash starts at 5381, multiplies by 33 and adds each byte, keeping 16 bits. Empty text
    // leaves 5381, which is 0x1505. For 0xE9 it is 177573 - 23 = 177550, or 0xB58E after the cut;
    // an unsigned byte would give 0xB68E.
    struct {
        std::string text;
        std::uint16_t hash;
    } cases[] = {
        {"", 0x1505},
        {"abc", 0x5C8B},
        {bytes({0xE9}), 0xB58E},  // the byte counts as -23
        {std::string(1, '\0'), static_cast<std::uint16_t>(5381 * 33 % 65536)},
    };
    for (const auto& c : cases) EXPECT_EQ(sap::packet::make_hash(c.text), c.hash) << c.text;
}

TEST(SapPacketWriter, AnnouncementAndDeletionLayout) {
    const std::string sdp(100, 'x');
    const std::string ann = write(sap::packet(0x1234, "192.0.2.10", "application/sdp", sdp, sap::packet::announcement));
    // 4 bytes of header, 4 of origin, 16 for the type with its NUL and 100 of text.
    ASSERT_EQ(ann.size(), 124u);
    EXPECT_EQ(ann.substr(0, 8), bytes({0x20, 0x00, 0x12, 0x34, 0xC0, 0x00, 0x02, 0x0A}));
    EXPECT_EQ(ann.substr(8, 16), std::string("application/sdp") + '\0');
    EXPECT_EQ(ann.substr(24), sdp);

    const std::string del = write(sap::packet(0x1234, "192.0.2.10", "application/sdp", sdp, sap::packet::deletion));
    EXPECT_EQ(del[0], '\x24');
    // Announcement and deletion differ in the flags byte alone.
    EXPECT_EQ(del.substr(1), ann.substr(1));
    // The constructor works out the size by itself. The shorter address text changes nothing,
    // since the origin takes 4 bytes on the wire.
    EXPECT_EQ(sap::packet(1, "1.2.3.4", "application/sdp", sdp, sap::packet::announcement).size, 124u);
}

TEST(SapPacketWriter, PayloadTypeTerminator) {
    // An empty type writes no terminator either, so the payload follows the origin directly; a
    // type that already ends in NUL does not get a second one.
    struct {
        std::string type;
        std::string expected_after_origin;
    } cases[] = {
        {"", "SDP"},
        {std::string("text") + '\0', std::string("text") + '\0' + "SDP"},
        {"text", std::string("text") + '\0' + "SDP"},
    };
    for (const auto& c : cases) {
        const std::string out = write(sap::packet(7, "10.0.0.1", c.type, "SDP", sap::packet::announcement));
        EXPECT_EQ(out.substr(8), c.expected_after_origin);
    }
}

TEST(SapPacketWriter, BadOriginFailsAfterHeader) {
    // "::1" is a valid address but fails here, because address_type is unset and the writer then
    // wants IPv4.
    for (const char* origin : {"host.example", "", "::1", "10.0.0.256"}) {
        std::ostringstream out;
        try {
            out << sap::packet(7, origin, "application/sdp", "v=0", sap::packet::announcement);
            ADD_FAILURE() << "no error for " << origin;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().value(), EINVAL);
        }
        // The header is written before the origin is parsed, so a failed write leaves 4 bytes in
        // the stream and the caller must throw them away.
        EXPECT_EQ(out.str().size(), 4u) << origin;
    }
}

TEST(SapPacketWriter, Ipv6OriginWithScope) {
    // The scope after the percent sign has no place in the 16 address bytes and is not sent.
    sap::packet p(7, "fe80::1%eth0", "application/sdp", "v=0", sap::packet::announcement);
    p.address_type = true;
    const std::string out = write(p);
    EXPECT_EQ(out[0], '\x30');
    EXPECT_EQ(out.substr(4, 16), bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(out.substr(20), std::string("application/sdp") + '\0' + "v=0");
}

TEST(SapPacketReader, RoundTrip) {
    const std::string sdp = "v=0\r\ns=x\r\n";
    const std::string wire = write(sap::packet(0xBEEF, "198.18.0.1", "application/sdp", sdp, sap::packet::deletion));
    // The size given here bounds the read; the reader takes no more than this from the stream.
    sap::packet p(wire.size());
    ASSERT_TRUE(read(wire, p));
    EXPECT_EQ(p.version, 1);
    EXPECT_FALSE(p.address_type);
    EXPECT_EQ(p.message_type, sap::packet::deletion);
    EXPECT_FALSE(p.encrypted);
    EXPECT_FALSE(p.compressed);
    EXPECT_EQ(p.auth_len, 0);
    EXPECT_EQ(p.msg_id_hash, 0xBEEF);
    EXPECT_EQ(p.origin, "198.18.0.1");
    EXPECT_EQ(p.payload_type, "application/sdp");
    EXPECT_EQ(p.payload, sdp);

    sap::packet unsized;  // size 0: to the end of the stream
    ASSERT_TRUE(read(wire, unsized));
    EXPECT_EQ(unsized.payload, sdp);
}

TEST(SapPacketReader, Ipv6OriginAndAuthData) {
    // flags: version 1, IPv6, encrypted, compressed; auth length 2 words
    std::string wire = bytes({0x33, 0x02, 0x00, 0x05});
    wire += bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    // The length field counts words of 4 bytes, so 2 means these 8 characters. They sit between
    // the origin and the payload type.
    wire += "AUTHDATA";
    wire += std::string("application/sdp") + '\0' + "v=0";
    sap::packet p(wire.size());
    ASSERT_TRUE(read(wire, p));
    EXPECT_TRUE(p.address_type);
    EXPECT_TRUE(p.encrypted);
    EXPECT_TRUE(p.compressed);
    EXPECT_EQ(p.origin, "2001:db8::1");
    EXPECT_EQ(p.auth_data, "AUTHDATA");
    EXPECT_EQ(p.payload_type, "application/sdp");
    EXPECT_EQ(p.payload, "v=0");
}

TEST(SapPacketReader, EmptyPayloads) {
    const std::string head = bytes({0x20, 0, 0, 1, 10, 0, 0, 1});
    // All three are accepted with an empty payload. Without a NUL everything up to the end is the
    // type, while a lone NUL is an empty type.
    struct {
        const char* what;
        std::string wire;
        std::string type;
    } cases[] = {
        {"NUL and nothing after", head + "application/sdp" + '\0', "application/sdp"},
        {"no NUL", head + "application/sdp", "application/sdp"},
        {"lone NUL", head + '\0', ""},
    };
    for (const auto& c : cases) {
        sap::packet p(c.wire.size());
        ASSERT_TRUE(read(c.wire, p)) << c.what;
        EXPECT_EQ(p.payload_type, c.type) << c.what;
        EXPECT_EQ(p.payload, "") << c.what;
    }
}

TEST(SapPacketReader, RefusesTruncatedMessages) {
    const std::string v4 = bytes({0x20, 0, 0, 1, 10, 0, 0, 1});
    std::string v6 = bytes({0x30, 0, 0, 1});
    v6 += std::string(16, '\x01');
    // A message needs at least one byte after the origin and the authentication data. In the last
    // row the 4 authentication bytes use up the message, so it is refused although no field is
    // cut.
    struct {
        const char* what;
        std::string wire;
    } cases[] = {
        {"empty", ""},
        {"one byte", bytes({0x20})},
        {"header only", bytes({0x20, 0, 0, 1})},
        {"part of the origin", bytes({0x20, 0, 0, 1, 10, 0})},
        {"no payload type byte", v4},
        {"IPv6 origin cut short", v6.substr(0, 12)},
        {"IPv6 origin, nothing after", v6},
        {"auth length beyond the end", bytes({0x20, 0xFF, 0, 1, 10, 0, 0, 1, 'a', 0})},
        {"auth data fills the rest", bytes({0x20, 1, 0, 1, 10, 0, 0, 1, 1, 2, 3, 4})},
    };
    for (const auto& c : cases) {
        sap::packet p(c.wire.size());
        EXPECT_FALSE(read(c.wire, p)) << c.what;
        sap::packet unsized;
        // Below 8 bytes the stream ends inside the header or the IPv4 origin, so the read fails
        // even with no size to bound it.
        if (c.wire.size() < 8) {
            EXPECT_FALSE(read(c.wire, unsized)) << c.what << " (unsized)";
        }
    }
}

TEST(SapPacketReader, SizeSmallerThanTheStreamBoundsThePayload) {
    const std::string wire = bytes({0x20, 0, 0, 1, 10, 0, 0, 1}) + "t" + '\0' + "payload and trailing junk";
    // 8 bytes of header and origin, 2 for the type and its NUL, and 7 for the word payload; the
    // rest of the stream lies beyond the bound.
    sap::packet p(8 + 2 + 7);
    ASSERT_TRUE(read(wire, p));
    EXPECT_EQ(p.payload, "payload");
}

TEST(SapPacketReader, PayloadIsCutAt1024Bytes) {
    const std::string wire = bytes({0x20, 0, 0, 1, 10, 0, 0, 1}) + "t" + '\0' + std::string(2000, 'p');
    sap::packet p(wire.size());
    ASSERT_TRUE(read(wire, p));
    // The limit applies to the payload alone, not counting the 10 bytes before it, and the read
    // still succeeds.
    EXPECT_EQ(p.payload.size(), 1024u);
}

}  // namespace
