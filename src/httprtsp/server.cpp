#include "httprtsp/server.h"

#include <cerrno>
#include <thread>

#include <boost/system/system_error.hpp>

#include "tools/limits.h"
#include "tools/log.h"

namespace httprtsp {

namespace limits = tools::limits;
using boost::asio::ip::tcp;
using lock_type = boost::recursive_mutex::scoped_lock;

namespace {

void check(const boost::system::error_code& ec, const char* step) {
    if (ec) throw boost::system::system_error(ec, step);
}

bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() &&
           (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM);
}

}  // namespace

server::server(const std::string& address, const std::string& port, std::shared_ptr<request_handler_base> handler,
               std::shared_ptr<boost::asio::io_service> loop, unsigned port_id_)
    : port_id(port_id_), loop_(std::move(loop)), handler_(std::move(handler)), acceptor_(*loop_), retry_timer_(*loop_) {
    for (int attempt = limits::server_bind_attempts - 1; attempt >= 0; --attempt) {
        try {
            lock_type l(lock_);
            next_connection_ = std::make_shared<connection>(port_id, loop_, handler_);
            boost::system::error_code ec;
            tcp::resolver resolver(*loop_);
            auto results = resolver.resolve(address, port, tcp::resolver::address_configured, ec);
            check(ec, "resolve");
            if (results.empty()) check(boost::asio::error::host_not_found, "resolve");
            const tcp::endpoint endpoint = *results.begin();
            acceptor_.open(endpoint.protocol(), ec);
            check(ec, "open");
            acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
            check(ec, "set_option");
            acceptor_.bind(endpoint, ec);
            check(ec, "bind");
            acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
            check(ec, "listen");
            start_accept();
            return;
        } catch (const boost::system::system_error& e) {
            if (e.code().category() == boost::system::system_category() && e.code().value() == EADDRINUSE &&
                attempt > 0) {
                RV_LOG(4, "[%i] httprtsp::server(%s:%s) \"%s\"; -> we'll try again later...\n", attempt,
                       address.c_str(), port.c_str(), e.code().message().c_str());
                {
                    lock_type l(lock_);
                    boost::system::error_code ignored;
                    acceptor_.close(ignored);
                    next_connection_.reset();
                }
                std::this_thread::sleep_for(limits::server_bind_retry_pause);
                continue;
            }
            RV_LOG(3, "unable to construct httprtsp::server for %s:%s; %s\n", address.c_str(), port.c_str(),
                   e.code().message().c_str());
            throw;
        } catch (...) {
            RV_LOG(3, "unable to construct httprtsp::server for %s:%s; %s\n", address.c_str(), port.c_str(), "");
            throw;
        }
    }
}

server::~server() {
    try {
        stop();
    } catch (const std::exception& e) {
        RV_LOG(3, "httprtsp::server: %s\n", e.what());
    }
    // Completions of the aborted accept and retry refer to this server.
    for (int i = 0; pending_handlers_ > 0 && i < limits::connection_drain_polls; ++i)
        std::this_thread::sleep_for(limits::connection_drain_poll_interval);
    lock_type l(lock_);
    connections_.clear();
    next_connection_.reset();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

void server::start_accept() {
    // Under the lock, with the acceptor open.
    next_connection_ = std::make_shared<connection>(port_id, loop_, handler_);
    ++pending_handlers_;
    acceptor_.async_accept(next_connection_->socket(), [this](const boost::system::error_code& ec) {
        handle_accept(ec);
        --pending_handlers_;
    });
}

void server::handle_accept(const boost::system::error_code& error) {
    if (error) {
        RV_LOG(4, "handle_accept: %s\n", error.message().c_str());
        if (error == boost::asio::error::operation_aborted) return;
        if (out_of_descriptors(error)) {
            // Free a descriptor and try again (after a pause when there was nothing to
            // free), so that the device stays reachable.
            const bool freed = evict_least_recently_active();
            lock_type l(lock_);
            if (!acceptor_.is_open()) return;
            if (freed) {
                start_accept();
                return;
            }
            retry_timer_.expires_after(limits::accept_retry_pause);
            ++pending_handlers_;
            retry_timer_.async_wait([this](const boost::system::error_code& ec) {
                if (!ec) {
                    lock_type l(lock_);
                    if (acceptor_.is_open()) start_accept();
                }
                --pending_handlers_;
            });
            return;
        }
        lock_type l(lock_);
        if (acceptor_.is_open()) start_accept();
        return;
    }
    std::shared_ptr<connection> accepted;
    bool at_cap = false;
    {
        lock_type l(lock_);
        if (!acceptor_.is_open()) {
            RV_LOG(3, "acceptor_ is closed\n");
            return;
        }
        connections_.remove_if([](const std::weak_ptr<connection>& w) { return w.expired(); });
        connections_.push_back(next_connection_);
        at_cap = connections_.size() > limits::http_max_connections_per_server;
        accepted = next_connection_;
        accepted->start(true);
        start_accept();
    }
    if (at_cap) evict_least_recently_active();
}

bool server::evict_least_recently_active() {
    std::shared_ptr<connection> victim;
    {
        lock_type l(lock_);
        for (auto& w : connections_) {
            auto c = w.lock();
            if (!c || c->closed()) continue;
            if (!victim || c->last_activity() < victim->last_activity()) victim = c;
        }
    }
    if (!victim) return false;
    RV_LOG(4, "too many connections: closing the least recently active one (%s->%s)\n",
           victim->local_addr_to_string().c_str(), victim->remote_addr_to_string().c_str());
    victim->stop(boost::system::error_code(ECONNABORTED, boost::system::system_category()));
    return true;
}

void server::stop() {
    {
        lock_type l(lock_);
        if (!acceptor_.is_open()) return;
        boost::system::error_code ec;
        acceptor_.close(ec);
        retry_timer_.cancel();
        check(ec, "close");
        next_connection_.reset();
    }
    stop_connections();
}

void server::stop_connections() {
    std::list<std::weak_ptr<connection>> all;
    {
        lock_type l(lock_);
        all = connections_;
    }
    for (auto& w : all) {
        auto c = w.lock();
        if (!c) continue;
        c->stop(boost::system::error_code(ESHUTDOWN, boost::system::system_category()));
        auto deadline = std::chrono::steady_clock::now();
        int step = 0;
        while (c->pending_operations() > 0 && step < limits::connection_drain_polls) {
            deadline += limits::connection_drain_poll_interval;
            std::this_thread::sleep_until(deadline);
            ++step;
        }
        if (c->pending_operations() > 0) RV_LOG(3, "Connection never terminates %i\n", 1);
    }
}

tcp::endpoint server::local_endpoint() const {
    lock_type l(lock_);
    return acceptor_.local_endpoint();
}

}  // namespace httprtsp
