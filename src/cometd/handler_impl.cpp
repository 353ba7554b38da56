#include "cometd/handler_impl.h"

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

bool answer_now(const json_value& timeout) {
    if (timeout.IsNull()) return true;
    if (timeout.IsInt64()) return timeout.GetInt64() == 0;
    if (timeout.IsUint64()) return timeout.GetUint64() == 0;
    // Compared, not converted: a huge peer value does not fit an integer.
    if (timeout.IsDouble()) return timeout.GetDouble() > -1.0 && timeout.GetDouble() < 1.0;
    return false;
}

// Set on a sweep thread whose handler ended on it.
thread_local bool sweep_handler_gone = false;

}  // namespace

void delete_not(client*) {}

handler_impl::handler_impl() : handler_impl(timing{}) {}

handler_impl::handler_impl(timing t) : timing_(std::move(t)), sender_(delete_not) {
    if (!timing_.clock) timing_.clock = system_seconds;
    sweep_thread_ = std::make_shared<boost::thread>([this] { sweep(); });
}

handler_impl::~handler_impl() {
    if (sweep_thread_->get_id() == boost::this_thread::get_id()) {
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
    return it == clients_.end() ? nullptr : it->second;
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
    std::shared_ptr<cometd::client> current;
    bool dispatched = false;
    for (const json_value& message : messages.GetArray()) {
        const json_value* channel_value = member(message, field::channel);
        if (!channel_value || !channel_value->IsString()) {
            RV_LOG_CAT(cat, 7, "skipped a cometd message without a channel");
            continue;
        }
        dispatched = true;
        const std::string channel(channel_value->GetString(), channel_value->GetStringLength());
        if (channel == meta_handshake) {
            current = handle_handshake(message, connection->port_id);
            current->request_connection(connection, callback);
            continue;
        }
        const json_value* id_value = member(message, field::client_id);
        current = client(id_value && id_value->IsString()
                                 ? std::string(id_value->GetString(), id_value->GetStringLength())
                                 : std::string());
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
            current->poll_connection(connection, callback);
            handle_connect(current, message);
            continue;
        }
        current->request_connection(connection, callback);
        if (channel == meta_disconnect) {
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
    // Messages that cannot be dispatched are skipped; a request of nothing else is malformed.
    if (!dispatched) {
        bad_request();
        return;
    }
    if (current && current->has_request_connection()) current->send();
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
    if (const json_value* channel = member(message, field::channel)) add_copy(reply, field::channel, *channel);
    ValueRef(reply).AddMemberRef(field::successful, successful, reply.GetAllocator());
}

std::shared_ptr<cometd::client> handler_impl::handle_handshake(const json_value& message, unsigned port_id) {
    auto c = std::make_shared<cometd::client>(port_id, timing_.clock);
    {
        lock_type l(lock_);
        clients_[c->id()] = c;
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
    PoolValue advice(rapidjson::kObjectType);
    ValueRef(advice)
        .AddMemberRef(field::reconnect, "retry", a)
        .AddMemberRef(field::interval, 10, a)
        .AddMemberRef(field::timeout, 5000, a);
    r.AddMemberRef(field::advice, advice, a);
    c->queue_reply(reply);
    return c;
}

void handler_impl::handle_connect(const std::shared_ptr<cometd::client>& c, const json_value& message) {
    bool now = !c->subscribed_to_any();
    if (const json_value* advice = member(message, field::advice)) {
        if (const json_value* timeout = member(*advice, field::timeout)) now = answer_now(*timeout);
    }
    json_document reply(0xc000008);
    init_reply(message, reply, true);
    c->queue_message(new CClientMessage(false, "", "", "", write_buffer(reply)));
    if (now) c->send_poll();
}

namespace {
std::string subscription_of(const json_value& message) {
    const json_value& s = rapidjson::ConstValueRef(message)[field::subscription];
    if (!s.IsString()) throw std::runtime_error("cometd: \"subscription\" must be one channel text");
    return std::string(s.GetString(), s.GetStringLength());
}
}  // namespace

void handler_impl::handle_subscribe(const std::shared_ptr<cometd::client>& c, const json_value& message) {
    c->subscribe(subscription_of(message));
    json_document reply(0xc00000a);
    init_reply(message, reply, true);
    c->queue_reply(reply);
}

void handler_impl::handle_unsubscribe(const std::shared_ptr<cometd::client>& c, const json_value& message) {
    c->unsubscribe(subscription_of(message));
    json_document reply(0xc00000b);
    init_reply(message, reply, true);
    c->queue_reply(reply);
}

void handler_impl::handle_disconnect(const std::shared_ptr<cometd::client>& c, const json_value& message) {
    {
        lock_type l(lock_);
        clients_.erase(c->id());
    }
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
    bool visited = false;
    {
        lock_type l(lock_);
        auto buffer = write_buffer(*document);
        cometd::client* sender = sender_.get();
        for (auto& entry : clients_) {
            if (!entry.second) continue;
            visited = true;
            if (include_sender || entry.second.get() != sender) entry.second->publish(channel, buffer);
        }
    }
    if (visited) wake();
}

void handler_impl::publish_copy(const std::string& channel, const json_value& value, bool include_sender) {
    auto document = std::make_shared<json_document>(0xc000001);
    ValueRef(*document).CopyFrom(value, document->GetAllocator());
    publish(channel, document, include_sender);
}

void handler_impl::sweep() {
    for (;;) {
        {
            boost::unique_lock<boost::mutex> l(wakeup_mutex_);
            const auto deadline = boost::chrono::steady_clock::now() +
                                  boost::chrono::milliseconds(timing_.sweep_interval.count());
            while (!woken_) {
                if (wakeup_.wait_until(l, deadline) == boost::cv_status::timeout) break;
            }
            woken_ = false;
        }
        boost::this_thread::interruption_point();
        // Records dropped by the sweep may hold the last reference to this handler: it is
        // kept until the sweep is over, and may end here, after which nothing of it is used.
        std::shared_ptr<handler_impl> self = weak_from_this().lock();
        sweep_once();
        self.reset();
        if (sweep_handler_gone) return;
    }
}

void handler_impl::sweep_once() {
    const std::int64_t now = timing_.clock();
    // A request that ends early (402, a failing subscribe) leaves its record holding the
    // request connection; once that connection is gone nothing would ever release it.
    auto abandoned = [&](const cometd::client& c) {
        return now - c.last_poll_time() > timing_.stale_seconds && c.request_connection_closed();
    };
    std::vector<std::string> ids;
    {
        lock_type l(lock_);
        for (const auto& entry : clients_) {
            const auto& c = entry.second;
            if (!c) {
                ids.push_back(entry.first);
            } else if (c->has_request_connection()) {
                if (c->messages_queued() || abandoned(*c)) ids.push_back(entry.first);
            } else if (now - c->last_poll_time() > timing_.poll_hold_seconds || c->messages_queued()) {
                ids.push_back(entry.first);
            }
        }
    }
    for (const auto& id : ids) {
        auto c = client(id);
        if (!c) {
            lock_type l(lock_);
            clients_.erase(id);
        } else if (c->has_request_connection()) {
            if (abandoned(*c)) {
                RV_LOG_CAT(cat, 8, "removing stale client: %s", id.c_str());
                lock_type l(lock_);
                clients_.erase(id);
            } else if (c->messages_queued()) {
                c->send_poll();
            }
        } else if (now - c->last_poll_time() > timing_.stale_seconds) {
            RV_LOG_CAT(cat, 8, "removing stale client: %s", id.c_str());
            lock_type l(lock_);
            clients_.erase(id);
        } else if (now - c->last_poll_time() > timing_.poll_hold_seconds) {
            c->send_poll();
        } else if (c->messages_queued()) {
            c->send_poll();
        }
    }
}

}  // namespace cometd
