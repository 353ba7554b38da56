/*
 * Checks URI splitting, port defaults, rebuilding and percent coding, mostly from tables of input
 * and expected output, then the lookup of MIME types by extension and the HTTP date text. Tests
 * share no state, so they can run in any order. Table rows print their input on a mismatch, since
 * the line number alone would not tell which row failed.
 */
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "httprtsp/header.h"
#include "httprtsp/uri.h"

namespace {

using httprtsp::uri;

// The fragment keeps its '#' while the query loses its '?'. A colon ends a scheme only if some
// text and no slash comes before it: "host:80/path" gives scheme "host" and path "80/path", but
// "x/y:z" and ":x" stay whole as paths.
TEST(Uri, SplitsIntoFiveParts) {
    struct {
        const char* text;
        const char *scheme, *authority, *path, *query, *fragment;
    } cases[] = {
        {"rtsp://192.168.1.5:8554/by-name/s1?x=1#f", "rtsp", "192.168.1.5:8554", "/by-name/s1", "x=1", "#f"},
        {"/index.html?a=b", "", "", "/index.html", "a=b", ""},
        {"host:80/path", "host", "", "80/path", "", ""},
        {"/a#b#c", "", "", "/a", "", "#b#c"},
        {"?word", "", "", "", "word", ""},
        {"", "", "", "", "", ""},
        {"a:b:c", "a", "", "b:c", "", ""},
        {":x", "", "", ":x", "", ""},
        {"x/y:z", "", "", "x/y:z", "", ""},
        {"h:", "h", "", "", "", ""},
        {"//h", "", "h", "", "", ""},
        {"//", "", "", "", "", ""},
        {"rtsp://h:1", "rtsp", "h:1", "", "", ""},
        {"http://h?x#y", "http", "h", "", "x", "#y"},
        {"/p?#", "", "", "/p", "", "#"},
        {"?a?b#c?d", "", "", "", "a?b", "#c?d"},
        {"a\nb:c/d", "a\nb", "", "c/d", "", ""},
    };
    for (const auto& c : cases) {
        uri u(c.text);
        EXPECT_EQ(u.scheme, c.scheme) << c.text;
        EXPECT_EQ(u.authority, c.authority) << c.text;
        EXPECT_EQ(u.path, c.path) << c.text;
        EXPECT_EQ(u.query, c.query) << c.text;
        EXPECT_EQ(u.fragment, c.fragment) << c.text;
    }
}

TEST(Uri, HostAndDefaultPorts) {
    struct {
        const char *text, *host, *port;
    } cases[] = {
        {"http://example.org/x", "example.org", "80"}, {"rtsp://10.0.0.1/s", "10.0.0.1", "554"},
        {"rtsp://10.0.0.1:8554/s", "10.0.0.1", "8554"}, {"ftp://h/f", "h", ""},
        {"http://h:/x", "h", ""},                       {"HTTP://h/x", "h", ""},
        {"/plain", "", ""},
    };
    for (const auto& c : cases) {
        uri u(c.text);
        EXPECT_EQ(u.host(), c.host) << c.text;
        EXPECT_EQ(u.port(), c.port) << c.text;
    }
}

TEST(Uri, Rebuild) {
    EXPECT_EQ(uri("rtsp://h:1/p?q=1#f").as_string(), "rtsp://h:1/p?q=1#f");
    // Rebuilding is no exact round trip: without a scheme the authority is dropped, and with one
    // "://" is written even if the input had none.
    EXPECT_EQ(uri("//h/p").as_string(), "/p");
    EXPECT_EQ(uri("mailto:me").as_string(), "mailto://me");
    EXPECT_EQ(uri("http://h/p?q").to_string(), "[scheme: http, authority: h, path: /p, query: q, fragment: ]");
}

TEST(Uri, Encode) {
    EXPECT_EQ(uri::urlencode("aZ09-/!'()*:~"), "aZ09-/!'()*:~");
    EXPECT_EQ(uri::urlencode("_. "), "%5f%2e%20");
    EXPECT_EQ(uri::urlencode(""), "");
    // A byte above 0x7f must give two digits, not a sign-extended value.
    EXPECT_EQ(uri::urlencode("\xc3"), "%c3");
}

// One bad escape empties the whole result, even after good text. A blank or sign after '%' is
// listed because common number parsers would accept it.
TEST(Uri, DecodeTakesExactlyTwoHexDigitsPerEscape) {
    struct {
        std::string text, decoded;
    } cases[] = {
        {"a+b", "a b"},          {"%41", "A"},         {"%2F", "/"},        {"%2f%2e%2e", "/.."},
        {"% a", ""},             {"%-1", ""},          {"%+f", ""},         {"ok%", ""},         {"ok%4", ""},
        {"%zz", ""},             {"%4z", ""},          {"good%GGtext", ""}, {"plain", "plain"},
        {std::string("%0\0", 3), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uri::urldecode(c.text), c.decoded) << c.text;
        std::string out;
        // The returned flag tells a failed decode from an empty input, as both leave an empty
        // string.
        EXPECT_EQ(uri::urldecode(c.text, out), !c.decoded.empty() || c.text.empty()) << c.text;
    }
    std::string out;
    EXPECT_TRUE(uri::urldecode("", out));
}

TEST(MimeTypes, ExactLookupWithPlainDefault) {
    EXPECT_EQ(httprtsp::mime_types::extension_to_type("html"), "text/html; charset=utf-8");
    EXPECT_EQ(httprtsp::mime_types::extension_to_type("sdp"), "application/sdp");
    EXPECT_EQ(httprtsp::mime_types::extension_to_type("js"), "application/javascript");
    for (const char* other : {"HTML", ".html", "jpeg", ""})
        EXPECT_EQ(httprtsp::mime_types::extension_to_type(other), "text/plain") << other;
}

TEST(HttpDate, ClassicFormat) {
    using namespace boost::posix_time;
    using boost::gregorian::date;
    const ptime t(date(2000, 1, 1), time_duration(0, 0, 0));
    EXPECT_EQ(httprtsp::header::http_date(t), "Sat, 01 Jan 2000 00:00:00 GMT");
    EXPECT_EQ(httprtsp::header::http_date(t + milliseconds(500)), "Sat, 01 Jan 2000 00:00:00.500000 GMT");
    // A time without a value gets no " GMT" suffix.
    EXPECT_EQ(httprtsp::header::http_date(ptime(not_a_date_time)), "not-a-date-time");
}

}  // namespace
