/*
 * Packs a list of strings into one malloc'd buffer, each as a length byte and its bytes, and
 * unpacks such a buffer again. Encoding checks and measures the whole list before it allocates, so
 * a refused list leaves the object empty; decoding is static and uses no object state.
 */
#include "zeroconf/dns_txt_records.h"

#include <cstdlib>
#include <cstring>

namespace zeroconf {

dns_txt_records::dns_txt_records(const std::vector<std::string>& txt) { encoder(txt); }

dns_txt_records::~dns_txt_records() { clear(); }

void dns_txt_records::clear() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
}

bool dns_txt_records::encoder(const std::vector<std::string>& txt) {
    clear();
    std::size_t total = 0;
    for (const auto& s : txt) {
        if (s.size() > max_string) return false;
        // Empty strings are dropped here and in the copy loop: "a=1", "" and "b" take 4 + 2 = 6
        // bytes.
        if (!s.empty()) total += s.size() + 1;
    }
    if (total > max_total) return false;
    // malloc(0) may return null; keep one byte so an empty list still owns a buffer.
    auto* buf = static_cast<unsigned char*>(std::malloc(total ? total : 1));
    if (!buf) return false;
    std::size_t at = 0;
    for (const auto& s : txt) {
        if (s.empty()) continue;
        buf[at++] = static_cast<unsigned char>(s.size());
        std::memcpy(buf + at, s.data(), s.size());
        at += s.size();
    }
    data_ = buf;
    size_ = static_cast<std::uint16_t>(total);
    return true;
}

bool dns_txt_records::parser(std::vector<std::string>& out, std::uint16_t size, const unsigned char* data) {
    out.clear();
    if (size == 0 || !data) return true;
    std::size_t at = 0;
    while (at < size) {
        std::size_t n = data[at];
        if (at + 1 + n > size) break;
        out.emplace_back(reinterpret_cast<const char*>(data + at + 1), n);
        at += n + 1;
    }
    return true;
}

}  // namespace zeroconf
