/*
 * Decides which codecs the sound card takes for a session, and what a source announces.
 * ALSA_codec_accepted holds the rule: the sink puts the codec it is handed to it, the source the
 * one its own get_codec gives. Rate and audio mode are read from the device at each call and not
 * kept here, so the answer follows a change of either. A refusal is left in state_code_ and
 * returned as false.
 */
#include "Ravenna/device/ALSA/ALSA_sessions.h"

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/ALSA/VelmoraRAVENNACommon.h"
#include "Ravenna/device/device_base.h"
#include "tools/log.h"

namespace device {

namespace {

// Eight times 44100, the one rate at which the audio mode counts; 384000 stays PCM whatever the
// mode.
constexpr unsigned DSD_rate = 352800;

unsigned audio_mode_of(const device_base& device) {
    const auto* alsa = dynamic_cast<const ALSA_device*>(&device);
    return alsa ? unsigned(alsa->get_audio_mode()) : unsigned(VelmoraRAVENNACommon::eAudioMode_PCM);
}

}  // namespace

// In mode DSD64, "L24" is accepted at 48000 but refused at 352800, where only the two DSD64 names
// pass. A mode outside the enum refuses every codec at 352800.
bool ALSA_codec_accepted(unsigned rate, unsigned audio_mode, const std::string& codec) {
    const bool PCM = codec == "L16" || codec == "L24";
    if (rate != DSD_rate) return PCM;
    switch (audio_mode) {
        case VelmoraRAVENNACommon::eAudioMode_PCM: return PCM;
        case VelmoraRAVENNACommon::eAudioMode_DSD64: return codec == "DSD64" || codec == "DSD64_32";
        case VelmoraRAVENNACommon::eAudioMode_DSD128: return codec == "DSD128" || codec == "DSD128_32";
        case VelmoraRAVENNACommon::eAudioMode_DSD256: return codec == "DSD256";
        default: return false;
    }
}

ALSA_session_sink::ALSA_session_sink(device_base& device, std::uint32_t id) : session_sink_base(device, id) {}

bool ALSA_session_sink::configure_io_from_codec(const std::string& codec) {
    if (ALSA_codec_accepted(rv_device_.get_sampling_rate(), audio_mode_of(rv_device_), codec)) return true;
    state_code_ = codec_refused;
    return false;
}

ALSA_session_source::ALSA_session_source(device_base& device, std::uint32_t id, bool auto_unicast)
    : session_source_base(device, id, auto_unicast) {}

unsigned ALSA_session_source::audio_mode() const { return audio_mode_of(device_base_); }

// An unknown mode falls through to the configured codec, which validate_codec then refuses at
// 352800.
std::string ALSA_session_source::get_codec() const {
    if (device_base_.get_sampling_rate() == DSD_rate) {
        switch (audio_mode()) {
            case VelmoraRAVENNACommon::eAudioMode_DSD64: return "DSD64_32";
            case VelmoraRAVENNACommon::eAudioMode_DSD128: return "DSD128_32";
            case VelmoraRAVENNACommon::eAudioMode_DSD256: return "DSD256";
            default: break;
        }
    }
    return session_source_base::get_codec();
}

// Must follow the same rate and mode cases as get_codec, so that codec and number change together:
// a configured 98 is announced as 100 in DSD128.
std::uint8_t ALSA_session_source::get_payload_type() const {
    const std::uint8_t configured = session_source_base::get_payload_type();
    if (device_base_.get_sampling_rate() == DSD_rate) {
        switch (audio_mode()) {
            case VelmoraRAVENNACommon::eAudioMode_DSD64: return std::uint8_t(configured + 1);
            case VelmoraRAVENNACommon::eAudioMode_DSD128: return std::uint8_t(configured + 2);
            case VelmoraRAVENNACommon::eAudioMode_DSD256: return std::uint8_t(configured + 3);
            default: break;
        }
    }
    return configured;
}

bool ALSA_session_source::validate_codec() {
    const std::string codec = get_codec();
    if (ALSA_codec_accepted(device_base_.get_sampling_rate(), audio_mode(), codec)) return true;
    // Logged only on entering the refused state, so repeated checks of the same source do not
    // repeat the line.
    if (state_code_ != codec_refused)
        RV_LOG(3, "source %u: codec %s not played at %u Hz\n", unsigned(id_), codec.c_str(),
               device_base_.get_sampling_rate());
    state_code_ = codec_refused;
    return false;
}

}  // namespace device
