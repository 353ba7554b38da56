/*
 * Reads the values of single SDP lines (o=, t=, b=, m= and c=) and checks both the fields and the
 * text written back from them. The table-driven tests stream the input text into each assertion,
 * so a failing row names itself. Two policies show up: missing words in o=, m= and c= become empty
 * fields, while a bad number in t= or b= throws boost::bad_lexical_cast. The tests share no state
 * and need no order.
 */
#include <string>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "sdp/connection.h"
#include "sdp/lines.h"

namespace {

TEST(Origin, ReadsSixWordsAndWritesThemWithSingleBlanks) {
    struct {
        const char* value;
        const char* user;
        const char* address;
        // All six fields are joined with five blanks even when some are empty, so "" is written as
        // five blanks and a missing address leaves one blank at the end. A seventh word is
        // dropped.
        const char* written;
    } cases[] = {
        {"- 1311738121 1311738122 IN IP4 192.168.1.21", "-", "192.168.1.21",
         "- 1311738121 1311738122 IN IP4 192.168.1.21"},
        {"  -   7  8 IN IP4   10.0.0.1  ", "-", "10.0.0.1", "- 7 8 IN IP4 10.0.0.1"},
        {"- 7 8 IN IP4", "-", "", "- 7 8 IN IP4 "},
        {"- 7 8 IN IP4 10.0.0.1 extra", "-", "10.0.0.1", "- 7 8 IN IP4 10.0.0.1"},
        {"a\tb 7 8 IN IP4 h", "a\tb", "h", "a\tb 7 8 IN IP4 h"},  // a tab is part of the word
        {"", "", "", "     "},
    };
    for (const auto& c : cases) {
        sdp::origin o(c.value);
        EXPECT_EQ(o.username, c.user) << c.value;
        EXPECT_EQ(o.unicast_address, c.address) << c.value;
        EXPECT_EQ(o.to_string(), c.written) << c.value;
    }
    // The table has columns for two fields only; the other four are checked once here. Session id
    // and version are compared as text, not as numbers.
    sdp::origin o("- 1311738121 1311738122 IN IP4 192.168.1.21");
    EXPECT_EQ(o.session_id, "1311738121");
    EXPECT_EQ(o.session_version, "1311738122");
    EXPECT_EQ(o.net_type, "IN");
    EXPECT_EQ(o.addr_type, "IP4");
}

TEST(TimeDescription, ReadsStartAndStop) {
    struct {
        const char* value;
        // A missing stop reads as 0, and a minus sign wraps modulo 2^64: "-1" becomes
        // 18446744073709551615.
        std::uint64_t start, stop;
        const char* written;
    } cases[] = {
        {"0 0", 0, 0, "0 0"},
        {"3600", 3600, 0, "3600 0"},
        {" 3724394400   3724398000 ", 3724394400u, 3724398000u, "3724394400 3724398000"},
        {"1 2 3", 1, 2, "1 2"},
        {"+5 -1", 5, 18446744073709551615ull, "5 18446744073709551615"},
    };
    for (const auto& c : cases) {
        auto t = sdp::time_description::parse(c.value);
        EXPECT_EQ(t.start, c.start) << c.value;
        EXPECT_EQ(t.stop, c.stop) << c.value;
        EXPECT_EQ(t.to_string(), c.written) << c.value;
    }
    // Unlike stop, start has no default, so blank input throws. 18446744073709551616 is 2^64, one
    // too large, and "0\t0" stays a single word because only blanks separate.
    for (const char* bad : {"", "   ", "now 0", "0 later", "18446744073709551616 0", "0\t0"})
        EXPECT_THROW(sdp::time_description::parse(bad), boost::bad_lexical_cast) << "'" << bad << "'";
}

TEST(Bandwidth, ReadsTypeAndValue) {
    sdp::bandwidth b("AS:128");
    EXPECT_EQ(b.type, "AS");
    EXPECT_EQ(b.value, 128u);
    EXPECT_EQ(b.to_string(), "AS:128");
    // Leading colons are skipped and a run of colons separates only once.
    sdp::bandwidth odd("::AS::128");
    EXPECT_EQ(odd.type, "AS");
    EXPECT_EQ(odd.value, 128u);
    // 64-bit: video rates beyond 2^32 - 1 read (a leading "-" wraps modulo 2^64).
    EXPECT_EQ(sdp::bandwidth("AS:4294967296").value, 4294967296ull);
    // A leading zero does not mean octal; the digits are read as decimal.
    EXPECT_EQ(sdp::bandwidth("AS:09876543210").value, 9876543210ull);
    EXPECT_EQ(sdp::bandwidth("TIAS:6000000000").to_string(), "TIAS:6000000000");
    EXPECT_EQ(sdp::bandwidth("CT:-1").value, 18446744073709551615ull);
    // A missing value fails just like an overflowing one or one with trailing letters. The braces
    // below matter: as a statement, sdp::bandwidth(bad) would declare a variable named bad instead
    // of reading the text.
    for (const char* bad : {"AS", "AS:", "AS:18446744073709551616", "AS:1k", ""})
        EXPECT_THROW(sdp::bandwidth{bad}, boost::bad_lexical_cast) << bad;
}

TEST(MediaDescription, ReadsTheFirstFourWords) {
    struct {
        const char* value;
        const char* port;
        const char* format;
        // Here to_string() gives the whole line with "m=" and CR LF, unlike the bare values of o=,
        // t=, b= and c=. The port stays text so that "5004/2" survives, and formats after the
        // first are lost.
        const char* written;
    } cases[] = {
        {"audio 5004 RTP/AVP 96", "5004", "96", "m=audio 5004 RTP/AVP 96\r\n"},
        {"audio 5004 RTP/AVP 96 97", "5004", "96", "m=audio 5004 RTP/AVP 96\r\n"},
        {"audio 5004/2 RTP/AVP 98", "5004/2", "98", "m=audio 5004/2 RTP/AVP 98\r\n"},
        {"audio", "", "", "m=audio   \r\n"},
    };
    for (const auto& c : cases) {
        sdp::media_description m(c.value);
        EXPECT_EQ(m.media, "audio");
        EXPECT_EQ(m.port, c.port) << c.value;
        EXPECT_EQ(m.format, c.format) << c.value;
        EXPECT_EQ(m.to_string(), c.written) << c.value;
    }
}

TEST(MediaDescription, WritesInformationConnectionAndAttributesButNoBandwidth) {
    sdp::media_description m("audio 5004 RTP/AVP 96");
    m.information = "8 channels";
    m.connection = std::make_shared<sdp::connection>("IN IP4 239.1.2.3/32");
    // Held by the model, yet the expected text below has no b= line.
    m.bandwidths.emplace_back("AS:1536");
    m.attributes.push_back(sdp::attribute::parse("rtpmap:96 L24/48000/8"));
    m.attributes.push_back(sdp::attribute::parse("recvonly"));
    EXPECT_EQ(m.to_string(),
              "m=audio 5004 RTP/AVP 96\r\n"
              "i=8 channels\r\n"
              "c=IN IP4 239.1.2.3/32\r\n"
              "a=rtpmap:96 L24/48000/8\r\n"
              "a=recvonly\r\n");
}

TEST(Connection, ReadsTypeAndAddress) {
    struct {
        const char* value;
        const char* type;
        const char* address;
        const char* bare;
        const char* written;
    } cases[] = {
        {"IN IP4 239.1.2.3/32", "IP4", "239.1.2.3/32", "239.1.2.3", "IN IP4 239.1.2.3/32"},
        {"IN IP4 239.1.2.3/32/2", "IP4", "239.1.2.3/32/2", "239.1.2.3", "IN IP4 239.1.2.3/32/2"},
        {"IN  IP4  192.168.0.7 ", "IP4", "192.168.0.7", "192.168.0.7", "IN IP4 192.168.0.7"},
        {"XX IP4 10.0.0.1 extra", "IP4", "10.0.0.1", "10.0.0.1", "IN IP4 10.0.0.1"},
        {"IN IP4", "IP4", "", "", "IN IP4 "},
    };
    // The network type is not kept: "XX" is accepted and written back as "IN".
    for (const auto& c : cases) {
        sdp::connection con(c.value);
        EXPECT_EQ(con.addr_type, c.type) << c.value;
        EXPECT_EQ(con.address, c.address) << c.value;
        EXPECT_EQ(con.address_without_ttl(), c.bare) << c.value;
        EXPECT_EQ(con.to_string(), c.written) << c.value;
    }
    EXPECT_EQ(sdp::connection::address_without_ttl("239.0.0.1/15"), "239.0.0.1");
}

}  // namespace
