#include "Ravenna/device/session_sink_base.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/RTP_stream_info.h"
#include "Ravenna/device/device_base.h"
#include "Ravenna/device/device_helpers.h"
#include "device/fields.h"
#include "httprtsp/server.h"
#include "sdp/attribute.h"
#include "sdp/connection.h"
#include "sdp/lines.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/resolver.h"

namespace device {

namespace {

using lock_type = boost::lock_guard<::device::device_mutex_type>;

constexpr std::uint32_t log_error = 3, log_warning = 4, log_info = 6;
constexpr int state_allocator_id = 0x10001;
constexpr unsigned rtcp_report_slots = 10;
// Stands in for the RTCP CNAME while the driver reports none.
constexpr const char* cname_placeholder = "receiver@tovren.invalid";

// Unsigned decimal digits only (no sign, no blank), at most max.
bool read_digits(std::string_view text, std::uint64_t max, std::uint64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t next = v * 10 + std::uint64_t(c - '0');
        if (next < v || next > max) return false;
        v = next;
    }
    out = v;
    return true;
}

// The leading number of a text whose number ends at the first of `stops` ("5004/2",
// "5005 IN IP4 239.1.1.1").
bool read_leading_u16(const std::string& text, const char* stops, std::uint16_t& out) {
    std::uint64_t v = 0;
    if (!read_digits(std::string_view(text).substr(0, text.find_first_of(stops)), 0xFFFF, v)) return false;
    out = std::uint16_t(v);
    return true;
}

bool read_u16(const std::string& text, std::uint16_t& out) { return read_leading_u16(text, "", out); }

// An optional "-", then digits, within the signed 16-bit range.
bool read_s16(const std::string& text, std::int16_t& out) {
    const bool negative = !text.empty() && text[0] == '-';
    std::uint64_t v = 0;
    if (!read_digits(std::string_view(text).substr(negative ? 1 : 0), negative ? 32768 : 32767, v)) return false;
    out = std::int16_t(negative ? -std::int64_t(v) : std::int64_t(v));
    return true;
}

// An optional "+", then digits, within 32 bits. A negative rate is refused, not wrapped.
bool read_rate(const std::string& text, std::uint32_t& out) {
    const bool plus = !text.empty() && text[0] == '+';
    std::uint64_t v = 0;
    if (!read_digits(std::string_view(text).substr(plus ? 1 : 0), 0xFFFFFFFFu, v)) return false;
    out = std::uint32_t(v);
    return true;
}

// The channel count of an rtpmap line; RFC 4566 lets a single channel go unwritten.
unsigned channels_of(const sdp::rtpmap_attribute& rtpmap) {
    return rtpmap.channels == sdp::rtpmap_attribute::no_channels ? 1u : rtpmap.channels;
}

bool is_multicast(const std::string& address) {
    std::uint32_t ip = 0;
    if (!ConvertIP_Strict(address, ip)) return false;
    const std::uint32_t first = ip >> 24;
    return first >= 224 && first <= 239;
}

template <class T>
std::shared_ptr<T> find_valid(const sdp::attribute_list& attributes, const std::string& name) {
    for (const auto& a : attributes)
        if (sdp::attribute::is_valid(name, a))
            if (auto typed = std::dynamic_pointer_cast<T>(a)) return typed;
    return nullptr;
}

std::shared_ptr<sdp::rtpmap_attribute> first_rtpmap(const sdp::media_description& media) {
    return find_valid<sdp::rtpmap_attribute>(media.attributes, "rtpmap");
}

}  // namespace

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

// --- start and acceptance ---------------------------------------------------------

void session_sink_base::start() {
    lock_type lock(device_lock());
    recheck_later once_started(rv_device_);
    const std::int32_t before = state_code_;
    no_packet_ticks_ = 0;
    ssrc_error_ticks_ = 0;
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

bool session_sink_base::match() {
    if (!sdp_) {
        state_code_ = error_no_media;
        RV_LOG(log_warning, "sink(%s): SDP media missing\n", source_.c_str());
        return false;
    }
    if (input_ports() == input_ports_both) return private_match(0, 0) && private_match(1, 1);
    return private_match(unsigned(input_ports()), 0);
}

bool session_sink_base::private_match(unsigned port, unsigned m) {
    const char* url = source_.c_str();
    const sdp::session_description& sdp = *sdp_;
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
        break;
    }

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
    if (!connection && m + 1 == sdp.media.size()) connection = sdp.connection;
    if (!connection) {
        state_code_ = error_connection;
        RV_LOG(log_error, "[%u] sink(%s): connection (c=) missing\n", m, url);
        return false;
    }
    const std::string address = connection->address_without_ttl();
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
    if (map_.empty() && !auto_map(channels)) {
        state_code_ = error_unmapped;
        RV_LOG(log_error, "[%u] sink(%s): channel_unmapped\n", m, url);
        return false;
    }
    if (!match_is_map_size_valid(channels)) {
        RV_LOG(log_error, "[%u] sink(%s): match_is_map_size_valid not valid\n", m, url);
        return false;
    }

    std::uint32_t rate = 0;
    if (!read_rate(rtpmap->clock_rate, rate) || rate != rv_device_.get_sampling_rate()) {
        state_code_ = error_sample_rate;
        RV_LOG(log_error, "[%u] sink(%s): SDP_sample_rate_error\n", m, url);
        return false;
    }
    return true;
}

bool session_sink_base::match_is_map_size_valid(unsigned channels) {
    if (map_.size() == channels) return true;
    state_code_ = error_map_size;
    return false;
}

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
    std::vector<int> used_by_later;
    std::vector<std::shared_ptr<session_sink_base>> later;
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
            RV_LOG(log_error, "sink(%s): channel_map_collision: output %d is played by sink %u (%s)\n",
                   source_.c_str(), shared, unsigned(entry.first), other.session_name().c_str());
            return;
        }
        later.push_back(rival);
        used_by_later.push_back(shared);
    }
    if (!validate_map_vs_ios()) return;
    for (std::size_t i = 0; i < later.size(); ++i) later[i]->give_outputs_to(*this, used_by_later[i]);
    state_code_ = state_validated;
}

void session_sink_base::give_outputs_to(const session_sink_base& taker, int output) {
    lock_type lock(device_lock());
    RV_LOG(log_error, "sink(%s): channel_map_collision: output %d is taken by sink %u (%s), made earlier\n",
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
                if (s->session_state() == error_map_collision) refused.push_back(std::move(s));
        for (auto& s : refused) {
            int out = -1;
            if (s->session_state() == error_map_collision && !s->collision(out)) s->start();
        }
    }
    recheck.wanted = false;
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

// --- streams ------------------------------------------------------------------------

bool session_sink_base::port_address(unsigned port, std::string& address) const {
    try {
        address = tools::resolver::get<httprtsp::server>(port)->local_endpoint().address().to_string();
        return true;
    } catch (const std::exception& e) {
        RV_LOG(log_error, "sink(%s): no address for port %u: %s\n", source_.c_str(), port, e.what());
        address.clear();
        return false;
    }
}

bool session_sink_base::add_stream(const std::string& stream_name, const sdp::session_description& sdp) {
    bool ok;
    if (input_ports() == input_ports_both) {
        const bool first = private_add_stream(0, 0, stream_name, sdp);
        const bool second = private_add_stream(1, 1, stream_name, sdp);
        ok = first && second;
    } else {
        ok = private_add_stream(unsigned(input_ports()), 0, stream_name, sdp);
    }
    if (!ok) remove_stream();
    return ok;
}

bool session_sink_base::private_add_stream(unsigned port, unsigned m, const std::string& stream_name,
                                           const sdp::session_description& sdp) {
    if (m >= sdp.media.size() || !sdp.media[m] || port >= stream_handles_.size()) {
        RV_LOG(log_error, "media_descriptor[%u] missing\n", m);
        return false;
    }
    const sdp::media_description& media = *sdp.media[m];
    if (stream_handles_[port] != 0) private_remove_stream(port);

    TRTP_stream_info record;
    set_stream_name(&record, stream_name.c_str());
    const char* name = record.stream_name;  // the name as the driver gets it

    const std::uint32_t frame = rv_device_.get_frame_size();
    std::uint64_t delay = 0;
    unsigned fixed = 0;
    if (delay_ != 0) {
        delay = std::max<std::uint64_t>(delay_, 2ull * frame);
    } else if (rv_device_.get_fixed_sink_playout_delay(fixed)) {
        delay = fixed;
    } else if (auto framecount = find_valid<sdp::framecount_attribute>(media.attributes, "framecount")) {
        delay = 2 * std::max<std::uint64_t>(frame, framecount->max_frames);
        RV_LOG(log_info, "Sink %s: Playout delay compute from sdp.framecount = %lu\n", name, (unsigned long)delay);
    } else {
        delay = 2ull * frame;
        RV_LOG(log_error, "Sink %s: sdp.framecount and/or sdp.ptime attribute are missing. Playout delay is set to = %u\n",
               name, unsigned(delay));
    }
    if (!rv_device_.sinks_safety_playout_delay_auto())
        delay += std::uint64_t(std::int64_t(rv_device_.sinks_safety_playout_delay_at_1FS()) *
                               std::int64_t(ConvertSamplingRate2nFS(rv_device_.get_sampling_rate())));
    computed_playout_delay_ = std::uint32_t(delay);
    record.playout_delay = computed_playout_delay_;
    RV_LOG(log_info, "Sink %s; Playout delay = %u\n", name, unsigned(computed_playout_delay_));

    const std::shared_ptr<standard_network> network = rv_device_.network();
    record.vlan_tagged = network && network->is_802_1Q() ? 1 : 0;
    record.vlan_id = std::uint16_t(network ? network->get_vlan_id(port) : 0);
    record.if_port_id = port;
    record.frame_size = frame;

    std::string own;
    std::uint32_t own_ip = 0;
    if (port_address(port, own) && ConvertIP(own, own_ip)) record.rtcp_src_ip = own_ip;

    std::shared_ptr<sdp::connection> connection = media.connection;
    if (!connection && m + 1 == sdp.media.size()) connection = sdp.connection;
    const std::string group = connection ? connection->address_without_ttl() : std::string();
    std::uint32_t dest_ip = 0;
    if (!ConvertIP_Strict(group, dest_ip)) {
        RV_LOG(log_error, "RTP Sink Stream %s: destination address (%s) invalid\n", name, group.c_str());
        return false;
    }
    record.dest_ip = dest_ip;

    std::uint16_t udp_port = 0;
    if (!read_leading_u16(media.port, "/", udp_port)) {
        RV_LOG(log_error, "RTP Sink Stream %s: port (%s) invalid\n", name, media.port.c_str());
        return false;
    }
    record.udp_dest_port = udp_port;

    std::uint16_t rtcp_port = 0;
    if (auto rtcp = find_valid<sdp::attribute>(media.attributes, "rtcp")) {
        // RFC 3605: "port [nettype addrtype address]"; the address is not used.
        if (!read_leading_u16(rtcp->value(), " \t", rtcp_port)) {
            RV_LOG(log_error, "RTP Sink Stream %s: rtcp attribute (%s) invalid\n", name, rtcp->value().c_str());
            return false;
        }
    } else if (rv_device_.is_RTCP_enabled()) {
        rtcp_port = std::uint16_t(udp_port + 1);
    }
    if (rtcp_port != 0) {
        record.rtcp_src_port = rtcp_port;
        record.rtcp_dest_port = rtcp_port;
    }

    if (auto udp_src = find_valid<sdp::attribute>(media.attributes, "udp-src")) {
        std::uint16_t src_port = 0;
        if (!read_u16(udp_src->value(), src_port)) {
            RV_LOG(log_error, "RTP Sink Stream %s: udp-src attribute (%s) invalid\n", name, udp_src->value().c_str());
            return false;
        }
        if (src_port != 0) record.udp_src_port = src_port;
    }

    std::uint16_t format = 0;
    if (!read_u16(media.format, format)) {
        RV_LOG(log_error, "RTP Sink Stream %s: payload type (%s) invalid\n", name, media.format.c_str());
        return false;
    }
    record.payload_type = std::uint8_t(format & 0xFF);

    if (auto sync = find_valid<sdp::sync_time_attribute>(media.attributes, "sync-time")) {
        record.rtp_timestamp_offset = std::uint32_t(sync->sync_time);
        RV_LOG(log_info, "RTP time stamp offset from sync_time attribute = %u\n", unsigned(record.rtp_timestamp_offset));
    } else if (auto clock = find_valid<sdp::AES67_mediaclk_attribute>(media.attributes, "mediaclk")) {
        record.rtp_timestamp_offset = std::uint32_t(clock->offset);
        RV_LOG(log_info, "RTP time stamp offset from mediaclk attribute = %u\n", unsigned(record.rtp_timestamp_offset));
    }

    const auto rtpmap = first_rtpmap(media);
    if (!rtpmap) {
        RV_LOG(log_error, "rtpmap attribute not found\n");
        return false;
    }
    std::uint32_t rate = 0;
    if (!read_rate(rtpmap->clock_rate, rate)) {
        RV_LOG(log_error, "RTP Sink Stream %s: clock rate (%s) invalid\n", name, rtpmap->clock_rate.c_str());
        return false;
    }
    record.sampling_rate = rate;
    if (!set_codec(&record, rtpmap->encoding.c_str())) {
        RV_LOG(log_error, "Codec %s invalid\n", rtpmap->encoding.c_str());
        return false;
    }
    record.is_source = 0;
    record.session_id = id_;

    if (map_.size() > rtp_stream::max_channels) {
        RV_LOG(log_error, "Too many channels %u > %u\n", unsigned(map_.size()), unsigned(rtp_stream::max_channels));
        return false;
    }
    const unsigned channels = channels_of(*rtpmap);
    record.channels = std::uint8_t(channels & 0xFF);
    RV_LOG(log_info, "Routing %s\n", name);
    const std::uint32_t offset = get_io_output_offset_map();
    for (std::size_t i = 0; i < map_.size(); ++i) set_routing(&record, std::uint32_t(i), std::uint32_t(map_[i]) + offset);
    for (std::size_t i = map_.size(); i < channels && i < rtp_stream::max_channels; ++i)
        set_routing(&record, std::uint32_t(i), rtp_stream::not_routed);

    if (!is_valid(&record)) {
        RV_LOG(log_error, "Stream is not valid\n");
        return false;
    }

    if (is_multicast(group)) {
        std::string source;
        if (auto filter = find_valid<sdp::source_filter_attribute>(media.attributes, "source-filter")) {
            if (filter->dest_address == group)
                source = filter->src_address;
            else
                RV_LOG(log_error, "destination address (%s) in source_filter attribute is invalid; should be %s\n",
                       filter->dest_address.c_str(), group.c_str());
        }
        if (source.empty()) {
            RV_LOG(log_warning, "Not found valid source-filter attribute; we'll use address from origin\n");
            if (sdp.origin) source = sdp.origin->unicast_address;
        }
        if (source.empty()) {
            RV_LOG(log_error, "RTP Sink Stream %s: source address missing\n", name);
            return false;
        }
        const bool ssm = rv_device_.sinks_SSM();
        bool joined = false;
        try {
            std::shared_ptr<CIGMP> igmp = tools::resolver::get<CIGMP>(port);
            joined = ssm ? igmp->Join_SSM_MulticastGroup(group, source) : igmp->JoinMulticastGroup(group);
        } catch (const std::exception& e) {
            RV_LOG(log_error, "RTP Sink Stream %s: join of %s failed: %s\n", name, group.c_str(), e.what());
        }
        if (!joined) return false;
        join_infos_[port] = IGMP_join_info{ssm, group, source};
    }

    unsigned long handle = 0;
    if (rv_device_.add_RTPStream(record, handle)) {
        stream_handles_[port] = handle;
        return true;
    }
    RV_LOG(log_error, "unable to add the RTP Sink Stream %s\n", name);
    stream_handles_[port] = 0;
    leave(port);
    return false;
}

bool session_sink_base::leave(unsigned port) {
    IGMP_join_info& info = join_infos_[port];
    if (info.empty()) return true;
    bool left = false;
    try {
        std::shared_ptr<CIGMP> igmp = tools::resolver::get<CIGMP>(port);
        left = info.SSM ? igmp->Leave_SSM_MulticastGroup(info.group, info.source)
                        : igmp->LeaveMulticastGroup(info.group);
    } catch (const std::exception& e) {
        RV_LOG(log_error, "sink(%s): leave of %s failed: %s\n", source_.c_str(), info.group.c_str(), e.what());
    }
    info = IGMP_join_info{};
    return left;
}

bool session_sink_base::private_remove_stream(unsigned port) {
    if (port >= stream_handles_.size() || stream_handles_[port] == 0) return false;
    leave(port);
    const bool removed = rv_device_.remove_RTPStream((unsigned long)stream_handles_[port]);
    if (removed) stream_handles_[port] = 0;
    stream_status_[port] = CRTP_stream_status{};
    rtp_state_ = 2;
    computed_playout_delay_ = 0;
    return removed;
}

bool session_sink_base::remove_stream() {
    bool all = true;
    for (unsigned port = 0; port < stream_handles_.size(); ++port) all = private_remove_stream(port) && all;
    return all;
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
    if (state_code_ == state_receiving) {
        if (!match()) {
            stop();
            publish_state();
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

// --- status tick ----------------------------------------------------------------------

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
    if (ports == input_port_0 || ports == input_port_1) {
        const unsigned p = unsigned(ports);
        if (!has(p) || flags(p) == 0)
            rtp_state_ = 2;
        else
            rtp_state_ = flags(p) == rtp_stream::status_received ? 1 : -1;
    } else if (ports == input_ports_both) {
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
        if (state_code_ == state_started) {
            state_code_ = state_receiving;
            publish_state();
        }
    }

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
    if (computed_playout_delay_ != 0)
        state.AddMemberRef(fields::delay, unsigned(computed_playout_delay_), allocator);
}

void session_sink_base::store_rtp_stream_status(Value& target, Allocator& allocator, bool) const {
    if (!target.IsObject()) target.SetObject();
    const std::uint32_t rate = get_source_sample_rate();
    Value interfaces(rapidjson::kArrayType);
    for (const CRTP_stream_status& s : stream_status_) {
        Value entry(rapidjson::kObjectType);
        rapidjson::ValueRef(entry).AddMemberRef("status", unsigned(s.status), allocator);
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
    root.AddMemberRef(fields::path, path() + ".state", a);
    Value value(rapidjson::kObjectType);
    store_rtp_stream_status(value, a, false);
    root.AddMemberRef(fields::value, value, a);
    rv_device_.publish(channels::status_channel, document, true);
}

// --- SDP facts ------------------------------------------------------------------------

std::string session_sink_base::get_codec() const {
    if (!sdp_ || sdp_->media.empty() || !sdp_->media[0]) return std::string();
    const auto rtpmap = first_rtpmap(*sdp_->media[0]);
    return rtpmap ? rtpmap->encoding : std::string();
}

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
    return std::uint16_t(channels_of(*rtpmap));
}

}  // namespace device
