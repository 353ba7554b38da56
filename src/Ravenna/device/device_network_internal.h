// What the network object's files share: the member names of its state document, kept by
// reference, and the small accessors both use. Private to the network object.
#pragma once

#include <string>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "device/json_types.h"
#include "tools/json.h"

namespace device {
namespace network_detail {

inline constexpr const char* gone = "device is no longer available\n";

// Member names, kept by reference in the documents.
inline constexpr const char* k_link = "link";
inline constexpr const char* k_config = "config";
inline constexpr const char* k_address = "address";
inline constexpr const char* k_ifname = "ifname";
inline constexpr const char* k_netmask = "netmask";
inline constexpr const char* k_gateway = "gateway";
inline constexpr const char* k_qos = "qos";
inline constexpr const char* k_ST2022_7_mode = "ST2022_7_mode";
inline constexpr const char* k_PTP = "PTP";
inline constexpr const char* k_Domain = "Domain";
inline constexpr const char* k_DSCP = "DSCP";
inline constexpr const char* k_Master = "Master";
inline constexpr const char* k_Manual = "Manual";
inline constexpr const char* k_Accuracy = "Accuracy";
inline constexpr const char* k_Class = "Class";
inline constexpr const char* k_Prio1 = "Prio1";
inline constexpr const char* k_Prio2 = "Prio2";
inline constexpr const char* k_GMID = "GMID";
inline constexpr const char* k_SlaveOnly = "SlaveOnly";
inline constexpr const char* k_DelayMechanism = "DelayMechanism";
inline constexpr const char* k_Announce = "Announce";
inline constexpr const char* k_Sync = "Sync";
inline constexpr const char* k_Status = "Status";
inline constexpr const char* k_LockStatus = "LockStatus";
inline constexpr const char* k_Jitter = "Jitter";
inline constexpr const char* k_Interfaces = "Interfaces";
inline constexpr const char* k_State = "State";

using guard = boost::lock_guard<boost::recursive_mutex>;

inline constexpr int PTP_publication_allocator_id = 0x10008;

inline const Value* find(const Value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    auto m = object.FindMember(name);
    return m == object.MemberEnd() ? nullptr : &m->value;
}

inline Value* find(Value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    auto m = object.FindMember(name);
    return m == object.MemberEnd() ? nullptr : &m->value;
}

// A fixed-capacity text: rewritten in place when it already is one, else created once.
inline void set_fixed(Value& v, const std::string& text, unsigned capacity, Allocator& allocator) {
    rapidjson::ValueRef ref(v);
    if (v.IsString() && ref.FixedCapacity() != 0)
        ref.UpdateString(text);
    else
        ref.SetStringRaw(text.data(), rapidjson::SizeType(text.size()), &allocator, capacity);
}

}  // namespace network_detail
}  // namespace device
