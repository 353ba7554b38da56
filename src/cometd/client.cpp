#include "cometd/client.h"

#include <atomic>
#include <chrono>
#include <iterator>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include "cometd/handler_impl.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace cometd {

struct client::flight {
    enum { pending, written, failed };
    message_list publications;
    std::weak_ptr<httprtsp::connection> connection;
    std::atomic<int> outcome{pending};
};

namespace {
const char* const cat = "cometd_category";
using lock_type = boost::recursive_mutex::scoped_lock;
using executor_type = boost::asio::ip::tcp::socket::executor_type;

bool same(const std::weak_ptr<httprtsp::connection>& a, const std::shared_ptr<httprtsp::connection>& b) {
    return b && !a.owner_before(b) && !b.owner_before(a);
}

// Travels with a write: run, the flight is over; dropped unrun (the connection stopped
// first, or it was closed already), the flight failed. Its end may come under the
// connection's lock, so the record is looked at later, on the event loop.
class flight_guard {
public:
    flight_guard(std::shared_ptr<client::flight> f, std::weak_ptr<client> c, executor_type executor)
        : flight_(std::move(f)), client_(std::move(c)), executor_(std::move(executor)) {}
    flight_guard(const flight_guard&) = delete;
    flight_guard& operator=(const flight_guard&) = delete;
    ~flight_guard() {
        int expected = client::flight::pending;
        if (!flight_->outcome.compare_exchange_strong(expected, client::flight::failed)) return;
        std::weak_ptr<client> weak = client_;
        try {
            boost::asio::post(executor_, [weak] {
                if (auto c = weak.lock()) c->send_poll();
            });
        } catch (...) {
            // No loop to run it: the publications wait for the client's next connect.
        }
    }
    void written() { flight_->outcome = client::flight::written; }

private:
    std::shared_ptr<client::flight> flight_;
    std::weak_ptr<client> client_;
    executor_type executor_;
};

const message_list no_messages;

std::atomic<std::uint64_t> next_serial{0};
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
      serial_(next_serial++),
      advised_interval_ms_(tools::limits::cometd_poll_interval_ms),
      clock_(std::move(clock)) {
    if (!clock_) clock_ = steady_seconds;
}

client::~client() {
    if (auto timer = hold_timer_.lock()) {
        boost::system::error_code ignored;
        timer->cancel(ignored);
    }
}

// A held poll (or a WebSocket) carries the publication now: a service's answer to this
// client alone must not wait for the hold's end.
void client::publish(const std::string& channel, const std::shared_ptr<const json_document>& document) {
    if (!document || !subscribed(channel)) return;
    auto message = std::make_shared<const CClientMessage>(true, channel, write_buffer(*document));
    if (queue_message(std::move(message), next_number())) send_poll();
}

void client::publish(const std::string& channel, const shared_text& data) {
    if (!subscribed(channel)) return;
    if (queue_message(std::make_shared<const CClientMessage>(true, channel, data), next_number())) send_poll();
}

bool client::deliver(const std::shared_ptr<const CClientMessage>& message,
                     std::shared_ptr<httprtsp::connection>& to_close) {
    const std::int32_t number = next_number();
    lock_type l(lock_);
    return append_message(message, number, to_close);
}

std::uint32_t client::if_port_id() const { return port_id_; }

bool client::queue_message(std::shared_ptr<const CClientMessage> message, std::int32_t number) {
    std::shared_ptr<httprtsp::connection> to_close;
    bool kept;
    {
        lock_type l(lock_);
        kept = append_message(std::move(message), number, to_close);
    }
    if (to_close) to_close->close();
    return kept;
}

bool client::append_message(std::shared_ptr<const CClientMessage> message, std::int32_t number,
                            std::shared_ptr<httprtsp::connection>& to_close) {
    if (dropped_) return false;
    if (!message) return true;
    queued_message element{std::move(message), number};
    const std::size_t bytes = element.size(*this);
    // An empty queue always takes one message: a single large publication must not drop
    // every subscriber that keeps up, only one that lets its queue grow.
    if (!message_queue_.empty() &&
        (message_queue_.size() >= tools::limits::cometd_client_queue_max_messages ||
         message_queue_bytes_ + bytes > tools::limits::cometd_client_queue_max_bytes)) {
        RV_LOG_CAT_LIMITED(cat, 6, "dropping cometd client %s: its queue is full", id_.c_str());
        dropped_ = true;
        message_list().swap(message_queue_);
        message_queue_bytes_ = 0;
        // Its held poll ends, so the client learns at once that it must handshake again.
        to_close = std::move(poll_connection_);
        poll_connection_.reset();
        poll_replies_.reset();
        holding_ = false;
        return false;
    }
    message_queue_bytes_ += bytes;
    message_queue_.push_back(std::move(element));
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

bool client::publications_queued() const {
    lock_type l(lock_);
    return !message_queue_.empty();
}

void client::settle() {
    if (!in_flight_) return;
    const int outcome = flight_->outcome.load();
    if (outcome == flight::pending) return;
    message_list& carried = flight_->publications;
    if (outcome == flight::failed) {
        if (same(flight_->connection, poll_connection_)) {
            poll_connection_.reset();
            poll_replies_.reset();
            holding_ = false;
        }
        if (!dropped_ && !carried.empty()) {
            RV_LOG_CAT(cat, 7, "cometd client %s: %u publications back to the queue after a failed write", id_.c_str(),
                       static_cast<unsigned>(carried.size()));
            for (const auto& m : carried) message_queue_bytes_ += m.size(*this);
            carried.insert(carried.end(), std::make_move_iterator(message_queue_.begin()),
                           std::make_move_iterator(message_queue_.end()));
            message_queue_.swap(carried);
        }
    }
    carried.clear();
    if (carried.capacity() > tools::limits::cometd_client_queue_kept_room) message_list().swap(carried);
    flight_->connection.reset();
    in_flight_ = false;
}

std::shared_ptr<client::flight> client::take_for_flight(const std::shared_ptr<httprtsp::connection>& connection) {
    if (in_flight_ || message_queue_.empty()) return nullptr;
    // The last flight's completion (or the thread that wrote it) may still hold it: the
    // next flight is then a new one, or that holder would see it as its own.
    if (!flight_ || flight_.use_count() != 1) flight_ = std::make_shared<flight>();
    flight_->outcome = flight::pending;
    flight_->connection = connection;
    flight_->publications.swap(message_queue_);
    message_queue_bytes_ = 0;
    in_flight_ = true;
    return flight_;
}

void client::write(const std::shared_ptr<httprtsp::connection>& connection, const message_list* replies,
                   const std::string& callback, const std::shared_ptr<flight>& f, bool close_after) {
    // The flight's publications are read without the lock: nothing else touches them
    // until it has ended, which is after this write.
    std::shared_ptr<const httprtsp::message> out;
    try {
        out = handler_impl::batch_message(*connection, replies ? *replies : no_messages,
                                          f ? f->publications : no_messages, callback, this);
    } catch (...) {
        // Nothing was written: the flight fails as a write would.
        if (f) flight_ended(f, flight::failed);
        return;
    }
    if (f) {
        bool at_once = false;
        try {
            at_once = connection->send_message_at_once(std::move(out), [&]() -> std::function<void()> {
                auto guard = std::make_shared<flight_guard>(f, weak_from_this(), connection->socket().get_executor());
                std::weak_ptr<client> weak_self = weak_from_this();
                return [guard, weak_self] {
                    guard->written();
                    if (auto c = weak_self.lock()) c->send_poll();
                };
            });
        } catch (...) {
            // The connection closed meanwhile: no completion will come.
            flight_ended(f, flight::failed);
            return;
        }
        // In the socket already: the flight ends here, without a completion through the loop.
        if (at_once) flight_ended(f, flight::written);
        return;
    }
    try {
        // Written here when the socket takes it (the common case): no completion is posted
        // through the loop, nor another thread woken for it.
        if (close_after) {
            std::weak_ptr<httprtsp::connection> weak_connection = connection;
            const bool out_now = connection->send_message_at_once(std::move(out), [&]() -> std::function<void()> {
                return [weak_connection] {
                    if (auto c = weak_connection.lock()) c->close();
                };
            });
            if (out_now) connection->close();
        } else {
            connection->send_message_at_once(std::move(out), [] { return std::function<void()>(); });
        }
    } catch (...) {
        // The connection closed meanwhile.
    }
}

void client::flight_ended(const std::shared_ptr<flight>& f, int outcome) {
    int expected = flight::pending;
    f->outcome.compare_exchange_strong(expected, outcome);
    bool more;
    {
        lock_type l(lock_);
        settle();
        more = !message_queue_.empty();
    }
    // Queued behind the flight: the flush that queued them found it on its way.
    if (more) flush_soon();
}

void client::answer(const std::shared_ptr<httprtsp::connection>& connection, std::shared_ptr<message_list> replies,
                    const std::string& callback, bool close_after, bool carries_publications) {
    connection->used_by_cometd = true;
    std::shared_ptr<flight> f;
    {
        lock_type l(lock_);
        settle();
        // Without a poll connection (between long polls) the answer to any request
        // carries what waits; the flight rule keeps them in order.
        if (!poll_connection_ && !close_after && carries_publications) f = take_for_flight(connection);
    }
    if (!f && (!replies || replies->empty())) {
        if (close_after) connection->close();
        return;
    }
    write(connection, replies.get(), callback, f, close_after);
}

void client::send_poll() { flush_poll(false); }

void client::flush_soon() {
    std::shared_ptr<httprtsp::connection> connection;
    {
        lock_type l(lock_);
        if (poll_websocket_ && poll_connection_) {
            if (flush_queued_) return;
            flush_queued_ = true;
            connection = poll_connection_;
        }
    }
    if (!connection) {
        send_poll();
        return;
    }
    std::weak_ptr<client> weak = weak_from_this();
    try {
        // Deferred: on an I/O thread it runs right after the current handler, on that
        // thread, with no other thread woken for it.
        boost::asio::defer(connection->socket().get_executor(), [weak] {
            auto c = weak.lock();
            if (!c) return;
            {
                lock_type l(c->lock_);
                c->flush_queued_ = false;
            }
            c->send_poll();
        });
    } catch (...) {
        {
            lock_type l(lock_);
            flush_queued_ = false;
        }
        send_poll();
    }
}

std::optional<executor_type> client::claimed_flush() {
    lock_type l(lock_);
    if (!poll_connection_ || flush_queued_) return std::nullopt;
    flush_queued_ = true;
    return poll_connection_->socket().get_executor();
}

void client::run_claimed_flush() {
    forget_claimed_flush();
    send_poll();
}

void client::forget_claimed_flush() {
    lock_type l(lock_);
    flush_queued_ = false;
}

void client::end_poll() { flush_poll(true); }

void client::flush_poll(bool answer_held, std::uint64_t hold) {
    RV_LOG_CAT(cat, 8, "client::send_poll [id=%s]", id_.c_str());
    std::shared_ptr<httprtsp::connection> connection;
    std::shared_ptr<message_list> replies;
    std::shared_ptr<flight> f;
    std::string callback;
    {
        lock_type l(lock_);
        settle();
        if (!poll_connection_) return;
        // While a flight is on its way, later publications wait for its end (order), but
        // replies go: a held connect is answered in time.
        const bool has_replies = poll_replies_ && !poll_replies_->empty();
        const bool publications = !in_flight_ && !message_queue_.empty();
        if (!has_replies && !publications) return;
        // A held connect waits for publications or its time.
        if (holding_ && !publications && (!answer_held || (hold && hold != holds_))) return;
        holding_ = false;
        connection = poll_connection_;
        if (!poll_websocket_) {
            // A long poll answers once.
            poll_connection_.reset();
            callback.swap(poll_callback_);
        }
        replies = std::move(poll_replies_);
        poll_replies_.reset();
        f = take_for_flight(connection);
    }
    write(connection, replies.get(), callback, f, false);
}

void client::connect(std::shared_ptr<httprtsp::connection> connection, const std::string& callback,
                     std::shared_ptr<message_list> replies, bool answer_now, std::chrono::milliseconds hold) {
    if (!connection) {
        // A connect answered in its request's answer: only noted.
        lock_type l(lock_);
        last_poll_time_ = clock_();
        connected_ = true;
        return;
    }
    const bool websocket = connection->mode() == httprtsp::connection::websocket_mode;
    std::shared_ptr<httprtsp::connection> previous, to_close;
    std::shared_ptr<message_list> previous_replies;
    std::string previous_callback;
    bool publications = false;
    {
        lock_type l(lock_);
        settle();
        last_poll_time_ = clock_();
        connected_ = true;
        // A hold's wait still running stays: the deadline it meets is the one set now.
        holding_ = false;
        if (dropped_) {
            // Nothing would answer a poll held by a record that is gone: it ends now, and
            // the client's next request learns that it must handshake again.
            to_close = std::move(connection);
        } else {
            if (connection != poll_connection_) {
                // The previous poll takes only its own replies: what was published for
                // the client goes to the connection it uses now.
                previous = std::move(poll_connection_);
                previous_replies = std::move(poll_replies_);
                poll_replies_.reset();
                previous_callback.swap(poll_callback_);
                connection->used_by_cometd = true;
                poll_connection_ = connection;
                poll_websocket_ = websocket;
                poll_callback_ = callback;
            }
            if (!poll_replies_) poll_replies_ = std::make_shared<message_list>();
            if (replies)
                poll_replies_->insert(poll_replies_->end(), std::make_move_iterator(replies->begin()),
                                      std::make_move_iterator(replies->end()));
            // Publications behind a flight on its way wait for its end, which flushes them.
            publications = !in_flight_ && !message_queue_.empty();
            // The hold is armed in this same step: a flush on another thread (a write
            // completing) that came between adoption and hold would answer the connect at
            // once, without publications.
            if (!answer_now && !publications) arm_hold(connection, hold);
        }
    }
    if (on_adopted_) on_adopted_();
    if (previous) {
        if (previous_replies && !previous_replies->empty()) {
            write(previous, previous_replies.get(), previous_callback, nullptr, true);
        } else {
            previous->close();
        }
    }
    if (to_close) {
        to_close->close();
        return;
    }
    if (answer_now || publications) end_poll();
}

void client::arm_hold(const std::shared_ptr<httprtsp::connection>& connection, std::chrono::milliseconds hold) {
    hold_deadline_ = std::chrono::steady_clock::now() + hold;
    holding_ = true;
    ++holds_;
    auto timer = hold_timer_.lock();
    if (hold_waiting_ && timer) {
        // The running wait ends first and waits on for the rest: nothing to do per connect.
        if (hold_wait_until_ <= hold_deadline_) return;
    } else {
        timer = std::make_shared<boost::asio::steady_timer>(connection->socket().get_executor());
        hold_timer_ = timer;
    }
    start_hold_wait(timer, hold_deadline_);
}

void client::start_hold_wait(const std::shared_ptr<boost::asio::steady_timer>& timer,
                             std::chrono::steady_clock::time_point at) {
    // A wait still running (one for a later deadline, rare) ends as cancelled, unheard.
    timer->expires_at(at);
    hold_wait_until_ = at;
    hold_waiting_ = true;
    const std::uint64_t wait = ++hold_wait_;
    std::weak_ptr<client> weak = weak_from_this();
    // The wait owns the timer; the record only looks at it, under its lock.
    timer->async_wait([timer, weak, wait](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto c = weak.lock()) c->hold_timer_fired(timer, wait);
    });
}

void client::hold_timer_fired(const std::shared_ptr<boost::asio::steady_timer>& timer, std::uint64_t wait) {
    std::uint64_t hold;
    {
        lock_type l(lock_);
        hold = holds_;
        if (wait != hold_wait_) return;
        hold_waiting_ = false;
        if (!holding_) return;  // answered meanwhile: the timer ends with this wait
        if (std::chrono::steady_clock::now() < hold_deadline_) {
            // A later connect's hold: the same timer waits for the rest of it.
            start_hold_wait(timer, hold_deadline_);
            return;
        }
    }
    flush_poll(true, hold);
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
