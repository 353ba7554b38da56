#include "Ravenna/device/rest_api.h"

#include <exception>

#include <boost/asio/post.hpp>
#include <stdexcept>

#include "Ravenna/device/device_base.h"
#include "device/device.h"
#include "device/value_checks.h"
#include "httprtsp/header.h"
#include "httprtsp/request.h"
#include "tools/json.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/resolver.h"
#include "tools/utf8.h"

namespace {

constexpr const char* json_content_type = "application/json; charset=utf-8";
constexpr const char* text_content_type = "text/plain; charset=utf-8";

// Thrown for the 400 answers; anything else that escapes is a 500.
struct bad_request : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A target below "/API" that names no route: 404, listing the routes there are.
struct unknown_route : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr const char* no_device_reason = "shutting down";

constexpr const char* known_routes =
    "/API/configure_device, /API/get_device_status, /API/send_command, /API/send_query";

// A request target as it may be echoed in a reply and the log: printable ASCII, cut short.
std::string shown_target(const std::string& target) {
    constexpr std::size_t shown_max = tools::limits::rest_target_shown;
    std::string shown;
    for (char c : target.substr(0, shown_max)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
    if (target.size() > shown_max) shown += "...";
    return shown;
}

// The device goes at the stop (and at a driver's return) while a request that passed the
// router may still be on its way here: that request is told 503, as the router tells the
// later ones, not 500.
std::shared_ptr<device::device_base> current_device() {
    std::shared_ptr<device::device_base> dev;
    try {
        dev = std::dynamic_pointer_cast<device::device_base>(tools::resolver::get<device::device>(0));
    } catch (const std::runtime_error&) {
    }
    if (!dev) throw device::unavailable(no_device_reason);
    return dev;
}

// Only our own Content-Type may reach the wire: stock content would add "text/html" first.
std::shared_ptr<httprtsp::reply> make_reply(const httprtsp::request& request, httprtsp::reply::status_type status,
                                            const char* content_type, const std::string& body) {
    auto reply = std::make_shared<httprtsp::reply>(request);
    reply->status(status, false);
    reply->add_header("Content-Type", content_type);
    reply->content(body);
    return reply;
}

void parse_body(const httprtsp::request& request, rapidjson::PoolDocument& document) {
    document.Parse(request.body->data(), request.body->size());
    if (!document.HasParseError()) return;
    if (!document.m_sInvalidText.empty())
        throw bad_request("Invalid text: " + tools::quoted_prefix(document.m_sInvalidText) + " is not valid UTF-8");
    if (!document.m_sDuplicateMember.empty())
        throw bad_request("Invalid json content: " + tools::quoted_prefix(document.m_sDuplicateMember) +
                          " is named twice");
    if (document.GetParseError() == rapidjson::kParseErrorDocumentRootNotSingular)
        throw bad_request("Invalid json content: more than one JSON value (a byte at offset " +
                          std::to_string(document.GetErrorOffset()) + " after the first)");
    if (document.GetParseError() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid)
        throw bad_request("Invalid text: a lone surrogate escape at offset " + std::to_string(document.GetErrorOffset()));
    throw bad_request("Unable to parse json content");
}

bool has(const rapidjson::PoolValue& v, const char* name) {
    return v.IsObject() && v.HasMember(name);
}

}  // namespace

void api_handler::cometd_client_interface::publish(const std::string& channel_name,
                                                   const std::shared_ptr<const cometd::json_document>& doc) {
    channel = channel_name;
    document = doc;
}

void api_handler::send_reply(const std::shared_ptr<httprtsp::connection>& connection, const httprtsp::request& request,
                             httprtsp::reply::status_type status, const std::string& error_text,
                             const cometd::json_value* data) {
    // A refusal is the peer's doing: bounded in the log.
    if (status != httprtsp::reply::ok) RV_LOG_LIMITED(3, "configure_device error: %s\n", error_text.c_str());
    rapidjson::PoolDocument document(reply_allocator_id);
    rapidjson::PoolAllocator& a = document.GetAllocator();
    document.SetObject();
    rapidjson::ValueRef root(document);
    root.AddMemberRef("code", static_cast<int>(status), a).AddMemberRef("error", error_text, a);
    if (data) {
        rapidjson::PoolValue copy;
        rapidjson::ValueRef(copy).CopyFrom(*data, a);
        if (!copy.IsNull() || data->IsNull()) root.AddMemberRef("data", copy, a);
    }
    auto reply = make_reply(request, status, json_content_type, rapidjson::ConstValueRef(document).ToString());
    if (status == httprtsp::reply::service_unavailable)
        reply->add_header("Retry-After", std::to_string(tools::limits::device_starting_retry_after_s));
    connection->send_message(reply);
}

void api_handler::handle_request(std::shared_ptr<httprtsp::connection> connection,
                                 std::shared_ptr<const httprtsp::request> request) {
    if (!request || !connection) return;
    // A route's other methods are refused first, whatever the body, naming those it allows.
    const std::string& target = request->uri;
    const bool post_only = target == "/API/configure_device" || target == "/API/send_command";
    const bool get_only = target == "/API/get_device_status" || target == "/API/send_query";
    const std::string& method = request->method;
    if ((post_only && method != "POST") || (get_only && method != "GET" && method != "HEAD")) {
        auto reply = make_reply(*request, httprtsp::reply::method_not_allowed, json_content_type,
                                post_only ? R"({"code":405,"error":"Only POST supported"})"
                                          : R"({"code":405,"error":"Only GET supported"})");
        reply->add_header(httprtsp::header::allow, post_only ? "POST" : "GET, HEAD");
        RV_LOG_LIMITED(3, "configure_device error: %s\n", post_only ? "Only POST supported" : "Only GET supported");
        try {
            connection->send_message(reply);
        } catch (const std::exception& e) {
            RV_LOG_LIMITED(4, "api_handler: reply not sent: %s\n", e.what());  // the peer has gone
        }
        return;
    }
    // A query may wait for the device mutex too (the sessions it lists), which a set-up
    // holds while it waits for the driver.
    if (work_loop_ && (target == "/API/configure_device" || target == "/API/send_command" ||
                       target == "/API/send_query")) {
        connection->hold_requests();
        boost::asio::post(*work_loop_, [connection, request] {
            answer(connection, *request);
            connection->release_requests();
        });
        return;
    }
    answer(connection, *request);
}

void api_handler::answer(const std::shared_ptr<httprtsp::connection>& connection, const httprtsp::request& request) {
    outcome result;
    try {
        result = handle(request);
    } catch (const bad_request& e) {
        result = {httprtsp::reply::bad_request, e.what(), nullptr};
    } catch (const unknown_route& e) {
        result = {httprtsp::reply::not_found, e.what(), nullptr};
    } catch (const device::not_found& e) {
        // A session id that names no session: nothing was changed.
        result = {httprtsp::reply::not_found, e.what(), nullptr};
    } catch (const device::refused& e) {
        // The client's mistake (type, range, capacity, path): nothing was changed.
        result = {httprtsp::reply::bad_request, e.what(), nullptr};
    } catch (const device::unavailable& e) {
        // Starting: nothing was changed, the same request is welcome a little later.
        result = {httprtsp::reply::service_unavailable, e.what(), nullptr};
    } catch (const std::out_of_range& e) {
        // A number in the path beyond 32 bits.
        result = {httprtsp::reply::bad_request, e.what(), nullptr};
    } catch (const std::exception& e) {
        result = {httprtsp::reply::internal_server_error, e.what(), nullptr};
    }
    try {
        send_reply(connection, request, result.status, result.error, result.data.get());
    } catch (const std::exception& e) {
        RV_LOG_LIMITED(4, "api_handler: reply not sent: %s\n", e.what());  // the peer has gone
    }
}

api_handler::outcome api_handler::handle(const httprtsp::request& request) {
    const std::string& target = request.uri;  // as received: a query part makes it unknown
    const bool configure = target == "/API/configure_device";
    const bool status = target == "/API/get_device_status";
    const bool command = target == "/API/send_command";
    const bool query = target == "/API/send_query";
    // The route is told before the body: a misspelt one is no fault of the content.
    if (!configure && !status && !command && !query)
        throw unknown_route("Unknown route: " + shown_target(target) + " (known: " + known_routes + ")");
    if (!request.body || request.body->empty()) throw bad_request("Content empty");

    rapidjson::PoolDocument body(request_allocator_id);
    parse_body(request, body);

    if (configure) {
        if (!has(body, "path") || !has(body, "value"))
            throw bad_request("Invalid json; \"path\" or \"value\" entries missing");
        current_device()->configure(body);
        return {};
    }

    if (status) {
        if (!has(body, "path") || !body["path"].IsString()) throw bad_request("Invalid json; \"path\" entry missing");
        const std::string path(body["path"].GetString(), body["path"].GetStringLength());
        std::shared_ptr<const rapidjson::PoolDocument> state;
        auto dev = current_device();
        dev->read_state(state);
        if (!state || !has(*state, "path") || !has(*state, "value") || !(*state)["path"].IsString())
            throw bad_request("Invalid device json; \"path\" or \"value\" entries missing");
        if (path == "$") {
            return {httprtsp::reply::ok, "Success", state};
        }
        const rapidjson::PoolValue& base = (*state)["path"];
        const std::string base_path(base.GetString(), base.GetStringLength());
        const rapidjson::PoolValue* found = nullptr;
        // The lookup reads "id" as the start of a filter, so a last step ".id" would end the
        // walk at the object that holds it; a status read answers what its path names: the
        // member itself.
        static const std::string id_step = ".id";
        const std::size_t cut = path.size() > id_step.size() ? path.size() - id_step.size() : 0;
        if (cut > 0 && path.compare(cut, id_step.size(), id_step) == 0 && path[cut - 1] != '@') {
            const rapidjson::PoolValue* holder =
                rapidjson::getSubValue2(base_path, (*state)["value"], path.substr(0, cut));
            if (holder && holder->IsObject()) {
                auto id = holder->FindMember("id");
                if (id != holder->MemberEnd()) found = &id->value;
            }
        } else {
            found = rapidjson::getSubValue2(base_path, (*state)["value"], path);
        }
        if (!found) return {httprtsp::reply::not_found, "no such path: " + tools::quoted_prefix(path), nullptr};
        auto data = std::make_shared<rapidjson::PoolDocument>(request_allocator_id);
        rapidjson::PoolAllocator& a = data->GetAllocator();
        data->SetObject();
        rapidjson::PoolValue copy;
        rapidjson::ValueRef(copy).CopyFrom(*found, a);
        rapidjson::ValueRef(*data).AddMemberRef("path", path, a).AddMemberRef("value", copy, a);
        return {httprtsp::reply::ok, "Success", data};
    }

    const char* key = command ? "command" : "query";
    if (!has(body, key))
        throw bad_request(command ? "Invalid json; \"command\" entries missing" : "Invalid json; \"query\" entries missing");
    auto client = std::make_shared<cometd_client_interface>();
    rapidjson::PoolDocument message(request_allocator_id);
    rapidjson::PoolAllocator& a = message.GetAllocator();
    message.SetObject();
    rapidjson::PoolValue data;
    rapidjson::ValueRef(data).CopyFrom(body, a);
    rapidjson::ValueRef(message)
        .AddMemberRef("channel", command ? "/service/ravenna/commands" : "/service/ravenna/query", a)
        .AddMemberRef("data", data, a);
    current_device()->handle_message(client, message);
    // A command's answer is dropped; a query's is the reply's data, when there is one.
    return {httprtsp::reply::ok, "Success", query ? client->document : nullptr};
}

void get_device_status_handler::handle_request(std::shared_ptr<httprtsp::connection> connection,
                                               std::shared_ptr<const httprtsp::request> request) {
    if (!request || !connection) return;
    std::string text;
    try {
        std::shared_ptr<const rapidjson::PoolDocument> state;
        auto dev = current_device();
        dev->read_state(state);
        if (!state) throw std::runtime_error("no state");
        text = rapidjson::ConstValueRef(*state).ToString();
    } catch (const device::unavailable& e) {
        // Starting: the same read is answered a little later, never with the defaults.
        rapidjson::PoolDocument document(api_handler::reply_allocator_id);
        rapidjson::PoolAllocator& a = document.GetAllocator();
        document.SetObject();
        rapidjson::ValueRef(document).AddMemberRef("code", 503, a).AddMemberRef("error", std::string(e.what()), a);
        auto reply = make_reply(*request, httprtsp::reply::service_unavailable, json_content_type,
                                rapidjson::ConstValueRef(document).ToString());
        reply->add_header("Retry-After", std::to_string(tools::limits::device_starting_retry_after_s));
        connection->send_message(reply);
        return;
    } catch (const std::exception&) {
        text = "Unable to get the Device Status";
    }
    connection->send_message(make_reply(*request, httprtsp::reply::ok, text_content_type, text));
}
