#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "httprtsp/message_format.h"
#include "tools/limits.h"
#include "wire_util.h"

namespace {

using boost::logic::indeterminate;
using test::feed;

std::vector<std::string> read_all(const std::string& bytes) {
    httprtsp::httprtsp_message_format f;
    return feed(f, {bytes});
}

// Feeds bytes until the first result; returns the index of the byte that gave it, or -1.
long result_at(httprtsp::message_format& f, const std::string& bytes, bool* ok = nullptr) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto r = f.consume(bytes[i]);
        if (!indeterminate(r)) {
            if (ok) *ok = static_cast<bool>(r);
            return static_cast<long>(i);
        }
    }
    return -1;
}

struct reader_case {
    const char* name;
    std::string bytes;
    std::vector<std::string> results;
};

// Valid inputs; every one of them is also ground at every split below.
const std::vector<reader_case>& valid_cases() {
    static const std::vector<reader_case> cases = {
        {"simple GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", {"ok request GET|/|HTTP/1.1|host=a"}},
        {"RTSP reply with body", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 3\r\n\r\nabc",
         {"ok reply RTSP/1.0|200|content-length=3|cseq=2|body=abc"}},
        {"reply without reason", "HTTP/1.1 404\r\n\r\n", {"ok reply HTTP/1.1|404"}},
        {"two spaces give an empty field", "GET  / HTTP/1.1\r\nA: b\r\n\r\n", {"ok request GET||/|a=b"}},
        {"value with two leading spaces keeps one", "GET / HTTP/1.1\r\nX:  v\r\n\r\n", {"ok request GET|/|HTTP/1.1|x= v"}},
        {"folded line is accepted and lost", "GET / HTTP/1.1\r\nA: b\r\n  more\r\nC: d\r\n\r\n",
         {"ok request GET|/|HTTP/1.1|a=b|c=d"}},
        {"chunked in any case, extension ignored",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: ChUnKeD\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n",
         {"ok reply HTTP/1.1|200|transfer-encoding=ChUnKeD|body=hello"}},
        {"chunks concatenate", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\na\r\n0123456789\r\n0\r\n\r\n",
         {"ok reply HTTP/1.1|200|transfer-encoding=chunked|body=abc0123456789"}},
        {"trailer lines are dropped",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n"
         "GET /next HTTP/1.0\r\n\r\n",
         {"ok reply HTTP/1.1|200|transfer-encoding=chunked|body=hi", "ok request GET|/next|HTTP/1.0"}},
        {"other coding before chunked reads by length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 2\r\n\r\nzz",
         {"ok reply HTTP/1.1|200|content-length=2|transfer-encoding=gzip, chunked|body=zz"}},
        {"zero length", "POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {"ok request POST|/a|HTTP/1.1|content-length=0"}},
        {"pipelined requests", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET /3 RTSP/1.0\r\n\r\n",
         {"ok request GET|/1|HTTP/1.1", "ok request GET|/2|HTTP/1.1|content-length=1|body=x",
          "ok request GET|/3|RTSP/1.0"}},
        {"bytes above 127 in a value", "GET / HTTP/1.1\r\nX: \xc3\xa9\r\n\r\n", {"ok request GET|/|HTTP/1.1|x=\xc3\xa9"}},
        {"extra start-line fields are ignored", "OPTIONS * RTSP/1.0 extra\r\nCSeq: 1\r\n\r\n",
         {"ok request OPTIONS|*|RTSP/1.0|cseq=1"}},
    };
    return cases;
}

TEST(HttpReader, AcceptsTheValidTable) {
    for (const auto& c : valid_cases()) EXPECT_EQ(read_all(c.bytes), c.results) << c.name;
}

TEST(HttpReader, CompletesAtTheLastByte) {
    httprtsp::httprtsp_message_format f;
    const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    bool ok = false;
    EXPECT_EQ(result_at(f, get, &ok), static_cast<long>(get.size() - 1));
    EXPECT_TRUE(ok);
}

// Each malformed input fails, and at the byte given.
TEST(HttpReader, RejectsTheInvalidTable) {
    struct {
        const char* name;
        std::string bytes;
        long fails_at;
    } cases[] = {
        {"two fields", "GET /a\r\n\r\n", 6},
        {"CR LF before the start line", "\r\nGET / HTTP/1.1\r\n\r\n", 0},
        {"short start line, header follows", "GET /\r\nHost: a\r\n\r\n", 7},
        {"short start line, blank line", "ABCDE\r\n\r\n", 8},
        {"no space after colon", "OPTIONS * RTSP/1.0\r\nCSeq:1\r\n\r\n", 25},
        {"colon then CR LF", "GET / HTTP/1.1\r\nA:\r\n\r\n", 18},
        {"HT in a value", "GET / HTTP/1.1\r\nA: b\tc\r\n\r\n", 20},
        {"SP before any header", "GET / HTTP/1.1\r\n A: b\r\n\r\n", 16},
        {"letters as length", "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 38},
        {"letter in a status", "HTTP/1.1 2x0 OK\r\n\r\n", 15},
        {"separator first", "/GET / HTTP/1.1\r\n\r\n", 0},
        {"LF alone ends no start line", "GET / HTTP/1.1\n\r\n", 14},
        {"byte above 127 in the start line", "GET /\xff HTTP/1.1\r\n\r\n", 5},
        {"negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n", 50},
        {"chunk size beyond 32 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\n", 57},
    };
    for (const auto& c : cases) {
        httprtsp::httprtsp_message_format f;
        bool ok = true;
        long at = result_at(f, c.bytes, &ok);
        EXPECT_EQ(at, c.fails_at) << c.name;
        EXPECT_FALSE(ok) << c.name;
    }
}

TEST(HttpReader, ShortStartLineCreatesNoMessage) {
    httprtsp::httprtsp_message_format f;
    EXPECT_EQ(result_at(f, "GET /\r\nHost: a\r\n"), 7);
    EXPECT_FALSE(f.msg);
}

TEST(HttpReader, NegativeLengthFailsAfterLogging) {
    test::syslog_capture sys;
    EXPECT_EQ(read_all("GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"), std::vector<std::string>{"bad"});
    EXPECT_NE(sys.text().find("Could not allocate enough memory (4294967295) for message body.\n"), std::string::npos);
}

TEST(HttpReader, PartialMessageStaysAfterFailure) {
    httprtsp::httprtsp_message_format f;
    bool ok = true;
    result_at(f, "OPTIONS * RTSP/1.0\r\nCSeq:1\r\n", &ok);
    ASSERT_TRUE(f.msg);
    EXPECT_EQ(f.msg->protocol, "RTSP/1.0");
}

// Every valid message, and all of them back to back, split at every offset and byte by
// byte, reads to the same results.
TEST(HttpReader, GrindEverySplit) {
    std::string all;
    std::vector<std::string> all_results;
    for (const auto& c : valid_cases()) {
        all += c.bytes;
        all_results.insert(all_results.end(), c.results.begin(), c.results.end());
    }
    std::vector<reader_case> inputs = valid_cases();
    inputs.push_back({"all", all, all_results});
    for (const auto& c : inputs) {
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            httprtsp::httprtsp_message_format f;
            ASSERT_EQ(feed(f, {c.bytes.substr(0, cut), c.bytes.substr(cut)}), c.results) << c.name << " cut " << cut;
        }
        std::vector<std::string> bytes;
        for (char b : c.bytes) bytes.emplace_back(1, b);
        httprtsp::httprtsp_message_format f;
        EXPECT_EQ(feed(f, bytes), c.results) << c.name << " byte by byte";
    }
}

// --- limits: a peer cannot make the reader allocate more than the limits -------

namespace limits = tools::limits;

TEST(HttpReaderLimits, HugeContentLengthFailsWithoutAllocating) {
    httprtsp::httprtsp_message_format f;
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\n";
    bool ok = true;
    EXPECT_EQ(result_at(f, head, &ok), static_cast<long>(head.size() - 1));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(f.msg->body);
}

TEST(HttpReaderLimits, AllowedLengthReservesOnlyAStepAhead) {
    httprtsp::httprtsp_message_format f;
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(limits::http_max_body) + "\r\n\r\n";
    EXPECT_EQ(result_at(f, head), -1);
    ASSERT_TRUE(f.msg->body);
    EXPECT_LE(f.msg->body->capacity(), limits::body_reserve_step);
}

TEST(HttpReaderLimits, LongLinesAndManyHeadersFail) {
    const std::string huge_value(1 << 20, 'v');
    struct {
        const char* name;
        std::string bytes;
        std::size_t fails_before;
    } cases[] = {
        {"1 MiB header line", "GET / HTTP/1.1\r\nX: " + huge_value + "\r\n\r\n", limits::http_max_header_section + 64},
        {"1 MiB start line", "GET /" + huge_value + " HTTP/1.1\r\n\r\n", limits::http_max_start_line + 1},
        {"too many headers", [] {
             std::string s = "GET / HTTP/1.1\r\n";
             for (std::size_t i = 0; i <= limits::http_max_header_count; ++i) s += "H" + std::to_string(i) + ": v\r\n";
             return s + "\r\n";
         }(),
         std::string::npos},
        {"long chunk-size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + huge_value + "\r\n",
         200 + limits::http_max_chunk_line},
        {"endless trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + huge_value + "\r\n\r\n",
         200 + limits::http_max_header_section},
    };
    for (const auto& c : cases) {
        httprtsp::httprtsp_message_format f;
        bool ok = true;
        long at = result_at(f, c.bytes, &ok);
        ASSERT_NE(at, -1) << c.name;
        EXPECT_FALSE(ok) << c.name;
        EXPECT_LT(static_cast<std::size_t>(at), c.fails_before) << c.name;
    }
}

TEST(HttpReaderLimits, ChunkedBodyIsBoundedInTotal) {
    httprtsp::httprtsp_message_format f;
    std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    EXPECT_EQ(result_at(f, head), -1);
    const std::string piece(1 << 20, 'p');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    bool failed = false;
    for (std::size_t sent = 0; sent <= limits::http_max_body + piece.size() && !failed; sent += piece.size()) {
        bool ok = true;
        failed = result_at(f, size_line + piece + "\r\n", &ok) != -1 && !ok;
    }
    EXPECT_TRUE(failed);
    EXPECT_LE(f.msg->body->size(), limits::http_max_body);
}

}  // namespace
