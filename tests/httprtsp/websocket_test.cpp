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

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

std::string masked(const std::string& payload, const unsigned char key[4]) {
    std::string out;
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return out;
}

std::vector<std::string> read_frames(const std::vector<std::string>& pieces) {
    httprtsp::websocket_message_format f;
    return test::feed(f, pieces);
}

struct frame_case {
    const char* name;
    std::string bytes;
    std::vector<std::string> results;
};

const std::vector<frame_case>& valid_frames() {
    static const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    static const std::vector<frame_case> cases = {
        {"unmasked", bytes({0x81, 0x05}) + "Hello", {"ok request |||body=Hello"}},
        {"masked", bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d}) + masked("Hello", key), {"ok request |||body=Hello"}},
        {"empty unmasked then empty masked then text",
         bytes({0x81, 0x00, 0x81, 0x80, 1, 2, 3, 4, 0x81, 0x01}) + "z",
         {"ok request |||body=", "ok request |||body=", "ok request |||body=z"}},
        {"close frame is a message", bytes({0x88, 0x00}), {"ok request |||body="}},
        {"16-bit length", bytes({0x81, 0x7e, 0x01, 0x00}) + std::string(256, 'q'),
         {"ok request |||body=" + std::string(256, 'q')}},
        {"64-bit length", bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0x01, 0x01}) + std::string(257, 'b'),
         {"ok request |||body=" + std::string(257, 'b')}},
    };
    return cases;
}

TEST(WebSocketReader, ReadsTheValidTable) {
    for (const auto& c : valid_frames()) EXPECT_EQ(read_frames({c.bytes}), c.results) << c.name;
}

TEST(WebSocketReader, EmptyFramesCompleteAtTheirLastHeaderByte) {
    httprtsp::websocket_message_format f;
    EXPECT_TRUE(indeterminate(f.consume(static_cast<char>(0x81))));
    EXPECT_TRUE(static_cast<bool>(f.consume(0x00)));
    f.reset();
    for (int b : {0x81, 0x80, 1, 2, 3}) EXPECT_TRUE(indeterminate(f.consume(static_cast<char>(b))));
    EXPECT_TRUE(static_cast<bool>(f.consume(4)));
}

TEST(WebSocketReader, FragmentFailsAtItsFirstByte) {
    test::syslog_capture sys;
    httprtsp::websocket_message_format f;
    auto r = f.consume(0x01);
    EXPECT_FALSE(indeterminate(r));
    EXPECT_FALSE(static_cast<bool>(r));
    EXPECT_NE(sys.text().find("fragmented frame not supported (opcode=0x1)\n"), std::string::npos);
}

TEST(WebSocketReader, HugeFrameFailsWithBoundedMemory) {
    struct {
        const char* name;
        std::string header;
    } cases[] = {
        {"2^63 bytes", bytes({0x81, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0})},
        {"2^64-1 masked", bytes({0x81, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
        {"one over the limit", [] {
             std::uint64_t n = tools::limits::websocket_max_frame + 1;
             std::string h = bytes({0x81, 0x7f});
             for (int s = 56; s >= 0; s -= 8) h.push_back(static_cast<char>((n >> s) & 0xff));
             return h;
         }()},
    };
    for (const auto& c : cases) {
        httprtsp::websocket_message_format f;
        for (std::size_t i = 0; i + 1 < c.header.size(); ++i)
            ASSERT_TRUE(indeterminate(f.consume(c.header[i]))) << c.name;
        auto r = f.consume(c.header.back());
        EXPECT_FALSE(indeterminate(r)) << c.name;
        EXPECT_FALSE(static_cast<bool>(r)) << c.name;
        EXPECT_LE(f.msg->body->capacity(), tools::limits::body_reserve_step);
    }
    // The largest allowed frame reserves only a step ahead of its bytes.
    httprtsp::websocket_message_format f;
    std::uint64_t n = tools::limits::websocket_max_frame;
    std::string h = bytes({0x81, 0x7f});
    for (int s = 56; s >= 0; s -= 8) h.push_back(static_cast<char>((n >> s) & 0xff));
    for (char b : h) ASSERT_TRUE(indeterminate(f.consume(b)));
    EXPECT_LE(f.msg->body->capacity(), tools::limits::body_reserve_step);
}

TEST(WebSocketReader, GrindEverySplit) {
    std::string all;
    std::vector<std::string> all_results;
    for (const auto& c : valid_frames()) {
        all += c.bytes;
        all_results.insert(all_results.end(), c.results.begin(), c.results.end());
    }
    auto inputs = valid_frames();
    inputs.push_back({"all", all, all_results});
    for (const auto& c : inputs) {
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut)
            ASSERT_EQ(read_frames({c.bytes.substr(0, cut), c.bytes.substr(cut)}), c.results) << c.name << " " << cut;
        std::vector<std::string> one;
        for (char b : c.bytes) one.emplace_back(1, b);
        EXPECT_EQ(read_frames(one), c.results) << c.name;
    }
}

TEST(WebSocketWriter, HeaderSizesAndNoBody) {
    struct {
        std::size_t length;
        std::string header;
    } cases[] = {
        {0, bytes({0x81, 0x00})},
        {125, bytes({0x81, 125})},
        {126, bytes({0x81, 0x7e, 0x00, 0x7e})},
        {65535, bytes({0x81, 0x7e, 0xff, 0xff})},
        {65536, bytes({0x81, 0x7f, 0, 0, 0, 0, 0, 0x01, 0, 0})},
    };
    for (const auto& c : cases) {
        httprtsp::websocket_message_format f;
        auto r = std::make_shared<httprtsp::reply>();
        r->protocol = "HTTP/1.1";
        r->add_header("X", "not written");
        r->content(std::make_shared<std::vector<char>>(c.length, 'd'));
        EXPECT_EQ(test::wire(f.format(r)), c.header + std::string(c.length, 'd')) << c.length;
    }
    httprtsp::websocket_message_format f;
    EXPECT_TRUE(f.format(std::make_shared<httprtsp::reply>()).empty());
}

TEST(WebSocketWriter, WrittenFrameReadsBack) {
    httprtsp::websocket_message_format writer, reader;
    auto r = std::make_shared<httprtsp::request>();
    r->content(std::string(70000, 'r'));
    const std::string frame = test::wire(writer.format(r));
    EXPECT_EQ(test::feed(reader, {frame}), std::vector<std::string>{"ok request |||body=" + std::string(70000, 'r')});
}

}  // namespace
