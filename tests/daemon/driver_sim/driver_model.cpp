/*
 * Holds the state of a simulated driver in memory and answers requests by their numeric id. handle
 * takes the lock, lets answer_for work out the regular answer and change the state, then lays any
 * fault set for that id over the result and logs the request. A fault therefore changes what is
 * reported, not what was done. The queries return copies made under the same lock, so a test can
 * look at the model while another thread serves it.
 */
#include "daemon/driver_sim/driver_model.h"

#include <algorithm>
#include <cstring>

namespace driver_sim {

namespace {

// Offsets of the stream record, packed, host byte order.
namespace rec {
// The fields are packed, so many are unaligned (if_port_id starts at 7). The routing table's 64
// entries of 4 bytes run from 146 to 402, exactly the end of the record.
constexpr std::size_t struct_version = 0, if_port_id = 7, name = 11, name_len = 64,
                      playout_delay = 75, frame_size = 79, src_ip = 98, dest_ip = 102,
                      udp_dest_port = 109, payload_type = 115, sampling_rate = 125, codec = 129,
                      codec_len = 10, channels = 140, is_source = 141, session_id = 142,
                      routing = 146;
}  // namespace rec

// Copies instead of casting the pointer, since the offsets may be unaligned. The caller makes sure
// sizeof(T) bytes are there.
template <typename T>
T get(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Appends, so the order of the put calls is the layout of the reply.
template <typename T>
void put(std::vector<std::uint8_t>& out, T v) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), b, b + sizeof v);
}

// Ends at the first zero byte or after n bytes, so a field filled to its end without a terminator
// is not read past.
std::string bounded_text(const std::uint8_t* p, std::size_t n) {
    const auto* end = std::find(p, p + n, 0);
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
}

// Accepts 44100 and 48000 times 1, 2, 4 or 8, hence up to 352800 and 384000. 2822400 is 44100
// times 64 and fails.
bool is_pcm_rate(std::uint32_t r) {
    for (std::uint32_t base : {44100u, 48000u})
        for (std::uint32_t m : {1u, 2u, 4u, 8u})
            if (r == base * m) return true;
    return false;
}

}  // namespace

// Checks no length: the caller must have stream_record_size bytes, which answer_for verifies
// first.
stream_record decode_stream_record(const std::uint8_t* b) {
    stream_record r;
    r.struct_version = get<std::uint32_t>(b + rec::struct_version);
    r.if_port_id = get<std::uint32_t>(b + rec::if_port_id);
    r.name = bounded_text(b + rec::name, rec::name_len);
    r.playout_delay = get<std::uint32_t>(b + rec::playout_delay);
    r.frame_size = get<std::uint32_t>(b + rec::frame_size);
    r.src_ip = get<std::uint32_t>(b + rec::src_ip);
    r.dest_ip = get<std::uint32_t>(b + rec::dest_ip);
    r.udp_dest_port = get<std::uint16_t>(b + rec::udp_dest_port);
    r.payload_type = b[rec::payload_type];
    r.sampling_rate = get<std::uint32_t>(b + rec::sampling_rate);
    r.codec = bounded_text(b + rec::codec, rec::codec_len);
    r.channels = b[rec::channels];
    r.is_source = b[rec::is_source] != 0;
    r.session_id = get<std::uint32_t>(b + rec::session_id);
    for (std::size_t i = 0; i < r.routing.size(); ++i)
        r.routing[i] = get<std::uint32_t>(b + rec::routing + 4 * i);
    return r;
}

std::optional<answer> model::handle(const message& request, std::uint32_t nl_length,
                                    std::uint16_t nl_flags, std::uint32_t nl_port) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Runs before the faults are looked up, so a request whose answer is dropped or altered still
    // takes effect: a valid stream record adds its stream even if no handle goes back.
    answer a{answer_for(request), std::nullopt};
    call c{request, nl_length, nl_flags, nl_port, std::nullopt};
    if (auto f = m_faults.find(request.id); f != m_faults.end()) {
        if (f->second.no_answer) {
            m_calls.push_back(std::move(c));
            return std::nullopt;
        }
        if (f->second.answer_id) a.msg.id = *f->second.answer_id;
        if (f->second.err_code) a.msg.err_code = *f->second.err_code;
        // Cuts the data or pads it with zeros: a 4-byte count forced to 3 loses its last byte.
        if (f->second.reply_size) a.msg.data.resize(*f->second.reply_size, 0);
        a.announced = f->second.announce;
        if (f->second.delay_ms) a.delay = std::chrono::milliseconds(*f->second.delay_ms);
    }
    // Taken after the overrides, so the log shows the code that goes out: -4 for a forced -4, even
    // if the request itself succeeded.
    c.answered = a.msg.err_code;
    m_calls.push_back(std::move(c));
    return a;
}

// Each case checks its data before it changes state or writes a reply, so a bad-data answer
// carries no data and leaves everything as it was. A new case should keep that order.
message model::answer_for(const message& q) {
    message a;
    a.id = q.id;
    auto& s = m_state;
    const auto size = q.data.size();
    const std::uint8_t* d = q.data.data();
    auto bad = [&] { a.err_code = err_bad_data; return a; };

    switch (q.id) {
    case 0: s.alsa_started = true; break;
    case 1: s.alsa_started = false; break;
    case 2:
        // A reset drops every stream the driver holds, as a real driver's does: a daemon
        // that starts after one that died finds only the streams it sets up itself. The
        // rate, mode, frame sizes, channels, interface, PTP settings and volume stay.
        m_streams.clear();
        break;
    case 3: s.io_started = true; break;
    case 4: s.io_started = false; break;
    case 5: {
        // The size test has to come first: it keeps get from reading past data that is too short.
        if (size != 4 || !is_pcm_rate(get<std::uint32_t>(d))) return bad();
        s.sample_rate = get<std::uint32_t>(d);
        // Setting a rate also returns the mode to 0, so a mode has to be sent after the rate to
        // last. Id 8 accepts only 2 to 4 and cannot bring back 0.
        s.audio_mode = 0;
        break;
    }
    case 6: put(a.data, s.sample_rate); break;
    case 7: put(a.data, s.audio_mode); break;
    case 8: {
        if (size != 4) return bad();
        const auto mode = get<std::uint32_t>(d);
        if (mode < 2 || mode > 4) return bad();
        s.audio_mode = mode;
        break;
    }
    case 9:
    case 10: {
        if (size != 8) return bad();
        (q.id == 9 ? s.tic_frame_size_at_1fs : s.max_tic_frame_size) = get<std::uint64_t>(d);
        break;
    }
    case 13: put(a.data, s.inputs); break;
    case 14: put(a.data, s.outputs); break;
    case 15: {
        // The empty check comes first, because size - 1 would wrap around at 0.
        if (size == 0 || d[size - 1] != 0) return bad();
        s.interface_name = bounded_text(d, size);
        break;
    }
    case 16: {
        if (size != stream_record_size) return bad();
        stream st;
        st.record = decode_stream_record(d);
        // The record must also state its own size: 402 bytes with a zero struct_version are
        // refused, and no handle is used up.
        if (st.record.struct_version != stream_record_size) return bad();
        st.handle = m_next_handle;
        // The step changes both 16-bit halves of the low word: 0x100000011 is followed by
        // 0x100010012. The counter is not turned back by a removal or a reset.
        m_next_handle += 0x10001;
        st.raw = q.data;
        put(a.data, st.handle);
        m_streams.emplace(st.handle, std::move(st));
        break;
    }
    case 17:
    case 29: {
        if (size != 8) return bad();
        // Remove and status share this lookup, so both answer err_unknown for a handle that was
        // removed, dropped by a reset or never given out.
        auto it = m_streams.find(get<std::uint64_t>(d));
        if (it == m_streams.end()) {
            a.err_code = err_unknown;
            break;
        }
        if (q.id == 17) {
            m_streams.erase(it);
        } else {
            // Status first, then the minimum time, 4 bytes each.
            put(a.data, it->second.status);
            put(a.data, it->second.min_time);
        }
        break;
    }
    case 20: ++s.hellos; break;
    case 21: ++s.byes; break;
    case 23:
        if (size != 4) return bad();
        // Read as signed, so a volume such as -20 survives.
        s.master_volume = get<std::int32_t>(d);
        break;
    case 24:
        if (size != 4) return bad();
        s.master_switch = get<std::uint32_t>(d);
        break;
    case 27:
        if (size != 4) return bad();
        s.playout_delay = get<std::uint32_t>(d);
        break;
    case 30:
        if (size != 2) return bad();
        s.ptp_domain = d[0];
        s.ptp_dscp = d[1];
        break;
    case 31:
        a.data = {s.ptp_domain, s.ptp_dscp};
        break;
    case 32:
        // Written field by field, 4 + 8 + 4 = 16 bytes; copying a struct of the same fields could
        // add padding.
        put(a.data, s.ptp_state);
        put(a.data, s.ptp_gmid);
        put(a.data, s.ptp_jitter);
        break;
    // Ids without a case, such as 11, 28 or -1, end up here; handle still logs them.
    default:
        a.err_code = err_unknown;
        break;
    }
    return a;
}

// Replaces an earlier fault for this id as a whole, without merging fields, and stays in force for
// each later request until replaced or cleared.
void model::set_fault(std::int32_t id, const fault& f) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_faults[id] = f;
}

void model::clear_faults() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_faults.clear();
}

void model::set_channels(std::uint32_t inputs, std::uint32_t outputs) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_state.inputs = inputs;
    m_state.outputs = outputs;
}

void model::set_ptp_config(std::uint8_t domain, std::uint8_t dscp) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_state.ptp_domain = domain;
    m_state.ptp_dscp = dscp;
}

void model::set_ptp_status(std::int32_t state, std::uint64_t gmid, std::int32_t jitter) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_state.ptp_state = state;
    m_state.ptp_gmid = gmid;
    m_state.ptp_jitter = jitter;
}

// False when no stream has this handle; otherwise the next id 29 request reports the new values.
bool model::set_stream_status(std::uint64_t handle, std::uint32_t status, std::uint32_t min_time) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_streams.find(handle);
    if (it == m_streams.end()) return false;
    it->second.status = status;
    it->second.min_time = min_time;
    return true;
}

driver_state model::state() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_state;
}

// Holds the requests since construction in the order they were handled; neither a reset nor
// clear_faults empties it.
std::vector<call> model::calls() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
}

std::vector<std::int32_t> model::call_ids() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::int32_t> ids;
    for (const auto& c : m_calls) ids.push_back(c.request.id);
    return ids;
}

std::vector<stream> model::streams() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<stream> out;
    // The map is ordered by handle and handles only rise, so the streams come out oldest first.
    for (const auto& [h, s] : m_streams) out.push_back(s);
    return out;
}

std::optional<stream> model::find_stream(std::uint64_t handle) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_streams.find(handle);
    if (it == m_streams.end()) return std::nullopt;
    return it->second;
}

// One greedy pass: for want {0, 2, 15} and have {20, 0, 6, 2, 7, 15, 9}, i moves to 1, 2 and 3 at
// the ids 0, 2 and 15. An id wanted twice must also occur twice.
bool is_subsequence(const std::vector<std::int32_t>& want, const std::vector<std::int32_t>& have) {
    std::size_t i = 0;
    for (auto id : have)
        if (i < want.size() && want[i] == id) ++i;
    return i == want.size();
}

}  // namespace driver_sim
