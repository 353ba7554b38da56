/*
 * Drives the WebSocket reader with hand-built client frames and compares the writer's output byte
 * by byte. Frames pass through consume_some(), and run() turns each result into a short string for
 * comparison with tables of valid and malformed input. The valid table is used twice, once read
 * whole and once cut in two at many places. The reader has to be reset after each true or false
 * result before it gets more bytes, while an answer that comes with an indeterminate result is
 * taken and cleared as reading goes on.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httprtsp/message_format.h"
#include "tools/limits.h"
#include "wire_util.h"

namespace {

using boost::logic::indeterminate;

// Takes ints so that values above 0x7f need no cast at the call, and keeps zero bytes, which would
// end a string made from a plain literal.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// One client frame: the first byte as given, the payload masked with a fixed key unless
// told otherwise, the length in its shortest form.
std::string frame(int first, const std::string& payload, bool masked = true) {
    static const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string f(1, static_cast<char>(first));
    const int mask_bit = masked ? 0x80 : 0;
    const std::uint64_t n = payload.size();
    // The seven-bit length field holds up to 125 itself; 126 and 127 announce a 16-bit or 64-bit
    // length after it. A masked payload of 256 bytes thus starts its length with 0xfe, 0x01, 0x00.
    if (n <= 125) {
        f.push_back(static_cast<char>(mask_bit | n));
    } else if (n <= 65535) {
        f += bytes({mask_bit | 126, static_cast<int>(n >> 8), static_cast<int>(n & 0xff)});
    } else {
        f.push_back(static_cast<char>(mask_bit | 127));
        // Highest byte first: 65537 becomes 0, 0, 0, 0, 0, 1, 0, 1.
        for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xff));
    }
    if (!masked) return f + payload;
    f.append(reinterpret_cast<const char*>(key), 4);
    // The key index starts at zero again in each frame, so a fragment is masked without regard to
    // the length of the one before it.
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return f;
}

// The code goes high byte first, so 1000 becomes 0x03, 0xe8.
std::string close_payload(int code, const std::string& reason = "") {
    return bytes({code >> 8, code & 0xff}) + reason;
}

// Feeds the bytes as the connection does and describes what comes out: "text <body>" for
// a message, "pong <payload>" for an answer read on, and at the end "echo <code>" (the
// peer closed) or "close <code>" (its fault). Reading stops at the end, as the connection's does.
std::vector<std::string> run(httprtsp::websocket_message_format& f, const std::string& in) {
    std::vector<std::string> out;
    // Bytes 0 and 1 of a close frame are its header, 2 and 3 the code; a frame of fewer than four
    // bytes carries no code. The unsigned casts matter: in 1002 the low byte is 0xea, which would
    // turn negative where char is signed.
    auto code_of = [](const httprtsp::message& m) {
        const std::string w = test::wire(m.to_buffers());
        return w.size() >= 4 ? std::to_string((static_cast<unsigned char>(w[2]) << 8) | static_cast<unsigned char>(w[3]))
                             : std::string("none");
    };
    for (std::size_t i = 0; i < in.size();) {
        // Starting at 1 keeps the loop moving even if the call leaves the count untouched.
        std::size_t used = 1;
        boost::logic::tribool r = f.consume_some(in.data() + i, in.size() - i, used);
        i += used;
        if (indeterminate(r)) {
            // An answer beside an indeterminate result is a reply to send while the message is
            // still being read. It is cleared here, or the next pass would report it again.
            // Cutting two bytes removes the whole header, because a control frame has at most 125
            // bytes of payload and so no extended length.
            if (f.answer) {
                const std::string w = test::wire(f.answer->to_buffers());
                out.push_back((static_cast<unsigned char>(w[0]) == 0x8a ? "pong " : "other ") + w.substr(2));
                f.answer.reset();
            }
            continue;
        }
        if (r) {
            out.push_back("text " + std::string(f.msg->body->begin(), f.msg->body->end()));
            f.reset();
            continue;
        }
        // A false result ends the session. The answer and closed_by_peer describe that end, so
        // they are read before the reset.
        out.push_back(f.answer ? (f.closed_by_peer ? "echo " : "close ") + code_of(*f.answer) : "no answer");
        f.reset();
        return out;
    }
    return out;
}

// Uses a new reader for each input, so a half-read message of one case cannot reach the next.
std::vector<std::string> run(const std::string& in) {
    httprtsp::websocket_message_format f;
    return run(f, in);
}

using results = std::vector<std::string>;

struct frame_case {
    const char* name;
    std::string bytes;
    results expected;
};

// A Bayeux handshake, the kind of text a malformed frame carries in the table below: none
// of it may come out as a message.
const std::string handshake = R"([{"channel":"/meta/handshake","version":"1.0"}])";

// Built once, on the first call, and shared by the tests that walk it. The rows with a close frame
// put it last or follow it with text that must not come out, which shows that reading stops there.
const std::vector<frame_case>& valid_frames() {
    static const std::string euro = "\xe2\x82\xac";
    static const std::vector<frame_case> cases = {
        {"one masked text frame", frame(0x81, "Hello"), {"text Hello"}},
        {"empty text frame, then another", frame(0x81, "") + frame(0x81, "z"), {"text ", "text z"}},
        {"16-bit length", frame(0x81, std::string(256, 'q')), {"text " + std::string(256, 'q')}},
        {"64-bit length", frame(0x81, std::string(65537, 'b')), {"text " + std::string(65537, 'b')}},
        {"fragments reassembled", frame(0x01, "[{\"ch") + frame(0x00, "annel\":") + frame(0x80, "\"/x\"}]"),
         {"text [{\"channel\":\"/x\"}]"}},
        {"empty fragments", frame(0x01, "") + frame(0x00, "a") + frame(0x80, ""), {"text a"}},
        {"ping between fragments answered at once", frame(0x01, "ab") + frame(0x89, "p!") + frame(0x80, "cd"),
         {"pong p!", "text abcd"}},
        {"empty ping, unsolicited pong", frame(0x89, "") + frame(0x8a, "ignored") + frame(0x81, "after"),
         {"pong ", "text after"}},
        {"ping of 125 bytes", frame(0x89, std::string(125, 'P')), {"pong " + std::string(125, 'P')}},
        {"UTF-8 character split across fragments", frame(0x01, "1 " + euro.substr(0, 1)) + frame(0x80, euro.substr(1)),
         {"text 1 " + euro}},
        {"close with a code: echoed", frame(0x88, close_payload(1000, "bye")) + frame(0x81, "never read"),
         {"echo 1000"}},
        {"close with a private code", frame(0x88, close_payload(4000)), {"echo 4000"}},
        {"close without a code: empty close", frame(0x88, ""), {"echo none"}},
    };
    return cases;
}

TEST(WebSocketReader, ReadsTheValidTable) {
    for (const auto& c : valid_frames()) EXPECT_EQ(run(c.bytes), c.expected) << c.name;
}

TEST(WebSocketReader, GrindEverySplit) {
    // Whatever the reads cut, the same messages come out (pongs and closes aside).
    for (const auto& c : valid_frames()) {
        // The expected texts are rewritten into the form feed() returns. The three bars come from
        // an empty method, URI and protocol: two separate those fields and the third opens the
        // body part.
        results texts;
        for (const auto& e : c.expected)
            if (e.rfind("text ", 0) == 0) texts.push_back("ok request |||body=" + e.substr(5));
        // Every cut of the short inputs; of the long ones, those in and near the headers.
        const std::size_t every = c.bytes.size() < 600 ? c.bytes.size() : 16;
        // Inputs under 600 bytes are cut at each position. The frame with 65537 bytes of payload
        // is 65551 bytes long, so after cuts 0 to 15 it goes on at 16, 8210 and so forth in steps
        // of 8194, which keeps the test short.
        for (std::size_t cut = 0; cut <= c.bytes.size(); cut += cut < every ? 1 : 1 + c.bytes.size() / 8) {
            httprtsp::websocket_message_format f;
            results got;
            // At the first and last cut one piece is empty and feed() passes over it, so the input
            // read in one go is covered too.
            for (const auto& r : test::feed(f, {c.bytes.substr(0, cut), c.bytes.substr(cut)})) {
                if (r == "bad") break;  // a close: the connection reads no further
                got.push_back(r);
            }
            ASSERT_EQ(got, texts) << c.name << " cut at " << cut;
        }
    }
}

// Every row breaks one rule of RFC 6455 (the section is named) and is answered with the
// close code of the rule; nothing of the frame comes out as a message.
TEST(WebSocketReader, MalformedFramesEndTheSessionWithTheirCode) {
    // The text cut short has no wrong byte in it, so it can be refused only once the message is
    // known to end. The other rows contain a byte or sequence that is invalid wherever it stands.
    const std::string invalid_utf8[] = {
        "\xc0\xaf",          // overlong "/"
        "\xed\xa0\x80",      // a UTF-16 surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "ok \xe2\x82",       // cut short at the end of the message
        "\xff",
    };
    // The first byte combines the final-fragment bit 0x80, the reserved bits 0x40, 0x20 and 0x10,
    // and the opcode: 0xc1 is a final text frame with RSV1 set. Most rows break one rule in an
    // otherwise proper frame, so that the close code can be traced to that rule.
    std::vector<frame_case> cases = {
        {"5.2 RSV1 set without an extension", frame(0xc1, handshake), {"close 1002"}},
        {"5.2 RSV2 set without an extension", frame(0xa1, handshake), {"close 1002"}},
        {"5.2 RSV3 set without an extension", frame(0x91, handshake), {"close 1002"}},
        {"5.2 reserved data opcode 0x3", frame(0x83, handshake), {"close 1002"}},
        {"5.2 reserved control opcode 0xB", frame(0x8b, ""), {"close 1002"}},
        {"5.6 binary frame (Bayeux is text)", frame(0x82, handshake), {"close 1002"}},
        {"5.1 unmasked client frame", frame(0x81, handshake, false), {"close 1002"}},
        {"5.1 unmasked close frame", frame(0x88, close_payload(1000), false), {"close 1002"}},
        {"5.4 continuation without a message", frame(0x80, handshake), {"close 1002"}},
        {"5.4 text frame inside a fragmented message", frame(0x01, "[") + frame(0x81, handshake), {"close 1002"}},
        {"5.5 fragmented ping", frame(0x09, "p") + frame(0x80, "q"), {"close 1002"}},
        {"5.5 fragmented close", frame(0x08, close_payload(1000)), {"close 1002"}},
        {"5.5 ping over 125 bytes", frame(0x89, std::string(126, 'P')), {"close 1002"}},
        {"5.5 close over 125 bytes", frame(0x88, close_payload(1000, std::string(124, 'r'))), {"close 1002"}},
        {"5.5.1 close with a one-byte body", frame(0x88, "\x03"), {"close 1002"}},
        {"7.4.1 close code 1005 is never sent", frame(0x88, close_payload(1005)), {"close 1002"}},
        {"7.4.1 close code 1006 is never sent", frame(0x88, close_payload(1006)), {"close 1002"}},
        {"7.4.2 close code 999 is not defined", frame(0x88, close_payload(999)), {"close 1002"}},
        {"7.4.2 close code 2000 is reserved", frame(0x88, close_payload(2000)), {"close 1002"}},
        {"5.5.1 close reason not UTF-8", frame(0x88, close_payload(1000, "\xc0\xaf")), {"close 1007"}},
        {"5.2 64-bit length with its top bit set", bytes({0x81, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 5}), {"close 1002"}},
        {"8.1 invalid UTF-8 split across fragments", frame(0x01, "\xe2") + frame(0x80, "\x28\xa1"), {"close 1007"}},
        {"7.4.1 a frame over the message limit", [] {
             // Only the length header is built, one byte over the limit. The reader has to refuse
             // the announced length itself; if it waited for the payload, no close would come out.
             std::string h = bytes({0x81, 0xff});
             const std::uint64_t n = tools::limits::websocket_max_message + 1;
             for (int s = 56; s >= 0; s -= 8) h.push_back(static_cast<char>((n >> s) & 0xff));
             return h;
         }(),
         {"close 1009"}},
        {"7.4.1 fragments over the message limit", [] {
             // Just under the limit in one fragment, then two bytes more.
             std::string h = bytes({0x01, 0xff});
             // Each fragment is within the limit by itself. With a limit of L the first holds L -
             // 1 bytes and the second adds 2, so the sum of L + 1 is what must draw the close.
             const std::uint64_t n = tools::limits::websocket_max_message - 1;
             for (int s = 56; s >= 0; s -= 8) h.push_back(static_cast<char>((n >> s) & 0xff));
             h += bytes({0, 0, 0, 0}) + std::string(n, 'x');
             return h + frame(0x80, "yz");
         }(),
         {"close 1009"}},
    };
    for (const auto& text : invalid_utf8)
        cases.push_back({"8.1 text not UTF-8", frame(0x81, text), {"close 1007"}});
    for (const auto& c : cases) {
        // A valid message before the bad frame still comes out; nothing after it does.
        results expected = {"text before"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(run(frame(0x81, "before") + c.bytes + frame(0x81, handshake)), expected) << c.name;
    }
}

TEST(WebSocketReader, RoomIsBoundedWhateverTheAnnouncedLength) {
    // The largest allowed message reserves only a step ahead of its bytes.
    httprtsp::websocket_message_format f;
    std::string h = bytes({0x81, 0xff});
    const std::uint64_t n = tools::limits::websocket_max_message;
    for (int s = 56; s >= 0; s -= 8) h.push_back(static_cast<char>((n >> s) & 0xff));
    // Ten header bytes and four key bytes, but no payload yet. The length equals the limit and is
    // therefore allowed, so each byte must leave the reader waiting for more.
    for (char b : h + bytes({1, 2, 3, 4})) ASSERT_TRUE(indeterminate(f.consume(b)));
    // If the reader trusted the announced length, these 14 bytes would make it reserve the full
    // message size at once.
    EXPECT_LE(f.msg->body->capacity(), tools::limits::body_reserve_step);
    EXPECT_EQ(f.reading_phase(), httprtsp::message_format::phase::body);
    // Between the fragments of a message the reader is still in its body, not idle.
    httprtsp::websocket_message_format g;
    // This form of run() is used because the reader must outlive the call. No result is final
    // here, so run() has not reset it and its phase can still be looked at.
    EXPECT_EQ(run(g, frame(0x01, "a")), results{});
    EXPECT_EQ(g.reading_phase(), httprtsp::message_format::phase::body);
    g.reset();
    EXPECT_EQ(g.reading_phase(), httprtsp::message_format::phase::idle);
}

TEST(WebSocketReader, TinyFragmentsGrowTheMessageGeometrically) {
    constexpr std::size_t fragments = 20000;
    std::string in = frame(0x01, "x");
    // Adds 19998 middle fragments; with the opening and the closing one that makes 20000, each
    // carrying one byte.
    for (std::size_t i = 1; i + 1 < fragments; ++i) in += frame(0x00, "x");
    in += frame(0x80, "x");
    httprtsp::websocket_message_format f;
    std::size_t growths = 0, capacity = 0;
    boost::logic::tribool r = indeterminate;
    for (std::size_t i = 0; i < in.size() && indeterminate(r); ++i) {
        // Feeding single bytes lets each change of capacity be seen. The body is looked at after
        // the very first byte, so the reader must have a message in place by then.
        r = f.consume(in[i]);
        if (f.msg->body->capacity() != capacity) ++growths;
        capacity = f.msg->body->capacity();
    }
    EXPECT_TRUE(r);
    EXPECT_EQ(f.msg->body->size(), fragments);
    // Doubling from 1 passes 20000 after about 15 steps and growth by half after about 25, so 40
    // leaves room for either. Reserving exactly what each fragment needs would take thousands.
    EXPECT_LE(growths, 40u) << "the message was copied once per fragment";
}

TEST(WebSocketWriter, HeaderSizesAndNoBody) {
    // Lengths sit on both sides of each change of form: 125 and 126, 65535 and 65536. No length
    // byte has the mask bit, as frames sent by the server are unmasked.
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
        // The protocol and the header are set so that the comparison below fails if either leaks
        // into the frame.
        r->protocol = "HTTP/1.1";
        r->add_header("X", "not written");
        r->content(std::make_shared<std::vector<char>>(c.length, 'd'));
        EXPECT_EQ(test::wire(f.format(r)), c.header + std::string(c.length, 'd')) << c.length;
        EXPECT_FALSE(httprtsp::websocket_message_format::ends_session(*r));
        // A text built behind room for its header goes out as the same bytes.
        auto text = std::make_shared<httprtsp::websocket_text>(std::string(httprtsp::websocket_text::head_room, '\0') +
                                                               std::string(c.length, 'd'));
        EXPECT_EQ(test::wire(f.format(text)), c.header + std::string(c.length, 'd')) << c.length;
        // After format() the size counts the frame header as well: 126 bytes of text with a 4-byte
        // header give 130.
        EXPECT_EQ(text->body_size(), c.header.size() + c.length);
        EXPECT_FALSE(httprtsp::websocket_message_format::ends_session(*text));
        EXPECT_TRUE(text->keep_alive());
    }
    httprtsp::websocket_message_format f;
    // A reply without a body writes nothing at all, unlike the row of length 0 above, whose empty
    // body still goes out as the two-byte frame 0x81, 0x00.
    EXPECT_TRUE(f.format(std::make_shared<httprtsp::reply>()).empty());
}

TEST(WebSocketWriter, ControlFramesAndRefusals) {
    httprtsp::websocket_message_format f;
    auto pong = std::make_shared<httprtsp::websocket_frame>(httprtsp::websocket_frame::pong_frame, "abc");
    EXPECT_EQ(test::wire(f.format(pong)), bytes({0x8a, 3}) + "abc");
    EXPECT_FALSE(httprtsp::websocket_message_format::ends_session(*pong));
    auto close = httprtsp::websocket_frame::closing(1002);
    // 1002 is 0x03ea, sent high byte first after the two header bytes.
    EXPECT_EQ(test::wire(f.format(close)), bytes({0x88, 2, 0x03, 0xea}));
    EXPECT_TRUE(httprtsp::websocket_message_format::ends_session(*close));
    EXPECT_FALSE(close->keep_alive());
    // Code 0 stands for "no code" and gives a close frame without payload.
    EXPECT_EQ(test::wire(f.format(httprtsp::websocket_frame::closing(0))), bytes({0x88, 0}));
    // A refusal is a close frame, never its HTTP page inside a text frame.
    struct {
        httprtsp::reply::status_type status;
        int code;
    } refusals[] = {{httprtsp::reply::bad_request, 1008},
                    {httprtsp::reply::internal_server_error, 1011},
                    {httprtsp::reply::service_unavailable, 1013}};
    for (const auto& c : refusals) {
        auto r = std::make_shared<httprtsp::reply>();
        r->protocol = "HTTP/1.1";
        r->status(c.status, true);
        // Without a page in the body, the check below would not show that the page is left out.
        ASSERT_TRUE(r->body && !r->body->empty());
        // For 1008 the expected bytes are 0x88, 2, 0x03, 0xf0.
        EXPECT_EQ(test::wire(f.format(r)), bytes({0x88, 2, c.code >> 8, c.code & 0xff})) << c.status;
        EXPECT_TRUE(httprtsp::websocket_message_format::ends_session(*r));
    }
}

}  // namespace
