#pragma once
// What the receiver's two sources (NMOSReceiver.cpp, NMOSReceiverConnection.cpp) share and
// nothing else may use: member look-ups without a report, texts shown as null, a leg reset.
// Private to this folder.

#include <string>

#include "Ravenna/device/NMOS/NMOSReceiver.h"
#include "Ravenna/device/NMOS/NMOSReceiverTransportFile.h"
#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "tools/json.h"

namespace device {
namespace NMOS {
namespace receiver_detail {

using rapidjson::PoolAllocator;
using rapidjson::PoolValue;
using transport_file::begins_with;
using transport_file::first_port;
using transport_file::is_multicast;

// A member found without a report; null when absent or when object is no object.
inline const PoolValue* find(const PoolValue& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    auto m = object.FindMember(name);
    return m == object.MemberEnd() ? nullptr : &m->value;
}

inline std::string text_of(const PoolValue& value) {
    return value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : std::string();
}

// A set text as a string, an empty one as null.
inline PoolValue text_or_null(const std::string& text, PoolAllocator& a) {
    PoolValue v;
    Utils::SetStringValueIf(v, text, a);
    return v;
}

inline void reset(NMOSReceiverTransportParams& leg, bool rtp_enabled) {
    leg.source_ip.clear();
    leg.multicast_ip.clear();
    leg.interface_ip = "auto";
    leg.destination_port = "auto";
    leg.rtp_enabled = rtp_enabled;
}

}  // namespace receiver_detail
}  // namespace NMOS
}  // namespace device
