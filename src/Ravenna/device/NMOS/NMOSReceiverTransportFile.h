#pragma once
// The text of a receiver's transport file (the sender's SDP) and the values a PATCH puts
// into it. Pure functions on strings, apart from the receiver so that the rewriting can be
// tested on its own.

#include <string>

namespace device {
namespace NMOS {
namespace transport_file {

// One leg's values a PATCH gives besides (or instead of) a transport file; empty: not given.
struct leg_override {
    std::string multicast_ip;
    std::string source_ip;
    std::string destination_port;
    // Given as null: any source (no filter), unicast (the group becomes the interface's
    // own address, in multicast_ip).
    bool no_source = false;
    bool no_multicast = false;
    bool any() const {
        return !multicast_ip.empty() || !source_ip.empty() || !destination_port.empty() || no_source || no_multicast;
    }
};

// The transport file text with the legs' values put in: media section i takes leg i's
// port (m=), group or address (its own c=, or the session's when it is the only section)
// and source (a=source-filter, added when there is none). Every other line stays as sent.
std::string with_overrides(const std::string& text, const leg_override (&legs)[2]);

inline bool begins_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A dotted IPv4 address in 224.0.0.0/4.
bool is_multicast(const std::string& address);

// The first port of an m= line's "<port>[/<count>]".
inline std::string first_port(const std::string& port) { return port.substr(0, port.find('/')); }

}  // namespace transport_file
}  // namespace NMOS
}  // namespace device
