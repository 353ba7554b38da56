#pragma once
// What a sending session writes for receivers and for the driver, apart from the session
// object: the reading of its destination texts, the packet sizing shared by the stream
// record and the SDP, and the SDP text itself, built from values the source collects under
// the device mutex. Every receiver (ours, other vendors', NMOS controllers) reads this
// text, so it is written in one fixed order with CR LF endings, and numbers are written
// independently of the process locale.
//
// No locks: these are functions of their arguments.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/stream_destination.h"
#include "sdp/attribute.h"
#include "sdp/connection.h"
#include "sdp/session_description.h"

namespace device {

// One destination text of a source port as the SDP and the stream record write it: the
// pieces of the stream_destination it reads as.
struct source_destination {
    std::string address;    // "" when the port has no destination
    std::string port_text;  // the RTP port in decimal; "" when the port has no destination
    std::uint32_t ip = 0;   // first octet most significant
    std::uint16_t port = 0;
    bool multicast = false;  // 224.0.0.0 to 239.255.255.255
};

// The destination a stored text names (stream_destination::read_stored). Throws
// std::invalid_argument for a text that does not read, so no such text ever reaches a
// record or an SDP line.
source_destination read_source_destination(const std::string& text);

// What configuration may store as a destination: what stream_destination::read takes.
bool is_valid_source_destination(const std::string& text);

// True when text holds a byte below 0x20 or 0x7F: such a value would split an SDP line
// (or a header, an RTSP line) that it is written into.
bool has_control_character(const std::string& text);

// Samples per RTP packet for word_length bytes per sample, channels, frame_size samples per
// frame and the rate multiple nFS (1 at 44.1/48 kHz). false, min and max untouched, when the
// word length is 0. Whole-frame candidates 48n, 16n, 12n, 6n when the frame is a multiple
// of 6n or is 16n; otherwise the frame is cut into the fewest packets of at most 1460
// payload bytes, the last one shorter. No packet fits (or no channel): max 0, min frame.
bool source_samples_per_packet(unsigned word_length, unsigned channels, unsigned frame_size, unsigned nFS,
                               unsigned& min, unsigned& max);

// The largest RTP payload a source sends, in bytes: an Ethernet MTU of 1500 less the IP,
// UDP and RTP headers, rounded down.
constexpr unsigned source_max_payload = 1460;

// Everything the SDP of a source depends on, read at one time under the device mutex.
struct source_sdp_values {
    struct port_values {
        std::string destination;    // the port's destination text
        std::string local_address;  // dotted address of the port's HTTP/RTSP server
        std::string if_name;        // the port's interface name
    };

    std::uint32_t id = 0;
    std::uint64_t session_version = 0;  // the origin's session version
    std::string name;
    int output_ports = 0;  // 0, 1, or 2 for both
    std::vector<port_values> ports;  // one per interface port
    bool streaming = false;          // state 2
    std::string codec;
    std::uint8_t payload_type = 0;
    unsigned ttl = 0;  // the device's "ttl" member when it has one, else the source's
    bool traceable = false;
    std::size_t channels = 0;  // channel-map entries
    std::uint32_t rtp_timestamp_offset = 0;
    unsigned sampling_rate = 0;
    unsigned frame_size = 0;
    unsigned min_samples = 0, max_samples = 0;  // packet sizing
    std::string clock_domain;                   // "PTPv2 " + domain
    std::uint8_t PTP_domain = 0;
    std::uint64_t PTP_GMID = 0;
    sdp::attribute_ptr midi_pre;    // appended to every media description when set
    sdp::attribute_ptr ASIO_clock;  // likewise
};

// Whether two sets of values give the same text (attributes compared by what they write).
bool operator==(const source_sdp_values::port_values& a, const source_sdp_values::port_values& b);
bool operator==(const source_sdp_values& a, const source_sdp_values& b);
inline bool operator!=(const source_sdp_values& a, const source_sdp_values& b) { return !(a == b); }

// The source's SDP for one port: "" when the source does not send on that port (or the
// port does not exist); without media while not streaming (unless force) or with an empty
// map. Throws std::invalid_argument for a destination that does not read and for a value
// holding a control character.
std::string make_source_sdp(unsigned port, bool force, const source_sdp_values& values);

// The text with the session version of its origin line replaced by version; a text
// without an origin line of three fields or more comes back unchanged.
std::string with_session_version(const std::string& sdp, std::uint64_t version);

// The pieces, for the source's helpers. Null (logged) for an empty destination.
std::shared_ptr<sdp::connection> make_source_connection(unsigned port, const source_sdp_values& values);
// Null for an empty or unicast destination.
std::shared_ptr<sdp::source_filter_attribute> make_source_filter(unsigned port, const source_sdp_values& values);
// Appends the media description of a port; nothing (logged) for an empty destination.
void add_source_media_description(unsigned port, const source_sdp_values& values, sdp::session_description& sdp);

}  // namespace device
