#include "httprtsp/connection.h"

#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include <boost/asio/post.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/exceptions.hpp>
#include <tomcrypt.h>

#include "httprtsp/header.h"
#include "httprtsp/request_queue.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace httprtsp {

namespace limits = tools::limits;
using lock_type = boost::unique_lock<connection_mutex>;

namespace {

const char* const cat = "httprtsp_category";

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::string addr_text(std::uint32_t address, std::uint16_t port) {
    return boost::asio::ip::address_v4(address).to_string() + ":" + std::to_string(port);
}

bool icontains(const std::string& text, const std::string& word) {
    return message::lower(text).find(message::lower(word)) != std::string::npos;
}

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

// The interim answer to "Expect: 100-continue"; no reply of the status table.
class continue_reply : public message {
public:
    buffers to_buffers() const override { return {boost::asio::buffer(text)}; }
    std::string to_string() const override { return "interim reply 100 Continue"; }
    static const std::string text;
};
const std::string continue_reply::text = "HTTP/1.1 100 Continue\r\n\r\n";

// Bytes are read into the reading thread's buffer rather than one per connection, so that
// an idle connection holds only its few first_bytes (the read waiting for the next bytes
// takes those, the rest is read into this). A read nested in another on the same thread
// (a handler running the loop) gets a buffer of its own. The buffer is made at a thread's
// first read: as a thread_local array it was zeroed into every thread of the process at
// its start, two resident pages each, most of them threads that never read.
class read_buffer {
public:
    static constexpr std::size_t size = 8192;  // one read; larger bodies take several
    read_buffer() {
        if (!in_use_) {
            if (!shared_) shared_.reset(new char[size]);
            in_use_ = true;
            data_ = shared_.get();
        } else {
            own_.reset(new char[size]);
            data_ = own_.get();
        }
    }
    ~read_buffer() {
        if (!own_) in_use_ = false;
    }
    read_buffer(const read_buffer&) = delete;
    read_buffer& operator=(const read_buffer&) = delete;
    char* data() const { return data_; }

private:
    static thread_local std::unique_ptr<char[]> shared_;
    static thread_local bool in_use_;
    std::unique_ptr<char[]> own_;
    char* data_ = nullptr;
};
thread_local std::unique_ptr<char[]> read_buffer::shared_;
thread_local bool read_buffer::in_use_ = false;

// Whether a write that raises SIGPIPE leaves the process running: the signal is blocked
// in this thread (the I/O pool's threads block it) or ignored. Asked once per thread; the
// disposition is set once at start-up.
bool sigpipe_harmless() {
    thread_local int known = -1;
    if (known < 0) {
        sigset_t mask;
        struct sigaction action {};
        known = (pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0 && sigismember(&mask, SIGPIPE) == 1) ||
                (sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN);
    }
    return known == 1;
}

// The connection whose HEAD request this thread is handing to its handler, if any.
thread_local const connection* answering_head = nullptr;

std::size_t queued_size(const message& m) {
    std::size_t n = 64 + m.body_size();
    for (const auto& h : m.headers) n += h.first.size() + h.second.size() + 4;
    return n;
}

}  // namespace

connection::CAutoDecrementAtDestroy::~CAutoDecrementAtDestroy() {
    lock_type l(c_.lock_);
    if (--c_.pending_operations_ == 0) c_.idle_.notify_all();
}

connection::connection(unsigned port_id_, std::shared_ptr<boost::asio::io_service> loop,
                       std::shared_ptr<request_handler_base> handler)
    : port_id(port_id_),
      loop_(std::move(loop)),
      socket_(*loop_),
      handler_(std::move(handler)),
      format_(std::make_shared<httprtsp_message_format>()),
      last_activity_(now_ticks()) {}

connection::~connection() {
    try {
        close();
    } catch (...) {
    }
}

void connection::touch() { last_activity_ = now_ticks(); }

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

bool connection::serving() const {
    lock_type l(lock_);
    return mode_ == websocket_mode || unanswered_ > 0;
}

std::chrono::steady_clock::time_point connection::last_activity() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_activity_.load()));
}

bool connection::start(bool record_endpoints) {
    lock_type l(lock_);
    if (record_endpoints) {
        try {
            auto local = socket_.local_endpoint();
            auto remote = socket_.remote_endpoint();
            if (!local.address().is_v4() || !remote.address().is_v4())
                throw std::invalid_argument("not an IPv4 connection");
            local_address_ = local.address().to_v4().to_uint();
            local_port_ = local.port();
            remote_address_ = remote.address().to_v4().to_uint();
            remote_port_ = remote.port();
            format_->budget_address = remote_address_;
        } catch (const boost::system::system_error& e) {
            // A peer that reset its connection before it was started: a normal end.
            if (e.code() == boost::asio::error::not_connected)
                RV_LOG_LIMITED(7, "[%p] connection ended before it started: %s\n", static_cast<void*>(this), e.what());
            else
                RV_LOG_LIMITED(3, "[%p] runtime error while connection::start: %s\n", static_cast<void*>(this), e.what());
            return false;
        } catch (const std::runtime_error& e) {
            RV_LOG_LIMITED(3, "[%p] runtime error while connection::start: %s\n", static_cast<void*>(this), e.what());
            return false;
        } catch (const std::exception& e) {
            RV_LOG_LIMITED(3, "[%p] exception while connection::start: %s\n", static_cast<void*>(this), e.what());
            return false;
        } catch (...) {
            RV_LOG_LIMITED(3, "[%p] unhandled exception while connection::start\n", static_cast<void*>(this));
            return false;
        }
        touch();
        // A message goes out in more than one write when it has more buffers than one
        // system call takes; without this each reply would wait for a delayed ACK.
        boost::system::error_code ignored;
        socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    }
    {
        // Reads after a readiness wait must not block when the bytes are gone meanwhile.
        lock_type l(lock_);
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
    }
    start_read();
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

std::shared_ptr<reply> request_handler_base::refusal(const request&, int) { return nullptr; }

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

void connection::dispatch_request(const std::shared_ptr<request>& req) {
    bool answer_500 = false;
    // A reply to a HEAD carries no body, also when its endpoint made it without the
    // request (a Bayeux batch): send_message strips what is sent while it is handled.
    struct head_scope {
        const connection* saved = answering_head;
        head_scope(const connection* c, bool head) {
            if (head) answering_head = c;
        }
        ~head_scope() { answering_head = saved; }
    } scope(this, req->method == "HEAD" && req->protocol.rfind("HTTP/", 0) == 0);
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

void connection::handle_reply(std::shared_ptr<reply> rep) {
    std::shared_ptr<reply_placeholder> p;
    {
        lock_type l(lock_);
        if (!waiting_replies_.empty()) {
            p = waiting_replies_.front();
            waiting_replies_.pop_front();
        }
    }
    if (!p) {
        RV_LOG_CAT(cat, 3, "handle_read: received unexpected reply");
        return;
    }
    if (p->discard) {
        RV_LOG_CAT(cat, 7, "dropped the reply to a request that was given up or repeated");
        return;
    }
    complete(*p, std::move(rep));
}

void connection::complete(reply_placeholder& p, std::shared_ptr<reply> rep) {
    if (p.settled.exchange(true)) return;
    try {
        if (p.callback)
            p.callback(rep);
        else
            p.promise.set_value(rep);
    } catch (const std::exception& e) {
        RV_LOG_CAT(cat, 3, "exception while handling reply: %s", e.what());
    } catch (...) {
        RV_LOG_CAT(cat, 3, "non-standard exception while handling reply");
    }
}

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

void connection::send_message(std::shared_ptr<const message> msg) { send_message(std::move(msg), nullptr); }

void connection::send_message(std::shared_ptr<const message> msg, std::function<void()> written) {
    lock_type l(lock_);
    enqueue(std::move(msg), std::move(written), false);
}

bool connection::send_message_at_once(std::shared_ptr<const message> msg,
                                      const std::function<std::function<void()>()>& later) {
    lock_type l(lock_);
    if (enqueue(std::move(msg), nullptr, true)) return true;
    // Still queued (its write may have failed already: the completion posted for that
    // waits for this lock, and drops what is set here unrun).
    outbound_queue_.back().written = later();
    return false;
}

bool connection::enqueue(std::shared_ptr<const message> msg, std::function<void()> written, bool at_once) {
    // A closing connection takes nothing more: behind its last message (a refusal, a close
    // frame) a write would fail on the shut sending side and reset the connection before
    // the peer has read that message.
    if (!socket_.is_open() || closing_ || last_queued_)
        throw boost::system::system_error(boost::system::error_code(ECONNRESET, boost::system::system_category()));
    const message& sent = *msg;
    if (answering_head == this && unanswered_ == 1 && typeid(sent) == typeid(reply)) {
        // The one reply awaited on this connection answers the HEAD being handled.
        const auto& whole = static_cast<const reply&>(*msg);
        if (!whole.answers_head && whole.body && !whole.body->empty()) {
            auto head = std::make_shared<reply>(whole);
            head->answers_head = true;
            msg = std::move(head);
        }
    }
    if (unanswered_ > 0 && dynamic_cast<const reply*>(msg.get())) --unanswered_;
    // Only a message after which the connection goes on as before: handle_write has
    // nothing else to do for it.
    at_once = at_once && !closing_ && !read_paused_ && msg->keep_alive() &&
              !(mode_ == websocket_mode && websocket_message_format::ends_session(*msg));
    if (!msg->keep_alive() || (mode_ == websocket_mode && websocket_message_format::ends_session(*msg)))
        last_queued_ = true;
    const std::size_t bytes = queued_size(*msg);
    outbound_queue_.push_back({std::move(msg), std::move(written), bytes});
    queued_bytes_ += bytes;
    if (outbound_queue_.size() != 1) return false;
    if (!start_write(at_once)) return false;
    queued_bytes_ -= bytes;
    outbound_queue_.pop_front();
    if (--pending_operations_ == 0) idle_.notify_all();
    touch();
    return true;
}

bool connection::start_write(bool at_once) {
    // Under the lock, with the message to write at the head of the queue.
    ++pending_operations_;
    const auto& msg = outbound_queue_.front().msg;
    auto buffers = format_->format(msg);
    // Only the message's own buffers can be held; another format's are its own.
    const std::size_t held = mode_ == http_rtsp_mode ? msg->held_from() : buffers.size();
    write_left_.clear();
    write_left_.reserve(buffers.size());
    write_held_ = static_cast<std::size_t>(-1);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        if (i == held) write_held_ = write_left_.size();
        if (buffers[i].size()) write_left_.push_back({const_cast<void*>(buffers[i].data()), buffers[i].size()});
    }
    write_held_ = std::min(write_held_, write_left_.size());
    write_first_ = 0;
    const auto file = mode_ == http_rtsp_mode ? msg->from_file() : message::wire_file{};
    file_fd_ = file.size ? file.fd : -1;
    file_sent_ = 0;
    file_size_ = file.size;
    return write_some(at_once);
}

// Under the lock, for the pending write. Every buffer of the message goes to one gathered
// write while the socket takes it (a generic stream write stops at 16 buffers or 64 KiB a
// call, which split a file's run of chunks into several); waits for room when it is full.
// Buffers the message holds are filled once those before them are in the socket, and go
// in the same segment (the bytes before them are sent with MSG_MORE). A message kept in a
// file goes by sendfile, which hands the socket the file's pages instead of a copy.
// The completion is posted, never run here: the caller holds the lock and may be queueing
// from inside another message's completion. With at_once, a message out in full without
// an error is reported instead (true) and nothing is posted: the caller finishes it.
bool connection::write_some(bool at_once) {
    boost::system::error_code ec;
    const int socket = socket_.native_handle();
    for (;;) {
        ssize_t sent = 0;
        if (write_first_ < write_left_.size()) {
            if (write_first_ == write_held_) {
                write_held_ = write_left_.size();
                if (!outbound_queue_.front().msg->fill_held()) {
                    ec.assign(EIO, boost::system::system_category());
                    break;
                }
            }
            const std::size_t end = write_first_ < write_held_ ? write_held_ : write_left_.size();
            msghdr m{};
            m.msg_iov = write_left_.data() + write_first_;
            m.msg_iovlen = std::min<std::size_t>(end - write_first_, IOV_MAX);
            const int more = end < write_left_.size() || file_fd_ >= 0 ? MSG_MORE : 0;
            sent = ::sendmsg(socket, &m, MSG_NOSIGNAL | MSG_DONTWAIT | more);
            if (sent > 0) {
                std::size_t done = static_cast<std::size_t>(sent);
                while (done > 0) {
                    iovec& v = write_left_[write_first_];
                    const std::size_t take = std::min(done, v.iov_len);
                    v.iov_base = static_cast<char*>(v.iov_base) + take;
                    v.iov_len -= take;
                    done -= take;
                    if (v.iov_len == 0) ++write_first_;
                }
            }
        } else if (file_fd_ >= 0 && file_sent_ < file_size_) {
            // sendfile has no MSG_NOSIGNAL: a peer gone raises SIGPIPE in the writing thread.
            // Where that would end the process, the rest is copied and sent as bytes.
            if (!sigpipe_harmless()) {
                if (!copy_file_rest()) {
                    ec.assign(EIO, boost::system::system_category());
                    break;
                }
                continue;
            }
            off_t offset = static_cast<off_t>(file_sent_);
            sent = ::sendfile(socket, file_fd_, &offset, file_size_ - file_sent_);
            if (sent == 0) {
                ec.assign(EIO, boost::system::system_category());  // the file is shorter than it said
                break;
            }
            if (sent > 0) file_sent_ += static_cast<std::size_t>(sent);
        } else {
            break;
        }
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                auto self = shared_from_this();
                socket_.async_wait(boost::asio::ip::tcp::socket::wait_write,
                                   [self](const boost::system::error_code& e) { self->handle_writable(e); });
                return false;
            }
            ec.assign(errno, boost::system::system_category());
            break;
        }
    }
    write_left_.clear();
    write_copy_.reset();
    file_fd_ = -1;
    if (at_once && !ec) return true;
    auto self = shared_from_this();
    boost::asio::post(*loop_, [self, ec] { self->handle_write(ec); });
    return false;
}

// Under the lock: the rest of a message kept in a file, read into bytes that the gathered
// write sends; false when the file cannot be read in full.
bool connection::copy_file_rest() {
    const std::size_t size = file_size_ - file_sent_;
    write_copy_.reset(new char[size]);
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = ::pread(file_fd_, write_copy_.get() + got, size - got, static_cast<off_t>(file_sent_ + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    write_left_.assign(1, iovec{write_copy_.get(), size});
    write_first_ = 0;
    write_held_ = 1;
    file_fd_ = -1;
    return true;
}

void connection::handle_writable(const boost::system::error_code& ec) {
    if (!ec) {
        lock_type l(lock_);
        if (socket_.is_open()) {
            write_some();
            return;
        }
    }
    handle_write(ec ? ec : boost::asio::error::operation_aborted);
}

void connection::handle_write(const boost::system::error_code& ec) {
    CAutoDecrementAtDestroy guard(*this);
    if (ec) {
        RV_LOG_CAT("connection_category", 8, "write error %s", ec.message().c_str());
        stop(ec);
        // The write is over: its message and what a continuation holds (which may hold
        // this connection) go now.
        lock_type l(lock_);
        outbound_queue_.clear();
        queued_bytes_ = 0;
        return;
    }
    touch();
    std::function<void()> written;
    bool close_now = false, resume_read = false;
    {
        lock_type l(lock_);
        if (outbound_queue_.empty()) return;
        const message& sent = *outbound_queue_.front().msg;
        if (!sent.keep_alive() || (mode_ == websocket_mode && websocket_message_format::ends_session(sent))) {
            outbound_queue_.clear();
            queued_bytes_ = 0;
            close_now = true;
        } else {
            written = std::move(outbound_queue_.front().written);
            queued_bytes_ -= outbound_queue_.front().bytes;
            outbound_queue_.pop_front();
            if (!outbound_queue_.empty() && socket_.is_open()) start_write();
            if (outbound_queue_.empty() && closing_) close_now = true;
            if (read_paused_ && queued_bytes_ <= limits::http_max_queued_bytes / 2 && socket_.is_open() &&
                !closing_) {
                read_paused_ = false;
                resume_read = true;
            }
        }
    }
    if (close_now)
        finish_closing(end_error());
    else if (resume_read)
        start_read();
    if (written) {
        try {
            written();
        } catch (const std::exception& e) {
            RV_LOG_CAT(cat, 3, "exception after a write: %s", e.what());
        } catch (...) {
            RV_LOG_CAT(cat, 3, "non-standard exception after a write");
        }
    }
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

void connection::set_request_queue(std::weak_ptr<request_queue> queue) {
    lock_type l(lock_);
    queue_ = std::move(queue);
}

void connection::set_body_budget(std::shared_ptr<body_budget> budget) {
    lock_type l(lock_);
    budget_ = std::move(budget);
    attach_budget(*format_);
}

void connection::attach_budget(message_format& format) {
    format.budget = budget_;
    format.budget_address = remote_address_;
    std::weak_ptr<connection> weak = weak_from_this();
    format.evict = [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Posted: the budget ends it from the read of another connection.
        boost::asio::post(*self->loop_, [self] {
            self->stop(boost::system::error_code(ECONNABORTED, boost::system::system_category()));
        });
    };
}

void connection::register_request(std::shared_ptr<const request> req, std::shared_ptr<reply_placeholder> p) {
    // Both under the lock: the entry is listed before its reply can be read.
    lock_type l(lock_);
    send_message(std::move(req));
    waiting_replies_.push_back(std::move(p));
}

void connection::clean_canceled_request(std::shared_ptr<reply_placeholder> p) {
    RV_LOG(3, "clean_canceled_request\n");
    // The entry keeps its place, marked, so that a late reply is dropped instead of
    // completing the next request.
    p->discard = true;
    if (p->settled.exchange(true)) return;  // its reply or a stop came first
    try {
        if (p->callback)
            p->callback(nullptr);
        else
            p->promise.set_value(nullptr);
    } catch (const std::exception& e) {
        RV_LOG(3, "runtime error while handling 'promise' request: %s\n", e.what());
    }
}

std::shared_ptr<reply> connection::issue_request(std::shared_ptr<const request> req) {
    auto p = std::make_shared<reply_placeholder>();
    auto result = p->promise.get_future();
    register_request(std::move(req), p);
    try {
        for (;;) {
            if (result.wait_for(boost::chrono::milliseconds(10)) == boost::future_status::ready) return result.get();
            if (request_timed_out) {
                clean_canceled_request(p);
                return nullptr;
            }
        }
    } catch (const boost::thread_interrupted&) {
        RV_LOG(3, "boost::thread_interrupted\n");
        clean_canceled_request(p);
        throw;
    } catch (const std::exception& e) {
        RV_LOG(3, "connection::issue_request: %s\n", e.what());
        clean_canceled_request(p);
        return nullptr;
    }
}

void connection::issue_request(std::shared_ptr<const request> req, const reply_callback& callback) {
    auto p = std::make_shared<reply_placeholder>();
    p->callback = callback;
    register_request(std::move(req), std::move(p));
}

std::shared_ptr<reply> connection::issue_request_experimental(std::shared_ptr<const request> req, long long wait_ms,
                                                              long long tries) {
    auto first = std::make_shared<reply_placeholder>();
    auto result = first->promise.get_future();
    std::list<std::shared_ptr<reply_placeholder>> repeats;
    register_request(req, first);
    auto give_up = [&] {
        clean_canceled_request(first);
        for (auto& p : repeats) p->discard = true;
    };
    try {
        long long waits = 0;
        for (;;) {
            if (result.wait_until(boost::chrono::steady_clock::now() + boost::chrono::milliseconds(wait_ms)) ==
                boost::future_status::ready) {
                auto r = result.get();
                if (!r) RV_LOG(3, "reply is empty\n");
                for (auto& p : repeats) p->discard = true;
                return r;
            }
            ++waits;
            if (tries >= 0 && waits >= tries) break;
            // Replies come in order: the first completes this request, the replies to the
            // repeated sends have places of their own and are dropped.
            auto again = std::make_shared<reply_placeholder>();
            again->discard = true;
            register_request(req, again);
            repeats.push_back(again);
        }
        give_up();
        RV_LOG(3, "timeout: return empty request\n");
        return nullptr;
    } catch (const boost::thread_interrupted&) {
        RV_LOG(3, "boost::thread_interrupted\n");
        give_up();
        throw;
    } catch (const std::exception& e) {
        RV_LOG(3, "connection::issue_request_experimental: %s\n", e.what());
        give_up();
        return nullptr;
    }
}

void connection::wait_all_messages_sent() {
    if (closed()) return;
    for (int i = 0; i < limits::connection_drain_polls; ++i) {
        {
            lock_type l(lock_);
            if (outbound_queue_.empty()) return;
        }
        std::this_thread::sleep_for(limits::connection_drain_poll_interval);
    }
    lock_type l(lock_);
    if (!outbound_queue_.empty()) RV_LOG(3, "still %i messages\n", static_cast<int>(outbound_queue_.size()));
}

void connection::set_connection_mode(connection_mode mode, const std::string& path) {
    lock_type l(lock_);
    mode_ = mode;
    websocket_path_ = path;
    std::shared_ptr<message_format> next;
    if (mode == websocket_mode)
        next = std::make_shared<websocket_message_format>();
    else
        next = std::make_shared<httprtsp_message_format>();
    next->upload_target = format_->upload_target;
    attach_budget(*next);
    format_ = next;
}

connection::connection_mode connection::mode() const {
    lock_type l(lock_);
    return mode_;
}

std::string connection::websocket_path() const {
    lock_type l(lock_);
    return websocket_path_;
}

bool connection::is_websocket_upgrade_request(std::shared_ptr<const request> req) {
    if (req->protocol != "HTTP/1.1") return false;
    bool upgrade = false;
    auto range = req->headers.equal_range("connection");
    for (auto it = range.first; it != range.second && !upgrade; ++it) upgrade = icontains(it->second, "upgrade");
    if (!upgrade) return false;
    auto up = req->find_header(header::upgrade);
    auto key = req->find_header(header::websocket_key);
    auto version = req->find_header(header::websocket_version);
    if (up == req->headers.end() || key == req->headers.end() || version == req->headers.end()) return false;
    if (message::lower(up->second) != "websocket") return false;
    return boost::lexical_cast<int>(version->second) >= 8;
}

std::shared_ptr<reply> connection::websocket_reply(std::shared_ptr<const request> req) {
    const std::string key = req->find_header(header::websocket_key)->second + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    hash_state state;
    sha1_init(&state);
    sha1_process(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    sha1_done(&state, digest);
    unsigned char text[29];  // 28 characters and the terminating NUL LibTomCrypt writes
    unsigned long length = sizeof text;
    if (base64_encode(digest, sizeof digest, text, &length) != CRYPT_OK)
        throw std::runtime_error("websocket accept key: base64 encoding failed");
    auto r = std::make_shared<reply>();
    r->protocol = "HTTP/1.1";
    r->status(reply::switching_protocols, true);
    r->add_header(header::upgrade, "websocket");
    r->add_header(header::connection, "Upgrade");
    r->add_header(header::websocket_accept, std::string(reinterpret_cast<const char*>(text), length));
    // A subprotocol is selected only when the client offers one this server speaks: the
    // one name it has always answered. Naming one the client did not offer fails the
    // client's handshake; without a match the answer names none.
    static const std::string spoken = "chat";
    if (has_token(*req, header::websocket_protocol, spoken, false)) r->add_header(header::websocket_protocol, spoken);
    return r;
}

std::string connection::local_addr_to_string() const {
    lock_type l(lock_);
    return addr_text(local_address_, local_port_);
}

std::string connection::remote_addr_to_string() const {
    lock_type l(lock_);
    return addr_text(remote_address_, remote_port_);
}

std::uint32_t connection::remote_address() const {
    lock_type l(lock_);
    return remote_address_;
}

std::uint16_t connection::remote_port() const {
    lock_type l(lock_);
    return remote_port_;
}

}  // namespace httprtsp
