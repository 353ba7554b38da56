/*
 * Turns destination text into an address, port and kind, and back. A text that names an address
 * ends in of(), which derives the kind from the address alone, so the two agree; the writers test
 * the kind first. Output parameters are assigned only once the whole text has been accepted.
 */
#include "device/stream_destination.h"

#include "device/value_checks.h"

namespace device {

bool read_rtp_port(const std::string& text, std::uint16_t& port) {
    // Five digits keep v at 99999 or less, so it cannot overflow before the range test; refusing a
    // leading '0' also refuses port 0.
    if (text.empty() || text.size() > 5 || text[0] == '0') return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 65535) return false;
    port = std::uint16_t(v);
    return true;
}

bool stream_destination::read(const std::string& text, stream_destination& out) {
    if (text.empty()) {
        out = stream_destination{};
        return true;
    }
    const std::size_t colon = text.find(':');
    std::uint32_t address = 0;
    // Without a colon, substr(0, npos) is the whole text; ":5004" leaves an empty address, which
    // ipv4 refuses.
    if (!checks::ipv4(text.substr(0, colon), address)) return false;
    std::uint16_t port = default_rtp_port;
    if (colon != std::string::npos && !read_rtp_port(text.substr(colon + 1), port)) return false;
    out = of(address, port);
    return true;
}

bool stream_destination::read_stored(const std::string& text, stream_destination& out) {
    const std::size_t first = text.find(':');
    if (first == 0) {
        out = stream_destination{};
        return true;
    }
    const bool second = first != std::string::npos && text.find(':', first + 1) != std::string::npos;
    return read(second ? text.substr(0, first) : text, out);
}

stream_destination stream_destination::of(std::uint32_t address, std::uint16_t port) {
    stream_destination d;
    d.address = address;
    d.port = port;
    d.type = (address >> 28) == 0xE ? kind::multicast : kind::unicast;
    return d;
}

std::string stream_destination::host() const {
    if (none()) return std::string();
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string stream_destination::port_text() const { return none() ? std::string() : std::to_string(port); }

std::string stream_destination::text(bool port_always) const {
    if (none()) return std::string();
    if (!port_always && port == default_rtp_port) return host();
    return host() + ":" + port_text();
}

}  // namespace device
