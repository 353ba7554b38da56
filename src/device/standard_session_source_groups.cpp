// Automatic multicast groups: the 239.N.c.d a port hands a source, and whether a group is
// free there.
#include "device/standard_session_source.h"

#include "device/standard_device.h"
#include "device/standard_session_source_internal.h"
#include "device/stream_destination.h"
#include "httprtsp/server.h"
#include "tools/limits.h"
#include "tools/resolver.h"

namespace device {

using namespace source_internal;

namespace {

// Multicast groups a port hands out: 239.N.c.d with N in 1..127.
constexpr unsigned first_group = 1, last_group = tools::limits::source_automatic_groups;

// Groups 1..127 of 239.N.c.d that sources other than self use on the port.
void used_groups(const standard_device& device, const standard_session_source* self, unsigned port,
                 std::uint32_t low, bool (&used)[last_group + 1]) {
    for (auto& s : device.sources()) {
        if (!s.second || s.second.get() == self) continue;
        stream_destination d;
        // A group is taken whichever RTP port its source names, and whichever form says it.
        if (!stream_destination::read(s.second->get_address(port), d) || d.none()) continue;
        const std::uint32_t a = d.address;
        const unsigned x = (a >> 16) & 0xFF;
        if ((a >> 24) == 239 && (a & 0xFFFF) == low && x >= first_group && x <= last_group) used[x] = true;
    }
}

std::uint32_t interface_low_half(unsigned port) {
    const auto endpoint = tools::resolver::get<httprtsp::server>(port)->local_endpoint();
    return endpoint.address().to_v4().to_uint() & 0xFFFF;  // c.d
}

}  // namespace

std::string standard_session_source::get_new_multicast_address(unsigned port) {
    const std::uint32_t low = interface_low_half(port);
    bool used[last_group + 1] = {};
    lock_type lock(device_.device_mutex());
    used_groups(device_, this, port, low, used);
    for (unsigned n = first_group; n <= last_group; ++n)
        if (!used[n]) return stream_destination::of((239u << 24) | (n << 16) | low, default_rtp_port).text();
    return std::string();
}

int standard_session_source::port_without_group() const {
    if (auto_unicast_) return -1;
    for (unsigned p = 0; p < addresses_.size(); ++p) {
        const bool sends = output_ports_ == output_ports_both || int(p) == output_ports_;
        if (sends && !address_user_defined_[p] && addresses_[p].empty()) return int(p);
    }
    return -1;
}

bool standard_session_source::is_free_multicast_address(unsigned port, const std::string& address) const {
    stream_destination d;
    if (port >= number_of_if_ports() || !stream_destination::read(address, d) || d.none()) return false;
    const std::uint32_t a = d.address;
    const std::uint32_t low = interface_low_half(port);
    const unsigned n = (a >> 16) & 0xFF;
    if ((a >> 24) != 239 || (a & 0xFFFF) != low || n < first_group || n > last_group) return false;
    bool used[last_group + 1] = {};
    lock_type lock(device_.device_mutex());
    used_groups(device_, this, port, low, used);
    return !used[n];
}

}  // namespace device
