#pragma once
// The ALSA device's network object and sessions: the device layer's own, plus the sound
// card's codec rules. PCM ("L16", "L24") at every rate; at 352800 Hz the driver's audio
// mode decides, and sources then announce the mode's DSD codec with the configured payload
// type raised by 1 (DSD64), 2 (DSD128) or 3 (DSD256).
//
// Lock: called by the device core with the device mutex held, as the base sessions are.

#include <cstdint>
#include <string>

#include "Ravenna/device/device_network_base.h"
#include "Ravenna/device/session_sink_base.h"
#include "Ravenna/device/session_source_base.h"

namespace device {

class ALSA_device;

class ALSA_network : public device_network_base {
public:
    ALSA_network() = default;
};

// Whether the sound card takes codec at rate in the driver's audio mode.
bool ALSA_codec_accepted(unsigned rate, unsigned audio_mode, const std::string& codec);

class ALSA_session_sink : public session_sink_base {
public:
    static constexpr std::int32_t codec_refused = -104;

    ALSA_session_sink(device_base& device, std::uint32_t id);
    // false (state -104) for a codec the sound card does not take now.
    bool configure_io_from_codec(const std::string& codec) override;
};

class ALSA_session_source : public session_source_base {
public:
    static constexpr std::int32_t codec_refused = -106;

    ALSA_session_source(device_base& device, std::uint32_t id, bool auto_unicast);
    // At 352800 Hz in a DSD mode the mode's codec, else the configured one.
    std::string get_codec() const override;
    std::uint8_t get_payload_type() const override;
    // false (state -106) when get_codec() is not taken by the sound card now.
    bool validate_codec() override;

private:
    // The driver's audio mode when the device is an ALSA device; PCM otherwise.
    unsigned audio_mode() const;
};

}  // namespace device
