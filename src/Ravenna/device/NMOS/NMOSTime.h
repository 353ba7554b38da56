#pragma once
// Time stamps of the NMOS node: resource versions and IS-05 activation times, both TAI
// (the system clock plus the TAI - UTC offset); the text is "<seconds>:<nanoseconds>"
// without zero filling.

#include <cstdint>
#include <string>

namespace device {
namespace NMOS {

struct Timestamp {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};

inline bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}
inline bool operator!=(const Timestamp& a, const Timestamp& b) { return !(a == b); }

// The system's real-time clock.
Timestamp utc_now();

// TAI - UTC since 2017-01-01.
constexpr std::int64_t tai_utc_offset_seconds = 37;
// The system clock as TAI, the one time base of versions and activations.
Timestamp tai_now();

// a + b, the nanoseconds carried.
Timestamp add(const Timestamp& a, const Timestamp& b);
// Nanoseconds from a to b (negative when b lies before a), clamped to +-2^62.
std::int64_t nanoseconds_between(const Timestamp& a, const Timestamp& b);

// "12:42"; negative fields keep their "-".
std::string to_string(const Timestamp& t);

// Exactly two pieces around one ":", each a signed 64-bit decimal (an optional "+" or "-",
// then digits only), no range check. Throws std::runtime_error("invalid TAI format") for
// another piece count and boost::bad_lexical_cast for a piece that is not such a number.
Timestamp from_string(const std::string& text);

}  // namespace NMOS
}  // namespace device
