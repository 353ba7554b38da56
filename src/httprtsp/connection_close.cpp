// How a connection ends: a malformed message refused, the close that waits for the queue
// to be written, the linger that lets a peer still sending read our last message, a
// WebSocket ended with its close frame, and the stop that tells the waiting senders and the
// handler; with the socket's open state and the wait for pending operations to finish.
#include "httprtsp/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "httprtsp/connection_internal.h"
#include "httprtsp/header.h"
#include "tools/log.h"

namespace httprtsp {

using namespace connection_detail;

namespace {

// Peer bytes for a log line: printable ASCII kept, everything else escaped, cut short.
std::string escaped(const char* data, std::size_t size) {
    std::string out;
    const std::size_t shown = std::min<std::size_t>(size, 256);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 32 && c < 127 && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (shown < size) out += "...";
    return out;
}

}  // namespace

void connection::handle_parse_failure(const std::shared_ptr<message>& partial, int status, const char* rest,
                                      std::size_t rest_size) {
    RV_LOG_LIMITED(3, "error while parsing the request\n");
    const std::string bad = escaped(rest, rest_size);
    boost::system::error_code ignored;
    boost::asio::ip::tcp::endpoint peer;
    {
        lock_type l(lock_);  // a stop may be closing the socket on another thread
        peer = socket_.remote_endpoint(ignored);
    }
    RV_LOG_CAT_LIMITED(cat, 6, "received bad http/rtsp message: %s from %s:%d", bad.c_str(),
                       peer.address().to_string().c_str(), static_cast<int>(peer.port()));
    if (closed()) return;
    try {
        std::shared_ptr<reply> r;
        if (auto head = std::dynamic_pointer_cast<const request>(partial))
            if (handler_ && !head->uri.empty()) r = handler_->refusal(*head, status);
        const std::string protocol = partial ? httprtsp_message_format::answer_version(partial->protocol) : "HTTP/1.0";
        if (r) {
            r->protocol = protocol;
            // Nothing more is read from this connection: the reply says so.
            if (protocol.rfind("HTTP/", 0) == 0) {
                r->erase_header(header::connection);
                r->add_header(header::connection, header::close);
            }
        } else {
            r = std::make_shared<reply>();
            r->protocol = protocol;
            r->status(static_cast<reply::status_type>(status), true);
        }
        {
            lock_type l(lock_);
            linger_on_close_ = true;
        }
        send_message(r);
    } catch (...) {
    }
    close_after_drain();
}

// What is queued (the answers to earlier pipelined requests, then the refusal) is still
// written in full; closing at once would cut it.
void connection::close_after_drain() {
    boost::system::error_code ec;
    {
        lock_type l(lock_);
        if (!socket_.is_open()) return;
        closing_ = true;
        if (!outbound_queue_.empty()) return;
        ec = end_error_;
    }
    finish_closing(ec);
}

void connection::finish_closing(const boost::system::error_code& ec) {
    {
        lock_type l(lock_);
        // Both the last write's completion and the close that waited for it come here: the
        // linger the first began ends by itself.
        if (lingering_) return;
        if (linger_on_close_ && socket_.is_open()) {
            linger_on_close_ = false;
            closing_ = true;
            lingering_ = true;
            linger_until_ = (std::chrono::steady_clock::now() + limits::http_linger_time).time_since_epoch().count();
            boost::system::error_code ignored;
            socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
            ++pending_operations_;
            auto self = shared_from_this();
            socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                               [self](const boost::system::error_code& e) { self->handle_linger(e); });
            return;
        }
    }
    stop(ec);
}

// Reads and drops what the peer still sends after the refusal, a few reads per turn so
// that a fast sender does not hold the thread; ends at the peer's end, or past the bounds.
void connection::handle_linger(const boost::system::error_code& ec) {
    CAutoDecrementAtDestroy guard(*this);
    constexpr int reads_per_turn = 16;
    bool done = ec.value() != 0;
    if (!done) {
        lock_type l(lock_);
        if (!socket_.is_open()) return;
        read_buffer buffer;
        for (int i = 0; i < reads_per_turn && !done; ++i) {
            const ssize_t n = ::recv(socket_.native_handle(), buffer.data(), read_buffer::size, MSG_DONTWAIT);
            if (n > 0) {
                linger_bytes_ += static_cast<std::size_t>(n);
                done = linger_bytes_ > limits::http_linger_max_bytes;
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                done = true;  // the peer's end, or its reset
            } else if (errno != EINTR) {
                break;
            }
        }
        done = done || now_ticks() > linger_until_.load();
        if (!done) {
            ++pending_operations_;
            auto self = shared_from_this();
            socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                               [self](const boost::system::error_code& e) { self->handle_linger(e); });
            return;
        }
    }
    if (ec == boost::asio::error::operation_aborted) return;  // stopped meanwhile
    stop(end_error());
}

// A pong, written between the handler's messages.
void connection::send_answer(std::shared_ptr<const message> answer) {
    try {
        send_message(std::move(answer));
    } catch (const boost::system::system_error&) {
        // Closed meanwhile.
    }
}

// The WebSocket session ends with the close frame (the peer's code echoed, or the code of
// its fault) once what is queued before it is out. The handler is then told, as when a
// peer closes its socket: a client record must not keep the connection.
void connection::end_websocket(std::shared_ptr<const message> close_frame, bool closed_by_peer) {
    if (!closed_by_peer)
        RV_LOG_CAT_LIMITED(cat, 6, "websocket of %s ended: protocol failure", remote_addr_to_string().c_str());
    {
        lock_type l(lock_);
        end_error_ = closed_by_peer ? boost::system::error_code(boost::asio::error::eof)
                                    : boost::system::error_code(EPROTO, boost::system::system_category());
        // The peer may still be sending (the rest of a message over the limit): closing
        // with its bytes unread resets the connection, and the reset can overtake our
        // close frame, so the peer would never learn the code.
        if (!closed_by_peer) linger_on_close_ = true;
    }
    send_answer(std::move(close_frame));
    close_after_drain();
}

void connection::close() { stop(boost::system::error_code(0, boost::system::system_category())); }

void connection::stop(const boost::system::error_code& ec) {
    std::list<std::shared_ptr<reply_placeholder>> waiting;
    {
        lock_type l(lock_);
        if (!socket_.is_open()) return;
        try {
            socket_.cancel();
        } catch (const std::runtime_error& e) {
            RV_LOG(3, "runtime error while handling 'cancel': %s\n", e.what());
        } catch (...) {
            RV_LOG(3, "exception not handled\n");
        }
        try {
            socket_.close();
        } catch (const std::runtime_error& e) {
            RV_LOG(3, "runtime error while handling 'close': %s\n", e.what());
        } catch (...) {
            RV_LOG(3, "exception not handled\n");
        }
        waiting.swap(waiting_replies_);
        requests_held_ = read_held_ = false;
        held_bytes_.clear();
        if (outbound_queue_.size() > 1) {
            outbound_queue_.resize(1);
            queued_bytes_ = outbound_queue_.front().bytes;
        }
        if (!outbound_queue_.empty()) outbound_queue_.front().written = nullptr;
        // A paused reader runs no more; what its body under construction holds goes back.
        if (read_paused_) format_->reset();
        read_paused_ = false;
    }
    // Waiting senders and the handler are told without the lock held.
    for (auto& p : waiting) {
        if (p->discard || p->settled.exchange(true)) continue;
        try {
            if (p->callback)
                p->callback(nullptr);
            else if (!ec)
                p->promise.set_value(nullptr);
            else
                p->promise.set_exception(boost::system::system_error(ec));
        } catch (const std::runtime_error& e) {
            RV_LOG(3, "runtime error while handling 'promise/callback' request: %s\n", e.what());
        } catch (...) {
            RV_LOG(3, "exception not handled\n");
        }
    }
    if (ec) {
        try {
            handler_->handle_request(shared_from_this(), nullptr);
        } catch (const std::runtime_error& e) {
            RV_LOG(3, "runtime error while handling 'close' request: %s\n", e.what());
        } catch (...) {
            RV_LOG(3, "exception not handled\n");
        }
    }
}

boost::system::error_code connection::end_error() const {
    lock_type l(lock_);
    return end_error_;
}

bool connection::closed() const {
    lock_type l(lock_);
    return !socket_.is_open();
}

void connection::open_socket(const boost::asio::ip::tcp& protocol, boost::system::error_code& ec) {
    lock_type l(lock_);
    boost::system::error_code ignored;
    socket_.close(ignored);
    socket_.open(protocol, ec);
}

void connection::close_socket() {
    lock_type l(lock_);
    boost::system::error_code ignored;
    socket_.close(ignored);
}

bool connection::wait_idle(std::chrono::milliseconds timeout) const {
    lock_type l(lock_);
    return idle_.wait_for(l, timeout, [this] { return pending_operations_.load() == 0; });
}

}  // namespace httprtsp
