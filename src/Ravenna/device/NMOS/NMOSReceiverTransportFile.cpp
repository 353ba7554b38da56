// The receiver's transport file rewritten line by line: a PATCH's transport parameters put
// into the sender's SDP, every other line kept as sent.
#include "Ravenna/device/NMOS/NMOSReceiverTransportFile.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/value_checks.h"
#include "sdp/connection.h"

namespace device {
namespace NMOS {
namespace transport_file {

namespace {

// Splits at spaces and drops the empty pieces, so a run of spaces counts as one and the fixed
// indexes used below (w[1], w[2], w[3]) stay right. A tab does not separate words.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto space = text.find(' ', start);
        const auto end = space == std::string::npos ? text.size() : space;
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces) out += (out.empty() ? "" : " ") + piece;
    return out;
}

}  // namespace

bool is_multicast(const std::string& address) {
    std::uint32_t ip = 0;
    return device::checks::ipv4(address, ip) && (ip >> 28) == 0xE;
}

std::string with_overrides(const std::string& text, const leg_override (&legs)[2]) {
    // One CRLF anywhere makes the whole result CRLF. Each line written gets this ending, so a last
    // line that came without one gains it.
    const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // The CR is taken off here because eol puts it back; left on, it would become part of a
        // line's last word.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    // Sections: [first line, end) per media section; the session before the first.
    std::vector<std::size_t> first;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (begins_with(lines[i], "m=")) first.push_back(i);
    // Without an m= line there is no section to take a leg, so the text goes back untouched, line
    // endings included.
    if (first.empty()) return text;
    const bool one_section = first.size() == 1;
    auto connection_text = [](const std::string& old_value, const std::string& address) {
        // "IN IP4 <address>[/ttl]": a group keeps the TTL it had, a host address takes none.
        std::vector<std::string> w = words(old_value);
        // A missing or short value starts from a blank address, which is how a new c= line is
        // built from "".
        if (w.size() < 3) w = {"IN", "IP4", ""};
        const auto slash = w[2].find('/');
        const std::string ttl = slash == std::string::npos ? std::string() : w[2].substr(slash);
        w[2] = address + (is_multicast(address) ? (ttl.empty() ? std::string("/32") : ttl.substr(0, ttl.find('/', 1)))
                                                : std::string());
        return "c=" + joined(w);
    };
    std::vector<std::string> out;
    // New lines wait here, slot i being written before lines[i], so the indexes in first stay
    // valid while sections are edited. The extra slot takes what follows the last line.
    std::vector<std::vector<std::string>> inserted(lines.size() + 1);
    // Sections past the second have no leg and stay as they are.
    for (std::size_t section = 0; section < first.size() && section < 2; ++section) {
        const leg_override& leg = legs[section];
        if (!leg.any()) continue;
        const std::size_t begin = first[section];
        const std::size_t end = section + 1 < first.size() ? first[section + 1] : lines.size();
        if (!leg.destination_port.empty()) {
            std::vector<std::string> w = words(lines[begin].substr(2));
            if (w.size() >= 2) {
                // The whole word is replaced, so a "/count" after the old port goes with it.
                w[1] = leg.destination_port;
                lines[begin] = "m=" + joined(w);
            }
        }
        std::string group;  // the section's destination after the change
        bool own_connection = false;
        for (std::size_t i = begin + 1; i < end; ++i)
            if (begins_with(lines[i], "c=")) {
                own_connection = true;
                if (!leg.multicast_ip.empty()) lines[i] = connection_text(lines[i].substr(2), leg.multicast_ip);
                const auto w = words(lines[i].substr(2));
                // Read after the rewrite, so this is the new address if one was given and
                // otherwise the sender's. The filter line needs it without the TTL.
                if (w.size() >= 3) group = sdp::connection::address_without_ttl(w[2]);
            }
        // One section: a session-level c= says the same and follows it.
        if (own_connection && one_section && !leg.multicast_ip.empty())
            for (std::size_t i = 0; i < first[0]; ++i)
                if (begins_with(lines[i], "c=")) lines[i] = connection_text(lines[i].substr(2), leg.multicast_ip);
        if (!own_connection)
            for (std::size_t i = 0; i < first[0]; ++i)
                if (begins_with(lines[i], "c=")) {
                    if (!leg.multicast_ip.empty()) {
                        if (one_section)
                            lines[i] = connection_text(lines[i].substr(2), leg.multicast_ip);
                        else
                            inserted[begin + 1].push_back(connection_text(lines[i].substr(2), leg.multicast_ip));
                    }
                    // The session line was left alone in the copied case, so the new text is built
                    // again to read the group from it.
                    const auto w = words((one_section || leg.multicast_ip.empty()
                                              ? lines[i]
                                              : connection_text(lines[i].substr(2), leg.multicast_ip))
                                             .substr(2));
                    if (w.size() >= 3) group = sdp::connection::address_without_ttl(w[2]);
                }
        // Reached when neither the section nor the session has a c= line to change.
        if (!own_connection && group.empty() && !leg.multicast_ip.empty()) {
            inserted[begin + 1].push_back(connection_text("", leg.multicast_ip));
            group = leg.multicast_ip;
        }
        // Any source: no filter, in the section nor (one section) at the session level.
        if (leg.no_source) {
            for (std::size_t i = one_section ? 0 : begin + 1; i < end; ++i)
                if (begins_with(lines[i], "a=source-filter:")) lines[i].clear();
        }
        // The filter follows the group; a new source makes one when there is none.
        bool filtered = false;
        for (std::size_t i = begin + 1; i < end; ++i)
            if (begins_with(lines[i], "a=source-filter:")) {
                std::vector<std::string> w = words(lines[i].substr(16));
                // The words are mode, IN, IP4, group, then one or more sources. A shorter line is
                // left alone and does not count as a filter.
                if (w.size() < 5) continue;
                filtered = true;
                if (!group.empty()) w[3] = group;
                if (!leg.source_ip.empty()) w.resize(4), w.push_back(leg.source_ip);
                lines[i] = "a=source-filter: " + joined(w);
            }
        // A filter names its group, so none is added while the group is unknown. Slot end puts it
        // after the section's last line, before the next m=.
        if (!filtered && !leg.source_ip.empty() && !group.empty())
            inserted[end].push_back("a=source-filter: incl IN IP4 " + group + " " + leg.source_ip);
    }
    std::string result;
    // Runs one past the last line to reach the extra slot of inserted.
    for (std::size_t i = 0; i <= lines.size(); ++i) {
        for (const auto& line : inserted[i]) result += line + eol;
        // An emptied line was taken out (an SDP has no empty lines).
        if (i < lines.size() && !lines[i].empty()) result += lines[i] + eol;
    }
    return result;
}

}  // namespace transport_file
}  // namespace NMOS
}  // namespace device
