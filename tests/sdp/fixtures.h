#pragma once
// SDP texts of the kinds peers send, with the text we are expected to write for each.
// Shared by the round-trip tests and the cross-check with an independent parser.

#include <string>

namespace sdp_test {

struct fixture {
    const char* name;
    const char* input;     // LF line ends here; see crlf
    bool crlf;             // feed the input with CR LF line ends
    const char* expected;  // LF line ends here, compared as CR LF; nullptr: same as input
    bool crosscheck;       // the written text is fed to the independent parser too
};

inline std::string with_crlf(const std::string& lf) {
    std::string out;
    out.reserve(lf.size() + lf.size() / 16);
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

inline std::string input_of(const fixture& f) { return f.crlf ? with_crlf(f.input) : f.input; }
inline std::string expected_of(const fixture& f) { return with_crlf(f.expected ? f.expected : f.input); }

// An AES67 multicast stream: grandmaster identity with domain, a non-zero media clock offset.
constexpr const char* aes67_multicast =
    "v=0\n"
    "o=- 1423986 1423988 IN IP4 192.168.1.34\n"
    "s=Studio-A Mic 1-2\n"
    "i=2 channels: Mic 1, Mic 2\n"
    "c=IN IP4 239.69.11.44/32\n"
    "t=0 0\n"
    "a=clock-domain:PTPv2 0\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-01:0\n"
    "a=mediaclk:direct=3456789012\n"
    "a=recvonly\n"
    "m=audio 5004 RTP/AVP 96\n"
    "i=Mic 1, Mic 2\n"
    "c=IN IP4 239.69.11.44/32\n"
    "a=rtpmap:96 L24/48000/2\n"
    "a=ptime:1\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-01:0\n"
    "a=mediaclk:direct=3456789012\n"
    "a=source-filter: incl IN IP4 239.69.11.44 192.168.1.34\n"
    "a=recvonly\n";

const fixture fixtures[] = {
    {"aes67_multicast", aes67_multicast, true, nullptr, true},
    {"aes67_lf_only", aes67_multicast, false, nullptr, true},

    {"aes67_long_domain_form",
     "v=0\n"
     "o=- 20481 20483 IN IP4 10.0.3.17\n"
     "s=Console Out 9-16\n"
     "t=0 0\n"
     "m=audio 5006 RTP/AVP 97\n"
     "i=8 channels\n"
     "c=IN IP4 239.1.42.7/15\n"
     "a=rtpmap:97 L24/48000/8\n"
     "a=ptime:0.125\n"
     "a=framecount:6\n"
     "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-03:domain-nmbr=12\n"
     "a=mediaclk:direct=1000 rate=48000/1\n"
     "a=sync-time:1000\n",
     true,
     "v=0\n"
     "o=- 20481 20483 IN IP4 10.0.3.17\n"
     "s=Console Out 9-16\n"
     "t=0 0\n"
     "m=audio 5006 RTP/AVP 97\n"
     "i=8 channels\n"
     "c=IN IP4 239.1.42.7/15\n"
     "a=rtpmap:97 L24/48000/8\n"
     "a=ptime:0.125\n"
     "a=framecount:6\n"
     "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-03:12\n"
     "a=mediaclk:direct=1000\n"
     "a=sync-time:1000\n",
     true},

    {"ravenna_redundant",
     "v=0\n"
     "o=- 6754321 0 IN IP4 192.168.10.20\n"
     "s=Node 20 Out 1-8\n"
     "t=0 0\n"
     "a=clock-domain:PTPv2 0\n"
     "a=group:DUP primary secondary\n"
     "m=audio 5004 RTP/AVP 98\n"
     "c=IN IP4 239.10.20.1/31\n"
     "a=source-filter: incl IN IP4 239.10.20.1 192.168.10.20\n"
     "a=rtpmap:98 L24/48000/8\n"
     "a=ptime:0.250\n"
     "a=framecount:12\n"
     "a=clock-domain:PTPv2 0\n"
     "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-02:0\n"
     "a=mediaclk:direct=1827345\n"
     "a=sync-time:1827345\n"
     "a=palign:0\n"
     "a=mid:primary\n"
     "a=recvonly\n"
     "m=audio 5004 RTP/AVP 98\n"
     "c=IN IP4 239.10.21.1/31\n"
     "a=source-filter: incl IN IP4 239.10.21.1 192.168.11.20\n"
     "a=rtpmap:98 L24/48000/8\n"
     "a=ptime:0.250\n"
     "a=framecount:12\n"
     "a=clock-domain:PTPv2 0\n"
     "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-02:0\n"
     "a=mediaclk:direct=1827345\n"
     "a=sync-time:1827345\n"
     "a=palign:0\n"
     "a=mid:secondary\n"
     "a=recvonly\n",
     true,
     "v=0\n"
     "o=- 6754321 0 IN IP4 192.168.10.20\n"
     "s=Node 20 Out 1-8\n"
     "t=0 0\n"
     "a=clock-domain:PTPv2 0\n"
     "a=group:DUP primary secondary\n"
     "m=audio 5004 RTP/AVP 98\n"
     "c=IN IP4 239.10.20.1/31\n"
     "a=source-filter: incl IN IP4 239.10.20.1 192.168.10.20\n"
     "a=rtpmap:98 L24/48000/8\n"
     "a=ptime:0.25\n"
     "a=framecount:12\n"
     "a=clock-domain:PTPv2 0\n"
     "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-02:0\n"
     "a=mediaclk:direct=1827345\n"
     "a=sync-time:1827345\n"
     "a=palign:0\n"
     "a=mid:primary\n"
     "a=recvonly\n"
     "m=audio 5004 RTP/AVP 98\n"
     "c=IN IP4 239.10.21.1/31\n"
     "a=source-filter: incl IN IP4 239.10.21.1 192.168.11.20\n"
     "a=rtpmap:98 L24/48000/8\n"
     "a=ptime:0.25\n"
     "a=framecount:12\n"
     "a=clock-domain:PTPv2 0\n"
     "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-02:0\n"
     "a=mediaclk:direct=1827345\n"
     "a=sync-time:1827345\n"
     "a=palign:0\n"
     "a=mid:secondary\n"
     "a=recvonly\n",
     true},

    {"unicast_traceable_no_filter",
     "v=0\n"
     "o=desk 3724394400 3724394405 IN IP4 192.168.5.9\n"
     "s=Desk unicast\n"
     "c=IN IP4 192.168.5.9\n"
     "t=0 0\n"
     "a=ts-refclk:ptp=traceable\n"
     "m=audio 6000 RTP/AVP 100\n"
     "c=IN IP4 192.168.5.9\n"
     "a=rtpmap:100 L16/44100/2\n"
     "a=ptime:0.333\n"
     "a=mediaclk:direct=42\n",
     true,
     "v=0\n"
     "o=desk 3724394400 3724394405 IN IP4 192.168.5.9\n"
     "s=Desk unicast\n"
     "c=IN IP4 192.168.5.9\n"
     "t=0 0\n"
     "a=ts-refclk:ptp=traceable\n"
     "m=audio 6000 RTP/AVP 100\n"
     "c=IN IP4 192.168.5.9\n"
     "a=rtpmap:100 L16/44100/2\n"
     "a=ptime:0.333\n"
     "a=mediaclk:direct=42\n",
     true},

    // The media section has no c= of its own and gets none.
    {"session_connection_only",
     "v=0\n"
     "o=- 99 1 IN IP4 172.16.0.4\n"
     "s=Announcer\n"
     "c=IN IP4 239.255.12.3/64\n"
     "t=0 0\n"
     "m=audio 5004 RTP/AVP 96\n"
     "a=rtpmap:96 L24/48000\n"
     "a=ptime:4\n"
     "a=maxptime:4\n"
     "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-04:domain-nmbr=0\n"
     "a=mediaclk:direct=2000000000\n",
     false,
     "v=0\n"
     "o=- 99 1 IN IP4 172.16.0.4\n"
     "s=Announcer\n"
     "c=IN IP4 239.255.12.3/64\n"
     "t=0 0\n"
     "m=audio 5004 RTP/AVP 96\n"
     "a=rtpmap:96 L24/48000\n"
     "a=ptime:4\n"
     "a=maxptime:4\n"
     "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-04:0\n"
     "a=mediaclk:direct=2000000000\n",
     true},

    // Unknown attributes, and typed names whose values do not read: all written back as read.
    {"unknown_and_unreadable_attributes",
     "v=0\n"
     "o=- 5 5 IN IP4 10.1.1.1\n"
     "s=Mixed bag\n"
     "t=0 0\n"
     "a=x-custom:abc\n"
     "a=tool:bench 1.2\n"
     "a=recvonly\n"
     "m=audio 5004 RTP/AVP 96\n"
     "c=IN IP4 239.3.3.3/16\n"
     "a=rtpmap: 96 L24/48000/2\n"
     "a=RTPMAP:96 L24/48000/2\n"
     "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00\n"
     "a=mediaclk:sender\n"
     "a=group:LS a b\n"
     "a=source-filter: excl IN IP4 239.3.3.3 10.1.1.9\n"
     "a=framecount:48-x\n"
     "a=rtcp:5005\n",
     true, nullptr, false},

    // Lines out of order, repeated and unsupported; bandwidths and extra formats dropped.
    {"reordered_and_dropped",
     "v=1\n"
     "s=First name\n"
     "o=-  7   8  IN IP4 10.9.9.9\n"
     "a=recvonly\n"
     "c=IN IP4 239.9.9.9/32\n"
     "s=Second name\n"
     "i=Session info\n"
     "u=http://example.invalid/\n"
     "e=ops@example.invalid\n"
     "p=+1 555 0100\n"
     "b=AS:1536\n"
     "m=audio 5004 RTP/AVP 96 97 98\n"
     "b=CT:1000\n"
     "i=Media info\n"
     "t=100 200\n"
     "r=7d 1h 0 25h\n"
     "a=rtpmap:96 L24/48000/2\n"
     "c=IN IP4 239.9.9.10/32\n"
     "z=2882844526 -1h\n",
     true,
     "v=0\n"
     "o=- 7 8 IN IP4 10.9.9.9\n"
     "s=Second name\n"
     "i=Session info\n"
     "c=IN IP4 239.9.9.9/32\n"
     "t=100 200\n"
     "a=recvonly\n"
     "m=audio 5004 RTP/AVP 96\n"
     "i=Media info\n"
     "c=IN IP4 239.9.9.10/32\n"
     "a=rtpmap:96 L24/48000/2\n",
     true},

    // Other vendors' forms: RFC 7273 reference clocks (traceable after the PTP version, a
    // grandmaster without a domain), video rates beyond 32 bits, an extra empty line at the
    // end. The clocks are written in our own form.
    {"other_vendors_forms",
     "v=0\n"
     "o=- 4711 4712 IN IP4 10.4.4.4\n"
     "s=UHD camera 3\n"
     "b=AS:09876543210\n"
     "t=0 0\n"
     "a=ts-refclk:ptp=IEEE1588-2008:traceable\n"
     "m=video 5004 RTP/AVP 96\n"
     "c=IN IP4 239.4.4.4/32\n"
     "b=TIAS:6000000000\n"
     "a=rtpmap:96 raw/90000\n"
     "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-07\n"
     "a=mediaclk:direct=0\n"
     "\n",
     true,
     "v=0\n"
     "o=- 4711 4712 IN IP4 10.4.4.4\n"
     "s=UHD camera 3\n"
     "t=0 0\n"
     "a=ts-refclk:ptp=traceable\n"
     "m=video 5004 RTP/AVP 96\n"
     "c=IN IP4 239.4.4.4/32\n"
     "a=rtpmap:96 raw/90000\n"
     "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-07:0\n"
     "a=mediaclk:direct=0\n",
     false},

    // Two consecutive ports; the independent parser does not read a port count.
    {"port_count",
     "v=0\n"
     "o=- 31 31 IN IP4 10.2.2.2\n"
     "s=Pair\n"
     "t=0 0\n"
     "m=audio 5004/2 RTP/AVP 96\n"
     "c=IN IP4 239.2.2.2/32/2\n"
     "a=rtpmap:96 L24/48000/2\n",
     true, nullptr, false},
};

}  // namespace sdp_test
