// Writes the SDP texts of a set of sources, with the values each was made from, as JSON for
// the independent readers (npm sdpoker and sdp-transform, source_sdp_peers.js).
// Usage: source_sdp_dump <output file>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Ravenna/device/source_sdp.h"

namespace {

using device::source_sdp_values;

// Escapes the double quote, the backslash, CR and LF, which is what keeps an SDP text with its CR
// LF line ends inside one JSON string. Other control characters go out unchanged, so a new case
// must not put a tab or the like into a text.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Fields not set here, such as output_ports, traceable and PTP_domain, keep the defaults of
// source_sdp_values. The sizes must agree with the rate: 48 samples at 48000 Hz make the 1 ms
// packet that most cases build on.
source_sdp_values example() {
    source_sdp_values v;
    v.id = 3;
    v.name = "Stage";
    v.ports = {{"239.69.1.10", "192.0.2.20", "eth0"}};
    v.streaming = true;
    v.codec = "L24";
    v.payload_type = 98;
    v.ttl = 15;
    v.channels = 8;
    v.sampling_rate = 48000;
    v.frame_size = 48;
    v.min_samples = v.max_samples = 48;
    v.clock_domain = "PTPv2 0";
    v.PTP_GMID = 0x015300FEFF5E0000ull;
    return v;
}

// change edits a fresh example() in place, so a case states just what differs and cannot affect
// the case after it.
struct dump_case {
    const char* name;
    std::function<void(source_sdp_values&)> change;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    const std::vector<dump_case> cases = {
        {"multicast, frame 48", [](source_sdp_values&) {}},
        {"multicast, frame 64",
         [](source_sdp_values& v) {
             v.frame_size = 64;
             // 32 samples at 48000 Hz come out as ptime 0.666667 in the JSON, since std::to_string
             // writes six decimals.
             v.min_samples = v.max_samples = 32;
         }},
        {"frame 256: no ptime", [](source_sdp_values& v) {
             v.frame_size = 256;
             // Packets of two lengths have no single duration, so this case gets a ptime of null
             // below.
             v.min_samples = 48;
             v.max_samples = 52;
         }},
        {"unicast with port text", [](source_sdp_values& v) { v.ports[0].destination = "192.0.2.30:5006"; }},
        {"two ports", [](source_sdp_values& v) {
             // With output_ports at 2 the loop in main reads ports[1], so the second entry has to
             // be added together with it.
             v.output_ports = 2;
             v.ports.push_back({"239.69.2.10:5006", "198.51.100.20", "eth1"});
         }},
        {"traceable, L24 at 96 kHz, domain 7", [](source_sdp_values& v) {
             v.traceable = true;
             v.sampling_rate = 96000;
             v.frame_size = 96;
             v.min_samples = v.max_samples = 96;
             // The domain number and the clock domain text are separate values, and neither is
             // derived from the other here, so both change together.
             v.PTP_domain = 7;
             v.clock_domain = "PTPv2 7";
         }},
        {"zero grandmaster id", [](source_sdp_values& v) { v.PTP_GMID = 0; }},
        {"L16 on two channels, PT 96", [](source_sdp_values& v) {
             v.codec = "L16";
             v.channels = 2;
             v.payload_type = 96;
         }},
        {"not streaming", [](source_sdp_values& v) { v.streaming = false; }},
    };
    std::ofstream out(argv[1]);
    out << "[";
    bool first = true;
    for (const auto& c : cases) {
        source_sdp_values v = example();
        c.change(v);
        // The text is requested with force false, so a source that is stopped or has no channels
        // gets no media section. The JSON then carries an empty media array for the readers to
        // compare with.
        const bool media = v.streaming && v.channels != 0;
        const bool ptime = v.min_samples == v.max_samples;
        if (!first) out << ",";
        first = false;
        out << "\n{\"name\":" << quoted(c.name) << ",\"text\":" << quoted(device::make_source_sdp(0, false, v))
            << ",\"id\":" << v.id << ",\"session_name\":" << quoted(v.name)
            << ",\"origin_address\":" << quoted(v.ports[0].local_address) << ",\"ttl\":" << v.ttl
            << ",\"codec\":" << quoted(v.codec) << ",\"payload_type\":" << unsigned(v.payload_type)
            << ",\"rate\":" << v.sampling_rate << ",\"channels\":" << v.channels
            << ",\"ptime\":" << (ptime ? std::to_string(float(v.min_samples) / float(v.sampling_rate) * 1000.0f) : "null")
            << ",\"traceable\":" << (v.traceable ? "true" : "false") << ",\"gmid\":" << (v.PTP_GMID ? "true" : "false")
            << ",\"domain\":" << unsigned(v.PTP_domain) << ",\"media\":[";
        if (media) {
            const unsigned count = v.output_ports == 2 ? 2 : 1;
            for (unsigned p = 0; p < count; ++p) {
                const auto d = device::read_source_destination(v.ports[p].destination);
                if (p) out << ",";
                out << "{\"address\":" << quoted(d.address) << ",\"port\":" << d.port
                    << ",\"multicast\":" << (d.multicast ? "true" : "false")
                    << ",\"source\":" << quoted(v.ports[p].local_address)
                    << ",\"mid\":" << (v.output_ports == 2 ? quoted(v.ports[p].if_name) : "null") << "}";
            }
        }
        out << "]}";
    }
    out << "\n]\n";
    // A stream that failed to open stays failed through every write above, so this one test is
    // enough to turn it into exit code 1. Code 2 is kept for wrong usage.
    return out ? 0 : 1;
}
