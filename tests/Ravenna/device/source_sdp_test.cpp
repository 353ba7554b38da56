// The source's SDP text to the byte, the destination reading and the packet sizing, as
// pure functions of the values a source collects.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/source_sdp.h"
#include "sdp/session_description.h"

namespace {

using device::source_sdp_values;

// 00-00-5E-FF-FE-00-53-01 written least significant byte first.
constexpr std::uint64_t gmid = 0x015300FEFF5E0000ull;
// The last field is the PTP domain, 0 here. This constant must stay above session_part, which
// copies it during static initialization in the order of definition.
const std::string refclk = "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-FF-FE-00-53-01:0";

// The documented example: source 3 "Stage", port 0, 239.69.1.10, TTL 15, PT 98, L24,
// eight channels, 48 kHz, frame 48, not traceable, domain 0, server on 192.168.1.20.
source_sdp_values example() {
    // Every table below starts from a new copy of these values, so the expected texts hold just as
    // long as these values and example_lines() agree. Changing one means changing the other.
    source_sdp_values v;
    v.id = 3;
    v.name = "Stage";
    v.output_ports = 0;
    v.ports = {{"239.69.1.10", "192.168.1.20", "eth0"}};
    v.streaming = true;
    v.codec = "L24";
    v.payload_type = 98;
    v.ttl = 15;
    v.channels = 8;
    v.sampling_rate = 48000;
    v.frame_size = 48;
    v.min_samples = v.max_samples = 48;
    v.clock_domain = "PTPv2 0";
    v.PTP_domain = 0;
    v.PTP_GMID = gmid;
    return v;
}

// The last line gets its CR LF too, and an empty list gives an empty text, so the result can be
// compared directly with what make_source_sdp returns.
std::string lines(const std::vector<std::string>& l) {
    std::string out;
    for (const auto& s : l) out += s + "\r\n";
    return out;
}

const std::vector<std::string> session_part = {
    "v=0", "o=- 3 0 IN IP4 192.168.1.20", "s=Stage", "c=IN IP4 239.69.1.10/15", "t=0 0",
    "a=clock-domain:PTPv2 0", refclk, "a=mediaclk:direct=0"};

std::vector<std::string> example_lines() {
    auto l = session_part;
    for (const char* s : {"m=audio 5004 RTP/AVP 98", "c=IN IP4 239.69.1.10/15", "a=rtpmap:98 L24/48000/8",
                          "a=source-filter: incl IN IP4 239.69.1.10 192.168.1.20", "a=clock-domain:PTPv2 0",
                          "a=sync-time:0", "a=framecount:48", "a=palign:0", "a=ptime:1"})
        l.push_back(s);
    // refclk is a std::string and the braced list above holds plain C strings, so it cannot be an
    // element of that list and is pushed on its own.
    l.push_back(refclk);
    l.push_back("a=mediaclk:direct=0");
    l.push_back("a=recvonly");
    return l;
}

// line counts from 1, as the SDP lines are counted in the cases. The list is taken by value, so
// calls can be nested and the caller's list stays as it was. A line outside the list makes at()
// throw instead of comparing a wrong text.
std::vector<std::string> replaced(std::vector<std::string> l, std::size_t line, const std::string& text) {
    l.at(line - 1) = text;
    return l;
}

// Drops the last line equal to each text (the media lines follow the session lines).
std::vector<std::string> without(std::vector<std::string> l, std::vector<std::string> drop) {
    for (const auto& d : drop) {
        for (auto it = l.end(); it != l.begin();) {
            --it;
            if (*it == d) {
                // The erase invalidates the iterator, so the search has to end right here.
                l.erase(it);
                break;
            }
        }
    }
    return l;
}

// change is a plain function pointer, so the lambdas in the table must not capture anything. port
// and force are passed on to make_source_sdp unchanged.
struct sdp_case {
    const char* what;
    unsigned port;
    bool force;
    void (*change)(source_sdp_values&);
    std::vector<std::string> expected;
};

std::vector<sdp_case> sdp_cases() {
    const auto ex = example_lines();
    // Written out in full because two ports change the structure: a group line joins the session
    // part, and each media section gets a mid line with its interface name, which the group line
    // refers to. The first section uses the default port 5004, the second the 5006 of its
    // destination text.
    std::vector<std::string> two_ports = {
        "v=0", "o=- 3 0 IN IP4 192.168.1.20", "s=Stage", "c=IN IP4 239.69.1.10/15", "t=0 0",
        "a=clock-domain:PTPv2 0", refclk, "a=mediaclk:direct=0", "a=group:DUP eth0 eth1",
        "m=audio 5004 RTP/AVP 98", "c=IN IP4 239.69.1.10/15", "a=rtpmap:98 L24/48000/8", "a=mid:eth0",
        "a=source-filter: incl IN IP4 239.69.1.10 192.168.1.20", "a=clock-domain:PTPv2 0", "a=sync-time:0",
        "a=framecount:48", "a=palign:0", "a=ptime:1", refclk, "a=mediaclk:direct=0", "a=recvonly",
        "m=audio 5006 RTP/AVP 98", "c=IN IP4 239.69.2.10/15", "a=rtpmap:98 L24/48000/8", "a=mid:eth1",
        "a=source-filter: incl IN IP4 239.69.2.10 192.168.2.20", "a=clock-domain:PTPv2 0", "a=sync-time:0",
        "a=framecount:48", "a=palign:0", "a=ptime:1", refclk, "a=mediaclk:direct=0", "a=recvonly"};
    // Asking for port 1 changes just the origin and the session's connection line to that port's
    // addresses. The group line and both media sections stay the same and in the same order.
    auto two_ports_1 = replaced(replaced(two_ports, 2, "o=- 3 0 IN IP4 192.168.2.20"), 4, "c=IN IP4 239.69.2.10/15");
    auto dual = [](source_sdp_values& v) {
        v.output_ports = 2;
        v.ports.push_back({"239.69.2.10:5006", "192.168.2.20", "eth1"});
    };
    return {
        {"the documented example", 0, false, [](source_sdp_values&) {}, ex},
        {"frame 64", 0, false,
         [](source_sdp_values& v) {
             // A packet is shorter than the frame here, so framecount becomes a range from
             // min_samples to frame_size, 32-64. When both are equal, as in the example with 48,
             // it is a single number. The ptime is 32 / 48000 s, or 0.666666667 ms.
             v.frame_size = 64;
             v.min_samples = v.max_samples = 32;
         },
         replaced(replaced(ex, 15, "a=framecount:32-64"), 17, "a=ptime:0.666666667")},
        {"frame 256: min and max differ", 0, false,
         [](source_sdp_values& v) {
             v.frame_size = 256;
             v.min_samples = 48;
             v.max_samples = 52;
         },
         without(replaced(ex, 15, "a=framecount:48-256"), {"a=ptime:1", refclk, "a=mediaclk:direct=0"})},
        {"stopped source", 0, false, [](source_sdp_values& v) { v.streaming = false; }, session_part},
        {"stopped source asked with force", 0, true, [](source_sdp_values& v) { v.streaming = false; }, ex},
        {"empty map", 0, true, [](source_sdp_values& v) { v.channels = 0; }, session_part},
        {"unicast destination with port text", 0, false,
         [](source_sdp_values& v) { v.ports[0].destination = "192.168.1.30:5006"; },
         without(replaced(replaced(replaced(ex, 4, "c=IN IP4 192.168.1.30"), 9, "m=audio 5006 RTP/AVP 98"), 10,
                          "c=IN IP4 192.168.1.30"),
                 {"a=source-filter: incl IN IP4 239.69.1.10 192.168.1.20"})},
        {"two ports, asked for port 0", 0, false, dual, two_ports},
        {"two ports, asked for port 1", 1, false, dual, two_ports_1},
        {"zero grandmaster id", 0, false, [](source_sdp_values& v) { v.PTP_GMID = 0; },
         without(ex, {refclk, refclk})},
        {"traceable", 0, false, [](source_sdp_values& v) { v.traceable = true; },
         replaced(replaced(ex, 7, "a=ts-refclk:ptp=traceable"), 18, "a=ts-refclk:ptp=traceable")},
        {"domain 5 and other TTL", 0, false,
         [](source_sdp_values& v) {
             v.PTP_domain = 5;
             v.clock_domain = "PTPv2 5";
             v.ttl = 64;
         },
         [&] {
             auto l = replaced(replaced(ex, 4, "c=IN IP4 239.69.1.10/64"), 10, "c=IN IP4 239.69.1.10/64");
             const std::string r5 = "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-FF-FE-00-53-01:5";
             l = replaced(replaced(l, 7, r5), 18, r5);
             return replaced(replaced(l, 6, "a=clock-domain:PTPv2 5"), 13, "a=clock-domain:PTPv2 5");
         }()},
        {"no name: the id", 0, false, [](source_sdp_values& v) { v.name.clear(); }, replaced(ex, 3, "s=3")},
        {"empty destination: no c= and no media", 0, true, [](source_sdp_values& v) { v.ports[0].destination = ""; },
         without(session_part, {"c=IN IP4 239.69.1.10/15"})},
        {"L16 at 96 kHz on two channels, PT 97", 0, false,
         [](source_sdp_values& v) {
             v.codec = "L16";
             v.payload_type = 97;
             v.sampling_rate = 96000;
             v.channels = 2;
             // Twice the samples at twice the rate still last 1 ms, so framecount changes to 96
             // while the ptime line keeps its text.
             v.frame_size = 96;
             v.min_samples = v.max_samples = 96;
         },
         replaced(replaced(replaced(replaced(ex, 9, "m=audio 5004 RTP/AVP 97"), 11, "a=rtpmap:97 L16/96000/2"), 15,
                           "a=framecount:96"),
                  17, "a=ptime:1")},
    };
}

// Compares whole texts, so the order of lines, the line ends and anything extra count as much as
// the values.
TEST(SourceSdp, ByteExactTable) {
    for (const auto& c : sdp_cases()) {
        source_sdp_values v = example();
        c.change(v);
        EXPECT_EQ(device::make_source_sdp(c.port, c.force, v), lines(c.expected)) << c.what;
    }
}

// Parsing and writing again must give the same bytes, also for texts that have no media section or
// no connection line. A line the maker adds but the reader drops or reorders fails here even if
// the table above was updated for it.
TEST(SourceSdp, OurOwnReaderReadsTheSameTextBack) {
    for (const auto& c : sdp_cases()) {
        source_sdp_values v = example();
        c.change(v);
        const std::string text = device::make_source_sdp(c.port, c.force, v);
        EXPECT_EQ(sdp::session_description::parse(text)->to_string(), text) << c.what;
    }
}

// The ptime is the exact duration of a packet with nine significant digits (no float's
// rounding error), written without the process locale, for every packet length a source
// can have; the oracle is the long double ratio (64 bits of mantissa) in the C locale.
TEST(SourceSdp, PtimeTextForEveryPacketLength) {
    // The expected texts are fixed by hand: 48 samples at 44100 Hz are 48000 / 44100 = 1.088435374
    // ms, cut to nine significant digits. Trailing zeros are not written, so 1 ms is "1" and not
    // "1.00000000".
    struct row {
        unsigned samples, rate;
        const char* text;
    } rows[] = {
        {48, 44100, "1.08843537"},  // a float gives 1.08843541
        {32, 48000, "0.666666667"}, {48, 48000, "1"},     {1, 384000, "0.00260416667"},
        {6, 48000, "0.125"},        {441, 44100, "10"},   {16, 44100, "0.362811791"},
        {512, 44100, "11.6099773"},
    };
    for (const row& r : rows)
        EXPECT_EQ(sdp::AES67_ptime_attribute(r.samples, r.rate).value(), r.text) << r.samples << " at " << r.rate;
    // Eight rates times 512 lengths are 4096 pairs. The check inside is an ASSERT, so the first
    // mismatch ends the test instead of filling the log.
    for (unsigned rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u, 352800u, 384000u})
        for (unsigned samples = 1; samples <= 512; ++samples) {
            char expected[48];
            // The multiplication by 1000 happens in long double and is exact, so the division is
            // the one rounding before the text is made. The g conversion drops trailing zeros,
            // which matches the form of the rows above.
            std::snprintf(expected, sizeof expected, "%.*Lg", 9, static_cast<long double>(samples) * 1000 / rate);
            ASSERT_EQ(sdp::AES67_ptime_attribute(samples, rate).value(), expected) << samples << " at " << rate;
        }
}

// An unused or absent port is answered with an empty text, not with an exception. output_ports 0
// or 1 selects that single port, and 2 selects both.
TEST(SourceSdp, PortsTheSourceDoesNotUseGiveNothing) {
    source_sdp_values v = example();
    EXPECT_EQ(device::make_source_sdp(1, false, v), "");  // output ports 0
    v.output_ports = 1;
    EXPECT_EQ(device::make_source_sdp(0, false, v), "");
    EXPECT_EQ(device::make_source_sdp(1, false, v), "");  // the device has one port only
    // With output_ports at 2 the text needs both entries of ports, so even port 0, which does
    // exist, gives nothing while the second is absent.
    v.output_ports = 2;
    EXPECT_EQ(device::make_source_sdp(0, false, v), "");  // both ports asked of a one-port device
    EXPECT_EQ(device::make_source_sdp(7, false, v), "");
}

// Values are copied into lines of text, so a CR, LF or NUL inside one could end a line early or
// add another. Such a value must raise invalid_argument, which keeps it apart from the empty text
// of an unused port.
TEST(SourceSdp, NoValueCanBreakALine) {
    struct bad {
        const char* what;
        void (*change)(source_sdp_values&);
    };
    // The codec with NUL is built with an explicit length of 5, because a string made from the
    // bare literal would stop at the NUL and hold just "L24".
    const bad cases[] = {
        {"name with CR LF", [](source_sdp_values& v) { v.name = "Stage\r\na=recvonly"; }},
        {"name with a lone LF", [](source_sdp_values& v) { v.name = "Stage\nm=video 1 RTP/AVP 96"; }},
        {"codec with CR LF", [](source_sdp_values& v) { v.codec = "L24\r\na=x"; }},
        {"codec with NUL", [](source_sdp_values& v) { v.codec = std::string("L24\0x", 5); }},
        {"clock domain with LF", [](source_sdp_values& v) { v.clock_domain = "PTPv2 0\nx"; }},
        {"interface name of a two-port source", [](source_sdp_values& v) {
             // The interface name is written in the mid and group lines, which need two output
             // ports. The bad name sits on the second port although port 0 is asked for, since the
             // text covers both.
             v.output_ports = 2;
             v.ports.push_back({"239.69.2.10", "192.168.2.20", "eth1\r\ns=x"});
         }},
        {"destination port text with CR LF", [](source_sdp_values& v) { v.ports[0].destination = "239.69.1.10:5004\r\n"; }},
        {"destination port text that is no number", [](source_sdp_values& v) { v.ports[0].destination = "239.69.1.10:x"; }},
        {"destination address with a line", [](source_sdp_values& v) { v.ports[0].destination = "239.69.1.10\r\na=x"; }},
        {"destination address that is no address", [](source_sdp_values& v) { v.ports[0].destination = "stage.local"; }},
    };
    for (const auto& c : cases) {
        source_sdp_values v = example();
        c.change(v);
        EXPECT_THROW(device::make_source_sdp(0, true, v), std::invalid_argument) << c.what;
    }
}

TEST(SourceSdp, DestinationTexts) {
    struct row {
        const char* text;
        bool config_ok;
        bool reads;  // read_source_destination accepts it
        const char* address;
        const char* port;
        bool multicast;
    };
    const row rows[] = {
        {"", true, true, "", "", false},
        {"239.1.2.3", true, true, "239.1.2.3", "5004", true},
        {"239.1.2.3:5006", true, true, "239.1.2.3", "5006", true},
        {"224.0.0.1:1", true, true, "224.0.0.1", "1", true},
        {"240.0.0.1", true, true, "240.0.0.1", "5004", false},
        {"223.255.255.255:65535", true, true, "223.255.255.255", "65535", false},
        {"192.168.1.30:5006", true, true, "192.168.1.30", "5006", false},
        {"239.1.2.3:5:6", false, true, "239.1.2.3", "5004", true},  // more than two pieces: default port
        {"239.1.2.3:0", false, false, "", "", false},
        {"239.1.2.3:65536", false, false, "", "", false},
        {"239.1.2.3:05004", false, false, "", "", false},
        {"239.1.2.3:+5004", false, false, "", "", false},
        {"239.1.2.3:", false, false, "", "", false},
        {"239.1.2.3:50 04", false, false, "", "", false},
        {"239.1.2.300", false, false, "", "", false},
        {"239.1.2", false, false, "", "", false},
        {"239.1.2.3 ", false, false, "", "", false},
        {"host:5004", false, false, "", "", false},
        {":5004", false, true, "", "", false},  // no address: no destination
    };
    for (const auto& r : rows) {
        EXPECT_EQ(device::is_valid_source_destination(r.text), r.config_ok) << r.text;
        // A rejected text has no result, so the address, port and multicast columns of such a row
        // are fillers and are not compared.
        if (!r.reads) {
            EXPECT_THROW(device::read_source_destination(r.text), std::invalid_argument) << r.text;
            continue;
        }
        const auto d = device::read_source_destination(r.text);
        EXPECT_EQ(d.address, r.address) << r.text;
        EXPECT_EQ(d.port_text, r.port) << r.text;
        EXPECT_EQ(d.multicast, r.multicast) << r.text;
    }
}

TEST(SourceSdp, PacketSizing) {
    // word is the bytes of one sample, 3 for L24, and rate_multiple is 4 at 192 kHz. min and max
    // are the expected shortest and longest packets in samples.
    struct row {
        unsigned rate_multiple, frame, channels, word, min, max;
    };
    // The documented worked values (L24), then the edges.
    const row rows[] = {
        {1, 48, 8, 3, 48, 48},   {1, 64, 8, 3, 32, 32}, {1, 16, 8, 3, 16, 16},  {1, 12, 8, 3, 12, 12},
        {2, 32, 8, 3, 32, 32},   {1, 48, 64, 3, 6, 6},  {1, 64, 64, 3, 1, 7},   {1, 256, 8, 3, 48, 52},
        {1, 48, 2, 2, 48, 48},   {4, 192, 8, 3, 48, 48},  // 192 kHz: 48n and 16n are too long, 12n fits
        {1, 64, 487, 3, 64, 0},  // one sample of every channel above the payload: nothing fits
        {1, 64, 0, 3, 64, 0},    // no channel (never reached through a source)
    };
    for (const auto& r : rows) {
        // No row expects 999, so an output the function leaves unwritten shows up as a mismatch.
        unsigned min = 999, max = 999;
        // The result is true even for the rows where nothing fits. There min is the whole frame
        // and max is 0, so a caller has to look at max as well as at the return value.
        ASSERT_TRUE(device::source_samples_per_packet(r.word, r.channels, r.frame, r.rate_multiple, min, max));
        EXPECT_EQ(min, r.min) << r.frame << "/" << r.channels << " at " << r.rate_multiple;
        EXPECT_EQ(max, r.max) << r.frame << "/" << r.channels << " at " << r.rate_multiple;
    }
    // A word length of 0 is refused with false, and both outputs must keep what the caller had in
    // them. The different values 7 and 9 also show that they are not swapped or set alike.
    unsigned min = 7, max = 9;
    EXPECT_FALSE(device::source_samples_per_packet(0, 8, 64, 1, min, max));
    EXPECT_EQ(min, 7u);
    EXPECT_EQ(max, 9u);
}

}  // namespace
