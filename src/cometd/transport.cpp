// How a request on "/cometd" becomes a Bayeux message array (WebSocket message, GET
// query, form or JSON POST body, WebSocket upgrade), and how batch replies are written.

#include <cstring>

#include <boost/lexical_cast.hpp>

#include "cometd/handler_impl.h"
#include "httprtsp/header.h"
#include "httprtsp/message_format.h"
#include "httprtsp/reply.h"
#include "httprtsp/uri.h"
#include "tools/log.h"

namespace cometd {

namespace {

const char* const cat = "cometd_category";
// Kept as a string object rather than a literal so that append_batch can bind one reference to
// either a message's data or this text without a copy.
const std::string null_text = "null";
// What a publication's object adds to its channel, ids and data.
constexpr std::size_t publication_framing = sizeof(R"({"channel":"","id":"","clientId":"","data":})") - 1;

// Text shorter than the prefix is simply no match: compare clamps the length and does not throw at
// position 0. Content types match with their parameters, so "application/json; charset=utf-8"
// passes for "application/json".
bool begins_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Text that is not UTF-8 is kept here: each message holding some is answered on its own.
void parse_into(json_document& document, const std::string& text) {
    // Has to be set before Parse, which reads the text under this setting.
    document.m_bKeepInvalidText = true;
    document.Parse(text);
}

// Builds the batch that a handshake or connect by upgrade stands for, such as
// [{"channel":"/meta/handshake"}]; the message carries no id and no clientId.
void one_message(json_document& document, const char* channel) {
    document.SetArray();
    auto& a = document.GetAllocator();
    rapidjson::PoolValue message(rapidjson::kObjectType);
    rapidjson::ValueRef(message).AddMemberRef(field::channel, channel, a);
    document.PushBack(message, a);
}

// Wraps a finished batch text as an HTTP reply. With callback "cb" the body [{"a":1}] goes out as
// cb([{"a":1}]), typed as script; without one the text is sent as it is, typed as JSON.
std::shared_ptr<httprtsp::reply> batch_reply(const std::string& body, const std::string& callback) {
    auto r = std::make_shared<httprtsp::reply>();
    r->status(httprtsp::reply::ok, true);  // no protocol yet: no stock page
    r->protocol = "HTTP/1.1";
    r->add_header(httprtsp::header::connection, httprtsp::header::keep_alive);
    std::string content;
    if (callback.empty()) {
        content = body;
        r->add_header(httprtsp::header::content_type, "application/json; charset=utf-8");
    } else {
        content.reserve(callback.size() + body.size() + 2);
        content = callback + "(" + body + ")";
        r->add_header(httprtsp::header::content_type, "text/javascript; charset=utf-8");
    }
    r->add_header("Access-Control-Allow-Origin", "*");
    r->content(content);
    return r;
}

}  // namespace

bool handler_impl::valid_callback(const std::string& name) {
    if (name.empty() || name.size() > tools::limits::cometd_jsonp_callback_max) return false;
    // Read as unsigned and compared with fixed ranges, so the locale plays no part and each byte
    // of a non-ASCII character is refused. "jQuery.cb_1" passes; "alert(1)" fails at the
    // parenthesis.
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '$' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Tries the sources in a fixed order, and the first that applies decides: WebSocket message,
// upgrade, query, then body. An empty array means that no message was found, while a null document
// marks a malformed request, so the two must stay distinct.
handler_impl::decoded_request handler_impl::parse_request(std::shared_ptr<httprtsp::connection> connection,
                                                          std::shared_ptr<const httprtsp::request> request) {
    auto document = std::make_shared<json_document>(0xc000000);
    document->SetArray();
    std::string callback;
    // The body pointer may be null; every later read of the body depends on this flag.
    const bool has_body = request->body && !request->body->empty();

    if (connection->mode() == httprtsp::connection::websocket_mode) {
        if (has_body) {
            const std::string text(request->body->begin(), request->body->end());
            RV_LOG_CAT(cat, 8, "received cometd websocket message: %s", text.c_str());
            parse_into(*document, text);
        }
        return {document, callback};
    }

    httprtsp::uri target(request->uri);
    bool upgrade = false;
    try {
        upgrade = httprtsp::connection::is_websocket_upgrade_request(request);
    } catch (const boost::bad_lexical_cast&) {
        // A "Sec-WebSocket-Version" that is not a number: a malformed upgrade (400).
        document->SetNull();
        return {document, callback};
    }
    // The upgrade answer is handed over before the mode changes, because batch_message and send
    // choose between a frame and an HTTP reply by that mode. The replies to the message made below
    // therefore go out as frames. Other paths upgrade too, but yield an empty batch.
    if (upgrade) {
        connection->send_message(httprtsp::connection::websocket_reply(request));
        connection->set_connection_mode(httprtsp::connection::websocket_mode, target.path);
        if (target.path == "/cometd/handshake") {
            RV_LOG_CAT(cat, 8, "received cometd handshake with websocket upgrade request");
            one_message(*document, "/meta/handshake");
        } else if (target.path == "/cometd/connect") {
            RV_LOG_CAT(cat, 8, "received cometd connect with websocket upgrade request");
            one_message(*document, "/meta/connect");
        }
        return {document, callback};
    }

    // A request with a query is decided here alone, and its body is not looked at.
    if (!target.query.empty()) {
        RV_LOG_CAT(cat, 8, "received cometd query request: %s", target.query.c_str());
        // Tells "jsonp=" with an empty name, which is refused, from a query without the parameter,
        // which gets a plain JSON reply.
        bool jsonp = false;
        std::size_t start = 0;
        for (;;) {
            // Splits before decoding, so an encoded "%26" inside the message does not end it. For
            // "message=%5B%5D&jsonp=cb" the first part ends at 14 and decodes to "[]"; the next
            // starts at 15, finds no "&" and is the last. A repeated parameter replaces the
            // earlier one, and unknown ones are skipped.
            const std::size_t end = target.query.find('&', start);
            const std::string part =
                target.query.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (begins_with(part, "message=")) {
                parse_into(*document, httprtsp::uri::urldecode(part.substr(8)));
            } else if (begins_with(part, "jsonp=")) {
                jsonp = true;
                callback = part.substr(6);
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
        // The name is echoed as script under our origin: only a plain identifier path
        // is answered; anything else is refused as a malformed request.
        if (jsonp && !valid_callback(callback)) {
            RV_LOG_CAT(cat, 4, "refused a cometd request with an invalid jsonp callback name");
            document->SetNull();
            callback.clear();
        }
        return {document, callback};
    }

    auto type = request->find_header(httprtsp::header::content_type);
    // A body without a content type, or with one not matched below, leaves the array empty.
    if (has_body && type != request->headers.end()) {
        const std::string body(request->body->begin(), request->body->end());
        if (begins_with(type->second, "application/x-www-form-urlencoded")) {
            const std::string decoded = httprtsp::uri::urldecode(body);
            RV_LOG_CAT(cat, 8, "received cometd URL encoded query request: %s", decoded.c_str());
            parse_into(*document, decoded.size() > 8 ? decoded.substr(8) : std::string());
        } else if (begins_with(type->second, "application/json") || begins_with(type->second, "text/json")) {
            RV_LOG_CAT(cat, 8, "received cometd request: %s", body.c_str());
            parse_into(*document, body);
        }
    }
    return {document, callback};
}

std::string handler_impl::batch_body(const message_list& list, const base* owner) {
    std::string body;
    append_batch(body, list, {}, owner);
    return body;
}

void handler_impl::append_batch(std::string& body, const message_list& first, const message_list& second,
                                const base* owner) {
    // An empty batch adds nothing at all, not even "[]".
    if (first.empty() && second.empty()) return;
    // Room for exactly what follows, made once.
    std::size_t size = body.size() + 1 + first.size() + second.size();  // "[", "," between and "]"
    for (const message_list* list : {&first, &second}) {
        for (const auto& element : *list) {
            const CClientMessage& m = *element.message;
            // Must mirror what the second loop writes. For n elements the brackets and commas take
            // n + 1 bytes: two replies of 30 and 50 bytes need 1 + 2 + 80 = 83.
            size += m.data ? m.data->size() : null_text.size();
            if (m.publication)
                size += publication_framing + m.channel.size() +
                        (owner ? base::id_size(element.number) + owner->id().size() : 0);
        }
    }
    body.reserve(size);
    body += "[";
    bool comma = false;
    for (const message_list* list : {&first, &second}) {
        for (const auto& element : *list) {
            if (comma) body += ",";
            comma = true;
            const CClientMessage& m = *element.message;
            const std::string& data = m.data ? *m.data : null_text;
            // A reply is already a complete JSON object and is copied whole. A publication keeps
            // only its data as text, and the object around it is written per client, since id and
            // clientId differ for each subscriber. Without an owner both are empty strings.
            if (!m.publication) {
                body += data;
                continue;
            }
            body += "{\"channel\":\"";
            body += m.channel;
            body += "\",\"id\":\"";
            if (owner) owner->append_id(body, element.number);
            body += "\",\"clientId\":\"";
            if (owner) body += owner->id();
            body += "\",\"data\":";
            body += data;
            body += "}";
        }
    }
    body += "]";
}

std::shared_ptr<const httprtsp::message> handler_impl::batch_message(const httprtsp::connection& connection,
                                                                     const message_list& first,
                                                                     const message_list& second,
                                                                     const std::string& callback, const base* owner) {
    // Callback names come only from a query, which parse_request does not read in WebSocket mode.
    // A batch with a callback is written as an HTTP reply whatever the mode.
    if (callback.empty() && connection.mode() == httprtsp::connection::websocket_mode) {
        // A frame is the batch alone: built in place behind the room for its header.
        std::string framed(httprtsp::websocket_text::head_room, '\0');
        // The batch is appended after the reserved bytes, which append_batch counts in its size,
        // so the frame text is allocated for both at once.
        append_batch(framed, first, second, owner);
        return std::make_shared<httprtsp::websocket_text>(std::move(framed));
    }
    std::string body;
    append_batch(body, first, second, owner);
    return batch_reply(body, callback);
}

void handler_impl::send(std::shared_ptr<httprtsp::connection> connection, const message_list& list,
                        const std::string& callback, std::function<void()> written) {
    // No owner is passed, as these lists hold replies only; a publication here would show empty
    // ids.
    auto out = batch_message(*connection, list, {}, callback, nullptr);
    if (written)
        connection->send_message(std::move(out), std::move(written));
    else
        connection->send_message(std::move(out));
}

// Writes the document exactly as it stands, without putting an array around it, and chooses frame
// or HTTP reply by the same test as batch_message.
void handler_impl::send(std::shared_ptr<httprtsp::connection> connection, const json_document& document,
                        const std::string& callback) {
    if (callback.empty() && connection->mode() == httprtsp::connection::websocket_mode) {
        std::string framed(httprtsp::websocket_text::head_room, '\0');
        framed += rapidjson::ConstValueRef(document).ToString();
        connection->send_message(std::make_shared<httprtsp::websocket_text>(std::move(framed)));
        return;
    }
    connection->send_message(batch_reply(rapidjson::ConstValueRef(document).ToString(), callback));
}

}  // namespace cometd
