#include <stdexcept>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "sdp/session_description.h"

namespace {

using sdp::session_description;

std::shared_ptr<session_description> parse_quietly(const std::string& text) {
    testing::internal::CaptureStdout();  // unreadable attributes log an error each
    auto doc = session_description::parse(text);
    testing::internal::GetCapturedStdout();
    return doc;
}

TEST(SessionDescription, RoundTripsRealWorldTexts) {
    for (const auto& f : sdp_test::fixtures) {
        auto doc = parse_quietly(sdp_test::input_of(f));
        const std::string written = doc->to_string();
        EXPECT_EQ(written, sdp_test::expected_of(f)) << f.name;
        // What we write reads back to the same text.
        EXPECT_EQ(parse_quietly(written)->to_string(), written) << f.name;
    }
}

TEST(SessionDescription, WritesCrLfAfterEveryLine) {
    auto doc = session_description::parse(
        "v=0\n"
        "o=- 1 2 IN IP4 10.0.0.1\n"
        "s=One\n"
        "t=0 0\n"
        "m=audio 5004 RTP/AVP 96\n"
        "a=recvonly");  // no line end at all on the last line
    EXPECT_EQ(doc->to_string(),
              "v=0\r\n"
              "o=- 1 2 IN IP4 10.0.0.1\r\n"
              "s=One\r\n"
              "t=0 0\r\n"
              "m=audio 5004 RTP/AVP 96\r\n"
              "a=recvonly\r\n");
    EXPECT_EQ(session_description::parse("")->to_string(), "v=0\r\n");
    EXPECT_EQ(session_description().to_string(), "v=0\r\n");
}

TEST(SessionDescription, PlacesLinesInTheirContext) {
    auto doc = parse_quietly(sdp_test::input_of(sdp_test::fixtures[0]));
    ASSERT_TRUE(doc->origin);
    EXPECT_EQ(doc->origin->session_version, "1423988");
    EXPECT_EQ(doc->name, "Studio-A Mic 1-2");
    EXPECT_EQ(doc->information, "2 channels: Mic 1, Mic 2");
    ASSERT_TRUE(doc->connection);
    EXPECT_EQ(doc->connection->address, "239.69.11.44/32");
    ASSERT_EQ(doc->times.size(), 1u);
    EXPECT_EQ(doc->attributes.size(), 4u);
    ASSERT_EQ(doc->media.size(), 1u);
    const auto& m = *doc->media[0];
    EXPECT_EQ(m.information, "Mic 1, Mic 2");
    ASSERT_TRUE(m.connection);
    EXPECT_NE(m.connection, doc->connection);
    ASSERT_EQ(m.attributes.size(), 6u);
    EXPECT_TRUE(sdp::rtpmap_attribute::is_payload_type(96, m.attributes[0]));

    // A media section without its own c= has no connection, even with a session-level one.
    auto only = parse_quietly("c=IN IP4 239.1.1.1/32\nm=audio 5004 RTP/AVP 96\nm=audio 5006 RTP/AVP 97\n");
    ASSERT_EQ(only->media.size(), 2u);
    EXPECT_FALSE(only->media[0]->connection);
    EXPECT_FALSE(only->media[1]->connection);

    // c=, b=, a= and i= after an m= line belong to the last section; t= always to the session.
    auto two = parse_quietly(
        "m=audio 5004 RTP/AVP 96\n"
        "m=audio 5006 RTP/AVP 97\nc=IN IP4 239.2.2.2/32\nb=AS:100\na=mid:b\ni=second\nt=5 6\n");
    ASSERT_EQ(two->media.size(), 2u);
    EXPECT_FALSE(two->media[0]->connection);
    EXPECT_TRUE(two->media[0]->attributes.empty());
    ASSERT_TRUE(two->media[1]->connection);
    EXPECT_EQ(two->media[1]->bandwidths.size(), 1u);
    EXPECT_EQ(two->media[1]->attributes.size(), 1u);
    EXPECT_EQ(two->media[1]->information, "second");
    EXPECT_TRUE(two->information.empty());
    ASSERT_EQ(two->times.size(), 1u);
    EXPECT_EQ(two->times[0].start, 5u);
    EXPECT_TRUE(two->bandwidths.empty());
}

// A media section's connection is its own c= line, else the session-level one, whatever
// the number of sections and wherever the session line stands before the first m=.
TEST(SessionDescription, MediaConnectionFallsBackToTheSessionLevel) {
    struct row {
        std::string what;
        std::string text;
        std::vector<std::string> addresses;  // per index 0, 1, 2; "-" for none
    };
    const std::vector<row> rows = {
        {"session only, one section", "v=0\nc=IN IP4 239.1.1.1/32\nm=audio 5004 RTP/AVP 96\n",
         {"239.1.1.1/32", "-", "-"}},
        {"session only, after s= and t=", "v=0\ns=x\nt=0 0\nc=IN IP4 239.1.1.1/32\na=x\nm=audio 5004 RTP/AVP 96\n",
         {"239.1.1.1/32", "-", "-"}},
        {"session only, two sections",
         "c=IN IP4 239.1.1.1/32\nm=audio 5004 RTP/AVP 96\nm=audio 5006 RTP/AVP 96\n",
         {"239.1.1.1/32", "239.1.1.1/32", "-"}},
        {"own beats session", "c=IN IP4 239.1.1.1/32\nm=audio 5004 RTP/AVP 96\nc=IN IP4 239.2.2.2/32\n",
         {"239.2.2.2/32", "-", "-"}},
        {"one own, one from the session",
         "c=IN IP4 239.1.1.1/32\nm=audio 5004 RTP/AVP 96\nc=IN IP4 239.2.2.2/32\nm=audio 5006 RTP/AVP 96\n",
         {"239.2.2.2/32", "239.1.1.1/32", "-"}},
        {"own only", "m=audio 5004 RTP/AVP 96\nc=IN IP4 192.168.1.7\n", {"192.168.1.7", "-", "-"}},
        {"none", "v=0\nm=audio 5004 RTP/AVP 96\n", {"-", "-", "-"}},
        {"no media", "v=0\nc=IN IP4 239.1.1.1/32\n", {"-", "-", "-"}},
    };
    for (const auto& r : rows) {
        const auto doc = parse_quietly(r.text);
        for (std::size_t i = 0; i < r.addresses.size(); ++i) {
            const auto c = doc->media_connection(i);
            EXPECT_EQ(c ? c->address : std::string("-"), r.addresses[i]) << r.what << ", section " << i;
        }
    }
    // The model itself is unchanged: the fallback is read, not copied in.
    const auto doc = parse_quietly("c=IN IP4 239.1.1.1/32\nm=audio 5004 RTP/AVP 96\n");
    ASSERT_TRUE(doc->media_connection(0));
    EXPECT_EQ(doc->media_connection(0), doc->connection);
    EXPECT_FALSE(doc->media[0]->connection);
    EXPECT_EQ(doc->to_string(), "v=0\r\nc=IN IP4 239.1.1.1/32\r\nm=audio 5004 RTP/AVP 96\r\n");
    // A null section (a model built by hand) has none.
    session_description made;
    made.connection = doc->connection;
    made.media.push_back(nullptr);
    EXPECT_FALSE(made.media_connection(0));
}

TEST(SessionDescription, LineEndsAndOddLines) {
    struct {
        const char* text;
        const char* written;
    } cases[] = {
        {"v=0\n\ns=Blank LF line\n", "v=0\r\ns=Blank LF line\r\n"},
        {"s=Trailing CRs\r\r\r\n", "v=0\r\ns=Trailing CRs\r\n"},
        {"s=Inner\rCR\r\n", "v=0\r\ns=Inner\rCR\r\n"},
        {"s= \r\n", "v=0\r\ns= \r\n"},
        {"x=unknown\nxyz\nS=upper\ns=kept\n", "v=0\r\ns=kept\r\n"},
        {"\n\nv=0\n\n", "v=0\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(session_description::parse(c.text)->to_string(), c.written) << c.text;
}

// SAP payloads and HTTP bodies often end in an extra line end or NUL padding.
TEST(SessionDescription, IgnoresEmptyLinesAndNulsAtTheEnd) {
    const std::string body = "v=0\r\ns=Tail\r\nt=0 0\r\na=recvonly";
    const std::string written = "v=0\r\ns=Tail\r\nt=0 0\r\na=recvonly\r\n";
    const std::string tails[] = {
        "\r\n\r\n",
        "\r\n\r\n\r\n\r\n",
        "\r\n\r",
        "\n\n\n",
        std::string("\r\n\0", 3),
        std::string("\0\0\0\0", 4),
        std::string("\r\n\0\r\n\0\0", 7),
    };
    for (const auto& tail : tails) {
        sdp::session_description_ptr doc;
        EXPECT_NO_THROW(doc = session_description::parse(body + tail)) << testing::PrintToString(tail);
        if (doc) {
            EXPECT_EQ(doc->to_string(), written) << testing::PrintToString(tail);
        }
    }
    for (const std::string& only : {std::string("\0\0", 2), std::string("\r\n"), std::string("\r\0\n\0", 4)})
        EXPECT_EQ(session_description::parse(only)->to_string(), "v=0\r\n") << testing::PrintToString(only);
    // Only the end is forgiven: a blank line or a NUL line inside the text still fails.
    EXPECT_THROW(session_description::parse("v=0\r\n\r\ns=x\r\n\r\n"), std::out_of_range);
    EXPECT_THROW(session_description::parse(std::string("v=0\r\n\0\ns=x\r\n", 12)), std::out_of_range);
    // A NUL before the last line end belongs to that line, as it does once written back.
    using namespace std::string_literals;
    auto kept = session_description::parse("v=0\r\ns=x\0\r\n\0\0"s);
    EXPECT_EQ(kept->name, "x\0"s);
    EXPECT_EQ(session_description::parse(kept->to_string())->name, "x\0"s);
    // A CR followed by NULs is inside the value, not a line end.
    auto inner = parse_quietly("v=0\r\na=x:\r\0\0\nu=ignored\r\n"s);
    ASSERT_EQ(inner->attributes.size(), 1u);
    EXPECT_EQ(inner->attributes[0]->value(), "\r\0\0"s);
    const std::string inner_written = inner->to_string();
    EXPECT_EQ(parse_quietly(inner_written)->to_string(), inner_written);
    // An empty value on the last line is still malformed.
    EXPECT_THROW(session_description::parse("v=0\r\ns=\r\n\r\n"), std::out_of_range);
}

// Video senders announce rates beyond 32 bits; the model never writes b= lines.
TEST(SessionDescription, ReadsBandwidthsBeyond32Bits) {
    auto doc = session_description::parse(
        "v=0\r\ns=UHD\r\nb=AS:09876543210\r\nm=video 5004 RTP/AVP 96\r\nb=TIAS:6000000000\r\n");
    ASSERT_EQ(doc->bandwidths.size(), 1u);
    EXPECT_EQ(doc->bandwidths[0].value, 9876543210ull);
    ASSERT_EQ(doc->media.size(), 1u);
    ASSERT_EQ(doc->media[0]->bandwidths.size(), 1u);
    EXPECT_EQ(doc->media[0]->bandwidths[0].type, "TIAS");
    EXPECT_EQ(doc->media[0]->bandwidths[0].value, 6000000000ull);
    EXPECT_EQ(doc->to_string(), "v=0\r\ns=UHD\r\nm=video 5004 RTP/AVP 96\r\n");
}

// A typed attribute whose value is empty is written so that it reads back unreadable.
TEST(SessionDescription, EmptyTypedValueStaysInvalidAfterARoundTrip) {
    auto doc = parse_quietly("v=0\r\nm=audio 5004 RTP/AVP 96\r\na=ptime:\r\na=rtpmap:\r\n");
    ASSERT_EQ(doc->media[0]->attributes.size(), 2u);
    const std::string written = doc->to_string();
    EXPECT_EQ(written, "v=0\r\nm=audio 5004 RTP/AVP 96\r\na=ptime:\r\na=rtpmap:\r\n");
    auto again = parse_quietly(written);
    for (const auto& a : again->media[0]->attributes) {
        EXPECT_FALSE(a->valid()) << a->to_string();
        EXPECT_FALSE(sdp::attribute::is_valid("ptime", a));
    }
    EXPECT_EQ(again->to_string(), written);
}

TEST(SessionDescription, MalformedTextThrows) {
    const char* out_of_range[] = {
        "v=0\r\n\r\ns=x\r\n",   // blank CR LF line leaves a lone CR
        "v=0\ns=\n",             // empty value
        "v=0\ns=\r\r\n",         // value empty once its CRs are cut
        "v=0\nx\n",              // one character
        "v=0\nab\n",             // two characters, no value
        "v=0\nm=audio 5004 RTP/AVP 96\na=\n",
    };
    for (const char* text : out_of_range) EXPECT_THROW(session_description::parse(text), std::out_of_range) << text;

    const char* bad_numbers[] = {"t=now 0\n", "t= \n", "b=AS\n", "m=audio 5004 RTP/AVP 96\nb=AS:x\n",
                                 "b=AS:18446744073709551616\n"};
    for (const char* text : bad_numbers)
        EXPECT_THROW(session_description::parse(text), boost::bad_lexical_cast) << text;

    // Bad o=, c= and m= values leave fields empty instead.
    auto doc = session_description::parse("o=-\nc=IN\nm=audio\n");
    EXPECT_EQ(doc->to_string(), "v=0\r\no=-     \r\nc=IN  \r\nm=audio   \r\n");
}

TEST(SessionDescription, CopiesShareTheLineObjects) {
    auto doc = parse_quietly(sdp_test::input_of(sdp_test::fixtures[0]));
    session_description copy(*doc);
    EXPECT_EQ(copy.origin, doc->origin);
    EXPECT_EQ(copy.media[0], doc->media[0]);
    EXPECT_EQ(copy.attributes[0], doc->attributes[0]);
    copy.origin.reset();
    copy.attributes.clear();
    EXPECT_TRUE(doc->origin);
    EXPECT_EQ(doc->attributes.size(), 4u);
}

TEST(SessionDescription, ComparesWrittenTexts) {
    const std::string base = sdp_test::input_of(sdp_test::fixtures[0]);
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string t = base;
        t.replace(t.find(from), from.size(), to);
        return parse_quietly(t);
    };
    auto doc = parse_quietly(base);
    auto same = parse_quietly(sdp_test::input_of(sdp_test::fixtures[1]));  // LF-only copy
    auto new_version = replace("1423986 1423988", "1423986 1423989");
    auto new_session_c = replace("c=IN IP4 239.69.11.44/32\r\nt=", "c=IN IP4 239.69.11.45/32\r\nt=");
    auto new_media_c = replace("c=IN IP4 239.69.11.44/32\r\na=rtpmap", "c=IN IP4 239.69.11.45/32\r\na=rtpmap");

    EXPECT_TRUE(*doc == *same);
    EXPECT_FALSE(*doc != *same);
    EXPECT_TRUE(*doc != *new_version);

    struct {
        std::shared_ptr<session_description> other;
        bool ignore_origin, ignore_connection, equal;
    } cases[] = {
        {same, false, false, true},
        {new_version, false, false, false},
        {new_version, true, false, true},
        {new_version, false, true, false},
        {new_session_c, false, false, false},
        {new_session_c, false, true, true},
        {new_session_c, true, true, true},
        {new_media_c, true, true, false},
        {nullptr, true, true, false},
    };
    const std::string before = doc->to_string();
    for (const auto& c : cases) {
        const std::string other_before = c.other ? c.other->to_string() : "";
        EXPECT_EQ(doc->compare(c.other, c.ignore_origin, c.ignore_connection), c.equal)
            << c.ignore_origin << c.ignore_connection << "\n" << other_before;
        // Neither document changes.
        EXPECT_EQ(doc->to_string(), before);
        if (c.other) {
            EXPECT_EQ(c.other->to_string(), other_before);
        }
    }
    EXPECT_TRUE(doc->origin);
    EXPECT_TRUE(doc->connection);
}

// A peer's description must be text: every shape of bytes that is not UTF-8, in any line,
// refuses the whole document; characters of any script are read and written back.
TEST(SessionDescription, TextThatIsNotUtf8Throws) {
    const char* shapes[] = {
        "\xED\xB0\x80",              // lone low surrogate
        "\xED\xA0\x80",              // lone high surrogate
        "\xED\xA0\xBD\xED\xB8\x80",  // CESU-8 pair
        "\xC0\xAE", "\xE0\x80\xAE", "\xF0\x80\x80\xAE",  // overlong
        "\xF4\x90\x80\x80",          // above U+10FFFF
        "\xFF", "\xFE", "\x80",      //
        "\xE2\x82", "\xF0\x9F\x98",  // cut
    };
    for (const char* shape : shapes) {
        for (const std::string& line : {std::string("s=a") + shape + "b", std::string("i=") + shape,
                                        std::string("a=x-tool:") + shape}) {
            const std::string text = "v=0\r\no=- 1 0 IN IP4 10.0.0.1\r\n" + line + "\r\nt=0 0\r\n";
            EXPECT_THROW(sdp::session_description::parse(text), std::invalid_argument) << testing::PrintToString(line);
        }
        // Also when the last line is cut by the end of the text.
        EXPECT_THROW(sdp::session_description::parse(std::string("v=0\r\ns=") + shape), std::invalid_argument);
    }
    const std::string words = "v=0\r\ns=\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5\r\nt=0 0\r\n";
    const auto doc = sdp::session_description::parse(words + std::string(3, '\0'));
    EXPECT_EQ(doc->name, "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5");
}

}  // namespace
