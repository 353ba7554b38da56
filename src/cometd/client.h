#pragma once
// The server-side record of one Bayeux client: its subscriptions, the connections it
// currently uses and its two queues of outgoing elements.
//
// Locking: the record's lock guards every field; it is never held while writing to a
// connection, and never held while the handler's lock is taken.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cometd/base.h"

namespace cometd {

// Elapsed seconds on a monotonic clock; replaceable so that tests can age records.
using seconds_clock = std::function<std::int64_t()>;
std::int64_t steady_seconds();

class client : public client_interface, public base {
public:
    // remote_address: the IPv4 address (host order) of the peer that made the handshake.
    explicit client(unsigned port_id, seconds_clock clock = steady_seconds, std::uint32_t remote_address = 0);
    ~client() override;

    // Queues the document as a publication when the client subscribed to channel.
    void publish(const std::string& channel, const std::shared_ptr<const json_document>& document) override;
    // The same with a text already written, shared with other clients.
    void publish(const std::string& channel, const shared_text& data);
    // Queues a publication whose channel the caller matched; false once the record has
    // been dropped for exceeding its queue limits, with the connection the caller must
    // close (once it holds no lock) in to_close.
    bool deliver(const std::string& channel, const shared_text& data,
                 std::shared_ptr<httprtsp::connection>& to_close);
    std::uint32_t if_port_id() const override;

    void queue_reply(const json_document& reply);
    // Takes ownership of message; a null pointer only creates the queue. False when the
    // record was dropped for exceeding its queue limits, now or before (nothing queued).
    bool queue_message(const CClientMessage* message);
    // The queue grew past its limits (the queue is gone, the poll connection closed, and
    // the handler removes the record), or the handler removed it: a poll adopted later is
    // closed instead of held.
    bool dropped() const;
    // Called by the handler as it removes the record.
    void retire();
    // Two or more elements: more than the connect reply that heads a pending poll.
    bool messages_queued() const;

    // Flush the reply queue on the request connection, or the message queue on the poll
    // connection. Write failures are dropped with the elements taken.
    void send();
    void send_poll();

    // Adopt a connection (an empty one releases it): pending elements are flushed on the
    // previous one, which is then closed. The same connection again changes nothing.
    void request_connection(std::shared_ptr<httprtsp::connection> connection, const std::string& callback);
    // As request_connection for the poll connection; always renews the last poll time.
    void poll_connection(std::shared_ptr<httprtsp::connection> connection, const std::string& callback);
    // A "/meta/connect": adopts the poll connection and queues its reply in one step, so
    // that any flush taking the connection carries the reply; answers at once when asked.
    void connect(std::shared_ptr<httprtsp::connection> connection, const std::string& callback, shared_text reply,
                 bool answer_now);

    bool has_request_connection() const;
    // True when the record holds a request connection whose peer has gone.
    bool request_connection_closed() const;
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
    std::uint32_t remote_address() const { return remote_address_; }

private:
    // send() / send_poll(); with close_after the connection flushed on (or the one given,
    // when nothing is flushed) is closed once the flush is on the wire.
    void flush_replies(const std::shared_ptr<httprtsp::connection>& close_after);
    void flush_messages(const std::shared_ptr<httprtsp::connection>& close_after);
    void adopt_poll(std::shared_ptr<httprtsp::connection> connection, const std::string& callback, shared_text reply);
    // Under the lock: appends to the message queue within its limits; on overflow drops
    // the queue and hands back the poll connection to close.
    bool append_message(std::shared_ptr<const CClientMessage> message,
                        std::shared_ptr<httprtsp::connection>& to_close);

    const std::uint32_t port_id_;
    const std::uint32_t remote_address_;
    std::shared_ptr<httprtsp::connection> request_connection_;
    std::string request_callback_;
    std::shared_ptr<httprtsp::connection> poll_connection_;
    std::string poll_callback_;
    std::shared_ptr<message_list> reply_queue_;
    std::shared_ptr<message_list> message_queue_;
    std::size_t message_queue_bytes_ = 0;
    bool dropped_ = false;
    std::int64_t last_poll_time_;
    const std::int64_t created_;
    bool connected_ = false;
    int advised_interval_ms_;
    std::mutex connect_lock_;  // taken before lock_, never inside it
    seconds_clock clock_;
};

}  // namespace cometd
