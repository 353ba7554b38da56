#pragma once
// The stream record handed to the kernel audio driver, byte for byte, for every RTP stream
// the device sends or receives, and the status record the driver reports back.
//
// The layout is fixed by the driver: packed, host byte order, 402 bytes. Addresses are
// 32-bit numbers with the first dotted octet most significant (192.168.1.2 = 0xC0A80102).
// Most multi-byte members sit at odd offsets: assign them by value; never bind a pointer
// or reference to one (use memcpy), since such a pointer is misaligned.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace rtp_stream {
constexpr std::uint32_t struct_version = 402;
constexpr std::uint32_t default_sampling_rate = 48000;
constexpr std::size_t max_channels = 64;
constexpr std::uint32_t not_routed = 0xFFFFFFFF;

// Flags of CRTP_stream_status::status; exactly `received` is a stream received normally.
constexpr std::uint32_t status_SSRC_error = 2;
constexpr std::uint32_t status_received = 16;
constexpr std::uint32_t status_error = 128;
}  // namespace rtp_stream

#pragma pack(push, 1)
struct TRTP_stream_info {
    // Zeroed, with the version and the default sample rate set: every record starts so.
    TRTP_stream_info() {
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
        struct_version = rtp_stream::struct_version;
        sampling_rate = rtp_stream::default_sampling_rate;
    }

    std::uint32_t struct_version;         // always 402
    std::uint8_t vlan_tagged;             // 1 when the interface uses 802.1Q tagging
    std::uint16_t vlan_id;
    std::uint32_t if_port_id;             // interface port index (0 or 1)
    char stream_name[64];                 // NUL-terminated, at most 63 characters
    std::uint32_t playout_delay;          // samples
    std::uint32_t frame_size;             // samples
    std::uint32_t max_samples_per_packet;
    std::uint8_t dest_MAC_addr[6];
    std::uint8_t dscp;
    std::uint32_t rtcp_src_ip;
    std::uint32_t src_ip;
    std::uint32_t dest_ip;                // multicast group or unicast host
    std::uint8_t ttl;
    std::uint16_t udp_src_port;
    std::uint16_t udp_dest_port;
    std::uint16_t rtcp_src_port;          // 0 = no RTCP
    std::uint16_t rtcp_dest_port;
    std::uint8_t payload_type;
    std::uint32_t SSRC;
    std::uint8_t SSRC_present;
    std::uint32_t rtp_timestamp_offset;
    std::uint32_t sampling_rate;          // Hz
    char codec[10];                       // NUL-terminated, at most 9 characters
    std::uint8_t word_length;             // bytes per sample word of the codec
    std::uint8_t channels;                // 1 to 64
    std::uint8_t is_source;               // 1 sending, 0 receiving
    std::uint32_t session_id;
    std::uint32_t routing[64];            // device audio channel per stream channel, 0xFFFFFFFF = none
};

struct CRTP_stream_status {
    std::uint32_t status;    // flags, see below
    std::uint32_t min_time;  // samples
};
#pragma pack(pop)

// The driver hooks' name for the same record.
typedef TRTP_stream_info CRTP_stream_info;

static_assert(std::is_standard_layout<TRTP_stream_info>::value, "sent as raw bytes");
static_assert(std::is_trivially_copyable<TRTP_stream_info>::value, "sent as raw bytes");
static_assert(sizeof(TRTP_stream_info) == 402, "driver record size");
static_assert(offsetof(TRTP_stream_info, struct_version) == 0, "driver layout");
static_assert(offsetof(TRTP_stream_info, vlan_tagged) == 4, "driver layout");
static_assert(offsetof(TRTP_stream_info, vlan_id) == 5, "driver layout");
static_assert(offsetof(TRTP_stream_info, if_port_id) == 7, "driver layout");
static_assert(offsetof(TRTP_stream_info, stream_name) == 11, "driver layout");
static_assert(offsetof(TRTP_stream_info, playout_delay) == 75, "driver layout");
static_assert(offsetof(TRTP_stream_info, frame_size) == 79, "driver layout");
static_assert(offsetof(TRTP_stream_info, max_samples_per_packet) == 83, "driver layout");
static_assert(offsetof(TRTP_stream_info, dest_MAC_addr) == 87, "driver layout");
static_assert(offsetof(TRTP_stream_info, dscp) == 93, "driver layout");
static_assert(offsetof(TRTP_stream_info, rtcp_src_ip) == 94, "driver layout");
static_assert(offsetof(TRTP_stream_info, src_ip) == 98, "driver layout");
static_assert(offsetof(TRTP_stream_info, dest_ip) == 102, "driver layout");
static_assert(offsetof(TRTP_stream_info, ttl) == 106, "driver layout");
static_assert(offsetof(TRTP_stream_info, udp_src_port) == 107, "driver layout");
static_assert(offsetof(TRTP_stream_info, udp_dest_port) == 109, "driver layout");
static_assert(offsetof(TRTP_stream_info, rtcp_src_port) == 111, "driver layout");
static_assert(offsetof(TRTP_stream_info, rtcp_dest_port) == 113, "driver layout");
static_assert(offsetof(TRTP_stream_info, payload_type) == 115, "driver layout");
static_assert(offsetof(TRTP_stream_info, SSRC) == 116, "driver layout");
static_assert(offsetof(TRTP_stream_info, SSRC_present) == 120, "driver layout");
static_assert(offsetof(TRTP_stream_info, rtp_timestamp_offset) == 121, "driver layout");
static_assert(offsetof(TRTP_stream_info, sampling_rate) == 125, "driver layout");
static_assert(offsetof(TRTP_stream_info, codec) == 129, "driver layout");
static_assert(offsetof(TRTP_stream_info, word_length) == 139, "driver layout");
static_assert(offsetof(TRTP_stream_info, channels) == 140, "driver layout");
static_assert(offsetof(TRTP_stream_info, is_source) == 141, "driver layout");
static_assert(offsetof(TRTP_stream_info, session_id) == 142, "driver layout");
static_assert(offsetof(TRTP_stream_info, routing) == 146, "driver layout");

static_assert(std::is_standard_layout<CRTP_stream_status>::value, "received as raw bytes");
static_assert(std::is_trivially_copyable<CRTP_stream_status>::value, "received as raw bytes");
static_assert(sizeof(CRTP_stream_status) == 8, "driver record size");
static_assert(offsetof(CRTP_stream_status, status) == 0, "driver layout");
static_assert(offsetof(CRTP_stream_status, min_time) == 4, "driver layout");

// Writers and checks. None throws; failures are the boolean result and the messages they
// write to the system log (info) and standard output.

// Copies at most 63 characters; the 64th byte stays 0. A null name writes an empty one.
void set_stream_name(TRTP_stream_info* info, const char* name);
void set_dest_MAC_addr(TRTP_stream_info* info, const std::uint8_t* mac);
void get_dest_MAC_addr(const TRTP_stream_info* info, std::uint8_t* mac);
// Stores the SSRC and marks it present.
void set_SSRC(TRTP_stream_info* info, std::uint32_t ssrc);
// A known codec sets the name and its word length; an unknown one sets word_length 0 and
// keeps the name; a name longer than 9 characters changes nothing.
bool set_codec(TRTP_stream_info* info, const char* codec);
// Word length of a codec name; 0 for anything else.
std::uint8_t get_codec_word_lenght(const char* codec);
// false for an index above 63.
bool set_routing(TRTP_stream_info* info, std::uint32_t channel, std::uint32_t value);
// 0xFFFFFFFF for an index above 63.
std::uint32_t get_routing(const TRTP_stream_info* info, std::uint32_t channel);
bool check_struct_version(const TRTP_stream_info* info);
// The driver's acceptance checks, in order; the first failure is reported and gives false.
bool is_valid(const TRTP_stream_info* info);
// Whether the driver takes a stream on this UDP destination port (is_valid's port rule).
bool port_accepted(unsigned port);
void dump(const TRTP_stream_info* info);
