/*
 * Gives a cometd endpoint its message ids and its set of subscribed channels, and holds helpers
 * for queued messages and JSON text. An id is a random prefix, drawn once per object, followed by
 * a number from a process-wide counter. Since the prefix has a fixed length, the size of an id can
 * be computed from its number without building the text. Channel names are checked by
 * valid_channel, which subscribe does not call itself. The subscription set and its running byte
 * total change together under one lock.
 */
#include "cometd/base.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <tomcrypt.h>

#include "tools/limits.h"

namespace cometd {

// Shared by all base objects, so a number is not tied to one endpoint. Atomic addition wraps
// without undefined behaviour: after 2147483647 comes -2147483648, hence the room for a sign in
// the digit buffers.
std::atomic<std::int32_t> counter{0};

namespace field {
// These are the JSON keys of the Bayeux protocol; their spelling and case are fixed by it, and a
// peer would not recognise a changed one.
const char* const channel = "channel";
const char* const id = "id";
const char* const client_id = "clientId";
const char* const minimum_version = "minimumVersion";
const char* const successful = "successful";
const char* const version = "version";
const char* const supported_connection_types = "supportedConnectionTypes";
const char* const advice = "advice";
const char* const interval = "interval";
const char* const timeout = "timeout";
const char* const reconnect = "reconnect";
const char* const connection_type = "connectionType";
const char* const error = "error";
const char* const subscription = "subscription";
const char* const data = "data";
}  // namespace field

namespace {
// ChaCha20 keyed once from std::random_device: its output cannot be predicted from the
// ids a peer has seen (a plain seeded engine would give its state away).
class id_source {
public:
    // The generator must be started, fed with entropy and made ready, in this order, before it can
    // be read. No lock is needed, as the only instance is a function-local static, which the
    // language constructs once even with concurrent callers.
    id_source() {
        if (chacha20_prng_start(&state_) != CRYPT_OK) throw std::runtime_error("cometd: id generator start failed");
        std::random_device device;
        unsigned char seed[40];
        for (std::size_t i = 0; i < sizeof seed; i += 4) {
            const unsigned v = device();
            for (std::size_t j = 0; j < 4; ++j) seed[i + j] = static_cast<unsigned char>(v >> (8 * j));
        }
        if (chacha20_prng_add_entropy(seed, sizeof seed, &state_) != CRYPT_OK || chacha20_prng_ready(&state_) != CRYPT_OK)
            throw std::runtime_error("cometd: id generator seeding failed");
    }
    std::uint64_t next() {
        unsigned char bytes[8];
        {
            // The lock covers just the generator read; the bytes are then folded together, first
            // byte highest, from a local buffer.
            std::lock_guard<std::mutex> l(lock_);
            if (chacha20_prng_read(bytes, sizeof bytes, &state_) != sizeof bytes)
                throw std::runtime_error("cometd: id generator failed");
        }
        std::uint64_t v = 0;
        for (unsigned char b : bytes) v = (v << 8) | b;
        return v;
    }

private:
    // Rank 15 in src/THREADS.md.
    std::mutex lock_;  // guards state_; taken alone
    prng_state state_;
};

std::uint64_t random_prefix() {
    // Seeded on first use. If the constructor throws, the static stays unconstructed and the next
    // call tries again.
    static id_source source;
    return source.next();
}

// "0x", the prefix as 16 lower-case hexadecimal digits, "-".
std::array<char, 19> prefix_text(std::uint64_t prefix) {
    std::array<char, 19> text;
    text[0] = '0';
    text[1] = 'x';
    // Takes the highest four bits first and keeps leading zeros: a prefix of 0x1f becomes fourteen
    // zeros and "1f". The constant length is what id_size relies on.
    for (int i = 0; i < 16; ++i) text[2 + i] = "0123456789abcdef"[(prefix >> (60 - 4 * i)) & 0xf];
    text[18] = '-';
    return text;
}

// The longest decimal text of a 32-bit number, its sign included.
constexpr std::size_t number_text_max = 11;
}  // namespace

// Members are initialised in declaration order, so prefix_ must be declared before prefix_text_,
// and both before id_, whose generation reads the text.
base::base() : prefix_(random_prefix()), prefix_text_(prefix_text(prefix_)), id_(generate_id()) {}

base::~base() = default;

std::int32_t base::next_number() { return counter.fetch_add(1); }

void base::append_id(std::string& out, std::int32_t number) const {
    char digits[number_text_max];
    // to_chars writes no terminating zero, so the length comes from the end pointer. It cannot
    // fail here, because the buffer holds the longest 32-bit number.
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(prefix_text_.data(), prefix_text_.size());
    out.append(digits, static_cast<std::size_t>(end - digits));
}

std::string base::id_of(std::int32_t number) const {
    std::string id;
    append_id(id, number);
    return id;
}

// Must stay in step with append_id. For number 42 it gives 19 + 2 = 21, for -7 also 21.
std::size_t base::id_size(std::int32_t number) {
    char digits[number_text_max];
    return std::tuple_size<decltype(prefix_text_)>::value +
           static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr - digits);
}

std::string base::generate_id() const { return id_of(next_number()); }

namespace {
// The star is absent on purpose of the caller: wildcards pass only through the pattern test in
// valid_channel. Explicit ranges keep the result independent of the locale and refuse non-ASCII
// bytes.
bool segment_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '_': case '!': case '~': case '(': case ')': case '$': case '@':
            return true;
        default:
            return false;
    }
}
}  // namespace

bool base::valid_channel(std::string_view channel, bool pattern) {
    if (channel.size() > tools::limits::cometd_channel_max || channel.empty() || channel[0] != '/') return false;
    std::size_t start = 1;
    for (;;) {
        const std::size_t end = std::min(channel.find('/', start), channel.size());
        const std::string_view segment = channel.substr(start, end - start);
        if (end == channel.size() && pattern && (segment == "*" || segment == "**")) return true;
        if (segment.empty()) return false;
        for (char c : segment)
            if (!segment_char(c)) return false;
        if (end == channel.size()) return true;
        start = end + 1;
    }
}

void base::subscribe(const std::string& channel) {
    boost::recursive_mutex::scoped_lock l(lock_);
    // The size is added only for a new entry. A duplicate would otherwise be counted twice but
    // subtracted once by unsubscribe.
    if (subscriptions_.insert(channel).second) subscription_bytes_ += channel.size();
}

void base::unsubscribe(const std::string& channel) {
    boost::recursive_mutex::scoped_lock l(lock_);
    if (subscriptions_.erase(channel)) subscription_bytes_ -= channel.size();
}

std::size_t base::subscription_bytes() const {
    boost::recursive_mutex::scoped_lock l(lock_);
    return subscription_bytes_;
}

bool base::matches(std::string_view subscription, std::string_view channel) {
    if (subscription == channel) return true;
    // Number of trailing stars that form a whole last segment. "/a*" gives 0 and can therefore
    // match only its own exact text.
    const std::size_t stars = subscription.size() >= 3 && subscription.substr(subscription.size() - 3) == "/**" ? 2
                              : subscription.size() >= 2 && subscription.substr(subscription.size() - 2) == "/*" ? 1
                                                                                                                 : 0;
    if (!stars) return false;
    // "/a/**" and "/a/*" match below "/a/" only: never "/a" itself, nor "/ab".
    const std::string_view parent = subscription.substr(0, subscription.size() - stars);
    if (channel.size() <= parent.size() || channel.compare(0, parent.size(), parent) != 0) return false;
    return stars == 2 || channel.find('/', parent.size()) == std::string_view::npos;
}

bool base::subscribed(const std::string& channel) const {
    boost::recursive_mutex::scoped_lock l(lock_);
    // The set lookup settles exact names cheaply; only a miss costs the scan over the whole set
    // for wildcards.
    if (subscriptions_.count(channel)) return true;
    for (const auto& s : subscriptions_)
        if (matches(s, channel)) return true;
    return false;
}

bool base::subscribed_to_any() const {
    boost::recursive_mutex::scoped_lock l(lock_);
    return !subscriptions_.empty();
}

bool base::subscribed_exactly(const std::string& subscription) const {
    boost::recursive_mutex::scoped_lock l(lock_);
    return subscriptions_.count(subscription) != 0;
}

std::size_t base::subscription_count() const {
    boost::recursive_mutex::scoped_lock l(lock_);
    return subscriptions_.size();
}

std::set<std::string> base::subscriptions() const {
    boost::recursive_mutex::scoped_lock l(lock_);
    // Returns a copy made under the lock, so the caller can iterate while other threads subscribe.
    return subscriptions_;
}

CClientMessage::CClientMessage(bool publication_, std::string channel_, shared_text data_)
    : publication(publication_), channel(std::move(channel_)), data(std::move(data_)) {}

// Adds up the variable texts only; JSON keys, quotes and braces are not counted. Null data adds
// nothing.
std::size_t queued_message::size(const base& owner) const {
    return base::id_size(number) + owner.id().size() + message->channel.size() +
           (message->data ? message->data->size() : 0);
}

shared_text write_buffer(const json_value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    // The text is copied out because the buffer ends with this function. Being const, the result
    // can be shared between queued messages without a lock.
    return std::make_shared<const std::string>(buffer.GetString(), buffer.GetSize());
}

}  // namespace cometd
