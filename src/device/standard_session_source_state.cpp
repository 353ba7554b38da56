// The source document of the device model: settings, state code and advertised names.
#include "device/standard_session_source.h"

#include "device/fields.h"
#include "device/follow_path.h"
#include "device/standard_device.h"
#include "device/standard_session_source_internal.h"

namespace device {

using namespace source_internal;

// Writes the source into a JSON object for the device document. It builds a state object and a
// single stream object first, then hangs both on the result beside the source's own settings. The
// device mutex is held throughout, so the names, addresses and state code belong to the same
// moment; advertised_names takes it again inside.
void standard_session_source::store_state(Value& object, Allocator& allocator, bool) const {
    lock_type lock(device_.device_mutex());
    rapidjson::ValueRef out(object);
    // An object passed in keeps its members; any other value is replaced by an empty object.
    if (!object.IsObject()) object.SetObject();
    Value state(rapidjson::kObjectType);
    rapidjson::ValueRef(state).AddMemberRef(fields::code, int(state_code_), allocator);
    // The names DNS-SD carries for it, port by port as "address" and "address_sec" are:
    // the name, or the alternative that stands in while another host holds the name; empty
    // while it is not advertised.
    {
        const std::vector<std::string> advertised = advertised_names();
        const bool both_ports = output_ports_ == output_ports_both;
        // Slot 0 is right for a single output port too: register_session puts that registration in
        // slot 0 whichever port it is. With output_ports_ at 1, advertised[0] is the name on port
        // 1.
        rapidjson::ValueRef(state).AddMemberRef(fields::advertised_name,
                                                advertised.empty() ? s_empty : advertised[0], allocator);
        if (both_ports)
            rapidjson::ValueRef(state).AddMemberRef(fields::advertised_name_sec,
                                                    advertised.size() > 1 ? advertised[1] : s_empty, allocator);
    }

    const bool both = output_ports_ == output_ports_both;
    // Addresses, unlike names, are looked up by the real port. With output_ports_ at 1 the address
    // comes from port 1 and the _sec members are left out; with both ports, address is port 0 and
    // address_sec port 1.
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
    // PushBack moves the stream into the array and leaves it null, so its members have to be
    // complete by now.
    streams.PushBack(stream, allocator);

    out.AddMemberRef(fields::id, unsigned(id_), allocator)
        .AddMemberRef(fields::enabled, enabled_, allocator)
        .AddMemberRef("output_interfaces", int(output_ports_), allocator)
        .AddMemberRef(fields::name, name_, allocator)
        .AddMemberRef(fields::io, io_, allocator)
        .AddMemberRef(fields::state, state, allocator)
        .AddMemberRef(fields::streams, streams, allocator);
}

}  // namespace device
