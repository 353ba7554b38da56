/*
 * Gives empty or zero interface facts unless a derived network overrides them, and formats a PTP
 * GMID as text.
 */
#include "device/standard_network.h"

#include <cstdio>

namespace device {

std::string standard_network::if_name(unsigned) const { return std::string(); }
std::string standard_network::if_physical_address(unsigned) const { return std::string(); }
std::string standard_network::if_domain(unsigned) const { return std::string(); }
int standard_network::get_vlan_id(unsigned) const { return 0; }

std::string standard_network::convert_PTP_GMID_to_string(std::uint64_t gmid) {
    // Exact fit: 2 + 7 * 3 = 23 characters, plus the NUL of the last snprintf.
    char text[8 * 3];
    char* p = text;
    for (int i = 0; i < 8; ++i, gmid >>= 8) {
        std::snprintf(p, sizeof text - std::size_t(p - text), i ? "-%02X" : "%02X", unsigned(gmid & 0xFF));
        // Steps onto the NUL, which the next "-" overwrites.
        p += i ? 3 : 2;
    }
    return std::string(text, p);
}

}  // namespace device
