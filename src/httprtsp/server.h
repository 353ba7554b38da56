#pragma once
// Listens on one address and port and turns every accepted TCP connection into a
// connection that hands its requests to one handler (in practice the router).

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "httprtsp/connection.h"
#include "httprtsp/request_queue.h"

namespace httprtsp {

// What a server allows its peers, and which requests it serves first when busy; tests
// shorten and lower them.
struct server_limits {
    read_deadlines deadlines;
    // How often the deadlines are looked at.
    std::chrono::milliseconds check_period = tools::limits::http_deadline_check_period;
    std::size_t max_connections = tools::limits::http_max_connections_per_server;
    std::size_t buffered_bodies = tools::limits::http_max_buffered_bodies_per_server;
    std::size_t buffered_bodies_per_address = tools::limits::http_max_buffered_bodies_per_address;
    serving_order order;
};

class server : private boost::noncopyable {
public:
    // Blocks until listening. A busy port (EADDRINUSE) is tried again every 100 ms, up
    // to 60 attempts; every other failure is logged and rethrown at once.
    server(const std::string& address, const std::string& port, std::shared_ptr<request_handler_base> handler,
           std::shared_ptr<boost::asio::io_service> loop, unsigned port_id, server_limits limits = {});
    virtual ~server();

    // Closes the listening socket and stops every live connection; harmless twice.
    void stop();
    // Stops every live connection and waits (bounded) until its completions have run.
    void stop_connections();

    // The listening socket's address and port; a system error once stopped.
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // Bytes the readers of this server's connections hold for bodies still arriving.
    std::size_t buffered_body_bytes() const;
    // The event loop the server runs on.
    const std::shared_ptr<boost::asio::io_service>& loop() const { return loop_; }

    const unsigned port_id;

private:
    // Everything the accept and retry completions use: they own it through a shared
    // pointer, so the server can go while one of them is still queued.
    class listener;

    std::shared_ptr<boost::asio::io_service> loop_;
    std::shared_ptr<listener> listener_;
};

}  // namespace httprtsp
