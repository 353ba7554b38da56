#pragma once
// The device layer's receiving session. Once the framework has an SDP for the sink it
// calls start: the SDP is tested rule by rule against the device (clock domain, PTP
// domain and grandmaster, connection address, port, payload, channel map, rate), each
// refusal leaving its own negative state code; an accepted sink fills one stream record
// per interface port, joins the stream's multicast group and hands the record to the
// driver. Every device timer tick reads the streams' status back, moves the sink between
// started (2) and receiving (3) and resolves a silent sink, or one receiving from a wrong
// SSRC, again.
//
// Everything read from the SDP comes from a peer: a value that does not convert becomes
// the state code of its step, never an exception out of start, match or PTP_changed.
//
// Lock: the device mutex (recursive) guards every member; start, stop, restart, the
// publications, get_source_sample_rate and get_source_channel_count take it themselves,
// the rest run inside a caller holding it. The port's CIGMP lock and the network's lock
// are taken only inside it.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Ravenna/device/RTP_stream_info.h"
#include "Ravenna/device/device_layer_sessions.h"
#include "Ravenna/device/setup_retry.h"

namespace device {

class device_base;

// One multicast membership taken for a port's stream; empty when none is held.
struct IGMP_join_info {
    bool SSM = false;
    std::string group;
    std::string source;

    bool empty() const { return group.empty() && source.empty(); }
};

class session_sink_base : public device_layer_sink {
public:
    // State codes of the acceptance and the set-up.
    enum : std::int32_t {
        state_validated = 1,
        state_started = 2,
        state_receiving = 3,
        error_sample_rate = -19,
        error_map_size = -20,
        error_clock = -21,
        error_payload = -22,
        error_connection = -23,
        error_codec = -24,  // an encoding the driver's stream record does not carry (MP3, ...)
        error_map_collision = -30,
        error_unicast_destination = -95,
        error_stream_setup = -98,
        error_no_media = -99,
        error_unmapped = -101,
        error_output = -103,
        error_port = -109,
    };

    session_sink_base(device_base& device, std::uint32_t id);
    // Removes the streams without telling the device (no on_sink_stopped).
    ~session_sink_base() override;

    void start() override;
    void stop() override { stop(true); }
    void configure(const Value& message) override;
    void publish_state() override;
    void store_state(Value& object, Allocator& allocator, bool for_save) const override;
    void set_name(std::string name) override;

    // device_layer_sink
    void restart(bool only_if_receiving) override;
    void PTP_changed() override;
    void RTPStream_status_update() override;

    virtual void store_rtp_stream_status(Value& target, Allocator& allocator, bool for_save) const;
    // true when the map has exactly `channels` entries; otherwise state -20.
    virtual bool match_is_map_size_valid(unsigned channels);
    // The channel map against the other sinks and the io. Outputs are held by a sink that
    // has its stream with the driver; a sink without one (waiting for its source, failed,
    // refused) holds none. Between two sinks that could both play the same output, the
    // earlier-made one (lower id) plays it: this sink is refused -30 by an earlier-made
    // holder, and takes the outputs from a later-made one (which is stopped and refused -30)
    // only once its own stream is ready to be handed over (add_stream): a sink whose stream
    // cannot be set up takes nothing from one that plays.
    virtual void validate();
    virtual bool validate_map_vs_ios();
    virtual bool configure_io_from_codec(const std::string& /*codec*/) { return true; }
    // Added to every map entry to form the driver's routing.
    virtual std::uint32_t get_io_output_offset_map() const { return 0; }

    void stop(bool notify_device);
    void io_changed(bool may_start, bool reset_map);
    bool match();
    // Checks every port's record and joins its group first; only then are the outputs taken
    // from the later-made sinks validate found playing them, and the records handed over.
    bool add_stream(const std::string& stream_name, const sdp::session_description& sdp);
    // true only when every port had a stream and the driver removed each.
    bool remove_stream();
    void publish_rtp_stream_state() const;
    // Encoding name of the first valid rtpmap of the first media section; "" when none.
    std::string get_codec() const;
    // Of the first valid rtpmap of the first media section; 0 when unknown.
    std::uint32_t get_source_sample_rate() const;
    std::uint16_t get_source_channel_count() const;
    void on_sink_started();
    void on_sink_stopped();
    // The sink whose stream plays one of this sink's outputs and that keeps them against
    // it (made earlier), or null; out is that output. Any sink's own map that plays an
    // output twice is answered with the sink itself.
    const session_sink_base* collision(int& out) const;
    // Whether this sink has a stream with the driver (on any port).
    bool holds_stream() const;

    // While one lives on this thread the device stops every session to start them again:
    // the outputs a stopped sink leaves are not free for the sinks refused -30.
    class bulk_stop {
    public:
        bulk_stop();
        ~bulk_stop();
        bulk_stop(const bulk_stop&) = delete;
        bulk_stop& operator=(const bulk_stop&) = delete;
    };
    // While one lives on this thread, a sink that leaves its outputs lets the sinks refused
    // -30 try them once the last one ends (after the work that may take them again).
    class recheck_later {
    public:
        explicit recheck_later(device_base& device);
        ~recheck_later();
        recheck_later(const recheck_later&) = delete;
        recheck_later& operator=(const recheck_later&) = delete;

    private:
        device_base& device_;
    };
    // Every sink refused -30 that no earlier-made sink's stream blocks any more starts
    // again, until none changes; so does every sink whose wait for an earlier-made sink's
    // answer has ended. The caller holds the device mutex.
    static void recheck_refused(device_base& device);
    // The sinks whose wait for an earlier-made sink's answer has ended (it answered, or the
    // start window closed) start; the device timer calls it.
    static void end_waits(device_base& device);

    // While the device's start window is open (device_base::open_sink_start_window), a sink
    // that would set up its stream waits, in state 1 and holding nothing, while an earlier-made
    // sink of its io that maps one of its outputs has not heard from its source yet: the
    // start sets each sink up once, on the outputs it will hold, instead of playing a later
    // sink until the earlier one's source answers and takes them.
    bool earlier_answer_awaited() const;
    bool waiting_for_earlier() const { return waiting_for_earlier_; }

    // Whether the device timer should start this sink again now: its stream could not be
    // set up (-98) and the back-off delay since the last try has passed.
    bool setup_retry_due(setup_retry::clock::time_point now) const {
        return state_code_ == error_stream_setup && setup_retry_.is_due(now);
    }
    const setup_retry& stream_setup_retry() const { return setup_retry_; }

    // Read access for the device and the tests; the caller holds the device mutex.
    std::uint32_t no_packet_ticks() const { return no_packet_ticks_; }
    std::uint32_t ssrc_error_ticks() const { return ssrc_error_ticks_; }
    const std::vector<IGMP_join_info>& join_infos() const { return join_infos_; }
    const std::vector<std::uint64_t>& stream_handles() const { return stream_handles_; }
    const std::vector<CRTP_stream_status>& stream_status() const { return stream_status_; }
    std::int32_t rtp_state() const { return rtp_state_; }
    std::uint32_t computed_playout_delay() const { return computed_playout_delay_; }

protected:
    void first_answer() override;
    // While the streams are held (the device's own sources not started yet, which answer
    // "not found" meanwhile), a failure is not the source's answer: the retry's is.
    bool failure_is_answer() const override;

    device_base& rv_device_;

private:
    bool private_match(unsigned port, unsigned media_index);
    // The port's stream record and the membership it needs, from the description; nothing
    // is changed. false (logged) when the description or the device refuses it.
    bool build_record(unsigned port, unsigned media_index, const std::string& stream_name,
                      const sdp::session_description& sdp, TRTP_stream_info& record, IGMP_join_info& join) const;
    bool join(unsigned port, const IGMP_join_info& info) const;
    bool hand_to_driver(unsigned port, TRTP_stream_info& record);
    // Stops the later-made sinks validate found playing this sink's outputs.
    void take_outputs();
    bool private_remove_stream(unsigned port);
    // The port's own IPv4 address (its HTTP/RTSP server's); false when it has none.
    bool port_address(unsigned port, std::string& address) const;
    bool leave(unsigned port);
    bool leave(unsigned port, const IGMP_join_info& info) const;
    std::string path() const;
    // Called by a sink made earlier that plays this sink's output: the stream stops and
    // the state becomes -30.
    void give_outputs_to(const session_sink_base& taker, int output);
    // A stream was removed: the sinks refused -30 try the outputs, now or at the end of
    // the work in progress (never inside a bulk stop).
    void outputs_left();

    std::uint32_t no_packet_ticks_ = 0;
    std::uint32_t ssrc_error_ticks_ = 0;
    std::vector<IGMP_join_info> join_infos_;
    std::vector<std::uint64_t> stream_handles_;
    std::vector<CRTP_stream_status> stream_status_;
    std::int32_t rtp_state_ = 2;
    std::uint32_t computed_playout_delay_ = 0;
    setup_retry setup_retry_;  // pending while the state is -98
    // The later-made sinks playing this sink's outputs (and one such output), found by
    // validate for the start in progress.
    std::vector<std::pair<std::shared_ptr<session_sink_base>, int>> takeover_;
    bool waiting_for_earlier_ = false;  // see earlier_answer_awaited
};

}  // namespace device
