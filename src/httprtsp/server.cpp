#include "httprtsp/server.h"

#include <cerrno>
#include <future>
#include <list>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/recursive_mutex.hpp>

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

// Locking: lock_ guards the acceptor's open state, the retry timer and the list; it is
// taken before a connection's lock (never the reverse) and is not held while a
// connection is stopped, so close notices never run under it.
class server::listener : public std::enable_shared_from_this<server::listener> {
public:
    listener(unsigned port_id, const std::shared_ptr<boost::asio::io_service>& loop,
             std::shared_ptr<request_handler_base> handler, const server_limits& limits)
        : port_id_(port_id), loop_(loop), handler_(std::move(handler)), limits_(limits), acceptor_(*loop),
          retry_timer_(*loop), deadline_timer_(*loop),
          budget_(std::make_shared<body_budget>(limits.buffered_bodies, limits.buffered_bodies_per_address)),
          queue_(limits.order.first_paths.empty() ? nullptr : std::make_shared<request_queue>(loop, limits.order)) {}
    ~listener() { gone_.set_value(); }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    // Ready once the last owner (the server or a completion) has let the listener go.
    std::future<void> gone() { return gone_.get_future(); }

    // Under the lock, with the acceptor open.
    void start_accept() {
        auto self = shared_from_this();
        // The operation owns the socket it accepts into until its completion runs: an
        // accept already done when the server stops has somewhere to put its descriptor,
        // and no connection (which owns the loop) waits in the loop's own queue.
        acceptor_.async_accept([self](const boost::system::error_code& ec, tcp::socket peer) {
            self->handle_accept(ec, std::move(peer));
        });
    }

    std::shared_ptr<connection> make_connection() {
        auto loop = loop_.lock();
        if (!loop) return nullptr;
        auto c = std::make_shared<connection>(port_id_, loop, handler_);
        c->set_body_budget(budget_);
        if (queue_) c->set_request_queue(queue_);
        return c;
    }

    void handle_accept(const boost::system::error_code& error, tcp::socket peer) {
        if (error) {
            // Cancelled: the server stops, a normal end.
            if (error == boost::asio::error::operation_aborted) {
                RV_LOG(7, "handle_accept: %s\n", error.message().c_str());
                return;
            }
            RV_LOG_LIMITED(4, "handle_accept: %s\n", error.message().c_str());
            if (out_of_descriptors(error)) {
                // Free a descriptor and try again (after a pause when there was nothing to
                // free), so that the device stays reachable.
                const std::size_t live = live_connections();
                const bool freed = live > 0 && evict(live - 1);
                lock_type l(lock_);
                if (!acceptor_.is_open()) return;
                if (freed) {
                    start_accept();
                    return;
                }
                retry_timer_.expires_after(limits::accept_retry_pause);
                auto self = shared_from_this();
                retry_timer_.async_wait([self](const boost::system::error_code& ec) {
                    if (ec) return;
                    lock_type l(self->lock_);
                    if (self->acceptor_.is_open()) self->start_accept();
                });
                return;
            }
            lock_type l(lock_);
            if (acceptor_.is_open()) start_accept();
            return;
        }
        bool over_cap = false;
        {
            lock_type l(lock_);
            if (!acceptor_.is_open()) {
                RV_LOG(3, "acceptor_ is closed\n");
                return;
            }
            // A closed connection that a handler still holds uses no descriptor: it does
            // not count toward the cap.
            connections_.remove_if([](const std::weak_ptr<connection>& w) {
                auto c = w.lock();
                return !c || c->closed();
            });
            auto accepted = make_connection();
            if (!accepted) return;
            accepted->socket() = std::move(peer);
            // Clients already waiting are taken now: accepted one per completion, each
            // queued behind every ready connection, the last of a burst of hundreds would
            // wait as many turns of the loop before its first request is read.
            for (std::size_t taken = 1;; ++taken) {
                connections_.push_back(accepted);
                over_cap = over_cap || connections_.size() > limits_.max_connections;
                accepted->start(true);
                if (taken == limits::http_accept_batch) break;
                auto next = make_connection();
                if (!next) break;
                boost::system::error_code ec;
                acceptor_.accept(next->socket(), ec);  // the acceptor does not block
                if (ec) break;  // none waiting, or a failure the next accept reports
                accepted = std::move(next);
            }
            start_accept();
        }
        if (over_cap) {
            while (evict(limits_.max_connections)) {
            }
        }
    }

    std::size_t live_connections() {
        lock_type l(lock_);
        std::size_t n = 0;
        for (auto& w : connections_) {
            auto c = w.lock();
            n += c && !c->closed();
        }
        return n;
    }

    // Closes one connection when more than bound are live; false when none has to go.
    // Only an address holding more than its fair share (bound divided among the addresses
    // holding connections) pays, the one holding the most first: its connection that
    // never completed a request (a flood of idle or half-sent connections evicts its
    // own), else its least recently active. A held poll or an open WebSocket goes only when
    // no address over its share has anything else.
    bool evict(std::size_t bound) {
        std::shared_ptr<connection> victim;
        std::size_t share = 0;
        {
            std::vector<std::shared_ptr<connection>> live;
            std::unordered_map<std::uint32_t, std::size_t> per_address;
            lock_type l(lock_);
            for (auto& w : connections_) {
                auto c = w.lock();
                if (!c || c->closed()) continue;
                ++per_address[c->remote_address()];
                live.push_back(std::move(c));
            }
            if (live.size() <= bound) return false;
            // Some address is over: together they hold more than bound.
            const std::size_t addresses = per_address.size();
            share = bound / addresses;
            struct candidate {
                std::shared_ptr<connection> c;
                std::tuple<bool, std::size_t, bool, std::chrono::steady_clock::time_point> rank;
            };
            std::optional<candidate> best;
            for (auto& c : live) {
                const std::size_t held = per_address[c->remote_address()];
                if (held * addresses <= bound) continue;  // within its share
                candidate k{c, std::make_tuple(c->serving(), ~held, c->completed_a_request(), c->last_activity())};
                if (!best || k.rank < best->rank) best = std::move(k);
            }
            if (best) victim = std::move(best->c);
        }
        if (!victim) return false;
        RV_LOG_LIMITED(4, "too many connections: closing %s connection (%s->%s) of an address over its share of %zu\n",
               victim->serving() ? "a serving" : victim->completed_a_request() ? "the least recently active" : "a never used",
               victim->local_addr_to_string().c_str(), victim->remote_addr_to_string().c_str(), share);
        victim->stop(boost::system::error_code(ECONNABORTED, boost::system::system_category()));
        return true;
    }

    // Under the lock: the next look at the connections' deadlines.
    void schedule_deadlines() {
        deadline_timer_.expires_after(limits_.check_period);
        std::weak_ptr<listener> weak = shared_from_this();
        deadline_timer_.async_wait([weak](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            self->check_deadlines();
        });
    }

    void check_deadlines() {
        std::list<std::weak_ptr<connection>> all;
        {
            lock_type l(lock_);
            if (!acceptor_.is_open()) return;
            all = connections_;
            schedule_deadlines();
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto& w : all) {
            if (auto c = w.lock()) c->check_deadlines(now, limits_.deadlines);
        }
    }

    // True when it closed the acceptor, false when it was closed already.
    bool close() {
        lock_type l(lock_);
        if (!acceptor_.is_open()) return false;
        boost::system::error_code ec;
        acceptor_.close(ec);
        retry_timer_.cancel();
        deadline_timer_.cancel();
        check(ec, "close");
        return true;
    }

    std::list<std::weak_ptr<connection>> connections() {
        lock_type l(lock_);
        return connections_;
    }

    const unsigned port_id_;
    // Weak: a completion queued on the loop owns this object, so owning the loop from
    // here would keep both alive for ever once the loop no longer runs.
    std::weak_ptr<boost::asio::io_service> loop_;
    std::shared_ptr<request_handler_base> handler_;
    const server_limits limits_;
    tcp::acceptor acceptor_;
    // The acceptor's bound address while it is open.
    tcp::endpoint endpoint_;
    boost::asio::steady_timer retry_timer_;
    // One timer for the deadlines of all the connections, none per connection.
    boost::asio::steady_timer deadline_timer_;
    std::shared_ptr<body_budget> budget_;
    // Connections hold it weakly: what waits in it holds them.
    const std::shared_ptr<request_queue> queue_;
    std::list<std::weak_ptr<connection>> connections_;
    // Guards the connection list and the acceptor; a connection's lock may be taken inside it;
    // rank 10 in src/THREADS.md.
    mutable boost::recursive_mutex lock_;
    std::promise<void> gone_;
};

server::server(const std::string& address, const std::string& port, std::shared_ptr<request_handler_base> handler,
               std::shared_ptr<boost::asio::io_service> loop, unsigned port_id_, server_limits limits)
    : port_id(port_id_),
      loop_(std::move(loop)),
      listener_(std::make_shared<listener>(port_id, loop_, handler, limits)) {
    auto& l = *listener_;
    for (int attempt = limits::server_bind_attempts - 1; attempt >= 0; --attempt) {
        try {
            lock_type guard(l.lock_);
            boost::system::error_code ec;
            tcp::resolver resolver(*loop_);
            auto results = resolver.resolve(address, port, tcp::resolver::address_configured, ec);
            check(ec, "resolve");
            if (results.empty()) check(boost::asio::error::host_not_found, "resolve");
            const tcp::endpoint endpoint = *results.begin();
            l.acceptor_.open(endpoint.protocol(), ec);
            check(ec, "open");
            l.acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
            check(ec, "set_option");
            l.acceptor_.bind(endpoint, ec);
            check(ec, "bind");
            l.acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
            check(ec, "listen");
            // Accepts beyond the first of a completion only take clients already waiting.
            l.acceptor_.non_blocking(true, ec);
            check(ec, "set_option");
            // Asked for with every description served: taken once, not a system call each.
            l.endpoint_ = l.acceptor_.local_endpoint(ec);
            check(ec, "local_endpoint");
            l.start_accept();
            l.schedule_deadlines();
            return;
        } catch (const boost::system::system_error& e) {
            if (e.code().category() == boost::system::system_category() && e.code().value() == EADDRINUSE &&
                attempt > 0) {
                RV_LOG(4, "[%i] httprtsp::server(%s:%s) \"%s\"; -> we'll try again later...\n", attempt,
                       address.c_str(), port.c_str(), e.code().message().c_str());
                {
                    lock_type guard(l.lock_);
                    boost::system::error_code ignored;
                    l.acceptor_.close(ignored);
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
    // The aborted accept and retry completions own the listener; the server ends when
    // they have run. A loop that no longer runs, or this very thread, cannot run them:
    // then they release the listener whenever the loop goes.
    auto gone = listener_->gone();
    listener_.reset();
    if (!loop_->stopped() && !loop_->get_executor().running_in_this_thread() &&
        gone.wait_for(limits::connection_stop_wait) != std::future_status::ready)
        RV_LOG(4, "httprtsp::server: completions still pending at destruction\n");
}

void server::stop() {
    if (listener_->close()) stop_connections();
}

void server::stop_connections() {
    // Waiting makes sense only while other threads run the loop's completions.
    const bool can_wait = !loop_->stopped() && !loop_->get_executor().running_in_this_thread();
    for (auto& w : listener_->connections()) {
        auto c = w.lock();
        if (!c) continue;
        c->stop(boost::system::error_code(ESHUTDOWN, boost::system::system_category()));
        if (can_wait) c->wait_idle(limits::connection_stop_wait);
    }
}

tcp::endpoint server::local_endpoint() const {
    lock_type l(listener_->lock_);
    // A closed acceptor throws as before.
    if (!listener_->acceptor_.is_open()) return listener_->acceptor_.local_endpoint();
    return listener_->endpoint_;
}

std::size_t server::buffered_body_bytes() const { return listener_->budget_->used(); }

}  // namespace httprtsp
