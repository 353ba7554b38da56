#include "device/standard_session_sink.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>
#include <boost/lexical_cast.hpp>

#include "device/fields.h"
#include "device/follow_path.h"
#include "device/standard_device.h"
#include "device/value_checks.h"
#include "device/standard_session_resolver_http.h"
#include "device/standard_session_resolver_mdns_rtsp.h"
#include "device/standard_session_resolver_sap.h"
#include "httprtsp/server.h"
#include "sdp/attribute.h"
#include "sdp/connection.h"
#include "sdp/lines.h"
#include "sdp/session_description.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/resolver.h"
#include "tools/utf8.h"

namespace device {

namespace {

using lock_type = boost::unique_lock<device_mutex_type>;

constexpr std::uint32_t log_error = 3, log_info = 6;
const char* const device_category = "device_category";

// Known source prefixes, in the order they are tested.
const char* const source_prefixes[] = {"rtsp://", "ravenna_session:", "ravenna_node:", "file://",
                                       "sap://",  "manual://",        "http://"};

bool begins_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A text member's value: the string, or the empty text for null and other kinds.
std::string text_of(const Value& value) {
    return value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : std::string();
}

const Value* member(const Value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    auto m = object.FindMember(name);
    return m == object.MemberEnd() ? nullptr : &m->value;
}

}  // namespace

standard_session_sink::standard_session_sink(standard_device& device)
    : device_(device), owner_(device.weak_from_this()) {}

standard_session_sink::~standard_session_sink() = default;

std::uint32_t standard_session_sink::number_of_if_ports() const { return device_.number_of_if_ports(); }

device_mutex_type& standard_session_sink::device_lock() const { return device_.device_mutex(); }

std::int32_t standard_session_sink::device_state() const { return device_.device_state(); }

std::shared_ptr<boost::asio::io_service> standard_session_sink::delivery_loop() const { return device_.work_loop(); }

void standard_session_sink::before_change() { device_.refresh_read_copies(); }

void standard_session_sink::note_answer() {
    if (!answer_pending_) return;
    answer_pending_ = false;
    first_answer();
}

void standard_session_sink::resolved(unsigned port, std::shared_ptr<sdp::session_description> sdp) {
    lock_type lock(device_lock());
    const bool first = answer_pending_;
    answer_pending_ = false;  // before the start below: the sinks that wait see it answered
    resolution_failure_ = 0;
    cancel_resolution_retry();
    const bool http = begins_with(source_, "http://");
    const bool unchanged = sdp && sdp_ && *sdp == *sdp_;
    if (http && unchanged && state_code_ == 2 && fetched_again_) {
        // Fetched again on the back-off while waiting for packets: the stream set up stays.
        RV_LOG_LIMITED(log_info, "SDP has not changed\n");
    } else {
        connect(port, std::move(sdp));
    }
    // A description the sink refused keeps its back-off (description_refused scheduled the
    // next fetch): the same text fetched again is not taken every second for ever. So does
    // one fetched again unchanged.
    if (!unchanged && (state_code_ >= 0 || !retry_timer_)) retry_delay_ = std::chrono::milliseconds(0);
    // An HTTP server tells no change unasked: until the sink receives, its description is
    // fetched again on the back-off, and a changed one taken as the first was.
    if (http && state_code_ >= 0 && state_code_ != 3 && !retry_timer_) schedule_resolution_retry();
    if (first) first_answer();
}

void standard_session_sink::description_refused() {
    lock_type lock(device_lock());
    // An HTTP server is never heard from unasked: its description is fetched again on the
    // retry schedule, so a source that changed (a new rate, say) is followed.
    if (!begins_with(source_, "http://") || retry_timer_) return;
    schedule_resolution_retry();
}

void standard_session_sink::withdrawn() {
    lock_type lock(device_lock());
    note_answer();
    if (state_code_ == 0 && !sdp_) return;  // nothing heard before either
    resolution_failure_ = 0;
    cancel_resolution_retry();
    retry_delay_ = std::chrono::milliseconds(0);
    // Set first, so that stopping (which lowers a started or receiving code to 1) leaves it.
    state_code_ = 0;
    stop();
    sdp_.reset();
    publish_state();
}

void standard_session_sink::source_gone(std::int32_t code) {
    lock_type lock(device_lock());
    resolution_failure_ = code;
    // Set first, so that stopping (which lowers a started or receiving code to 1) leaves it.
    state_code_ = code;
    stop();
    sdp_.reset();
    publish_state();
    if (begins_with(source_, "http://") || begins_with(source_, "rtsp://")) schedule_resolution_retry();
    if (failure_is_answer()) note_answer();
}

void standard_session_sink::resolution_failed(std::int32_t code) {
    lock_type lock(device_lock());
    resolution_failure_ = code;
    session_state(code);
    if (begins_with(source_, "http://") || begins_with(source_, "rtsp://")) schedule_resolution_retry();
    if (failure_is_answer()) note_answer();
}

void standard_session_sink::resolution_deferred() {
    lock_type lock(device_lock());
    resolution_failure_ = 0;
    if (state_code_ < 0) session_state(0);
    if (begins_with(source_, "http://") || begins_with(source_, "rtsp://")) schedule_resolution_retry();
}

void standard_session_sink::reset_resolution_backoff() {
    lock_type lock(device_lock());
    retry_delay_ = std::chrono::milliseconds(0);
    if (retry_timer_) schedule_resolution_retry();
}

void standard_session_sink::cancel_resolution_retry() {
    ++retry_generation_;
    if (retry_timer_) retry_timer_->cancel();
    retry_timer_.reset();
}

void standard_session_sink::schedule_resolution_retry() {
    cancel_resolution_retry();
    const std::chrono::milliseconds delay =
        retry_delay_.count() == 0 ? tools::limits::sink_resolve_backoff_first : retry_delay_;
    retry_delay_ = std::min(delay * 2, tools::limits::sink_resolve_backoff_max);
    RV_LOG(log_info, "sink(%s): resolving again in %lld ms\n", source_.c_str(), static_cast<long long>(delay.count()));
    auto loop = tools::resolver::get<boost::asio::io_service>(0);
    retry_timer_ = std::make_shared<boost::asio::steady_timer>(*loop, delay);
    const std::uint64_t generation = retry_generation_;
    const std::shared_ptr<standard_session_sink> self = shared_from_this();
    std::weak_ptr<standard_session_sink> weak = self;
    std::weak_ptr<standard_session_resolver_callback> callback =
        virtual_enable_shared_from_this<standard_session_resolver_callback>::shared_from_this();
    auto retry = [weak, callback, generation] {
        sink_guard guard{callback, for_change};  // the device mutex, while sink and device both live
        if (!guard) return;
        auto self = weak.lock();
        if (!self || self->retry_generation_ != generation) return;
        self->retry_timer_.reset();
        try {
            self->resolve(false);
            self->fetched_again_ = true;  // after resolve, which clears it for every other cause
        } catch (const std::exception& e) {
            RV_LOG_CAT(device_category, log_error, "sink(%s): resolving again failed: %s\n", self->source_.c_str(),
                       e.what());
        }
    };
    // The wait is the timer's, on the event loop: nothing here holds the device mutex
    // meanwhile. The retry takes it on the delivery loop, where waiting for a set-up under
    // way holds no web request.
    std::weak_ptr<boost::asio::io_service> work = delivery_loop();
    retry_timer_->async_wait([work, retry](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto loop = work.lock(); loop && !loop->stopped())
            boost::asio::post(*loop, retry);
        else
            retry();
    });
}

void standard_session_sink::session_state(std::int32_t code) {
    lock_type lock(device_lock());
    state_code_ = code;
    publish_state();
}

void standard_session_sink::set_io(const Value& value) { io_ = text_of(value); }

void standard_session_sink::set_manual_SDP(const Value& value) { manual_SDP_ = text_of(value); }

void standard_session_sink::set_source(const Value& value, bool& changed) {
    std::string text = text_of(value);
    if (!text.empty() && std::none_of(std::begin(source_prefixes), std::end(source_prefixes),
                                      [&](const char* p) { return begins_with(text, p); }))
        text = "ravenna_session:" + text;
    // resolve() appends the session name to a manual source; that must not read as a change.
    const std::string current = begins_with(source_, "manual://") ? std::string("manual://") : source_;
    if (text != current) {
        changed = true;
        source(text);
    }
}

void standard_session_sink::source(const std::string& url) {
    lock_type lock(device_lock());
    source_ = url;
}

void standard_session_sink::set_delay(const Value& value) {
    if (value.IsNull())
        delay_ = 0xFFFFFFFFu;
    else if (value.IsString())
        delay_ = boost::lexical_cast<std::uint32_t>(std::string(value.GetString(), value.GetStringLength()));
    else if (value.IsUint64())
        delay_ = static_cast<std::uint32_t>(value.GetUint64());
    else if (value.IsInt64())
        delay_ = static_cast<std::uint32_t>(value.GetInt64());
}

void standard_session_sink::set_map(const Value& value) { to_vector(map_, value); }

void standard_session_sink::set_accept_less_channels(const Value& value) {
    if (value.IsBool()) accept_less_channels_ = value.GetBool();
}

void standard_session_sink::set_ignore_refclk_GMID(const Value& value) {
    if (value.IsBool()) ignore_refclk_GMID_ = value.GetBool();
}

void standard_session_sink::set_input_ports(EInputPorts ports) {
    if (ports == input_ports_) return;
    if (ports > 0 && number_of_if_ports() < 2) {
        RV_LOG(log_error, "input_ports(%u) invalid; only one port available\n", unsigned(ports));
        return;
    }
    input_ports_ = ports;
}

namespace {

// The addresses of the device's interfaces, as far as their servers are known.
std::vector<std::uint32_t> interface_addresses(unsigned ports) {
    std::vector<std::uint32_t> own;
    for (unsigned p = 0; p < ports; ++p) {
        if (!tools::resolver::manager::is_item<httprtsp::server>(p)) continue;
        try {
            const auto address = tools::resolver::get<httprtsp::server>(p)->local_endpoint().address();
            if (address.is_v4()) own.push_back(address.to_v4().to_uint());
        } catch (const std::exception&) {
            // A server without an endpoint has no address to compare with.
        }
    }
    return own;
}

}  // namespace

std::string standard_session_sink::stream_address_fault(const std::string& sdp_text) const {
    std::shared_ptr<sdp::session_description> sdp;
    try {
        sdp = sdp::session_description::parse(sdp_text);
    } catch (const std::exception&) {
        return {};  // what does not read is the resolution's to report (-97)
    }
    if (!sdp) return {};
    const std::vector<std::uint32_t> interfaces = interface_addresses(number_of_if_ports());
    for (std::size_t m = 0; m < sdp->media.size(); ++m) {
        const auto connection = sdp->media_connection(m);
        if (!connection) continue;
        const std::string host = connection->address_without_ttl();
        std::vector<std::uint32_t> own = interfaces;
        std::uint32_t address = 0;
        // Without a known interface a unicast address is not compared (only the grammar
        // and the multicast rule hold).
        if (own.empty() && checks::ipv4(host, address)) own.push_back(address);
        std::string fault;
        for (std::uint32_t interface : own) {
            fault = checks::receiver_address_fault(host, interface);
            if (fault.empty()) break;
        }
        if (own.empty()) fault = checks::receiver_address_fault(host, 0);
        if (!fault.empty()) return fault;
    }
    return {};
}

void standard_session_sink::check_configuration(const Value& value, const std::string& path,
                                                const std::string& own_path) const {
    static const char* const members[] = {fields::id,       fields::name,      fields::io,
                                          fields::source,   fields::manual_SDP, fields::delay,
                                          fields::state,    fields::streams,   fields::map,
                                          "accept_less_channels", "fixed_id", nullptr};
    const bool creation = path == "$.sessions.sinks";
    const std::string& at = creation ? own_path : path;
    // The first stream as the device publishes it ("stats" is read-only and ignored).
    static const char* const stream_members[] = {fields::stats, fields::ignore_refclk_GMID, fields::map, nullptr};
    if (at == own_path) checks::known_members(value, "a sink", members);
    // What the device saved itself loads as it was written, an older version's members too.
    const bool loading = device_.loading();
    if (!loading && at == own_path) checks::streams(value, "a sink's stream", stream_members);
    if (!loading && path == own_path + ".streams[0]") {
        if (!value.IsObject()) checks::refuse("a sink's stream must be an object");
        checks::known_members(value, "a sink's stream", stream_members);
    }
    // The creation form takes the map at the top level; a sink's object (as it is read
    // back) holds it in its first stream, the only place an update changes it.
    if (!creation && at == own_path && member(value, fields::map))
        checks::refuse("a sink has no member map outside streams: its map is changed as \"streams\": [{\"map\": [...]}]");
    auto key = [&](const char* suffix) { return follow_path(own_path + suffix, value, at); };
    if (const Value* v = key(".io")) checks::io(*v, device_.ios(), "io");
    // A sink made without a name has an empty one; one given is shown, so not empty.
    if (const Value* v = key(".name")) {
        const std::string text = checks::name(*v, "a sink name", tools::limits::session_name_capacity);
        if (!loading && checks::blank(text)) checks::refuse("a sink name must not be only spaces");
    }
    if (const Value* v = key(".source"); v && !v->IsNull()) {
        const std::string text = checks::text(*v, "source", tools::limits::sink_source_capacity);
        // A URL of a scheme the sink cannot fetch would be taken for a session name and
        // never resolve; a plain name (no "://") still is one.
        const std::size_t scheme_end = text.find("://");
        if (scheme_end != std::string::npos && std::none_of(std::begin(source_prefixes), std::end(source_prefixes),
                                                            [&](const char* p) { return begins_with(text, p); })) {
            std::string known;
            for (const char* p : source_prefixes) known += (known.empty() ? "" : ", ") + std::string(p);
            checks::refuse("source scheme " + tools::quoted_prefix(text.substr(0, scheme_end)) +
                           ":// is unknown (known: " + known + ")");
        }
    }
    if (const Value* v = key(".manual_SDP"); v && !v->IsNull()) {
        const std::string text = checks::text(*v, "manual_SDP", tools::limits::sink_manual_SDP_capacity, true);
        const std::string fault = stream_address_fault(text);
        if (!fault.empty()) checks::refuse("manual_SDP refused: " + fault);
    }
    if (const Value* v = key(".delay"); v && !v->IsNull()) {
        if (v->IsString()) {
            std::int64_t n = -1;
            const std::string text(v->GetString(), v->GetStringLength());
            if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
                (n = std::stoll(text)) > tools::limits::sink_playout_delay_max)
                checks::refuse("delay must be samples from 0 to " + std::to_string(tools::limits::sink_playout_delay_max));
        } else {
            checks::integer(*v, "delay", 0, tools::limits::sink_playout_delay_max);
        }
    }
    const std::size_t channels = checks::channel_count(device_.ios());
    // Each entry names an output of the sink's io (the one the message gives, else its own):
    // the device plays no negative entry either. The map it holds already is taken back as
    // it is.
    std::string io = io_;
    if (const Value* v = key(".io"); v && v->IsString()) io.assign(v->GetString(), v->GetStringLength());
    const std::size_t outputs = checks::io_channels(device_.ios(), io, fields::outs);
    for (const Value* v : {creation ? member(value, fields::map) : nullptr, key(".streams[0].map")}) {
        if (!v) continue;
        checks::channel_map(*v, "map", channels);
        if (!loading && outputs != std::string::npos && !checks::same_map(*v, map_))
            checks::channel_range(*v, "map", outputs, "outputs", io);
    }
    if (const Value* v = key(".accept_less_channels")) checks::flag(*v, "accept_less_channels");
    if (const Value* v = key(".streams[0].ignore_refclk_GMID")) checks::flag(*v, "ignore_refclk_GMID");
}

void standard_session_sink::configure(const Value& message) {
    const std::string own_path = "$.sessions.sinks[?(@.id==" + std::to_string(id_) + ")][0]";
    const Value* path_value = member(message, fields::path);
    const Value* value = member(message, fields::value);
    if (!path_value || !value || !path_value->IsString()) return;
    const std::string path(path_value->GetString(), path_value->GetStringLength());
    {
        lock_type lock(device_lock());
        check_configuration(*value, path, own_path);
    }
    bool change = false, source_changed = false;

    lock_type lock(device_lock());
    const std::string name_before = name_;
    if (path == "$.sessions.sinks" && value->IsObject()) {
        if (const Value* v = member(*value, fields::io)) set_io(*v), change = true;
        if (const Value* v = member(*value, fields::name)) set_name(text_of(*v)), change = true;
        if (const Value* v = member(*value, fields::source)) {
            bool c = false;
            set_source(*v, c);
            change |= c;
            source_changed = c;
        }
        if (const Value* v = member(*value, fields::delay)) set_delay(*v), change = true;
        if (const Value* v = member(*value, fields::map)) set_map(*v), change = true;
        if (const Value* v = member(*value, "accept_less_channels")) set_accept_less_channels(*v), change = true;
        if (const Value* v = member(*value, fields::manual_SDP)) set_manual_SDP(*v), change = source_changed = true;
        // The shape the device publishes is taken too: the first stream's members.
        auto stream_key = [&](const char* suffix) { return follow_path(own_path + suffix, *value, own_path); };
        if (const Value* v = stream_key(".streams[0].map")) set_map(*v), change = true;
        if (const Value* v = stream_key(".streams[0].ignore_refclk_GMID")) set_ignore_refclk_GMID(*v), change = true;
    }

    // Outside the creation, a message is a change only where it changes a setting: the
    // settings the sink already has, sent again (a client writing back the object it
    // read), leave its stream alone. The same manual SDP text is no new source either.
    const bool created = change || source_changed;
    const std::string manual_before = manual_SDP_, io_before = io_;
    const std::vector<int> map_before = map_;
    const std::uint32_t delay_before = delay_;
    const bool less_before = accept_less_channels_, gmid_before = ignore_refclk_GMID_;

    auto key = [&](const char* suffix) { return follow_path(own_path + suffix, *value, path); };
    const bool source_named = key(".source") || key(".manual_SDP");
    if (const Value* v = key(".source")) {
        bool c = false;
        set_source(*v, c);
        if (c) change = source_changed = true;
    }
    if (const Value* v = key(".manual_SDP")) {
        set_manual_SDP(*v);
        if (created || manual_SDP_ != manual_before) change = source_changed = true;
    }
    if (const Value* v = key(".io")) set_io(*v);
    if (const Value* v = key(".name")) set_name(text_of(*v));
    if (const Value* v = key(".streams[0].ignore_refclk_GMID")) set_ignore_refclk_GMID(*v);
    if (const Value* v = key(".streams[0].map")) set_map(*v);
    if (const Value* v = key(".delay")) set_delay(*v);
    if (const Value* v = key(".accept_less_channels")) set_accept_less_channels(*v);
    change |= io_ != io_before || map_ != map_before || delay_ != delay_before ||
              accept_less_channels_ != less_before || ignore_refclk_GMID_ != gmid_before;

    if (source_changed) {
        resolution_failure_ = 0;
        retry_delay_ = std::chrono::milliseconds(0);
        const std::int32_t code_before = state_code_;
        disconnect();
        answer_pending_ = true;  // until its first outcome; resolve clears it when nothing is asked
        resolve(false);
        // A new source whose outcome is the code the sink had (refused again, say) is
        // published all the same: every client is to see what the sink now has.
        if (state_code_ == code_before) publish_state();
    } else if (change) {
        reset_resolution_backoff();
        state_code_ = 0;
        stop();
        start();
    } else if (name_ != name_before || source_named) {
        // A rename alone restarts nothing, yet every client is to see it; one that sent the
        // source it has learns where the sink stands (a controller taking its route again).
        publish_state();
    }
}

void standard_session_sink::disconnect() {
    RV_LOG_LIMITED(log_info, "sink::disconnect (source=%s)\n", source_.c_str());
    lock_type lock(device_lock());
    stop();
    sdp_.reset();
}

void standard_session_sink::connect(unsigned port, std::shared_ptr<sdp::session_description> sdp) {
    lock_type lock(device_lock());
    if (state_code_ == 3 && sdp_ && sdp) {
        if (*sdp_ == *sdp) {
            RV_LOG_LIMITED(log_info, "SDP has not changed\n");
            return;
        }
        if (sdp_->compare(sdp, true, true)) {
            RV_LOG_LIMITED(log_info, "SDP has changed but not used information -> ignore\n");
            return;
        }
    }
    sdp_ = std::move(sdp);
    if (sdp_ && number_of_if_ports() > 1 &&
        std::any_of(sdp_->attributes.begin(), sdp_->attributes.end(),
                    [](const sdp::attribute_ptr& a) { return sdp::attribute::is_valid("group", a); })) {
        set_input_ports(input_ports_both);
        start();
        return;
    }
    if (port < 2) {
        set_input_ports(EInputPorts(port));
        start();
    } else {
        RV_LOG(log_error, "Wrong PortId = %u\n", port);
    }
}

template <class R>
void standard_session_sink::start_resolver() {
    auto self = virtual_enable_shared_from_this<standard_session_resolver_callback>::shared_from_this();
    auto resolver = std::make_shared<R>(std::weak_ptr<standard_session_resolver_callback>(self));
    resolver_ = resolver;
    resolver->resolve(source_, false);
}

void standard_session_sink::resolve(bool refresh) {
    lock_type lock(device_lock());
    RV_LOG_LIMITED(log_info, "resolve(%i)\n", refresh ? 1 : 0);
    // A resolver with work in flight lives on until that work has run; its results are
    // no longer taken (is_current_resolver). A retry still waiting is this resolution.
    resolver_.reset();
    cancel_resolution_retry();
    fetched_again_ = false;
    try {
        if (begins_with(source_, "manual://")) {
            auto sdp = sdp::session_description::parse(manual_SDP_);
            if (!sdp->name.empty()) source_ = "manual://" + sdp->name;
            // The text once per change of it: a controller that sends the same SDP again and
            // again fills no log.
            const std::size_t hash = std::hash<std::string>()(manual_SDP_);
            if (hash != logged_manual_SDP_) {
                logged_manual_SDP_ = hash;
                RV_LOG(log_info, "manual SDP for Sink %s:\n%s\n", name_.c_str(), manual_SDP_.c_str());
            }
            connect(0, sdp);
        } else if (begins_with(source_, "file://")) {
            const std::string file = source_.substr(7);
            std::string text;
            if (device_.device_specific_read_SDP_from_storage(file, text)) {
                // Its text is logged only when it reads as an SDP: the file may hold anything,
                // and the parser passes over lines it does not know.
                auto sdp = sdp::session_description::parse(text);
                if (text.compare(0, 2, "v=") == 0 && sdp->origin && !sdp->media.empty())
                    RV_LOG(log_info, "read SDP from file %s for Sink %s:\n%s\n", file.c_str(), name_.c_str(),
                           text.c_str());
                else
                    RV_LOG(log_info, "read file %s for Sink %s: no SDP (%zu bytes)\n", file.c_str(), name_.c_str(),
                           text.size());
                connect(0, sdp);
            } else {
                RV_LOG_CAT(device_category, log_error, "SDP file %s not found\n", file.c_str());
                session_state(-97);
            }
        }
    } catch (const std::exception& e) {
        RV_LOG_CAT(device_category, log_error, "exception while parsing SDP: %s\n", e.what());
        session_state(-97);
    }
    // A failure inside a resolver's resolve reaches the caller.
    if (begins_with(source_, "ravenna_") || begins_with(source_, "rtsp://"))
        start_resolver<standard_session_resolver_mdns_rtsp>();
    else if (begins_with(source_, "http://"))
        start_resolver<standard_session_resolver_http>();
    else if (begins_with(source_, "sap://") && device_.sap_enabled())
        start_resolver<standard_session_resolver_sap>();
    // A manual or file source has its outcome already; a source nothing asks has none to come.
    if (!resolver_) note_answer();
}

void standard_session_sink::output_map(std::vector<int>& used) const {
    for (int m : map_)
        if (m >= 0) used.push_back(m);
}

bool standard_session_sink::auto_map(unsigned channels) {
    lock_type lock(device_lock());
    std::vector<int> used;
    for (const auto& s : device_.sinks())
        if (s.second->get_io() == io_) s.second->output_map(used);

    const Value& ios = device_.ios();
    if (!ios.IsArray()) return false;
    const Value* io = nullptr;
    for (const Value& candidate : ios.GetArray()) {
        const Value* id = member(candidate, fields::id);
        if (id && id->IsString() && io_ == id->GetString()) {
            io = &candidate;
            break;
        }
    }
    if (!io) return false;
    rapidjson::ConstValueRef outs = rapidjson::ConstValueRef(*io)[fields::outs];
    const unsigned outputs = outs->IsArray() ? outs->Size() : 0;
    const unsigned n = std::min(channels, outputs);
    for (unsigned s = 0; s + n <= outputs; ++s) {
        bool free = true;
        for (unsigned c = s; c < s + n && free; ++c) free = std::find(used.begin(), used.end(), int(c)) == used.end();
        if (!free) continue;
        std::vector<int> numbers;
        for (unsigned c = s; c < s + n; ++c) numbers.push_back(int(c));
        Document map(-1);
        to_array(map, map.GetAllocator(), numbers);
        set_map(map);
        return true;
    }
    return false;
}

void standard_session_sink::store_interface(Value& entry, Allocator& allocator, unsigned m) const {
    std::string clock_domain, address, port, payload, source;
    bool has_channels = false;
    unsigned channels = 0;
    // A missing section leaves the entry empty. Reading the state records nothing: the
    // acceptance recorded it when the sink's state became -99.
    if (m < sdp_->media.size() && sdp_->media[m]) {
        const sdp::media_description& media = *sdp_->media[m];
        for (const auto& a : sdp_->attributes)
            if (sdp::attribute::is_valid("clock-domain", a)) {
                clock_domain = a->value();
                break;
            }
        // A session-level c= is the connection of every section without its own.
        if (const auto connection = sdp_->media_connection(m)) {
            address = connection->address;
            port = media.port;
        }
        // A format that is no 16-bit number (outside input) leaves the payload empty.
        short payload_type = 0;
        if (boost::conversion::try_lexical_convert(media.format, payload_type)) {
            for (const auto& a : media.attributes) {
                if (!a->valid() || !sdp::rtpmap_attribute::is_payload_type(payload_type, a)) continue;
                payload = a->value();
                if (auto rtpmap = std::dynamic_pointer_cast<sdp::rtpmap_attribute>(a)) {
                    // No channel count on the line reads as no_channels: no member then.
                    has_channels = rtpmap->channels != sdp::rtpmap_attribute::no_channels;
                    channels = rtpmap->channels;
                }
                break;
            }
        }
        for (const auto& a : media.attributes)
            if (sdp::attribute::is_valid("source-filter", a)) {
                if (auto filter = std::dynamic_pointer_cast<sdp::source_filter_attribute>(a))
                    source = filter->src_address;
                break;
            }
    }
    rapidjson::ValueRef(entry)
        .AddMemberRef(fields::clock_domain, clock_domain, allocator)
        .AddMemberRef(fields::address, address, allocator)
        .AddMemberRef(fields::port, port, allocator)
        .AddMemberRef(fields::payload, payload, allocator)
        .AddMemberRef(fields::source, source, allocator);
    if (has_channels) rapidjson::ValueRef(entry).AddMemberRef(fields::channel_count, channels, allocator);
}

void standard_session_sink::store_state(Value& object, Allocator& allocator, bool) const {
    static const std::string session_prefix = "ravenna_session:";
    const std::string shown_source =
        begins_with(source_, "ravenna_session:") ? source_.substr(session_prefix.size()) : source_;

    Value sdp_object(rapidjson::kObjectType);
    rapidjson::ValueRef(sdp_object)
        .AddMemberRef(fields::name, sdp_ ? sdp_->name : std::string(), allocator)
        .AddMemberRef(fields::sdp, sdp_ ? sdp_->to_string() : std::string(), allocator);
    if (sdp_) {
        Value interfaces(rapidjson::kArrayType);
        for (unsigned i = 0; i < number_of_if_ports(); ++i) {
            Value entry(rapidjson::kObjectType);
            if (input_ports_ == input_ports_both)
                store_interface(entry, allocator, i);
            else if (input_ports_ == int(i))
                store_interface(entry, allocator, 0);
            else
                rapidjson::ValueRef(entry)
                    .AddMemberRef(fields::clock_domain, "", allocator)
                    .AddMemberRef(fields::address, "", allocator)
                    .AddMemberRef(fields::port, "", allocator)
                    .AddMemberRef(fields::payload, "", allocator)
                    .AddMemberRef(fields::source, "", allocator);
            interfaces.PushBack(entry, allocator);
        }
        rapidjson::ValueRef(sdp_object).AddMemberRef(fields::interfaces, interfaces, allocator);
    }

    Value state(rapidjson::kObjectType);
    rapidjson::ValueRef(state)
        .AddMemberRef(fields::sdp, sdp_object, allocator)
        .AddMemberRef(fields::code, int(state_code_), allocator)
        .AddMemberRef(fields::input_ports, int(input_ports_), allocator)
        .AddMemberRef("rtspHost", resolver_ ? resolver_->rtspHost() : std::string(), allocator);

    Value map(rapidjson::kArrayType);
    to_array(map, allocator, map_);
    Value stream(rapidjson::kObjectType);
    rapidjson::ValueRef(stream)
        .AddMemberRef(fields::stats, Value(rapidjson::kObjectType), allocator)
        .AddMemberRef(fields::ignore_refclk_GMID, ignore_refclk_GMID_, allocator)
        .AddMemberRef(fields::map, map, allocator);
    Value streams(rapidjson::kArrayType);
    streams.PushBack(stream, allocator);

    rapidjson::ValueRef(object)
        .AddMemberRef(fields::id, unsigned(id_), allocator)
        .AddMemberRef(fields::name, name_, allocator)
        .AddMemberRef(fields::io, io_, allocator)
        .AddMemberRef(fields::source, shown_source, allocator)
        .AddMemberRef(fields::manual_SDP, manual_SDP_, allocator)
        .AddMemberRef(fields::delay, unsigned(delay_), allocator)
        .AddMemberRef(fields::state, state, allocator)
        .AddMemberRef(fields::streams, streams, allocator);
}

}  // namespace device
