/*
 * Reads the text of a connection line into an address type and an address, and writes it back. The
 * constructor and to_string() only wrap the detail functions, so both paths share one format.
 */
#include "sdp/connection.h"

#include "sdp/text.h"

namespace sdp {

void detail::read_connection(connection& c, std::string_view value) {
    word_cursor words(value, ' ');
    std::string_view w[3];
    for (auto& x : w)
        if (!words.next(x)) break;
    // The network type (w[0]) is not examined.
    c.addr_type.assign(w[1]);
    c.address.assign(w[2]);
}

void detail::append(std::string& out, const connection& c) {
    out.append("IN ").append(c.addr_type).append(1, ' ').append(c.address);
}

connection::connection(const std::string& value) { detail::read_connection(*this, value); }

std::string connection::to_string() const {
    std::string out;
    detail::append(out, *this);
    return out;
}

std::string connection::address_without_ttl() const { return address_without_ttl(address); }

std::string connection::address_without_ttl(const std::string& address) {
    return address.substr(0, address.find('/'));
}

}  // namespace sdp
