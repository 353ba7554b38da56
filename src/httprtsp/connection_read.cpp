// The read path: the first bytes of each read, feeding the format, handing each request to
// the handler or to the server's queue, holding later requests while a reply is still being
// queued piece by piece, and the deadlines a server's timer checks against what is read.
#include "httprtsp/connection.h"

#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "httprtsp/connection_internal.h"
#include "httprtsp/request_queue.h"
#include "tools/log.h"

namespace httprtsp {

using namespace connection_detail;

namespace {

// The interim answer to "Expect: 100-continue"; no reply of the status table.
class continue_reply : public message {
public:
    buffers to_buffers() const override { return {boost::asio::buffer(text)}; }
    std::string to_string() const override { return "interim reply 100 Continue"; }
    static const std::string text;
};
const std::string continue_reply::text = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

namespace connection_detail {

thread_local std::unique_ptr<char[]> read_buffer::shared_;
thread_local bool read_buffer::in_use_ = false;

thread_local const connection* answering_head = nullptr;

}  // namespace connection_detail

// On the read path, after bytes were fed: where the message being read stands, for the
// deadlines a server checks from its own timer.
void connection::note_progress(const message_format& format, bool completed) {
    const auto phase = format.reading_phase();
    const std::int64_t now = now_ticks();
    if (completed || phase != reading_phase_.load()) {
        phase_since_ = now;
        reading_phase_ = phase;
    }
    body_bytes_ = format.body_received();
    last_read_ = now;
}

bool connection::check_deadlines(std::chrono::steady_clock::time_point now, const read_deadlines& d) {
    const auto phase = reading_phase_.load();
    if (closed()) return false;
    if (lingering_) {
        if (now.time_since_epoch().count() <= linger_until_.load()) return false;
        stop(end_error());
        return true;
    }
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto at = [](std::int64_t ticks) {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
    };
    auto in_phase = duration_cast<milliseconds>(now - at(phase_since_.load()));
    const char* why = nullptr;
    if (phase == message_format::phase::idle) {
        {
            // Someone waits on it, or it waits on someone: not idle.
            lock_type l(lock_);
            if (mode_ != http_rtsp_mode || rtsp_ || unanswered_ > 0 || !outbound_queue_.empty() ||
                !waiting_replies_.empty() || requests_held_ || closing_)
                return false;
        }
        in_phase = duration_cast<milliseconds>(now - last_activity());
        if (in_phase <= d.idle) return false;
        why = "idle keep-alive connection";
    } else if (phase == message_format::phase::head) {
        if (in_phase > d.header) why = "header not complete in time";
    } else if (now - at(last_read_.load()) > d.body_idle) {
        why = "body stalled";
    } else if (in_phase > d.body_grace &&
               static_cast<double>(body_bytes_.load()) < static_cast<double>(d.body_min_rate) * in_phase.count() / 1000.0) {
        why = "body too slow";
    }
    if (!why) return false;
    RV_LOG_CAT_LIMITED(cat, 4, "closing %s->%s: %s (%lld ms)", local_addr_to_string().c_str(),
                       remote_addr_to_string().c_str(), why, static_cast<long long>(in_phase.count()));
    stop(boost::system::error_code(ETIMEDOUT, boost::system::system_category()));
    return true;
}

// A read into the connection's first_bytes rather than a wait for readability followed by
// a read: one completion per request instead of two.
void connection::start_read() {
    lock_type l(lock_);
    ++pending_operations_;
    auto self = shared_from_this();
    socket_.async_read_some(boost::asio::buffer(first_bytes_),
                            [self](const boost::system::error_code& ec, std::size_t n) { self->handle_first_bytes(ec, n); });
}

void connection::handle_first_bytes(const boost::system::error_code& ec, std::size_t first) {
    read_buffer buffer;
    std::size_t bytes = 0;
    if (!ec) {
        std::memcpy(buffer.data(), first_bytes_.data(), first);
        bytes = first;
        if (first == first_bytes_.size()) {
            // More may be waiting: what the socket holds now, up to the thread's buffer. An
            // end or error found here shows again on the next read.
            lock_type l(lock_);
            boost::system::error_code more_ec;
            if (socket_.is_open())
                bytes += socket_.read_some(boost::asio::buffer(buffer.data() + first, read_buffer::size - first), more_ec);
        }
    }
    handle_read(ec, buffer.data(), bytes);
}

void connection::handle_read(const boost::system::error_code& ec, const char* data, std::size_t bytes) {
    CAutoDecrementAtDestroy guard(*this);
    if (bytes) touch();
    if (!ec) {
        dispatch_and_read(data, bytes);
        return;
    }
    feed(data, bytes);
    // A peer that resets or goes away, and a read cancelled by our own close, are the
    // normal ends of a connection: noted for debugging, not errors. Any peer can cause
    // them at will, so each kind is bounded in the log.
    if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::connection_reset ||
        ec == boost::asio::error::connection_aborted || ec == boost::asio::error::broken_pipe) {
        RV_LOG_LIMITED(7, "error %i, (%s->%s) %s; %s\n", ec.value(), local_addr_to_string().c_str(),
                       remote_addr_to_string().c_str(), used_by_cometd ? "Used by CometD" : "", ec.message().c_str());
    } else if (ec != boost::asio::error::eof) {
        RV_LOG_LIMITED(3, "error %i, (%s->%s) %s; %s\n", ec.value(), local_addr_to_string().c_str(),
                       remote_addr_to_string().c_str(), used_by_cometd ? "Used by CometD" : "", ec.message().c_str());
    }
    if (ec == boost::asio::error::operation_aborted) {
        lock_type l(lock_);
        if (socket_.is_open() && !closing_) {
            start_read();
            return;
        }
    } else {
        stop(ec);
    }
    // Reading is over; a body cut short gives its room back to the server's budget now,
    // not when the last holder of the connection lets it go.
    format_->reset();
}

// Feeds the bytes to the format (a byte, or a payload's run at once) and handles every
// message they complete. Returns how many were used: fewer than size when a request held
// the later ones.
std::size_t connection::feed(const char* data, std::size_t size) {
    bool completed = false;
    for (std::size_t i = 0; i < size; ++i) {
        // The format may change while a request is dispatched (WebSocket upgrade); only
        // this read path replaces it, so it is looked up again for every step.
        message_format* format = format_.get();
        std::size_t used = 1;
        boost::logic::tribool r = format->consume_some(data + i, size - i, used);
        i += used - 1;  // i is the last byte taken from here on
        if (boost::logic::indeterminate(r)) {
            if (format->answer) send_answer(std::move(format->answer));
            continue;
        }
        std::shared_ptr<message> msg = std::move(format->msg);
        const int status = format->failure_status;
        auto answer = std::move(format->answer);
        const bool closed_by_peer = format->closed_by_peer;
        format->reset();
        completed = true;
        if (!r) {
            // Nothing after a malformed message can be read reliably.
            if (answer)
                end_websocket(std::move(answer), closed_by_peer);
            else
                handle_parse_failure(msg, status, data + i + 1, size - i - 1);
            return size;
        }
        if (auto req = std::dynamic_pointer_cast<request>(msg)) {
            completed_request_ = true;
            handle_request(std::move(req));
            lock_type l(lock_);
            if (requests_held_ || deferred_) {
                note_progress(*format_, true);
                return i + 1;
            }
        } else if (auto rep = std::dynamic_pointer_cast<reply>(msg)) {
            handle_reply(std::move(rep));
        }
    }
    // A request whose body is still to come and that waits to be told to send it. A handler
    // may have switched the format (WebSocket upgrade) meanwhile: read it under the lock.
    std::shared_ptr<message_format> format;
    {
        lock_type l(lock_);
        format = format_;
    }
    if (size) note_progress(*format, completed);
    if (format->continue_expected) {
        format->continue_expected = false;
        try {
            send_message(std::make_shared<continue_reply>());
        } catch (const boost::system::system_error&) {
        }
    }
    return size;
}

// Handles the bytes, then reads on; while requests are held the rest is kept instead.
void connection::dispatch_and_read(const char* data, std::size_t size) {
    std::size_t used = 0;
    for (;;) {
        {
            lock_type l(lock_);
            if (closing_) return;
            if ((requests_held_ || deferred_) && socket_.is_open()) {
                held_bytes_.assign(data + used, size - used);
                read_held_ = true;
                return;
            }
            if (used >= size) {
                if (!socket_.is_open()) {
                    format_->reset();  // stopped while the bytes were handled: reading is over
                    return;
                }
                if (queued_bytes_ > limits::http_max_queued_bytes) {
                    read_paused_ = true;  // the peer sends but does not read: wait for the queue to drain
                    return;
                }
                start_read();
                return;
            }
        }
        used += feed(data + used, size - used);
    }
}

void connection::hold_requests() {
    lock_type l(lock_);
    requests_held_ = true;
}

void connection::release_requests() {
    std::string rest;
    {
        lock_type l(lock_);
        if (!requests_held_) return;
        requests_held_ = false;
        if (!read_held_ || !socket_.is_open()) return;
        read_held_ = false;
        rest.swap(held_bytes_);
        ++pending_operations_;
    }
    // Posted: the caller may be in the middle of another request's reply.
    auto self = shared_from_this();
    boost::asio::post(*loop_, [self, rest = std::move(rest)] {
        CAutoDecrementAtDestroy guard(*self);
        self->dispatch_and_read(rest.data(), rest.size());
    });
}

void connection::handle_request(std::shared_ptr<request> req) {
    try {
        {
            lock_type l(lock_);
            if (!socket_.is_open()) return;
            req->local_endpoint = {boost::asio::ip::address_v4(local_address_), local_port_};
            req->remote_endpoint = {boost::asio::ip::address_v4(remote_address_), remote_port_};
            if (mode_ == websocket_mode) {
                req->uri = websocket_path_;
            } else {
                ++unanswered_;
                if (req->protocol.rfind("RTSP/", 0) == 0) rtsp_ = true;
                // Queued under the lock: the queue's drain, on another thread, finds
                // deferred_ set when it comes to the request.
                auto queue = queue_.lock();
                if (queue && queue->defer(shared_from_this(), req)) {
                    deferred_ = true;
                    ++pending_operations_;
                    return;
                }
            }
        }
    } catch (const std::exception& e) {
        RV_LOG_CAT(cat, 3, "an exception was thrown: %s", e.what());
        close();
        return;
    }
    dispatch_request(req);
}

void connection::handle_deferred(std::shared_ptr<request> req) {
    CAutoDecrementAtDestroy guard(*this);
    bool open;
    {
        lock_type l(lock_);
        open = socket_.is_open();
    }
    if (open) dispatch_request(req);
    std::string rest;
    {
        lock_type l(lock_);
        deferred_ = false;
        // Held by the handler (a body queued piece by piece): its release reads on. Not
        // held yet: the reading thread has not come to look and reads on itself.
        if (requests_held_ || !read_held_ || !socket_.is_open()) return;
        read_held_ = false;
        rest.swap(held_bytes_);
    }
    dispatch_and_read(rest.data(), rest.size());
}

connection::head_answer_scope::head_answer_scope(const connection& c, const request& req) : saved_(answering_head) {
    if (req.method == "HEAD" && req.protocol.rfind("HTTP/", 0) == 0) answering_head = &c;
}

connection::head_answer_scope::~head_answer_scope() { answering_head = saved_; }

void connection::dispatch_request(const std::shared_ptr<request>& req) {
    bool answer_500 = false;
    // A reply to a HEAD carries no body, also when its endpoint made it without the
    // request (a Bayeux batch): send_message strips what is sent while it is handled.
    head_answer_scope scope(*this, *req);
    try {
        handler_->handle_request(shared_from_this(), req);
    } catch (const boost::system::system_error& e) {
        RV_LOG_CAT(cat, 3, "boost exception while handling request: %s", e.what());
        answer_500 = e.code().value() != ECONNRESET;
    } catch (const std::exception& e) {
        RV_LOG_CAT(cat, 3, "exception while handling request: %s", e.what());
        answer_500 = true;
    } catch (...) {
        RV_LOG_CAT(cat, 3, "non-standard exception while handling a request");
        answer_500 = true;
    }
    if (answer_500) {
        try {
            auto r = std::make_shared<reply>(*req);
            r->status(reply::internal_server_error, true);
            send_message(r);
        } catch (...) {
        }
    }
}

}  // namespace httprtsp
