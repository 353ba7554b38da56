#include "cometd/client.h"

#include <chrono>

#include "cometd/handler_impl.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace cometd {

namespace {
const char* const cat = "cometd_category";
using lock_type = boost::recursive_mutex::scoped_lock;

// Closing a replaced connection waits for what was just flushed on it: closing at once
// would cut the write in flight.
void encode(const std::shared_ptr<httprtsp::connection>& connection, const std::shared_ptr<message_list>& list,
            const std::string& callback, const std::shared_ptr<httprtsp::connection>& close_after) {
    std::function<void()> written;
    if (close_after == connection) {
        std::weak_ptr<httprtsp::connection> weak = connection;
        written = [weak] {
            if (auto c = weak.lock()) c->close();
        };
    }
    try {
        handler_impl::send(connection, list, callback, std::move(written));
    } catch (...) {
        // The connection closed meanwhile: the elements of this flush are lost.
    }
    if (close_after && close_after != connection) close_after->close();
}
}  // namespace

std::int64_t steady_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

client::client(unsigned port_id, seconds_clock clock, std::uint32_t remote_address)
    : port_id_(port_id),
      remote_address_(remote_address),
      last_poll_time_(clock ? clock() : steady_seconds()),
      created_(last_poll_time_),
      advised_interval_ms_(tools::limits::cometd_poll_interval_ms),
      clock_(std::move(clock)) {
    if (!clock_) clock_ = steady_seconds;
}

client::~client() = default;

void client::publish(const std::string& channel, const std::shared_ptr<const json_document>& document) {
    if (!document || !subscribed(channel)) return;
    auto buffer = write_buffer(*document);
    queue_message(new CClientMessage(true, generate_id(), id_, channel, buffer));
}

void client::publish(const std::string& channel, const shared_text& data) {
    if (!subscribed(channel)) return;
    queue_message(new CClientMessage(true, generate_id(), id_, channel, data));
}

bool client::deliver(const std::string& channel, const shared_text& data,
                     std::shared_ptr<httprtsp::connection>& to_close) {
    auto message = std::make_shared<const CClientMessage>(true, generate_id(), id_, channel, data);
    lock_type l(lock_);
    return append_message(std::move(message), to_close);
}

std::uint32_t client::if_port_id() const { return port_id_; }

void client::queue_reply(const json_document& reply) {
    RV_LOG_CAT(cat, 8, "client::queue_reply [id=%s]", id_.c_str());
    lock_type l(lock_);
    if (!reply_queue_) reply_queue_ = std::make_shared<message_list>();
    reply_queue_->push_back(std::make_shared<const CClientMessage>(false, "", "", "", write_buffer(reply)));
}

bool client::queue_message(const CClientMessage* message) {
    std::shared_ptr<const CClientMessage> owned(message);
    std::shared_ptr<httprtsp::connection> to_close;
    bool kept;
    {
        lock_type l(lock_);
        kept = append_message(std::move(owned), to_close);
    }
    if (to_close) to_close->close();
    return kept;
}

bool client::append_message(std::shared_ptr<const CClientMessage> message,
                            std::shared_ptr<httprtsp::connection>& to_close) {
    if (dropped_) return false;
    if (!message_queue_) {
        message_queue_ = std::make_shared<message_list>();
        message_queue_bytes_ = 0;
    }
    if (!message) return true;
    const std::size_t bytes = message->size();
    // An empty queue always takes one message: a single large publication must not drop
    // every subscriber that keeps up, only one that lets its queue grow.
    if (!message_queue_->empty() &&
        (message_queue_->size() >= tools::limits::cometd_client_queue_max_messages ||
         message_queue_bytes_ + bytes > tools::limits::cometd_client_queue_max_bytes)) {
        RV_LOG_CAT(cat, 6, "dropping cometd client %s: its queue is full", id_.c_str());
        dropped_ = true;
        message_queue_.reset();
        message_queue_bytes_ = 0;
        // Its held poll ends, so the client learns at once that it must handshake again.
        to_close = std::move(poll_connection_);
        poll_connection_.reset();
        return false;
    }
    message_queue_bytes_ += bytes;
    message_queue_->push_back(std::move(message));
    return true;
}

void client::retire() {
    lock_type l(lock_);
    dropped_ = true;
}

bool client::dropped() const {
    lock_type l(lock_);
    return dropped_;
}

bool client::messages_queued() const {
    lock_type l(lock_);
    return message_queue_ && message_queue_->size() >= 2;
}

void client::send() { flush_replies(nullptr); }

void client::send_poll() { flush_messages(nullptr); }

void client::flush_replies(const std::shared_ptr<httprtsp::connection>& close_after) {
    RV_LOG_CAT(cat, 8, "client::send [id=%s]", id_.c_str());
    std::shared_ptr<httprtsp::connection> connection;
    std::shared_ptr<message_list> list;
    std::string callback;
    {
        lock_type l(lock_);
        if (!request_connection_ || !reply_queue_ || reply_queue_->empty()) {
            l.unlock();
            if (close_after) close_after->close();
            return;
        }
        connection = std::move(request_connection_);
        request_connection_.reset();
        callback.swap(request_callback_);
        list = std::move(reply_queue_);
        reply_queue_.reset();
        if (!poll_connection_ && message_queue_) {
            list->splice(list->end(), *message_queue_);
            message_queue_.reset();
            message_queue_bytes_ = 0;
        }
    }
    encode(connection, list, callback, close_after);
}

void client::flush_messages(const std::shared_ptr<httprtsp::connection>& close_after) {
    RV_LOG_CAT(cat, 8, "client::send_poll [id=%s]", id_.c_str());
    std::shared_ptr<httprtsp::connection> connection;
    std::shared_ptr<message_list> list;
    std::string callback;
    {
        lock_type l(lock_);
        if (!poll_connection_ || !message_queue_ || message_queue_->empty()) {
            l.unlock();
            if (close_after) close_after->close();
            return;
        }
        if (poll_connection_->mode() == httprtsp::connection::websocket_mode) {
            connection = poll_connection_;
        } else {
            connection = std::move(poll_connection_);
            poll_connection_.reset();
            callback.swap(poll_callback_);
        }
        list = std::move(message_queue_);
        message_queue_.reset();
        message_queue_bytes_ = 0;
    }
    encode(connection, list, callback, close_after);
}

void client::request_connection(std::shared_ptr<httprtsp::connection> connection, const std::string& callback) {
    std::shared_ptr<httprtsp::connection> previous;
    {
        lock_type l(lock_);
        if (connection == request_connection_) return;
        previous = request_connection_;
    }
    flush_replies(previous);
    lock_type l(lock_);
    if (connection) connection->used_by_cometd = true;
    request_connection_ = std::move(connection);
    request_callback_ = callback;
}

void client::poll_connection(std::shared_ptr<httprtsp::connection> connection, const std::string& callback) {
    adopt_poll(std::move(connection), callback, nullptr);
}

void client::connect(std::shared_ptr<httprtsp::connection> connection, const std::string& callback,
                     shared_text reply, bool answer_now) {
    adopt_poll(std::move(connection), callback, std::move(reply));
    // Publications that came while the client had no poll leave with this one now, not
    // after a turn of the sweep thread.
    if (answer_now || messages_queued()) send_poll();
}

// The previous poll connection takes what was queued for it and is closed; the new one is
// installed, and the reply queued, without releasing the lock in between: a flush in
// between (a publication waking the sweep) would otherwise take the connection without the
// reply, and the client would never poll again.
void client::adopt_poll(std::shared_ptr<httprtsp::connection> connection, const std::string& callback,
                        shared_text reply) {
    std::shared_ptr<httprtsp::connection> previous;
    std::shared_ptr<message_list> previous_list;
    std::string previous_callback;
    std::shared_ptr<httprtsp::connection> to_close;
    {
        lock_type l(lock_);
        last_poll_time_ = clock_();
        connected_ = true;
        if (dropped_) {
            // Nothing would answer a poll held by a record that is gone: it ends now, and
            // the client's next request learns that it must handshake again.
            to_close = std::move(connection);
            reply.reset();
        } else if (connection != poll_connection_) {
            previous = std::move(poll_connection_);
            if (previous && message_queue_ && !message_queue_->empty()) {
                previous_list = std::move(message_queue_);
                message_queue_.reset();
                message_queue_bytes_ = 0;
                previous_callback = poll_callback_;
            }
            if (connection) connection->used_by_cometd = true;
            poll_connection_ = std::move(connection);
            poll_callback_ = callback;
        }
        if (reply)
            append_message(std::make_shared<const CClientMessage>(false, "", "", "", std::move(reply)), to_close);
    }
    if (previous) {
        if (previous_list)
            encode(previous, previous_list, previous_callback, previous);
        else
            previous->close();
    }
    if (to_close) to_close->close();
}

bool client::has_request_connection() const {
    lock_type l(lock_);
    return static_cast<bool>(request_connection_);
}

bool client::request_connection_closed() const {
    std::shared_ptr<httprtsp::connection> connection;
    {
        lock_type l(lock_);
        connection = request_connection_;
    }
    return connection && connection->closed();
}

bool client::has_poll_connection() const {
    lock_type l(lock_);
    return static_cast<bool>(poll_connection_);
}

bool client::connected() const {
    lock_type l(lock_);
    return connected_;
}

bool client::advise_interval(int interval_ms) {
    lock_type l(lock_);
    if (advised_interval_ms_ == interval_ms) return false;
    advised_interval_ms_ = interval_ms;
    return true;
}

std::int64_t client::last_poll_time() const {
    lock_type l(lock_);
    return last_poll_time_;
}

}  // namespace cometd
