#pragma once
// The device layer's sending session: the source framework plus what an AES67/RAVENNA
// sender needs on top of it: its defaults (TTL 15, payload type 98, "L24", channels 0-7,
// an SSRC from the device), validation with the source's state codes, packet sizing, one
// stream record per used interface port handed to the driver (with the multicast group
// joined on that port), start, stop and restart, its state publication and its SDP.
//
// State codes: 0 new or changed, 1 validated, 2 started (a stream on every used port),
// -99 a stream could not be set up (the device timer starts it again on a back-off),
// -100 the map does not fit the io's inputs, -102 empty
// map, -104 another source has the same destination on the same port, -105 a used port
// has no destination.
//
// Locks: the device mutex (recursive) guards every field. start, stop, restart, configure
// (after the framework's part), publish_state and get_sdp take it themselves; the other
// operations are called with it held. A port's CIGMP mutex is taken inside it (join and
// leave). Nothing here waits on the network with the device mutex held: a unicast
// destination that the ARP table does not know yet is resolved on the device's event loop
// (echo request, then the table polled for about a second) while the start ends in state 1
// without a stream; the answer, taken under the device mutex, starts the source again when
// it is still the device's, not stopped or restarted since, and every lookup has answered.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Ravenna/device/RTP_stream_info.h"
#include "Ravenna/device/device_layer_sessions.h"
#include "Ravenna/device/setup_retry.h"
#include "Ravenna/device/source_sdp.h"
#include "sdp/attribute.h"
#include "sdp/session_description.h"

namespace device {

class device_base;

class session_source_base : public device_layer_source {
public:
    // Called by the device with a free id; the device then calls init().
    session_source_base(device_base& device, std::uint32_t id, bool auto_unicast);
    // Removes the streams of every port.
    ~session_source_base() override;

    // Stop, validate, add the streams when enabled and valid, log, announce, publish.
    // Never throws: a destination or number that does not read ends in -99 with a log line.
    // A unicast destination missing from the ARP table leaves state 1 and no stream while
    // its MAC address is looked up; the answer starts the source again (2, or -99 when the
    // address did not resolve).
    void start() override;
    // Removes the streams of every port; 2 becomes 1, other codes stay. Lookups in flight
    // are dropped.
    void stop() override;
    // The framework's part, then start a new (state 0) source, or one refused -104 when
    // another source changed or went (the empty message), or publish the state. A
    // destination ("address", "address_sec") that is not a strict dotted IPv4 address with
    // an optional RTP port 1 to 65535 is refused: the port keeps its previous one (logged).
    void configure(const Value& message) override;
    // The origin's session version grows with every change of the port's description and
    // never goes backwards, across restarts too: a changed text takes the current time in
    // milliseconds, or the last version given in the process + 1 when that is larger.
    std::string get_sdp(unsigned port, bool force) const override;
    // Renames every running stream too. A name with a control character is refused.
    void set_name(std::string name) override;
    // Refuses the DSD codecs and texts with control characters (false, codec unchanged).
    bool set_codec(std::string codec) override;
    // The device's frame size; the source's own frame size field is not used.
    std::uint32_t get_frame_size() const override;
    bool sends_rtcp() const override;
    void on_source_rtsp_client_Added(std::uint32_t address, std::uint16_t port) override;
    void on_source_rtsp_client_Removed(std::uint32_t address, std::uint16_t port) override;
    // {"path": this source's path, "value": its state} on "/ravenna/settings", to all.
    void publish_state() const override;
    void restart(bool only_if_started) override;
    // A started source re-announces its SDP and publishes its state.
    void PTP_changed() override;

    // Whether the device timer should start this source again now: its stream could not
    // be set up (-99) and the back-off delay since the last try has passed. The caller
    // holds the device mutex.
    bool setup_retry_due(setup_retry::clock::time_point now) const {
        return state_code_ == -99 && enabled() && setup_retry_.is_due(now);
    }
    const setup_retry& stream_setup_retry() const { return setup_retry_; }

    // Sets state 1 or a negative code. A destination is held by another source that is
    // switched on and not itself refused for its destination (-104).
    virtual void validate();
    // The source that holds destination on port, or null.
    const standard_session_source* destination_holder(unsigned port, const std::string& destination) const;
    // false (state -100) when a map entry is not an enabled input of the source's io.
    virtual bool validate_map_vs_ios();
    // An override that refuses sets its own negative state code.
    virtual bool validate_codec() { return true; }
    // A codec of the stream record's table; a destination that reads as one.
    bool codec_supported(const std::string& codec) const override;
    bool destination_supported(const std::string& destination) const override;
    // The driver's rule for a stream's UDP port.
    bool unicast_port_supported(std::uint16_t port) const override;
    // Appended to every media description when not null.
    virtual sdp::attribute_ptr get_midi_pre_attribute() const { return nullptr; }
    virtual sdp::attribute_ptr get_ASIO_clock_attribute() const { return nullptr; }
    // Added to every routing entry of the stream record.
    virtual std::int32_t get_io_input_offset_map() const { return 0; }

    // The device's ios changed; called with the device mutex held.
    void io_changed(bool may_start);
    // Samples per packet for the codec, map and the device's frame size and rate; false
    // (untouched) when the codec has no word length.
    bool get_min_max_samples_per_packet(unsigned& min, unsigned& max) const;
    // The streams of the used ports; on any failure every port's stream is removed again.
    bool add_stream();
    // Every port; true only when each removal succeeded.
    bool remove_stream();
    bool private_add_stream(unsigned port);
    bool private_remove_stream(unsigned port);

    // The SDP pieces of one port (see source_sdp.h).
    void helper_add_media_description(unsigned port, sdp::session_description& sdp) const;
    std::shared_ptr<sdp::connection> helper_make_connection_attribute(unsigned port) const;
    std::shared_ptr<sdp::source_filter_attribute> helper_make_source_filter_attribute(unsigned port) const;

    // Read access; the caller holds the device mutex.
    std::uint32_t ssrc() const { return ssrc_; }
    std::uint32_t rtp_timestamp_offset() const { return rtp_timestamp_offset_; }
    const std::vector<unsigned long>& stream_handles() const { return stream_handles_; }
    const std::vector<std::string>& joined_groups() const { return joined_groups_; }
    const std::string& started_codec() const { return started_codec_; }
    const sdp::session_description_ptr& last_sdp() const { return last_sdp_; }

protected:
    // Everything the driver's stream records are made from that configuration can change.
    // Two equal values set up the same streams: a configuration that leaves it equal keeps
    // the running streams (what else changed, the SDP only, is announced in place).
    struct stream_settings {
        bool enabled = false;
        int output_ports = 0;
        bool auto_unicast = false;
        std::string io;
        std::vector<std::string> destinations;  // one per port, in the one writer's form
        std::string codec;
        std::uint8_t ttl = 0, payload_type = 0, dscp = 0;
        std::uint32_t frame_size = 0;
        std::vector<int> map;
        bool operator==(const stream_settings& o) const;
        bool operator!=(const stream_settings& o) const { return !(*this == o); }
    };
    stream_settings current_stream_settings() const;
    // A message switching this (switched-off) source on onto a destination another source
    // holds is refused as a whole (device::refused): it would never send.
    void refuse_switching_on_to_held_destination(const Value& message) const;
    // Everything the SDP depends on, read now (device mutex held).
    source_sdp_values sdp_values() const;
    // The port's description with session version 0 (device mutex held). Made again only
    // when one of the values it is made from changed; none of them is read from the driver.
    std::string unversioned_sdp(unsigned port, bool force) const;

    // One port's destination MAC address: the multicast mapping, a lookup answered for
    // this start, or one read of the ARP table. Never waits.
    bool destination_MAC(unsigned port, std::uint32_t ip, unsigned char* mac) const;
    // true when every used unicast destination has its MAC address; otherwise the missing
    // ones are being looked up off the device mutex.
    bool destination_MACs_ready();
    void MAC_lookup_answered(unsigned port, std::uint64_t ticket, bool found, const unsigned char* mac);

    device_base& device_base_;
    // The same device, weakly: what the destructor checks before it follows device_base_.
    std::weak_ptr<const void> owner_;
    std::vector<std::string> joined_groups_;  // one per port: the group joined there, or ""
    std::uint32_t rtp_timestamp_offset_ = 0;
    std::uint32_t ssrc_ = 0;
    std::string started_codec_;
    sdp::session_description_ptr last_sdp_;
    std::vector<unsigned long> stream_handles_;  // one per port; 0: no stream
    // One per port: the description last given (with version 0) and its session version.
    mutable std::vector<std::string> described_;
    mutable std::vector<std::uint64_t> session_versions_;
    // One per port and force flag: the text last made and every value it was made from.
    // It is given again only while all of those values read the same, so a change of any
    // of them (settings, TTL, PTP, addresses, the driver's rate) makes the next text anew.
    struct made_description {
        bool valid = false;
        source_sdp_values values;
        std::string text;
    };
    mutable std::vector<made_description> made_;

    struct MAC_answer {
        bool valid = false;  // answered for this start
        std::uint32_t ip = 0;
        bool found = false;
        unsigned char mac[6] = {};
    };
    struct MAC_lookup {
        std::uint64_t ticket = 0;  // 0: none in flight
        std::uint32_t ip = 0;
    };
    std::vector<MAC_lookup> MAC_lookups_;     // one per port
    std::vector<MAC_answer> MAC_answers_;     // one per port
    std::uint64_t last_MAC_lookup_ = 0;
    bool starting_ = false;  // inside start(): its stop() keeps the answers
    setup_retry setup_retry_;  // pending while the state is -99
};

}  // namespace device
