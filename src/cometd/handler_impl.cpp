#include "cometd/handler_impl.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/chrono.hpp>

#include "httprtsp/header.h"
#include "httprtsp/reply.h"
#include "httprtsp/uri.h"
#include "tools/log.h"
#include "tools/utf8.h"

namespace cometd {

namespace {

const char* const cat = "cometd_category";
using rapidjson::PoolValue;
using rapidjson::ValueRef;
using lock_type = boost::recursive_timed_mutex::scoped_lock;

// The endpoint: this path and the paths below it (the official client appends the message
// type: /cometd/handshake, /cometd/connect ...); a path that only begins with the same
// letters (/cometdd) is another resource the router's prefix match brought here.
const std::string endpoint_path = "/cometd";

bool on_endpoint(const std::string& target) {
    std::string decoded;
    if (!httprtsp::uri::urldecode(target, decoded)) return false;
    const std::string path = httprtsp::uri(decoded).path;
    return path.compare(0, endpoint_path.size(), endpoint_path) == 0 &&
           (path.size() == endpoint_path.size() || path[endpoint_path.size()] == '/');
}

const std::string meta_prefix = "/meta/";
const std::string meta_handshake = "/meta/handshake";
const std::string meta_connect = "/meta/connect";
const std::string meta_subscribe = "/meta/subscribe";
const std::string meta_unsubscribe = "/meta/unsubscribe";
const std::string meta_disconnect = "/meta/disconnect";

// A member of an object, without the missing-member report.
const json_value* member(const json_value& v, const char* name) {
    if (!v.IsObject()) return nullptr;
    auto it = v.FindMember(name);
    return it == v.MemberEnd() ? nullptr : &it->value;
}

void add_copy(json_document& reply, const char* name, const json_value& value) {
    PoolValue copy;
    ValueRef(copy).CopyFrom(value, reply.GetAllocator());
    ValueRef(reply).AddMemberRef(name, copy, reply.GetAllocator());
}

// A text member read as the server needs it; empty when missing or not a string.
std::string text_member(const json_value& v, const char* name) {
    const json_value* m = member(v, name);
    return m && m->IsString() ? std::string(m->GetString(), m->GetStringLength()) : std::string();
}

// The advice of a handshake, with the interval given.
void add_poll_advice(json_document& reply, int interval_ms) {
    auto& a = reply.GetAllocator();
    PoolValue advice(rapidjson::kObjectType);
    ValueRef(advice)
        .AddMemberRef(field::reconnect, "retry", a)
        .AddMemberRef(field::interval, interval_ms, a)
        .AddMemberRef(field::timeout, tools::limits::cometd_poll_timeout_ms, a);
    ValueRef(reply).AddMemberRef(field::advice, advice, a);
}

bool answer_now(const json_value& timeout) {
    if (timeout.IsNull()) return true;
    if (timeout.IsInt64()) return timeout.GetInt64() == 0;
    if (timeout.IsUint64()) return timeout.GetUint64() == 0;
    // Compared, not converted: a huge peer value does not fit an integer.
    if (timeout.IsDouble()) return timeout.GetDouble() > -1.0 && timeout.GetDouble() < 1.0;
    return false;
}

// The one channel text of a subscribe or unsubscribe; empty when missing or of another type.
const json_value* subscription_of(const json_value& message) {
    const json_value* s = member(message, field::subscription);
    return s && s->IsString() ? s : nullptr;
}

const std::string invalid_channel = "400::Invalid channel";
const char* const unknown_channel = "404::unknown channel";
const char* const publish_denied = "403::publish denied";

const std::string_view service_prefix = "/service/";

bool is_service_channel(std::string_view channel) {
    return channel.substr(0, service_prefix.size()) == service_prefix;
}

// Meta channels carry the protocol itself and service channels the messages to the server:
// neither delivers anything to a subscriber, patterns included.
bool subscribable(std::string_view subscription) {
    return subscription.substr(0, meta_prefix.size()) != meta_prefix && !is_service_channel(subscription);
}

void fail_reply(json_document& reply, const std::string& error) {
    auto it = reply.FindMember(field::successful);
    if (it != reply.MemberEnd()) it->value.SetBool(false);
    ValueRef(reply).AddMemberRef(field::error, error, reply.GetAllocator());
}

// The channel a subscribe or unsubscribe names, once it is one valid channel; otherwise
// false, with the failure in the reply (an invalid name is not echoed: it may be megabytes).
bool checked_subscription(const json_value& message, json_document& reply, std::string& subscription) {
    const json_value* s = subscription_of(message);
    if (!s) {
        fail_reply(reply, "400::Subscription must be one channel");
        return false;
    }
    const std::string_view text(s->GetString(), s->GetStringLength());
    if (!base::valid_channel(text, true)) {
        fail_reply(reply, invalid_channel);
        return false;
    }
    subscription.assign(text);
    return true;
}

// Set on a sweep thread whose handler ended on it.
thread_local bool sweep_handler_gone = false;

void add_reply(message_list& replies, const json_document& reply) {
    replies.push_back({std::make_shared<const CClientMessage>(false, std::string(), write_buffer(reply))});
}

// Whether message names member exactly once.
bool named_once(const json_value& message, const char* name) {
    if (!message.IsObject()) return false;
    const std::string_view wanted(name);
    unsigned count = 0;
    for (auto m = message.MemberBegin(); m != message.MemberEnd(); ++m)
        if (std::string_view(m->name.GetString(), m->name.GetStringLength()) == wanted && ++count > 1) return false;
    return count == 1;
}

// The answer to a message that is not read at all (text that is not UTF-8, a member named
// twice): its channel and id only when they are valid themselves and named once.
void refuse_unread(const json_value& message, const std::string& error, message_list& replies) {
    json_document reply(0x3000005);
    reply.SetObject();
    if (named_once(message, field::channel)) {
        const json_value* channel = member(message, field::channel);
        if (channel->IsString() && base::valid_channel({channel->GetString(), channel->GetStringLength()}, false))
            add_copy(reply, field::channel, *channel);
    }
    if (named_once(message, field::id)) {
        const json_value* id = member(message, field::id);
        if (rapidjson::InvalidTextPath(*id).empty() && rapidjson::DuplicateMemberPath(*id).empty())
            add_copy(reply, field::id, *id);
    }
    ValueRef(reply).AddMemberRef(field::successful, false, reply.GetAllocator());
    ValueRef(reply).AddMemberRef(field::error, error, reply.GetAllocator());
    add_reply(replies, reply);
}

// The key under which a subscription is indexed: the channel itself, or for "/a/**" and
// "/a/*" the text before the stars, "/a/".
enum class pattern { exact, deep, single };
std::pair<pattern, std::string_view> index_key(const std::string& subscription) {
    const std::string_view s(subscription);
    if (s.size() >= 3 && s.substr(s.size() - 3) == "/**") return {pattern::deep, s.substr(0, s.size() - 2)};
    if (s.size() >= 2 && s.substr(s.size() - 2) == "/*") return {pattern::single, s.substr(0, s.size() - 1)};
    return {pattern::exact, s};
}

}  // namespace

void delete_not(client*) {}

handler_impl::handler_impl() : handler_impl(timing{}) {}

handler_impl::handler_impl(timing t) : timing_(std::move(t)), sender_(delete_not) {
    if (!timing_.clock) timing_.clock = steady_seconds;
}

void handler_impl::start_sweep() {
    std::call_once(sweep_started_, [this] {
        // Handed over here, after construction: the weak self-reference is set once the
        // owner's shared pointer exists, and the thread must not read it earlier.
        std::weak_ptr<handler_impl> weak = weak_from_this();
        sweep_thread_ = std::make_shared<boost::thread>([this, weak] { sweep(weak); });
    });
}

handler_impl::~handler_impl() {
    if (!sweep_thread_) {
        // Never started: no request came.
    } else if (sweep_thread_->get_id() == boost::this_thread::get_id()) {
        // The sweep let go of the last reference (a record's connection can hold the
        // handler): the thread cannot join itself, and it ends once the sweep returns.
        sweep_handler_gone = true;
        sweep_thread_->detach();
    } else {
        sweep_thread_->interrupt();
        sweep_thread_->join();
    }
    lock_type l(lock_);
    clients_.clear();
    services_.clear();
}

void handler_impl::add(std::shared_ptr<service> s) {
    lock_type l(lock_);
    services_.push_back(std::move(s));
}

void handler_impl::remove(std::shared_ptr<service> s) {
    lock_type l(lock_);
    for (auto it = services_.begin(); it != services_.end(); ++it) {
        if (*it == s) {
            services_.erase(it);
            return;
        }
    }
}

std::shared_ptr<cometd::client> handler_impl::client(const std::string& id) {
    lock_type l(lock_);
    auto it = clients_.find(id);
    if (it == clients_.end() || !it->second || it->second->dropped()) return nullptr;
    return it->second;
}

void handler_impl::index_add(const std::shared_ptr<cometd::client>& c, const std::string& subscription) {
    const auto key = index_key(subscription);
    subscriber_index& index =
        key.first == pattern::exact ? exact_index_ : key.first == pattern::deep ? deep_index_ : single_index_;
    index[std::string(key.second)].insert(c);
}

void handler_impl::index_remove(const std::shared_ptr<cometd::client>& c, const std::string& subscription) {
    const auto key = index_key(subscription);
    subscriber_index& index =
        key.first == pattern::exact ? exact_index_ : key.first == pattern::deep ? deep_index_ : single_index_;
    auto it = index.find(key.second);
    if (it == index.end()) return;
    it->second.erase(c);
    if (it->second.empty()) index.erase(it);
}

void handler_impl::erase_client(const std::string& id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    if (const auto c = it->second) {
        // A request that looked the record up just before may still hand it a poll.
        c->retire();
        for (const auto& subscription : c->subscriptions()) index_remove(c, subscription);
    }
    clients_.erase(it);
}

std::size_t handler_impl::client_count() {
    lock_type l(lock_);
    return clients_.size();
}

void handler_impl::handle_request(std::shared_ptr<httprtsp::connection> connection,
                                  std::shared_ptr<const httprtsp::request> request) {
    if (!request) return;
    // Checked before anything is decoded, an upgrade included: the frames of an upgraded
    // connection carry the path its upgrade was accepted on.
    if (connection->mode() != httprtsp::connection::websocket_mode && !on_endpoint(request->uri)) {
        auto r = std::make_shared<httprtsp::reply>(*request);
        r->status(httprtsp::reply::not_found, true);
        connection->send_message(r);
        return;
    }
    start_sweep();
    decoded_request decoded = parse_request(connection, request);
    const json_document& messages = *decoded.first;
    const std::string& callback = decoded.second;
    auto bad_request = [&] {
        auto r = std::make_shared<httprtsp::reply>(*request);
        r->status(httprtsp::reply::bad_request, true);
        connection->send_message(r);
    };
    if (!messages.IsArray() || messages.Empty()) {
        // An upgrade that names no first message only sets up the transport: the client
        // sends its messages as frames next, and a 400 page there would not be Bayeux.
        if (messages.IsArray() && connection->mode() == httprtsp::connection::websocket_mode &&
            request->find_header(httprtsp::header::websocket_key) != request->headers.end())
            return;
        bad_request();
        return;
    }
    if (messages.Size() > tools::limits::cometd_max_messages_per_request) {
        RV_LOG_CAT(cat, 6, "refused a cometd request of %u messages", static_cast<unsigned>(messages.Size()));
        bad_request();
        return;
    }
    if (auto loop = loop_for(messages)) {
        connection->hold_requests();
        // Reads on once the batch is answered, also when the loop drops it unrun (stopping).
        struct release {
            explicit release(std::shared_ptr<httprtsp::connection> c) : connection(std::move(c)) {}
            release(const release&) = delete;
            release& operator=(const release&) = delete;
            ~release() { connection->release_requests(); }
            const std::shared_ptr<httprtsp::connection> connection;
        };
        auto held = std::make_shared<release>(connection);
        boost::asio::post(*loop, [self = shared_from_this(), held, request, decoded = std::move(decoded)] {
            const auto& connection = held->connection;
            httprtsp::connection::head_answer_scope head(*connection, *request);
            try {
                self->serve(connection, *request, *decoded.first, decoded.second);
            } catch (const std::exception& e) {
                // As the reading thread answers a handler's failure.
                RV_LOG_CAT(cat, 3, "exception while handling a cometd request: %s", e.what());
                try {
                    auto r = std::make_shared<httprtsp::reply>(*request);
                    r->status(httprtsp::reply::internal_server_error, true);
                    connection->send_message(r);
                } catch (...) {
                }
            }
        });
        return;
    }
    serve(connection, *request, messages, callback);
}

void handler_impl::set_work_loop(std::shared_ptr<boost::asio::io_service> loop) {
    lock_type l(lock_);
    work_loop_ = std::move(loop);
}

std::shared_ptr<boost::asio::io_service> handler_impl::loop_for(const json_document& messages) {
    std::shared_ptr<boost::asio::io_service> loop;
    std::list<std::shared_ptr<service>> services;
    bool looked = false;
    for (const json_value& message : messages.GetArray()) {
        const json_value* channel_value = member(message, field::channel);
        if (!channel_value || !channel_value->IsString()) continue;
        const std::string channel(channel_value->GetString(), channel_value->GetStringLength());
        // Meta messages (polls above all) never go to a service: no lock for them.
        if (channel.compare(0, meta_prefix.size(), meta_prefix) == 0) continue;
        if (!looked) {
            looked = true;
            lock_type l(lock_);
            if (!work_loop_) return nullptr;
            loop = work_loop_;
            services = services_;
        }
        for (const auto& s : services)
            if (s->subscribed(channel) && s->may_wait(channel)) return loop;
    }
    return nullptr;
}

void handler_impl::serve(const std::shared_ptr<httprtsp::connection>& connection, const httprtsp::request& req,
                         const json_document& messages, const std::string& callback) {
    const httprtsp::request* const request = &req;
    auto bad_request = [&] {
        auto r = std::make_shared<httprtsp::reply>(*request);
        r->status(httprtsp::reply::bad_request, true);
        connection->send_message(r);
    };
    // One request, one answer: every reply of every message (whichever client it names)
    // goes into it. A held connect holds them all with it.
    auto replies = std::make_shared<message_list>();
    std::shared_ptr<cometd::client> current;
    std::shared_ptr<cometd::client> poll_client;
    const json_value* poll_message = nullptr;
    bool poll_now = false;
    bool close_after = false;
    unsigned skipped = 0;
    std::size_t handshakes = 0;
    bool dispatched = false;
    for (const json_value& message : messages.GetArray()) {
        // Text that is not UTF-8, and a member named twice (which one a reader takes is
        // left open), go no further than their refusal.
        const std::string invalid = rapidjson::InvalidTextPath(message);
        if (!invalid.empty()) {
            refuse_unread(message, "400::" + tools::quoted_prefix(invalid) + " is not valid UTF-8 text", *replies);
            dispatched = true;
            continue;
        }
        const std::string twice = message.IsObject() ? rapidjson::DuplicateMemberPath(message) : std::string();
        if (!twice.empty()) {
            refuse_unread(message, "400::" + tools::quoted_prefix(twice) + " is named twice", *replies);
            dispatched = true;
            continue;
        }
        const json_value* channel_value = member(message, field::channel);
        if (!channel_value || !channel_value->IsString()) {
            ++skipped;
            continue;
        }
        dispatched = true;
        const std::string channel(channel_value->GetString(), channel_value->GetStringLength());
        if (channel == meta_handshake) {
            if (++handshakes > timing_.max_handshakes_per_request) {
                refuse_handshake(message, connection, "429::Too many handshakes", *replies);
                continue;
            }
            if (auto made = handle_handshake(message, connection, *replies)) current = std::move(made);
            continue;
        }
        const json_value* id_value = member(message, field::client_id);
        current = client(id_value && id_value->IsString()
                             ? std::string(id_value->GetString(), id_value->GetStringLength())
                             : std::string());
        if (!current) {
            json_document reply(0x3000001);
            error_unknown_client(message, reply);
            add_reply(*replies, reply);
            break;
        }
        if (channel == meta_connect) {
            // The last connect of a request holds the answer; an earlier one (of a request
            // that carries two) is answered in it at once.
            if (poll_client) handle_connect(poll_client, *poll_message, nullptr, callback, replies, true);
            poll_client = current;
            poll_message = &message;
            poll_now = connect_now(*current, message);
            continue;
        }
        if (!base::valid_channel(channel, false)) {
            json_document reply(0x3000004);
            init_reply(message, reply, false);
            fail_reply(reply, invalid_channel);
            add_reply(*replies, reply);
        } else if (channel == meta_disconnect) {
            handle_disconnect(current, message, *replies);
        } else if (channel == meta_subscribe) {
            handle_subscribe(current, message, *replies);
        } else if (channel == meta_unsubscribe) {
            handle_unsubscribe(current, message, *replies);
        } else if (channel.compare(0, meta_prefix.size(), meta_prefix) == 0) {
            json_document reply(0x3000002);
            init_reply(message, reply, false);
            const std::string error = "404:" + channel + ":Unknown channel.";
            ValueRef(reply).AddMemberRef(field::error, error, reply.GetAllocator());
            add_reply(*replies, reply);
            close_after = true;
            break;
        } else {
            handle_message(current, message, *replies);
        }
    }
    // Logged once per request: a flood of such elements must not flood the log.
    if (skipped) RV_LOG_CAT_LIMITED(cat, 7, "skipped %u cometd messages without a channel", skipped);
    // Messages that cannot be dispatched are skipped; a request of nothing else is malformed.
    if (!dispatched) {
        bad_request();
        return;
    }
    // The answer to a HEAD goes without its body: it holds no poll and carries no
    // publications, which would be lost with the body.
    const bool head = request->method == "HEAD";
    if (poll_client && !close_after && !head) {
        const bool now = poll_now;
        if (!now && connection->mode() == httprtsp::connection::websocket_mode) {
            // A WebSocket carries the other replies at once; only the connect waits.
            if (!replies->empty()) poll_client->answer(connection, std::move(replies), callback, false);
            replies = std::make_shared<message_list>();
        }
        handle_connect(poll_client, *poll_message, connection, callback, std::move(replies), now);
        return;
    }
    if (poll_client) handle_connect(poll_client, *poll_message, nullptr, callback, replies, true);
    if (current) {
        current->answer(connection, std::move(replies), callback, close_after, !head);
        return;
    }
    try {
        if (close_after) {
            std::weak_ptr<httprtsp::connection> weak = connection;
            send(connection, *replies, callback, [weak] {
                if (auto c = weak.lock()) c->close();
            });
        } else {
            send(connection, *replies, callback);
        }
    } catch (...) {
        // The connection closed meanwhile.
    }
}

void handler_impl::init_reply(const json_value& message, json_document& reply, bool successful) {
    init_reply(message, reply, successful, true);
}

void handler_impl::init_reply(const json_value& message, json_document& reply, bool successful,
                              bool copy_client_id) {
    reply.SetObject();
    if (const json_value* id = member(message, field::id)) add_copy(reply, field::id, *id);
    if (copy_client_id) {
        if (const json_value* id = member(message, field::client_id)) add_copy(reply, field::client_id, *id);
    }
    // A channel past the length limit is refused, and not copied into its refusal.
    if (const json_value* channel = member(message, field::channel))
        if (!channel->IsString() || channel->GetStringLength() <= tools::limits::cometd_channel_max)
            add_copy(reply, field::channel, *channel);
    ValueRef(reply).AddMemberRef(field::successful, successful, reply.GetAllocator());
}

bool handler_impl::expired_unconnected(const cometd::client& c, std::int64_t now) const {
    return !c.connected() && now - c.created() > timing_.unconnected_seconds;
}

const char* handler_impl::admit(std::uint32_t address, std::int64_t now, std::shared_ptr<cometd::client>& dropped) {
    std::vector<std::string> expired;
    std::map<std::uint32_t, std::size_t> per_address, unconnected;
    std::size_t unconnected_total = 0;
    for (const auto& entry : clients_) {
        const auto& c = entry.second;
        if (!c) continue;
        if (expired_unconnected(*c, now)) {
            expired.push_back(entry.first);
            continue;
        }
        ++per_address[c->remote_address()];
        if (!c->connected()) {
            ++unconnected[c->remote_address()];
            ++unconnected_total;
        }
    }
    for (const auto& id : expired) erase_client(id);
    // The oldest record of an address that never connected, or else its least recently
    // polled one.
    auto oldest_of = [&](std::uint32_t owner) {
        std::shared_ptr<cometd::client> victim;
        auto rank = [](const cometd::client& c) {
            return std::make_tuple(c.connected(), c.connected() ? c.last_poll_time() : c.created(), c.serial());
        };
        for (const auto& entry : clients_) {
            const auto& c = entry.second;
            if (c && c->remote_address() == owner && (!victim || rank(*c) < rank(*victim))) victim = c;
        }
        return victim;
    };
    auto drop = [&](const std::shared_ptr<cometd::client>& victim, const char* why) {
        RV_LOG_CAT_LIMITED(cat, 5, "cometd: dropping %s of the address holding the most %s", victim->id().c_str(), why);
        erase_client(victim->id());
        dropped = victim;
    };
    if (unconnected_total >= timing_.max_unconnected) {
        // Full: the address over its share of records that never connected pays with its
        // oldest; an address at its share is refused.
        const std::size_t holders = unconnected.size() + (unconnected.count(address) ? 0 : 1);
        const std::size_t share = timing_.max_unconnected / holders;
        std::uint32_t busiest = address;
        std::size_t most = 0;
        for (const auto& entry : unconnected) {
            if (entry.first != address && entry.second > most) {
                busiest = entry.first;
                most = entry.second;
            }
        }
        if (busiest == address || most <= share) return "429::Too many handshakes";
        auto victim = oldest_of(busiest);
        if (!victim || victim->connected()) return "429::Too many handshakes";
        drop(victim, "records that never connected");
        return nullptr;
    }
    if (clients_.size() < timing_.max_clients) return nullptr;
    // Full: the address holding the most records gives one up, when it holds more than
    // the newcomer's would after it got in; so no address can keep others out.
    std::uint32_t busiest = address;
    std::size_t most = 0;
    for (const auto& entry : per_address) {
        if (entry.second > most) {
            busiest = entry.first;
            most = entry.second;
        }
    }
    const std::size_t mine = per_address.count(address) ? per_address[address] : 0;
    if (most <= mine + 1) return "503::Too many clients";
    auto victim = oldest_of(busiest);
    if (!victim) return "503::Too many clients";
    drop(victim, "records");
    return nullptr;
}

void handler_impl::refuse_handshake(const json_value& message, const std::shared_ptr<httprtsp::connection>& connection,
                                    const char* error, message_list& replies) {
    RV_LOG_CAT_LIMITED(cat, 4, "refused a cometd handshake from %s: %s", connection->remote_addr_to_string().c_str(), error);
    json_document reply(0x3000003);
    init_reply(message, reply, false, false);
    auto& a = reply.GetAllocator();
    ValueRef(reply).AddMemberRef(field::error, error, a);
    PoolValue advice(rapidjson::kObjectType);
    ValueRef(advice)
        .AddMemberRef(field::reconnect, "handshake", a)
        .AddMemberRef(field::interval, tools::limits::cometd_handshake_retry_ms, a);
    ValueRef(reply).AddMemberRef(field::advice, advice, a);
    add_reply(replies, reply);
}

std::shared_ptr<cometd::client> handler_impl::handle_handshake(const json_value& message,
                                                               const std::shared_ptr<httprtsp::connection>& connection,
                                                               message_list& replies) {
    std::shared_ptr<cometd::client> c;
    std::shared_ptr<cometd::client> dropped;
    const char* refused;
    {
        const std::uint32_t address = connection->remote_address();
        lock_type l(lock_);
        refused = admit(address, timing_.clock(), dropped);
        if (!refused) {
            c = std::make_shared<cometd::client>(connection->port_id, timing_.clock, address);
            clients_[c->id()] = c;
        }
    }
    // A poll the dropped record held is answered now: no sweep sees the record again, and
    // its client learns at its next request that it must handshake again.
    if (dropped) dropped->end_poll();
    if (refused) {
        refuse_handshake(message, connection, refused, replies);
        return nullptr;
    }
    json_document reply(0x3000003);
    // The reply names the new client once: a "clientId" the handshake may carry is not echoed.
    init_reply(message, reply, true, false);
    auto& a = reply.GetAllocator();
    ValueRef r(reply);
    r.AddMemberRef(field::client_id, c->id(), a);
    r.AddMemberRef(field::minimum_version, "0.9", a);
    r.AddMemberRef(field::version, "1.0", a);
    PoolValue types(rapidjson::kArrayType);
    ValueRef(types).PushBackRef("long-polling", a).PushBackRef("callback-polling", a).PushBackRef("websocket", a);
    r.AddMemberRef(field::supported_connection_types, types, a);
    add_poll_advice(reply, tools::limits::cometd_poll_interval_ms);
    add_reply(replies, reply);
    return c;
}

bool handler_impl::connect_now(const cometd::client& c, const json_value& message) {
    bool now = !c.subscribed_to_any();
    if (const json_value* advice = member(message, field::advice)) {
        if (const json_value* timeout = member(*advice, field::timeout)) now = answer_now(*timeout);
    }
    return now;
}

void handler_impl::handle_connect(const std::shared_ptr<cometd::client>& c, const json_value& message,
                                  const std::shared_ptr<httprtsp::connection>& connection,
                                  const std::string& callback, std::shared_ptr<message_list> replies, bool now) {
    json_document reply(0xc000008);
    init_reply(message, reply, true);
    // A held long poll, once answered, brings the client back at once: at the handshake's
    // interval it would have no poll for that long after every answer, and each
    // publication meanwhile would wait for it. A poll answered at once (nothing to wait
    // for) keeps that interval, or a client without subscriptions would poll in a loop; a
    // WebSocket needs no new poll to carry publications.
    const bool held_long_poll =
        !now && connection && connection->mode() != httprtsp::connection::websocket_mode;
    const int interval =
        held_long_poll ? tools::limits::cometd_held_poll_interval_ms : tools::limits::cometd_poll_interval_ms;
    const auto one_step = c->one_connect_at_a_time();
    if (c->advise_interval(interval)) add_poll_advice(reply, interval);
    add_reply(*replies, reply);
    c->connect(connection, callback, connection ? std::move(replies) : nullptr, now, timing_.poll_hold);
}

void handler_impl::handle_subscribe(const std::shared_ptr<cometd::client>& c, const json_value& message,
                                    message_list& replies) {
    json_document reply(0xc00000a);
    init_reply(message, reply, true);
    std::string subscription;
    if (!checked_subscription(message, reply, subscription)) {
        // The failure is in the reply.
    } else if (!subscribable(subscription)) {
        fail_reply(reply, "403:" + subscription + ":Subscription denied");
    } else {
        lock_type l(lock_);
        if (c->subscribed_exactly(subscription)) {
            // Already there: nothing changes.
        } else if (c->subscription_count() >= tools::limits::cometd_max_subscriptions_per_client ||
                   c->subscription_bytes() + subscription.size() >
                       tools::limits::cometd_max_subscription_bytes_per_client) {
            fail_reply(reply, "403:" + subscription + ":Too many subscriptions");
        } else {
            c->subscribe(subscription);
            // A record that left the map (a disconnect on another thread) stays out of the index.
            if (clients_.count(c->id())) index_add(c, subscription);
        }
    }
    add_reply(replies, reply);
}

void handler_impl::handle_unsubscribe(const std::shared_ptr<cometd::client>& c, const json_value& message,
                                      message_list& replies) {
    json_document reply(0xc00000b);
    init_reply(message, reply, true);
    std::string subscription;
    if (checked_subscription(message, reply, subscription)) {
        lock_type l(lock_);
        c->unsubscribe(subscription);
        index_remove(c, subscription);
    }
    add_reply(replies, reply);
}

void handler_impl::handle_disconnect(const std::shared_ptr<cometd::client>& c, const json_value& message,
                                     message_list& replies) {
    {
        lock_type l(lock_);
        erase_client(c->id());
    }
    // A "/meta/connect" held on the poll connection is answered now: no sweep sees the
    // record again.
    c->end_poll();
    json_document reply(0xc000009);
    init_reply(message, reply, true);
    add_reply(replies, reply);
}

void handler_impl::handle_message(const std::shared_ptr<cometd::client>& c, const json_value& message,
                                  message_list& replies) {
    std::list<std::shared_ptr<service>> services;
    {
        lock_type l(lock_);
        services = services_;
    }
    const std::string channel = text_member(message, field::channel);
    bool served = false;
    bool failed = false;
    std::string failure;
    for (const auto& s : services) {
        if (!s->subscribed(channel)) continue;
        served = true;
        if (sender_.get() != c.get()) sender_.reset(c.get());
        try {
            s->handle_message(c, message);
        } catch (const std::exception& e) {
            // A refusal is the client's doing: bounded in the log.
            RV_LOG_CAT_LIMITED(cat, 3, "runtime error while handling cometd request: %s\n", e.what());
            failed = true;
            failure = e.what();
        }
        sender_.reset();
    }
    json_document reply(0x3000004);
    init_reply(message, reply, served && !failed);
    if (failed) {
        ValueRef(reply).AddMemberRef(field::error, failure, reply.GetAllocator());
    } else if (!served) {
        // Nothing took it: a service channel no service serves is unknown, and a
        // broadcast channel is published on by the server alone (a client's publication
        // is never relayed), so acknowledging either would be a lie.
        ValueRef(reply).AddMemberRef(field::error, is_service_channel(channel) ? unknown_channel : publish_denied,
                                     reply.GetAllocator());
    }
    add_reply(replies, reply);
}

void handler_impl::error_unknown_client(const json_value& message, json_document& reply) {
    init_reply(message, reply, false);
    auto& a = reply.GetAllocator();
    ValueRef(reply).AddMemberRef(field::error, "402::Unknown client", a);
    PoolValue advice(rapidjson::kObjectType);
    ValueRef(advice).AddMemberRef(field::reconnect, "handshake", a).AddMemberRef(field::interval, 500, a);
    ValueRef(reply).AddMemberRef(field::advice, advice, a);
}

void handler_impl::publish(const std::string& channel, const std::shared_ptr<const json_document>& document,
                           bool include_sender) {
    if (!document) return;
    std::vector<std::shared_ptr<cometd::client>> queued;
    std::vector<std::shared_ptr<httprtsp::connection>> to_close;
    {
        lock_type l(lock_);
        // Made once: every subscriber's queue element shares it.
        const auto message = std::make_shared<const CClientMessage>(true, channel, write_buffer(*document));
        cometd::client* sender = sender_.get();
        std::vector<const std::shared_ptr<cometd::client>*> targets;
        auto collect = [&](const subscriber_index& index, std::string_view key) {
            auto it = index.find(key);
            if (it == index.end()) return;
            for (const auto& c : it->second) targets.push_back(&c);
        };
        collect(exact_index_, channel);
        // "/a/**" matches the channels below "/a/" at any depth, "/a/*" those one level
        // below: one look-up per "/" of the channel (its last one ends the level above).
        if (!deep_index_.empty() || !single_index_.empty()) {
            const std::size_t last = channel.rfind('/');
            for (std::size_t n = channel.find('/'); n != std::string::npos && n + 1 < channel.size();
                 n = channel.find('/', n + 1)) {
                const std::string_view prefix = std::string_view(channel).substr(0, n + 1);
                collect(deep_index_, prefix);
                if (n == last) collect(single_index_, prefix);
            }
        }
        std::sort(targets.begin(), targets.end(), [](auto a, auto b) { return a->get() < b->get(); });
        std::vector<std::string> dropped;
        const cometd::client* previous = nullptr;
        for (const auto* target : targets) {
            const auto& c = *target;
            if (c.get() == previous) continue;  // subscribed by name and by pattern
            previous = c.get();
            if (!include_sender && c.get() == sender) continue;
            std::shared_ptr<httprtsp::connection> poll;
            if (c->deliver(message, poll)) {
                queued.push_back(c);
            } else {
                dropped.push_back(c->id());
                if (poll) to_close.push_back(std::move(poll));
            }
        }
        for (const auto& id : dropped) erase_client(id);
    }
    for (const auto& c : to_close) c->close();
    flush_after_turn(queued);
}

// The deferred run of the arranged flushes; dropped unrun, it lets them be arranged again.
class handler_impl::deferred_flushes {
public:
    explicit deferred_flushes(std::weak_ptr<handler_impl> handler) : handler_(std::move(handler)) {}
    deferred_flushes(deferred_flushes&& other) noexcept : handler_(std::move(other.handler_)) {
        other.handler_.reset();
    }
    deferred_flushes& operator=(deferred_flushes&&) = delete;
    ~deferred_flushes() {
        if (auto h = handler_.lock()) h->abandon_flushes();
    }
    void operator()() {
        auto h = handler_.lock();
        handler_.reset();
        if (h) h->run_flushes();
    }

private:
    std::weak_ptr<handler_impl> handler_;
};

void handler_impl::flush_after_turn(const std::vector<std::shared_ptr<cometd::client>>& queued) {
    std::optional<boost::asio::ip::tcp::socket::executor_type> executor;
    std::vector<std::shared_ptr<cometd::client>> claimed;
    for (const auto& c : queued) {
        auto mine = c->claimed_flush();
        if (!mine) continue;
        // Any record's loop does: a flush writes on each record's own connection.
        if (!executor) executor = std::move(mine);
        claimed.push_back(c);
    }
    if (claimed.empty()) return;
    bool post = false;
    {
        std::lock_guard<std::mutex> l(flush_lock_);
        if (flushes_.empty()) {
            flushes_.swap(claimed);
        } else {
            flushes_.insert(flushes_.end(), claimed.begin(), claimed.end());
            claimed.clear();
        }
        post = !flush_posted_;
        flush_posted_ = true;
    }
    if (!post) return;
    std::weak_ptr<handler_impl> weak = weak_from_this();
    if (weak.expired()) {
        run_flushes();  // not owned by a shared pointer (a test's): nothing to defer to
        return;
    }
    try {
        // Deferred: on an I/O thread it runs right after the current handler and the others
        // already due, on that thread, with no other thread woken for it.
        boost::asio::defer(*executor, deferred_flushes(std::move(weak)));
    } catch (...) {
        // Not queued: the dropped run let the records forget it, and their publications
        // wait for the next flush.
    }
}

void handler_impl::run_flushes() {
    std::vector<std::shared_ptr<cometd::client>> due;
    {
        std::lock_guard<std::mutex> l(flush_lock_);
        due.swap(flushes_);
        flush_posted_ = false;
    }
    for (const auto& c : due) c->run_claimed_flush();
}

void handler_impl::abandon_flushes() {
    std::vector<std::shared_ptr<cometd::client>> due;
    {
        std::lock_guard<std::mutex> l(flush_lock_);
        due.swap(flushes_);
        flush_posted_ = false;
    }
    for (const auto& c : due) c->forget_claimed_flush();
}

void handler_impl::publish_copy(const std::string& channel, const json_value& value, bool include_sender) {
    auto document = std::make_shared<json_document>(0xc000001);
    ValueRef(*document).CopyFrom(value, document->GetAllocator());
    publish(channel, document, include_sender);
}

void handler_impl::sweep(std::weak_ptr<handler_impl> weak) {
    for (;;) {
        boost::this_thread::sleep_for(boost::chrono::milliseconds(timing_.sweep_interval.count()));
        // Records dropped by the sweep may hold the last reference to this handler: it is
        // kept until the sweep is over, and may end here, after which nothing of it is used.
        std::shared_ptr<handler_impl> self = weak.lock();
        if (!self) return;
        sweep_once();
        self.reset();
        if (sweep_handler_gone) return;
    }
}

void handler_impl::sweep_once() {
    const std::int64_t now = timing_.clock();
    std::vector<std::shared_ptr<cometd::client>> gone;
    {
        lock_type l(lock_);
        std::vector<std::string> ids;
        for (const auto& entry : clients_) {
            const auto& c = entry.second;
            if (!c || c->dropped() || expired_unconnected(*c, now)) {
                ids.push_back(entry.first);
            } else if (now - c->last_poll_time() > timing_.stale_seconds) {
                RV_LOG_CAT(cat, 8, "removing stale client: %s", entry.first.c_str());
                ids.push_back(entry.first);
            } else {
                continue;
            }
            if (c) gone.push_back(c);
        }
        for (const auto& id : ids) erase_client(id);
    }
    // A poll such a record still holds is answered; its client handshakes again.
    for (const auto& c : gone) c->end_poll();
}

}  // namespace cometd
