#include "sdp/connection.h"

#include "sdp/words.h"

namespace sdp {

connection::connection(const std::string& value) {
    auto w = detail::words(value, " ");
    if (w.size() > 1) addr_type = w[1];
    if (w.size() > 2) address = w[2];
}

std::string connection::to_string() const { return "IN " + addr_type + ' ' + address; }

std::string connection::address_without_ttl() const { return address_without_ttl(address); }

std::string connection::address_without_ttl(const std::string& address) {
    return address.substr(0, address.find('/'));
}

}  // namespace sdp
