/*
 * Probes one interface through ioctl and turns successive readings into up, down and
 * address-change results. checkNetwork drives a pass: probe_interface fills a reading,
 * missing_interface_due decides whether an absence is logged, and watch_transition compares the
 * reading with the caller's state and moves it on. That state is all that is remembered between
 * passes, so the same object must be passed each time.
 */
#include "daemon/network_watch.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/limits.h"
#include "tools/log.h"

namespace network_watch {

namespace {

std::string dotted(std::uint32_t addr) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addr;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

result watch_transition(state& s, const reading& now, std::string& line) {
    line.clear();
    if (now.up) {
        // Up without an address is not taken as up: from the initial state, addr 0 equals
        // prev_addr 0 and the next test returns unchanged.
        if (!s.wasUp_ && now.addr != 0) {
            line = "NS_BECOMES_UP with addr " + dotted(now.addr) + "\n";
            s.prev_addr = now.addr;
            s.wasUp_ = true;
            return became_up;
        }
        if (now.addr == s.prev_addr) return unchanged;
        if (now.addr != 0) {
            line = "NS_ADDR_CHANGED from addr " + dotted(s.prev_addr) + " to " + dotted(now.addr) + "\n";
            s.prev_addr = now.addr;
            return address_changed;
        }
        line = "NS_BECOMES_DOWN (IP=0.0.0.0)\n";
        s.prev_addr = 0;
        s.wasUp_ = false;
        return became_down;
    }
    if (s.wasUp_) {
        s.prev_addr = now.addr;
        s.wasUp_ = false;
        line = "NS_BECOMES_DOWN\n";
        return became_down;
    }
    return unchanged;
}

bool missing_interface_due(state& s, bool present, std::chrono::steady_clock::time_point now) {
    if (present) {
        s.missing = false;
        return false;
    }
    if (s.missing && now - s.missing_logged_at < tools::limits::network_watch_missing_log_period) return false;
    s.missing = true;
    s.missing_logged_at = now;
    return true;
}

bool probe_interface(const std::string& name, reading& out) {
    ifreq req;
    std::memset(&req, 0, sizeof req);
    // The zeroed struct plus a copy of at most 15 bytes keeps ifr_name NUL-terminated.
    std::memcpy(req.ifr_name, name.data(), std::min(name.size(), interface_name_max));

    // Descriptor 0 is a valid probe: in daemon mode the standard streams may be closed.
    const int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd_ < 0) return false;

    out.addr = 0;
    // Both requests answer in the same union inside req, so the address is copied out before the
    // flags request overwrites it; the name stays in place for both.
    if (::ioctl(fd_, SIOCGIFADDR, &req) == 0 && req.ifr_addr.sa_family == AF_INET) {
        sockaddr_in sin;
        std::memcpy(&sin, &req.ifr_addr, sizeof sin);
        out.addr = sin.sin_addr.s_addr;
    }
    short flags = 0;
    out.present = true;
    if (::ioctl(fd_, SIOCGIFFLAGS, &req) == 0)
        flags = req.ifr_flags;
    else
        out.present = errno != ENODEV;
    out.up = (flags & IFF_UP) != 0;
    ::close(fd_);
    return true;
}

result checkNetwork(const std::string& name, state& s) {
    reading now;
    // A failed probe leaves s untouched, so the next good reading is compared with the last good
    // one.
    if (!probe_interface(name, now)) return probe_failed;
    if (missing_interface_due(s, now.present, std::chrono::steady_clock::now()))
        RV_LOG(4, "interface %s not found: waiting for it\n", name.c_str());
    std::string line;
    const result r = watch_transition(s, now, line);
    if (!line.empty()) RV_LOG(6, "%s", line.c_str());
    return r;
}

}  // namespace network_watch
