#pragma once
// One SAP message (RFC 2974) in memory, its wire writer and reader, the message
// identifier hash, and the session record kept by the announcer and the listener.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace sap {

class packet {
public:
    enum message_type { announcement = 0, deletion = 1 };

    // An empty packet for the reader; size is the datagram's length (0: read to the end).
    explicit packet(std::uint64_t size = 0);
    // An outgoing message with an IPv4 origin and no authentication data.
    packet(std::uint16_t hash, const std::string& origin, const std::string& payload_type,
           const std::string& payload, enum message_type type);

    // djb2 over the bytes taken as signed values, modulo 65536.
    static std::uint16_t make_hash(const std::string& text);

    std::string payload;
    std::string payload_type;
    std::string auth_data;
    std::string origin;
    std::uint16_t msg_id_hash = 0;
    std::uint8_t auth_len = 0;
    std::uint8_t version = 0;
    bool address_type = false;  // false: 4-byte IPv4 origin, true: 16-byte IPv6 origin
    // The field hides the enumeration's name: spell the type "enum packet::message_type".
    enum message_type message_type = announcement;
    bool encrypted = false;
    bool compressed = false;
    std::uint64_t size = 0;
};

// Writes the message. An origin that is not an address of the kind address_type
// selects raises boost::system::system_error (EINVAL) after the first four bytes.
std::ostream& operator<<(std::ostream& os, const packet& p);

// Reads one message into a packet made with packet(size). A message too short for
// its header, origin, authentication data and a payload-type byte sets failbit and
// reads nothing past its end; a short payload is not an error.
std::istream& operator>>(std::istream& is, packet& p);

struct session {
    std::string origin;
    std::uint16_t hash = 0;
    std::string type;
    std::string sdp;
    std::int64_t last_seen = 0;  // ms since the listener's start; listener only
};

}  // namespace sap
