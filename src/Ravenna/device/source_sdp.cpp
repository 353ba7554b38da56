/*
 * Turns one snapshot of a source's settings into the SDP text that receivers read. The public
 * builder checks the port and the free texts, writes the session-level lines, then appends one
 * media description, or two when both ports send. Those steps share helpers that read a port's
 * destination text again at each use, so the same values give the same text and nothing is kept
 * between calls. Packet sizing is worked out separately: its results are expected in the values
 * before the text is built. The equality operators compare two snapshots, and a last function
 * changes the version in a finished text without building it again.
 */
#include "Ravenna/device/source_sdp.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "device/value_checks.h"
#include "sdp/lines.h"
#include "tools/log.h"

namespace device {

namespace {

constexpr const char* null_GMID_message = "PTP has a null GMID\n";

// The largest 64-bit value has 20 digits, so the buffer cannot run out; to_chars writes no
// terminator, hence the length taken from r.ptr.
std::string decimal(std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The pointer leads into values and lives no longer than they do.
const source_sdp_values::port_values* port_of(unsigned port, const source_sdp_values& values) {
    return port < values.ports.size() ? &values.ports[port] : nullptr;
}

// The destination of a port; empty beyond the ports.
source_destination destination_of(unsigned port, const source_sdp_values& values) {
    const auto* p = port_of(port, values);
    return p ? read_source_destination(p->destination) : source_destination{};
}

// A traceable clock wins over any GMID and is written without domain or GMID. Null means there is
// no clock to name, and both callers then leave the attribute out.
sdp::attribute_ptr reference_clock(const source_sdp_values& values) {
    if (values.traceable) return std::make_shared<sdp::AES67_ts_refclk_attribute>(true, 0, 0);
    if (values.PTP_GMID == 0) return nullptr;
    return std::make_shared<sdp::AES67_ts_refclk_attribute>(false, values.PTP_domain, values.PTP_GMID);
}

// The exception names the field and not its text, so the control character does not travel on into
// a message or log.
void check_value(const std::string& text, const char* what) {
    if (has_control_character(text))
        throw std::invalid_argument(std::string("SDP value with a control character: ") + what);
}

}  // namespace

bool operator==(const source_sdp_values::port_values& a, const source_sdp_values::port_values& b) {
    return a.destination == b.destination && a.local_address == b.local_address && a.if_name == b.if_name;
}

namespace {

// Two unset attributes are equal, one unset is a difference; the pointer test only saves writing
// out a shared object twice.
bool same_attribute(const sdp::attribute_ptr& a, const sdp::attribute_ptr& b) {
    if (!a || !b) return !a && !b;
    return a == b || a->to_string() == b->to_string();
}

}  // namespace

// The session version takes part, so sets that differ in nothing else are unequal. A member added
// to the values must be added here too, or its changes go unnoticed.
bool operator==(const source_sdp_values& a, const source_sdp_values& b) {
    return a.id == b.id && a.session_version == b.session_version && a.name == b.name &&
           a.output_ports == b.output_ports && a.ports == b.ports && a.streaming == b.streaming &&
           a.codec == b.codec && a.payload_type == b.payload_type && a.ttl == b.ttl && a.traceable == b.traceable &&
           a.channels == b.channels && a.rtp_timestamp_offset == b.rtp_timestamp_offset &&
           a.sampling_rate == b.sampling_rate && a.frame_size == b.frame_size && a.min_samples == b.min_samples &&
           a.max_samples == b.max_samples && a.clock_domain == b.clock_domain && a.PTP_domain == b.PTP_domain &&
           a.PTP_GMID == b.PTP_GMID && same_attribute(a.midi_pre, b.midi_pre) &&
           same_attribute(a.ASIO_clock, b.ASIO_clock);
}

source_destination read_source_destination(const std::string& text) {
    stream_destination read;
    if (!stream_destination::read_stored(text, read)) {
        // The text is already refused; the part before the colon (or all of it without one) is
        // tested again only to choose which message fits.
        std::uint32_t ignored = 0;
        throw std::invalid_argument(checks::ipv4(text.substr(0, text.find(':')), ignored)
                                        ? "destination port is not 1 to 65535"
                                        : "destination address is not dotted IPv4");
    }
    source_destination d;
    d.address = read.host();
    d.port_text = read.port_text();
    d.ip = read.address;
    d.port = read.port;
    d.multicast = read.multicast();
    return d;
}

bool is_valid_source_destination(const std::string& text) {
    stream_destination ignored;
    return stream_destination::read(text, ignored);
}

bool has_control_character(const std::string& text) {
    // With a signed char, bytes from 0x80 up would be negative and count as below 0x20, so names
    // in UTF-8 would be refused.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool source_samples_per_packet(unsigned W, unsigned N, unsigned F, unsigned n, unsigned& min, unsigned& max) {
    // Also keeps the division by W below from dividing by zero.
    if (W == 0) return false;
    // Widened before multiplying, so that large counts cannot wrap and seem to fit.
    const unsigned long long bytes_per_sample = static_cast<unsigned long long>(N) * W;
    if (n != 0 && (F % (6 * n) == 0 || F == 16 * n)) {
        // Largest first, so the frame takes the fewest packets. With W 3, N 64, F 48 and n 1 a
        // sample takes 192 bytes: 48, 16 and 12 samples exceed 1460, 6 take 1152 and are chosen.
        // If even 6n is too large, the cut below decides.
        for (unsigned c : {48 * n, 16 * n, 12 * n, 6 * n}) {
            if (F % c == 0 && bytes_per_sample * c <= source_max_payload) {
                min = max = c;
                return true;
            }
        }
    }
    // No channel, or one sample of every channel above the payload: nothing fits.
    const unsigned M = N == 0 ? 0 : source_max_payload / W / N;
    // Either zero would lead to a division by zero in the steps below.
    if (M == 0 || F == 0) {
        max = 0;
        min = F;
        return true;
    }
    // Single precision, as the sender has always rounded.
    const unsigned P = static_cast<unsigned>(std::ceil(static_cast<float>(F) / static_cast<float>(M)));
    // Spreads the frame evenly over the P packets instead of filling each to M. With W 3, N 16, F
    // 64 and n 1, M is 30 and P is 3, so f is 22: two packets of 22 samples and a last one of 20.
    const unsigned f = static_cast<unsigned>(std::ceil(static_cast<float>(F) / static_cast<float>(P)));
    max = M < f ? M : f;
    min = F - (P - 1) * max;
    return true;
}

std::shared_ptr<sdp::connection> make_source_connection(unsigned port, const source_sdp_values& values) {
    const source_destination d = destination_of(port, values);
    if (d.address.empty()) {
        RV_LOG(3, "[%u] dest address is empty\n", port);
        return nullptr;
    }
    auto c = std::make_shared<sdp::connection>();
    c->addr_type = "IP4";
    // SDP wants the TTL after an IPv4 multicast address, as in "/15"; a unicast address carries
    // none.
    c->address = d.multicast ? d.address + "/" + decimal(values.ttl) : d.address;
    return c;
}

std::shared_ptr<sdp::source_filter_attribute> make_source_filter(unsigned port, const source_sdp_values& values) {
    const source_destination d = destination_of(port, values);
    if (d.address.empty()) {
        RV_LOG(3, "[%u] dest address is empty\n", port);
        return nullptr;
    }
    if (!d.multicast) return nullptr;
    // Indexing is within range here: a port beyond the vector gave an empty address and returned
    // above.
    return std::make_shared<sdp::source_filter_attribute>("incl", "IN", "IP4", d.address,
                                                          values.ports[port].local_address);
}

void add_source_media_description(unsigned port, const source_sdp_values& values, sdp::session_description& sdp) {
    const source_destination d = destination_of(port, values);
    if (d.address.empty()) {
        RV_LOG(3, "Port_%u; address is empty -> do not add media description for that port\n", port);
        return;
    }
    auto m = std::make_shared<sdp::media_description>();
    m->media = "audio";
    m->port = d.port_text;
    m->protocol = "RTP/AVP";
    m->format = decimal(values.payload_type);
    m->connection = make_source_connection(port, values);

    auto& a = m->attributes;
    a.push_back(std::make_shared<sdp::rtpmap_attribute>(values.payload_type, values.codec,
                                                        decimal(values.sampling_rate),
                                                        static_cast<std::uint16_t>(values.channels)));
    // These names must equal those in the session's group attribute, which ties the two media
    // descriptions together as one redundant stream.
    if (values.output_ports == 2)
        a.push_back(std::make_shared<sdp::basic_attribute>("mid:" + values.ports[port].if_name, "", true));
    if (auto filter = make_source_filter(port, values)) a.push_back(std::move(filter));
    a.push_back(std::make_shared<sdp::basic_attribute>("clock-domain", values.clock_domain, true));
    a.push_back(std::make_shared<sdp::sync_time_attribute>(values.rtp_timestamp_offset));
    a.push_back(std::make_shared<sdp::framecount_attribute>(values.min_samples, values.frame_size));
    a.push_back(std::make_shared<sdp::palign_attribute>(0));
    // A packet time holds only when every packet has the same size: 6 samples at 48000 Hz are
    // 0.125 ms. The zero-rate test keeps a meaningless duration out.
    if (values.min_samples == values.max_samples && values.sampling_rate != 0) {
        a.push_back(std::make_shared<sdp::AES67_ptime_attribute>(std::uint32_t(values.min_samples),
                                                                 std::uint32_t(values.sampling_rate)));
        if (auto clock = reference_clock(values)) a.push_back(std::move(clock));
        a.push_back(std::make_shared<sdp::AES67_mediaclk_attribute>(values.rtp_timestamp_offset));
    }
    a.push_back(std::make_shared<sdp::basic_attribute>("recvonly", "", true));
    if (values.midi_pre) a.push_back(values.midi_pre);
    if (values.ASIO_clock) a.push_back(values.ASIO_clock);
    sdp.media.push_back(std::move(m));
}

std::string make_source_sdp(unsigned port, bool force, const source_sdp_values& values) {
    const int O = values.output_ports;
    // With a single output only its own port gets a text; with both, either port does. A negative
    // output becomes a huge unsigned number and matches no existing port.
    if ((O != 2 && unsigned(O) != port) || port >= values.ports.size()) return std::string();
    // The group line and the second media description read both entries.
    if (O == 2 && values.ports.size() < 2) return std::string();

    // Every free text that lands inside a line; a line break there would let configuration
    // (or a peer, through a name) write lines of its own into what SAP, RTSP and HTTP send.
    check_value(values.name, "name");
    check_value(values.codec, "codec");
    check_value(values.clock_domain, "clock domain");
    // Every port is checked, even one whose address is not written; interface names only reach the
    // text when both ports send.
    for (const auto& p : values.ports) {
        check_value(p.local_address, "interface address");
        if (O == 2) check_value(p.if_name, "interface name");
    }
    if (values.midi_pre) check_value(values.midi_pre->to_string(), "midi-pre");
    if (values.ASIO_clock) check_value(values.ASIO_clock->to_string(), "ASIO-clock");

    sdp::session_description sdp;
    auto o = std::make_shared<sdp::origin>();
    o->username = "-";
    o->session_id = decimal(values.id);
    o->session_version = decimal(values.session_version);
    o->net_type = "IN";
    o->addr_type = "IP4";
    o->unicast_address = values.ports[port].local_address;
    sdp.origin = std::move(o);
    // The session name line may not be empty, so the id stands in.
    sdp.name = values.name.empty() ? decimal(values.id) : values.name;
    sdp.times.emplace_back();  // t=0 0
    sdp.connection = make_source_connection(port, values);

    sdp.attributes.push_back(std::make_shared<sdp::basic_attribute>("clock-domain", values.clock_domain, true));
    if (auto clock = reference_clock(values)) {
        sdp.attributes.push_back(std::move(clock));
    } else {
        RV_LOG(4, null_GMID_message);
    }
    sdp.attributes.push_back(std::make_shared<sdp::AES67_mediaclk_attribute>(values.rtp_timestamp_offset));

    // Placed after the session-level lines, so that the early texts still identify the session.
    // force lifts only this test, not the one for an empty channel map.
    if (!force && !values.streaming) {
        RV_LOG_LIMITED(6,
                       "the source is not streaming -> providing an incomplete SDP to force sinks to disconnect from\n");
        return sdp.to_string();
    }
    if (values.channels == 0) {
        RV_LOG_LIMITED(6, "map is empty -> providing an incomplete SDP to force sinks to disconnect from\n");
        return sdp.to_string();
    }
    // Media order is port 0, then 1, whichever port was asked for; that port decides only the
    // origin address and the session-level connection.
    if (O == 2) {
        sdp.attributes.push_back(std::make_shared<sdp::group_attribute>(values.ports[0].if_name, values.ports[1].if_name));
        add_source_media_description(0, values, sdp);
        add_source_media_description(1, values, sdp);
    } else {
        add_source_media_description(port, values, sdp);
    }
    return sdp.to_string();
}

std::string with_session_version(const std::string& sdp, std::uint64_t version) {
    // rfind from position 0 matches only at the very start; otherwise the match is the line break
    // before the origin line, stepped over below.
    std::size_t line = sdp.rfind("o=", 0) == 0 ? 0 : sdp.find("\no=");
    if (line == std::string::npos) return sdp;
    if (line != 0) ++line;
    const std::size_t end = sdp.find_first_of("\r\n", line);
    // "o=" username, session id, then the version.
    std::size_t first = sdp.find(' ', line);
    // The bounds against end stop the search from taking a space in a later line and overwriting
    // text there.
    if (first == std::string::npos || first >= end) return sdp;
    const std::size_t start = sdp.find(' ', first + 1);
    if (start == std::string::npos || start >= end) return sdp;
    const std::size_t stop = sdp.find(' ', start + 1);
    if (stop == std::string::npos || stop >= end) return sdp;
    std::string text = sdp;
    // In "o=- 7 3 IN" the spaces around the version are at 5 and 7, so one character at 6 is
    // replaced; a longer number simply lengthens the line.
    text.replace(start + 1, stop - start - 1, decimal(version));
    return text;
}

}  // namespace device
