/*
 * Fills, reads, checks and prints the packed stream record that goes to the audio driver. The
 * setters write into a record the caller owns, and one codec table serves the setters, the word
 * length lookup and the validity check, so a codec added there is known to all of them. The
 * setters do not run the validity check; a caller fills the record first and then asks for it.
 * Fixed text fields are read with a length bound, and routing entries are reached by byte copies.
 */
#include "Ravenna/device/RTP_stream_info.h"

#include <cstring>
#include <string>

#include "Ravenna/device/VXAL_EthUtils.h"
#include "Ravenna/device/report.h"
#include "tools/limits.h"

namespace {

// A name may have at most 9 characters, since it must fit the record's 10-byte codec field with
// its NUL; "DSD128_32" just fits.
struct codec_entry {
    const char* name;
    std::uint8_t word_length;
};

// Looked up in this order.
constexpr codec_entry codecs[] = {
    {"L16", 2},    {"L24", 3},       {"L2432", 4},     {"DSD64", 1},
    {"DSD128", 2}, {"DSD64_32", 4},  {"DSD128_32", 4}, {"DSD256", 4},
};

// The match is exact and case-sensitive, so "l24" is not found. The returned entry lives in the
// constant table and stays valid for the whole run.
const codec_entry* find_codec(const char* name) {
    if (!name) return nullptr;
    for (const auto& c : codecs)
        if (std::strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

// The record's fixed text fields may lack their NUL when a record came from elsewhere.
std::string text_of(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

void set_stream_name(TRTP_stream_info* info, const char* name) {
    // strncpy writes no terminator when the name fills its 63 bytes; this clearing supplies it in
    // the last byte.
    std::memset(info->stream_name, 0, sizeof info->stream_name);
    if (name) std::strncpy(info->stream_name, name, sizeof info->stream_name - 1);
}

// Exactly six bytes are read, so mac must point to at least that many; get_dest_MAC_addr needs the
// same room to write.
void set_dest_MAC_addr(TRTP_stream_info* info, const std::uint8_t* mac) {
    std::memcpy(info->dest_MAC_addr, mac, sizeof info->dest_MAC_addr);
}

void get_dest_MAC_addr(const TRTP_stream_info* info, std::uint8_t* mac) {
    std::memcpy(mac, info->dest_MAC_addr, sizeof info->dest_MAC_addr);
}

void set_SSRC(TRTP_stream_info* info, std::uint32_t ssrc) {
    info->SSRC = ssrc;
    info->SSRC_present = 1;
}

bool set_codec(TRTP_stream_info* info, const char* codec) {
    // The length is tested before the table, so a null or overlong name is refused without a
    // message and leaves word_length alone, unlike an unknown name that fits.
    if (!codec || std::strlen(codec) + 1 > sizeof info->codec) return false;
    const codec_entry* c = find_codec(codec);
    if (!c) {
        info->word_length = 0;
        ravenna::report("CRTP_stream_info::SetCodec error Codec = %s\n", codec);
        return false;
    }
    // Name and word length are written together, so that they agree: "L24" stores 3, "DSD64"
    // stores 1.
    info->word_length = c->word_length;
    std::memset(info->codec, 0, sizeof info->codec);
    std::strncpy(info->codec, codec, sizeof info->codec - 1);
    return true;
}

std::uint8_t get_codec_word_lenght(const char* codec) {
    const codec_entry* c = find_codec(codec);
    return c ? c->word_length : 0;
}

// routing sits at an offset that is not a multiple of 4: entries are copied as bytes.
bool set_routing(TRTP_stream_info* info, std::uint32_t channel, std::uint32_t value) {
    if (channel >= rtp_stream::max_channels) return false;
    auto* base = reinterpret_cast<unsigned char*>(info) + offsetof(TRTP_stream_info, routing);
    std::memcpy(base + channel * sizeof(std::uint32_t), &value, sizeof value);
    return true;
}

// Reads what set_routing stored, by the same offset arithmetic: channel 2 lies 8 bytes into
// routing, at byte 154 of the record. An index out of range looks the same as a channel without a
// route.
std::uint32_t get_routing(const TRTP_stream_info* info, std::uint32_t channel) {
    if (channel >= rtp_stream::max_channels) return rtp_stream::not_routed;
    std::uint32_t value;
    const auto* base = reinterpret_cast<const unsigned char*>(info) + offsetof(TRTP_stream_info, routing);
    std::memcpy(&value, base + channel * sizeof(std::uint32_t), sizeof value);
    return value;
}

bool check_struct_version(const TRTP_stream_info* info) { return info->struct_version == rtp_stream::struct_version; }

// 5004 passes, while 5005 fails as odd and 1022 as too low. The parameter is wider than 16 bits,
// so a number such as 70000 is refused and not cut down to a valid port.
bool port_accepted(unsigned port) {
    // 6517 is accepted as it stands, odd as it is.
    return port == 6517 || (port >= 1024 && port <= 65535 && port % 2 == 0);
}

// Sources and sinks first pass their own tests, then share those on destination, port, codec, rate
// and channels. A sink's src_ip is not tested, nor is a source's playout delay. The struct version
// is not looked at here; check_struct_version does that.
bool is_valid(const TRTP_stream_info* info) {
    const std::string name = text_of(info->stream_name, sizeof info->stream_name);
    if (name.empty()) {
        ravenna::report("CRTP_stream_info::IsValid: wrong Name = %s\n", name.c_str());
        return false;
    }
    if (info->is_source) {
        const std::uint32_t samples = info->max_samples_per_packet;
        // 64-bit product: 255 x 255 x a large sample count must not wrap below the limit.
        const std::uint64_t bytes = std::uint64_t(info->word_length) * info->channels * samples;
        // The size counts payload only: 3-byte words, 8 channels and 48 samples make 1152 bytes. A
        // channel count of 0 makes the product 0 and gets past this test, but the channel check
        // further down rejects it.
        if (samples == 0 || bytes > tools::limits::rtp_max_payload_bytes) {
            ravenna::report("CRTP_stream_info::IsValid: wrong MaxSamplesPerPacket = %u\n", samples);
            return false;
        }
        if (info->rtcp_src_ip == 0) {
            ravenna::report("CRTP_stream_info::IsValid: wrong RTCP Src IP = ");
            VXAL_DumpIPAddress(info->rtcp_src_ip, 1);
            return false;
        }
        if (info->src_ip == 0) {
            ravenna::report("CRTP_stream_info::IsValid: wrong Src IP = ");
            VXAL_DumpIPAddress(info->src_ip, 1);
            return false;
        }
    } else {
        const std::uint32_t delay = info->playout_delay, frame = info->frame_size;
        // A delay equal to the frame size is accepted.
        if (delay < frame) {
            ravenna::report("CRTP_stream_info::IsValid: PlayOutDelay (%u) must be greater or equal to frame size = %u\n",
                            delay, frame);
            return false;
        }
        if (info->rtcp_src_ip == 0) {
            ravenna::report("CRTP_stream_info::IsValid: wrong RTCP Src IP = ");
            VXAL_DumpIPAddress(info->rtcp_src_ip, 1);
            return false;
        }
    }
    if (info->dest_ip == 0) {
        ravenna::report("CRTP_stream_info::IsValid: wrong Dest IP = ");
        VXAL_DumpIPAddress(info->dest_ip, 1);
        return false;
    }
    const unsigned port = info->udp_dest_port;
    if (!port_accepted(port)) {
        ravenna::report(
            "CRTP_stream_info::IsValid: wrong Stream Port = %u\nNote: For transports based on UDP, the value should be "
            "in the range 1024 to 65535 inclusive.  For RTP compliance it should be an even number.\n",
            port);
        return false;
    }
    // The bounded copy gives the lookup a terminated string even when all 10 bytes of the field
    // are in use. Only the name is checked, not whether word_length matches it.
    const std::string codec = text_of(info->codec, sizeof info->codec);
    if (!find_codec(codec.c_str())) {
        ravenna::report("CRTP_stream_info::IsValid: wrong codec = %s\n", codec.c_str());
        return false;
    }
    const std::uint32_t rate = info->sampling_rate;
    if (rate == 0) {
        ravenna::report("CRavennaSession::IsValid: wrong SamplingRate = %u must be > 0\n", rate);
        return false;
    }
    const unsigned channels = info->channels;
    if (channels == 0) {
        ravenna::report("CRavennaSession::IsValid: wrong Number Of Channels = %u must be > 0\n", channels);
        return false;
    }
    // The field can hold up to 255, but routing has 64 entries, so 65 and above must not pass.
    if (channels > rtp_stream::max_channels) {
        ravenna::report("CRavennaSession::IsValid: too many channels(%u); max is %d\n", channels,
                        int(rtp_stream::max_channels));
        return false;
    }
    return true;
}

void dump(const TRTP_stream_info* info) {
    // Addresses need two calls, the label first and then the address printer, which takes the
    // number by value.
    auto ip = [](const char* label, std::uint32_t a) {
        ravenna::report("%s", label);
        VXAL_DumpIPAddress(a, 1);
    };
    ravenna::report("RTP_stream_info %s\n", info->is_source ? "Source" : "Sink");
    ravenna::report("struct_version: %u\n", unsigned(info->struct_version));
    ravenna::report("vlan_tagged: %u\n", unsigned(info->vlan_tagged));
    ravenna::report("vlan_id: %u\n", unsigned(info->vlan_id));
    ravenna::report("if_port_id: %u\n", unsigned(info->if_port_id));
    // The temporary string lives until the end of the full statement, so its c_str() stays valid
    // during the report call.
    ravenna::report("stream_name: %s\n", text_of(info->stream_name, sizeof info->stream_name).c_str());
    ravenna::report("playout_delay: %u\n", unsigned(info->playout_delay));
    ravenna::report("frame_size: %u\n", unsigned(info->frame_size));
    ravenna::report("max_samples_per_packet: %u\n", unsigned(info->max_samples_per_packet));
    // A pointer into the packed record is fine here because single bytes have no alignment need;
    // the wider members are passed as converted values instead.
    const std::uint8_t* m = info->dest_MAC_addr;
    ravenna::report("dest_MAC_addr: %2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    ravenna::report("dscp: %u\n", unsigned(info->dscp));
    ip("rtcp_src_ip: ", info->rtcp_src_ip);
    ip("src_ip: ", info->src_ip);
    ip("dest_ip: ", info->dest_ip);
    ravenna::report("ttl: %u\n", unsigned(info->ttl));
    ravenna::report("udp_src_port: %u\n", unsigned(info->udp_src_port));
    ravenna::report("udp_dest_port: %u\n", unsigned(info->udp_dest_port));
    ravenna::report("rtcp_src_port: %u\n", unsigned(info->rtcp_src_port));
    ravenna::report("rtcp_dest_port: %u\n", unsigned(info->rtcp_dest_port));
    ravenna::report("payload_type: %u\n", unsigned(info->payload_type));
    ravenna::report("SSRC: %u\n", unsigned(info->SSRC));
    ravenna::report("SSRC_present: %u\n", unsigned(info->SSRC_present));
    ravenna::report("rtp_timestamp_offset: %u\n", unsigned(info->rtp_timestamp_offset));
    ravenna::report("sampling_rate: %u\n", unsigned(info->sampling_rate));
    ravenna::report("codec: %s\n", text_of(info->codec, sizeof info->codec).c_str());
    ravenna::report("word_length: %u\n", unsigned(info->word_length));
    ravenna::report("channels: %u\n", unsigned(info->channels));
    ravenna::report("is_source: %u\n", unsigned(info->is_source));
    ravenna::report("session_id: %u\n", unsigned(info->session_id));
    // All 64 entries are printed whatever the channel count; those without a route show as
    // 0xffffffff.
    for (std::uint32_t i = 0; i < rtp_stream::max_channels; ++i)
        ravenna::report("routing[%u]: 0x%08x\n", unsigned(i), unsigned(get_routing(info, i)));
}
