// The sink's life: made from the device, configured, started and stopped, and restarted as
// the PTP, the outputs or its settings change.
#include "Ravenna/device/session_sink_base.h"

#include <algorithm>
#include <exception>

#include "Ravenna/device/device_base.h"
#include "Ravenna/device/session_sink_internal.h"
#include "device/fields.h"
#include "tools/log.h"

namespace device {

using namespace sink_detail;

session_sink_base::session_sink_base(device_base& device, std::uint32_t id)
    : device_layer_sink(device), rv_device_(device) {
    lock_type lock(device_lock());
    id_ = id;
    const std::uint32_t ports = number_of_if_ports();
    join_infos_.resize(ports);
    stream_handles_.assign(ports, 0);
    stream_status_.assign(ports, CRTP_stream_status{});
    const Value& ios = device.ios();
    if (ios.IsArray() && !ios.Empty()) {
        const Value& first = ios[0];
        if (first.IsObject()) {
            auto m = first.FindMember(fields::id);
            if (m != first.MemberEnd() && m->value.IsString()) io_ = m->value.GetString();
        }
    }
    delay_ = 0;
    rtp_state_ = 2;
}

session_sink_base::~session_sink_base() {
    // A device that is gone (or going) stopped this sink while it was whole
    // (device_base::destroy_data): nothing of it may be touched, nothing is published.
    const std::shared_ptr<const void> held = device_owner();
    if (!held) return;
    try {
        stop(false);
    } catch (const std::exception& e) {
        RV_LOG(log_error, "sink(%s): stop at destruction failed: %s\n", source_.c_str(), e.what());
    } catch (...) {
        RV_LOG(log_error, "sink(%s): stop at destruction failed\n", source_.c_str());
    }
}

std::string session_sink_base::path() const {
    return "$.sessions.sinks[?(@.id==" + std::to_string(id_) + ")][0]";
}

void session_sink_base::configure(const Value& message) {
    {
        // The outputs this sink leaves while its settings change are tried by the sinks
        // refused -30 once the change is done, not before it may take them again.
        lock_type lock(device_lock());
        recheck_later once_configured(rv_device_);
        standard_session_sink::configure(message);
    }
    // The empty message: another sink changed or went. The outputs it held may be free now.
    const auto path = message.IsObject() ? message.FindMember(fields::path) : message.MemberEnd();
    const bool other_changed = message.IsObject() && path != message.MemberEnd() && path->value.IsString() &&
                               path->value.GetStringLength() == 0;
    if (other_changed) {
        lock_type lock(device_lock());
        int out = -1;
        if (state_code_ == error_map_collision && !collision(out)) start();
    }
}

void session_sink_base::on_sink_started() { rv_device_.on_sink_started(); }
void session_sink_base::on_sink_stopped() { rv_device_.on_sink_stopped(); }

// --- start and stop ------------------------------------------------------------------

void session_sink_base::start() {
    lock_type lock(device_lock());
    recheck_later once_started(rv_device_);
    const std::int32_t before = state_code_;
    no_packet_ticks_ = 0;
    ssrc_error_ticks_ = 0;
    waiting_for_earlier_ = false;
    state_code_ = state_validated;
    try {
        if (sdp_ && match()) {
            validate();
            if (state_code_ == state_validated) {
                const std::string codec = get_codec();
                if (!configure_io_from_codec(codec)) {
                    RV_LOG(log_error, "sink(%s): configure_io_from_codec(%s) failed\n", source_.c_str(), codec.c_str());
                } else if (rv_device_.streams_held()) {
                    // Accepted, no stream: the device's start sets it up.
                    takeover_.clear();
                    setup_retry_.reset();
                    if (state_code_ != before) publish_state();
                    return;
                } else if (!holds_stream() && earlier_answer_awaited()) {
                    // Accepted, no stream: set up once the earlier-made sink's source answered.
                    waiting_for_earlier_ = true;
                    takeover_.clear();
                    setup_retry_.reset();
                    if (state_code_ != before) publish_state();
                    return;
                } else if (!add_stream(sdp_->name, *sdp_)) {
                    RV_LOG(log_error, "sink(%s): unable_to_add_stream\n", source_.c_str());
                    state_code_ = error_stream_setup;
                } else {
                    state_code_ = state_started;
                    setup_retry_.reset();
                    on_sink_started();
                    if (state_code_ != before) publish_state();
                    return;
                }
            }
        }
    } catch (const std::exception& e) {
        // Nothing above should throw; whatever does ends this start like a failed set-up.
        RV_LOG(log_error, "sink(%s): start failed: %s\n", source_.c_str(), e.what());
        state_code_ = error_stream_setup;
    }
    takeover_.clear();  // what was not taken stays where it plays
    stop();
    // Without an SDP the failed resolution stays the reason shown, not "validated".
    if (!sdp_ && resolution_failure_ < 0) state_code_ = resolution_failure_;
    // A source still waited for (a resolver asks, nothing heard yet) stays "not heard".
    else if (!sdp_ && before == 0 && resolver_) state_code_ = 0;
    if (state_code_ == error_stream_setup)
        setup_retry_.failed(setup_retry::clock::now());
    else
        setup_retry_.reset();
    if (state_code_ != before) publish_state();
    // A refused description may be an old one: its source is asked again.
    if (sdp_ && state_code_ < 0 && state_code_ != error_stream_setup) description_refused();
}

void session_sink_base::stop(bool notify_device) {
    lock_type lock(device_lock());
    const std::int32_t before = state_code_;
    const bool had_stream =
        std::any_of(stream_handles_.begin(), stream_handles_.end(), [](std::uint64_t h) { return h != 0; });
    remove_stream();
    if (had_stream && notify_device) on_sink_stopped();
    if (state_code_ > state_validated) state_code_ = state_validated;
    if (state_code_ != before) publish_state();
    // Not from the destructor: the device is dropping the sink, and tells the others.
    if (had_stream && notify_device) outputs_left();
}

void session_sink_base::restart(bool only_if_receiving) {
    lock_type lock(device_lock());
    recheck_later once_restarted(rv_device_);
    if (!only_if_receiving || state_code_ == state_receiving) {
        stop();
        start();
    }
}

void session_sink_base::PTP_changed() {
    lock_type lock(device_lock());
    recheck_later once_checked(rv_device_);
    // A sink whose stream is with the driver (receiving or not yet) keeps it while its
    // description still matches: the stream record holds nothing of the PTP, and a source
    // that names the new grandmaster sets it up once, when its new description comes.
    if (state_code_ == state_receiving || holds_stream()) {
        if (!match()) {
            stop();
            publish_state();
        } else if (state_code_ != state_receiving) {
            // A source the sink asks again until it receives: asked soon, for its new description.
            reset_resolution_backoff();
        }
    } else {
        start();
    }
}

void session_sink_base::io_changed(bool may_start, bool reset_map) {
    lock_type lock(device_lock());
    recheck_later once_checked(rv_device_);
    if (reset_map) {
        const bool receiving = state_code_ == state_receiving;
        stop();
        map_.clear();
        if (receiving) start();
        return;
    }
    if (state_code_ == state_receiving) {
        if (!validate_map_vs_ios()) {
            stop();
            publish_state();
        }
    } else if (may_start && validate_map_vs_ios()) {
        start();
    }
}

void session_sink_base::set_name(std::string name) {
    if (name == name_) return;
    name_ = std::move(name);
    for (std::uint64_t handle : stream_handles_)
        if (handle != 0) rv_device_.update_RTPStream_name((unsigned long)handle, name_);
}

}  // namespace device
