/*
 * Turns address text into Boost.Asio addresses, reporting bad text as one system error, EINVAL,
 * whatever code the parser gave; is_ipv4_text answers with a bool instead.
 */
#include "sap/address.h"

#include <cerrno>

#include <boost/system/system_error.hpp>

#include "tools/log.h"

namespace sap {

namespace {
[[noreturn]] void throw_einval() {
    throw boost::system::system_error(boost::system::error_code(EINVAL, boost::system::system_category()));
}
}  // namespace

boost::asio::ip::address parse_address(const std::string& text) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(text, ec);
    if (ec) throw_einval();
    return a;
}

boost::asio::ip::address_v4 parse_ipv4(const std::string& text, const char* what) {
    const auto a = parse_address(text);
    // Text that is no address has already thrown in parse_address, so only IPv6 text such as "::1"
    // gets logged here.
    if (!a.is_v4()) {
        RV_LOG(3, "sap: %s %s is not an IPv4 address; refused\n", what, text.c_str());
        throw_einval();
    }
    return a.to_v4();
}

bool is_ipv4_text(const std::string& text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(text, ec);
    return !ec;
}

}  // namespace sap
