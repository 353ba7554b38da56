#pragma once
// What the sink's files share: the device lock's guard, the log levels, and the strict
// readers of the description's numbers and attributes. Private to the sink.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/thread/lock_guard.hpp>

#include "Ravenna/device/device_helpers.h"
#include "device/standard_session_resolver.h"
#include "sdp/attribute.h"
#include "sdp/lines.h"

namespace device {
namespace sink_detail {

using lock_type = boost::lock_guard<::device::device_mutex_type>;

inline constexpr std::uint32_t log_error = 3, log_warning = 4, log_info = 6;

// Unsigned decimal digits only (no sign, no blank), at most max.
inline bool read_digits(std::string_view text, std::uint64_t max, std::uint64_t& out) {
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
inline bool read_leading_u16(const std::string& text, const char* stops, std::uint16_t& out) {
    std::uint64_t v = 0;
    if (!read_digits(std::string_view(text).substr(0, text.find_first_of(stops)), 0xFFFF, v)) return false;
    out = std::uint16_t(v);
    return true;
}

inline bool read_u16(const std::string& text, std::uint16_t& out) { return read_leading_u16(text, "", out); }

// An optional "-", then digits, within the signed 16-bit range.
inline bool read_s16(const std::string& text, std::int16_t& out) {
    const bool negative = !text.empty() && text[0] == '-';
    std::uint64_t v = 0;
    if (!read_digits(std::string_view(text).substr(negative ? 1 : 0), negative ? 32768 : 32767, v)) return false;
    out = std::int16_t(negative ? -std::int64_t(v) : std::int64_t(v));
    return true;
}

// An optional "+", then digits, within 32 bits. A negative rate is refused, not wrapped.
inline bool read_rate(const std::string& text, std::uint32_t& out) {
    const bool plus = !text.empty() && text[0] == '+';
    std::uint64_t v = 0;
    if (!read_digits(std::string_view(text).substr(plus ? 1 : 0), 0xFFFFFFFFu, v)) return false;
    out = std::uint32_t(v);
    return true;
}

// The channel count of an rtpmap line; RFC 4566 lets a single channel go unwritten.
inline unsigned channels_of(const sdp::rtpmap_attribute& rtpmap) {
    return rtpmap.channels == sdp::rtpmap_attribute::no_channels ? 1u : rtpmap.channels;
}

inline bool is_multicast(const std::string& address) {
    std::uint32_t ip = 0;
    if (!ConvertIP_Strict(address, ip)) return false;
    const std::uint32_t first = ip >> 24;
    return first >= 224 && first <= 239;
}

template <class T>
inline std::shared_ptr<T> find_valid(const sdp::attribute_list& attributes, const std::string& name) {
    for (const auto& a : attributes)
        if (sdp::attribute::is_valid(name, a))
            if (auto typed = std::dynamic_pointer_cast<T>(a)) return typed;
    return nullptr;
}

inline std::shared_ptr<sdp::rtpmap_attribute> first_rtpmap(const sdp::media_description& media) {
    return find_valid<sdp::rtpmap_attribute>(media.attributes, "rtpmap");
}
}  // namespace sink_detail
}  // namespace device
