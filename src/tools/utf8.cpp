#include "tools/utf8.h"

#include "tools/limits.h"

#include <cstdint>
#include <cstring>

namespace tools {

std::size_t utf8_invalid_at(const char* text, std::size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < length) {
        // Runs of ASCII pass eight bytes at a time: a large text (a WebSocket message of
        // megabytes) costs little more than a copy.
        if (length - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if (!(word & 0x8080808080808080ull)) {
                i += 8;
                continue;
            }
        }
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the sequence's length and the range of its second byte; the
        // narrowed ranges exclude overlong forms (E0, F0), surrogates (ED) and code points
        // above U+10FFFF (F4). C0, C1 and F5-FF never lead.
        std::size_t n;
        unsigned char low = 0x80, high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        if (length - i < n) return i;
        if (p[i + 1] < low || p[i + 1] > high) return i;
        for (std::size_t k = 2; k < n; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
        i += n;
    }
    return length;
}

std::string quoted_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    static constexpr char ellipsis[] = "\xE2\x80\xA6";
    std::size_t cut = limit;
    // Never half a character: continuation bytes (10xxxxxx) go with the one they belong to.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string shown(text.substr(0, cut));
    shown += ellipsis;
    return shown;
}

std::string quoted_prefix(std::string_view text) { return quoted_prefix(text, limits::refusal_quote_max); }

}  // namespace tools
