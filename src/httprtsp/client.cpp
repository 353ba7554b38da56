#include "httprtsp/client.h"

#include <atomic>
#include <iostream>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "tools/limits.h"
#include "tools/log.h"

namespace httprtsp {

namespace limits = tools::limits;
using boost::asio::ip::tcp;
using connected_fn = std::function<void(const boost::system::error_code&, std::shared_ptr<connection>)>;

namespace {

// Shared between a waiting call and its deadline: the expiry sets the flag only while
// the call is still running, on the connection the call uses.
struct deadline_state {
    // Rank 15 in src/THREADS.md.
    std::mutex lock;
    bool done = false;
    bool expired = false;
    std::shared_ptr<connection> conn;
};

// One callback-form request with a deadline: whichever comes first (the reply, a
// failure, the deadline) runs the callback; the others find it gone.
// Locking: lock guards callback and keep; the timer is touched by the caller before
// anything can finish the call and afterwards only by the one finish that runs.
class pending_call {
public:
    pending_call(boost::asio::io_service& loop, client::reply_callback callback, std::shared_ptr<const void> keep)
        : timer(loop), callback_(std::move(callback)), keep_(std::move(keep)) {}

    void finish(std::shared_ptr<const reply> r) {
        client::reply_callback callback;
        std::shared_ptr<const void> keep;
        if (!take(callback, keep)) return;
        boost::system::error_code ignored;
        timer.cancel(ignored);
        try {
            if (callback) callback(std::move(r));
        } catch (const std::exception& e) {
            RV_LOG_CAT("httprtsp_category", 3, "exception while handling reply: %s", e.what());
        } catch (...) {
            RV_LOG_CAT("httprtsp_category", 3, "non-standard exception while handling reply");
        }
        // keep (the client, when it is shared) goes last, after its callback.
    }

    // The loop was shut down with the call unfinished (its threads joined, its handlers
    // destroyed unrun): the callback is let go of unrun, as the loop's own handlers are, and
    // so is the client. Otherwise the connection's waiting request would keep the call, the
    // call the client and the client the connection, its socket and the loop, for ever.
    void drop() {
        client::reply_callback callback;
        std::shared_ptr<const void> keep;
        if (!take(callback, keep)) return;
        callback = nullptr;
    }

    boost::asio::steady_timer timer;

private:
    // The callback and the client, once: false when the call already finished or was dropped.
    bool take(client::reply_callback& callback, std::shared_ptr<const void>& keep) {
        std::lock_guard<std::mutex> l(lock_);
        if (done_) return false;
        done_ = true;
        callback.swap(callback_);
        keep.swap(keep_);
        return true;
    }

    // Rank 15 in src/THREADS.md.
    std::mutex lock_;
    bool done_ = false;
    client::reply_callback callback_;
    std::shared_ptr<const void> keep_;  // the client while the call runs
};

// Travels with the deadline's wait, which every unfinished call has on the loop: destroyed
// without the wait having run, it drops the call.
class drop_unrun {
public:
    explicit drop_unrun(std::shared_ptr<pending_call> call) : call_(std::move(call)) {}
    ~drop_unrun() { call_->drop(); }  // a no-op once the call finished
    drop_unrun(const drop_unrun&) = delete;
    drop_unrun& operator=(const drop_unrun&) = delete;

private:
    const std::shared_ptr<pending_call> call_;
};

}  // namespace

// The client's state. Asynchronous steps hold it through a shared pointer; it holds the
// loop only weakly, since a step queued on the loop holds it (owning the loop from here
// would keep both for ever once the loop stopped running).
class client::core : public std::enable_shared_from_this<client::core> {
public:
    core(const std::string& host, const std::string& port, std::shared_ptr<request_handler_base> handler,
         const std::shared_ptr<boost::asio::io_service>& loop, unsigned port_id)
        : port_id_(port_id), host_(host), port_(port), loop_(loop), handler_(std::move(handler)), resolver_(*loop) {}

    std::shared_ptr<boost::asio::io_service> loop() const {
        auto l = loop_.lock();
        if (!l) throw boost::system::system_error(boost::asio::error::shut_down, "event loop gone");
        return l;
    }

    // The connection is read from other threads (get_connection: a sink's state saved
    // under the device mutex while a browse answer connects on the loop), so it is only
    // read and replaced under connection_lock_, a leaf: nothing else is taken inside it,
    // and a connection is never called while it is held.
    std::shared_ptr<connection> current() const {
        std::lock_guard<std::mutex> l(connection_lock_);
        return connection_;
    }
    // The previous connection, now replaced by conn (empty to drop it).
    std::shared_ptr<connection> replace(std::shared_ptr<connection> conn) {
        std::lock_guard<std::mutex> l(connection_lock_);
        connection_.swap(conn);
        return conn;
    }

    void connect() {
        if (auto open = current(); open && !open->closed()) return;
        auto loop = this->loop();
        tcp::resolver resolver(*loop);
        boost::system::error_code ec;
        auto endpoints = resolver.resolve(host_, port_, tcp::resolver::address_configured, ec);
        if (ec) throw boost::system::system_error(ec, "resolve");
        auto conn = std::make_shared<connection>(port_id_, loop, handler_);
        conn->set_max_body(max_body_);
        replace(conn);
        ec = boost::asio::error::host_not_found;
        for (const auto& entry : endpoints) {
            conn->open_socket(entry.endpoint().protocol(), ec);
            if (!ec) conn->socket().connect(entry.endpoint(), ec);
            if (!ec) break;
        }
        if (ec) {
            conn->close_socket();  // a failed connect leaves it open
            RV_LOG(3, "connect error: %s\n", ec.message().c_str());
            throw boost::system::system_error(ec);
        }
        conn->start(true);
    }

    // done gets the connected connection; with report_abort an aborted resolve reaches
    // done as well (its error), otherwise it calls nothing.
    void connect_async(connected_fn done, bool report_abort) {
        if (auto open = current(); open && !open->closed()) {
            done(boost::system::error_code(), std::move(open));
            return;
        }
        auto conn = std::make_shared<connection>(port_id_, loop(), handler_);
        conn->set_max_body(max_body_);
        replace(conn);
        resolver_.cancel();
        auto self = shared_from_this();
        resolver_.async_resolve(host_, port_, tcp::resolver::address_configured,
                                [self, conn, done, report_abort](const boost::system::error_code& ec,
                                                           tcp::resolver::results_type results) {
                                    if (ec == boost::asio::error::operation_aborted) {
                                        RV_LOG(6, "Resolve aborted %i: %s.\n", ec.value(), ec.message().c_str());
                                        if (report_abort) done(ec, nullptr);
                                        return;
                                    }
                                    if (ec) {
                                        RV_LOG(3, "Resolve error %i: %s.\n", ec.value(), ec.message().c_str());
                                        done(ec, nullptr);
                                        return;
                                    }
                                    RV_LOG(6, "Resolved. Now connect...\n");
                                    try_connect(conn, results, results.begin(), done);
                                });
    }

    static void try_connect(std::shared_ptr<connection> conn, tcp::resolver::results_type endpoints,
                            tcp::resolver::results_type::const_iterator next, connected_fn done) {
        if (next == endpoints.end()) {
            auto ec = boost::asio::error::host_not_found;
            RV_LOG(3, "connect error %s.\n", boost::system::error_code(ec).message().c_str());
            done(ec, nullptr);
            return;
        }
        const tcp::endpoint endpoint = next->endpoint();
        // Opened here, not by async_connect: the connection's lock guards its open state.
        boost::system::error_code opened;
        conn->open_socket(endpoint.protocol(), opened);
        if (opened) {
            RV_LOG(3, "connect error %s.\n", opened.message().c_str());
            done(opened, nullptr);
            return;
        }
        conn->socket().async_connect(endpoint, [conn, endpoints, next, done](const boost::system::error_code& ec) {
            if (!ec) {
                RV_LOG(6, "Connected. Start connection...\n");
                conn->start(true);
                done(ec, conn);
                return;
            }
            auto after = std::next(next);
            conn->close_socket();
            if (after != endpoints.end() && ec != boost::asio::error::operation_aborted) {
                try_connect(conn, endpoints, after, done);
                return;
            }
            RV_LOG(3, "connect error %s.\n", ec.message().c_str());
            done(ec, nullptr);
        });
    }

    const unsigned port_id_;
    const std::string host_;
    const std::string port_;
    std::weak_ptr<boost::asio::io_service> loop_;
    std::shared_ptr<request_handler_base> handler_;
    tcp::resolver resolver_;
    std::atomic<std::size_t> max_body_{0};  // for the connections made from now on

private:
    // Rank 14 in src/THREADS.md, nothing inside.
    mutable std::mutex connection_lock_;
    std::shared_ptr<connection> connection_;  // guarded by connection_lock_
};

client::client(const std::string& host, const std::string& port, std::shared_ptr<request_handler_base> handler,
               std::shared_ptr<boost::asio::io_service> loop, unsigned port_id_)
    : port_id(port_id_), core_(std::make_shared<core>(host, port, std::move(handler), loop, port_id_)) {}

client::~client() {
    try {
        disconnect();
        core_->resolver_.cancel();
    } catch (...) {
    }
}

void client::connect() { core_->connect(); }

void client::connect_async(std::function<void(const boost::system::error_code&)> done) {
    core_->connect_async([done](const boost::system::error_code& ec, std::shared_ptr<connection>) { done(ec); },
                         false);
}

std::shared_ptr<connection> client::get_connection() const { return core_->current(); }

void client::limit_body(std::size_t bytes) { core_->max_body_ = bytes; }

// An HTTP/1.1 request names the host it is for; one made without goes with ours.
std::shared_ptr<const request> client::with_host(std::shared_ptr<const request> req) const {
    if (!req || req->protocol != "HTTP/1.1" || req->find_header("Host") != req->headers.end()) return req;
    auto named = std::make_shared<request>(*req);
    named->add_header("Host", core_->port_ == "80" ? core_->host_ : core_->host_ + ":" + core_->port_);
    return named;
}

std::shared_ptr<reply> client::issue_request(std::shared_ptr<const request> req) {
    req = with_host(std::move(req));
    // Every waiting call has its deadline: a peer that accepts and then stays silent
    // must not block the caller.
    auto state = std::make_shared<deadline_state>();
    boost::asio::steady_timer deadline(*core_->loop());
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
    auto conn = core_->current();
    if (!conn) return finish(nullptr);  // disconnected meanwhile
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
    req = with_host(std::move(req));
    connect();
    auto conn = core_->current();
    if (!conn) throw boost::system::system_error(boost::asio::error::not_connected, "disconnected");
    conn->issue_request(std::move(req), callback);
}

void client::issue_request_async(std::shared_ptr<const request> req, const reply_callback& callback) {
    req = with_host(std::move(req));
    core_->connect_async(
        [req, callback](const boost::system::error_code& ec, std::shared_ptr<connection> conn) {
            if (ec) {
                RV_LOG(3, "connect_async failed.\n");
                callback(nullptr);
                return;
            }
            try {
                conn->issue_request(req, callback);
            } catch (const std::exception&) {
                RV_LOG(3, "connect_async failed.\n");
                callback(nullptr);
            }
        },
        false);
}

void client::issue_request_async(std::shared_ptr<const request> req, std::chrono::milliseconds timeout,
                                 const reply_callback& callback) {
    req = with_host(std::move(req));
    auto call = std::make_shared<pending_call>(*core_->loop(), callback, weak_from_this().lock());
    call->timer.expires_after(timeout);
    auto unrun = std::make_shared<drop_unrun>(call);
    call->timer.async_wait([call, unrun](const boost::system::error_code& ec) {
        if (!ec) call->finish(nullptr);
    });
    core_->connect_async(
        [req, call](const boost::system::error_code& ec, std::shared_ptr<connection> conn) {
            if (ec) {
                RV_LOG(3, "connect_async failed.\n");
                call->finish(nullptr);
                return;
            }
            try {
                // A reply after the deadline still takes its place in the reply order and
                // is dropped here.
                conn->issue_request(req, [call](std::shared_ptr<const reply> r) { call->finish(std::move(r)); });
            } catch (const std::exception&) {
                RV_LOG(3, "connect_async failed.\n");
                call->finish(nullptr);
            }
        },
        true);
}

void client::disconnect() {
    if (auto conn = core_->replace(nullptr)) conn->close();
}

}  // namespace httprtsp
