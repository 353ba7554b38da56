#include "device/standard_session_source.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>

#include "device/adservice.h"
#include "device/fields.h"
#include "device/follow_path.h"
#include "device/standard_device.h"
#include "device/stream_destination.h"
#include "device/value_checks.h"
#include "httprtsp/connection.h"
#include "httprtsp/request.h"
#include "httprtsp/server.h"
#include "sap/services.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/resolver.h"
#include "tools/utf8.h"

namespace device {

namespace {

using lock_type = boost::unique_lock<device_mutex_type>;

constexpr std::uint32_t log_error = 3, log_warning = 4, log_info = 6;
const char* const device_category = "device_category";
// Multicast groups a port hands out: 239.N.c.d with N in 1..127.
constexpr unsigned first_group = 1, last_group = tools::limits::source_automatic_groups;

std::string text_of(const Value& value) {
    return value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : std::string();
}

const Value* member(const Value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    auto m = object.FindMember(name);
    return m == object.MemberEnd() ? nullptr : &m->value;
}

bool bool_of(const Value& value) { return rapidjson::ConstValueRef(value).GetBool(); }

// The value's signed 32-bit integer; otherwise (null, another type) the default.
std::int32_t int_of(const Value& value, std::int32_t otherwise) {
    if (value.IsInt()) return value.GetInt();
    if (value.IsUint()) return std::int32_t(value.GetUint());
    if (value.IsInt64()) return std::int32_t(std::uint32_t(std::uint64_t(value.GetInt64())));
    if (value.IsUint64()) return std::int32_t(std::uint32_t(value.GetUint64()));
    if (value.IsDouble()) {
        const double d = value.GetDouble();
        // Out-of-range conversions are undefined; such values read as null.
        if (d > -2147483649.0 && d < 2147483648.0) return std::int32_t(d);
    }
    return otherwise;
}

// CR/LF and other control characters would split the HTTP reply that names the file and
// inject lines into the SDP and the DNS-SD and SAP announcements.
bool has_control_character(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Whether a weak pointer was ever given an owner: an expired one still names it, an empty
// one (a device no shared pointer owned, whose sources never outlive it) names none.
bool ever_owned(const std::weak_ptr<const void>& owner) {
    const std::weak_ptr<const void> none;
    return owner.owner_before(none) || none.owner_before(owner);
}

}  // namespace

const std::string standard_session_source::s_empty;

std::string standard_session_source::CRTSPClient::get_unicast_address() const {
    if (unicast_port == 0 || !connection || connection->closed()) return std::string();
    return stream_destination::of(connection->remote_address(), unicast_port).text(true);
}

standard_session_source::standard_session_source(standard_device& device, bool auto_unicast)
    : device_(device),
      auto_unicast_(auto_unicast),
      dscp_(device.network() ? device.network()->stream_qos() : 46),
      owner_(device.weak_from_this()) {
    const unsigned ports = device.number_of_if_ports();
    addresses_.resize(ports);
    address_user_defined_.resize(ports, false);
    registrations_.resize(ports);
    if (device.sap_enabled()) {
        // Each port announces on its own interface, through its own publisher.
        // A port without one announces nothing.
        for (unsigned p = 0; p < ports; ++p)
            sap_.push_back(tools::resolver::manager::is_item<sap::service_publisher>(p)
                               ? std::make_shared<sap::service>(tools::resolver::get<sap::service_publisher>(p))
                               : nullptr);
    }
}

standard_session_source::~standard_session_source() {
    // A source kept past its device's end withdraws without the device mutex, which is gone;
    // nothing else can reach it then (the device's table and every callback's weak pointer
    // are gone with it).
    std::optional<lock_type> lock;
    if (!ever_owned(owner_) || !owner_.expired()) lock.emplace(device_.device_mutex());
    ++registration_generation_;
    for (auto& r : registrations_) r = boost::any();
    for (auto& s : sap_) {
        try {
            if (s) s->clean();
        } catch (const std::exception& e) {
            RV_LOG(log_error, "source(%s): SAP withdrawal failed: %s\n", name_.c_str(), e.what());
        }
    }
    RV_LOG(log_info, "delete source(%s)\n", name_.c_str());
}

std::uint32_t standard_session_source::number_of_if_ports() const { return device_.number_of_if_ports(); }

const std::string& standard_session_source::get_address(unsigned port) const {
    return port < addresses_.size() ? addresses_[port] : s_empty;
}

bool standard_session_source::get_address_user_defined(unsigned port) const {
    return port < address_user_defined_.size() && address_user_defined_[port];
}

void standard_session_source::set_address(unsigned port, const std::string& address) {
    if (port < addresses_.size()) addresses_[port] = address;
}

void standard_session_source::set_address_user_defined(unsigned port, bool user_defined) {
    if (port < address_user_defined_.size()) address_user_defined_[port] = user_defined;
}

int standard_session_source::output_port() const {
    return output_ports_ >= 0 && unsigned(output_ports_) < number_of_if_ports() && output_ports_ != output_ports_both
               ? output_ports_
               : -1;
}

void standard_session_source::set_io(const Value& value) { io_ = text_of(value); }

void standard_session_source::set_map(const Value& value) {
    if (value.IsArray())
        to_vector(map_, value);
    else
        map_.clear();
}

// ---------------------------------------------------------------------------------------
// Initialisation, names and destinations

void standard_session_source::init() {
    for (unsigned p = 0; p < addresses_.size(); ++p) {
        if (!auto_unicast_ && addresses_[p].empty()) addresses_[p] = get_new_multicast_address(p);
        address_user_defined_[p] = false;
    }
    if (name_.empty()) {
        try {
            name(device_.identity_name() + "_" + std::to_string(id_));
        } catch (const std::runtime_error& e) {
            RV_LOG_CAT(device_category, log_error, "Could not register session name (%s)", e.what());
        }
    } else {
        try {
            name(name_);
        } catch (const std::runtime_error& e) {
            RV_LOG_CAT(device_category, log_error, "Could not register old name (%s)", e.what());
        }
    }
    if (get_codec().empty()) set_codec("L16");
    if (frame_size_ == 0) frame_size_ = 128;
}

namespace {

// Groups 1..127 of 239.N.c.d that sources other than self use on the port.
void used_groups(const standard_device& device, const standard_session_source* self, unsigned port,
                 std::uint32_t low, bool (&used)[last_group + 1]) {
    for (auto& s : device.sources()) {
        if (!s.second || s.second.get() == self) continue;
        stream_destination d;
        // A group is taken whichever RTP port its source names, and whichever form says it.
        if (!stream_destination::read(s.second->get_address(port), d) || d.none()) continue;
        const std::uint32_t a = d.address;
        const unsigned x = (a >> 16) & 0xFF;
        if ((a >> 24) == 239 && (a & 0xFFFF) == low && x >= first_group && x <= last_group) used[x] = true;
    }
}

std::uint32_t interface_low_half(unsigned port) {
    const auto endpoint = tools::resolver::get<httprtsp::server>(port)->local_endpoint();
    return endpoint.address().to_v4().to_uint() & 0xFFFF;  // c.d
}

}  // namespace

std::string standard_session_source::get_new_multicast_address(unsigned port) {
    const std::uint32_t low = interface_low_half(port);
    bool used[last_group + 1] = {};
    lock_type lock(device_.device_mutex());
    used_groups(device_, this, port, low, used);
    for (unsigned n = first_group; n <= last_group; ++n)
        if (!used[n]) return stream_destination::of((239u << 24) | (n << 16) | low, default_rtp_port).text();
    return std::string();
}

int standard_session_source::port_without_group() const {
    if (auto_unicast_) return -1;
    for (unsigned p = 0; p < addresses_.size(); ++p) {
        const bool sends = output_ports_ == output_ports_both || int(p) == output_ports_;
        if (sends && !address_user_defined_[p] && addresses_[p].empty()) return int(p);
    }
    return -1;
}

bool standard_session_source::is_free_multicast_address(unsigned port, const std::string& address) const {
    stream_destination d;
    if (port >= number_of_if_ports() || !stream_destination::read(address, d) || d.none()) return false;
    const std::uint32_t a = d.address;
    const std::uint32_t low = interface_low_half(port);
    const unsigned n = (a >> 16) & 0xFF;
    if ((a >> 24) != 239 || (a & 0xFFFF) != low || n < first_group || n > last_group) return false;
    bool used[last_group + 1] = {};
    lock_type lock(device_.device_mutex());
    used_groups(device_, this, port, low, used);
    return !used[n];
}

void standard_session_source::name(const std::string& new_name) {
    if (has_control_character(new_name)) checks::refuse("session name must not contain control characters");
    lock_type lock(device_.device_mutex());
    auto other = device_.session_source(new_name);
    if (other && other.get() != this) checks::refuse("session name already exists");
    set_name(new_name);
    register_session(new_name);
}

void standard_session_source::register_session(const std::string& new_name) {
    lock_type lock(device_.device_mutex());
    if (!advertisable()) {
        // The name is kept; update_advertisement registers it once the error state is left.
        unregister_session();
        return;
    }
    std::weak_ptr<standard_session_source> weak;
    try {
        weak = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        // Not owned yet: outcomes have no source to report to.
    }
    // Outcomes of the registrations this one replaces are stale from now on.
    const std::uint64_t generation = ++registration_generation_;
    auto loop = tools::resolver::get<boost::asio::io_service>(0);
    // Runs on the DNS-SD thread with its lock held: it only hands the outcome to the loop.
    zeroconf::service::state_callback callback = [loop, weak, new_name,
                                                  generation](zeroconf::service::state outcome) {
        boost::asio::post(*loop, [weak, new_name, generation, outcome] {
            auto source = weak.lock();
            if (!source) return;
            // A shut-down may release the device, and its mutex, while this runs on the
            // loop: hold the device for the step, and leave a source whose device is gone.
            const std::shared_ptr<const void> device = source->owner_.lock();
            if (!device && ever_owned(source->owner_)) return;
            {
                lock_type l(source->device_.device_mutex());
                if (source->registration_generation_ != generation) return;
            }
            name_callback(weak, new_name, outcome);
        });
    };

    const unsigned ports = number_of_if_ports();
    if (output_ports_ == output_ports_both) {
        for (unsigned p = 0; p < ports; ++p) {
            // The old registration goes first: the same name registered twice would collide
            // with itself.
            registrations_[p] = boost::any();
            registrations_[p] = tools::resolver::get<adservice>(p)->register_session(new_name, "", callback);
        }
    } else if (output_ports_ >= 0 && unsigned(output_ports_) < ports) {
        if (ports > 1) registrations_[1] = boost::any();
        registrations_[0] = boost::any();
        registrations_[0] =
            tools::resolver::get<adservice>(unsigned(output_ports_))->register_session(new_name, "", callback);
    }
}

void standard_session_source::announce_later() {
    std::weak_ptr<standard_session_source> weak;
    try {
        weak = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        return;  // not owned yet: its first start announces it
    }
    boost::asio::post(*tools::resolver::get<boost::asio::io_service>(0), [weak] {
        auto source = weak.lock();
        if (!source) return;
        // As for a registration's outcome: a device going meanwhile is left alone.
        const std::shared_ptr<const void> device = source->owner_.lock();
        if (!device && ever_owned(source->owner_)) return;
        try {
            source->publish_sdp();
        } catch (const std::exception& e) {
            RV_LOG(log_error, "source %u: announcing its new name failed: %s\n", unsigned(source->id_), e.what());
        }
    });
}

void standard_session_source::update_advertisement() {
    lock_type lock(device_.device_mutex());
    const bool registered =
        std::any_of(registrations_.begin(), registrations_.end(), [](const boost::any& r) { return !r.empty(); });
    if (!advertisable()) {
        if (registered) unregister_session();
        return;
    }
    if (registered || !enabled_ || name_.empty()) return;
    // Called at the end of every start: a registration that fails is logged, the start stands.
    try {
        register_session(name_);
    } catch (const std::exception& e) {
        RV_LOG_CAT(device_category, log_error, "source(%s): registering its name again failed: %s\n", name_.c_str(),
                   e.what());
    }
}

void standard_session_source::unregister_session() {
    lock_type lock(device_.device_mutex());
    ++registration_generation_;
    for (auto& r : registrations_) r = boost::any();
}

void standard_session_source::name_callback(std::weak_ptr<standard_session_source> weak, std::string name,
                                            zeroconf::service::state outcome) {
    auto source = weak.lock();
    if (!source) return;
    // On the event loop: nothing may escape into it. The name stays what the user set
    // whatever the outcome; what changes is the name advertised for it, which the state
    // shows.
    try {
        lock_type lock(source->device_.device_mutex());
        if (outcome == zeroconf::service::failure)
            RV_LOG_CAT_LIMITED(device_category, log_error, "source(%s): its DNS-SD name is refused\n", name.c_str());
        source->publish_state();
    } catch (const std::exception& e) {
        RV_LOG(log_error, "source(%s): name registration outcome: %s\n", name.c_str(), e.what());
    }
}

std::vector<std::string> standard_session_source::advertised_names() const {
    lock_type lock(device_.device_mutex());
    std::vector<std::string> names(registrations_.size());
    for (std::size_t p = 0; p < registrations_.size(); ++p) {
        const auto* held = boost::any_cast<std::shared_ptr<zeroconf::service>>(&registrations_[p]);
        if (held && *held) names[p] = (*held)->advertised_name();
    }
    return names;
}

bool standard_session_source::advertised_as(const std::string& name) const {
    if (name.empty()) return false;
    const auto names = advertised_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

void standard_session_source::enabled(bool on) {
    if (on == enabled_) return;
    lock_type lock(device_.device_mutex());
    enabled_ = on;
    if (!on)
        unregister_session();
    else if (!name_.empty())
        register_session(name_);
}

void standard_session_source::set_output_ports(EOutputPorts ports) {
    if (int(ports) == output_ports_) return;
    if (int(ports) > 0 && number_of_if_ports() < 2) {
        RV_LOG(log_error, "output_ports(%u) invalid; only one port available\n", unsigned(ports));
        return;
    }
    lock_type lock(device_.device_mutex());
    output_ports_ = int(ports);
    remove_all_rtsp_client();
    unregister_session();
    if (output_ports_ == output_ports_both) {
        set_auto_unicast_mode(false);
        for (unsigned p = 0; p < addresses_.size(); ++p)
            if (!address_user_defined_[p]) addresses_[p] = get_new_multicast_address(p);
    } else {
        for (unsigned p = 0; p < addresses_.size(); ++p) {
            if (int(p) == output_ports_) {
                if (!address_user_defined_[p] && !auto_unicast_) addresses_[p] = get_new_multicast_address(p);
            } else {
                addresses_[p].clear();
                address_user_defined_[p] = false;
            }
        }
    }
    register_session(name_);
}

// ---------------------------------------------------------------------------------------
// Configuration and state

void standard_session_source::check_configuration(const Value& value, const std::string& at,
                                                  const std::string& own_path, bool creation) const {
    static const char* const members[] = {
        fields::id,      fields::enabled,  "output_interfaces", fields::name,    fields::io,
        fields::state,   fields::streams,  fields::map,         fields::codec,   fields::auto_unicast_mode,
        fields::address, fields::address_user_defined,          fields::address_sec,
        fields::address_user_defined_sec,
        fields::delay,  // carried (and not read) by the zone sources' messages
        nullptr};
    // The first stream as the device publishes it: a client may post back what it read.
    static const char* const stream_members[] = {
        fields::address,   fields::address_user_defined, fields::address_sec, fields::address_user_defined_sec,
        fields::auto_unicast_mode, fields::codec,        fields::ttl,         fields::payload_type,
        fields::dscp,      fields::refclk_ptp_traceable, "frameSize",         fields::map,
        nullptr};
    if (at == own_path || creation) checks::known_members(value, "a source", members);
    // What the device saved itself loads as it was written, an older version's members too.
    const bool loading = device_.loading();
    if (!loading && (at == own_path || creation)) checks::streams(value, "a source's stream", stream_members);
    if (!loading && at == own_path + ".streams[0]") {
        if (!value.IsObject()) checks::refuse("a source's stream must be an object");
        checks::known_members(value, "a source's stream", stream_members);
    }
    const std::size_t channels = checks::channel_count(device_.ios());
    auto key = [&](const char* suffix) { return follow_path(own_path + suffix, value, at); };
    auto top = [&](const char* name) { return creation ? member(value, name) : nullptr; };
    auto both = [&](const char* name, const char* suffix) {
        const Value* v = key(suffix);
        return v ? v : top(name);
    };
    if (const Value* v = key(".enabled")) checks::flag(*v, "enabled");
    if (const Value* v = key(".output_interfaces")) {
        const auto ports = checks::integer(*v, "output_interfaces", 0, output_ports_both);
        if (ports > 0 && number_of_if_ports() < 2)
            checks::refuse("output_interfaces " + std::to_string(ports) + " needs two interface ports");
    }
    if (const Value* v = key(".io")) checks::io(*v, device_.ios(), "io");
    // An empty name (null reads as one) is none DNS-SD, SAP or an SDP can carry; a source
    // created without one gets its default name.
    if (const Value* v = key(".name")) {
        const std::string text = checks::name(*v, "a source name", tools::limits::session_name_capacity);
        if (!loading && checks::blank(text)) checks::refuse("a source name must not be only spaces");
        auto other = device_.session_source(text);
        if (other && other.get() != this) checks::refuse("a source named " + text + " exists already");
    }
    // Each entry names an input of the source's io (the one the message gives, else its
    // own); the map it holds already is taken back as it is.
    std::string io = io_;
    if (const Value* v = key(".io"); v && v->IsString()) io.assign(v->GetString(), v->GetStringLength());
    const std::size_t inputs = checks::io_channels(device_.ios(), io, fields::ins);
    for (const Value* v : {top(fields::map), key(".streams[0].map")}) {
        if (!v) continue;
        checks::channel_map(*v, "map", channels);
        if (!loading && inputs != std::string::npos && !checks::same_map(*v, map_))
            checks::channel_range(*v, "map", inputs, "inputs", io);
    }
    for (const Value* v : {both(fields::codec, ".streams[0].codec")}) {
        if (!v) continue;
        const std::string codec = checks::text(*v, "codec", tools::limits::source_codec_capacity);
        if (!codec_supported(codec)) {
            // The client's mistake: bounded in the log.
            RV_LOG_LIMITED(log_error, "source %u: codec %s is not supported\n", unsigned(id_), codec.c_str());
            checks::refuse("codec " + tools::quoted_prefix(codec) + " is not supported");
        }
    }
    for (const char* name : {fields::address, fields::address_sec}) {
        const Value* v = both(name, (std::string(".streams[0].") + name).c_str());
        if (!v) continue;
        const std::string text = checks::text(*v, name, tools::limits::sink_source_capacity);
        if (!destination_supported(text))
            checks::refuse(std::string(name) + " " + tools::quoted_prefix(text) +
                           " is not a dotted IPv4 address with an optional port 1 to 65535");
    }
    for (const char* name : {fields::address, fields::address_sec}) {
        const Value* v = both(name, (std::string(".streams[0].") + name).c_str());
        if (!v) continue;
        const std::string fault = destination_fault(text_of(*v));
        if (!fault.empty()) checks::refuse(std::string(name) + " refused: " + fault);
    }
    for (const char* name : {fields::address_user_defined, fields::address_user_defined_sec, fields::auto_unicast_mode})
        if (const Value* v = both(name, (std::string(".streams[0].") + name).c_str())) checks::flag(*v, name);
    if (const Value* v = key(".streams[0].refclk_ptp_traceable")) checks::flag(*v, "refclk_ptp_traceable");
    // null still asks for the default (dscp 46, payload type 96) or keeps the TTL.
    if (const Value* v = key(".streams[0].dscp"); v && !v->IsNull()) checks::integer(*v, "dscp", 0, 63);
    if (const Value* v = key(".streams[0].ttl"); v && !v->IsNull()) checks::integer(*v, "ttl", 1, 255);
    if (const Value* v = key(".streams[0].payload_type"); v && !v->IsNull())
        checks::integer(*v, "payload_type", 0, 127);
    if (const Value* v = key(".streams[0].frameSize"))
        checks::integer(*v, "frameSize", 0, tools::limits::source_frame_size_max);
}

std::string standard_session_source::destination_fault(const std::string& destination) const {
    if (destination.empty()) return {};
    const std::string host = destination.substr(0, destination.find(':'));
    // Every interface's own address is refused, whichever port the source sends on.
    std::vector<std::uint32_t> own;
    for (unsigned p = 0; p < number_of_if_ports(); ++p) {
        if (!tools::resolver::manager::is_item<httprtsp::server>(p)) continue;
        try {
            const auto address = tools::resolver::get<httprtsp::server>(p)->local_endpoint().address();
            if (address.is_v4()) own.push_back(address.to_v4().to_uint());
        } catch (const std::exception&) {
            // A server without an endpoint has no address to compare with.
        }
    }
    if (own.empty()) own.push_back(0);
    for (std::uint32_t address : own) {
        std::string fault = checks::sender_destination_fault(host, address);
        if (!fault.empty()) return fault;
    }
    return {};
}

void standard_session_source::configure(const Value& message) {
    const Value* path_value = member(message, fields::path);
    const Value* value = member(message, fields::value);
    if (!path_value || !value || !path_value->IsString()) return;
    const std::string given(path_value->GetString(), path_value->GetStringLength());
    const std::string prefix = "$.sessions.sources[?(@.id==" + std::to_string(id_) + ")][0]";
    // The creation value has the shape of the source object itself, streams included.
    const bool creation = given == "$.sessions.sources" && value->IsObject();
    const std::string& path = creation ? prefix : given;

    {
        lock_type lock(device_.device_mutex());
        check_configuration(*value, path, prefix, creation);
    }

    // The port "address" names: port 0 for both ports, else the output port.
    auto address_port = [this] { return output_ports_ == output_ports_both ? 0u : unsigned(output_ports_); };
    auto set_address_value = [this](unsigned port, const Value& v) {
        set_address(port, text_of(v));
        set_address_user_defined(port, true);
    };
    auto apply_name = [this](const Value& v) {
        const std::string text = text_of(v);
        if (text.empty())
            set_name(std::string());
        else
            name(text);
    };

    auto key = [&](const char* suffix) { return follow_path(prefix + suffix, *value, path); };
    if (creation) {
        lock_type lock(device_.device_mutex());
        bool restart = false;
        if (const Value* v = key(".io")) set_io(*v), restart = true;
        if (const Value* v = key(".enabled")) enabled(bool_of(*v)), restart = true;
        if (const Value* v = key(".output_interfaces")) set_output_ports(EOutputPorts(int_of(*v, 0))), restart = true;
        if (const Value* v = key(".name")) apply_name(*v);
        if (const Value* v = member(*value, fields::map)) set_map(*v), restart = true;
        if (const Value* v = member(*value, fields::auto_unicast_mode)) set_auto_unicast_mode(bool_of(*v)), restart = true;
        if (const Value* v = member(*value, fields::codec)) set_codec(text_of(*v)), restart = true;
        if (const Value* v = member(*value, fields::address)) set_address_value(address_port(), *v);
        if (const Value* v = member(*value, fields::address_user_defined))
            set_address_user_defined(address_port(), bool_of(*v));
        if (output_ports_ == output_ports_both) {
            if (const Value* v = member(*value, fields::address_sec)) set_address_value(1, *v);
            if (const Value* v = member(*value, fields::address_user_defined_sec))
                set_address_user_defined(1, bool_of(*v));
        }
        if (restart) state_code_ = 0;
    } else {
        if (const Value* v = key(".enabled")) {
            lock_type lock(device_.device_mutex());
            enabled(bool_of(*v));
            state_code_ = 0;
        }
        if (const Value* v = key(".output_interfaces")) {
            lock_type lock(device_.device_mutex());
            set_output_ports(EOutputPorts(int_of(*v, 0)));
            state_code_ = 0;
        }
        if (const Value* v = key(".io")) {
            lock_type lock(device_.device_mutex());
            set_io(*v);
            state_code_ = 0;
        }
        if (const Value* v = key(".name")) {
            lock_type lock(device_.device_mutex());
            const std::string before = name_;
            unregister_session();
            apply_name(*v);
            if (name_ != before) announce_later();
        }
    }
    if (key(".streams[0]")) {
        lock_type lock(device_.device_mutex());
        if (const Value* v = key(".streams[0].address")) set_address_value(address_port(), *v);
        if (const Value* v = key(".streams[0].address_user_defined"))
            set_address_user_defined(address_port(), bool_of(*v));
        if (output_ports_ == output_ports_both) {
            if (const Value* v = key(".streams[0].address_sec")) set_address_value(1, *v);
            if (const Value* v = key(".streams[0].address_user_defined_sec")) set_address_user_defined(1, bool_of(*v));
        }
        if (const Value* v = key(".streams[0].auto_unicast_mode")) set_auto_unicast_mode(bool_of(*v));
        if (const Value* v = key(".streams[0].codec")) set_codec(text_of(*v));
        if (const Value* v = key(".streams[0].dscp")) set_dscp(std::uint8_t(int_of(*v, 46)));
        if (const Value* v = key(".streams[0].refclk_ptp_traceable")) set_refclk_ptp_traceable(bool_of(*v));
        if (const Value* v = key(".streams[0].ttl")) set_ttl(std::uint8_t(int_of(*v, get_ttl())));
        if (const Value* v = key(".streams[0].payload_type")) set_payload_type(std::uint8_t(int_of(*v, 96)));
        if (const Value* v = key(".streams[0].frameSize")) frame_size_ = std::uint32_t(int_of(*v, 0));
        if (const Value* v = key(".streams[0].map")) set_map(*v);
        state_code_ = 0;
    }
}

void standard_session_source::store_state(Value& object, Allocator& allocator, bool) const {
    lock_type lock(device_.device_mutex());
    rapidjson::ValueRef out(object);
    if (!object.IsObject()) object.SetObject();
    Value state(rapidjson::kObjectType);
    rapidjson::ValueRef(state).AddMemberRef(fields::code, int(state_code_), allocator);
    // The names DNS-SD carries for it, port by port as "address" and "address_sec" are:
    // the name, or the alternative that stands in while another host holds the name; empty
    // while it is not advertised.
    {
        const std::vector<std::string> advertised = advertised_names();
        const bool both_ports = output_ports_ == output_ports_both;
        rapidjson::ValueRef(state).AddMemberRef(fields::advertised_name,
                                                advertised.empty() ? s_empty : advertised[0], allocator);
        if (both_ports)
            rapidjson::ValueRef(state).AddMemberRef(fields::advertised_name_sec,
                                                    advertised.size() > 1 ? advertised[1] : s_empty, allocator);
    }

    const bool both = output_ports_ == output_ports_both;
    const unsigned first = both ? 0u : unsigned(output_ports_);
    Value stream(rapidjson::kObjectType);
    rapidjson::ValueRef s(stream);
    s.AddMemberRef(fields::address, get_address(first), allocator)
        .AddMemberRef(fields::address_user_defined, get_address_user_defined(first), allocator);
    if (both)
        s.AddMemberRef(fields::address_sec, get_address(1), allocator)
            .AddMemberRef(fields::address_user_defined_sec, get_address_user_defined(1), allocator);
    Value map;
    to_array(map, allocator, map_);
    s.AddMemberRef(fields::auto_unicast_mode, auto_unicast_, allocator)
        .AddMemberRef(fields::codec, get_codec(), allocator)
        .AddMemberRef(fields::ttl, int(get_ttl()), allocator)
        .AddMemberRef(fields::payload_type, int(get_payload_type()), allocator)
        .AddMemberRef(fields::dscp, int(get_dscp()), allocator)
        .AddMemberRef(fields::refclk_ptp_traceable, get_refclk_ptp_traceable(), allocator)
        .AddMemberRef("frameSize", unsigned(get_frame_size()), allocator)
        .AddMemberRef(fields::map, map, allocator);
    Value streams(rapidjson::kArrayType);
    streams.PushBack(stream, allocator);

    out.AddMemberRef(fields::id, unsigned(id_), allocator)
        .AddMemberRef(fields::enabled, enabled_, allocator)
        .AddMemberRef("output_interfaces", int(output_ports_), allocator)
        .AddMemberRef(fields::name, name_, allocator)
        .AddMemberRef(fields::io, io_, allocator)
        .AddMemberRef(fields::state, state, allocator)
        .AddMemberRef(fields::streams, streams, allocator);
}

// ---------------------------------------------------------------------------------------
// RTSP receivers

bool standard_session_source::add_rtsp_client(std::shared_ptr<httprtsp::connection>& connection,
                                              std::uint16_t unicast_port) {
    if (!connection || connection->closed()) {
        RV_LOG_LIMITED(log_warning, "connection closed!\n");
        return false;
    }
    if (auto_unicast_ && unicast_port == 0) {
        RV_LOG_LIMITED(log_warning, "auto unicast mode: client doesn't provide unicast_port -> refused\n");
        return false;
    }
    lock_type lock(device_.device_mutex());
    CRTSPClient added{connection, unicast_port};
    if (!auto_unicast_) {
        // The same connection is the same receiver: a repeated DESCRIBE replaces its entry
        // instead of growing the list (and the ANNOUNCEs it gets) without end. Closed
        // connections are pruned only when a new one joins: each leaves through its close
        // notice anyway, and a client describing again and again pays no scan of them.
        bool replaced = false;
        for (auto& c : rtsp_clients_) {
            if (c.connection != connection) continue;
            on_source_rtsp_client_Removed(connection->remote_address(), connection->remote_port());
            c = added;
            replaced = true;
            break;
        }
        if (!replaced) {
            prune_closed_clients();
            rtsp_clients_.push_back(added);
        }
    } else {
        prune_closed_clients();
        const int out = output_port();
        const std::string address = added.get_unicast_address();
        bool same = false;
        if (!rtsp_clients_.empty()) {
            try {
                const CRTSPClient& first = rtsp_clients_.front();
                same = first.connection->port_id == connection->port_id && first.get_unicast_address() == address;
            } catch (const std::exception&) {
                same = false;
            }
        }
        if (!same) {
            stop();
            if (out >= 0) addresses_[out] = address;
        }
        if (!rtsp_clients_.empty()) {
            std::vector<std::string> sdps;
            for (unsigned p = 0; p < number_of_if_ports(); ++p) sdps.push_back(get_sdp(p, false));
            for (auto& c : rtsp_clients_) {
                try {
                    const unsigned p = c.connection->port_id;
                    // Queued only: waiting here would hold the device mutex on a peer.
                    if (!(p == connection->port_id && c.get_unicast_address() == address))
                        send_announce(c.connection, p < sdps.size() ? sdps[p] : std::string(), false);
                    on_source_rtsp_client_Removed(c.connection->remote_address(), c.connection->remote_port());
                } catch (const std::exception&) {
                    RV_LOG_LIMITED(log_error, "Exception\n");
                }
            }
            rtsp_clients_.clear();
        }
        rtsp_clients_.push_back(added);
        if (!same) {
            start();
            RV_LOG_LIMITED(log_info, "start(new address= %s)\n", out >= 0 ? addresses_[out].c_str() : "");
        }
    }
    on_source_rtsp_client_Added(connection->remote_address(), connection->remote_port());
    return true;
}

void standard_session_source::drop_client(std::size_t index) {
    const CRTSPClient gone = rtsp_clients_[index];
    rtsp_clients_.erase(rtsp_clients_.begin() + std::ptrdiff_t(index));
    if (auto_unicast_ && rtsp_clients_.empty()) {
        const int out = output_port();
        const std::string was = out >= 0 ? addresses_[out] : std::string();
        for (auto& a : addresses_) a.clear();
        stop();
        // The announcement named the receiver that left: withdrawn until another comes.
        publish_sdp();
        publish_state();
        RV_LOG_LIMITED(log_info, "stop(from address: %s)\n", was.c_str());
    }
    on_source_rtsp_client_Removed(gone.connection->remote_address(), gone.connection->remote_port());
}

void standard_session_source::prune_closed_clients() {
    for (std::size_t i = 0; i < rtsp_clients_.size();) {
        if (rtsp_clients_[i].connection->closed())
            drop_client(i);
        else
            ++i;
    }
}

void standard_session_source::remove_rtsp_client(std::shared_ptr<httprtsp::connection>& connection) {
    lock_type lock(device_.device_mutex());
    for (std::size_t i = 0; i < rtsp_clients_.size(); ++i) {
        if (rtsp_clients_[i].connection == connection) {
            drop_client(i);
            break;
        }
    }
    prune_closed_clients();
}

void standard_session_source::remove_all_rtsp_client() {
    lock_type lock(device_.device_mutex());
    while (!rtsp_clients_.empty()) {
        std::shared_ptr<httprtsp::connection> connection = rtsp_clients_.front().connection;
        remove_rtsp_client(connection);
    }
}

void standard_session_source::set_auto_unicast_mode(bool on) {
    if (on == auto_unicast_) return;
    lock_type lock(device_.device_mutex());
    auto_unicast_ = on;
    const int out = output_port();
    if (on) {
        for (unsigned p = 0; p < addresses_.size(); ++p) {
            addresses_[p].clear();
            address_user_defined_[p] = false;
        }
        // Receivers whose connection closed are not taken as the destination.
        for (std::size_t i = 0; i < rtsp_clients_.size();) {
            if (rtsp_clients_[i].connection->closed()) {
                const CRTSPClient gone = rtsp_clients_[i];
                rtsp_clients_.erase(rtsp_clients_.begin() + std::ptrdiff_t(i));
                on_source_rtsp_client_Removed(gone.connection->remote_address(), gone.connection->remote_port());
            } else {
                ++i;
            }
        }
        if (rtsp_clients_.empty()) return;
        if (out >= 0) {
            for (auto& c : rtsp_clients_) {
                const std::string a = c.get_unicast_address();
                if (c.connection->port_id == unsigned(out) && !a.empty()) {
                    addresses_[out] = a;
                    break;
                }
            }
        }
        std::vector<std::string> sdps;
        for (unsigned p = 0; p < number_of_if_ports(); ++p) sdps.push_back(get_sdp(p, false));
        for (std::size_t i = 0; i < rtsp_clients_.size();) {
            CRTSPClient& c = rtsp_clients_[i];
            if (out >= 0 && c.connection->port_id == unsigned(out) && c.get_unicast_address() == addresses_[out]) {
                ++i;
                continue;
            }
            try {
                const unsigned p = c.connection->port_id;
                send_announce(c.connection, p < sdps.size() ? sdps[p] : std::string(), false);
                on_source_rtsp_client_Removed(c.connection->remote_address(), c.connection->remote_port());
                rtsp_clients_.erase(rtsp_clients_.begin() + std::ptrdiff_t(i));
            } catch (const std::exception&) {
                RV_LOG_LIMITED(log_error, "exception!! \n");
                ++i;
            }
        }
    } else if (out >= 0 && !address_user_defined_[out]) {
        addresses_[out] = get_new_multicast_address(unsigned(out));
    }
}

// ---------------------------------------------------------------------------------------
// Announcements

void standard_session_source::publish_sdp() const {
    client_list clients;
    std::string name;
    std::int32_t state = 0;
    std::vector<std::string> sdps;
    std::vector<bool> sdp_due;  // per port: its text is logged with the next announcement
    {
        lock_type lock(device_.device_mutex());
        clients = rtsp_clients_;
        name = name_;
        state = state_code_;
        for (unsigned p = 0; p < number_of_if_ports(); ++p) sdps.push_back(get_sdp(p, false));
        sdp_due.assign(sdps.size(), false);
        for (const auto& c : clients) {
            const unsigned p = c.connection->port_id;
            if (p < sdps.size() && !sdp_due[p]) sdp_due[p] = sdp_record_due(sdp_record::announce, p, sdps[p]);
        }
    }
    static const std::string none;
    for (auto& c : clients) {
        try {
            if (c.connection->closed()) continue;
            const unsigned p = c.connection->port_id;
            const std::string& sdp = p < sdps.size() ? sdps[p] : none;
            // The text once per change, not once per receiver.
            if (p < sdp_due.size() && sdp_due[p]) {
                sdp_due[p] = false;
                RV_LOG_LIMITED(log_info, "\tsend announce from source(%s) to client(%s)\nSDP:\n%s\n\n", name.c_str(),
                               c.connection->remote_addr_to_string().c_str(), sdp.c_str());
            } else {
                RV_LOG_LIMITED(log_info, "\tsend announce from source(%s) to client(%s)\n", name.c_str(),
                               c.connection->remote_addr_to_string().c_str());
            }
            auto request = std::make_shared<httprtsp::request>("ANNOUNCE", "", "RTSP/1.0");
            request->content(sdp);
            c.connection->send_message(request);
        } catch (const std::exception&) {
            // That receiver has gone meanwhile; the others still get theirs.
        }
    }
    if (sap_.empty()) return;
    lock_type lock(device_.device_mutex());
    for (std::size_t p = 0; p < sap_.size(); ++p) {
        if (!sap_[p]) continue;
        try {
            if (state == 2 && p < sdps.size() && !sdps[p].empty())
                sap_[p]->reset(name, sdps[p]);
            else
                sap_[p]->clean();
        } catch (const std::exception& e) {
            RV_LOG(log_error, "source(%s): SAP announcement on port %u failed: %s\n", name.c_str(), unsigned(p),
                   e.what());
        }
    }
}

void standard_session_source::send_announce(std::shared_ptr<httprtsp::connection>& connection, const std::string& sdp,
                                            bool wait) const {
    if (!connection || connection->closed()) return;
    if (sdp_record_due(sdp_record::announce, connection->port_id, sdp))
        RV_LOG_LIMITED(log_info, "\tsend announce from source(%s) to client(%s)\nSDP:\n%s\n\n", name_.c_str(),
                       connection->remote_addr_to_string().c_str(), sdp.c_str());
    else
        RV_LOG_LIMITED(log_info, "\tsend announce from source(%s) to client(%s)\n", name_.c_str(),
                       connection->remote_addr_to_string().c_str());
    auto request = std::make_shared<httprtsp::request>("ANNOUNCE", "", "RTSP/1.0");
    request->content(sdp);
    connection->send_message(request);
    if (wait) connection->wait_all_messages_sent();
}

void standard_session_source::send_teardown(std::shared_ptr<httprtsp::connection>& connection, bool wait) const {
    if (!connection || connection->closed()) return;
    RV_LOG_LIMITED(log_info, "\tsend teardown from source(%s) to client(%s)\n\n", name_.c_str(),
                   connection->remote_addr_to_string().c_str());
    connection->send_message(std::make_shared<httprtsp::request>("TEARDOWN", "", "RTSP/1.0"));
    if (wait) connection->wait_all_messages_sent();
}

bool standard_session_source::sdp_record_due(sdp_record record, unsigned port, const std::string& sdp) const {
    const std::size_t hash = std::hash<std::string>()(sdp);
    auto [it, added] = logged_sdp_.emplace(std::make_pair(static_cast<int>(record), port), hash);
    if (added) return true;
    if (it->second == hash) return false;
    it->second = hash;
    return true;
}

}  // namespace device
