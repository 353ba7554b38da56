#pragma once
// Where a source sends: the one reading and the one writing of the destination text the
// model keeps ("", "a.b.c.d" or "a.b.c.d:port"). The configuration checks, the SDP, the
// driver's stream record, the group and duplicate checks and the NMOS sender all compare
// and write what this gives, never the texts: two readers that disagreed once let two
// sources take one group.
//
// No locks: values and functions of their arguments.

#include <cstdint>
#include <string>

namespace device {

// The RTP port of a destination that names none.
constexpr std::uint16_t default_rtp_port = 5004;

// An RTP port as a destination or a transport writes it: a decimal 1 to 65535, digits
// only, no sign, no leading zero. On false, port is untouched.
bool read_rtp_port(const std::string& text, std::uint16_t& port);

struct stream_destination {
    enum class kind {
        none,       // the empty text: no destination yet (the device chooses, or waits for a receiver)
        unicast,    // any address outside 224.0.0.0/4
        multicast,  // 224.0.0.0 to 239.255.255.255
    };

    std::uint32_t address = 0;  // host order (first octet most significant); 0 for none
    std::uint16_t port = 0;     // 0 for none
    kind type = kind::none;

    // The one reader: "" is none; "a.b.c.d" (checks::ipv4's grammar: no leading zeros)
    // sends to default_rtp_port; "a.b.c.d:port" with a port read_rtp_port takes. Anything
    // else (a second ':', an empty address or port) is false and out is untouched.
    static bool read(const std::string& text, stream_destination& out);
    // A text the model holds, as its readers have always taken it: as read(), except that
    // nothing before the first ':' is none and a second ':' leaves the address alone with
    // the default port ("a.b.c.d:5006:x" is "a.b.c.d"). read() refuses both, so
    // configuration stores neither.
    static bool read_stored(const std::string& text, stream_destination& out);
    // A destination to address and port (kind from the address).
    static stream_destination of(std::uint32_t address, std::uint16_t port);

    // The one writer, in the model's form: "" for none, else the address with ":port"
    // only when the port is not the default one, or always when port_always is set (an
    // automatic unicast destination names the receiver's port as it asked for it).
    std::string text(bool port_always = false) const;
    // "a.b.c.d", "" for none.
    std::string host() const;
    // The port in decimal, "" for none.
    std::string port_text() const;

    bool none() const { return type == kind::none; }
    bool multicast() const { return type == kind::multicast; }
};

// The same address and port: "a.b.c.d" is "a.b.c.d:5004".
inline bool operator==(const stream_destination& a, const stream_destination& b) {
    return a.type == b.type && a.address == b.address && a.port == b.port;
}
inline bool operator!=(const stream_destination& a, const stream_destination& b) { return !(a == b); }

}  // namespace device
