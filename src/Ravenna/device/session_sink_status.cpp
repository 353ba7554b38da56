// What the sink reports: the driver's stream status read back each tick, which moves the
// sink between started and receiving, and the state documents it publishes.
#include "Ravenna/device/session_sink_base.h"

#include "Ravenna/device/device_base.h"
#include "Ravenna/device/session_sink_internal.h"
#include "device/fields.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace device {

using namespace sink_detail;

namespace {

constexpr int state_allocator_id = 0x10001;
constexpr unsigned rtcp_report_slots = 10;
// Stands in for the RTCP CNAME while the driver reports none.
constexpr const char* cname_placeholder = "receiver@tovren.invalid";

}  // namespace

// Works in three steps under the device lock: read the status of each port that has a handle, fold
// the flags into rtp_state_, then let them move state_code_ between started and receiving. The
// resolve after lost packets waits until the last line, so the SSRC check before it already sees
// the sink back in the started state.
void session_sink_base::RTPStream_status_update() {
    lock_type lock(device_lock());
    recheck_later once_ticked(rv_device_);
    bool any_handle = false, packets = false, ssrc_error = false;
    for (unsigned port = 0; port < stream_handles_.size(); ++port) {
        if (stream_handles_[port] == 0) continue;
        any_handle = true;
        CRTP_stream_status status{};
        rv_device_.get_RTPStream_status((unsigned long)stream_handles_[port], status);
        stream_status_[port] = status;
        packets |= (status.status & rtp_stream::status_received) != 0;
        ssrc_error |= (status.status & rtp_stream::status_SSRC_error) != 0;
    }

    auto has = [&](unsigned port) { return port < stream_handles_.size() && stream_handles_[port] != 0; };
    auto flags = [&](unsigned port) { return stream_status_[port].status; };
    const int ports = input_ports();
    // With one port the flags are compared for equality, so status_received together with another
    // flag gives -1, although the bit test above still counts it as packets. No handle or no flag
    // at all gives 2.
    if (ports == input_port_0 || ports == input_port_1) {
        const unsigned p = unsigned(ports);
        if (!has(p) || flags(p) == 0)
            rtp_state_ = 2;
        else
            rtp_state_ = flags(p) == rtp_stream::status_received ? 1 : -1;
    } else if (ports == input_ports_both) {
        // With two ports, 1 needs both to report exactly status_received and -1 needs an error bit
        // on both. One port receiving while the other is silent therefore ends at 0, and a missing
        // handle on either gives 2.
        if (!has(0) || !has(1) || (flags(0) == 0 && flags(1) == 0))
            rtp_state_ = 2;
        else if ((flags(0) & rtp_stream::status_error) && (flags(1) & rtp_stream::status_error))
            rtp_state_ = -1;
        else if (flags(0) == rtp_stream::status_received && flags(1) == rtp_stream::status_received)
            rtp_state_ = 1;
        else
            rtp_state_ = 0;
    } else {
        rtp_state_ = 2;
    }

    if (any_handle) publish_rtp_stream_state();

    bool resolve_again = false;
    if (state_code_ == state_receiving) {
        if (packets) {
            // Counts ticks in a row without packets, so one tick with packets starts the count
            // again. The increment comes before the comparison with >, so the limit itself is
            // still tolerated and the tick after it drops the sink back to started.
            no_packet_ticks_ = 0;
        } else if (++no_packet_ticks_ > tools::limits::sink_tolerated_bad_ticks) {
            no_packet_ticks_ = 0;
            RV_LOG(log_error, "Don't receveive any RTP packets since 10s -> resolve again\n");
            state_code_ = state_started;
            publish_state();
            resolve_again = true;
        }
    } else if (packets) {
        no_packet_ticks_ = 0;
        // Packets lift a sink out of the started state alone; with other state codes they just
        // clear the counter.
        if (state_code_ == state_started) {
            state_code_ = state_receiving;
            publish_state();
        }
    }

    // A sink that became receiving a few lines above is checked in the same tick. Outside
    // receiving, an SSRC error neither adds to the counter nor clears it; a tick without the error
    // sets it back to 0.
    if (state_code_ == state_receiving) {
        if (ssrc_error) {
            if (++ssrc_error_ticks_ > tools::limits::sink_tolerated_bad_ticks) {
                ssrc_error_ticks_ = 0;
                RV_LOG(log_error, "SSRC error for more than 10s -> disconnect/resolve again\n");
                disconnect();
                resolve(true);
                return;
            }
        } else {
            ssrc_error_ticks_ = 0;
        }
    } else if (!ssrc_error) {
        ssrc_error_ticks_ = 0;
    }

    if (resolve_again) resolve(true);
}

// --- state documents ----------------------------------------------------------------

void session_sink_base::store_state(Value& object, Allocator& allocator, bool for_save) const {
    standard_session_sink::store_state(object, allocator, for_save);
    rapidjson::ValueRef state = rapidjson::ValueRef(object)(fields::state, allocator);
    store_rtp_stream_status(state, allocator, for_save);
    // A delay of 0 means no stream is set up, as private_remove_stream() resets it, and the member
    // is then left out.
    if (computed_playout_delay_ != 0)
        state.AddMemberRef(fields::delay, unsigned(computed_playout_delay_), allocator);
}

void session_sink_base::store_rtp_stream_status(Value& target, Allocator& allocator, bool) const {
    if (!target.IsObject()) target.SetObject();
    const std::uint32_t rate = get_source_sample_rate();
    Value interfaces(rapidjson::kArrayType);
    // The place in the array is the port number, so entries are written for ports without a stream
    // too.
    for (const CRTP_stream_status& s : stream_status_) {
        Value entry(rapidjson::kObjectType);
        rapidjson::ValueRef(entry).AddMemberRef("status", unsigned(s.status), allocator);
        // An unknown rate leaves min_time out and keeps the division from dividing by zero. With
        // 48 samples at 48000 the result is 1000 microseconds; fractions are cut off.
        if (rate != 0) {
            // 64 bits: min_time x 1,000,000 overflows 32 bits from 4295 samples on.
            const std::uint64_t us = std::uint64_t(s.min_time) * 1000000u / rate;
            rapidjson::ValueRef(entry).AddMemberRef("min_time", Value(us), allocator);
        }
        interfaces.PushBack(entry, allocator);
    }
    rapidjson::ValueRef(target)
        .AddMemberRef("rtp_interfaces", interfaces, allocator)
        .AddMemberRef("rtp_state", int(rtp_state_), allocator);
}

// Takes the device lock itself, also when RTPStream_status_update() already holds it, so the lock
// must allow the same thread to take it again.
void session_sink_base::publish_state() {
    lock_type lock(device_lock());
    auto document = std::make_shared<Document>(state_allocator_id);
    Allocator& a = document->GetAllocator();
    document->SetObject();
    rapidjson::ValueRef root(*document);
    root.AddMemberRef(fields::path, path(), a);
    Value value(rapidjson::kObjectType);
    store_state(value, a, false);
    if (state_code_ == state_receiving) {
        rapidjson::ValueRef streams = rapidjson::ValueRef(value)(fields::streams, a);
        // Entry 0 must exist before stats can be hung on it; streams that store_state() already
        // wrote are kept.
        if (!streams->IsArray() || streams->Empty()) {
            streams->SetArray();
            streams->PushBack(Value(rapidjson::kObjectType), a);
        }
        rapidjson::ValueRef stats = streams(0, a)(fields::stats, a);
        if (!stats->IsObject()) stats->SetObject();
        Value reports(rapidjson::kArrayType);
        for (unsigned i = 0; i < rtcp_report_slots; ++i) {
            Value r(rapidjson::kObjectType);
            rapidjson::ValueRef(r)
                .AddMemberRef("dlsr", 0, a)
                .AddMemberRef("jitter", 0, a)
                .AddMemberRef("lost", 0, a)
                .AddMemberRef("lostTotal", 0, a);
            // PushBack moves the value out and leaves r null, hence a new object for each slot.
            reports.PushBack(r, a);
        }
        stats.AddMemberRef("rtcpPackets", reports, a).AddMemberRef("cname", cname_placeholder, a);
    }
    root.AddMemberRef(fields::value, value, a);
    rv_device_.publish(channels::settings_channel, document, true);
}

void session_sink_base::publish_rtp_stream_state() const {
    lock_type lock(device_lock());
    auto document = std::make_shared<Document>(state_allocator_id);
    Allocator& a = document->GetAllocator();
    document->SetObject();
    rapidjson::ValueRef root(*document);
    // The shorter document, sent at each tick with an open stream, has its own path suffix and
    // goes to the status channel, while publish_state() uses the settings channel.
    root.AddMemberRef(fields::path, path() + ".state", a);
    Value value(rapidjson::kObjectType);
    store_rtp_stream_status(value, a, false);
    root.AddMemberRef(fields::value, value, a);
    rv_device_.publish(channels::status_channel, document, true);
}

}  // namespace device
