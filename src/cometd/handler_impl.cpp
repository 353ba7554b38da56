#include "cometd/handler_impl.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <boost/chrono.hpp>

#include "httprtsp/header.h"
#include "httprtsp/reply.h"
#include "tools/log.h"

namespace cometd {

namespace {

const char* const cat = "cometd_category";
using rapidjson::PoolValue;
using rapidjson::ValueRef;
using lock_type = boost::recursive_timed_mutex::scoped_lock;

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

const std::string wildcard_suffix = "/**";

// The prefix of a wildcard subscription; empty for a plain one ("/**" alone is plain).
std::string_view wildcard_prefix(const std::string& subscription) {
    if (subscription.size() > wildcard_suffix.size() &&
        subscription.compare(subscription.size() - wildcard_suffix.size(), wildcard_suffix.size(), wildcard_suffix) ==
            0)
        return std::string_view(subscription).substr(0, subscription.size() - wildcard_suffix.size());
    return {};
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
    const std::string_view prefix = wildcard_prefix(subscription);
    if (prefix.empty())
        exact_index_[subscription].insert(c);
    else
        wildcard_index_[std::string(prefix)].insert(c);
}

void handler_impl::index_remove(const std::shared_ptr<cometd::client>& c, const std::string& subscription) {
    const std::string_view prefix = wildcard_prefix(subscription);
    subscriber_index& index = prefix.empty() ? exact_index_ : wildcard_index_;
    auto it = index.find(prefix.empty() ? std::string_view(subscription) : prefix);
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
        marked_.erase(std::remove(marked_.begin(), marked_.end(), c), marked_.end());
    }
    clients_.erase(it);
}

void handler_impl::mark(const std::shared_ptr<cometd::client>& c) {
    if (c) marked_.push_back(c);
}

std::size_t handler_impl::client_count() {
    lock_type l(lock_);
    return clients_.size();
}

void handler_impl::wake() {
    boost::lock_guard<boost::mutex> l(wakeup_mutex_);
    woken_ = true;
    wakeup_.notify_one();
}

void handler_impl::handle_request(std::shared_ptr<httprtsp::connection> connection,
                                  std::shared_ptr<const httprtsp::request> request) {
    if (!request) return;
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
    std::shared_ptr<cometd::client> current;
    // Each record the request leaves answers on this connection before the next one takes
    // it: a record that kept the connection would outlive the stale-client rule for as long
    // as the peer keeps it open, and a later request of its own would close it.
    auto switch_to = [&](std::shared_ptr<cometd::client> next) {
        if (current && current != next && current->has_request_connection()) current->send();
        current = std::move(next);
    };
    unsigned skipped = 0;
    std::size_t handshakes = 0;
    bool dispatched = false;
    for (const json_value& message : messages.GetArray()) {
        const json_value* channel_value = member(message, field::channel);
        if (!channel_value || !channel_value->IsString()) {
            ++skipped;
            continue;
        }
        dispatched = true;
        const std::string channel(channel_value->GetString(), channel_value->GetStringLength());
        if (channel == meta_handshake) {
            if (++handshakes > timing_.max_handshakes_per_request) {
                switch_to(nullptr);
                refuse_handshake(message, connection, callback, "429::Too many handshakes");
                return;
            }
            auto made = handle_handshake(message, connection->port_id, connection, callback);
            if (!made) {
                switch_to(nullptr);
                return;
            }
            switch_to(made);
            current->request_connection(connection, callback);
            continue;
        }
        const json_value* id_value = member(message, field::client_id);
        switch_to(client(id_value && id_value->IsString()
                             ? std::string(id_value->GetString(), id_value->GetStringLength())
                             : std::string()));
        if (!current) {
            json_document reply(0x3000001);
            error_unknown_client(message, reply);
            json_document array(0xc00000d);
            array.SetArray();
            array.PushBack(reply.Move(), array.GetAllocator());
            try {
                send(connection, array, callback);
            } catch (...) {
                // The connection closed meanwhile.
            }
            return;
        }
        if (channel == meta_connect) {
            handle_connect(current, message, connection, callback);
            continue;
        }
        current->request_connection(connection, callback);
        if (!base::valid_channel(channel, false)) {
            json_document reply(0x3000004);
            init_reply(message, reply, false);
            fail_reply(reply, invalid_channel);
            current->queue_reply(reply);
        } else if (channel == meta_disconnect) {
            handle_disconnect(current, message);
        } else if (channel == meta_subscribe) {
            handle_subscribe(current, message);
        } else if (channel == meta_unsubscribe) {
            handle_unsubscribe(current, message);
        } else if (channel.compare(0, meta_prefix.size(), meta_prefix) == 0) {
            json_document reply(0x3000002);
            init_reply(message, reply, false);
            const std::string error = "404:" + channel + ":Unknown channel.";
            ValueRef(reply).AddMemberRef(field::error, error, reply.GetAllocator());
            current->queue_reply(reply);
            current->request_connection(nullptr, "");
            return;
        } else {
            handle_message(current, message);
        }
    }
    // Logged once per request: a flood of such elements must not flood the log.
    if (skipped) RV_LOG_CAT(cat, 7, "skipped %u cometd messages without a channel", skipped);
    // Messages that cannot be dispatched are skipped; a request of nothing else is malformed.
    if (!dispatched) {
        bad_request();
        return;
    }
    if (current && current->has_request_connection()) current->send();
    if (current) {
        lock_type l(lock_);
        mark(current);
    }
    wake();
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
    std::size_t unconnected_here = 0;
    std::vector<std::string> expired;
    std::map<std::uint32_t, std::size_t> per_address;
    for (const auto& entry : clients_) {
        const auto& c = entry.second;
        if (!c) continue;
        if (expired_unconnected(*c, now)) {
            expired.push_back(entry.first);
            continue;
        }
        ++per_address[c->remote_address()];
        if (c->remote_address() == address && !c->connected()) ++unconnected_here;
    }
    for (const auto& id : expired) erase_client(id);
    if (unconnected_here >= timing_.max_unconnected_per_address) return "429::Too many handshakes";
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
    std::shared_ptr<cometd::client> victim;
    auto rank = [](const cometd::client& c) { return std::make_pair(c.connected(), c.last_poll_time()); };
    for (const auto& entry : clients_) {
        const auto& c = entry.second;
        if (c && c->remote_address() == busiest && (!victim || rank(*c) < rank(*victim))) victim = c;
    }
    if (!victim) return "503::Too many clients";
    RV_LOG_CAT(cat, 5, "cometd clients full: dropping %s of the address holding the most", victim->id().c_str());
    erase_client(victim->id());
    dropped = std::move(victim);
    return nullptr;
}

void handler_impl::refuse_handshake(const json_value& message, const std::shared_ptr<httprtsp::connection>& connection,
                                    const std::string& callback, const char* error) {
    RV_LOG_CAT(cat, 4, "refused a cometd handshake from %s: %s", connection->remote_addr_to_string().c_str(), error);
    json_document reply(0x3000003);
    init_reply(message, reply, false, false);
    auto& a = reply.GetAllocator();
    ValueRef(reply).AddMemberRef(field::error, error, a);
    PoolValue advice(rapidjson::kObjectType);
    ValueRef(advice)
        .AddMemberRef(field::reconnect, "handshake", a)
        .AddMemberRef(field::interval, tools::limits::cometd_handshake_retry_ms, a);
    ValueRef(reply).AddMemberRef(field::advice, advice, a);
    json_document array(0xc00000d);
    array.SetArray();
    array.PushBack(reply.Move(), array.GetAllocator());
    try {
        send(connection, array, callback);
    } catch (...) {
        // The connection closed meanwhile.
    }
}

std::shared_ptr<cometd::client> handler_impl::handle_handshake(const json_value& message, unsigned port_id,
                                                               const std::shared_ptr<httprtsp::connection>& connection,
                                                               const std::string& callback) {
    std::shared_ptr<cometd::client> c;
    std::shared_ptr<cometd::client> dropped;
    const char* refused;
    {
        const std::uint32_t address = connection->remote_address();
        lock_type l(lock_);
        refused = admit(address, timing_.clock(), dropped);
        if (!refused) {
            c = std::make_shared<cometd::client>(port_id, timing_.clock, address);
            clients_[c->id()] = c;
        }
    }
    // A poll the dropped record held is answered now: no sweep sees the record again, and
    // its client learns at its next request that it must handshake again.
    if (dropped) dropped->send_poll();
    if (refused) {
        refuse_handshake(message, connection, callback, refused);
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
    c->queue_reply(reply);
    return c;
}

void handler_impl::handle_connect(const std::shared_ptr<cometd::client>& c, const json_value& message,
                                  const std::shared_ptr<httprtsp::connection>& connection,
                                  const std::string& callback) {
    bool now = !c->subscribed_to_any();
    if (const json_value* advice = member(message, field::advice)) {
        if (const json_value* timeout = member(*advice, field::timeout)) now = answer_now(*timeout);
    }
    json_document reply(0xc000008);
    init_reply(message, reply, true);
    // A held long poll, once answered, brings the client back at once: at the handshake's
    // interval it would have no poll for that long after every answer, and each
    // publication meanwhile would wait for it. A poll answered at once (nothing to wait
    // for) keeps that interval, or a client without subscriptions would poll in a loop; a
    // WebSocket needs no new poll to carry publications.
    const bool held_long_poll = !now && connection->mode() != httprtsp::connection::websocket_mode;
    const int interval =
        held_long_poll ? tools::limits::cometd_held_poll_interval_ms : tools::limits::cometd_poll_interval_ms;
    const auto one_step = c->one_connect_at_a_time();
    if (c->advise_interval(interval)) add_poll_advice(reply, interval);
    c->connect(connection, callback, write_buffer(reply), now);
}


void handler_impl::handle_subscribe(const std::shared_ptr<cometd::client>& c, const json_value& message) {
    json_document reply(0xc00000a);
    init_reply(message, reply, true);
    std::string subscription;
    if (checked_subscription(message, reply, subscription)) {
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
    c->queue_reply(reply);
}

void handler_impl::handle_unsubscribe(const std::shared_ptr<cometd::client>& c, const json_value& message) {
    json_document reply(0xc00000b);
    init_reply(message, reply, true);
    std::string subscription;
    if (checked_subscription(message, reply, subscription)) {
        lock_type l(lock_);
        c->unsubscribe(subscription);
        index_remove(c, subscription);
    }
    c->queue_reply(reply);
}

void handler_impl::handle_disconnect(const std::shared_ptr<cometd::client>& c, const json_value& message) {
    {
        lock_type l(lock_);
        erase_client(c->id());
    }
    // A "/meta/connect" held on the poll connection is answered now: no sweep sees the
    // record again.
    c->send_poll();
    json_document reply(0xc000009);
    init_reply(message, reply, true);
    c->queue_reply(reply);
}

void handler_impl::handle_message(const std::shared_ptr<cometd::client>& c, const json_value& message) {
    std::list<std::shared_ptr<service>> services;
    {
        lock_type l(lock_);
        services = services_;
    }
    const std::string channel = text_member(message, field::channel);
    bool failed = false;
    std::string failure;
    for (const auto& s : services) {
        if (!s->subscribed(channel)) continue;
        if (sender_.get() != c.get()) sender_.reset(c.get());
        try {
            s->handle_message(c, message);
        } catch (const std::exception& e) {
            RV_LOG(3, "runtime error while handling cometd request: %s\n", e.what());
            failed = true;
            failure = e.what();
        }
        sender_.reset();
    }
    json_document reply(0x3000004);
    init_reply(message, reply, !failed);
    if (failed) ValueRef(reply).AddMemberRef(field::error, failure, reply.GetAllocator());
    c->queue_reply(reply);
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
    bool queued = false;
    std::vector<std::shared_ptr<httprtsp::connection>> to_close;
    {
        lock_type l(lock_);
        const shared_text text = write_buffer(*document);
        cometd::client* sender = sender_.get();
        std::vector<const std::shared_ptr<cometd::client>*> targets;
        auto collect = [&](const subscriber_index& index, std::string_view key) {
            auto it = index.find(key);
            if (it == index.end()) return;
            for (const auto& c : it->second) targets.push_back(&c);
        };
        collect(exact_index_, channel);
        // "/a/**" matches every channel that begins with "/a": one look-up per length.
        if (!wildcard_index_.empty()) {
            for (std::size_t n = 1; n <= channel.size(); ++n) collect(wildcard_index_, std::string_view(channel).substr(0, n));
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
            if (c->deliver(channel, text, poll)) {
                marked_.push_back(c);
                queued = true;
            } else {
                dropped.push_back(c->id());
                if (poll) to_close.push_back(std::move(poll));
            }
        }
        for (const auto& id : dropped) erase_client(id);
    }
    for (const auto& c : to_close) c->close();
    if (queued) wake();
}

void handler_impl::publish_copy(const std::string& channel, const json_value& value, bool include_sender) {
    auto document = std::make_shared<json_document>(0xc000001);
    ValueRef(*document).CopyFrom(value, document->GetAllocator());
    publish(channel, document, include_sender);
}

void handler_impl::sweep(std::weak_ptr<handler_impl> weak) {
    auto last_full = std::chrono::steady_clock::now();
    for (;;) {
        bool woken;
        {
            boost::unique_lock<boost::mutex> l(wakeup_mutex_);
            const auto left = timing_.sweep_interval - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - last_full);
            const auto deadline = boost::chrono::steady_clock::now() +
                                  boost::chrono::milliseconds(std::max<std::int64_t>(0, left.count()));
            while (!woken_) {
                if (wakeup_.wait_until(l, deadline) == boost::cv_status::timeout) break;
            }
            woken = woken_;
            woken_ = false;
        }
        boost::this_thread::interruption_point();
        // Every record at least once per interval, also while wake-ups keep coming (held
        // polls and stale records age by time alone); otherwise the records touched since.
        const auto now = std::chrono::steady_clock::now();
        const bool all = !woken || now - last_full >= timing_.sweep_interval;
        if (all) last_full = now;
        // Records dropped by the sweep may hold the last reference to this handler: it is
        // kept until the sweep is over, and may end here, after which nothing of it is used.
        std::shared_ptr<handler_impl> self = weak.lock();
        sweep_once(all);
        self.reset();
        if (sweep_handler_gone) return;
    }
}

void handler_impl::sweep_once(bool all) {
    const std::int64_t now = timing_.clock();
    // A request that ends early (402, 404) leaves its record holding the request
    // connection; once that connection is gone nothing would ever release it.
    auto abandoned = [&](const cometd::client& c) {
        return now - c.last_poll_time() > timing_.stale_seconds && c.request_connection_closed();
    };
    std::vector<std::string> ids;
    {
        lock_type l(lock_);
        auto consider = [&](const std::string& id, const std::shared_ptr<cometd::client>& c) {
            if (!c || c->dropped() || expired_unconnected(*c, now)) {
                ids.push_back(id);
            } else if (c->has_request_connection()) {
                if (c->messages_queued() || abandoned(*c)) ids.push_back(id);
            } else if (now - c->last_poll_time() > timing_.poll_hold_seconds || c->messages_queued()) {
                ids.push_back(id);
            }
        };
        if (all) {
            for (const auto& entry : clients_) consider(entry.first, entry.second);
        } else {
            std::sort(marked_.begin(), marked_.end());
            marked_.erase(std::unique(marked_.begin(), marked_.end()), marked_.end());
            for (const auto& c : marked_) consider(c->id(), c);
        }
        marked_.clear();
    }
    for (const auto& id : ids) {
        auto c = client(id);
        if (!c) {
            lock_type l(lock_);
            erase_client(id);
        } else if (expired_unconnected(*c, now)) {
            RV_LOG_CAT(cat, 8, "removing a client that never connected: %s", id.c_str());
            lock_type l(lock_);
            erase_client(id);
        } else if (c->has_request_connection()) {
            if (abandoned(*c)) {
                RV_LOG_CAT(cat, 8, "removing stale client: %s", id.c_str());
                lock_type l(lock_);
                erase_client(id);
            } else if (c->messages_queued()) {
                c->send_poll();
            }
        } else if (now - c->last_poll_time() > timing_.stale_seconds) {
            RV_LOG_CAT(cat, 8, "removing stale client: %s", id.c_str());
            lock_type l(lock_);
            erase_client(id);
        } else if (now - c->last_poll_time() > timing_.poll_hold_seconds) {
            c->send_poll();
        } else if (c->messages_queued()) {
            c->send_poll();
        }
    }
}

}  // namespace cometd
