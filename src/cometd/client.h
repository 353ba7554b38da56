#pragma once
// The server-side record of one Bayeux client: its subscriptions, the connection of its
// pending poll (or its WebSocket), the replies waiting for that poll's answer and its
// queue of publications.
//
// Locking: the record's lock guards every field; it is never held while writing to or
// closing a connection, and never held while the handler's lock is taken.
//
// Delivery: a publication leaves the queue only once it has been written to a live
// connection. One flush carrying publications is on its way at a time; when its
// connection fails or closes first, its publications return to the head of the queue,
// the connection leaves the record, and the client's next connection carries them. A
// flush whose bytes the socket takes at once ends on its own thread, with no completion.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "cometd/base.h"

namespace cometd {

// Elapsed seconds on a monotonic clock; replaceable so that tests can age records.
using seconds_clock = std::function<std::int64_t()>;
std::int64_t steady_seconds();

class client : public client_interface, public base, public std::enable_shared_from_this<client> {
public:
    // remote_address: the IPv4 address (host order) of the peer that made the handshake.
    // Records are owned by shared pointers: the completions of their writes and timers
    // find them through weak ones.
    explicit client(unsigned port_id, seconds_clock clock = steady_seconds, std::uint32_t remote_address = 0);
    ~client() override;

    // Queues the document as a publication when the client subscribed to channel.
    void publish(const std::string& channel, const std::shared_ptr<const json_document>& document) override;
    // The same with a text already written, shared with other clients.
    void publish(const std::string& channel, const shared_text& data);
    // Queues a publication (shared by a fan-out) whose channel the caller matched; false
    // once the record has been dropped for exceeding its queue limits, with the connection
    // the caller must close (once it holds no lock) in to_close.
    bool deliver(const std::shared_ptr<const CClientMessage>& message, std::shared_ptr<httprtsp::connection>& to_close);
    std::uint32_t if_port_id() const override;

    // Queues a publication under the id of that number (see base::next_number). False when
    // the record was dropped for exceeding its queue limits, now or before (nothing queued).
    bool queue_message(std::shared_ptr<const CClientMessage> message, std::int32_t number);
    // The queue grew past its limits (the queue is gone, the poll connection closed, and
    // the handler removes the record), or the handler removed it: a poll adopted later is
    // closed instead of held.
    bool dropped() const;
    // Called by the handler as it removes the record.
    void retire();
    // Publications wait in the queue.
    bool publications_queued() const;

    // Answers a request that carries no poll with its replies, followed by the queued
    // publications when the client has no poll connection to carry them (and the answer
    // has a body to carry them: not for a HEAD). With close_after the connection is
    // closed once the answer is on the wire.
    void answer(const std::shared_ptr<httprtsp::connection>& connection, std::shared_ptr<message_list> replies,
                const std::string& callback, bool close_after, bool carries_publications = true);
    // A "/meta/connect": the connection becomes the poll connection and the replies (the
    // connect reply, and those of the request's other messages) wait for its answer. It
    // is answered at once when asked or when publications wait, else when one comes or
    // after hold, whichever is first. A previous poll connection gets its own replies
    // and is closed; the publications stay for the new one.
    void connect(std::shared_ptr<httprtsp::connection> connection, const std::string& callback,
                 std::shared_ptr<message_list> replies, bool answer_now, std::chrono::milliseconds hold);
    // Writes what waits (replies, then publications) on the poll connection; a held
    // connect goes only with publications. Publications wait while a flush is on its way.
    void send_poll();
    // The same, and a held connect is answered also without publications.
    void end_poll();
    // Publications were queued behind a flight: on a WebSocket the flush runs once after the
    // current loop turn; a long poll is answered at once, as by send_poll.
    void flush_soon();
    // A fan-out queued a publication: when a flush is to be arranged for after the current
    // loop turn (a poll or a WebSocket waits, and none is arranged yet), the executor of its
    // connection, and run_claimed_flush is then due once; otherwise nothing.
    std::optional<boost::asio::ip::tcp::socket::executor_type> claimed_flush();
    void run_claimed_flush();
    // The arranged flush will not run: a later fan-out arranges one again.
    void forget_claimed_flush();

    bool has_poll_connection() const;
    std::int64_t last_poll_time() const;
    // Whether the client ever sent a "/meta/connect"; a record that did not costs its
    // maker nothing but the handshake, so the handler bounds and expires those apart.
    bool connected() const;
    // Notes the poll interval a reply advises the client; false when that is the interval
    // it was last advised (the reply need not repeat it).
    bool advise_interval(int interval_ms);
    // Held across one "/meta/connect", so that the advice a reply carries and the poll it is
    // queued on are one step: two connects of one client at once would otherwise leave the
    // interval noted different from the one the client was last sent.
    std::unique_lock<std::mutex> one_connect_at_a_time() { return std::unique_lock<std::mutex>(connect_lock_); }
    std::int64_t created() const { return created_; }
    // Tells records made in the same second apart: a later record has a larger one.
    std::uint64_t serial() const { return serial_; }
    std::uint32_t remote_address() const { return remote_address_; }

    // Runs on the connecting thread once a "/meta/connect" has adopted its poll connection
    // and left the record's lock, before it is answered: tests run another thread's flush
    // there. Set before the record is used.
    void set_adopted_hook(std::function<void()> hook) { on_adopted_ = std::move(hook); }

    // A flush with publications on its way; shared with the completion of its write.
    struct flight;

private:
    // Under the lock: ends a flight that is over; a failed one gives its publications
    // back to the head of the queue and its connection leaves the record.
    void settle();
    // Under the lock: the queue becomes the flight's, for a flush on connection (null when
    // nothing waits or a flight is on its way).
    std::shared_ptr<flight> take_for_flight(const std::shared_ptr<httprtsp::connection>& connection);
    // Without the lock: writes the replies and the flight's publications on connection; the
    // flight learns how the write ended.
    void write(const std::shared_ptr<httprtsp::connection>& connection, const message_list* replies,
               const std::string& callback, const std::shared_ptr<flight>& f, bool close_after);
    // Without the lock: the flight's write is over (written or failed) and nothing else will
    // tell the record: it settles, and what was queued meanwhile goes next.
    void flight_ended(const std::shared_ptr<flight>& f, int outcome);
    // With hold, a held connect is answered only while it is that hold (a later connect's
    // is not the expired one's).
    void flush_poll(bool answer_held, std::uint64_t hold = 0);
    // Under the lock: the connect waits for publications or the hold's end.
    void arm_hold(const std::shared_ptr<httprtsp::connection>& connection, std::chrono::milliseconds hold);
    // Under the lock: the hold timer waits until at.
    void start_hold_wait(const std::shared_ptr<boost::asio::steady_timer>& timer,
                         std::chrono::steady_clock::time_point at);
    void hold_timer_fired(const std::shared_ptr<boost::asio::steady_timer>& timer, std::uint64_t wait);
    // Under the lock: appends to the queue within its limits; on overflow drops the queue
    // and hands back the poll connection to close.
    bool append_message(std::shared_ptr<const CClientMessage> message, std::int32_t number,
                        std::shared_ptr<httprtsp::connection>& to_close);

    const std::uint32_t port_id_;
    const std::uint32_t remote_address_;
    std::shared_ptr<httprtsp::connection> poll_connection_;
    bool poll_websocket_ = false;
    std::string poll_callback_;
    std::shared_ptr<message_list> poll_replies_;
    message_list message_queue_;
    std::size_t message_queue_bytes_ = 0;
    // The last flight, kept for the next one (its room for publications too) once no
    // completion holds it; on its way while in_flight_.
    std::shared_ptr<flight> flight_;
    bool in_flight_ = false;
    // One timer serves every hold of the record: a connect answered early leaves its wait
    // running, and the next connect's hold only moves the deadline, which the wait meets
    // when it ends (no timer made, cancelled and completed per connect). The timer lives
    // with its wait: a record outliving the event loop holds none.
    std::weak_ptr<boost::asio::steady_timer> hold_timer_;
    std::chrono::steady_clock::time_point hold_deadline_;
    std::chrono::steady_clock::time_point hold_wait_until_;  // while hold_waiting_
    bool hold_waiting_ = false;
    std::uint64_t hold_wait_ = 0;  // counts the waits started: an overtaken one ends unheard
    std::uint64_t holds_ = 0;      // counts the holds
    bool holding_ = false;  // the poll's replies wait for publications or the hold's end
    bool flush_queued_ = false;  // a flush waits for the loop (flush_soon, claim_flush)
    bool dropped_ = false;
    std::int64_t last_poll_time_;
    const std::int64_t created_;
    const std::uint64_t serial_;
    bool connected_ = false;
    int advised_interval_ms_;
    // Rank 7 in src/THREADS.md.
    std::mutex connect_lock_;  // taken before lock_, never inside it
    seconds_clock clock_;
    std::function<void()> on_adopted_;
};

}  // namespace cometd
