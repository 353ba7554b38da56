#pragma once
// What the pieces of standard_session_source share, private to them: the device lock, the
// log levels and category, reading a JSON text and telling whether a device was ever owned.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/thread/lock_types.hpp>

#include "device/json_types.h"
#include "device/standard_session_resolver.h"

namespace device {
namespace source_internal {

using lock_type = boost::unique_lock<device_mutex_type>;

inline constexpr std::uint32_t log_error = 3, log_warning = 4, log_info = 6;
inline constexpr const char* device_category = "device_category";

inline std::string text_of(const Value& value) {
    return value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : std::string();
}

// Whether a weak pointer was ever given an owner: an expired one still names it, an empty
// one (a device no shared pointer owned, whose sources never outlive it) names none.
inline bool ever_owned(const std::weak_ptr<const void>& owner) {
    const std::weak_ptr<const void> none;
    return owner.owner_before(none) || none.owner_before(owner);
}

}  // namespace source_internal
}  // namespace device
