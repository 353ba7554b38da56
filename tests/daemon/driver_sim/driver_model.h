#pragma once
// Simulated kernel audio driver: the answers the daemon relies on, kept apart from any
// socket so that tests can drive it directly and the endpoint and program can serve it.
//
// Answers (errCode 0 on success):
//   0-4 ALSA/IO start, stop, reset (2 drops every stream; the rest stays); 5 rate (u32, a supported PCM rate); 6 rate (u32);
//   7 audio mode (u32); 8 mode (u32 2, 3 or 4); 9, 10 frames per tick (u64);
//   13, 14 channel counts (exactly 4 bytes); 15 interface name (NUL-terminated);
//   16 stream record (402 bytes) -> u64 handle (exactly 8 bytes, always above 2^32);
//   17 remove (u64 handle); 20 hello; 21 bye; 23, 24 master volume and switch (4 bytes);
//   27 playout delay (u32); 29 stream status (u64 handle) -> 8 bytes; 30 PTP config
//   (2 bytes); 31 -> 2 bytes; 32 -> 16 bytes PTP status.
//   Bad data: -22. Unknown handle and unknown id: 17.
// Forced faults per id replace the errCode, the data size, the announced size, drop the
// answer or send it late (the endpoint answers nothing else meanwhile). Every request is logged, refused ones too.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace driver_sim {

constexpr std::int32_t err_bad_data = -22;
constexpr std::int32_t err_unknown = 17;
constexpr std::uint64_t first_handle = 0x100000000ull;  // a cut to 32 bits shows

struct message {
    std::int32_t id = 0;
    std::int32_t err_code = 0;
    std::vector<std::uint8_t> data;
};

// An answer; announced overrides the header's dataSize (a cut or oversize frame); delay
// holds it back that long (a driver that answers after the daemon gave up waiting).
struct answer {
    message msg;
    std::optional<std::uint32_t> announced;
    std::chrono::milliseconds delay{0};
};

struct fault {
    std::optional<std::int32_t> answer_id;  // answer under another id
    std::optional<std::int32_t> err_code;
    std::optional<std::uint32_t> reply_size;  // data cut or zero-padded to this size
    std::optional<std::uint32_t> announce;    // header dataSize whatever the data
    bool no_answer = false;
    std::optional<std::uint32_t> delay_ms;  // the answer is sent this much later
};

// The fields of a stream record the simulator reads, decoded from the bytes received.
struct stream_record {
    std::uint32_t struct_version = 0;
    std::uint32_t if_port_id = 0;
    std::string name;
    std::uint32_t playout_delay = 0;
    std::uint32_t frame_size = 0;
    std::uint32_t src_ip = 0;
    std::uint32_t dest_ip = 0;
    std::uint16_t udp_dest_port = 0;
    std::uint8_t payload_type = 0;
    std::uint32_t sampling_rate = 0;
    std::string codec;
    std::uint8_t channels = 0;
    bool is_source = false;
    std::uint32_t session_id = 0;
    std::array<std::uint32_t, 64> routing{};
};
constexpr std::size_t stream_record_size = 402;
stream_record decode_stream_record(const std::uint8_t* bytes);  // stream_record_size bytes

struct stream {
    std::uint64_t handle = 0;
    stream_record record;
    std::vector<std::uint8_t> raw;
    std::uint32_t status = 0;
    std::uint32_t min_time = 0;
};

// One request as it arrived, with its frame's netlink fields and the errCode answered
// (nullopt: no answer was sent).
struct call {
    message request;
    std::uint32_t nl_length = 0;
    std::uint16_t nl_flags = 0;
    std::uint32_t nl_port = 0;
    std::optional<std::int32_t> answered;
};

struct driver_state {
    bool alsa_started = false;
    bool io_started = false;
    std::uint32_t sample_rate = 48000;
    std::uint32_t audio_mode = 0;
    std::uint64_t tic_frame_size_at_1fs = 0;
    std::uint64_t max_tic_frame_size = 0;
    std::uint32_t inputs = 8;
    std::uint32_t outputs = 8;
    std::string interface_name;
    std::uint32_t playout_delay = 0;
    std::int32_t master_volume = 0;
    std::uint32_t master_switch = 1;
    std::uint8_t ptp_domain = 0;
    std::uint8_t ptp_dscp = 0;
    std::int32_t ptp_state = 0;
    std::uint64_t ptp_gmid = 0;
    std::int32_t ptp_jitter = 0;
    unsigned hellos = 0;
    unsigned byes = 0;
};

// Thread-safe; one lock guards everything and is never held while calling out.
class model {
public:
    // Answers one request and logs it; nullopt when a fault drops the answer.
    std::optional<answer> handle(const message& request, std::uint32_t nl_length = 0,
                                 std::uint16_t nl_flags = 0, std::uint32_t nl_port = 0);

    void set_fault(std::int32_t id, const fault& f);
    void clear_faults();
    void set_channels(std::uint32_t inputs, std::uint32_t outputs);
    void set_ptp_config(std::uint8_t domain, std::uint8_t dscp);
    void set_ptp_status(std::int32_t state, std::uint64_t gmid, std::int32_t jitter);
    bool set_stream_status(std::uint64_t handle, std::uint32_t status, std::uint32_t min_time);

    driver_state state() const;
    std::vector<call> calls() const;
    std::vector<std::int32_t> call_ids() const;
    std::vector<stream> streams() const;
    std::optional<stream> find_stream(std::uint64_t handle) const;

private:
    message answer_for(const message& request);  // under m_lock

    mutable std::mutex m_lock;
    driver_state m_state;
    std::map<std::uint64_t, stream> m_streams;
    std::uint64_t m_next_handle = first_handle + 0x11;
    std::map<std::int32_t, fault> m_faults;
    std::vector<call> m_calls;
};

// True when want appears in have in order (other ids may come between).
bool is_subsequence(const std::vector<std::int32_t>& want, const std::vector<std::int32_t>& have);

}  // namespace driver_sim
