/*
 * Turns a packet into SAP wire bytes and back. Both directions walk the same order: four header
 * bytes, origin, authentication words, payload type with its NUL, payload. The writer ignores
 * size; the reader subtracts each part from it to know what remains, and a size of 0 leaves the
 * end of the stream as the limit. Reading reports trouble through failbit, while writing throws on
 * an origin that does not parse.
 */
#include "sap/packet.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "tools/limits.h"

namespace sap {

namespace {

constexpr std::size_t header_bytes = 4;  // flags, auth length, hash

[[noreturn]] void throw_einval() {
    throw boost::system::system_error(boost::system::error_code(EINVAL, boost::system::system_category()));
}

// Reads exactly n bytes; false (failbit set) when the stream holds fewer.
std::istream& fail(std::istream& is) {
    is.setstate(std::ios::failbit);
    return is;
}

bool read_exact(std::istream& is, char* out, std::size_t n) {
    is.read(out, static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(is.gcount()) != n) {
        is.setstate(std::ios::failbit);
        return false;
    }
    return true;
}

}  // namespace

packet::packet(std::uint64_t size_) : size(size_) {}

// The 9 bytes beside the two texts are 4 of header, 4 of IPv4 origin and 1 for the NUL after the
// type: "application/sdp" (15) with a payload of 100 bytes gives 124.
packet::packet(std::uint16_t hash, const std::string& origin_, const std::string& payload_type_,
               const std::string& payload_, enum message_type type)
    : payload(payload_),
      payload_type(payload_type_),
      origin(origin_),
      msg_id_hash(hash),
      auth_len(0),
      version(1),
      address_type(false),
      message_type(type),
      encrypted(false),
      compressed(false),
      size(payload_type_.size() + payload_.size() + 9) {}

std::uint16_t packet::make_hash(const std::string& text) {
    std::uint32_t h = 5381;
    for (char c : text) {
        // The signed cast gives the same hash where plain char is unsigned: byte 0xE9 counts as
        // -23. The text "a" gives 5381 * 33 + 97 = 177670, which the mask turns into 46598.
        const auto byte = static_cast<std::int32_t>(static_cast<signed char>(c));
        h = (h * 33u + static_cast<std::uint32_t>(byte)) & 0xFFFFu;
    }
    return static_cast<std::uint16_t>(h);
}

std::ostream& operator<<(std::ostream& os, const packet& p) {
    unsigned char head[header_bytes];
    // The version fills the top three bits: with version 1 and an IPv4 origin an announcement
    // starts with 0x20 and a deletion with 0x24.
    head[0] = static_cast<unsigned char>((p.version << 5) | (p.address_type ? 0x10 : 0) |
                                         (p.message_type != packet::announcement ? 0x04 : 0) |
                                         (p.encrypted ? 0x02 : 0) | (p.compressed ? 0x01 : 0));
    head[1] = p.auth_len;
    // High byte first whatever the machine's byte order: 0x1234 goes out as 12 34.
    head[2] = static_cast<unsigned char>(p.msg_id_hash >> 8);
    head[3] = static_cast<unsigned char>(p.msg_id_hash & 0xFF);
    os.write(reinterpret_cast<const char*>(head), sizeof head);

    boost::system::error_code ec;
    if (p.address_type) {
        // A scope suffix ("%eth0") is accepted and not written.
        const auto v6 = boost::asio::ip::make_address_v6(p.origin.substr(0, p.origin.find('%')), ec);
        if (ec) throw_einval();
        const auto bytes = v6.to_bytes();
        os.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
        const auto v4 = boost::asio::ip::make_address_v4(p.origin, ec);
        if (ec) throw_einval();
        const auto bytes = v4.to_bytes();
        os.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    if (p.auth_len != 0) {
        // Exactly auth_len words go out, padded with zeros when auth_data is short.
        std::string auth = p.auth_data;
        // Longer data is cut as well, so the bytes written match the length in the header: an
        // auth_len of 2 gives 8.
        auth.resize(static_cast<std::size_t>(p.auth_len) * 4, '\0');
        os.write(auth.data(), static_cast<std::streamsize>(auth.size()));
    }

    if (!p.payload_type.empty()) {
        os.write(p.payload_type.data(), static_cast<std::streamsize>(p.payload_type.size()));
        // A type that already ends in NUL gets no second one, which a reader would take for the
        // first payload byte.
        if (p.payload_type.back() != '\0') os.put('\0');
    }
    os.write(p.payload.data(), static_cast<std::streamsize>(p.payload.size()));
    return os;
}

std::istream& operator>>(std::istream& is, packet& p) {
    unsigned char head[header_bytes];
    if (!read_exact(is, reinterpret_cast<char*>(head), sizeof head)) return is;
    p.version = static_cast<std::uint8_t>(head[0] >> 5);
    p.address_type = (head[0] & 0x10) != 0;
    p.message_type = (head[0] & 0x04) ? packet::deletion : packet::announcement;
    // These two flags are only recorded; the payload is returned as it arrived.
    p.encrypted = (head[0] & 0x02) != 0;
    p.compressed = (head[0] & 0x01) != 0;
    p.auth_len = head[1];
    p.msg_id_hash = static_cast<std::uint16_t>((head[2] << 8) | head[3]);

    // Without a size the message runs to the end of the stream.
    const bool bounded = p.size != 0;
    std::size_t origin_bytes = 0;
    if (p.address_type) {
        boost::asio::ip::address_v6::bytes_type b{};
        if (!read_exact(is, reinterpret_cast<char*>(b.data()), b.size())) return is;
        p.origin = boost::asio::ip::address_v6(b).to_string();
        origin_bytes = b.size();
    } else {
        boost::asio::ip::address_v4::bytes_type b{};
        if (!read_exact(is, reinterpret_cast<char*>(b.data()), b.size())) return is;
        p.origin = boost::asio::ip::address_v4(b).to_string();
        origin_bytes = b.size();
    }
    // Compared before subtracting because the values are unsigned: a size of 6 less 4 and 4 would
    // wrap to a huge remainder.
    if (bounded && p.size < header_bytes + origin_bytes) return fail(is);
    std::uint64_t remaining = bounded ? p.size - header_bytes - origin_bytes : 0;

    const std::size_t auth_bytes = static_cast<std::size_t>(p.auth_len) * 4;
    if (bounded && remaining < auth_bytes) return fail(is);
    // auth_len is a single byte, so this allocates at most 255 * 4 = 1020 bytes, even when no size
    // bounds the message.
    p.auth_data.assign(auth_bytes, '\0');
    if (auth_bytes != 0 && !read_exact(is, &p.auth_data[0], auth_bytes)) return is;
    if (bounded) remaining -= auth_bytes;

    // The payload type runs up to its NUL, at most sap_payload_type_max bytes before it.
    if (bounded && remaining == 0) return fail(is);
    p.payload_type.clear();
    bool terminated = false;
    std::uint64_t consumed = 0;
    while (!bounded || consumed < remaining) {
        // Looks before taking, so a byte beyond the limit stays in the stream and is not counted.
        const int c = is.peek();
        if (c == std::char_traits<char>::eof()) break;
        // A type of exactly the maximum length still passes when its NUL comes next.
        if (c != 0 && p.payload_type.size() == tools::limits::sap_payload_type_max) break;
        is.get();
        ++consumed;
        if (c == 0) {
            terminated = true;
            break;
        }
        p.payload_type.push_back(static_cast<char>(c));
    }
    // Reaching the end of the stream is judged by consumed and terminated instead, so failbit is
    // dropped while eofbit stays.
    is.clear(is.rdstate() & ~std::ios::failbit);
    if (consumed == 0) return fail(is);
    if (!terminated) {
        // No NUL where one was due: the payload is empty.
        p.payload.clear();
        return is;
    }
    // consumed includes the NUL, so what remains is the payload alone: 124 - 4 - 4 - 16 = 100 for
    // a 15-character type.
    if (bounded) remaining -= consumed;

    // Never more than area can hold; a longer payload is cut there.
    const std::uint64_t want = bounded ? std::min<std::uint64_t>(remaining, tools::limits::sap_datagram_max)
                                       : tools::limits::sap_datagram_max;
    char area[tools::limits::sap_datagram_max];
    is.read(area, static_cast<std::streamsize>(want));
    p.payload.assign(area, static_cast<std::size_t>(is.gcount()));
    // A payload shorter than announced is what arrived; not a failure.
    is.clear(is.rdstate() & ~std::ios::failbit);
    return is;
}

}  // namespace sap
