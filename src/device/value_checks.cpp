/*
 * Checks JSON values and address texts before they are used. The checks that take a Value mostly
 * throw through refuse() at the first fault, with a message that starts from the caller's field
 * name, while lookups and comparisons return a plain result. The address functions never throw a
 * refusal: they return false or a sentence saying what is wrong, and all of them rest on ipv4()
 * for the grammar. Nothing here keeps state, so callers combine the checks, for example
 * channel_map() for the shape of a map and then io_channels() and channel_range() for its meaning.
 */
#include "device/value_checks.h"

#include <algorithm>

#include "tools/limits.h"
#include "tools/utf8.h"

namespace device::checks {

namespace {

std::string shown(const Value& value) {
    if (value.IsString()) return "a text";
    if (value.IsBool()) return "a bool";
    if (value.IsNull()) return "null";
    if (value.IsArray()) return "an array";
    if (value.IsObject()) return "an object";
    if (value.IsInt64()) return std::to_string(value.GetInt64());
    if (value.IsUint64()) return std::to_string(value.GetUint64());
    return "a fraction";
}

}  // namespace

// Declared noreturn, so the checks can go on to use a value right after the test that refuses the
// wrong type, with no else branch.
void refuse(const std::string& why) { throw refused(why); }

bool has_control_character(const char* text, std::size_t length) {
    // The bytes are compared as unsigned: where char is signed, the UTF-8 bytes from 0x80 up would
    // be negative and count as below 0x20.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < length; ++i)
        if (p[i] < 0x20 || p[i] == 0x7F) return true;
    return false;
}

bool has_control_character(const std::string& text) { return has_control_character(text.data(), text.size()); }

std::string text(const Value& value, const char* what, std::size_t capacity, bool multi_line) {
    if (!value.IsString()) refuse(std::string(what) + " must be a text, not " + shown(value));
    // The stored length is used rather than a search for the terminator, so a zero byte inside the
    // text is seen and refused as a control character. Capacity counts bytes, not characters: "é"
    // takes two.
    const std::size_t length = value.GetStringLength();
    if (length > capacity)
        refuse(std::string(what) + " is longer than " + std::to_string(capacity) + " bytes");
    if (!tools::valid_utf8(value.GetString(), length)) refuse(std::string(what) + " is not valid UTF-8 text");
    const auto* p = reinterpret_cast<const unsigned char*>(value.GetString());
    for (std::size_t i = 0; i < length; ++i) {
        const bool line = p[i] == '\r' || p[i] == '\n' || p[i] == '\t';
        // Carriage return, line feed and tab pass only with multi_line; 0x7F and the other control
        // bytes are refused either way.
        if ((p[i] < 0x20 || p[i] == 0x7F) && !(multi_line && line))
            refuse(std::string(what) + " must not contain control characters");
    }
    return std::string(value.GetString(), length);
}

std::string name(const Value& value, const char* what, std::size_t capacity) {
    std::string taken = text(value, what, capacity);
    // Only the empty text is refused here; a name of nothing but spaces passes, and blank() is
    // what detects it.
    if (taken.empty()) refuse(std::string(what) + " must not be empty");
    return taken;
}

bool blank(const std::string& text) { return text.find_first_not_of(' ') == std::string::npos; }

std::int64_t integer(const Value& value, const char* what, std::int64_t low, std::int64_t high) {
    // The type is tested first because RapidJSON's GetInt64 requires a value that is an Int64.
    const bool fits = value.IsInt64() && value.GetInt64() >= low && value.GetInt64() <= high;
    if (fits) return value.GetInt64();
    // A whole number gets the range message, anything else the type message: for 0 to 255, 300 "is
    // outside 0 to 255", while 1.5 "must be an integer ... not a fraction".
    if (value.IsNumber() && (value.IsInt64() || value.IsUint64()))
        refuse(std::string(what) + " " + shown(value) + " is outside " + std::to_string(low) + " to " +
               std::to_string(high));
    refuse(std::string(what) + " must be an integer from " + std::to_string(low) + " to " + std::to_string(high) +
           ", not " + shown(value));
}

bool flag(const Value& value, const char* what) {
    if (!value.IsBool()) refuse(std::string(what) + " must be true or false, not " + shown(value));
    return value.GetBool();
}

// The text is returned as the message gave it, so a match on "name" yields the name and not the
// id. io_channels() accepts both for the same reason.
std::string io(const Value& value, const Value& ios, const char* what) {
    const std::string id = text(value, what, tools::limits::sink_source_capacity);
    if (ios.IsArray())
        for (const Value& io : ios.GetArray()) {
            if (!io.IsObject()) continue;
            for (const char* key : {"id", "name"}) {
                auto m = io.FindMember(key);
                if (m != io.MemberEnd() && m->value.IsString() && id == m->value.GetString()) return id;
            }
        }
    refuse(std::string(what) + " names no io of the device: " + tools::quoted_prefix(id));
}

void channel_map(const Value& value, const char* what, std::size_t max_length) {
    if (!value.IsArray()) refuse(std::string(what) + " must be an array of channel numbers, not " + shown(value));
    if (value.Size() > max_length)
        refuse(std::string(what) + " has " + std::to_string(value.Size()) + " entries; the device has " +
               std::to_string(max_length) + " channels");
    // Negative and too large channel numbers pass at this stage, since the io is not known here;
    // channel_range() refuses them against the io's own count. The 32-bit bounds match the int
    // entries that same_map() compares with.
    for (const Value& entry : value.GetArray()) integer(entry, what, -2147483648ll, 2147483647ll);
}

// Takes the longest list found, then raises it to the default map length and last applies the
// stream maximum, which therefore wins. An io with 2 ins and 4 outs gives 4 before that; a
// document that is no array gives 0 and so ends at the default length.
std::size_t channel_count(const Value& ios) {
    std::size_t count = 0;
    if (ios.IsArray())
        for (const Value& io : ios.GetArray()) {
            if (!io.IsObject()) continue;
            for (const char* key : {"ins", "outs"}) {
                auto m = io.FindMember(key);
                if (m != io.MemberEnd() && m->value.IsArray()) count = std::max<std::size_t>(count, m->value.Size());
            }
        }
    // A source's default map (eight channels) is taken on any device, so a saved default loads.
    return std::min(std::max(count, tools::limits::session_default_map_length), tools::limits::stream_channels_max);
}

// A value that is no object passes, so a caller that needs one must test for it first, as
// streams() does. The allowed list must end in a null pointer, which is what stops the scan.
void known_members(const Value& object, const char* what, const char* const* allowed) {
    if (!object.IsObject()) return;
    for (const auto& m : object.GetObject()) {
        bool known = false;
        for (const char* const* a = allowed; *a && !known; ++a) known = m.name == *a;
        if (!known)
            refuse(std::string(what) + " has no member " +
                   tools::quoted_prefix({m.name.GetString(), m.name.GetStringLength()}));
    }
}

void streams(const Value& session, const char* what, const char* const* allowed) {
    if (!session.IsObject()) return;
    auto m = session.FindMember("streams");
    // A missing member and an empty array are both accepted; "streams": null is present but no
    // array, so it is refused.
    if (m == session.MemberEnd()) return;
    const Value& list = m->value;
    if (!list.IsArray()) refuse(std::string(what) + " must be an array of one object, not " + shown(list));
    if (list.Size() > 1)
        refuse(std::string(what) + " has " + std::to_string(list.Size()) + " entries; a session has one stream");
    for (const Value& stream : list.GetArray()) {
        if (!stream.IsObject()) refuse(std::string(what) + " must be an array of one object, not of " + shown(stream));
        known_members(stream, what, allowed);
    }
}

// The first io that matches by id or name decides, even if a later one matches too. npos (no such
// io) is kept apart from 0 (the io exists but has no such list, or an empty one).
std::size_t io_channels(const Value& ios, const std::string& io, const char* list) {
    if (!ios.IsArray()) return std::string::npos;
    for (const Value& entry : ios.GetArray()) {
        if (!entry.IsObject()) continue;
        bool named = false;
        for (const char* key : {"id", "name"}) {
            auto m = entry.FindMember(key);
            named = named || (m != entry.MemberEnd() && m->value.IsString() &&
                              io == std::string(m->value.GetString(), m->value.GetStringLength()));
        }
        if (!named) continue;
        auto channels = entry.FindMember(list);
        return channels != entry.MemberEnd() && channels->value.IsArray() ? channels->value.Size() : 0;
    }
    return std::string::npos;
}

void channel_range(const Value& map, const char* what, std::size_t count, const char* channels, const std::string& io) {
    if (!map.IsArray()) return;
    for (const Value& entry : map.GetArray()) {
        // Entries of another type are passed over because channel_map() is the check that refuses
        // them.
        if (!entry.IsInt64()) continue;
        const std::int64_t n = entry.GetInt64();
        if (n >= 0 && std::uint64_t(n) < count) continue;
        // With count 0 every integer entry ends here, and the range is left out of the message
        // because count - 1 would wrap round.
        refuse(std::string(what) + " entry " + std::to_string(n) + " names no channel: io " + tools::quoted_prefix(io) +
               " has " + std::to_string(count) + " " + channels +
               (count > 0 ? " (0 to " + std::to_string(count - 1) + ")" : std::string()));
    }
}

// Order counts: [1, 0] is not the same map as [0, 1]. Two empty maps are equal.
bool same_map(const Value& map, const std::vector<int>& current) {
    if (!map.IsArray() || map.Size() != current.size()) return false;
    for (rapidjson::SizeType i = 0; i < map.Size(); ++i)
        if (!map[i].IsInt() || map[i].GetInt() != current[i]) return false;
    return true;
}

void path(const Value& value) {
    if (!value.IsString()) refuse("configuration message without a text \"path\"");
    if (value.GetStringLength() > tools::limits::configuration_path_capacity)
        refuse("path is longer than " + std::to_string(tools::limits::configuration_path_capacity) + " bytes");
    if (has_control_character(value.GetString(), value.GetStringLength()))
        refuse("path must not contain control characters");
}

bool ipv4(const std::string& text, std::uint32_t& address) {
    std::uint32_t result = 0;
    std::size_t i = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        const std::size_t start = i;
        unsigned value = 0;
        // Stopping at three digits keeps value at 999 or less. A fourth digit is left unread and
        // fails the next '.' or end test: "1.2.3.1234" reads 123 and stops at the '4'.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + unsigned(text[i++] - '0');
        const std::size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        result = (result << 8) | value;
    }
    if (i != text.size()) return false;
    address = result;
    return true;
}

bool source_destination(const std::string& text, std::uint32_t& address, std::uint16_t& port) {
    stream_destination d;
    if (!stream_destination::read(text, d) || d.none()) return false;
    address = d.address;
    port = d.port;
    return true;
}

namespace {

constexpr std::uint32_t multicast_net = 0xE0000000u, multicast_mask = 0xF0000000u;
constexpr std::uint32_t local_control_net = 0xE0000000u, local_control_mask = 0xFFFFFF00u;  // 224.0.0.0/24

// net must have no bits outside mask, or nothing would ever match.
bool in(std::uint32_t address, std::uint32_t net, std::uint32_t mask) { return (address & mask) == net; }

// Empty when address is a multicast group a stream may use, else why not; "" with
// unicast set when it is no group at all.
std::string group_fault(const std::string& text, std::uint32_t address, bool& unicast) {
    unicast = !in(address, multicast_net, multicast_mask);
    if (!unicast && in(address, local_control_net, local_control_mask))
        return text + " is in 224.0.0.0/24, reserved for local network control";
    return {};
}

}  // namespace

std::string sender_destination_fault(const std::string& text, std::uint32_t own_address, std::uint32_t own_mask) {
    std::uint32_t address = 0;
    if (!ipv4(text, address)) return text + " is not an IPv4 address (four decimal octets 0-255)";
    bool unicast = false;
    std::string fault = group_fault(text, address, unicast);
    // For a group the verdict is final, whether empty or a reason; the tests below apply to
    // unicast addresses only.
    if (!unicast) return fault;
    if (address == 0) return text + " is not a host address";
    if (address >= 0xF0000000u) return text + " is a reserved or broadcast address";
    if (in(address, 0x7F000000u, 0xFF000000u)) return text + " is a loopback address";
    if (in(address, 0xA9FE0000u, 0xFFFF0000u)) return text + " is a link-local address";
    if (address == own_address) return text + " is the device's own address";
    if (own_mask != 0 && own_mask != 0xFFFFFFFFu && (address & ~own_mask) == ~own_mask &&
        (address & own_mask) == (own_address & own_mask))
        return text + " is the broadcast address of the device's network";
    return {};
}

std::string receiver_address_fault(const std::string& text, std::uint32_t interface_address) {
    std::uint32_t address = 0;
    if (!ipv4(text, address)) return text + " is not an IPv4 address (four decimal octets 0-255)";
    bool unicast = false;
    std::string fault = group_fault(text, address, unicast);
    if (!unicast) return fault;
    // The zero test matters when interface_address is itself 0: equality alone would then accept
    // 0.0.0.0.
    if (address != interface_address || address == 0)
        return text + " is neither a multicast group nor the receiving interface's address";
    return {};
}

}  // namespace device::checks
