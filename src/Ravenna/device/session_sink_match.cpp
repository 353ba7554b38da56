// The acceptance of a source's description: the clock, connection, port, payload, channel
// and rate checks of match(), and the facts the sink reads from the description.
#include "Ravenna/device/session_sink_base.h"

#include "Ravenna/device/device_base.h"
#include "Ravenna/device/session_sink_internal.h"
#include "sdp/connection.h"
#include "tools/log.h"

namespace device {

using namespace sink_detail;

// Succeeds only if every checked port passes. A refusal ends the test at the first rule broken and
// leaves that rule's code in state_code_. Success writes no code here: validate() is what sets
// state 1. The caller must hold the device mutex, since sdp_, map_ and state_code_ are used
// without locking.
bool session_sink_base::match() {
    if (!sdp_) {
        state_code_ = error_no_media;
        RV_LOG(log_warning, "sink(%s): SDP media missing\n", source_.c_str());
        return false;
    }
    // With both ports, port 0 is tested against media section 0 and port 1 against section 1. If
    // port 0 is refused, port 1 is not tested, so the code left is port 0's.
    if (input_ports() == input_ports_both) return private_match(0, 0) && private_match(1, 1);
    // A single port uses the first media section whichever port it is; the input_ports() value
    // itself serves as the port index.
    return private_match(unsigned(input_ports()), 0);
}

bool session_sink_base::private_match(unsigned port, unsigned m) {
    const char* url = source_.c_str();
    const sdp::session_description& sdp = *sdp_;
    // A sink on both ports needs two sections: with one, port 0 can pass, but m = 1 is out of
    // range and the sink ends at -99.
    if (m >= sdp.media.size() || !sdp.media[m]) {
        state_code_ = error_no_media;
        RV_LOG(log_warning, "[%u] 2.sink(%s): SDP media missing\n", m, url);
        return false;
    }
    const sdp::media_description& media = *sdp.media[m];
    const std::shared_ptr<standard_network> network = rv_device_.network();

    for (const auto& a : sdp.attributes) {
        if (!sdp::attribute::is_valid("clock-domain", a)) continue;
        const std::string ours = network ? network->PTP_clock_domain() : std::string();
        const std::string theirs = a->value();
        if (theirs != ours) {
            state_code_ = error_clock;
            RV_LOG(log_warning, "[%u] sink(%s): RAVENNA clock domain doesn't match (%s != %s)\n", m, url,
                   theirs.c_str(), ours.c_str());
            return false;
        }
        // The first valid clock-domain decides. A description without one passes this rule.
        break;
    }

    // Looked up in this media section's attributes; when absent, neither the PTP domain nor the
    // grandmaster is tested. A traceable clock skips both tests too.
    if (auto refclk = find_valid<sdp::AES67_ts_refclk_attribute>(media.attributes, "ts-refclk")) {
        if (refclk->traceable) {
            RV_LOG(log_info, "[%u] sink(%s): AES67 ref clock is traceable\n", m, url);
        } else {
            const unsigned domain = network ? network->PTP_domain() : 0;
            if (refclk->domain != domain) {
                state_code_ = error_clock;
                RV_LOG(log_warning, "[%u] sink(%s): AES67 PTP domain doesn't match (%u != %u)\n", m, url,
                       unsigned(refclk->domain), domain);
                return false;
            }
            const std::uint64_t gmid = network ? network->PTP_GMID() : 0;
            // The ignore flag waives only the grandmaster comparison; the PTP domain above must
            // match regardless.
            if (!ignore_refclk_GMID_ && refclk->gmid != gmid) {
                state_code_ = error_clock;
                RV_LOG(log_warning, "[%u] sink(%s): AES67 PTP GMID doesn't match (%s != %s)\n", m, url,
                       standard_network::convert_PTP_GMID_to_string(refclk->gmid).c_str(),
                       standard_network::convert_PTP_GMID_to_string(gmid).c_str());
                return false;
            }
        }
    }

    // The session-level c= stands in for the last section only.
    std::shared_ptr<sdp::connection> connection = media.connection;
    // With two sections and only a session-level c=, section 0 is refused -23 while section 1
    // would take it. With a single section, m + 1 is 1 and the fallback applies.
    if (!connection && m + 1 == sdp.media.size()) connection = sdp.connection;
    if (!connection) {
        state_code_ = error_connection;
        RV_LOG(log_error, "[%u] sink(%s): connection (c=) missing\n", m, url);
        return false;
    }
    const std::string address = connection->address_without_ttl();
    // Text that does not convert to an IPv4 address also counts as not multicast, so it must then
    // equal the port's own address, compared as text.
    const bool multicast = is_multicast(address);
    if (!multicast) {
        std::string own;
        port_address(port, own);
        if (address != own) {
            state_code_ = error_unicast_destination;
            RV_LOG(log_error,
                   "[%u] sink(%s): Unicast stream's destination address (%s) doesn't match our IP address (%s)\n", m,
                   url, address.c_str(), own.c_str());
            return false;
        }
    }

    // "5004/2" is RFC 4566's port count: the stream's port is the leading number.
    std::uint16_t udp_port = 0;
    // A failed read leaves udp_port at 0, which is what the log shows. Multicast may use ports
    // from 1024 up, unicast only 1024 to 32766, so 40000 is refused for unicast; port_accepted has
    // the last word on both.
    const bool port_read = read_leading_u16(media.port, "/", udp_port);
    // A port the driver would refuse is refused here, as the stream's port, not retried.
    if (!port_read || udp_port < 1024 || (!multicast && udp_port > 32766) || !port_accepted(udp_port)) {
        state_code_ = error_port;
        RV_LOG(log_error, "[%u] sink(%s): stream's destination address port(%u) not supported\n", m, url,
               unsigned(udp_port));
        return false;
    }

    std::int16_t payload_type = 0;
    std::shared_ptr<sdp::rtpmap_attribute> rtpmap;
    // A format that is not one plain number in the signed 16-bit range skips the search and ends
    // in -22, like a payload type that no rtpmap describes.
    if (read_s16(media.format, payload_type))
        for (const auto& a : media.attributes)
            if (sdp::rtpmap_attribute::is_payload_type(payload_type, a)) {
                rtpmap = std::dynamic_pointer_cast<sdp::rtpmap_attribute>(a);
                break;
            }
    if (!rtpmap) {
        state_code_ = error_payload;
        RV_LOG(log_error, "[%u] sink(%s): payload doesn't match\n", m, url);
        return false;
    }
    // Before the channel and rate rules: an MP3 stream is refused as the codec it is, not
    // as a rate that differs.
    if (get_codec_word_lenght(rtpmap->encoding.c_str()) == 0) {
        state_code_ = error_codec;
        RV_LOG(log_error, "[%u] sink(%s): codec %s not supported\n", m, url, rtpmap->encoding.c_str());
        return false;
    }

    const unsigned channels = channels_of(*rtpmap);
    // The map belongs to the sink, not to a port: with both ports, section 1 is measured against
    // the same map as section 0.
    if (map_.empty() && !auto_map(channels)) {
        state_code_ = error_unmapped;
        RV_LOG(log_error, "[%u] sink(%s): channel_unmapped\n", m, url);
        return false;
    }
    // No state code is set here because the check sets its own; an override that returns false has
    // to do the same.
    if (!match_is_map_size_valid(channels)) {
        RV_LOG(log_error, "[%u] sink(%s): match_is_map_size_valid not valid\n", m, url);
        return false;
    }

    std::uint32_t rate = 0;
    // The rate must equal the device's exactly. "+48000" reads as 48000, while "-48000" or a value
    // beyond 32 bits is refused -19.
    if (!read_rate(rtpmap->clock_rate, rate) || rate != rv_device_.get_sampling_rate()) {
        state_code_ = error_sample_rate;
        RV_LOG(log_error, "[%u] sink(%s): SDP_sample_rate_error\n", m, url);
        return false;
    }
    return true;
}

// Counts entries whatever their value, so a map of {0, -1} fits a two-channel stream.
bool session_sink_base::match_is_map_size_valid(unsigned channels) {
    if (map_.size() == channels) return true;
    state_code_ = error_map_size;
    return false;
}

// --- SDP facts ------------------------------------------------------------------------

std::string session_sink_base::get_codec() const {
    // Takes no lock, unlike the two readers below, so the caller must hold the device mutex.
    if (!sdp_ || sdp_->media.empty() || !sdp_->media[0]) return std::string();
    const auto rtpmap = first_rtpmap(*sdp_->media[0]);
    return rtpmap ? rtpmap->encoding : std::string();
}

// Uses the first valid rtpmap without comparing it to the payload type, which match() does. An
// unreadable rate gives 0, like a missing description.
std::uint32_t session_sink_base::get_source_sample_rate() const {
    lock_type lock(device_lock());
    if (!sdp_ || sdp_->media.empty() || !sdp_->media[0]) return 0;
    const auto rtpmap = first_rtpmap(*sdp_->media[0]);
    if (!rtpmap) {
        RV_LOG(log_error, "rtpmap attribute not found\n");
        return 0;
    }
    std::uint32_t rate = 0;
    return read_rate(rtpmap->clock_rate, rate) ? rate : 0;
}

std::uint16_t session_sink_base::get_source_channel_count() const {
    lock_type lock(device_lock());
    if (!sdp_ || sdp_->media.empty() || !sdp_->media[0]) return 0;
    const auto rtpmap = first_rtpmap(*sdp_->media[0]);
    if (!rtpmap) {
        RV_LOG(log_error, "rtpmap attribute not found\n");
        return 0;
    }
    // An rtpmap with no written channel count gives 1 here, not the 0 that stands for unknown.
    return std::uint16_t(channels_of(*rtpmap));
}

}  // namespace device
