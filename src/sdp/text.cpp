#include "sdp/text.h"

#include <charconv>
#include <limits>
#include <string>
#include <typeinfo>

#include <boost/lexical_cast.hpp>

namespace sdp::detail {

namespace {

template <class T>
bool read_unsigned(std::string_view text, T& out) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // from_chars alone would take neither a sign nor stop short of the end silently.
    if (text.empty()) return false;
    T value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    out = negative ? static_cast<T>(T(0) - value) : value;
    return true;
}

// Plain decimals ("48", "0.125", ".5", "1.") read with from_chars; both it and the
// stream extraction lexical_cast uses round correctly, so the results are the same.
bool plain_decimal(std::string_view text) {
    bool digit = false, point = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digit;
}

}  // namespace

bool read_number(std::string_view text, std::uint16_t& out) { return read_unsigned(text, out); }
bool read_number(std::string_view text, std::uint32_t& out) { return read_unsigned(text, out); }
bool read_number(std::string_view text, std::uint64_t& out) { return read_unsigned(text, out); }

bool read_number(std::string_view text, float& out) {
    if (plain_decimal(text)) {
        float value = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
            out = value;
            return true;
        }
    }
    // Signs, exponents, inf/nan and values out of range: rare, and each with rules of its
    // own in lexical_cast, which stays the reference.
    return boost::conversion::try_lexical_convert(std::string(text), out);
}

template <class T>
T number(std::string_view text) {
    T value;
    if (!read_number(text, value)) throw boost::bad_lexical_cast(typeid(std::string), typeid(T));
    return value;
}

template std::uint16_t number<std::uint16_t>(std::string_view);
template std::uint32_t number<std::uint32_t>(std::string_view);
template std::uint64_t number<std::uint64_t>(std::string_view);
template float number<float>(std::string_view);

}  // namespace sdp::detail
