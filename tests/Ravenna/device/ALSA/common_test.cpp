/*
 * Checks which sampling rates and audio modes VelmoraRAVENNACommon accepts, and that raw bytes
 * copied into the PTP structs land in the right fields. The tests share no state; the first two
 * walk tables that mix accepted values with near misses.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Ravenna/device/ALSA/PTP_records.h"
#include "Ravenna/device/ALSA/VelmoraRAVENNACommon.h"

namespace {

TEST(VelmoraRAVENNACommon, SupportedRates) {
    struct row {
        std::uint32_t rate;
        bool supported;
    } rows[] = {{44100, true},  {48000, true},   {88200, true},   {96000, true},   {176400, true},
                {192000, true}, {352800, true},  {384000, true},  {0, false},      {32000, false},
                {44099, false}, {705600, false}, {768000, false}, {2822400, false}, {0xFFFFFFFF, false}};
    for (const auto& c : rows) EXPECT_EQ(VelmoraRAVENNACommon::IsSamplingRateSupported(c.rate), c.supported) << c.rate;
}

TEST(VelmoraRAVENNACommon, AudioModes) {
    struct row {
        std::uint32_t mode;
        bool supported;
    } rows[] = {{0, true}, {1, false}, {2, true}, {3, true}, {4, true}, {5, false}, {0x80000000, false}};
    for (const auto& c : rows) EXPECT_EQ(VelmoraRAVENNACommon::IsAudioModeSupported(c.mode), c.supported) << c.mode;
    EXPECT_EQ(VelmoraRAVENNACommon::eAudioMode_DSD256, 4u);
}

TEST(PTPRecords, WireLayout) {
    // state 2, grandmaster 0x0102030405060708 at offset 4 (unaligned), jitter -3.
    const std::uint8_t wire[16] = {2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0xFD, 0xFF, 0xFF, 0xFF};
    TPTPStatus s;
    std::memcpy(&s, wire, sizeof s);
    // The fields go through locals because EXPECT_EQ takes its arguments by reference, and a
    // reference to the 64-bit field at offset 4 would be misaligned. The bytes are little-endian:
    // FD FF FF FF reads as 0xFFFFFFFD, which is -3.
    const std::int32_t state = s.i32PTPState, jitter = s.i32Jitter;
    const std::uint64_t gmid = s.ui64GMID;
    EXPECT_EQ(state, 2);
    EXPECT_EQ(gmid, 0x0102030405060708ull);
    EXPECT_EQ(jitter, -3);
    const std::uint8_t cfg_wire[2] = {5, 46};
    TPTPConfig c;
    std::memcpy(&c, cfg_wire, sizeof c);
    EXPECT_EQ(c.ui8Domain, 5);
    EXPECT_EQ(c.ui8DSCP, 46);
}

}  // namespace
