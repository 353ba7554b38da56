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

namespace httprtsp {

class server : private boost::noncopyable {
public:
    // Blocks until listening. A busy port (EADDRINUSE) is tried again every 100 ms, up
    // to 60 attempts; every other failure is logged and rethrown at once.
    server(const std::string& address, const std::string& port, std::shared_ptr<request_handler_base> handler,
           std::shared_ptr<boost::asio::io_service> loop, unsigned port_id);
    virtual ~server();

    // Closes the listening socket and stops every live connection; harmless twice.
    void stop();
    void stop_connections();
    void handle_accept(const boost::system::error_code& error);

    // The listening socket's address and port; a system error once stopped.
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    const unsigned port_id;

private:
    void start_accept();
    bool evict_least_recently_active();

    std::shared_ptr<boost::asio::io_service> loop_;
    std::shared_ptr<request_handler_base> handler_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_timer_;
    std::shared_ptr<connection> next_connection_;
    std::list<std::weak_ptr<connection>> connections_;
    mutable boost::recursive_mutex lock_;
    std::atomic<int> pending_handlers_{0};  // accept and retry completions not yet run
};

}  // namespace httprtsp
