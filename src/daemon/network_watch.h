#pragma once
// The network watch: once a second the process probes its interface's flags and IPv4
// address and starts, stops or restarts the daemon object with what changed.
//
// watch_transition is the whole decision, a pure function of the last view and this probe,
// so its table is tested without an interface; probe_interface is the ioctl half.

#include <cstddef>
#include <cstdint>
#include <string>

namespace network_watch {

// Results of one probe, and what the watch loop does with each.
enum result : int {
    became_up = 0,        // up with a non-zero address: init
    became_down = 1,      // down, or up without an address: destroy
    address_changed = 2,  // up, another non-zero address: destroy, then init
    unchanged = 3,        // nothing to do
    probe_failed = 4,     // the probe socket could not be opened: "daemon network error!"
};

// What the watch remembers between probes.
struct state {
    std::uint32_t prev_addr = 0;  // last address seen, network byte order
    bool wasUp_ = false;          // last seen up with an address
};

// One probe's reading: the up flag and the address (network byte order, 0 for none).
struct reading {
    bool up = false;
    std::uint32_t addr = 0;
};

// Moves s on by one reading. line gets the info-level line to log (with its "\n"), or
// stays empty when the transition logs nothing.
result watch_transition(state& s, const reading& now, std::string& line);

// Interface names are cut to this many characters (IFNAMSIZ less the NUL).
constexpr std::size_t interface_name_max = 15;

// Reads the interface's flags and address through a probe socket opened and closed here.
// false only when the socket cannot be opened. A failed address request reads as 0 (no
// address, e.g. EADDRNOTAVAIL after a flush), a failed flags request as down (no such
// interface). The name is cut to interface_name_max characters.
bool probe_interface(const std::string& name, reading& out);

// One pass of the watch: probe, transition, and the line logged at info level.
result checkNetwork(const std::string& name, state& s);

}  // namespace network_watch
