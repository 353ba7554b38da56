#pragma once
// The outgoing side: connects one two-way connection to a peer on demand and issues
// HTTP or RTSP requests on it. Requests that the peer sends on the same connection go
// to the handler given here. One client is used from one thread at a time; only
// get_connection may be called from any thread (the connection is swapped under a leaf
// lock of the client's own, which nothing else is taken inside).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/noncopyable.hpp>

#include "httprtsp/connection.h"

namespace httprtsp {

class client : private boost::noncopyable, public std::enable_shared_from_this<client> {
public:
    using reply_callback = connection::reply_callback;

    client(const std::string& host, const std::string& port, std::shared_ptr<request_handler_base> handler,
           std::shared_ptr<boost::asio::io_service> loop, unsigned port_id);
    virtual ~client();

    // Synchronous; boost::system::system_error on failure ("resolve: ..." when the name
    // does not resolve).
    void connect();
    // done gets the outcome on a pool thread, or at once on the calling thread when the
    // client is already connected. An aborted resolve calls nothing.
    void connect_async(std::function<void(const boost::system::error_code&)> done);

    // Connects if needed, sends and waits; empty when no reply comes within the
    // client's deadline (armed on every call), on a connect failure or a stop.
    std::shared_ptr<reply> issue_request(std::shared_ptr<const request> req);
    // Connects synchronously if needed (its errors reach the caller), then sends.
    void issue_request(std::shared_ptr<const request> req, const reply_callback& callback);
    // Connects asynchronously if needed, then sends; an empty reply when the connect fails.
    void issue_request_async(std::shared_ptr<const request> req, const reply_callback& callback);
    // As above with a deadline: callback runs exactly once, on a pool thread, with the
    // reply, or empty on a connect failure, a stop, the client's end or when timeout
    // passes first (a late reply is then dropped). A client owned by a shared pointer
    // stays alive until the callback has run. A loop shut down (io_service_helper's end)
    // before the callback could run destroys it unrun, as its own handlers, and lets go of
    // the client.
    void issue_request_async(std::shared_ptr<const request> req, std::chrono::milliseconds timeout,
                             const reply_callback& callback);

    // No reply (nor request the peer sends) with a body longer than bytes is read: the
    // connection fails instead (0: the general limit). For the connections made after.
    void limit_body(std::size_t bytes);

    void disconnect();

    std::shared_ptr<connection> get_connection() const;

    const unsigned port_id;

private:
    std::shared_ptr<const request> with_host(std::shared_ptr<const request> req) const;

    // What the asynchronous steps use; they own it, so none of them refers to a client
    // that has gone.
    class core;
    std::shared_ptr<core> core_;
};

}  // namespace httprtsp
