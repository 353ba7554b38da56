#include "httprtsp/client.h"

#include <iostream>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "tools/limits.h"
#include "tools/log.h"

namespace httprtsp {

namespace limits = tools::limits;
using boost::asio::ip::tcp;

namespace {

// Shared between a waiting call and its deadline: the expiry sets the flag only while
// the call is still running, on the connection the call uses.
struct deadline_state {
    std::mutex lock;
    bool done = false;
    bool expired = false;
    std::shared_ptr<connection> conn;
};

}  // namespace

client::client(const std::string& host, const std::string& port, std::shared_ptr<request_handler_base> handler,
               std::shared_ptr<boost::asio::io_service> loop, unsigned port_id_)
    : port_id(port_id_), host_(host), port_(port), loop_(std::move(loop)), handler_(std::move(handler)),
      resolver_(*loop_) {}

client::~client() {
    try {
        disconnect();
        resolver_.cancel();
    } catch (...) {
    }
}

void client::connect() {
    if (connection_ && !connection_->closed()) return;
    tcp::resolver resolver(*loop_);
    boost::system::error_code ec;
    auto endpoints = resolver.resolve(host_, port_, tcp::resolver::address_configured, ec);
    if (ec) throw boost::system::system_error(ec, "resolve");
    connection_ = std::make_shared<connection>(port_id, loop_, handler_);
    ec = boost::asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        boost::system::error_code ignored;
        connection_->socket().close(ignored);
        connection_->socket().connect(entry.endpoint(), ec);
        if (!ec) break;
    }
    if (ec) {
        boost::system::error_code ignored;
        connection_->socket().close(ignored);  // a failed connect leaves it open
        RV_LOG(3, "connect error: %s\n", ec.message().c_str());
        throw boost::system::system_error(ec);
    }
    connection_->start(true);
}

void client::connect_async(std::function<void(const boost::system::error_code&)> done) {
    if (connection_ && !connection_->closed()) {
        done(boost::system::error_code());
        return;
    }
    connection_ = std::make_shared<connection>(port_id, loop_, handler_);
    resolver_.cancel();
    resolver_.async_resolve(
        host_, port_, tcp::resolver::address_configured,
        [this, done](const boost::system::error_code& ec, tcp::resolver::results_type results) {
            if (ec == boost::asio::error::operation_aborted) {
                RV_LOG(6, "Resolve aborted %i: %s.\n", ec.value(), ec.message().c_str());
                return;
            }
            if (ec) {
                RV_LOG(3, "Resolve error %i: %s.\n", ec.value(), ec.message().c_str());
                done(ec);
                return;
            }
            RV_LOG(6, "Resolved. Now connect...\n");
            try_connect(connection_, results, results.begin(), done);
        });
}

void client::try_connect(std::shared_ptr<connection> conn, tcp::resolver::results_type endpoints,
                         tcp::resolver::results_type::const_iterator next,
                         std::function<void(const boost::system::error_code&)> done) {
    if (next == endpoints.end()) {
        auto ec = boost::asio::error::host_not_found;
        RV_LOG(3, "connect error %s.\n", boost::system::error_code(ec).message().c_str());
        done(ec);
        return;
    }
    const tcp::endpoint endpoint = next->endpoint();
    conn->socket().async_connect(endpoint, [this, conn, endpoints, next, done](const boost::system::error_code& ec) {
        if (!ec) {
            RV_LOG(6, "Connected. Start connection...\n");
            conn->start(true);
            done(ec);
            return;
        }
        auto after = std::next(next);
        if (after != endpoints.end() && ec != boost::asio::error::operation_aborted) {
            boost::system::error_code ignored;
            conn->socket().close(ignored);
            try_connect(conn, endpoints, after, done);
            return;
        }
        boost::system::error_code ignored;
        conn->socket().close(ignored);
        RV_LOG(3, "connect error %s.\n", ec.message().c_str());
        done(ec);
    });
}

std::shared_ptr<reply> client::issue_request(std::shared_ptr<const request> req) {
    // Every waiting call has its deadline: a peer that accepts and then stays silent
    // must not block the caller.
    auto state = std::make_shared<deadline_state>();
    boost::asio::steady_timer deadline(*loop_);
    deadline.expires_after(limits::client_request_timeout);
    deadline.async_wait([state](const boost::system::error_code& ec) {
        if (ec) return;
        std::lock_guard<std::mutex> l(state->lock);
        if (state->done) return;
        state->expired = true;
        if (state->conn) state->conn->request_timed_out = true;
    });
    auto finish = [&](std::shared_ptr<reply> result) {
        std::shared_ptr<connection> conn;
        {
            std::lock_guard<std::mutex> l(state->lock);
            state->done = true;
            conn = state->conn;
        }
        deadline.cancel();
        if (conn) conn->request_timed_out = false;
        return result;
    };

    try {
        connect();
    } catch (const boost::system::system_error& e) {
        std::cout << "BOOST SYSTEM ERROR : " << e.what() << std::endl;
        return finish(nullptr);
    }
    auto conn = connection_;
    {
        std::lock_guard<std::mutex> l(state->lock);
        state->conn = conn;
        if (state->expired) conn->request_timed_out = true;  // the connect outlasted the deadline
    }
    std::shared_ptr<reply> result;
    try {
        result = conn->issue_request(req);
    } catch (...) {
        finish(nullptr);
        throw;
    }
    return finish(result);
}

void client::issue_request(std::shared_ptr<const request> req, const reply_callback& callback) {
    connect();
    connection_->issue_request(std::move(req), callback);
}

void client::issue_request_async(std::shared_ptr<const request> req, const reply_callback& callback) {
    connect_async([this, req, callback](const boost::system::error_code& ec) {
        if (ec) {
            RV_LOG(3, "connect_async failed.\n");
            callback(nullptr);
            return;
        }
        try {
            connection_->issue_request(req, callback);
        } catch (const std::exception& e) {
            RV_LOG(3, "connect_async failed.\n");
            callback(nullptr);
        }
    });
}

void client::disconnect() {
    if (connection_) {
        connection_->close();
        connection_.reset();
    }
}

}  // namespace httprtsp
