// The channel map against the device's outputs and the other sinks: which sink holds an
// output, and the sinks refused for their outputs trying them again once some are left.
#include "Ravenna/device/session_sink_base.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Ravenna/device/device_base.h"
#include "Ravenna/device/session_sink_internal.h"
#include "device/fields.h"
#include "tools/log.h"

namespace device {

using namespace sink_detail;

bool session_sink_base::holds_stream() const {
    return std::any_of(stream_handles_.begin(), stream_handles_.end(), [](std::uint64_t h) { return h != 0; });
}

namespace {

// Whether the sink plays the outputs it maps now: its stream is with the driver. A sink of
// another kind counts while it shows started or receiving.
bool plays(const standard_session_sink& sink) {
    if (auto* s = dynamic_cast<const session_sink_base*>(&sink)) return s->holds_stream();
    return sink.session_state() == session_sink_base::state_started ||
           sink.session_state() == session_sink_base::state_receiving;
}

}  // namespace

const session_sink_base* session_sink_base::collision(int& out) const {
    for (std::size_t i = 0; i < map_.size(); ++i)
        if (map_[i] >= 0 && std::find(map_.begin() + std::ptrdiff_t(i) + 1, map_.end(), map_[i]) != map_.end()) {
            out = map_[i];
            return this;
        }
    for (const auto& entry : rv_device_.sinks()) {
        const auto* other = dynamic_cast<const session_sink_base*>(entry.second.get());
        if (!other || other == this || entry.first >= id_ || other->get_io() != io_ || !plays(*other)) continue;
        for (int o : other->channel_map())
            if (o >= 0 && std::find(map_.begin(), map_.end(), o) != map_.end()) {
                out = o;
                return other;
            }
    }
    return nullptr;
}

void session_sink_base::validate() {
    takeover_.clear();
    if (map_.empty()) {
        state_code_ = error_unmapped;
        RV_LOG(log_error, "sink(%s): map_.size() == 0\n", source_.c_str());
        return;
    }
    if (source_.empty()) return;
    // Outputs are held by the sinks that play them; a sink waiting for its source or
    // refused holds none. An earlier-made (lower id) sink keeps what it plays and takes
    // what a later-made one plays, so the routing does not hang on the order in which
    // the sources answer, at a restart or a driver return.
    std::vector<std::pair<std::shared_ptr<session_sink_base>, int>> later;
    for (std::size_t i = 0; i < map_.size(); ++i) {
        const int out = map_[i];
        if (out < 0) continue;
        if (std::find(map_.begin() + std::ptrdiff_t(i) + 1, map_.end(), out) != map_.end()) {
            state_code_ = error_map_collision;
            RV_LOG(log_error, "sink(%s): channel_map_collision.2\n", source_.c_str());
            return;
        }
    }
    for (const auto& entry : rv_device_.sinks()) {
        const standard_session_sink& other = *entry.second;
        if (&other == this || other.get_io() != io_ || !plays(other)) continue;
        int shared = -1;
        for (int o : other.channel_map())
            if (o >= 0 && std::find(map_.begin(), map_.end(), o) != map_.end()) {
                shared = o;
                break;
            }
        if (shared < 0) continue;
        auto rival = std::dynamic_pointer_cast<session_sink_base>(entry.second);
        if (entry.first < id_ || !rival) {
            state_code_ = error_map_collision;
            // Re-checked at every stream a peer's source makes or loses: bounded per kind.
            RV_LOG_LIMITED(log_error, "sink(%s): channel_map_collision: output %d is played by sink %u (%s)\n",
                           source_.c_str(), shared, unsigned(entry.first), other.session_name().c_str());
            return;
        }
        later.emplace_back(std::move(rival), shared);
    }
    if (!validate_map_vs_ios()) return;
    // Taken once this sink's stream is ready to be handed over (add_stream), not before.
    takeover_ = std::move(later);
    state_code_ = state_validated;
}

void session_sink_base::give_outputs_to(const session_sink_base& taker, int output) {
    lock_type lock(device_lock());
    RV_LOG_LIMITED(log_error, "sink(%s): channel_map_collision: output %d is taken by sink %u (%s), made earlier\n",
                   source_.c_str(), output, unsigned(taker.session_id()), taker.session_name().c_str());
    const std::int32_t before = state_code_;
    state_code_ = error_map_collision;
    setup_retry_.reset();
    stop();
    if (before != error_map_collision) publish_state();
}

// --- sinks refused -30 try the outputs again ---------------------------------------------

namespace {

// Per thread: every sink's work runs under the device mutex, so the thread that holds it
// is the one whose work is in progress.
struct recheck_state {
    unsigned later = 0;  // recheck_later scopes alive
    unsigned bulk = 0;   // bulk_stop scopes alive
    bool wanted = false;
    bool running = false;
};
thread_local recheck_state recheck;

}  // namespace

session_sink_base::bulk_stop::bulk_stop() { ++recheck.bulk; }
session_sink_base::bulk_stop::~bulk_stop() { --recheck.bulk; }

session_sink_base::recheck_later::recheck_later(device_base& device) : device_(device) { ++recheck.later; }

session_sink_base::recheck_later::~recheck_later() {
    if (--recheck.later != 0 || !recheck.wanted) return;
    try {
        recheck_refused(device_);
    } catch (const std::exception& e) {
        RV_LOG(log_error, "sinks refused for their outputs: check failed: %s\n", e.what());
    } catch (...) {
        RV_LOG(log_error, "sinks refused for their outputs: check failed\n");
    }
}

void session_sink_base::outputs_left() {
    if (recheck.bulk != 0) return;
    recheck.wanted = true;
    if (recheck.later == 0) recheck_refused(rv_device_);
}

void session_sink_base::recheck_refused(device_base& device) {
    if (recheck.running) return;  // the pass in progress goes round again
    lock_type lock(device.device_mutex());
    struct running_scope {
        running_scope() { recheck.running = true; }
        ~running_scope() { recheck.running = false; }
    } running;
    // Each pass may free outputs (a sink made earlier takes them from a later one); the
    // number of sinks bounds the passes.
    for (std::size_t pass = 0; recheck.wanted && pass <= device.sinks().size(); ++pass) {
        recheck.wanted = false;
        std::vector<std::shared_ptr<session_sink_base>> refused;
        for (const auto& entry : device.sinks())
            if (auto s = std::dynamic_pointer_cast<session_sink_base>(entry.second))
                if (s->session_state() == error_map_collision || s->waiting_for_earlier())
                    refused.push_back(std::move(s));
        for (auto& s : refused) {
            int out = -1;
            if (s->session_state() == error_map_collision && !s->collision(out))
                s->start();
            else if (s->waiting_for_earlier() && !s->earlier_answer_awaited())
                s->start();
        }
    }
    recheck.wanted = false;
}

void session_sink_base::end_waits(device_base& device) {
    lock_type lock(device.device_mutex());
    bool any = false;
    for (const auto& entry : device.sinks())
        if (auto s = std::dynamic_pointer_cast<session_sink_base>(entry.second))
            any |= s->waiting_for_earlier() && !s->earlier_answer_awaited();
    if (!any) return;
    recheck.wanted = true;
    if (recheck.later == 0) recheck_refused(device);
}

void session_sink_base::first_answer() {
    // A sink made later may wait for this answer.
    if (recheck.bulk != 0) return;
    recheck.wanted = true;
    if (recheck.later == 0) recheck_refused(rv_device_);
}

bool session_sink_base::failure_is_answer() const { return !rv_device_.streams_held(); }

bool session_sink_base::earlier_answer_awaited() const {
    if (!rv_device_.sink_start_window_open()) return false;
    for (const auto& entry : rv_device_.sinks()) {
        const standard_session_sink& other = *entry.second;
        if (entry.first >= id_ || other.get_io() != io_ || !other.answer_pending()) continue;
        for (int o : other.channel_map())
            if (o >= 0 && std::find(map_.begin(), map_.end(), o) != map_.end()) return true;
    }
    return false;
}

bool session_sink_base::validate_map_vs_ios() {
    const Value& ios = rv_device_.ios();
    if (!ios.IsArray() || map_.empty()) return true;
    for (const Value& io : ios.GetArray()) {
        if (!io.IsObject()) continue;
        auto name = io.FindMember(fields::name);
        if (name == io.MemberEnd() || !name->value.IsString() || io_ != name->value.GetString()) continue;
        auto outs = io.FindMember(fields::outs);
        if (outs == io.MemberEnd() || !outs->value.IsArray()) {
            state_code_ = error_output;
            return false;
        }
        const auto& list = outs->value;
        for (int entry : map_) {
            bool available = false;
            if (entry >= 0 && unsigned(entry) < list.Size()) {
                const Value& out = list[unsigned(entry)];
                if (out.IsObject()) {
                    auto st = out.FindMember(fields::state);
                    if (st != out.MemberEnd() && st->value.IsObject()) {
                        auto status = st->value.FindMember("_status");
                        available = status != st->value.MemberEnd() && status->value.IsNumber() &&
                                    status->value.GetDouble() == 1;
                    }
                }
            }
            if (!available) {
                state_code_ = error_output;
                RV_LOG(log_error, "sink(%s): channel_mapped_to_unexisting_output\n", source_.c_str());
                return false;
            }
        }
    }
    return true;
}

}  // namespace device
