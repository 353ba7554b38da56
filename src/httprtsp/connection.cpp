// A connection's life and settings: its making and start, what a server sets on it, its
// endpoints and mode, the WebSocket handshake, and the client side (requests issued, their
// replies paired with the senders waiting on them). Reading, writing and closing each have
// a file of their own (connection_read.cpp, connection_write.cpp, connection_close.cpp).
#include "httprtsp/connection.h"

#include <cerrno>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/exceptions.hpp>
#include <tomcrypt.h>

#include "httprtsp/connection_internal.h"
#include "httprtsp/header.h"
#include "tools/log.h"

namespace httprtsp {

using namespace connection_detail;

namespace {

std::string addr_text(std::uint32_t address, std::uint16_t port) {
    return boost::asio::ip::address_v4(address).to_string() + ":" + std::to_string(port);
}

// A substring test with both sides lowered first, so "keep-alive, Upgrade" matches "upgrade".
bool icontains(const std::string& text, const std::string& word) {
    return message::lower(text).find(message::lower(word)) != std::string::npos;
}

}  // namespace

// Ends one pending operation. The count drops and the waiters are woken under the same lock, so a
// thread that checks the count under lock_ and then sleeps on idle_ can't miss the step from 1 to
// 0.
connection::CAutoDecrementAtDestroy::~CAutoDecrementAtDestroy() {
    lock_type l(c_.lock_);
    if (--c_.pending_operations_ == 0) c_.idle_.notify_all();
}

// The socket is built from loop_, not from the parameter, which has been moved from by then; loop_
// must therefore stay declared before socket_. Activity starts at the time of construction, so a
// connection that never reads anything still has a meaningful age.
connection::connection(unsigned port_id_, std::shared_ptr<boost::asio::io_service> loop,
                       std::shared_ptr<request_handler_base> handler)
    : port_id(port_id_),
      loop_(std::move(loop)),
      socket_(*loop_),
      handler_(std::move(handler)),
      format_(std::make_shared<httprtsp_message_format>()),
      last_activity_(now_ticks()) {}

// An exception leaving a destructor would terminate the program, so whatever close throws ends
// here.
connection::~connection() {
    try {
        close();
    } catch (...) {
    }
}

void connection::touch() { last_activity_ = now_ticks(); }

// A WebSocket connection counts as serving for as long as it is in that mode, even with no request
// unanswered.
bool connection::serving() const {
    lock_type l(lock_);
    return mode_ == websocket_mode || unanswered_ > 0;
}

// The time is kept as a plain steady-clock tick count that can be loaded without lock_; the
// time_point is rebuilt from it here.
std::chrono::steady_clock::time_point connection::last_activity() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_activity_.load()));
}

// Returns false, with reading not started, when the endpoints can't be recorded. Without
// record_endpoints the addresses, the activity time and the no-delay option are left as they are.
bool connection::start(bool record_endpoints) {
    lock_type l(lock_);
    if (record_endpoints) {
        try {
            // Both queries and the IPv4 check come before the first assignment, so a failure
            // leaves the recorded addresses unchanged.
            auto local = socket_.local_endpoint();
            auto remote = socket_.remote_endpoint();
            // Addresses are kept as 32-bit numbers, which an IPv6 address doesn't fit.
            // invalid_argument is a logic_error, so it passes the runtime_error handler and is
            // caught as std::exception below.
            if (!local.address().is_v4() || !remote.address().is_v4())
                throw std::invalid_argument("not an IPv4 connection");
            local_address_ = local.address().to_v4().to_uint();
            local_port_ = local.port();
            remote_address_ = remote.address().to_v4().to_uint();
            remote_port_ = remote.port();
            // attach_budget copies the peer's address at the moment it runs; a format set up
            // before the start gets the real address here.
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
    // Last, so that the first read already finds the endpoints recorded and the socket
    // non-blocking.
    start_read();
    return true;
}

// Held weakly: the connection doesn't keep the queue alive.
void connection::set_request_queue(std::weak_ptr<request_queue> queue) {
    lock_type l(lock_);
    queue_ = std::move(queue);
}

// The budget is kept as well as applied, because set_connection_mode makes a new format that needs
// it too.
void connection::set_body_budget(std::shared_ptr<body_budget> budget) {
    lock_type l(lock_);
    budget_ = std::move(budget);
    attach_budget(*format_);
}

// Sets the limit on the current format and remembers it for the one a change of mode creates.
void connection::set_max_body(std::size_t bytes) {
    lock_type l(lock_);
    max_body_ = bytes;
    format_->max_body = bytes;
}

// Gives a format the connection's limit, budget and peer address. The callers hold lock_, which
// guards the fields copied here.
void connection::attach_budget(message_format& format) {
    format.max_body = max_body_;
    format.budget = budget_;
    format.budget_address = remote_address_;
    // The connection owns the format, so a shared pointer inside evict would form a cycle and keep
    // both for ever. Before a shared pointer owns the connection this is empty and evict does
    // nothing, so it must not be called from the constructor.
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

std::shared_ptr<reply> request_handler_base::refusal(const request&, int) { return nullptr; }

void connection::register_request(std::shared_ptr<const request> req, std::shared_ptr<reply_placeholder> p) {
    // Both under the lock: the entry is listed before its reply can be read.
    lock_type l(lock_);
    // Sent before it is listed: if this throws, no entry stays behind to take the reply of a later
    // request. Replies are paired by position alone, so the list must keep the order of sending.
    send_message(std::move(req));
    waiting_replies_.push_back(std::move(p));
}

// Gives up one request and completes it with an empty reply. With A and B waiting and A given up,
// A's late reply removes A's entry and is dropped, and B's reply still reaches B.
void connection::clean_canceled_request(std::shared_ptr<reply_placeholder> p) {
    RV_LOG(3, "clean_canceled_request\n");
    // The entry keeps its place, marked, so that a late reply is dropped instead of
    // completing the next request.
    p->discard = true;
    // The exchange lets just one side complete the request; setting a promise twice would throw,
    // and a callback would run twice.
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

// Waits in slices of 10 ms, so that request_timed_out, which the client's deadline sets from
// another thread, is noticed soon after. The result is empty when the request was given up. A
// failure to send reaches the caller, as registering happens outside the try block.
std::shared_ptr<reply> connection::issue_request(std::shared_ptr<const request> req) {
    auto p = std::make_shared<reply_placeholder>();
    auto result = p->promise.get_future();
    register_request(std::move(req), p);
    try {
        for (;;) {
            // The reply is looked at before the flag, so one that has already arrived wins over a
            // deadline that passed in the same slice.
            if (result.wait_for(boost::chrono::milliseconds(10)) == boost::future_status::ready) return result.get();
            if (request_timed_out) {
                clean_canceled_request(p);
                return nullptr;
            }
        }
    } catch (const boost::thread_interrupted&) {
        RV_LOG(3, "boost::thread_interrupted\n");
        clean_canceled_request(p);
        // Passed on so that the interruption still unwinds the calling thread. thread_interrupted
        // doesn't derive from std::exception, so the handler below would not see it.
        throw;
    } catch (const std::exception& e) {
        RV_LOG(3, "connection::issue_request: %s\n", e.what());
        clean_canceled_request(p);
        return nullptr;
    }
}

void connection::issue_request(std::shared_ptr<const request> req, const reply_callback& callback) {
    auto p = std::make_shared<reply_placeholder>();
    // Set before registering, because the reply can be read as soon as the request is out;
    // complete chooses between callback and promise by whether this is set.
    p->callback = callback;
    register_request(std::move(req), std::move(p));
}

// Sends the request again after each wait_ms without a reply, and gives up after tries waits. With
// wait_ms 500 and tries 3 it sends at 0, 500 and 1000 ms and returns empty at 1500 ms. With tries
// 0 or 1 there is one wait and no repeat; a negative value sets no limit.
std::shared_ptr<reply> connection::issue_request_experimental(std::shared_ptr<const request> req, long long wait_ms,
                                                              long long tries) {
    auto first = std::make_shared<reply_placeholder>();
    auto result = first->promise.get_future();
    std::list<std::shared_ptr<reply_placeholder>> repeats;
    register_request(req, first);
    auto give_up = [&] {
        clean_canceled_request(first);
        // Nobody waits on the promises of the repeats, so marking them is enough; only the first
        // has to be completed.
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
            // Checked before sending again, so the last wait isn't followed by a repeat that
            // nobody would wait for.
            if (tries >= 0 && waits >= tries) break;
            // Replies come in order: the first completes this request, the replies to the
            // repeated sends have places of their own and are dropped.
            auto again = std::make_shared<reply_placeholder>();
            // Marked before it is registered, since its reply may be read right after the send.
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

// Pairs a reply with the oldest waiting request. The entry is taken off the list even when it is
// marked as discarded, since the reply uses up its place.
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
    // Runs after the lock scope above has ended, so that the callback isn't run under the lock
    // taken there.
    complete(*p, std::move(rep));
}

// Delivers a reply at most once per entry: the first to set settled wins, and later calls return
// without effect. Exceptions of the callback end here and don't reach the code that read the
// reply.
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

// Swaps the message format along with the mode. The upload target is carried over from the old
// format, while the limit, budget and evict hook are set anew from the connection; other state of
// the old format isn't copied.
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
    // Replaced only once fully set up, so format_ never points to a format without its limits.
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

// Tells whether a request asks for a WebSocket in a form websocket_reply can answer; req must not
// be null.
bool connection::is_websocket_upgrade_request(std::shared_ptr<const request> req) {
    if (req->protocol != "HTTP/1.1") return false;
    bool upgrade = false;
    // Connection may occur several times, and one value containing "upgrade" is enough.
    auto range = req->headers.equal_range("connection");
    for (auto it = range.first; it != range.second && !upgrade; ++it) upgrade = icontains(it->second, "upgrade");
    if (!upgrade) return false;
    auto up = req->find_header(header::upgrade);
    auto key = req->find_header(header::websocket_key);
    auto version = req->find_header(header::websocket_version);
    if (up == req->headers.end() || key == req->headers.end() || version == req->headers.end()) return false;
    if (message::lower(up->second) != "websocket") return false;
    // Compared as a number, since as text "13" would sort before "8".
    return boost::lexical_cast<int>(version->second) >= 8;
}

// Builds the 101 answer to an upgrade request. The key header must be present, which
// is_websocket_upgrade_request checks, as it is dereferenced here without a test. The accept value
// is the base64 form of the SHA-1 digest of the key text followed by the protocol's fixed GUID;
// the key isn't decoded first.
std::shared_ptr<reply> connection::websocket_reply(std::shared_ptr<const request> req) {
    const std::string key = req->find_header(header::websocket_key)->second + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    hash_state state;
    sha1_init(&state);
    sha1_process(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    sha1_done(&state, digest);
    unsigned char text[29];  // 28 characters and the terminating NUL LibTomCrypt writes
    // Goes in as the capacity, 29, and comes back as the characters written without the NUL: 20
    // bytes make 7 groups of 4, so 28. The header value below is cut to that length.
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

// Address and port are read under one lock, so they belong to the same endpoint.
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
