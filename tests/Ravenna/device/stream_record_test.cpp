// The stream record as the driver reads it: bytes at their offsets, the writers and the
// acceptance checks with their messages (system log and standard output).

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/RTP_stream_info.h"
#include "common/log_capture.h"

namespace {

// Copies the record's raw memory. Reading any object through unsigned char is allowed by the
// language, and the copy lets a test compare a record before and after a call, byte for byte.
std::vector<unsigned char> bytes(const TRTP_stream_info& r) {
    const auto* p = reinterpret_cast<const unsigned char*>(&r);
    return std::vector<unsigned char>(p, p + sizeof r);
}

// Little-endian number of n bytes at offset.
std::uint32_t at(const TRTP_stream_info& r, std::size_t offset, std::size_t n) {
    // The bounds-checked b.at below throws when an offset runs past the record, so a wrong table
    // entry fails the test instead of reading foreign memory.
    auto b = bytes(r);
    std::uint32_t v = 0;
    // Bytes 04 03 02 01 at offset 75 give 0x01020304. n may be at most 4: a shift by 32 or more is
    // undefined for a 32-bit value.
    for (std::size_t i = 0; i < n; ++i) v |= std::uint32_t(b.at(offset + i)) << (8 * i);
    return v;
}

TEST(StreamRecord, FreshRecordIsZeroExceptVersionAndRate) {
    // No initialiser is given, so the values checked below must come from the type itself.
    TRTP_stream_info r;
    auto b = bytes(r);
    // The size follows from the layout: routing starts at 146 and holds 64 entries of 4 bytes, and
    // 146 + 256 = 402. Later offsets mean nothing if this fails, hence ASSERT.
    ASSERT_EQ(b.size(), 402u);
    EXPECT_EQ(at(r, 0, 4), 402u);
    EXPECT_EQ(at(r, 125, 4), 48000u);
    // Skips bytes 0 to 3 (the version) and 125 to 128 (the rate), the two numbers that are not
    // zero in a fresh record.
    for (std::size_t i = 0; i < b.size(); ++i)
        if (i >= 4 && !(i >= 125 && i < 129)) {
            EXPECT_EQ(b[i], 0) << "byte " << i;
        }
    EXPECT_TRUE(check_struct_version(&r));
    // One less than the record's size is enough to be refused.
    r.struct_version = 401;
    EXPECT_FALSE(check_struct_version(&r));
}

// Each field written through the struct lands at the driver's offset, in host order.
TEST(StreamRecord, FieldsLandAtTheDriverOffsets) {
    // write is a plain function pointer, so the lambdas in the table must not capture anything.
    struct row {
        std::size_t offset, size;
        void (*write)(TRTP_stream_info&);
        std::uint32_t expected;
    };
    // Multi-byte values such as 0x01020304 have different bytes, so a swapped order shows.
    // set_SSRC has two rows because it writes twice: the number at 116 and a 1 at 120, which marks
    // it as set. The last routing row starts at 146 + 252 = 398 and so ends exactly at the
    // record's end, 402.
    const row rows[] = {
        {4, 1, [](TRTP_stream_info& r) { r.vlan_tagged = 1; }, 1},
        {5, 2, [](TRTP_stream_info& r) { r.vlan_id = 0x0ABC; }, 0x0ABC},
        {7, 4, [](TRTP_stream_info& r) { r.if_port_id = 1; }, 1},
        {75, 4, [](TRTP_stream_info& r) { r.playout_delay = 0x01020304; }, 0x01020304},
        {79, 4, [](TRTP_stream_info& r) { r.frame_size = 64; }, 64},
        {83, 4, [](TRTP_stream_info& r) { r.max_samples_per_packet = 48; }, 48},
        {93, 1, [](TRTP_stream_info& r) { r.dscp = 46; }, 46},
        {94, 4, [](TRTP_stream_info& r) { r.rtcp_src_ip = 0xC0A80102; }, 0xC0A80102},
        {98, 4, [](TRTP_stream_info& r) { r.src_ip = 0xC0A80103; }, 0xC0A80103},
        {102, 4, [](TRTP_stream_info& r) { r.dest_ip = 0xEF010203; }, 0xEF010203},
        {106, 1, [](TRTP_stream_info& r) { r.ttl = 15; }, 15},
        {107, 2, [](TRTP_stream_info& r) { r.udp_src_port = 5004; }, 5004},
        {109, 2, [](TRTP_stream_info& r) { r.udp_dest_port = 5006; }, 5006},
        {111, 2, [](TRTP_stream_info& r) { r.rtcp_src_port = 5007; }, 5007},
        {113, 2, [](TRTP_stream_info& r) { r.rtcp_dest_port = 5009; }, 5009},
        {115, 1, [](TRTP_stream_info& r) { r.payload_type = 98; }, 98},
        {116, 4, [](TRTP_stream_info& r) { set_SSRC(&r, 0xDEADBEEF); }, 0xDEADBEEF},
        {120, 1, [](TRTP_stream_info& r) { set_SSRC(&r, 7); }, 1},
        {121, 4, [](TRTP_stream_info& r) { r.rtp_timestamp_offset = 0x11223344; }, 0x11223344},
        {125, 4, [](TRTP_stream_info& r) { r.sampling_rate = 96000; }, 96000},
        {139, 1, [](TRTP_stream_info& r) { set_codec(&r, "L24"); }, 3},
        {140, 1, [](TRTP_stream_info& r) { r.channels = 8; }, 8},
        {141, 1, [](TRTP_stream_info& r) { r.is_source = 1; }, 1},
        {142, 4, [](TRTP_stream_info& r) { r.session_id = 0x00010002; }, 0x00010002},
        {146, 4, [](TRTP_stream_info& r) { set_routing(&r, 0, 0xA1B2C3D4); }, 0xA1B2C3D4},
        {146 + 63 * 4, 4, [](TRTP_stream_info& r) { set_routing(&r, 63, 0x01020304); }, 0x01020304},
    };
    // Each row gets a fresh record, so a value left by one row cannot satisfy another.
    for (const auto& row : rows) {
        TRTP_stream_info r;
        row.write(r);
        EXPECT_EQ(at(r, row.offset, row.size), row.expected) << "offset " << row.offset;
    }
}

TEST(StreamRecord, NameMacAndCodecTexts) {
    TRTP_stream_info r;
    // The name field covers bytes 11 to 74. Of 100 characters 63 are kept, and byte 74 holds the
    // NUL; byte 75 already belongs to playout_delay.
    set_stream_name(&r, std::string(100, 'x').c_str());
    auto b = bytes(r);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[11])), std::string(63, 'x'));
    EXPECT_EQ(b[11 + 63], 0);
    EXPECT_EQ(b[75], 0) << "nothing past the name";

    const std::uint8_t mac[6] = {0x00, 0x1d, 0xc1, 0x0a, 0x0b, 0xff};
    set_dest_MAC_addr(&r, mac);
    b = bytes(r);
    // The address lies at 87 to 92 in the order given, directly before dscp at 93.
    EXPECT_EQ(0, std::memcmp(&b[87], mac, 6));
    std::uint8_t back[6] = {};
    get_dest_MAC_addr(&r, back);
    EXPECT_EQ(0, std::memcmp(back, mac, 6));

    // The longest codec text that fits: 9 characters and a NUL fill bytes 129 to 138, and the word
    // length follows at 139.
    ASSERT_TRUE(set_codec(&r, "DSD128_32"));
    b = bytes(r);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[129])), "DSD128_32");
    EXPECT_EQ(b[138], 0);
    EXPECT_EQ(r.word_length, 4);
}

TEST(StreamRecord, CodecTable) {
    struct row {
        const char* codec;
        std::uint8_t word_length;
    };
    // Word length 0 stands for an unknown codec. The match is exact: a different case, a trailing
    // space or one extra character is enough to miss. The last text has 10 characters and no
    // longer fits the field, so set_codec leaves the fresh record's word length at 0.
    const row rows[] = {{"L16", 2},    {"L24", 3},       {"L2432", 4},     {"DSD64", 1}, {"DSD128", 2},
                        {"DSD64_32", 4}, {"DSD128_32", 4}, {"DSD256", 4},  {"L20", 0},   {"l24", 0},
                        {"L24 ", 0},   {"", 0},          {"DSD128_32x", 0}};
    for (const auto& row : rows) {
        EXPECT_EQ(get_codec_word_lenght(row.codec), row.word_length) << row.codec;
        TRTP_stream_info r;
        test::syslog_capture log;
        // Keeps the messages for unknown codecs out of the test output. GetCapturedStdout must end
        // this capture before the next round, as GoogleTest allows one stdout capture at a time.
        testing::internal::CaptureStdout();
        EXPECT_EQ(set_codec(&r, row.codec), row.word_length != 0) << row.codec;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.word_length, row.word_length) << row.codec;
    }
    EXPECT_EQ(get_codec_word_lenght(nullptr), 0);
}

TEST(StreamRecord, UnknownCodecClearsWordLengthKeepsTextAndReports) {
    TRTP_stream_info r;
    // Starts from a known codec, so that the word length has something to lose (3 becomes 0) and
    // the text something to keep.
    ASSERT_TRUE(set_codec(&r, "L24"));
    test::syslog_capture log;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(set_codec(&r, "L20"));
    // The capture ends before the checks, otherwise it would swallow their failure output.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "CRTP_stream_info::SetCodec error Codec = L20\n");
    auto records = log.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, 6);
    EXPECT_EQ(records[0].text, "CRTP_stream_info::SetCodec error Codec = L20\n");
    EXPECT_EQ(r.word_length, 0);
    // After a refusal the text still says L24 while the word length is 0, so a caller must go by
    // the return value and not by the text.
    EXPECT_STREQ(r.codec, "L24");
}

TEST(StreamRecord, OverlongCodecChangesNothingSilently) {
    TRTP_stream_info r;
    ASSERT_TRUE(set_codec(&r, "L16"));
    // Unlike an unknown codec, one that is too long keeps even the word length (2 for L16) and
    // writes no message. Comparing all bytes proves that nothing was cut or partly copied.
    const auto before = bytes(r);
    test::syslog_capture log;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(set_codec(&r, "ABCDEFGHIJKL"));  // 12 characters
    EXPECT_FALSE(set_codec(&r, "DSD128_32_"));    // 10 + NUL: one too many, even if known-looking
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(bytes(r), before);
}

TEST(StreamRecord, RoutingBounds) {
    TRTP_stream_info r;
    EXPECT_TRUE(set_routing(&r, 5, 17));
    EXPECT_EQ(get_routing(&r, 5), 17u);
    EXPECT_EQ(get_routing(&r, 6), 0u);
    // Valid indices are 0 to 63. Reading beyond them answers 0xFFFFFFFF, which is also a value an
    // entry may hold, as the dump test stores it; the answer alone does not prove a bad index.
    EXPECT_FALSE(set_routing(&r, 64, 1));
    EXPECT_EQ(get_routing(&r, 64), 0xFFFFFFFFu);
    EXPECT_EQ(get_routing(&r, 0xFFFFFFFF), 0xFFFFFFFFu);
    // Compares with a record in which only entry 5 was set, which shows that the refused write
    // left no trace anywhere.
    EXPECT_EQ(bytes(r), bytes([] {
                  TRTP_stream_info x;
                  set_routing(&x, 5, 17);
                  return x;
              }()));
}

// The smallest change from this record that breaks one rule isolates that rule. Packet size and
// source address stay 0, since a sink is not checked for them.
TRTP_stream_info valid_sink() {
    TRTP_stream_info r;
    set_stream_name(&r, "sink");
    r.udp_dest_port = 5004;
    r.playout_delay = 128;
    r.frame_size = 64;
    set_codec(&r, "L24");
    r.sampling_rate = 48000;
    r.channels = 8;
    r.rtcp_src_ip = 0xC6120001;
    r.dest_ip = 0xEF010203;
    return r;
}

// The delay of 0 is below the frame size of 64 and still valid, because only sinks are held to
// that rule. The packet takes 48 x 8 x 3 = 1152 bytes.
TRTP_stream_info valid_source() {
    TRTP_stream_info r = valid_sink();
    r.is_source = 1;
    r.max_samples_per_packet = 48;
    r.src_ip = 0xC6120001;
    r.playout_delay = 0;
    return r;
}

struct check_result {
    bool ok;
    std::string out;
    std::string syslog;
};

// Runs is_valid with both outputs caught and returns them apart, so a test can demand the same
// text on each.
check_result check(const TRTP_stream_info& r) {
    test::syslog_capture log;
    testing::internal::CaptureStdout();
    const bool ok = is_valid(&r);
    std::string out = testing::internal::GetCapturedStdout();
    std::string sys;
    for (auto& rec : log.take()) {
        // EXPECT, not ASSERT: a fatal check returns without a value and does not compile in a
        // function that returns one.
        EXPECT_EQ(rec.priority, 6);
        sys += rec.text;
    }
    return {ok, out, sys};
}

TEST(StreamRecord, IsValidChecksInOrderWithTheirMessages) {
    // This note follows only the port messages. The table holds const char* texts, so its rows say
    // "odd" or "low" and the loop below builds the full message.
    const std::string port_note =
        "\nNote: For transports based on UDP, the value should be in the range 1024 to 65535 inclusive.  For RTP "
        "compliance it should be an even number.\n";
    struct row {
        const char* what;
        TRTP_stream_info (*make)();
        void (*change)(TRTP_stream_info&);
        const char* message;  // "" = valid
    };
    // The packet bound lies between 60 x 8 x 3 = 1440 bytes, accepted, and 61 x 8 x 3 = 1464,
    // refused. Port 5005 is refused as odd, yet 6517 passes. The bad codecs are written straight
    // into the field, because set_codec would not store them; the one without a NUL must be
    // printed as exactly its ten characters.
    const row rows[] = {
        {"sink", valid_sink, [](TRTP_stream_info&) {}, ""},
        {"source", valid_source, [](TRTP_stream_info&) {}, ""},
        {"empty name", valid_sink, [](TRTP_stream_info& r) { set_stream_name(&r, ""); },
         "CRTP_stream_info::IsValid: wrong Name = \n"},
        // the name is checked first, even with every other field wrong
        {"empty name first", [] { return TRTP_stream_info(); }, [](TRTP_stream_info&) {},
         "CRTP_stream_info::IsValid: wrong Name = \n"},
        {"source without packet size", valid_source, [](TRTP_stream_info& r) { r.max_samples_per_packet = 0; },
         "CRTP_stream_info::IsValid: wrong MaxSamplesPerPacket = 0\n"},
        {"source 60 x 8 x L24 fits", valid_source, [](TRTP_stream_info& r) { r.max_samples_per_packet = 60; }, ""},
        {"source 61 x 8 x L24 too big", valid_source, [](TRTP_stream_info& r) { r.max_samples_per_packet = 61; },
         "CRTP_stream_info::IsValid: wrong MaxSamplesPerPacket = 61\n"},
        {"source product beyond 32 bits", valid_source,
         [](TRTP_stream_info& r) {
             // In 32 bits this product would wrap to 0 and look like a packet that fits, so the
             // check has to multiply in a wider type.
             r.channels = 64;
             set_codec(&r, "L2432");
             r.max_samples_per_packet = 0x04000000;  // 4 x 64 x 2^26 = 2^34
         },
         "CRTP_stream_info::IsValid: wrong MaxSamplesPerPacket = 67108864\n"},
        {"source RTCP address", valid_source, [](TRTP_stream_info& r) { r.rtcp_src_ip = 0; },
         "CRTP_stream_info::IsValid: wrong RTCP Src IP = 0.0.0.0\n"},
        {"source address", valid_source, [](TRTP_stream_info& r) { r.src_ip = 0; },
         "CRTP_stream_info::IsValid: wrong Src IP = 0.0.0.0\n"},
        {"sink ignores packet size and source address", valid_sink,
         [](TRTP_stream_info& r) {
             // 1000 x 8 x 3 = 24000 bytes would be far too big for a source.
             r.max_samples_per_packet = 1000;
             r.src_ip = 0;
         },
         ""},
        {"sink delay below frame", valid_sink, [](TRTP_stream_info& r) { r.playout_delay = 63; },
         "CRTP_stream_info::IsValid: PlayOutDelay (63) must be greater or equal to frame size = 64\n"},
        {"sink delay equal to frame", valid_sink, [](TRTP_stream_info& r) { r.playout_delay = 64; }, ""},
        {"sink RTCP address", valid_sink, [](TRTP_stream_info& r) { r.rtcp_src_ip = 0; },
         "CRTP_stream_info::IsValid: wrong RTCP Src IP = 0.0.0.0\n"},
        {"destination", valid_sink, [](TRTP_stream_info& r) { r.dest_ip = 0; },
         "CRTP_stream_info::IsValid: wrong Dest IP = 0.0.0.0\n"},
        {"odd port", valid_sink, [](TRTP_stream_info& r) { r.udp_dest_port = 5005; }, "odd"},
        {"low port", valid_sink, [](TRTP_stream_info& r) { r.udp_dest_port = 1022; }, "low"},
        {"port 1024", valid_sink, [](TRTP_stream_info& r) { r.udp_dest_port = 1024; }, ""},
        {"port 6517", valid_sink, [](TRTP_stream_info& r) { r.udp_dest_port = 6517; }, ""},
        {"unknown codec", valid_sink, [](TRTP_stream_info& r) { std::strcpy(r.codec, "L20"); },
         "CRTP_stream_info::IsValid: wrong codec = L20\n"},
        {"codec without NUL", valid_sink, [](TRTP_stream_info& r) { std::memset(r.codec, 'A', sizeof r.codec); },
         "CRTP_stream_info::IsValid: wrong codec = AAAAAAAAAA\n"},
        {"rate 0", valid_sink, [](TRTP_stream_info& r) { r.sampling_rate = 0; },
         "CRavennaSession::IsValid: wrong SamplingRate = 0 must be > 0\n"},
        {"no channels", valid_sink, [](TRTP_stream_info& r) { r.channels = 0; },
         "CRavennaSession::IsValid: wrong Number Of Channels = 0 must be > 0\n"},
        {"64 channels", valid_sink, [](TRTP_stream_info& r) { r.channels = 64; }, ""},
        {"65 channels", valid_sink, [](TRTP_stream_info& r) { r.channels = 65; },
         "CRavennaSession::IsValid: too many channels(65); max is 64\n"},
        // two faults: the earlier check speaks
        {"port before codec", valid_sink,
         [](TRTP_stream_info& r) {
             // Both the port and the codec are wrong, and only the port is reported: checking
             // stops at the first fault.
             r.udp_dest_port = 7;
             std::strcpy(r.codec, "X");
         },
         "low"},
    };
    for (const auto& row : rows) {
        TRTP_stream_info r = row.make();
        row.change(r);
        auto result = check(r);
        std::string expected = row.message;
        if (expected == "odd") expected = "CRTP_stream_info::IsValid: wrong Stream Port = 5005" + port_note;
        if (expected == "low")
            expected = "CRTP_stream_info::IsValid: wrong Stream Port = " + std::to_string(r.udp_dest_port) + port_note;
        // An empty message doubles as the expected answer true, so a valid record must also stay
        // silent on both outputs.
        EXPECT_EQ(result.ok, expected.empty()) << row.what;
        EXPECT_EQ(result.out, expected) << row.what;
        EXPECT_EQ(result.syslog, expected) << row.what;
    }
}

TEST(StreamRecord, StatusRecordLayout) {
    CRTP_stream_status s{rtp_stream::status_received, 0x01020304};
    // Eight bytes in all: the status comes first, with status_received stored as 16, then the
    // second number with its lowest byte in front.
    unsigned char b[8];
    std::memcpy(b, &s, sizeof b);
    const unsigned char expected[8] = {16, 0, 0, 0, 4, 3, 2, 1};
    EXPECT_EQ(0, std::memcmp(b, expected, 8));
}

TEST(StreamRecord, DumpNamesTheKindAndEndsWithRouting) {
    TRTP_stream_info r = valid_source();
    // Marks the last routing entry, so the end of the dump proves that the listing reaches index
    // 63.
    set_routing(&r, 63, 0xFFFFFFFF);
    test::syslog_capture log;
    testing::internal::CaptureStdout();
    dump(&r);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, which makes it a "starts with" test.
    EXPECT_EQ(out.rfind("RTP_stream_info Source\n", 0), 0u) << out;
    // 0xEF010203 is printed from the highest byte down: EF is 239, then 1, 2 and 3.
    EXPECT_NE(out.find("dest_ip: 239.1.2.3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("codec: L24\n"), std::string::npos) << out;
    const std::string tail = "routing[63]: 0xffffffff\n";
    // Without this, the subtraction below would wrap for a short output and substr would throw.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(log.text(), out);
    r.is_source = 0;
    testing::internal::CaptureStdout();
    dump(&r);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("RTP_stream_info Sink\n", 0), 0u);
}

}  // namespace
