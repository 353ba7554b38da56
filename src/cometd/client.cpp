#include "cometd/client.h"

#include <chrono>

#include "cometd/handler_impl.h"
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

std::int64_t system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

client::client(unsigned port_id, wall_clock clock)
    : port_id_(port_id), last_poll_time_(clock ? clock() : system_seconds()), clock_(std::move(clock)) {
    if (!clock_) clock_ = system_seconds;
}

client::~client() = default;

void client::publish(const std::string& channel, const std::shared_ptr<const json_document>& document) {
    if (!document || !subscribed(channel)) return;
    auto buffer = write_buffer(*document);
    queue_message(new CClientMessage(true, generate_id(), id_, channel, buffer));
}

void client::publish(const std::string& channel, std::shared_ptr<string_buffer>& data) {
    if (!subscribed(channel)) return;
    queue_message(new CClientMessage(true, generate_id(), id_, channel, data));
}

std::uint32_t client::if_port_id() const { return port_id_; }

void client::queue_reply(const json_document& reply) {
    RV_LOG_CAT(cat, 8, "client::queue_reply [id=%s]", id_.c_str());
    lock_type l(lock_);
    if (!reply_queue_) reply_queue_ = std::make_shared<message_list>();
    reply_queue_->push_back(std::make_shared<const CClientMessage>(false, "", "", "", write_buffer(reply)));
}

void client::queue_message(const CClientMessage* message) {
    std::shared_ptr<const CClientMessage> owned(message);
    lock_type l(lock_);
    if (!message_queue_) message_queue_ = std::make_shared<message_list>();
    if (owned) message_queue_->push_back(std::move(owned));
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
    std::shared_ptr<httprtsp::connection> previous;
    {
        lock_type l(lock_);
        last_poll_time_ = clock_();
        if (connection == poll_connection_) return;
        previous = poll_connection_;
    }
    flush_messages(previous);
    lock_type l(lock_);
    if (connection) connection->used_by_cometd = true;
    poll_connection_ = std::move(connection);
    poll_callback_ = callback;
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

std::int64_t client::last_poll_time() const {
    lock_type l(lock_);
    return last_poll_time_;
}

}  // namespace cometd
