/*
 * Speaks the Bayeux protocol as a client: it posts JSON messages to one HTTP path and runs a
 * thread that polls for events and hands them to handlers. Requests go through issue_req, which
 * sends one message, parses the answer into the caller's document and looks for the
 * acknowledgement of that message's id. A handshake has to come first, because the client id it
 * stores goes into each subscribe, connect, disconnect and publish that follows. The listener
 * thread repeats connect, delivers what the answer carries under handler_lock_, and reports
 * failures to the same handlers before polling again.
 */
#include "daemon/bayeux_client.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include <boost/system/system_error.hpp>
#include <boost/thread/locks.hpp>
#include <rapidjson/memorystream.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "device/fields.h"
#include "httprtsp/header.h"
#include "tools/log.h"

void proxy_request_handler::handle_request(std::shared_ptr<httprtsp::connection>,
                                           std::shared_ptr<const httprtsp::request> request) {
    if (!request) return;
    throw std::runtime_error("handle_request is unimplemented. Discussion with Dorvain required");
}

namespace ravenna {

namespace field = cometd::field;

namespace {

// Allocator ids of this file's documents.
constexpr int message_allocator = 0xd000001;
constexpr int stop_allocator = 0xd000002;
constexpr int poll_allocator = 0xd000003;
constexpr int data_allocator = 0xd000004;

// The code a failed long poll is reported with (generic category); the handlers read it,
// like a broken pipe, as a lost connection.
constexpr int peer_closed_code = 15;

const char* const meta_handshake = "/meta/handshake";
const char* const meta_subscribe = "/meta/subscribe";
const char* const meta_connect = "/meta/connect";
const char* const meta_disconnect = "/meta/disconnect";
const char* const connection_type = "callback-polling";
const char* const cometd_path = "/cometd";
const char* const cometd_protocol = "RTSP/1.1";
const char* const json_content_type = "application/json;charset=UTF8";

// Yields null for a missing member and also when the value is no object, so callers can pass on
// whatever the peer sent without checking its type. The pointer goes into the document and ends
// with its content.
const json_value* member(const json_value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    auto m = object.FindMember(name);
    return m == object.MemberEnd() ? nullptr : &m->value;
}

// Both members must have the expected type: for the id "7", an element with "id":"7" and
// "successful":true counts, while the number 7 as id or the string "true" does not.
bool acknowledges(const json_value& element, const std::string& id) {
    const json_value* successful = member(element, field::successful);
    const json_value* element_id = member(element, field::id);
    if (!successful || !successful->IsBool() || !element_id || !element_id->IsString()) return false;
    return successful->GetBool() && id == std::string(element_id->GetString(), element_id->GetStringLength());
}

// The advice "interval" as a truth value times the advice wait.
std::chrono::milliseconds advised_wait(const json_value& advice) {
    // Without an interval there is no wait. With one, the result is either zero or
    // bayeux_advice_wait, so the number the peer sent is not used as a duration.
    const json_value* interval = member(advice, field::interval);
    if (!interval) return std::chrono::milliseconds(0);
    return rapidjson::ConstValueRef(*interval).GetBool() ? tools::limits::bayeux_advice_wait
                                                         : std::chrono::milliseconds(0);
}

}  // namespace

std::string rjsonToString(const json_value& value) { return rapidjson::ConstValueRef(value).ToString(); }

std::string rjsonToStyledString(const json_value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// --- client_base ------------------------------------------------------------------

client_base::client_base(const std::string& host, const std::string& port,
                         std::shared_ptr<httprtsp::request_handler_base> handler,
                         std::shared_ptr<boost::asio::io_service> loop, std::int64_t request_timeout_ms,
                         std::int64_t retry_count)
    : httprtsp::client(host, port, std::move(handler), std::move(loop), 0),
      advice_sleep([](std::chrono::milliseconds wait) {
          // A Boost sleep is an interruption point: interrupting a Boost thread that waits here
          // ends its publish with boost::thread_interrupted.
          boost::this_thread::sleep_for(boost::chrono::milliseconds(wait.count()));
      }),
      request_timeout_ms_(request_timeout_ms),
      retry_count_(retry_count) {}

client_base::~client_base() = default;

// True only when an element of the answer acknowledges id. When no answer body arrives, doc keeps
// what the caller had in it; after a parse error it is null; an answer that parses but lacks the
// acknowledgement stays in doc, and publish_attempt reads the advice from it.
bool client_base::issue_req(const std::string& method, const json_value& message, const std::string& id,
                            json_document& doc) {
    auto req = std::make_shared<httprtsp::request>(method, cometd_path, cometd_protocol);
    req->add_header(httprtsp::header::content_type, json_content_type);
    req->add_header("Access-Control-Allow-Origin", "*");
    req->add_header(httprtsp::header::connection, httprtsp::header::keep_alive);
    // Bayeux exchanges arrays of messages, so even a single message is wrapped in one.
    req->content("[" + rjsonToString(message) + "]");

    std::shared_ptr<httprtsp::reply> rep;
    // A negative timeout selects the plain request. Zero or more connects first and passes the
    // timeout and the retry count to the connection itself.
    if (request_timeout_ms_ < 0) {
        rep = issue_request(req);
    } else {
        // The qualification is needed: connect(doc) of this class hides the transport's connect,
        // and it would send a Bayeux message instead of opening the connection.
        httprtsp::client::connect();
        auto conn = get_connection();
        if (conn) rep = conn->issue_request_experimental(req, request_timeout_ms_, retry_count_);
    }
    if (!rep || !rep->body) return false;

    // The first complete value counts; whatever follows it is ignored.
    doc.SetNull();
    // The stream reads the body in place and is bounded by its size, so the body needs no
    // terminating zero but must outlive the parse; rep holds it until the return.
    rapidjson::MemoryStream ms(rep->body->data(), rep->body->size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
    doc.ParseStream<rapidjson::kParseStopWhenDoneFlag>(is);
    if (doc.HasParseError() || !doc.IsArray()) return false;
    // One acknowledging element at any position is enough, since the answer to a poll can carry
    // events beside the acknowledgement.
    for (const auto& element : doc.GetArray())
        if (acknowledges(element, id)) return true;
    return false;
}

// On success the client id in the first element replaces client_id_. If it is absent or no string,
// the former id stays and the result is still true.
bool client_base::handshake(json_document& doc) {
    json_document message(message_allocator);
    auto& a = message.GetAllocator();
    const std::string id = generate_id();
    rapidjson::ValueRef m(message.SetObject());
    m.AddMemberRef(field::version, "1.0", a);
    m.AddMemberRef(field::minimum_version, "0.9", a);
    m.AddMemberRef(field::channel, meta_handshake, a);
    json_value types(rapidjson::kArrayType);
    rapidjson::ValueRef(types).PushBackRef("long-polling", a).PushBackRef("callback-polling", a);
    m.AddMemberRef(field::supported_connection_types, types, a);
    m.AddMemberRef(field::id, id, a);
    if (!issue_req("POST", message, id, doc)) return false;
    const json_value* cid = doc.Size() > 0 ? member(doc[0], field::client_id) : nullptr;
    if (cid && cid->IsString()) client_id_.assign(cid->GetString(), cid->GetStringLength());
    return true;
}

bool client_base::subscribe(const std::string& channel, json_document& doc) {
    json_document message(message_allocator);
    auto& a = message.GetAllocator();
    const std::string id = generate_id();
    rapidjson::ValueRef m(message.SetObject());
    m.AddMemberRef(field::channel, meta_subscribe, a);
    m.AddMemberRef(field::id, id, a);
    m.AddMemberRef(field::client_id, client_id_, a);
    m.AddMemberRef(field::subscription, channel, a);
    return issue_req("POST", message, id, doc);
}

// Connect and disconnect differ only in their channel. For connect this call is the long poll: the
// peer may hold its answer back until it has events, so the caller's thread can block here.
bool client_base::meta_with_type(const char* channel, json_document& doc) {
    json_document message(message_allocator);
    auto& a = message.GetAllocator();
    const std::string id = generate_id();
    rapidjson::ValueRef m(message.SetObject());
    m.AddMemberRef(field::channel, channel, a);
    m.AddMemberRef(field::connection_type, connection_type, a);
    m.AddMemberRef(field::id, id, a);
    m.AddMemberRef(field::client_id, client_id_, a);
    return issue_req("POST", message, id, doc);
}

bool client_base::connect(json_document& doc) { return meta_with_type(meta_connect, doc); }

bool client_base::disconnect(json_document& doc) { return meta_with_type(meta_disconnect, doc); }

// The answer goes into a local document and the result is dropped, so a peer that is already gone
// does not make stop fail.
void client_base::stop() {
    json_document doc(stop_allocator);
    disconnect(doc);
}

bool client_base::publish(const std::string& channel, const json_value& value, json_document& doc) {
    return publish_attempt(channel, value, doc, tools::limits::bayeux_publish_reattempts);
}

// Posts the value and, when the peer refuses it with the advice "handshake" or "retry", waits,
// renews the link and calls itself with one attempt fewer. With a limit of 2 the calls run with 2,
// 1 and 0 left: at most three posts. True means that no further attempt is called for, not
// strictly that the peer acknowledged: an empty array, or a refusal without one of these two
// advices, also ends with true.
bool client_base::publish_attempt(const std::string& channel, const json_value& value, json_document& doc,
                                  int reattempts_left) {
    json_document message(message_allocator);
    auto& a = message.GetAllocator();
    // Each attempt builds its message anew, so it has its own id and picks up the client id that a
    // handshake in between has stored.
    const std::string id = generate_id();
    rapidjson::ValueRef m(message.SetObject());
    m.AddMemberRef(field::channel, channel, a);
    m.AddMemberRef(field::id, id, a);
    m.AddMemberRef(field::client_id, client_id_, a);
    json_value data;
    // Adding a member moves the value out of its source, and its memory must belong to the
    // message's allocator. The copy leaves the caller's value whole for the next attempt.
    data.CopyFrom(value, a);
    m.AddMemberRef(field::data, data, a);

    const bool acknowledged = issue_req("POST", message, id, doc);
    if (acknowledged && doc.IsArray()) return true;
    std::cout << "client::set error " << rjsonToStyledString(doc) << std::endl;
    if (!doc.IsArray()) return false;
    if (doc.Empty()) return true;

    // Only the last message of the answer is searched for advice.
    const json_value& last = doc[doc.Size() - 1];
    const json_value* advice = member(last, field::advice);
    if (!advice) return true;
    const json_value* reconnect = member(*advice, field::reconnect);
    const std::string what =
        reconnect && reconnect->IsString() ? std::string(reconnect->GetString(), reconnect->GetStringLength()) : "";
    if (what != "handshake" && what != "retry") return true;
    // A peer that rejects every attempt must not keep us re-attempting.
    if (reattempts_left <= 0) {
        RV_LOG(3, "client::publish: %s still rejected after %i re-attempts\n", channel.c_str(),
               tools::limits::bayeux_publish_reattempts);
        return false;
    }
    // The wait is worked out before the link is renewed, because advice points into doc and the
    // handshake or connect below overwrites it.
    const auto wait = advised_wait(*advice);
    if (wait.count() > 0 && advice_sleep) advice_sleep(wait);
    if (what == "handshake")
        handshake(doc);
    else
        connect(doc);
    // The result of the handshake or connect is not checked; the next post goes out either way and
    // uses up an attempt.
    return publish_attempt(channel, value, doc, reattempts_left - 1);
}

// --- client -----------------------------------------------------------------------

client::client(const std::string& host, const std::string& port, std::shared_ptr<httprtsp::request_handler_base> handler,
               std::shared_ptr<boost::asio::io_service> loop, std::int64_t request_timeout_ms, std::int64_t retry_count)
    : client_base(host, port, std::move(handler), std::move(loop), request_timeout_ms, retry_count) {
    // Construction blocks for up to three exchanges in this order: handshake, settings, query. It
    // calls the base handshake because the one of this class subscribes by itself, and the
    // channels would then be subscribed twice. No result is checked, so a constructed client is no
    // proof of a working session.
    json_document doc(message_allocator);
    client_base::handshake(doc);
    subscribe_channels();
}

void client::subscribe_channels() {
    json_document doc(message_allocator);
    subscribe(device::channels::settings_channel, doc);
    subscribe(device::channels::query_channel, doc);
}

void client::stop() { client_base::stop(); }

// Subscriptions belong to a session, so a new handshake has to make them again. They use a
// document of their own, which leaves the handshake's answer in doc for the caller.
bool client::handshake(json_document& doc) {
    if (!client_base::handshake(doc)) return false;
    subscribe_channels();
    return true;
}

// --- listener ---------------------------------------------------------------------

listener::listener(std::shared_ptr<client> c, std::vector<std::shared_ptr<listener_handler>> handlers,
                   std::chrono::milliseconds error_wait)
    : client_(std::move(c)), error_wait_(error_wait), handlers_(std::move(handlers)) {
    // Started in the constructor's body, once the client, the wait and the handlers are set, since
    // listen reads them at once. Handlers may be called before the constructor returns.
    thread_ = std::make_shared<boost::thread>([this] { listen(); });
}

listener::~listener() {
    if (thread_ && thread_->get_id() == boost::this_thread::get_id()) {
        // Joining itself cannot end; a handler must hand the tear-down to another thread.
        RV_LOG(2, "ravenna::listener destroyed on its own thread\n");
        std::terminate();
    }
    // Set before the interrupt, so that the loop also ends at its condition if the thread reaches
    // it first.
    stop_ = true;
    if (thread_) {
        thread_->interrupt();
        thread_->join();
    }
    // Taken only after the join: the ending thread needs this lock to report its interruption, and
    // holding it across the join would leave both threads waiting.
    boost::lock_guard<boost::recursive_mutex> l(handler_lock_);
    handlers_.clear();
    client_.reset();
}

// Recognises the answer to the poll itself, which deliver keeps from the handlers.
bool listener::metamessage(const json_value& message) {
    if (!message.IsObject()) return false;
    const json_value* channel = member(message, field::channel);
    if (!member(message, field::id) || !member(message, field::client_id) || !channel) return false;
    return channel->IsString() && std::string(channel->GetString(), channel->GetStringLength()) == meta_connect;
}

// Callers hold handler_lock_, which keeps handlers_ unchanged during the loop.
void listener::report(std::int32_t code, const char* text) {
    for (auto& h : handlers_) h->error(code, text);
}

// Handlers form the outer loop, so one sees the whole batch before the next starts: with handlers
// A and B and messages 1 and 2 the order is A1, A2, B1, B2. Messages without a channel or data are
// skipped.
void listener::deliver(const json_value& reply) {
    auto each = [&](const std::shared_ptr<listener_handler>& h, const json_value& message) {
        if (metamessage(message) || !message.IsObject()) return;
        const json_value* channel = member(message, field::channel);
        const json_value* data = member(message, field::data);
        if (!channel || !data) return;
        // Each call gets its own deep copy, because the answer's document is destroyed at the end
        // of the poll round while a handler may keep the data, and one handler's changes must not
        // reach another.
        auto copy = std::make_shared<json_document>(data_allocator);
        copy->CopyFrom(*data, copy->GetAllocator());
        const std::string name =
            channel->IsString() ? std::string(channel->GetString(), channel->GetStringLength()) : rjsonToString(*channel);
        h->process(name, std::move(copy));
    };
    for (auto& h : handlers_) {
        if (reply.IsArray()) {
            for (const auto& message : reply.GetArray()) each(h, message);
        } else {
            each(h, reply);
        }
    }
}

void listener::listen() {
    while (client_ && !stop_) {
        std::int32_t code = 0;
        std::string text;
        try {
            json_document doc(poll_allocator);
            // Any failed poll, whether unanswered, unreadable or unacknowledged, is turned into an
            // exception here, so that it takes the same path as a transport error.
            if (!client_->connect(doc))
                throw boost::system::system_error(peer_closed_code, boost::system::generic_category(),
                                                  "connection with peer closed");
            // Locked only after the poll has returned; otherwise the lock would be held for as
            // long as the peer keeps the poll open.
            boost::lock_guard<boost::recursive_mutex> l(handler_lock_);
            deliver(doc);
            continue;
        } catch (const boost::thread_interrupted&) {
            // boost::thread_interrupted does not derive from std::exception, and without its own
            // clause the catch-all below would swallow it and the loop would go on.
            interrupted();
            return;
        } catch (const boost::system::system_error& e) {
            // Both system_error types also derive from std::exception, so their clauses stand
            // before the general one, which would replace their code with -1.
            code = e.code().value();
            text = e.what();
        } catch (const std::system_error& e) {
            code = e.code().value();
            text = e.what();
        } catch (const std::exception& e) {
            // An exception from a handler's process ends up here too; the rest of that batch is
            // then not delivered.
            code = -1;
            text = e.what();
        } catch (...) {
            code = -1;
            text = "Unknown error";
        }
        // The clauses above do not cover this block, so it needs its own for an interrupt that
        // arrives during the sleep. The sleep keeps an unreachable peer from being polled in a
        // tight loop.
        try {
            boost::lock_guard<boost::recursive_mutex> l(handler_lock_);
            report(code, text.c_str());
            boost::this_thread::sleep_for(boost::chrono::milliseconds(error_wait_.count()));
        } catch (const boost::thread_interrupted&) {
            interrupted();
            return;
        }
    }
}

// The last call handlers get from this thread. Code 0 sets an ordered end apart from the -1 of an
// unclassified error.
void listener::interrupted() {
    boost::lock_guard<boost::recursive_mutex> l(handler_lock_);
    report(0, "thread has been interupted");
}

}  // namespace ravenna
