#pragma once
// The network watch: once a second the process probes its interface's flags and IPv4
// address and starts, stops or restarts the daemon object with what changed.
//
// watch_transition is the whole decision, a pure function of the last view and this probe,
// so its table is tested without an interface; probe_interface is the ioctl half.

#include <chrono>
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
    // The interface missing: since when it was last logged so (while missing is true).
    bool missing = false;
    std::chrono::steady_clock::time_point missing_logged_at{};
};

// One probe's reading: the up flag and the address (network byte order, 0 for none), and
// whether the interface exists at all.
struct reading {
    bool up = false;
    std::uint32_t addr = 0;
    bool present = true;
};

// Moves s on by one reading. line gets the info-level line to log (with its "\n"), or
// stays empty when the transition logs nothing.
result watch_transition(state& s, const reading& now, std::string& line);

// Whether the watch logs its interface as missing at now: when a probe first finds it
// missing, then every network_watch_missing_log_period while it stays missing; once it is
// back, the next absence is logged at once again. A start-up file may name an interface
// that comes later (a USB adapter, a bridge made by another service): the watch waits for
// it, but not silently.
bool missing_interface_due(state& s, bool present, std::chrono::steady_clock::time_point now);

// Interface names are cut to this many characters (IFNAMSIZ less the NUL).
constexpr std::size_t interface_name_max = 15;

// Reads the interface's flags and address through a probe socket opened and closed here.
// false only when the socket cannot be opened. A failed address request reads as 0 (no
// address, e.g. EADDRNOTAVAIL after a flush), a failed flags request as down, and as not
// present when the interface does not exist. The name is cut to interface_name_max characters.
bool probe_interface(const std::string& name, reading& out);

// One pass of the watch: probe, transition, and the line logged at info level; a missing
// interface is logged at warning level as missing_interface_due says.
result checkNetwork(const std::string& name, state& s);

}  // namespace network_watch
