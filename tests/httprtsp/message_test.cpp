/*
 * Checks how requests, replies and chunks are built, written out and queried, without a connection
 * or a reader. Most tests fill a message through its constructor, add_header(), status() or
 * content(), and compare wire(), the exact bytes it would send, with a literal. The constructors
 * matter for these literals: a request adds its own Connection entry depending on the protocol,
 * and a reply made from a request derives its protocol and Connection entry from it. The remaining
 * tests cover the decisions read back from a message: content length, keep-alive and parameters.
 */
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "httprtsp/chunk.h"
#include "httprtsp/header.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "wire_util.h"

namespace {

using httprtsp::chunk;
using httprtsp::reply;
using httprtsp::request;
using test::wire;

TEST(Message, HeadersAreLowerCasedKeptInOrderAndErasedInAnyCase) {
    request r;
    r.add_header("Content-Type", "a");
    r.add_header("content-type", "b");
    // Names are folded when added, so direct access to the container needs the lower-case name,
    // while find_header() and erase_header() fold their argument themselves.
    ASSERT_EQ(r.headers.count("content-type"), 2u);
    EXPECT_EQ(r.find_header("CONTENT-TYPE")->second, "a");
    // A default request has an empty method, target and protocol, which leaves just the two
    // separating spaces on the start line.
    EXPECT_EQ(wire(r), "  \r\ncontent-type: a\r\ncontent-type: b\r\n\r\n");
    // Removes every entry with that name, not just the first; both values are gone afterwards.
    r.erase_header("cOnTeNt-TyPe");
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(r.find_header("Content-Type"), r.headers.end());
}

TEST(Message, HeadersAreWrittenSortedByName) {
    // HTTP/1.0 is chosen because the constructor then adds no Connection entry that would show up
    // among the sorted headers.
    request r("GET", "/", "HTTP/1.0");
    r.add_header("Zeta", "1");
    r.add_header("Accept", "2");
    r.add_header("CSeq", "3");
    EXPECT_EQ(wire(r), "GET / HTTP/1.0\r\naccept: 2\r\ncseq: 3\r\nzeta: 1\r\n\r\n");
}

// The HTTP protocol has to match exactly: a trailing space or lower case gets no entry. For RTSP
// both 1.0 and 2.0 get one.
TEST(Message, RequestConstructorAddsConnectionOnlyForHttp11AndRtsp) {
    struct {
        const char* protocol;
        bool connection;
    } cases[] = {{"HTTP/1.1", true}, {"HTTP/1.0", false}, {"HTTP/1.1 ", false}, {"RTSP/1.0", true},
                 {"RTSP/2.0", true}, {"", false},         {"http/1.1", false}};
    for (const auto& c : cases) {
        request r("GET", "/", c.protocol);
        EXPECT_EQ(r.find_header("Connection") != r.headers.end(), c.connection) << c.protocol;
    }
    request d("DESCRIBE", "rtsp://10.0.0.1/by-name/s1", "RTSP/1.0");
    d.add_header(httprtsp::header::rtsp_cseq, "0");
    EXPECT_EQ(wire(d), "DESCRIBE rtsp://10.0.0.1/by-name/s1 RTSP/1.0\r\nconnection: Keep-Alive\r\ncseq: 0\r\n\r\n");
}

// The request's Connection entries are read as comma-separated lists: blanks and tabs around a
// token are dropped and case is ignored, so " te ,\tCLOSE " asks to close, but "closed" does not.
// The reply then carries a plain "close" of its own, which keep_alive() recognises although it
// compares whole values. Replies to HTTP/1.0 and RTSP get no entry, and there the protocol alone
// decides.
TEST(Message, ReplyToARequestThatAsksToCloseSaysCloseAndEndsTheConnection) {
    struct {
        const char* protocol;
        std::vector<const char*> connection;  // the request's "Connection" entries
        const char* expected;                 // the reply's, or nullptr for none
        bool keep_alive;
    } cases[] = {
        {"HTTP/1.1", {}, "Keep-Alive", true},
        {"HTTP/1.1", {"close"}, "close", false},
        {"HTTP/1.1", {"Close"}, "close", false},
        {"HTTP/1.1", {"TE, close"}, "close", false},
        {"HTTP/1.1", {" te ,\tCLOSE "}, "close", false},
        {"HTTP/1.1", {"keep-alive", "close"}, "close", false},
        {"HTTP/1.1", {"keep-alive"}, "Keep-Alive", true},
        {"HTTP/1.1", {"closed"}, "Keep-Alive", true},
        {"HTTP/1.1", {"Upgrade"}, "Keep-Alive", true},
        {"HTTP/1.0", {"close"}, nullptr, false},
        {"RTSP/1.0", {"close"}, nullptr, true},
    };
    for (const auto& c : cases) {
        request q("GET", "/", c.protocol);
        // Drops the Keep-Alive entry that the constructor adds, so that the request holds just the
        // entries of the case, or none at all.
        q.erase_header("Connection");
        for (const char* v : c.connection) q.add_header("Connection", v);
        reply r(q);
        auto it = r.find_header("Connection");
        if (c.expected) {
            ASSERT_NE(it, r.headers.end()) << c.protocol;
            EXPECT_EQ(it->second, c.expected) << c.protocol << " " << (c.connection.empty() ? "" : c.connection[0]);
            EXPECT_EQ(r.headers.count("connection"), 1u);
        } else {
            EXPECT_EQ(it, r.headers.end()) << c.protocol;
        }
        EXPECT_EQ(r.keep_alive(), c.keep_alive) << c.protocol << " " << (c.connection.empty() ? "" : c.connection[0]);
    }
}

TEST(Message, StockRepliesAreByteExact) {
    const std::string page404 = "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>";
    // Ties the page to the literal 85 in the expected header below; if the text is edited, this
    // fails first and names the cause.
    ASSERT_EQ(page404.size(), 85u);
    reply r(request("GET", "/", "HTTP/1.1"));
    r.status(reply::not_found, true);
    EXPECT_EQ(wire(r), "HTTP/1.1 404 Not Found\r\nconnection: Keep-Alive\r\ncontent-length: 85\r\n"
                       "content-type: text/html\r\n\r\n" + page404);

    // The status line and the page are looked up separately. 455 has a line of its own but gets
    // the page of 500, and 418, which has neither, gets both from 500. The codes 101 and 200 have
    // an empty page, but their length of 0 and the content type are still written.
    struct {
        int code;
        const char* line;
        const char* page;
    } cases[] = {
        {101, "101 Switching Protocols", ""},
        {200, "200 OK", ""},
        {204, "204 No Content", "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>"},
        {303, "303 See Other", "<html><head><title>See other</title></head><body><h1>303 See Other</h1></body></html>"},
        {307, "307 Temporary Redirect",
         "<html><head><title>Temporary Redirect</title></head><body><h1>307 Temporary Redirect</h1></body></html>"},
        {455, "455 Method Not Valid In This State",
         "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>"},
        {418, "500 Internal Server Error",
         "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>"},
        {503, "503 Service Unavailable",
         "<html><head><title>Service Unavailable</title></head><body><h1>503 Service Unavailable</h1></body></html>"},
    };
    for (const auto& c : cases) {
        reply p(request("GET", "/", "HTTP/1.0"));
        p.status(static_cast<reply::status_type>(c.code), true);
        const std::string page = c.page;
        EXPECT_EQ(wire(p), std::string("HTTP/1.0 ") + c.line + "\r\ncontent-length: " + std::to_string(page.size()) +
                               "\r\ncontent-type: text/html\r\n\r\n" + page)
            << c.code;
        // The number stays as it was set even when the text falls back: 418 is written as 500 but
        // still reads back as 418.
        EXPECT_EQ(p.status_code, c.code);
        EXPECT_EQ(httprtsp::stock_replies::to_string(static_cast<reply::status_type>(c.code)), page);
    }
}

// The second argument of status() asks for the stock page, yet an RTSP reply ignores it and gets
// neither body nor content headers. With false, an HTTP reply also stays without them, not even a
// length of 0.
TEST(Message, RtspAndNonStockRepliesGetNoContent) {
    reply r(request("OPTIONS", "*", "RTSP/1.0"));
    r.status(reply::method_not_valid_in_this_state, true);
    EXPECT_EQ(wire(r), "RTSP/1.0 455 Method Not Valid In This State\r\n\r\n");
    reply n(request("GET", "/", "HTTP/1.1"));
    n.status(reply::not_modified, false);
    EXPECT_EQ(wire(n), "HTTP/1.1 304 Not Modified\r\nconnection: Keep-Alive\r\n\r\n");
}

TEST(Message, ContentReplacesTheLengthEntry) {
    reply r;
    r.protocol = "HTTP/1.1";
    r.status(reply::ok, false);
    // Two stale entries are added on purpose: content() has to remove both, or the peer would see
    // lengths that contradict each other.
    r.add_header("Content-Length", "99");
    r.add_header("Content-Length", "98");
    r.content("hello");
    EXPECT_EQ(r.headers.count("content-length"), 1u);
    EXPECT_EQ(r.content_length(), 5);
    r.content(std::string("xy"));
    EXPECT_EQ(wire(r), "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nxy");
    // Empties the body but keeps the object, so body can still be dereferenced.
    r.clear_content();
    EXPECT_TRUE(r.body->empty());
}

// The whole value must be a decimal int: a sign is accepted, but blanks, trailing text and
// hexadecimal throw, as does 2147483648, one more than the largest 32-bit int. The reader is
// stricter and refuses a length with a sign, so callers that take a length from a hand-built
// message have to expect negative values and exceptions.
TEST(Message, ContentLengthParsing) {
    struct {
        const char* value;
        int expected;
        bool throws;
    } cases[] = {{"12", 12, false},  {"+12", 12, false},  {"-3", -3, false},        {"", 0, true},
                 {" 12", 0, true},   {"12ab", 0, true},   {"2147483647", 2147483647, false},
                 {"2147483648", 0, true}, {"0x10", 0, true}};
    for (const auto& c : cases) {
        request r;
        r.add_header("Content-Length", c.value);
        if (c.throws)
            EXPECT_THROW(r.content_length(), boost::bad_lexical_cast) << c.value;
        else
            EXPECT_EQ(r.content_length(), c.expected) << c.value;
    }
    // A missing entry means 0, unlike an empty value, which throws.
    EXPECT_EQ(request().content_length(), 0);
}

// Each Connection entry is compared as a whole and in any case, so "close" as a second entry
// counts, but "keep-alive, close" matches nothing and the protocol decides: HTTP/1.1 keeps the
// connection, HTTP/1.0 and an empty protocol do not. RTSP keeps it even when told to close.
TEST(Message, KeepAliveDecision) {
    struct {
        const char* protocol;
        std::vector<const char*> connection;
        bool keep;
    } cases[] = {
        {"HTTP/1.0", {}, false},
        {"HTTP/1.0", {"keep-alive"}, true},
        {"HTTP/1.1", {"CLOSE"}, false},
        {"HTTP/1.1", {"Upgrade"}, true},
        {"HTTP/1.1", {"Upgrade", "close"}, false},
        {"HTTP/1.1", {"keep-alive, close"}, true},  // whole value compared: matches neither
        {"HTTP/1.0", {"keep-alive, Upgrade"}, false},
        {"HTTP/1.1", {}, true},
        {"RTSP/1.0", {"close"}, true},
        {"", {}, false},
    };
    for (const auto& c : cases) {
        reply r;
        r.protocol = c.protocol;
        for (auto v : c.connection) r.add_header("Connection", v);
        EXPECT_EQ(r.keep_alive(), c.keep) << c.protocol;
    }
    reply ct;
    ct.protocol = "HTTP/1.1";
    // The word "close" under another name must have no effect; only Connection entries are looked
    // at.
    ct.add_header("Content-Type", "close");
    EXPECT_TRUE(ct.keep_alive());
    // A request or chunk without any protocol answers true, where a reply with an empty protocol
    // answers false.
    EXPECT_TRUE(request().keep_alive());
    EXPECT_TRUE(chunk().keep_alive());
}

// The size is written in hexadecimal without leading zeros: 4096 becomes "1000" and 10 becomes
// "a".
TEST(Message, ChunksAreFramedWithHexSizes) {
    chunk big;
    big.content(std::make_shared<std::vector<char>>(4096, 'x'));
    EXPECT_EQ(wire(big), "1000\r\n" + std::string(4096, 'x') + "\r\n");
    chunk ten;
    ten.content("0123456789");
    EXPECT_EQ(wire(ten), "a\r\n0123456789\r\n");
    EXPECT_EQ(wire(ten), "a\r\n0123456789\r\n");  // rewritten each time, same result
    // A chunk without data is written as the zero-size chunk that ends a chunked body, so sending
    // an empty one in the middle of a stream would cut it short. Content that is set but empty
    // gives the same bytes.
    EXPECT_EQ(wire(chunk()), "0\r\n\r\n");
    chunk empty;
    empty.content(std::make_shared<std::vector<char>>());
    EXPECT_EQ(wire(empty), "0\r\n\r\n");
    EXPECT_EQ(chunk().to_string(), "httprtsp::chunk[length: 0]");
    EXPECT_EQ(ten.to_string(), "httprtsp::chunk[length: 10, content: 0123456789]");
}

// The texts show headers that were not added by hand: the length comes from content() and the
// Connection entry from the request constructor.
TEST(Message, DiagnosticTexts) {
    reply r;
    r.protocol = "HTTP/1.1";
    r.status(reply::ok, false);
    r.content("x");
    EXPECT_EQ(r.to_string(), "httprtsp::reply[status: 200, protocol: HTTP/1.1, header: [[content-length, 1]], body: x]");
    request q("GET", "/a", "HTTP/1.1");
    EXPECT_EQ(q.to_string(),
              "httprtsp::request[method: GET, uri: /a, protocol: HTTP/1.1, header: [[connection, Keep-Alive]], body: ]");
}

TEST(Message, ParameterLookup) {
    // The query is split at "&", and the empty piece between two of them is skipped. The first "="
    // ends the name, so b has the value "2=3"; a name without "=" is not found at all.
    request q("GET", "/x?a=1&&b=2=3&bare", "HTTP/1.1");
    ASSERT_TRUE(q.parameter("a"));
    EXPECT_EQ(*q.parameter("a"), "1");
    EXPECT_EQ(*q.parameter("b"), "2=3");
    EXPECT_FALSE(q.parameter("c"));
    EXPECT_FALSE(q.parameter("bare"));

    request p("POST", "/form", "HTTP/1.1");
    p.add_header("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    // A form body is searched only when the content type says so, and the charset after it does no
    // harm. A line feed separates pairs here just as "&" does, but the CR before it stays in the
    // value, hence "4\r".
    p.content("c=4\r\nd=5");
    EXPECT_EQ(*p.parameter("c"), "4\r");
    EXPECT_EQ(*p.parameter("d"), "5");
    // The same text under a JSON type is not searched, so the lookup finds nothing.
    request j("POST", "/form", "HTTP/1.1");
    j.add_header("Content-Type", "application/json");
    j.content("c=4");
    EXPECT_FALSE(j.parameter("c"));
}

}  // namespace
