// Writes, for each cross-checked fixture, the SDP text we produce and the values our model
// holds, as JSON for tests/sdp/sdp_transform_crosscheck.js. Usage: crosscheck_dump <out.json>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fixtures.h"
#include "sdp/session_description.h"

namespace {

std::string quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            // Six characters and the terminating zero need seven bytes.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// A missing connection becomes a bare JSON null, which the reader can tell from one with empty
// fields.
std::string connection(const std::shared_ptr<sdp::connection>& c) {
    if (!c) return "null";
    return "{\"addr_type\":" + quote(c->addr_type) + ",\"address\":" + quote(c->address) + "}";
}

// The typed attributes of one list, as the independent parser can report them.
std::string attributes(const sdp::attribute_list& list) {
    // The first two collect one object per attribute and may end as empty arrays. The others start
    // as null and hold a single value, so a later attribute of the same type replaces an earlier
    // one.
    std::string rtpmap, refclk, ptime = "null", mediaclk = "null", filter = "null", group = "null";
    for (const auto& a : list) {
        // Selection is by type, not by name. A value the parser rejected is kept as a generic
        // attribute, matches no branch and so is left out of the typed values.
        if (auto m = std::dynamic_pointer_cast<sdp::rtpmap_attribute>(a)) {
            // Two stored values mean that no channel count is written, and both become null.
            bool none = m->channels == 0 || m->channels == sdp::rtpmap_attribute::no_channels;
            rtpmap += std::string(rtpmap.empty() ? "" : ",") + "{\"payload\":" + std::to_string(m->payload_type) +
                      ",\"encoding\":" + quote(m->encoding) + ",\"rate\":" + quote(m->clock_rate) +
                      ",\"channels\":" + (none ? std::string("null") : std::to_string(m->channels)) + "}";
        } else if (auto r = std::dynamic_pointer_cast<sdp::AES67_ts_refclk_attribute>(a)) {
            std::string octets;
            // Takes the lowest byte first, which is the order in which the identity is written:
            // 39-A7 and so on starts with 57,167.
            for (int i = 0; i < 8; ++i) octets += (i ? "," : "") + std::to_string((r->gmid >> (8 * i)) & 0xff);
            refclk += std::string(refclk.empty() ? "" : ",") + "{\"traceable\":" + (r->traceable ? "true" : "false") +
                      ",\"gmid\":[" + octets + "],\"domain\":" + std::to_string(r->domain) + "}";
        } else if (auto p = std::dynamic_pointer_cast<sdp::AES67_ptime_attribute>(a)) {
            ptime = p->value();  // the number exactly as written
        } else if (auto c = std::dynamic_pointer_cast<sdp::AES67_mediaclk_attribute>(a)) {
            // Written as a string because a JavaScript number is exact only up to 2^53, while the
            // offset uses 64 bits.
            mediaclk = quote(std::to_string(c->offset));
        } else if (auto f = std::dynamic_pointer_cast<sdp::source_filter_attribute>(a)) {
            filter = "{\"mode\":" + quote(f->mode) + ",\"net_type\":" + quote(f->net_type) +
                     ",\"addr_type\":" + quote(f->addr_type) + ",\"dest\":" + quote(f->dest_address) +
                     ",\"src\":" + quote(f->src_address) + "}";
        } else if (auto g = std::dynamic_pointer_cast<sdp::group_attribute>(a)) {
            group = "{\"first\":" + quote(g->first_mid) + ",\"second\":" + quote(g->second_mid) + "}";
        }
    }
    // Returns bare members without braces, so that dump can place them inside the session object
    // and each media object.
    return "\"rtpmap\":[" + rtpmap + "],\"ts_refclk\":[" + refclk + "],\"ptime\":" + ptime +
           ",\"mediaclk\":" + mediaclk + ",\"source_filter\":" + filter + ",\"group\":" + group;
}

std::string dump(const sdp_test::fixture& f) {
    auto doc = sdp::session_description::parse(sdp_test::input_of(f));
    std::ostringstream o;
    // The text is what the model writes back, not the input, so the other parser judges our output
    // against our fields.
    o << "{\"name\":" << quote(f.name) << ",\"text\":" << quote(doc->to_string());
    if (doc->origin) {
        const auto& g = *doc->origin;
        o << ",\"origin\":{\"username\":" << quote(g.username) << ",\"session_id\":" << quote(g.session_id)
          << ",\"session_version\":" << quote(g.session_version) << ",\"net_type\":" << quote(g.net_type)
          << ",\"addr_type\":" << quote(g.addr_type) << ",\"address\":" << quote(g.unicast_address) << "}";
    } else {
        o << ",\"origin\":null";
    }
    // The session's own attributes go here; those of each media section are listed inside its
    // object below.
    o << ",\"session_name\":" << quote(doc->name) << ",\"information\":" << quote(doc->information)
      << ",\"connection\":" << connection(doc->connection) << "," << attributes(doc->attributes) << ",\"media\":[";
    for (std::size_t i = 0; i < doc->media.size(); ++i) {
        const auto& m = *doc->media[i];
        o << (i ? "," : "") << "{\"type\":" << quote(m.media) << ",\"port\":" << quote(m.port)
          << ",\"protocol\":" << quote(m.protocol) << ",\"format\":" << quote(m.format)
          << ",\"information\":" << quote(m.information) << ",\"connection\":" << connection(m.connection) << ","
          << attributes(m.attributes) << "}";
    }
    o << "]}";
    return o.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <out.json>\n", argv[0]);
        return 2;
    }
    // Binary mode keeps line ends untranslated, so the output bytes don't depend on the platform.
    std::ofstream out(argv[1], std::ios::binary);
    out << "[";
    bool first = true;
    for (const auto& f : sdp_test::fixtures) {
        if (!f.crosscheck) continue;
        // A flag rather than an index decides on the comma, because skipped fixtures write
        // nothing: if the first one is skipped, the array must still not begin with a comma.
        out << (first ? "" : ",\n") << dump(f);
        first = false;
    }
    out << "]\n";
    // A failed open marks the stream and the mark stays through the writes that follow, so this
    // one check reports it too.
    return out.good() ? 0 : 1;
}
