// A receiver's transport file with a PATCH's transport parameters put in, on the text alone:
// which lines change, which are added or taken out, and what is left as sent.

#include <string>

#include <gtest/gtest.h>

#include "Ravenna/device/NMOS/NMOSReceiverTransportFile.h"

namespace {

using device::NMOS::transport_file::is_multicast;
using device::NMOS::transport_file::leg_override;
using device::NMOS::transport_file::with_overrides;

// Session lines only, without a c= line and ending in a line end, so a row can append a session c=
// or filter before its first m= line.
const std::string head = "v=0\no=- 1 1 IN IP4 192.168.1.10\ns=stream\nt=0 0\n";
const std::string rtpmap = "a=rtpmap:98 L24/48000/2\n";

// Sets the group alone; the rows using it expect the port and the filter's source address to stay
// as sent.
leg_override group(const std::string& multicast_ip) {
    leg_override o;
    o.multicast_ip = multicast_ip;
    return o;
}

TEST(ReceiverTransportFile, RewriteTable) {
    // Every value set at once; also used on texts with no media section, where even this must
    // change nothing.
    leg_override all;
    all.multicast_ip = "239.2.2.2";
    all.destination_port = "5006";
    all.source_ip = "192.168.1.20";
    leg_override source;
    source.source_ip = "192.168.1.20";
    leg_override any_source;
    // Not the same as leaving source_ip unset: an unset source keeps the filters as sent, this
    // flag takes them out.
    any_source.no_source = true;
    leg_override port;
    // Given to both legs in the three-section row, so the first two ports become 5010 and the
    // third stays 5004.
    port.destination_port = "5010";
    // legs[0] belongs to the first m= section and legs[1] to the second; {} overrides nothing. A
    // multicast c= line keeps the TTL it had, or takes the session's when a section gets its own
    // (/15 in the rows), and /32 appears where there was none to keep.
    struct row {
        const char* what;
        std::string text;
        leg_override legs[2];
        std::string expected;
    } rows[] = {
        {"group, port and source of a section with its own c= and filter (TTL kept)",
         head + "m=audio 5004 RTP/AVP 98\nc=IN IP4 239.1.1.1/15\n" +
             "a=source-filter: incl IN IP4 239.1.1.1 192.168.1.10\n" + rtpmap,
         {all, {}},
         head + "m=audio 5006 RTP/AVP 98\nc=IN IP4 239.2.2.2/15\n" +
             "a=source-filter: incl IN IP4 239.2.2.2 192.168.1.20\n" + rtpmap},
        {"one section: the session's c= follows, CRLF kept, a port count kept",
         "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=stream\r\nc=IN IP4 239.1.1.1/64\r\nt=0 0\r\n"
         "m=audio 5004/2 RTP/AVP 98\r\na=rtpmap:98 L24/48000/2\r\n",
         {group("239.3.3.3"), {}},
         "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=stream\r\nc=IN IP4 239.3.3.3/64\r\nt=0 0\r\n"
         "m=audio 5004/2 RTP/AVP 98\r\na=rtpmap:98 L24/48000/2\r\n"},
        {"a host address takes no TTL; the filter follows it",
         head + "m=audio 5004 RTP/AVP 98\nc=IN IP4 239.1.1.1/15\n" +
             "a=source-filter: incl IN IP4 239.1.1.1 192.168.1.10\n" + rtpmap,
         {group("192.168.1.5"), {}},
         head + "m=audio 5004 RTP/AVP 98\nc=IN IP4 192.168.1.5\n" +
             "a=source-filter: incl IN IP4 192.168.1.5 192.168.1.10\n" + rtpmap},
        {"any source: every filter taken out, the session's too (one section)",
         head + "a=source-filter: incl IN IP4 239.1.1.1 192.168.1.10\n" +
             "m=audio 5004 RTP/AVP 98\nc=IN IP4 239.1.1.1/15\n" +
             "a=source-filter: incl IN IP4 239.1.1.1 192.168.1.10\n" + rtpmap,
         {any_source, {}},
         head + "m=audio 5004 RTP/AVP 98\nc=IN IP4 239.1.1.1/15\n" + rtpmap},
        {"a source without a filter adds one at the section's end, for the session's group",
         head + "c=IN IP4 239.1.1.1/15\nm=audio 5004 RTP/AVP 98\n" + rtpmap,
         {source, {}},
         head + "c=IN IP4 239.1.1.1/15\nm=audio 5004 RTP/AVP 98\n" + rtpmap +
             "a=source-filter: incl IN IP4 239.1.1.1 192.168.1.20\n"},
        {"two sections on the session's c=: leg 0 gets a c= of its own, leg 1 a filter",
         head + "c=IN IP4 239.1.1.1/15\nm=audio 5004 RTP/AVP 98\n" + rtpmap + "m=audio 5004 RTP/AVP 98\n" + rtpmap,
         {group("239.4.4.4"), source},
         head + "c=IN IP4 239.1.1.1/15\nm=audio 5004 RTP/AVP 98\nc=IN IP4 239.4.4.4/15\n" + rtpmap +
             "m=audio 5004 RTP/AVP 98\n" + rtpmap + "a=source-filter: incl IN IP4 239.1.1.1 192.168.1.20\n"},
        {"a section without any c= gets one for a new group",
         head + "m=audio 5004 RTP/AVP 98\n" + rtpmap,
         {group("239.5.5.5"), {}},
         head + "m=audio 5004 RTP/AVP 98\nc=IN IP4 239.5.5.5/32\n" + rtpmap},
        {"a third section is left as sent",
         head + "m=audio 5004 RTP/AVP 98\nm=audio 5004 RTP/AVP 98\nm=audio 5004 RTP/AVP 98\n",
         {port, port},
         head + "m=audio 5010 RTP/AVP 98\nm=audio 5010 RTP/AVP 98\nm=audio 5004 RTP/AVP 98\n"},
        {"no media section: the text as sent", head + "c=IN IP4 239.1.1.1/15\n", {all, all},
         head + "c=IN IP4 239.1.1.1/15\n"},
        {"empty text", "", {all, all}, ""},
        {"short lines are kept; a filter too short to read is kept beside a new one",
         head + "m=audio\nc=IN\na=source-filter: incl IN\n",
         {all, {}},
         head + "m=audio\nc=IN IP4 239.2.2.2/32\na=source-filter: incl IN\n" +
             "a=source-filter: incl IN IP4 239.2.2.2 192.168.1.20\n"},
        {"no line end at the end: the file's own is added", head + "m=audio 5004 RTP/AVP 98", {port, {}},
         head + "m=audio 5010 RTP/AVP 98\n"},
    };
    // A mismatch doesn't stop the loop, and the row's description tells which case failed.
    for (const auto& r : rows) EXPECT_EQ(with_overrides(r.text, r.legs), r.expected) << r.what;
}

TEST(ReceiverTransportFile, MulticastIsTheWholeClassD) {
    const struct {
        const char* address;
        bool multicast;
    } rows[] = {{"224.0.0.0", true}, {"239.255.255.255", true}, {"223.255.255.255", false},
                {"240.0.0.0", false}, {"192.168.1.5", false}, {"239.1.1.1/32", false},
                {"239.01.1.1", false}, {"", false}};
    for (const auto& r : rows) EXPECT_EQ(is_multicast(r.address), r.multicast) << r.address;
}

}  // namespace
