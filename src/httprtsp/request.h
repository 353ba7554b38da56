#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "httprtsp/message.h"

namespace httprtsp {

class request : public message {
public:
    request() = default;
    // Adds "Connection: Keep-Alive" for exactly "HTTP/1.1" and for any "RTSP/..." protocol.
    request(const std::string& method, const std::string& uri, const std::string& protocol);

    buffers to_buffers() const override;
    std::string to_string() const override;

    // Value of name in the query, else in an application/x-www-form-urlencoded body;
    // null when absent. Values are not decoded; pieces without "=" are skipped.
    std::shared_ptr<std::string> parameter(const std::string& name) const;

    boost::asio::ip::tcp::endpoint local_endpoint{boost::asio::ip::address_v4(), 0};
    boost::asio::ip::tcp::endpoint remote_endpoint{boost::asio::ip::address_v4(), 0};
    std::string method;
    std::string uri;
};

}  // namespace httprtsp
