// Address and sample-rate helpers: tables of texts and numbers.

#include <string>

#include <gtest/gtest.h>

#include "Ravenna/device/device_helpers.h"
#include "common/log_capture.h"

namespace {

// Runs tables of inputs through the sample-rate and address converters and compares the results
// with fixed expectations. Address texts go through a lenient and a strict reader, and numbers are
// turned back into text, in two byte orders. Address and mask pairs yield network and broadcast
// texts, and masks alone yield prefix lengths. The tests share no state. Where logging matters, a
// syslog capture must exist before the converter is called.
TEST(DeviceHelpers, SamplingRateMultiples) {
    const std::pair<std::uint32_t, std::uint32_t> rows[] = {
        {44100, 1}, {48000, 1}, {88200, 2}, {96000, 2}, {176400, 4}, {192000, 4}, {352800, 8}, {384000, 8},
    };
    test::syslog_capture log;
    for (auto [rate, nfs] : rows) EXPECT_EQ(ConvertSamplingRate2nFS(rate), nfs) << rate;
    EXPECT_TRUE(log.take().empty());
}

TEST(DeviceHelpers, UnknownSamplingRateIsLoggedAndGivesOne) {
    // 2822400 is 64 times 44100 and still gives 1, and 47999 is one short of a valid rate, so
    // neither multiples nor near values are accepted.
    for (std::uint32_t rate : {2822400u, 0u, 32000u, 47999u}) {
        // A fresh capture per rate lets the size check below count the records of a single call.
        test::syslog_capture log;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ConvertSamplingRate2nFS(rate), 1u);
        // The text is dropped, but the capture has to be ended: googletest allows one stdout
        // capture at a time and the next round starts another.
        testing::internal::GetCapturedStdout();
        auto records = log.take();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].priority, 6);
        EXPECT_NE(records[0].text.find("invalid samplingrate " + std::to_string(rate) + "\n"), std::string::npos);
        EXPECT_NE(records[0].text.find("device_helpers"), std::string::npos);
    }
}

// Both readers side by side: the lenient one as its callers know it, the strict one for
// outside input.
TEST(DeviceHelpers, AddressReaders) {
    struct row {
        const char* text;
        bool lenient_ok;
        // Also the expected value of the strict reader, in the rows it accepts.
        std::uint32_t lenient;
        bool strict_ok;
    };
    const row rows[] = {
        {"192.168.1.2", true, 0xC0A80102, true},
        {"0.0.0.0", true, 0, true},
        {"255.255.255.255", true, 0xFFFFFFFF, true},
        {"239.1.2.3", true, 0xEF010203, true},
        {"192.168.1", false, 0, false},
        {"1.2.3.4.5", false, 0, false},
        {"", false, 0, false},
        {"300.1.1.1", true, 0x2C010101, false},  // 300 wraps to 44 in the lenient reader
        {"256.0.0.1", true, 0x00000001, false},
        {"1..2.3", true, 0x01000203, false},      // an empty piece is 0
        {"1.2.3.4x", true, 0x01020304, false},    // stops at the first non-digit
        {"1.2.3.4 ", true, 0x01020304, false},
        {" 1.2.3.4", true, 0x00020304, false},
        {"1.2.3.-4", true, 0x01020300, false},
        {"1.2.3.0004", true, 0x01020304, false},  // four digits
        {"01.2.3.4", true, 0x01020304, true},
        {"1.2.3.4/24", true, 0x01020304, false},
        {"4294967296.0.0.1", true, 0x00000001, false},
    };
    for (const auto& r : rows) {
        // A marker that no row expects, so a reader that fails yet writes its output is caught.
        std::uint32_t out = 0x5A5A5A5A;
        EXPECT_EQ(ConvertIP(r.text, out), r.lenient_ok) << r.text;
        EXPECT_EQ(out, r.lenient_ok ? r.lenient : 0x5A5A5A5Au) << r.text;
        std::uint32_t strict = 0x5A5A5A5A;
        EXPECT_EQ(ConvertIP_Strict(r.text, strict), r.strict_ok) << r.text;
        EXPECT_EQ(strict, r.strict_ok ? r.lenient : 0x5A5A5A5Au) << r.text;
    }
}

TEST(DeviceHelpers, AddressTexts) {
    EXPECT_EQ(ConvertIP(std::uint32_t(0xC0A80102)), "192.168.1.2");
    EXPECT_EQ(ConvertIP(std::uint32_t(0)), "0.0.0.0");
    EXPECT_EQ(ConvertIP(std::uint32_t(0xFFFFFFFF)), "255.255.255.255");
    // The same address with its bytes reversed: here the lowest byte, 0xC0, is printed first as
    // 192.
    EXPECT_EQ(ConvertIP_BigEndian(0x0201A8C0), "192.168.1.2");
    EXPECT_EQ(ConvertIP_BigEndian(0xFFFFFFFF), "255.255.255.255");
}

TEST(DeviceHelpers, NetworkBroadcastAndClass) {
    struct row {
        const char* address;
        const char* mask;
        const char* network;
        const char* broadcast;
    };
    // In the third row the mask octet 240 cuts 5 down to 0 for the network, and its inverse 15
    // fills the broadcast octet. A bad address or a bad mask makes both results empty.
    const row rows[] = {
        {"192.168.1.77", "255.255.255.0", "192.168.1.0", "192.168.1.255"},
        {"10.1.2.3", "255.0.0.0", "10.0.0.0", "10.255.255.255"},
        {"172.16.5.9", "255.255.240.0", "172.16.0.0", "172.16.15.255"},
        {"1.2.3.4", "0.0.0.0", "0.0.0.0", "255.255.255.255"},
        {"1.2.3", "255.255.255.0", "", ""},
        {"1.2.3.4", "255.255.255", "", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(NetworkIP(r.address, r.mask), r.network) << r.address << " " << r.mask;
        EXPECT_EQ(BroadcastIP(r.address, r.mask), r.broadcast) << r.address << " " << r.mask;
    }
    const std::pair<const char*, std::uint32_t> classes[] = {
        {"255.255.255.0", 24}, {"255.0.0.0", 8}, {"255.255.255.255", 32}, {"128.0.0.0", 1},
        {"255.255.240.0", 20}, {"0.0.0.0", 0},  {"bad", 0},
    };
    for (auto [mask, bits] : classes) EXPECT_EQ(NetworkClass(mask), bits) << mask;
}

TEST(DeviceHelpers, SamplingRateTexts) {
    // Thousands stand before the k and the hundreds digit after it, left out for whole thousands:
    // 88200 gives 88k2. 22050 keeps a 0 because its remainder of 50 is not zero. 352800 has a
    // fixed label instead.
    const std::pair<std::uint32_t, const char*> rows[] = {
        {44100, "44k1"}, {48000, "48k"},   {88200, "88k2"},     {96000, "96k"},  {176400, "176k4"},
        {192000, "192k"}, {352800, "DXD/DSD"}, {384000, "384k"}, {22050, "22k0"}, {0, "0k"},
    };
    for (auto [rate, text] : rows) EXPECT_EQ(ConvertSamplingRate2String(rate), text) << rate;
}

}  // namespace
