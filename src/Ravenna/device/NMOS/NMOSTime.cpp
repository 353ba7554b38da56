/*
 * Reads the system clock, shifts it to TAI, and does the arithmetic and text conversion on pairs
 * of seconds and nanoseconds. The TAI reading builds on the UTC one, and the text writer and
 * parser are two directions of one format. Nothing is kept between calls, so they need no order.
 */
#include "Ravenna/device/NMOS/NMOSTime.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <boost/lexical_cast.hpp>

namespace device {
namespace NMOS {

Timestamp utc_now() {
    // One clock reading feeds both fields, so they cannot disagree: 1500000000 ns becomes 1 s and
    // 500000000 ns.
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    Timestamp t;
    t.seconds = ns / 1000000000;
    t.nanoseconds = ns % 1000000000;
    return t;
}

Timestamp tai_now() {
    Timestamp t = utc_now();
    t.seconds += tai_utc_offset_seconds;
    return t;
}

Timestamp add(const Timestamp& a, const Timestamp& b) {
    Timestamp t;
    t.seconds = a.seconds + b.seconds;
    t.nanoseconds = a.nanoseconds + b.nanoseconds;
    // A single carry is enough while both inputs stay below 1000000000 ns: 1:600000000 plus
    // 2:700000000 gives 4:300000000.
    if (t.nanoseconds >= 1000000000) {
        t.nanoseconds -= 1000000000;
        ++t.seconds;
    }
    return t;
}

std::int64_t nanoseconds_between(const Timestamp& a, const Timestamp& b) {
    // This is 4611686018 s; clamping before the multiplication keeps the product within 64 bits.
    constexpr std::int64_t limit_seconds = (std::int64_t(1) << 62) / 1000000000;
    const std::int64_t seconds = b.seconds - a.seconds;
    if (seconds > limit_seconds) return limit_seconds * 1000000000;
    if (seconds < -limit_seconds) return -limit_seconds * 1000000000;
    return seconds * 1000000000 + (b.nanoseconds - a.nanoseconds);
}

std::string to_string(const Timestamp& t) {
    return std::to_string(t.seconds) + ":" + std::to_string(t.nanoseconds);
}

Timestamp from_string(const std::string& text) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;) {
        const auto colon = text.find(':', start);
        // "12:" yields "12" and an empty piece, which passes the count check and fails in the
        // conversion.
        pieces.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (pieces.size() != 2) throw std::runtime_error("invalid TAI format");
    Timestamp t;
    // The nanoseconds are converted first: a text bad on both sides reports that piece.
    t.nanoseconds = boost::lexical_cast<std::int64_t>(pieces[1]);
    t.seconds = boost::lexical_cast<std::int64_t>(pieces[0]);
    return t;
}

}  // namespace NMOS
}  // namespace device
