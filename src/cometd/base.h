#pragma once
// Vocabulary of the Bayeux (CometD) layer: a participant's id and channel subscriptions,
// the services inside the program, the sending end of one client as a service sees it,
// the server's publish interface, the Bayeux member names and one queued element.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include "httprtsp/connection.h"
#include "tools/json.h"

namespace cometd {

using json_value = rapidjson::PoolValue;
using json_document = rapidjson::PoolDocument;
// Compact JSON text, never changed once written: one text is read by many clients'
// flushes on several threads at once.
using shared_text = std::shared_ptr<const std::string>;

// Incremented by every generate_id call in the process.
extern std::atomic<std::int32_t> counter;

// A participant: a unique id and a set of channel subscriptions. A subscription ending in
// "/**" matches every channel below the one it names, at any depth; one ending in "/*"
// the channels one level below it.
class base {
public:
    base();
    virtual ~base();
    base(const base&) = delete;
    base& operator=(const base&) = delete;

    // This participant's own random prefix, "-", and the next counter value. The id is a
    // client's only credential: the prefix is drawn from a cryptographic generator, so
    // ids can be neither guessed nor derived from one another.
    std::string generate_id() const;
    // The number part of the next id (the counter's next value): a queue keeps only that,
    // and the id is written out with the batch.
    static std::int32_t next_number();
    // The id generate_id makes of that number: appended to out, as a text, its length.
    void append_id(std::string& out, std::int32_t number) const;
    std::string id_of(std::int32_t number) const;
    static std::size_t id_size(std::int32_t number);

    // Whether a channel name follows the Bayeux grammar ("/" and segments of letters,
    // digits and - _ ! ~ ( ) $ @, separated by "/") within tools::limits::cometd_channel_max
    // bytes; with pattern, a name ending in "/*" or "/**" is taken too.
    static bool valid_channel(std::string_view channel, bool pattern);

    // Whether a subscription (a channel name or a pattern) covers a channel.
    static bool matches(std::string_view subscription, std::string_view channel);

    void subscribe(const std::string& channel);
    // Removes exactly that text; a wildcard is removed only by its own text.
    void unsubscribe(const std::string& channel);
    bool subscribed(const std::string& channel) const;
    bool subscribed_to_any() const;
    bool subscribed_exactly(const std::string& subscription) const;
    std::size_t subscription_count() const;
    // The bytes of all subscription texts together.
    std::size_t subscription_bytes() const;
    std::set<std::string> subscriptions() const;

    const std::string& id() const { return id_; }

protected:
    const std::uint64_t prefix_;
    std::array<char, 19> prefix_text_;  // "0x", 16 hexadecimal digits, "-"
    std::string id_;
    std::set<std::string> subscriptions_;
    std::size_t subscription_bytes_ = 0;
    // Guards the id, the subscriptions and (in client) the queue and the poll; taken inside
    // the handler's lock, never the reverse, and held for no write on a connection; rank 9 in
    // src/THREADS.md.
    mutable boost::recursive_mutex lock_;
};

class client_interface;

// An endpoint inside the program; receives messages on the channels it subscribed to.
// handle_message may throw a standard exception: its text becomes the reply's "error".
class service : public base {
public:
    virtual void handle_message(std::shared_ptr<client_interface> sender, const json_value& message) = 0;
    // Whether a message on that channel (one the service is subscribed to) may wait for
    // something outside the program (a driver, a peer, the disk): its request is then
    // handled and answered on the handler's work loop, when it has one.
    virtual bool may_wait(const std::string& channel) const {
        (void)channel;
        return false;
    }
};

// The sending end of one client. Always destroyed through its concrete type.
class client_interface {
public:
    virtual void publish(const std::string& channel, const std::shared_ptr<const json_document>& document) = 0;
    // Port id of the connection on which the client made its handshake.
    virtual std::uint32_t if_port_id() const = 0;

protected:
    ~client_interface() = default;
};

// The server's publish interface, used by services and the device.
class handler : public httprtsp::request_handler_base {
public:
    virtual void add(std::shared_ptr<service> s) = 0;
    virtual void remove(std::shared_ptr<service> s) = 0;
    virtual void publish_copy(const std::string& channel, const json_value& value, bool include_sender) = 0;
    virtual void publish(const std::string& channel, const std::shared_ptr<const json_document>& document,
                         bool include_sender) = 0;
    // Where a request carrying a message a service may wait on is handled and answered,
    // its connection's later requests held meanwhile (null: on the thread that read it).
    virtual void set_work_loop(std::shared_ptr<boost::asio::io_service> loop) { (void)loop; }
};

namespace field {
extern const char* const channel;
extern const char* const id;
extern const char* const client_id;
extern const char* const minimum_version;
extern const char* const successful;
extern const char* const version;
extern const char* const supported_connection_types;
extern const char* const advice;
extern const char* const interval;
extern const char* const timeout;
extern const char* const reconnect;
extern const char* const connection_type;
extern const char* const error;
extern const char* const subscription;
extern const char* const data;
}  // namespace field

// What queue elements share: a publication's channel and text, made once per fan-out
// for all its subscribers, or a ready-made reply (then the channel is empty).
class CClientMessage {
public:
    CClientMessage(bool publication, std::string channel, shared_text data);

    const bool publication;
    const std::string channel;
    const shared_text data;
};

// One element of a client's queue or of a batch: the shared message and, for a
// publication, the number part of its id. The id and the client id are those of the
// client whose queue holds it (its own prefix), written out with the batch.
struct queued_message {
    std::shared_ptr<const CClientMessage> message;
    std::int32_t number = 0;

    // What the element adds to the byte count of owner's queue: its id, owner's id, the
    // channel and the text, as the batch writes them.
    std::size_t size(const base& owner) const;
};

// Kept from flush to flush (swapped, cleared), so that its room is made once.
using message_list = std::vector<queued_message>;

// Compact JSON text of a value.
shared_text write_buffer(const json_value& value);

}  // namespace cometd
