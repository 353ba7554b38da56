#pragma once
// The process's Bayeux server on "/cometd": one record per handshaken client, the meta
// channels, delivery to the services inside the program, publication to subscribed
// clients, and a sweep thread that drops silent and never-connected clients. Every
// request gets one answer carrying all its replies. A request with a message that a service
// may wait on (the driver) is handled and answered on the work loop, when one is set, while
// its connection holds its later requests: the web loop never waits, and the replies of a
// batch and of a connection keep their order.
//
// Lock order: the handler's lock before a client record's lock, never the reverse;
// neither is held while writing to a connection or calling a service.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/thread/tss.hpp>

#include "cometd/base.h"
#include "cometd/client.h"
#include "tools/limits.h"

namespace cometd {

// Never deletes: the sender slot only points at a client that others own.
void delete_not(client*);

class handler_impl : public handler, public std::enable_shared_from_this<handler_impl> {
public:
    // Poll timing and the client cap; tests shorten and lower them and replace the clock.
    struct timing {
        std::chrono::milliseconds sweep_interval = tools::limits::cometd_sweep_interval;
        std::chrono::milliseconds poll_hold{tools::limits::cometd_poll_timeout_ms};
        std::int64_t stale_seconds = tools::limits::cometd_stale_client_seconds;
        seconds_clock clock = steady_seconds;
        std::size_t max_clients = tools::limits::cometd_max_clients;
        std::size_t max_unconnected = tools::limits::cometd_max_unconnected;
        std::size_t max_handshakes_per_request = tools::limits::cometd_max_handshakes_per_request;
        std::int64_t unconnected_seconds = tools::limits::cometd_unconnected_expiry_seconds;
    };
    using decoded_request = std::pair<std::shared_ptr<json_document>, std::string>;

    // The sweep thread starts with the first request, once the handler is fully made and
    // owned (it keeps a weak reference to it).
    handler_impl();
    explicit handler_impl(timing t);
    ~handler_impl() override;

    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request) override;
    void add(std::shared_ptr<service> s) override;
    void remove(std::shared_ptr<service> s) override;
    void publish_copy(const std::string& channel, const json_value& value, bool include_sender) override;
    void publish(const std::string& channel, const std::shared_ptr<const json_document>& document,
                 bool include_sender) override;
    void set_work_loop(std::shared_ptr<boost::asio::io_service> loop) override;

    // Empty when the id has no record.
    std::shared_ptr<cometd::client> client(const std::string& id);
    std::size_t client_count();

    // Transport binding: decoding a request into a message array and a JSONP callback name
    // (after a WebSocket upgrade when asked), and writing batch replies.
    decoded_request parse_request(std::shared_ptr<httprtsp::connection> connection,
                                  std::shared_ptr<const httprtsp::request> request);
    // Replies of no client (without publications); written, when given, runs once they
    // are on the wire.
    static void send(std::shared_ptr<httprtsp::connection> connection, const message_list& list,
                     const std::string& callback, std::function<void()> written = nullptr);
    static void send(std::shared_ptr<httprtsp::connection> connection, const json_document& document,
                     const std::string& callback);
    // The JSON array text of a batch: the elements of first, then those of second. The ids
    // a publication shows are those of owner, the client whose queue held it.
    static std::string batch_body(const message_list& list, const base* owner = nullptr);
    static void append_batch(std::string& body, const message_list& first, const message_list& second,
                             const base* owner);
    // What carries a batch on connection: one WebSocket text frame, or an HTTP reply (a
    // JSONP script with a callback).
    static std::shared_ptr<const httprtsp::message> batch_message(const httprtsp::connection& connection,
                                                                  const message_list& first,
                                                                  const message_list& second,
                                                                  const std::string& callback, const base* owner);
    // A callback name we answer with: identifier characters, bounded length.
    static bool valid_callback(const std::string& name);

private:
    // The work loop when a message of the batch goes to a service that may wait on it;
    // null when the batch is handled where it was read.
    std::shared_ptr<boost::asio::io_service> loop_for(const json_document& messages);
    // Handles a decoded batch and answers it.
    void serve(const std::shared_ptr<httprtsp::connection>& connection, const httprtsp::request& request,
               const json_document& messages, const std::string& callback);
    void init_reply(const json_value& message, json_document& reply, bool successful);
    void init_reply(const json_value& message, json_document& reply, bool successful, bool copy_client_id);
    // Empty, with the refusal among the replies, when no record may be made.
    std::shared_ptr<cometd::client> handle_handshake(const json_value& message,
                                                     const std::shared_ptr<httprtsp::connection>& connection,
                                                     message_list& replies);
    // Under the lock: makes room for a record of address, or says why not (null: made).
    // A record it drops to make room is handed back, to answer its held poll.
    const char* admit(std::uint32_t address, std::int64_t now, std::shared_ptr<cometd::client>& dropped);
    void refuse_handshake(const json_value& message, const std::shared_ptr<httprtsp::connection>& connection,
                          const char* error, message_list& replies);
    bool expired_unconnected(const cometd::client& c, std::int64_t now) const;
    // Whether a "/meta/connect" asks to be answered at once.
    static bool connect_now(const cometd::client& c, const json_value& message);
    // Adopts the connection as the poll, with the connect's reply among replies.
    void handle_connect(const std::shared_ptr<cometd::client>& c, const json_value& message,
                        const std::shared_ptr<httprtsp::connection>& connection, const std::string& callback,
                        std::shared_ptr<message_list> replies, bool now);
    void handle_subscribe(const std::shared_ptr<cometd::client>& c, const json_value& message, message_list& replies);
    void handle_unsubscribe(const std::shared_ptr<cometd::client>& c, const json_value& message,
                            message_list& replies);
    void handle_disconnect(const std::shared_ptr<cometd::client>& c, const json_value& message,
                           message_list& replies);
    void handle_message(const std::shared_ptr<cometd::client>& c, const json_value& message, message_list& replies);
    void error_unknown_client(const json_value& message, json_document& reply);
    // Under the lock: the subscribers index follows the records' subscriptions.
    void index_add(const std::shared_ptr<cometd::client>& c, const std::string& subscription);
    void index_remove(const std::shared_ptr<cometd::client>& c, const std::string& subscription);
    // Under the lock: removes the record from the map and the index.
    void erase_client(const std::string& id);
    // The flushes of the records a fan-out queued for: once after the current loop turn,
    // one deferred run for all of them, so that what the turn publishes to a client goes
    // in one answer or frame.
    void flush_after_turn(const std::vector<std::shared_ptr<cometd::client>>& queued);
    void run_flushes();
    // The run was dropped unrun (its loop ended first): the records forget their arranged
    // flush, so that the next fan-out arranges one again; their publications wait.
    void abandon_flushes();
    class deferred_flushes;
    void start_sweep();
    void sweep(std::weak_ptr<handler_impl> weak);
    void sweep_once();
    // Tests run one sweep on their own thread (sweep_once) instead of waiting for the timer.
    friend struct sweep_access;

    using subscriber_set = std::set<std::shared_ptr<cometd::client>>;
    using subscriber_index = std::map<std::string, subscriber_set, std::less<>>;

    timing timing_;
    std::list<std::shared_ptr<service>> services_;
    std::map<std::string, std::shared_ptr<cometd::client>> clients_;
    // Channel -> records subscribed to it by name; "/a/" -> records subscribed to "/a/**"
    // and to "/a/*": a publication visits only its channel's subscribers.
    subscriber_index exact_index_;
    subscriber_index deep_index_;
    subscriber_index single_index_;
    boost::thread_specific_ptr<cometd::client> sender_;
    // Records whose flush is arranged; a leaf lock (rank 15 in src/THREADS.md): nothing
    // is taken inside it.
    std::mutex flush_lock_;
    std::vector<std::shared_ptr<cometd::client>> flushes_;
    bool flush_posted_ = false;
    std::shared_ptr<boost::asio::io_service> work_loop_;  // under lock_
    std::once_flag sweep_started_;
    std::shared_ptr<boost::thread> sweep_thread_;
    // Guards services_, clients_ and the indexes.
    // Rank 8 in src/THREADS.md: a client's lock may be taken inside it.
    boost::recursive_timed_mutex lock_;
};

}  // namespace cometd
