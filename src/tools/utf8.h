#pragma once
// The one UTF-8 check of the daemon: every text that comes from outside (a client, a peer,
// a file) passes it before it is stored or handed to a library. Valid means well-formed
// UTF-8 as RFC 3629 defines it: shortest forms only, nothing above U+10FFFF, no sequence
// cut short and no UTF-16 surrogate (U+D800 to U+DFFF, the bytes a lone "\udc00" escape or
// CESU-8 produce). libdbus ends the process on such text, so none may reach avahi.
//
// NUL (U+0000) is a valid character here; the edges that hand a text on as a C string
// refuse it themselves.

#include <cstddef>
#include <string>
#include <string_view>

namespace tools {

// Offset of the first byte that does not begin a valid sequence; length when the whole text
// is valid.
std::size_t utf8_invalid_at(const char* text, std::size_t length);

inline bool valid_utf8(const char* text, std::size_t length) { return utf8_invalid_at(text, length) == length; }
inline bool valid_utf8(std::string_view text) { return valid_utf8(text.data(), text.size()); }

// What a refusal quotes of the text it refuses: the whole text up to limit bytes; a longer
// one is cut before limit bytes at a character boundary and followed by "\u2026" (an
// ellipsis), so an answer stays short whatever a client sent.
std::string quoted_prefix(std::string_view text, std::size_t limit);
std::string quoted_prefix(std::string_view text);

}  // namespace tools
