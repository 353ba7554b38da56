// Configuration messages: the checks that refuse a bad value before anything changes, the
// destination rule and applying a message.
#include "device/standard_session_source.h"

#include "device/fields.h"
#include "device/follow_path.h"
#include "device/standard_device.h"
#include "device/standard_session_source_internal.h"
#include "device/value_checks.h"
#include "httprtsp/server.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/resolver.h"
#include "tools/utf8.h"

namespace device {

using namespace source_internal;

namespace {

const Value* member(const Value& object, const char* name) {
    // FindMember may only be called on an object, so any other type reads as having no members. A
    // member that is present but null still gives a pointer, which lets callers tell "absent" from
    // "null".
    if (!object.IsObject()) return nullptr;
    auto m = object.FindMember(name);
    return m == object.MemberEnd() ? nullptr : &m->value;
}

bool bool_of(const Value& value) { return rapidjson::ConstValueRef(value).GetBool(); }

// The value's signed 32-bit integer; otherwise (null, another type) the default.
std::int32_t int_of(const Value& value, std::int32_t otherwise) {
    if (value.IsInt()) return value.GetInt();
    // Reached only from 2147483648 upwards, since smaller values already passed IsInt; the result
    // wraps, so 4294967295 becomes -1.
    if (value.IsUint()) return std::int32_t(value.GetUint());
    // Keeps the low 32 bits: 4294967298, which is 2^32 + 2, becomes 2.
    if (value.IsInt64()) return std::int32_t(std::uint32_t(std::uint64_t(value.GetInt64())));
    if (value.IsUint64()) return std::int32_t(std::uint32_t(value.GetUint64()));
    if (value.IsDouble()) {
        const double d = value.GetDouble();
        // Out-of-range conversions are undefined; such values read as null.
        if (d > -2147483649.0 && d < 2147483648.0) return std::int32_t(d);
    }
    return otherwise;
}

}  // namespace

// Works by refusal: a bad value leaves through checks::refuse, and no field is written here, so
// configure can run it over the whole message before its first setter. The parameter at is the
// path value belongs to; for a creation, configure passes the source's own path there, so the same
// lookups serve both forms.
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
    // Applies only when value is a whole source object. For a longer path, such as the one ending
    // in ".name", value is that single member and has no member list to compare.
    if (at == own_path || creation) checks::known_members(value, "a source", members);
    // What the device saved itself loads as it was written, an older version's members too.
    const bool loading = device_.loading();
    if (!loading && (at == own_path || creation)) checks::streams(value, "a source's stream", stream_members);
    if (!loading && at == own_path + ".streams[0]") {
        if (!value.IsObject()) checks::refuse("a source's stream must be an object");
        checks::known_members(value, "a source's stream", stream_members);
    }
    const std::size_t channels = checks::channel_count(device_.ios());
    // Looks up a path below this source relative to where the message sits. With at ending in
    // ".streams[0]", the suffix ".streams[0].ttl" finds the ttl member of value.
    auto key = [&](const char* suffix) { return follow_path(own_path + suffix, value, at); };
    // Creation messages may also carry stream settings flat, beside name and io; outside a
    // creation this finds nothing.
    auto top = [&](const char* name) { return creation ? member(value, name) : nullptr; };
    // The member under streams wins over the flat one. A creation with just {"codec": "L24"} has
    // no stream entry, so the flat codec is the one checked.
    auto both = [&](const char* name, const char* suffix) {
        const Value* v = key(suffix);
        return v ? v : top(name);
    };
    if (const Value* v = key(".enabled")) checks::flag(*v, "enabled");
    if (const Value* v = key(".output_interfaces")) {
        const auto ports = checks::integer(*v, "output_interfaces", 0, output_ports_both);
        // 0 passes on any device, while 1 and 2 need a second port. set_output_ports would merely
        // log such a value and return, so the client learns of it through this refusal.
        if (ports > 0 && number_of_if_ports() < 2)
            checks::refuse("output_interfaces " + std::to_string(ports) + " needs two interface ports");
    }
    if (const Value* v = key(".io")) checks::io(*v, device_.ios(), "io");
    // An empty name (null reads as one) is none DNS-SD, SAP or an SDP can carry; a source
    // created without one gets its default name.
    if (const Value* v = key(".name")) {
        const std::string text = checks::name(*v, "a source name", tools::limits::session_name_capacity);
        if (!loading && checks::blank(text)) checks::refuse("a source name must not be only spaces");
        // Finding this very source is fine: a client may send back the name the source already
        // has.
        auto other = device_.session_source(text);
        if (other && other.get() != this) checks::refuse("a source named " + text + " exists already");
    }
    // Each entry names an input of the source's io (the one the message gives, else its
    // own); the map it holds already is taken back as it is.
    std::string io = io_;
    if (const Value* v = key(".io"); v && v->IsString()) io.assign(v->GetString(), v->GetStringLength());
    const std::size_t inputs = checks::io_channels(device_.ios(), io, fields::ins);
    // Both places are checked, not just the first found, because a creation applies the flat map
    // and then the stream's map.
    for (const Value* v : {top(fields::map), key(".streams[0].map")}) {
        if (!v) continue;
        checks::channel_map(*v, "map", channels);
        // The per-input range is skipped when io_channels gives npos, as there is then no count to
        // compare with. The check against the device's channel count above has run in any case.
        if (!loading && inputs != std::string::npos && !checks::same_map(*v, map_))
            checks::channel_range(*v, "map", inputs, "inputs", io);
    }
    // A loop over a single value, so that continue can skip a codec the message does not give.
    for (const Value* v : {both(fields::codec, ".streams[0].codec")}) {
        if (!v) continue;
        const std::string codec = checks::text(*v, "codec", tools::limits::source_codec_capacity);
        if (!codec_supported(codec)) {
            // The client's mistake: bounded in the log.
            RV_LOG_LIMITED(log_error, "source %u: codec %s is not supported\n", unsigned(id_), codec.c_str());
            checks::refuse("codec " + tools::quoted_prefix(codec) + " is not supported");
        }
    }
    // The form of both addresses is tested before the sender rule is applied to either, so a
    // malformed second address is reported ahead of a forbidden first one.
    for (const char* name : {fields::address, fields::address_sec}) {
        // The temporary string lives until the end of this statement, and the pointer returned
        // leads into the message, not into that string.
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
        // A port without an RTSP server offers no endpoint to read its interface address from, so
        // it adds nothing to the list.
        if (!tools::resolver::manager::is_item<httprtsp::server>(p)) continue;
        try {
            const auto address = tools::resolver::get<httprtsp::server>(p)->local_endpoint().address();
            if (address.is_v4()) own.push_back(address.to_v4().to_uint());
        } catch (const std::exception&) {
            // A server without an endpoint has no address to compare with.
        }
    }
    // The rule is applied once per entry. With an empty list it would not run at all and every
    // host would pass, so one placeholder entry keeps the other parts of the rule in force.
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
    // A message lacking either member, or whose path is not text, is ignored without a refusal.
    if (!path_value || !value || !path_value->IsString()) return;
    const std::string given(path_value->GetString(), path_value->GetStringLength());
    // For id 7 this is "$.sessions.sources[?(@.id==7)][0]", and the suffixes below are appended to
    // it.
    const std::string prefix = "$.sessions.sources[?(@.id==" + std::to_string(id_) + ")][0]";
    // The creation value has the shape of the source object itself, streams included.
    const bool creation = given == "$.sessions.sources" && value->IsObject();
    // A creation is treated as if it had been sent to this source's own path, so key() finds its
    // members the same way. Both operands are const strings, so path refers to one of them and no
    // temporary is made.
    const std::string& path = creation ? prefix : given;

    {
        lock_type lock(device_.device_mutex());
        check_configuration(*value, path, prefix, creation);
    }

    // The port "address" names: port 0 for both ports, else the output port.
    auto address_port = [this] { return output_ports_ == output_ports_both ? 0u : unsigned(output_ports_); };
    // An address from a message counts as the user's choice. An explicit address_user_defined must
    // therefore be applied after the address, or this would overwrite it.
    auto set_address_value = [this](unsigned port, const Value& v) {
        set_address(port, text_of(v));
        set_address_user_defined(port, true);
    };
    // An empty text is stored directly, without the uniqueness check and registration that name()
    // performs, so name() never sees an empty name from here.
    auto apply_name = [this](const Value& v) {
        const std::string text = text_of(v);
        if (text.empty())
            set_name(std::string());
        else
            name(text);
    };

    auto key = [&](const char* suffix) { return follow_path(prefix + suffix, *value, path); };
    if (creation) {
        // One lock spans the whole creation, so nobody holding the mutex sees a half-applied
        // source. The setters that lock again can do so because the mutex is recursive.
        lock_type lock(device_.device_mutex());
        bool restart = false;
        // The comma joins both actions under the if, so restart is set only when the member is
        // present.
        if (const Value* v = key(".io")) set_io(*v), restart = true;
        if (const Value* v = key(".enabled")) enabled(bool_of(*v)), restart = true;
        // Must come before the mode and the addresses: choosing both ports turns auto-unicast off,
        // and choosing one clears the address of every other port.
        if (const Value* v = key(".output_interfaces")) set_output_ports(EOutputPorts(int_of(*v, 0))), restart = true;
        if (const Value* v = key(".name")) apply_name(*v);
        if (const Value* v = member(*value, fields::map)) set_map(*v), restart = true;
        if (const Value* v = member(*value, fields::auto_unicast_mode)) set_auto_unicast_mode(bool_of(*v)), restart = true;
        if (const Value* v = member(*value, fields::codec)) set_codec(text_of(*v)), restart = true;
        // Comes after output_interfaces, which decides the port this text belongs to.
        if (const Value* v = member(*value, fields::address)) set_address_value(address_port(), *v);
        if (const Value* v = member(*value, fields::address_user_defined))
            set_address_user_defined(address_port(), bool_of(*v));
        // The second address has a meaning only when both ports send; otherwise it is passed over.
        if (output_ports_ == output_ports_both) {
            if (const Value* v = member(*value, fields::address_sec)) set_address_value(1, *v);
            if (const Value* v = member(*value, fields::address_user_defined_sec))
                set_address_user_defined(1, bool_of(*v));
        }
        // 0 is neither streaming (2) nor an error (negative), so an earlier failure no longer
        // keeps the source from being advertised. A name or flat address alone leaves the state as
        // it is.
        if (restart) state_code_ = 0;
    } else {
        // For an existing source each setting takes the lock on its own. Codec, map and addresses
        // are read here only from the stream entry below; their flat forms belong to the creation
        // message.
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
            // Copied before the change, because name_ is overwritten by apply_name and the
            // comparison afterwards needs the old text.
            const std::string before = name_;
            unregister_session();
            apply_name(*v);
            // Sending the same name again causes no new announcements. The mutex is held here,
            // which is why the sending is deferred.
            if (name_ != before) announce_later();
        }
    }
    // Runs for both forms, after the flat members, so in a creation that gives a codec in both
    // places the stream's one stays.
    if (key(".streams[0]")) {
        lock_type lock(device_.device_mutex());
        // The address comes first because it marks itself as user-defined; an explicit false on
        // the next line can then take that back.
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
        // The current TTL is the fallback, so null changes nothing, whereas null for dscp or
        // payload_type goes back to a fixed default.
        if (const Value* v = key(".streams[0].ttl")) set_ttl(std::uint8_t(int_of(*v, get_ttl())));
        if (const Value* v = key(".streams[0].payload_type")) set_payload_type(std::uint8_t(int_of(*v, 96)));
        if (const Value* v = key(".streams[0].frameSize")) frame_size_ = std::uint32_t(int_of(*v, 0));
        if (const Value* v = key(".streams[0].map")) set_map(*v);
        // Any stream entry resets the state, even one that repeats the values already set.
        state_code_ = 0;
    }
}

}  // namespace device
