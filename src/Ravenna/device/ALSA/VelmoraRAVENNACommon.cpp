/*
 * Checks raw numbers against fixed lists and keeps no state; an unlisted value, such as rate 32000
 * or mode 5, gives false.
 */
#include "Ravenna/device/ALSA/VelmoraRAVENNACommon.h"

namespace VelmoraRAVENNACommon {

bool IsSamplingRateSupported(std::uint32_t rate) {
    switch (rate) {
    case 44100: case 48000:
    case 88200: case 96000:
    case 176400: case 192000:
    case 352800: case 384000:
        return true;
    default:
        return false;
    }
}

// Takes a plain integer, so a number can be checked before it is used as an eAudioMode.
bool IsAudioModeSupported(std::uint32_t mode) {
    switch (mode) {
    case eAudioMode_PCM: case eAudioMode_DSD64: case eAudioMode_DSD128: case eAudioMode_DSD256:
        return true;
    default:
        return false;
    }
}

}  // namespace VelmoraRAVENNACommon
