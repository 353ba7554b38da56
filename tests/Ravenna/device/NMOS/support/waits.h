#pragma once
// Waits and ports shared by the node's tests and their helper programs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include <boost/asio.hpp>

#include "common/eventually.h"

namespace test {
namespace nmos {

// Bounded wait for a condition that other threads or processes make true.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return ::test::eventually(condition, limit);
}

// A port for a listener on 0.0.0.0 that no other program is handed meanwhile: a connection
// to it is closed from its accepting side first, so that side stays in TIME_WAIT on the
// port for a minute. The kernel gives a port so held to no bind to port 0 and no connect,
// while a listener with address reuse (the node's server) may still take it.
inline std::uint16_t reserved_port() {
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    tcp::socket client(io);
    client.connect({boost::asio::ip::address_v4::loopback(), port});
    tcp::socket accepted(io);
    acceptor.accept(accepted);
    accepted.close();
    // The client reads the accepting side's FIN before it closes in turn.
    char byte;
    boost::system::error_code ec;
    client.read_some(boost::asio::buffer(&byte, 1), ec);
    client.close();
    return port;
}

}  // namespace nmos
}  // namespace test
