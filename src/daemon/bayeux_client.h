#pragma once
// The Bayeux client side that controls a remote device (the paired DAC) through that
// device's own CometD server: every message is one POST of a one-element array to
// "/cometd" and is acknowledged by its id. A listener thread long-polls one client and
// hands the data messages it receives to its handlers.
//
// Use: one client per thread of use (requests on one, the listener's polls on another);
// a client has no lock of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "cometd/base.h"
#include "httprtsp/client.h"
#include "tools/json.h"
#include "tools/limits.h"

// Answers requests that the peer sends on a client's connection: the paired DAC sends
// none, so any real request is refused by an exception; the empty "connection closed"
// notice is ignored.
class proxy_request_handler : public httprtsp::request_handler_base {
public:
    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request) override;
};

namespace ravenna {

using json_document = rapidjson::PoolDocument;
using json_value = rapidjson::PoolValue;

// Compact text of a value.
std::string rjsonToString(const json_value& value);
// Indented text, four spaces per level.
std::string rjsonToStyledString(const json_value& value);

// Meta messages and publications. Every operation fills doc with the server's parsed
// reply and returns true when the reply acknowledges the message sent: an array with an
// object whose "successful" is the bool true and whose "id" is the message's id. They
// block the calling thread until the reply or the request time-out; a connection that
// cannot be made raises boost::system::system_error.
class client_base : public httprtsp::client, public cometd::base {
public:
    // request_timeout_ms < 0: each request waits without a time-out of its own (the
    // synchronous client request); otherwise each waits that long, sent up to
    // retry_count times (at least once).
    client_base(const std::string& host, const std::string& port, std::shared_ptr<httprtsp::request_handler_base> handler,
                std::shared_ptr<boost::asio::io_service> loop, std::int64_t request_timeout_ms, std::int64_t retry_count);
    ~client_base() override;

    // Sends "/meta/disconnect"; the reply is dropped.
    virtual void stop();
    // On success the client id becomes the reply's first "clientId"; on failure it stays.
    virtual bool handshake(json_document& doc);

    bool subscribe(const std::string& channel, json_document& doc);
    // The long poll.
    bool connect(json_document& doc);
    bool disconnect(json_document& doc);
    // Publishes a copy of value. A rejection with advice "handshake" or "retry" is
    // followed (after the advised wait) by a handshake or a connect and the publication
    // again, at most tools::limits::bayeux_publish_reattempts times; a rejection past
    // that gives false. A rejection without such advice counts as success.
    bool publish(const std::string& channel, const json_value& value, json_document& doc);

    // The common step: message sent as a batch of one with method (always "POST" here).
    // No reply or no body leaves doc as it was.
    bool issue_req(const std::string& method, const json_value& message, const std::string& id, json_document& doc);

    const std::string& client_id() const { return client_id_; }
    std::int64_t request_timeout_ms() const { return request_timeout_ms_; }
    std::int64_t retry_count() const { return retry_count_; }

    // How the advice wait is spent; tests replace it to see the waits without sleeping.
    // The default sleeps (an interruption point).
    std::function<void(std::chrono::milliseconds)> advice_sleep;

private:
    bool publish_attempt(const std::string& channel, const json_value& value, json_document& doc, int reattempts_left);
    bool meta_with_type(const char* channel, json_document& doc);

    std::string client_id_;
    const std::int64_t request_timeout_ms_;
    const std::int64_t retry_count_;
};

// The client of the remote device model: subscribes "/ravenna/settings" and
// "/ravenna/query" at construction and after every successful handshake.
class client : public client_base {
public:
    // Sends the base handshake and both subscriptions, ignoring their results (after a
    // failed handshake the subscriptions carry an empty "clientId"). A connection
    // failure leaves as boost::system::system_error.
    client(const std::string& host, const std::string& port, std::shared_ptr<httprtsp::request_handler_base> handler,
           std::shared_ptr<boost::asio::io_service> loop, std::int64_t request_timeout_ms, std::int64_t retry_count);

    void stop() override;
    bool handshake(json_document& doc) override;

private:
    void subscribe_channels();
};

// Receives what a listener hands on; called on the listener thread.
class listener_handler {
public:
    // data: a copy of the message's "data", the handler's to keep.
    virtual void process(const std::string& channel, std::shared_ptr<const json_document> data) = 0;
    // 0 "thread has been interupted": the listener ends; 15 when the long poll failed
    // (no reply, closed connection); another system error's value; -1 otherwise.
    virtual void error(std::int32_t code, const char* text) = 0;
    virtual ~listener_handler() = default;
};

// Long-polls one client on its own thread, started by the constructor. A failed poll is
// reported to every handler and followed by a wait (handlers locked), then the next
// poll with the same client id: the handlers decide what a failure means. The handlers
// are given to the constructor, so that the first poll's answer reaches them (a device
// that queued messages answers it at once).
//
// Locking: handler_lock_ (recursive) guards handlers_ and is held for every delivery,
// every error report and the wait after an error. No other lock of this class exists. A listener must never be destroyed on its own thread
// (from a handler): the destructor joins that thread.
class listener {
public:
    listener(std::shared_ptr<client> c, std::vector<std::shared_ptr<listener_handler>> handlers,
             std::chrono::milliseconds error_wait = tools::limits::bayeux_listener_error_wait);
    ~listener();
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    // An object with "id", "clientId" and "channel" whose channel is "/meta/connect".
    static bool metamessage(const json_value& message);

private:
    void listen();
    void deliver(const json_value& reply);
    // Under handler_lock_.
    void report(std::int32_t code, const char* text);
    void interrupted();

    std::shared_ptr<client> client_;
    const std::chrono::milliseconds error_wait_;
    std::vector<std::shared_ptr<listener_handler>> handlers_;
    // Guards handlers_; the handlers run under it (a DAC client's mirror lock inside); rank 14
    // in src/THREADS.md.
    boost::recursive_mutex handler_lock_;
    std::atomic<bool> stop_{false};
    std::shared_ptr<boost::thread> thread_;
};

}  // namespace ravenna
