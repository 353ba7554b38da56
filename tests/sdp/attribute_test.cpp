/*
 * Checks how SDP attribute values are parsed, held in typed objects and written back. A table
 * drives parse and to_string over accepted, normalised and rejected texts, and compares the syslog
 * records as well. A seeded random test then holds the two ways of reading a PTP clock reference
 * against each other. The remaining tests look at the fields of the typed objects, at objects
 * built from values instead of text, and at the predicates used to search attribute lists. Parsing
 * a bad value still yields an object, one that is not valid, and much of the checking rests on
 * that.
 */
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "sdp/attribute.h"

namespace {

using sdp::attribute;

// What the reader makes of one "a=" value and how it is written back.
struct read_case {
    const char* text;
    bool valid;
    const char* written;  // nullptr: unchanged
    const char* logged;   // nullptr: nothing logged; otherwise the whole error record
};

// The number rows pin down three different treatments of values that don't fit. The 16-bit fields
// of rtpmap and ASIO-clock reject a magnitude above 65535 but wrap a sign, so -65535 reads as
// 65536 - 65535 = 1 and -65536 fails. sync-time wraps at 32 bits, so 4294967297 reads as 1. The
// midi-pre port wraps at 16 bits, so 70000 becomes 70000 - 65536 = 4464. A change to a shared
// number reader can therefore break one attribute while mending another.
TEST(Attribute, ReadsAndWritesBack) {
    // Each row gives the text, whether it is valid, the text written back and the log record. Some
    // records start with "exception: " and others don't, and the difference is compared too:
    // "mediaclk:sender" is logged without it, "mediaclk:direct=-" with it. The value in a record
    // is the raw one, so a leading blank in the input shows up as two blanks after the colon.
    const read_case cases[] = {
        // generic
        {"recvonly", true, nullptr, nullptr},
        {"x-custom:abc", true, nullptr, nullptr},
        {"clock-domain:PTPv2 0", true, nullptr, nullptr},
        {"tool:", true, "tool", nullptr},  // an empty value loses its colon
        {"RTPMAP:96 L24/48000", true, nullptr, nullptr},
        {"mid: a:b", true, nullptr, nullptr},
        // rtpmap
        {"rtpmap:96 L24/48000/2", true, nullptr, nullptr},
        {"rtpmap:96 L24/48000", true, nullptr, nullptr},
        {"rtpmap:97\tL16/44100/8", true, "rtpmap:97 L16/44100/8", nullptr},
        {"rtpmap:96 L24/48000/0", true, "rtpmap:96 L24/48000", nullptr},
        {"rtpmap:96 L24/48000/2 extra", true, "rtpmap:96 L24/48000/2", nullptr},
        {"rtpmap: 96 L24/48000/2", false, nullptr, "exception: rtpmap attribute invalid:  96 L24/48000/2\n"},
        {"rtpmap:96 L24", false, nullptr, "exception: rtpmap attribute invalid: 96 L24\n"},
        {"rtpmap:96", false, nullptr, "exception: rtpmap attribute invalid: 96\n"},
        {"rtpmap:65536 L24/48000", false, nullptr, "exception: rtpmap attribute invalid: 65536 L24/48000\n"},
        {"rtpmap:96 L24/48000/x", false, nullptr, "exception: rtpmap attribute invalid: 96 L24/48000/x\n"},
        // 16-bit fields: leading zeros, sign wrap, and long digit strings that must simply fail
        {"rtpmap:0000000000000000000096 L24/48000/0000000000000000000002", true, "rtpmap:96 L24/48000/2", nullptr},
        {"rtpmap:-1 L24/48000/+8", true, "rtpmap:65535 L24/48000/8", nullptr},
        {"rtpmap:99999999999999999999999 L24/48000", false, nullptr,
         "exception: rtpmap attribute invalid: 99999999999999999999999 L24/48000\n"},
        {"rtpmap:--1 L24/48000", false, nullptr, "exception: rtpmap attribute invalid: --1 L24/48000\n"},
        // sync-time, framecount, palign, ASIO-clock
        {"sync-time:123456", true, nullptr, nullptr},
        {"sync-time:4294967296", true, "sync-time:0", nullptr},
        {"sync-time:4294967297", true, "sync-time:1", nullptr},
        {"sync-time: 1", false, nullptr, "exception: sync-time attribute invalid:  1\n"},
        {"framecount:48", true, nullptr, nullptr},
        {"framecount:6-64", true, nullptr, nullptr},
        {"framecount:48-48", true, "framecount:48", nullptr},
        {"framecount:48-x", false, nullptr, "exception: framecount attribute invalid: 48-x\n"},
        {"palign:0", true, nullptr, nullptr},
        {"palign:x", false, nullptr, "exception: palign attribute invalid: x\n"},
        {"ASIO-clock:3", true, nullptr, nullptr},
        {"ASIO-clock:70000", false, nullptr, "exception: ASIO-clock attribute invalid: 70000\n"},
        {"ASIO-clock:-65535", true, "ASIO-clock:1", nullptr},
        {"ASIO-clock:-65536", false, nullptr, "exception: ASIO-clock attribute invalid: -65536\n"},
        // ptime, maxptime
        {"ptime:1", true, nullptr, nullptr},
        {"ptime:0.125", true, nullptr, nullptr},
        {"ptime:0.250", true, "ptime:0.25", nullptr},
        // Written from the decimal value read (nine significant digits), not from a float.
        {"ptime:0.333", true, nullptr, nullptr},
        {"ptime:0.33", true, nullptr, nullptr},
        {"ptime:0.6666666667", true, "ptime:0.666666667", nullptr},
        {"ptime:1.088435374", true, "ptime:1.08843537", nullptr},
        {"ptime:01.50", true, "ptime:1.5", nullptr},
        {"ptime:1e0", true, "ptime:1", nullptr},  // no plain decimal: through the float
        // beyond what a plain decimal of nine digits writes: through the float, stable
        {"ptime:005255520481", true, "ptime:5.25552026e+09", nullptr},
        {"ptime:5.25552026e+09", true, nullptr, nullptr},
        {"ptime:0.00001", true, "ptime:9.99999975e-06", nullptr},
        {"ptime:9.99999975e-06", true, nullptr, nullptr},
        {"ptime:1 ", true, "ptime:1", nullptr},
        // whole numbers of up to nine digits are their own text; more need the exponent
        {"ptime:2.0", true, "ptime:2", nullptr},
        {"ptime:999999999", true, nullptr, nullptr},
        {"ptime:1000000000", true, "ptime:1e+09", nullptr},
        {"ptime:999999999.5", true, "ptime:1e+09", nullptr},
        {"ptime:0.0001", true, nullptr, nullptr},
        {"ptime:0.000123456789", true, "ptime:0.000123456789", nullptr},
        {"ptime:12.3456789012", true, "ptime:12.3456789", nullptr},
        {"ptime: 1", false, nullptr, "exception: ptime attribute invalid:  1\n"},
        // a typed name with an empty value keeps its colon, so that it reads back invalid
        {"ptime:", false, nullptr, "exception: ptime attribute invalid: \n"},
        {"rtpmap:", false, nullptr, "exception: rtpmap attribute invalid: \n"},
        {"maxptime:4", true, nullptr, nullptr},
        {"maxptime:1ms", false, nullptr, "exception: maxptime attribute invalid: 1ms\n"},
        // mediaclk
        {"mediaclk:direct=123", true, nullptr, nullptr},
        {"mediaclk:direct=0 rate=48000/1", true, "mediaclk:direct=0", nullptr},
        {"mediaclk:sender", false, nullptr, "mediaclk attribute invalid: sender\n"},
        {"mediaclk:direct=-", false, nullptr, "exception: mediaclk attribute invalid: direct=-\n"},
        // ts-refclk
        {"ts-refclk:ptp=traceable", true, nullptr, nullptr},
        {"ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0", true, nullptr, nullptr},
        {"ts-refclk:ptp=IEEE1588-2008:39-a7-94-ff-fe-07-cb-d0:127", true,
         "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:127", nullptr},
        {"ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:domain-nmbr=0", true,
         "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0", nullptr},
        {"ts-refclk:ptp=IEEE802.1AS-2011:00-00-5E-EF-10-00-00-05:5", true,
         "ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-05:5", nullptr},
        // the RFC 7273 forms: traceable after a PTP version, a grandmaster without a domain
        // (domain 0); both are written back in our own form
        {"ts-refclk:ptp=IEEE1588-2008:traceable", true, "ts-refclk:ptp=traceable", nullptr},
        {"ts-refclk:ptp=IEEE802.1AS-2011:traceable", true, "ts-refclk:ptp=traceable", nullptr},
        {"ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0", true,
         "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0", nullptr},
        {"ts-refclk:ptp=IEEE1588-2008", false, nullptr, "ts-refclk attribute invalid: ptp=IEEE1588-2008\n"},
        {"ts-refclk:ptp=IEEE1588-2008:traceable:0", false, nullptr,
         "ts-refclk attribute invalid: ptp=IEEE1588-2008:traceable:0\n"},
        {"ts-refclk:ntp=IEEE1588-2008:traceable", false, nullptr,
         "ts-refclk attribute invalid: ntp=IEEE1588-2008:traceable\n"},
        {"ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB", false, nullptr,
         "ts-refclk attribute invalid: ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB\n"},
        {"ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0:1", false, nullptr,
         "ts-refclk attribute invalid: ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0:1\n"},
        // the usual form and the general reading agree at its edges
        {"ts-refclk:ptp=IEEE1588-2019:39-a7-94-FF-fe-07-CB-d0:4294967295", true,
         "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:4294967295", nullptr},
        {"ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:4294967296", false, nullptr,
         "exception: ts-refclk attribute invalid: ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:4294967296\n"},
        {"ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0::7", true,
         "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:7", nullptr},
        {"ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:+7", true,
         "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:7", nullptr},
        {"ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:7 ", false, nullptr,
         "ts-refclk attribute invalid: ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:7 \n"},
        {"ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:", false, nullptr,
         "exception: ts-refclk attribute invalid: ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:\n"},
        {"ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-G0:1", true,
         "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-00:1", nullptr},
        {"ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:x", false, nullptr,
         "exception: ts-refclk attribute invalid: ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:x\n"},
        {"ts-refclk:ptp=other", false, nullptr, "ts-refclk attribute invalid: ptp=other\n"},
        {"ts-refclk:local", false, nullptr, "ts-refclk attribute invalid: local\n"},
        // an octet wider than 8 bits keeps only its low byte; no digit reads as 0
        {"ts-refclk:ptp=IEEE1588-2008:1FF-A7-94-FF-FE-07-CB-ZZ:0", true,
         "ts-refclk:ptp=IEEE1588-2008:FF-A7-94-FF-FE-07-CB-00:0", nullptr},
        // group
        {"group:DUP primary secondary", true, nullptr, nullptr},
        {"group:LS a b", false, nullptr, "group attribute invalid or not supported: LS a b\n"},
        {"group:DUP a", false, nullptr, "group attribute invalid or not supported: DUP a\n"},
        {"group:DUP a b c", false, nullptr, "group attribute invalid or not supported: DUP a b c\n"},
        // source-filter
        {"source-filter: incl IN IP4 239.1.2.3 192.168.0.10", true, nullptr, nullptr},
        {"source-filter:incl IN IP4 239.1.2.3 192.168.0.10", true,
         "source-filter: incl IN IP4 239.1.2.3 192.168.0.10", nullptr},
        {"source-filter: excl IN IP4 239.1.2.3 192.168.0.10", false, nullptr,
         "source-filter attribute invalid or not supported:  excl IN IP4 239.1.2.3 192.168.0.10\n"},
        {"source-filter: incl IN IP6 ff0e::1 fe80::1", false, nullptr,
         "source-filter attribute invalid or not supported:  incl IN IP6 ff0e::1 fe80::1\n"},
        {"source-filter: incl IN IP4 239.1.2.3 10.0.0.1 10.0.0.2", false, nullptr,
         "source-filter attribute invalid or not supported:  incl IN IP4 239.1.2.3 10.0.0.1 10.0.0.2\n"},
        // midi-pre, midi-pre2
        {"midi-pre:7;1 2", true, "midi-pre:65535 7;1 2", nullptr},
        {"midi-pre:5004 7;1 2", true, nullptr, nullptr},
        {"midi-pre:70000 7;1", true, "midi-pre:4464 7;1", nullptr},
        {"midi-pre:7", false, nullptr, "midi-pre attribute invalid: 7\n"},
        {"midi-pre:1 2 3;4", false, nullptr, "2. midi-pre attribute invalid: 1 2 3;4\n"},
        {"midi-pre:7;", false, nullptr, "exception: midi-pre attribute invalid: 7;\n"},
        {"midi-pre2:5004 1,2;3,4", true, nullptr, nullptr},
        {"midi-pre2:5004 1,2;x;3,4", true, "midi-pre2:5004 1,2;;3,4", nullptr},
        {"midi-pre2:5004", false, nullptr, "midi-pre2 attribute invalid: 5004\n"},
        {"midi-pre2:5004 1,y", false, nullptr, "exception: midi-pre2 attribute invalid: 5004 1,y\n"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row, so that a record is counted only against the text that
        // caused it.
        test::syslog_capture sys;
        // Output on stdout is taken and dropped; the syslog records are what the row is judged by.
        // GoogleTest allows one stdout capture at a time, so each one must be ended before the
        // next begins.
        testing::internal::CaptureStdout();
        auto a = attribute::parse(c.text);
        testing::internal::GetCapturedStdout();
        // Parse has to return an object even for a value it rejects. The check is fatal because
        // the lines below dereference the pointer.
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->valid(), c.valid) << c.text;
        // Without an expected text the row must survive unchanged, so the input itself is the
        // expectation.
        EXPECT_EQ(a->to_string(), c.written ? c.written : c.text) << c.text;
        auto records = sys.take();
        if (c.logged) {
            // Exactly one record per rejected value, neither none nor a repeat. Fatal, because the
            // first record is indexed next.
            ASSERT_EQ(records.size(), 1u) << c.text;
            // Priority 3 is the syslog level for errors.
            EXPECT_EQ(records[0].priority, 3) << c.text;
            // Cuts the record's prefix at the first ": " only. The expected text may hold further
            // ones, as in "exception: ptime attribute invalid", and these stay in the comparison.
            EXPECT_EQ(records[0].text.substr(records[0].text.find(": ") + 2), c.logged) << c.text;
        } else {
            EXPECT_TRUE(records.empty()) << c.text << ": " << sys.text();
        }
        // A rejected value is kept as a generic attribute under its typed name, and what is
        // written for it reads back rejected again.
        if (!c.valid) {
            EXPECT_NE(std::dynamic_pointer_cast<sdp::basic_attribute>(a), nullptr) << c.text;
            testing::internal::CaptureStdout();
            // The records of this row were already taken above, so whatever this second parse logs
            // doesn't disturb the count.
            auto again = attribute::parse(a->to_string());
            testing::internal::GetCapturedStdout();
            EXPECT_FALSE(again->valid()) << c.text;
            // The written form must be a fixed point: writing, reading and writing again may not
            // change it any further.
            EXPECT_EQ(again->to_string(), a->to_string()) << c.text;
        }
    }
}

// The usual "ts-refclk" form is read in one pass, any other by the general field split. The
// same text with a separator doubled (which the split takes as one) goes the general way: both
// readings must agree, on random identities, years, cases and domains (some past 32 bits).
TEST(Attribute, UsualClockReferenceReadsAsTheGeneralSplitDoes) {
    // The seed is fixed and the standard defines the generator's sequence, so each run tries the
    // same texts and a failure can be repeated.
    std::mt19937 random(20261217);
    // The ten decimal digits come first, so an index modulo 10 picks a decimal digit and one
    // modulo 22 picks a hexadecimal digit in either case. Changing the order or length of this
    // string means changing those two numbers.
    const char digits[] = "0123456789abcdefABCDEF";
    for (int n = 0; n < 3000; ++n) {
        std::string year;
        for (int i = 0; i < 4; ++i) year += digits[random() % 10];
        std::string identity;
        for (int i = 0; i < 8; ++i) {
            // A hyphen goes between octets but not before the first, giving the form 39-a7-94 and
            // so on for eight octets.
            if (i) identity += '-';
            identity += digits[random() % 22];
            identity += digits[random() % 22];
        }
        std::string domain;
        // One to eleven digits, so that both sides of the 32-bit limit turn up. A domain of up to
        // nine digits always fits, one of ten may not, and one of eleven fits only with a leading
        // zero.
        const int domain_digits = 1 + static_cast<int>(random() % 11);
        for (int i = 0; i < domain_digits; ++i) domain += digits[random() % 10];
        const std::string usual = "ts-refclk:ptp=IEEE1588-" + year + ":" + identity + ":" + domain;
        // Two separators are doubled, the hyphen before the year and the colon before the domain.
        // Either would do to leave the usual form; the fields themselves stay the same as in the
        // text above.
        const std::string general = "ts-refclk:ptp=IEEE1588--" + year + ":" + identity + "::" + domain;
        // One capture spans both parses, so the check for silence below covers the two readings
        // together.
        testing::internal::CaptureStdout();
        const auto a = attribute::parse(usual);
        const auto b = attribute::parse(general);
        const std::string logged = testing::internal::GetCapturedStdout();
        // Fatal, since the branch below looks at one object's validity and relies on the other
        // having the same.
        ASSERT_EQ(a->valid(), b->valid()) << usual;
        if (a->valid()) {
            // Comparing the written text covers identity and domain at once, as both appear in it.
            // The year does not: the table above shows 2019 written back as 2008.
            ASSERT_EQ(a->to_string(), b->to_string()) << usual;
            EXPECT_TRUE(logged.empty()) << logged;
        } else {
            // The only accepted reason for a rejection is a domain above 4294967295. The value
            // counts, not the number of digits: 00000000007 is 7 and has to be accepted. Eleven
            // digits fit easily into the 64 bits of stoull.
            EXPECT_GT(std::stoull(domain), 0xffffffffull) << usual;
        }
    }
}

// Parses a text and casts the result to the expected type. The cast gives null for a rejected
// value as well, because that is kept as a basic_attribute. EXPECT is used since GoogleTest's
// fatal checks work only in functions returning void; a caller that wants to stop on null asserts
// on the result itself.
template <class T>
std::shared_ptr<T> typed(const char* text) {
    auto t = std::dynamic_pointer_cast<T>(attribute::parse(text));
    EXPECT_TRUE(t) << text;
    return t;
}

TEST(Attribute, TypedFieldsHoldWhatWasRead) {
    auto map = typed<sdp::rtpmap_attribute>("rtpmap:96 L24/48000/2");
    ASSERT_TRUE(map);
    EXPECT_EQ(map->payload_type, 96);
    EXPECT_EQ(map->encoding, "L24");
    EXPECT_EQ(map->clock_rate, "48000");
    EXPECT_EQ(map->channels, 2);
    // A missing channel count is held as 65535, not as 0 or 1. Code that reads the field must test
    // for this before using it as a number.
    EXPECT_EQ(typed<sdp::rtpmap_attribute>("rtpmap:96 L24/48000")->channels, 65535);

    auto clk = typed<sdp::AES67_ts_refclk_attribute>("ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:domain-nmbr=7");
    ASSERT_TRUE(clk);
    EXPECT_FALSE(clk->traceable);
    EXPECT_EQ(clk->gmid, 0xD0CB07FEFF94A739ull);  // first octet written is the least significant
    EXPECT_EQ(clk->domain, 7u);
    auto traceable = typed<sdp::AES67_ts_refclk_attribute>("ts-refclk:ptp=traceable");
    ASSERT_TRUE(traceable);
    EXPECT_TRUE(traceable->traceable);
    // Identity and domain stay 0 for a traceable clock, so the flag is what tells it apart from a
    // clock whose fields happen to be zero.
    EXPECT_EQ(traceable->gmid, 0u);
    EXPECT_EQ(traceable->domain, 0u);
    // With a PTP version in front, the result must be the same as for the short form; the version
    // leaves no trace in the fields.
    for (const char* text : {"ts-refclk:ptp=IEEE1588-2008:traceable", "ts-refclk:ptp=IEEE802.1AS-2011:traceable"}) {
        auto t = typed<sdp::AES67_ts_refclk_attribute>(text);
        ASSERT_TRUE(t) << text;
        EXPECT_TRUE(t->traceable) << text;
        EXPECT_EQ(t->gmid, 0u) << text;
        EXPECT_EQ(t->domain, 0u) << text;
    }
    auto no_domain = typed<sdp::AES67_ts_refclk_attribute>("ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0");
    ASSERT_TRUE(no_domain);
    EXPECT_FALSE(no_domain->traceable);
    EXPECT_EQ(no_domain->gmid, 0xD0CB07FEFF94A739ull);
    // A domain left out can't be told from an explicit 0 once read, which is why the table expects
    // ":0" to be added on writing.
    EXPECT_EQ(no_domain->domain, 0u);

    // The largest 64-bit value, 2^64 - 1, has to come through whole; a signed or narrower offset
    // would lose it.
    EXPECT_EQ(typed<sdp::AES67_mediaclk_attribute>("mediaclk:direct=18446744073709551615")->offset,
              18446744073709551615ull);
    // 8589934593 is 2 * 4294967296 + 1, so only the 1 is left in the 32-bit field.
    EXPECT_EQ(typed<sdp::sync_time_attribute>("sync-time:8589934593")->sync_time, 1u);
    auto fc = typed<sdp::framecount_attribute>("framecount:6-64");
    EXPECT_EQ(fc->min_frames, 6u);
    EXPECT_EQ(fc->max_frames, 64u);
    EXPECT_FLOAT_EQ(typed<sdp::AES67_ptime_attribute>("ptime:0.125")->ptime, 0.125f);
    auto grp = typed<sdp::group_attribute>("group:DUP primary secondary");
    EXPECT_EQ(grp->first_mid, "primary");
    EXPECT_EQ(grp->second_mid, "secondary");
    // The destination comes before the source in the text. Both are IPv4 addresses, so swapping
    // them would go unnoticed without these two checks.
    auto sf = typed<sdp::source_filter_attribute>("source-filter: incl IN IP4 239.1.2.3 192.168.0.10");
    EXPECT_EQ(sf->dest_address, "239.1.2.3");
    EXPECT_EQ(sf->src_address, "192.168.0.10");
    auto mp = typed<sdp::midi_pre_attribute>("midi-pre:7;1 2");
    // No port was given, and the accessor answers with 5040. The table shows the same input
    // written back with 65535, so the accessor and the written text differ here on purpose of this
    // test.
    EXPECT_EQ(mp->midi_port(), 5040);
    // The number before the semicolon is the id and the blank-separated numbers after it form the
    // list.
    EXPECT_EQ(mp->id, 7u);
    EXPECT_EQ(mp->list, (std::vector<std::uint32_t>{1, 2}));
}

TEST(Attribute, BuiltAttributesWriteTheirFields) {
    // The lowest byte, 08, is written first and the highest, 01, last, which mirrors how the
    // reader fills the identity.
    EXPECT_EQ(sdp::AES67_ts_refclk_attribute(false, 0, 0x0102030405060708ull).to_string(),
              "ts-refclk:ptp=IEEE1588-2008:08-07-06-05-04-03-02-01:0");
    // Built from a float there is no decimal text to keep, so the nine digits are those of the
    // nearest float to two thirds. Read from text, 0.6666666667 is written as 0.666666667 instead.
    EXPECT_EQ(sdp::AES67_ptime_attribute(64.0f / 96.0f).to_string(), "ptime:0.666666687");
    EXPECT_EQ(sdp::AES67_ptime_attribute(1.0f / 3.0f).to_string(), "ptime:0.333333343");
    // A channel count of 0 is left out together with its slash, as it is for a value that was
    // read.
    EXPECT_EQ(sdp::rtpmap_attribute(98, "L24", "96000", 0).to_string(), "rtpmap:98 L24/96000");
    EXPECT_EQ(sdp::basic_attribute("recvonly", "", true).to_string(), "recvonly");
    EXPECT_EQ(sdp::basic_attribute("mid", "primary", true).to_string(), "mid:primary");

    // A filter built with an unsupported mode keeps its type and fields and merely reports itself
    // as not valid. This differs from parsing the same text, which yields a generic attribute.
    sdp::source_filter_attribute excl("excl", "IN", "IP4", "239.1.2.3", "10.0.0.1");
    EXPECT_FALSE(excl.valid());
    EXPECT_EQ(excl.to_string(), "source-filter: excl IN IP4 239.1.2.3 10.0.0.1");
    EXPECT_TRUE(sdp::source_filter_attribute("incl", "IN", "IP4", "239.1.2.3", "10.0.0.1").valid());
}

TEST(Attribute, PredicatesSearchByNameAndValidity) {
    testing::internal::CaptureStdout();
    // The order matters, since the checks below expect positions in this list: 0 and 1 are
    // rejected values, 2 and 3 are valid ones with the same names.
    std::vector<std::shared_ptr<attribute>> list = {
        attribute::parse("rtpmap: 96 L24/48000/2"),  // invalid, kept under its name
        attribute::parse("group:LS a b"),
        attribute::parse("rtpmap:97 L24/48000/2"),
        attribute::parse("group:DUP a b"),
    };
    testing::internal::GetCapturedStdout();

    // Returns the position of the first match, or -1 for none, so that each check shows which
    // entry a predicate stopped at.
    auto find = [&](auto pred) {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (pred(list[i])) return int(i);
        return -1;
    };
    using namespace std::placeholders;
    // Searching by name alone stops at the rejected entry 0, while asking for validity as well
    // goes on to entry 2.
    EXPECT_EQ(find(std::bind(&attribute::is, std::string("rtpmap"), _1)), 0);
    EXPECT_EQ(find(std::bind(&attribute::is_valid, std::string("rtpmap"), _1)), 2);
    EXPECT_EQ(find(std::bind(&attribute::is_valid, std::string("group"), _1)), 3);
    // Names are compared with their case.
    EXPECT_EQ(find(std::bind(&attribute::is, std::string("Group"), _1)), -1);
    // Payload type 96 occurs only in the rejected entry, which holds no typed fields, so it must
    // not be found.
    EXPECT_EQ(find(std::bind(&sdp::rtpmap_attribute::is_payload_type, short(96), _1)), -1);
    EXPECT_EQ(find(std::bind(&sdp::rtpmap_attribute::is_payload_type, short(97), _1)), 2);
    // A null pointer is no match and must not be dereferenced.
    EXPECT_FALSE(attribute::is("rtpmap", nullptr));

    // Compared as 16-bit values: -1 is payload type 65535.
    EXPECT_TRUE(sdp::rtpmap_attribute::is_payload_type(-1, attribute::parse("rtpmap:65535 L24/48000")));
}

}  // namespace
