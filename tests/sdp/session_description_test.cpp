#include <stdexcept>
#include <string>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "sdp/session_description.h"

namespace {

TEST(SessionDescription, WritesCanonicalCrLfText) {
    const std::string in =
        "v=0\n"
        "o=- 1423986 1423988 IN IP4 192.168.1.34\n"
        "s=Studio-A Mic 1-2\n"
        "c=IN IP4 239.69.11.44/32\n"
        "t=0 0\n"
        "m=audio 5004 RTP/AVP 96\n"
        "a=rtpmap:96 L24/48000/2\n"
        "a=ptime:1\n";
    auto doc = sdp::session_description::parse(in);
    EXPECT_EQ(doc->to_string(),
              "v=0\r\n"
              "o=- 1423986 1423988 IN IP4 192.168.1.34\r\n"
              "s=Studio-A Mic 1-2\r\n"
              "c=IN IP4 239.69.11.44/32\r\n"
              "t=0 0\r\n"
              "m=audio 5004 RTP/AVP 96\r\n"
              "a=rtpmap:96 L24/48000/2\r\n"
              "a=ptime:1\r\n");
}

TEST(SessionDescription, MalformedLinesThrow) {
    EXPECT_THROW(sdp::session_description::parse("v=0\r\n\r\ns=x\r\n"), std::out_of_range);
    EXPECT_THROW(sdp::session_description::parse("v=0\ns=\n"), std::out_of_range);
    EXPECT_THROW(sdp::session_description::parse("v=0\nt=now 0\n"), boost::bad_lexical_cast);
}

}  // namespace
