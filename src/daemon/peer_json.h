#pragma once
// Lenient readers for the JSON that the paired DAC sends: a missing or mistyped field
// reads as empty or zero, so a bad value from the peer never throws.

#include <cmath>
#include <cstdint>
#include <string>

#include "tools/json.h"

namespace ravenna {
namespace peer_json {

// Integer of a number value, 0 for null and anything else; out-of-range doubles give 0.
inline std::int64_t integer_of(const rapidjson::PoolValue& v) {
    if (v.IsInt64()) return v.GetInt64();
    if (v.IsUint64()) return static_cast<std::int64_t>(v.GetUint64());
    if (v.IsDouble()) {
        const double d = v.GetDouble();
        if (std::isfinite(d) && d > -9.2e18 && d < 9.2e18) return static_cast<std::int64_t>(d);
    }
    return 0;
}

// Text of a string value, empty for anything else.
inline std::string text_of(const rapidjson::PoolValue& v) {
    return v.IsString() ? std::string(v.GetString(), v.GetStringLength()) : std::string();
}

// The named member of an object, nullptr when absent or when v is no object.
inline const rapidjson::PoolValue* member(const rapidjson::PoolValue& v, const char* name) {
    if (!v.IsObject()) return nullptr;
    auto it = v.FindMember(name);
    return it == v.MemberEnd() ? nullptr : &it->value;
}

}  // namespace peer_json
}  // namespace ravenna
