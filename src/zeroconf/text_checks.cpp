/*
 * Vets text before it is handed on as a C string and makes a printable form of text that may be
 * broken. The checks return the reason as words and an empty string for success, so the label
 * check can pass on the text check's answer first.
 */
#include "zeroconf/text_checks.h"

#include "tools/limits.h"
#include "tools/utf8.h"

namespace zeroconf {

std::string text_fault(std::string_view text) {
    if (!tools::valid_utf8(text)) return "not valid UTF-8";
    if (text.find('\0') != std::string_view::npos) return "holds a NUL";
    return {};
}

std::string label_fault(std::string_view text) {
    std::string fault = text_fault(text);
    if (!fault.empty()) return fault;
    if (text.empty()) return "empty";
    if (text.size() > tools::limits::dns_sd_label_max)
        return "longer than " + std::to_string(tools::limits::dns_sd_label_max) + " bytes";
    return {};
}

std::string shown(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size() && out.size() < tools::limits::dns_sd_label_max) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Length by lead byte: 0xC3 gives 2. A stray 0x80 gets 2 as well, but valid_utf8 rejects
        // the pair and "?" replaces that one byte.
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + n <= text.size() && tools::valid_utf8(text.substr(i, n))) {
            if (n == 1 && (c < 0x20 || c == 0x7F))
                out += '?';
            else
                out.append(text.substr(i, n));
            i += n;
        } else {
            out += '?';
            ++i;
        }
    }
    if (i < text.size()) out += "...";
    return out;
}

}  // namespace zeroconf
