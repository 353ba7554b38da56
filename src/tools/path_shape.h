#pragma once
// Paths of one fixed shape with a number inside: "<head><digits><tail>", then nothing or
// the optional end ("$.sessions.sinks[?(@.id==<digits>)][0]" and ".streams[0]"). Read by
// hand: the C library's regular expressions keep a 2 KiB transition table for every state
// they visit until the pattern is freed, about 80 KB for each of the session shapes.

#include <cstddef>
#include <cstring>
#include <string>

namespace tools {

struct path_shape {
    const char* head;
    const char* tail;  // never begins with a digit (the number takes every digit)
    const char* optional_end;  // "" for none

    // True when the whole text has the shape; digits (when given) receives the number's
    // ASCII digits (one at least), optional (when given) the optional end or "" without it.
    bool match(const char* text, std::size_t length, std::string* digits = nullptr,
               std::string* optional = nullptr) const {
        if (!text) return false;
        const std::size_t head_length = std::strlen(head);
        if (length < head_length || std::memcmp(text, head, head_length) != 0) return false;
        std::size_t at = head_length;
        while (at < length && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == head_length) return false;
        const std::size_t digits_end = at;
        const std::size_t tail_length = std::strlen(tail);
        if (length - at < tail_length || std::memcmp(text + at, tail, tail_length) != 0) return false;
        at += tail_length;
        const std::size_t end_length = std::strlen(optional_end);
        const bool ended = at == length;
        if (!ended && (length - at != end_length || std::memcmp(text + at, optional_end, end_length) != 0))
            return false;
        if (digits) digits->assign(text + head_length, digits_end - head_length);
        if (optional) optional->assign(ended ? "" : optional_end);
        return true;
    }
    bool match(const std::string& text, std::string* digits = nullptr, std::string* optional = nullptr) const {
        return match(text.data(), text.size(), digits, optional);
    }
};

}  // namespace tools
