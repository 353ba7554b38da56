#include "device/value_checks.h"

#include <algorithm>

#include "tools/limits.h"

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

void refuse(const std::string& why) { throw refused(why); }

bool has_control_character(const char* text, std::size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < length; ++i)
        if (p[i] < 0x20 || p[i] == 0x7F) return true;
    return false;
}

bool has_control_character(const std::string& text) { return has_control_character(text.data(), text.size()); }

std::string text(const Value& value, const char* what, std::size_t capacity, bool multi_line) {
    if (!value.IsString()) refuse(std::string(what) + " must be a text, not " + shown(value));
    const std::size_t length = value.GetStringLength();
    if (length > capacity)
        refuse(std::string(what) + " is longer than " + std::to_string(capacity) + " bytes");
    const auto* p = reinterpret_cast<const unsigned char*>(value.GetString());
    for (std::size_t i = 0; i < length; ++i) {
        const bool line = p[i] == '\r' || p[i] == '\n' || p[i] == '\t';
        if ((p[i] < 0x20 || p[i] == 0x7F) && !(multi_line && line))
            refuse(std::string(what) + " must not contain control characters");
    }
    return std::string(value.GetString(), length);
}

std::int64_t integer(const Value& value, const char* what, std::int64_t low, std::int64_t high) {
    const bool fits = value.IsInt64() && value.GetInt64() >= low && value.GetInt64() <= high;
    if (fits) return value.GetInt64();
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
    refuse(std::string(what) + " names no io of the device: " + id);
}

void channel_map(const Value& value, const char* what, std::size_t max_length) {
    if (!value.IsArray()) refuse(std::string(what) + " must be an array of channel numbers, not " + shown(value));
    if (value.Size() > max_length)
        refuse(std::string(what) + " has " + std::to_string(value.Size()) + " entries; the device has " +
               std::to_string(max_length) + " channels");
    for (const Value& entry : value.GetArray()) integer(entry, what, -2147483648ll, 2147483647ll);
}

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

void known_members(const Value& object, const char* what, const char* const* allowed) {
    if (!object.IsObject()) return;
    for (const auto& m : object.GetObject()) {
        bool known = false;
        for (const char* const* a = allowed; *a && !known; ++a) known = m.name == *a;
        if (!known)
            refuse(std::string(what) + " has no member " + std::string(m.name.GetString(), m.name.GetStringLength()));
    }
}

void path(const Value& value) {
    if (!value.IsString()) refuse("configuration message without a text \"path\"");
    if (value.GetStringLength() > tools::limits::configuration_path_capacity)
        refuse("path is longer than " + std::to_string(tools::limits::configuration_path_capacity) + " bytes");
    if (has_control_character(value.GetString(), value.GetStringLength()))
        refuse("path must not contain control characters");
}

}  // namespace device::checks
