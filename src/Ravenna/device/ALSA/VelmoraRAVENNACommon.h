#pragma once
// Sample rates and audio modes that the daemon and the kernel audio driver agree on.

#include <cstdint>

namespace VelmoraRAVENNACommon {

enum eAudioMode : std::uint32_t {
    eAudioMode_PCM = 0,
    eAudioMode_DSD64 = 2,
    eAudioMode_DSD128 = 3,
    eAudioMode_DSD256 = 4,
};

// True for exactly the eight PCM rates the driver plays: 44.1/48 kHz times 1, 2, 4 and 8.
bool IsSamplingRateSupported(std::uint32_t rate);

// True for PCM, DSD64, DSD128 and DSD256; 1 is no mode.
bool IsAudioModeSupported(std::uint32_t mode);

}  // namespace VelmoraRAVENNACommon
