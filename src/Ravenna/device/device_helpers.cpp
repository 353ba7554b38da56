/*
 * Converts between dotted IPv4 text and 32-bit numbers, derives network values from an address and
 * mask, and classifies and labels sample rates. Both text readers split with one shared helper and
 * differ in what they accept per piece. The mask functions parse through the lenient reader and do
 * their arithmetic on the number. No state is kept between calls.
 */
#include "Ravenna/device/device_helpers.h"

#include <cstdio>
#include <vector>

#include "tools/log.h"

std::uint32_t ConvertSamplingRate2nFS(std::uint32_t sampling_rate) {
    switch (sampling_rate) {
    case 44100:
    case 48000:
        return 1;
    case 88200:
    case 96000:
        return 2;
    case 176400:
    case 192000:
        return 4;
    case 352800:
    case 384000:
        return 8;
    default:
        RV_LOG(6, "invalid samplingrate %u\n", unsigned(sampling_rate));
        return 1;
    }
}

namespace {

std::vector<std::string> pieces(const std::string& text) {
    // Starts with one empty piece so back() is valid; n dots give n + 1 pieces, so "1.2.3." has
    // four, the last empty.
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == '.')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ConvertIP(const std::string& ip, std::uint32_t& out) {
    const auto p = pieces(ip);
    if (p.size() != 4) return false;
    std::uint32_t v[4];
    for (int i = 0; i < 4; ++i) {
        std::uint32_t n = 0;
        for (char c : p[i]) {
            if (!is_digit(c)) break;
            n = n * 10 + std::uint32_t(c - '0');  // wraps, as this reader always has
        }
        v[i] = n;
    }
    out = (v[0] << 24) + (v[1] << 16) + (v[2] << 8) + v[3];
    return true;
}

bool ConvertIP_Strict(const std::string& ip, std::uint32_t& out) {
    const auto p = pieces(ip);
    if (p.size() != 4) return false;
    std::uint32_t value = 0;
    for (const auto& piece : p) {
        // Three digits keep n at 999 or less, so it cannot wrap before the range check.
        if (piece.empty() || piece.size() > 3) return false;
        std::uint32_t n = 0;
        for (char c : piece) {
            if (!is_digit(c)) return false;
            n = n * 10 + std::uint32_t(c - '0');
        }
        if (n > 255) return false;
        value = (value << 8) | n;
    }
    out = value;
    return true;
}

std::string ConvertIP(std::uint32_t ip) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(ip >> 24), unsigned((ip >> 16) & 0xFF),
                  unsigned((ip >> 8) & 0xFF), unsigned(ip & 0xFF));
    return buf;
}

std::string ConvertIP_BigEndian(std::uint32_t ip) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(ip & 0xFF), unsigned((ip >> 8) & 0xFF),
                  unsigned((ip >> 16) & 0xFF), unsigned(ip >> 24));
    return buf;
}

std::string NetworkIP(const std::string& address, const std::string& mask) {
    std::uint32_t a, m;
    if (!ConvertIP(address, a) || !ConvertIP(mask, m)) return "";
    return ConvertIP(a & m);
}

std::string BroadcastIP(const std::string& address, const std::string& mask) {
    std::uint32_t a, m;
    if (!ConvertIP(address, a) || !ConvertIP(mask, m)) return "";
    return ConvertIP(a | ~m);
}

std::uint32_t NetworkClass(const std::string& mask) {
    std::uint32_t m = 0;
    if (!ConvertIP(mask, m) || m == 0) return 0;  // __builtin_ctz(0) is undefined
    return 32 - std::uint32_t(__builtin_ctz(m));
}

std::string ConvertSamplingRate2String(std::uint32_t sampling_rate) {
    if (sampling_rate == 352800) return "DXD/DSD";
    std::string text = std::to_string(sampling_rate / 1000) + "k";
    // 88200 / 100 = 882, whose last digit makes "88k2"; smaller digits are dropped.
    if (sampling_rate % 1000 != 0) text += char('0' + (sampling_rate / 100) % 10);
    return text;
}
