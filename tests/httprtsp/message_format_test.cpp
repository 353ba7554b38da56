/*
 * Runs the HTTP and RTSP message reader over byte strings and checks the messages it gives, the
 * byte at which it refuses, and the memory it takes. result_at() hands bytes to consume() one by
 * one until the three-state answer is no longer indeterminate, while feed() collects the results
 * of a whole input as text. A reader keeps its state between calls, so several tests send a head
 * first and the body in later calls. The table of valid inputs serves both the plain test and the
 * split test; the limit tests read msg, failure_status and the shared budget straight from the
 * reader after feeding it.
 */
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

// Uses a fresh reader for each input, so nothing left over from one case can change the next. The
// bytes go in as a single piece, unlike in the split test.
std::vector<std::string> read_all(const std::string& bytes) {
    httprtsp::httprtsp_message_format f;
    return feed(f, {bytes});
}

// Feeds bytes until the first result; returns the index of the byte that gave it, or -1.
long result_at(httprtsp::message_format& f, const std::string& bytes, bool* ok = nullptr) {
    // The index counts from the start of this call's bytes, not from the start of the message,
    // which matters when a test feeds one message in several calls. Bytes after the first result
    // are not fed.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto r = f.consume(bytes[i]);
        if (!indeterminate(r)) {
            if (ok) *ok = static_cast<bool>(r);
            return static_cast<long>(i);
        }
    }
    // Every byte was taken and the reader still wants more. *ok is left as the caller set it.
    return -1;
}

// A result line starts with "ok" and the message kind, then has the start-line fields, the headers
// with lower-cased names in sorted order, and the body if there is one, joined by "|". In the RTSP
// reply below CSeq arrives first, yet content-length stands first in the result.
struct reader_case {
    const char* name;
    std::string bytes;
    std::vector<std::string> results;
};

// Valid inputs; every one of them is also ground at every split below.
const std::vector<reader_case>& valid_cases() {
    // Built on the first call and then shared by reference, so a test that needs more cases has to
    // copy the table first. A case may hold several messages and then lists one result for each,
    // in order of arrival.
    static const std::vector<reader_case> cases = {
        {"simple GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", {"ok request GET|/|HTTP/1.1|host=a"}},
        {"RTSP reply with body", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 3\r\n\r\nabc",
         {"ok reply RTSP/1.0|200|content-length=3|cseq=2|body=abc"}},
        {"reply without reason", "HTTP/1.1 404\r\n\r\n", {"ok reply HTTP/1.1|404"}},
        {"value with two leading spaces: white space around a value is no part of it",
         "GET / HTTP/1.1\r\nX:  v  \r\n\r\n", {"ok request GET|/|HTTP/1.1|x=v"}},
        {"no space after the colon", "OPTIONS * RTSP/1.0\r\nCSeq:2\r\nHost:x\r\n\r\n",
         {"ok request OPTIONS|*|RTSP/1.0|cseq=2|host=x"}},
        {"tabs around and inside a value", "RTSP/1.0 200 OK\r\nCSeq:\t2\t\r\nX: a\tb\r\n\r\n",
         {"ok reply RTSP/1.0|200|cseq=2|x=a\tb"}},
        {"empty value", "GET / HTTP/1.1\r\nA:\r\nB: \r\n\r\n", {"ok request GET|/|HTTP/1.1|a=|b="}},
        {"a folded reply line continues its header",
         "HTTP/1.1 200 OK\r\nA: b\r\n  more\r\n\tand more \r\nC: d\r\n\r\n",
         {"ok reply HTTP/1.1|200|a=b more and more|c=d"}},
        {"chunked in any case, extension ignored",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: ChUnKeD\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n",
         {"ok reply HTTP/1.1|200|transfer-encoding=ChUnKeD|body=hello"}},
        {"chunks concatenate", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\na\r\n0123456789\r\n0\r\n\r\n",
         {"ok reply HTTP/1.1|200|transfer-encoding=chunked|body=abc0123456789"}},
        {"trailer lines are dropped",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n"
         "GET /next HTTP/1.0\r\n\r\n",
         {"ok reply HTTP/1.1|200|transfer-encoding=chunked|body=hi", "ok request GET|/next|HTTP/1.0"}},
        {"trailing white space after chunked is no part of the value",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked \r\n\r\n2 ; x\r\nhi\r\n0\r\n\r\n",
         {"ok request POST|/a|HTTP/1.1|transfer-encoding=chunked|body=hi"}},
        {"repeated equal lengths", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
         {"ok request POST|/a|HTTP/1.1|content-length=1|content-length=1|body=x"}},
        {"zero length", "POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {"ok request POST|/a|HTTP/1.1|content-length=0"}},
        {"pipelined requests", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET /3 RTSP/1.0\r\n\r\n",
         {"ok request GET|/1|HTTP/1.1", "ok request GET|/2|HTTP/1.1|content-length=1|body=x",
          "ok request GET|/3|RTSP/1.0"}},
        {"bytes above 127 in a value", "GET / HTTP/1.1\r\nX: \xc3\xa9\r\n\r\n", {"ok request GET|/|HTTP/1.1|x=\xc3\xa9"}},
        {"extra start-line fields are ignored", "OPTIONS * RTSP/1.0 extra\r\nCSeq: 1\r\n\r\n",
         {"ok request OPTIONS|*|RTSP/1.0|cseq=1"}},
        {"one empty line before a request", "\r\nGET / HTTP/1.1\r\n\r\n", {"ok request GET|/|HTTP/1.1"}},
        {"one LF before an RTSP request", "\nOPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
         {"ok request OPTIONS|*|RTSP/1.0|cseq=1"}},
        {"the CRLF an old client adds after a body, then the next request",
         "POST /a HTTP/1.1\r\nContent-Length: 1\r\n\r\nx\r\nGET /b HTTP/1.1\r\n\r\n",
         {"ok request POST|/a|HTTP/1.1|content-length=1|body=x", "ok request GET|/b|HTTP/1.1"}},
        {"two empty lines, each counted anew per message",
         "\r\n\nGET /1 HTTP/1.1\r\n\r\n\n\r\nGET /2 HTTP/1.1\r\n\r\n",
         {"ok request GET|/1|HTTP/1.1", "ok request GET|/2|HTTP/1.1"}},
    };
    return cases;
}

TEST(HttpReader, AcceptsTheValidTable) {
    for (const auto& c : valid_cases()) EXPECT_EQ(read_all(c.bytes), c.results) << c.name;
}

// Without a body the message must be complete on the LF of the blank line. A reader that waited
// for one more byte would hold back the answer until the peer sent something else. Here the input
// is 16 + 9 + 2 = 27 bytes, so the index is 26.
TEST(HttpReader, CompletesAtTheLastByte) {
    httprtsp::httprtsp_message_format f;
    const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    // Starts as the opposite of what is expected, so that an input without any result fails the
    // check too.
    bool ok = false;
    EXPECT_EQ(result_at(f, get, &ok), static_cast<long>(get.size() - 1));
    EXPECT_TRUE(ok);
}

// Each malformed input fails, and at the byte given.
TEST(HttpReader, RejectsTheInvalidTable) {
    // fails_at is a zero-based index and shows when a rule is applied. In "GET /a" the CR at 6
    // ends the line one field short. A bad Content-Length is refused only at the end of the header
    // section: 16 bytes of request line, 21 of header, then CR at 37 and LF at 38. Chunk sizes are
    // judged at the LF of their own line: after a 47-byte head the nine digits of 100000000 fill
    // 47 to 55, and the LF is at 57.
    struct {
        const char* name;
        std::string bytes;
        long fails_at;
    } cases[] = {
        {"two fields", "GET /a\r\n\r\n", 6},
        {"three empty lines before the start line", "\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", 4},
        {"three LFs before the start line", "\n\n\nGET / HTTP/1.1\r\n\r\n", 2},
        {"CR without LF before the start line", "\rGET / HTTP/1.1\r\n\r\n", 1},
        {"two CRs before the start line", "\r\rGET / HTTP/1.1\r\n\r\n", 1},
        {"space on the line before the start line", "\r\n GET / HTTP/1.1\r\n\r\n", 2},
        {"short start line, header follows", "GET /\r\nHost: a\r\n\r\n", 7},
        {"short start line, blank line", "ABCDE\r\n\r\n", 8},
        {"SP before any header", "GET / HTTP/1.1\r\n A: b\r\n\r\n", 16},
        {"letters as length", "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 38},
        {"letter in a status", "HTTP/1.1 2x0 OK\r\n\r\n", 15},
        {"separator first", "/GET / HTTP/1.1\r\n\r\n", 0},
        {"LF alone ends no start line", "GET / HTTP/1.1\n\r\n", 14},
        {"byte above 127 in the start line", "GET /\xff HTTP/1.1\r\n\r\n", 5},
        {"negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n", 50},
        {"chunk size beyond 32 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\n", 57},
        // A request line with a doubled space would make the target the protocol.
        {"doubled space in a request line", "GET  /fixed HTTP/1.1\r\n\r\n", 20},
        {"protocol that is neither HTTP nor RTSP", "GET / /fixed\r\n\r\n", 12},
        // Framing that two readers could take differently (request smuggling shapes).
        {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 65},
        {"length with a sign", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", 38},
        {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 56},
        {"another coding before chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 52},
        {"two codings headers", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         74},
        {"folded line in a request", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 22},
        {"chunk size that is no number", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 50},
        {"chunk size with trailing text", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5 x\r\n", 51},
        {"chunk data longer than its size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", 51},
    };
    for (const auto& c : cases) {
        httprtsp::httprtsp_message_format f;
        // Must start as true: if the reader gave no result, the untouched value makes the check
        // for false fail along with the index.
        bool ok = true;
        long at = result_at(f, c.bytes, &ok);
        EXPECT_EQ(at, c.fails_at) << c.name;
        EXPECT_FALSE(ok) << c.name;
    }
}

// A source pushes its new SDP as "ANNOUNCE  RTSP/1.0" (no target) on a receiver's own
// connection: read whole, target empty, while a doubled space elsewhere stays refused.
TEST(HttpReader, RequestWithoutATargetIsAnAnnounce) {
    httprtsp::httprtsp_message_format f;
    // The two spaces enclose an empty target, so the line still splits into three fields. The body
    // "v=0" with its CRLF is 5 bytes, matching the declared length, and the message must end on
    // its last byte.
    const std::string announce = "ANNOUNCE  RTSP/1.0\r\nContent-Length: 5\r\n\r\nv=0\r\n";
    bool ok = false;
    EXPECT_EQ(result_at(f, announce, &ok), static_cast<long>(announce.size() - 1));
    ASSERT_TRUE(ok);
    // The reader holds the message through a base pointer; the cast yields null if it had taken
    // the line for a reply, and the assertion stops the test before the fields are read.
    auto r = std::dynamic_pointer_cast<httprtsp::request>(f.msg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "ANNOUNCE");
    EXPECT_EQ(r->uri, "");
    EXPECT_EQ(r->protocol, "RTSP/1.0");
}

// "GET /" takes indexes 0 to 4 and its CRLF 5 and 6, so the refusal falls on the "H" of the next
// line. Code that handles a failure must therefore expect msg to be null.
TEST(HttpReader, ShortStartLineCreatesNoMessage) {
    httprtsp::httprtsp_message_format f;
    EXPECT_EQ(result_at(f, "GET /\r\nHost: a\r\n"), 7);
    EXPECT_FALSE(f.msg);
}

// The value -1 reaches the log as an unsigned 32-bit number, 2^32 - 1 = 4294967295. The capture is
// set up before the read so that it is in place when the line is logged.
TEST(HttpReader, NegativeLengthFailsAfterLogging) {
    test::syslog_capture sys;
    EXPECT_EQ(read_all("GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"), std::vector<std::string>{"bad"});
    EXPECT_NE(sys.text().find("Could not allocate enough memory (4294967295) for message body.\n"), std::string::npos);
}

// Counterpart of the short start line above: once the start line has been read, a failure in the
// headers leaves msg set, and the protocol can still be read from it. The failing byte here is the
// control character 0x01 where a header name would begin.
TEST(HttpReader, PartialMessageStaysAfterFailure) {
    httprtsp::httprtsp_message_format f;
    bool ok = true;
    result_at(f, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\x01", &ok);
    ASSERT_TRUE(f.msg);
    EXPECT_EQ(f.msg->protocol, "RTSP/1.0");
}

// Every valid message, and all of them back to back, split at every offset and byte by
// byte, reads to the same results.
TEST(HttpReader, GrindEverySplit) {
    // Joining all cases into one stream also checks that nothing of one message, such as its
    // length, its coding or its count of leading empty lines, carries over into the next.
    std::string all;
    std::vector<std::string> all_results;
    for (const auto& c : valid_cases()) {
        all += c.bytes;
        all_results.insert(all_results.end(), c.results.begin(), c.results.end());
    }
    std::vector<reader_case> inputs = valid_cases();
    inputs.push_back({"all", all, all_results});
    for (const auto& c : inputs) {
        // Runs from 0 up to and including the size, so an empty first piece and an empty second
        // piece are both covered. Each cut needs its own reader, since a failed one would spoil
        // the cuts that follow.
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            httprtsp::httprtsp_message_format f;
            // Stops at the first wrong cut; the offset in the message tells where the reader lost
            // its state.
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

// 2147483647 is the largest signed 32-bit value, so it parses as a number and only the limit can
// refuse it. The refusal must come on the last byte of the head, before any body exists.
TEST(HttpReaderLimits, HugeContentLengthFailsWithoutAllocating) {
    httprtsp::httprtsp_message_format f;
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\n";
    bool ok = true;
    EXPECT_EQ(result_at(f, head, &ok), static_cast<long>(head.size() - 1));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(f.msg->body);
    EXPECT_EQ(f.failure_status, 413);  // too long, not malformed
}

// A length equal to the limit is still accepted, so the bound is inclusive. The result is -1
// because the body is yet to come, and the capacity shows that a declared length alone does not
// make the reader reserve all of it.
TEST(HttpReaderLimits, AllowedLengthReservesOnlyAStepAhead) {
    httprtsp::httprtsp_message_format f;
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(limits::http_max_body) + "\r\n\r\n";
    EXPECT_EQ(result_at(f, head), -1);
    ASSERT_TRUE(f.msg->body);
    EXPECT_LE(f.msg->body->capacity(), limits::body_reserve_step);
}

// fails_before is an upper bound, not an exact index: the reader has to give up near its limit
// instead of storing the whole 1 MiB value. The added 64 and 200 leave room for the bytes ahead of
// the long part.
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
             // The loop includes the limit itself and so writes one header more than allowed. This
             // case has no bound on the index (npos), because only the count is under test.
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
        // Has to stop the test here, since -1 converted to size_t would be a huge number in the
        // comparison below.
        ASSERT_NE(at, -1) << c.name;
        EXPECT_FALSE(ok) << c.name;
        EXPECT_LT(static_cast<std::size_t>(at), c.fails_before) << c.name;
    }
}

// Each chunk alone is within bounds; only their sum breaks the limit, so the reader has to check
// the running total before it adds data.
TEST(HttpReaderLimits, ChunkedBodyIsBoundedInTotal) {
    httprtsp::httprtsp_message_format f;
    std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    EXPECT_EQ(result_at(f, head), -1);
    const std::string piece(1 << 20, 'p');
    char size_line[32];
    // Chunk sizes are hexadecimal: 1 MiB, 1048576 bytes, is written as "100000".
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    bool failed = false;
    // Goes one piece past the limit, so a correct reader must have refused by then, and a reader
    // that never refuses still lets the loop end. A result that is ok does not count as a failure.
    for (std::size_t sent = 0; sent <= limits::http_max_body + piece.size() && !failed; sent += piece.size()) {
        bool ok = true;
        failed = result_at(f, size_line + piece + "\r\n", &ok) != -1 && !ok;
    }
    EXPECT_TRUE(failed);
    EXPECT_LE(f.msg->body->size(), limits::http_max_body);
    EXPECT_EQ(f.failure_status, 413);
}

// Feeds bytes until a result, counting how often the body under construction changed its
// capacity (each change copies the body); returns the index of the result's byte or -1.
long result_counting_growth(httprtsp::message_format& f, const std::string& bytes, std::size_t& growths,
                            bool* ok = nullptr) {
    // Both msg and its body may still be null at this point, which counts as capacity 0; the first
    // allocation is therefore counted as a growth.
    std::size_t capacity = f.msg && f.msg->body ? f.msg->body->capacity() : 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto r = f.consume(bytes[i]);
        // Returns before the capacities are compared, so a change made by the very last byte is
        // not counted.
        if (!indeterminate(r)) {
            if (ok) *ok = static_cast<bool>(r);
            return static_cast<long>(i);
        }
        const std::size_t now = f.msg && f.msg->body ? f.msg->body->capacity() : 0;
        if (now != capacity) ++growths;
        capacity = now;
    }
    return -1;
}

// Guards against reserving exactly what each chunk needs, which would copy the body up to 20000
// times. With doubling from 1, 15 steps reach 32768, and a factor of 1.5 needs about 25, so 40
// allows for either way of growing.
TEST(HttpReaderLimits, TinyChunksGrowTheBodyGeometrically) {
    constexpr std::size_t chunks = 20000;
    std::string in = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t i = 0; i < chunks; ++i) in += "1\r\nc\r\n";
    in += "0\r\n\r\n";
    httprtsp::httprtsp_message_format f;
    std::size_t growths = 0;
    bool ok = false;
    EXPECT_EQ(result_counting_growth(f, in, growths, &ok), static_cast<long>(in.size() - 1));
    EXPECT_TRUE(ok);
    EXPECT_EQ(f.msg->body->size(), chunks);
    EXPECT_LE(growths, 40u) << "the body was copied once per chunk";
}

// The chunk-size lines (extensions included) count toward the body's limit: one byte of data
// per kilobyte of extension is refused once the framing reaches the limit.
TEST(HttpReaderLimits, ChunkFramingCountsTowardTheBodyLimit) {
    // With "1;x=" in front the size line has four characters fewer than http_max_chunk_line, so
    // the limit on a single line is not what refuses it. A whole chunk comes to
    // http_max_chunk_line + 1 bytes, of which one is data.
    const std::string extension(limits::http_max_chunk_line - 8, 'e');
    const std::string chunk = "1;x=" + extension + "\r\nc\r\n";
    httprtsp::httprtsp_message_format f;
    EXPECT_EQ(result_at(f, "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"), -1);
    std::size_t sent = 0;
    bool ok = true;
    long at = -1;
    // The second condition ends the loop when the framing is not counted at all; the assertion
    // after it then reports how much was taken.
    while (at == -1 && sent <= 2 * limits::http_max_body) {
        at = result_at(f, chunk, &ok);
        // Counts the whole chunk while there is no result, and otherwise only the bytes up to and
        // including the one that gave it.
        sent += at == -1 ? chunk.size() : static_cast<std::size_t>(at) + 1;
    }
    ASSERT_NE(at, -1) << "framing of " << sent << " bytes taken";
    EXPECT_FALSE(ok);
    EXPECT_EQ(f.failure_status, 413);
    EXPECT_LE(sent, limits::http_max_body + chunk.size());
    // Shows that the framing brought the refusal about: the data itself is still far below the
    // limit.
    EXPECT_LT(f.msg->body->size(), limits::http_max_body / 512);
}

}  // namespace

namespace {

// Readers sharing one budget: room for a body is charged while the body arrives and given
// back when the message is taken; past the budget a body is refused with 503.
TEST(HttpReaderLimits, SharedBudgetBoundsBodiesUnderConstruction) {
    // Room for two and a half steps: the first reader takes two, and the half that remains is too
    // little for the step the second one asks for.
    auto budget = std::make_shared<httprtsp::body_budget>(2 * limits::body_reserve_step + limits::body_reserve_step / 2);
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(limits::http_max_body) + "\r\n\r\n";
    const std::string step(limits::body_reserve_step, 'b');
    httprtsp::httprtsp_message_format a, b;
    a.budget = b.budget = budget;
    EXPECT_EQ(result_at(a, head + step + step), -1);  // room grows with what arrived
    EXPECT_EQ(budget->used(), 2 * limits::body_reserve_step);
    bool ok = true;
    // The second reader is refused at the end of its head, before any of its body arrives. The
    // status is 503 and not 413, because the length itself is allowed and only the shared room is
    // lacking.
    EXPECT_EQ(result_at(b, head, &ok), static_cast<long>(head.size() - 1));
    EXPECT_FALSE(ok);
    EXPECT_EQ(b.failure_status, 503);
    // A reset puts the status back to 400, the value for malformed input, so an earlier 503 is not
    // reported for a later message. It also makes the reader usable again, as the small bodies
    // below show.
    b.reset();
    EXPECT_EQ(b.failure_status, 400);
    a.reset();
    EXPECT_EQ(budget->used(), 0u);
    // A small body fits again and is given back once complete; so is a chunked one, and a
    // reader that goes away gives back what it held.
    EXPECT_EQ(feed(b, {"POST /y HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"}).size(), 1u);
    EXPECT_EQ(feed(b, {"POST /y HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"}).size(), 1u);
    EXPECT_EQ(budget->used(), 0u);
    {
        httprtsp::websocket_message_format ws;
        ws.budget = budget;
        // The length 8 has to be given, as the literal contains a zero byte that would end it
        // early. 0x81 starts a final text frame, 0xfe says masked with a 16-bit length, 0x0100 is
        // 256, and four bytes of mask follow. Only 3 payload bytes arrive, yet the full 256 are
        // charged.
        EXPECT_EQ(result_at(ws, std::string("\x81\xfe\x01\x00\x01\x02\x03\x04", 8) + "abc"), -1);
        EXPECT_EQ(budget->used(), 256u);
    }
    // The frame was never completed or reset, so it is the reader's destruction at the end of the
    // block that returns the 256 bytes.
    EXPECT_EQ(budget->used(), 0u);
}

// The flag is read after the head alone, when the result is still open. The expectation is matched
// in any case, and both a length and chunked coding count as a body to come; an HTTP/1.0 request
// never sets the flag here.
TEST(HttpReader, ContinueIsExpectedOnlyWhileAnHttp11BodyIsToCome) {
    struct {
        const char* head;
        bool expected;
    } cases[] = {
        {"POST /x HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n", true},
        {"POST /x HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"POST /x HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false},
        {"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        httprtsp::httprtsp_message_format f;
        EXPECT_EQ(result_at(f, c.head), -1) << c.head;
        EXPECT_EQ(f.continue_expected, c.expected) << c.head;
        // The flag belongs to one message; without clearing it, the next request on the same
        // reader would seem to ask for a 100 reply as well.
        f.reset();
        EXPECT_FALSE(f.continue_expected);
    }
    httprtsp::httprtsp_message_format f;
    bool ok = false;
    // With length 0 the message is complete at the blank line, so there is nothing left for the
    // peer to wait with.
    EXPECT_NE(result_at(f, "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", &ok), -1);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(f.continue_expected);
}

}  // namespace
