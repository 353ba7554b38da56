#pragma once
// Address-text checks shared by the SAP endpoints, announcer and listener.

#include <string>

#include <boost/asio/ip/address.hpp>

namespace sap {

// Any IP address text; anything else raises boost::system::system_error (EINVAL).
boost::asio::ip::address parse_address(const std::string& text);

// An IPv4 address text; an IPv6 one is refused with a log line naming what (what),
// and like any other text raises boost::system::system_error (EINVAL).
boost::asio::ip::address_v4 parse_ipv4(const std::string& text, const char* what);

bool is_ipv4_text(const std::string& text);

}  // namespace sap
