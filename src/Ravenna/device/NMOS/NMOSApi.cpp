// The routes of the Node and Connection APIs and their answers: the paths and their methods,
// the GETs, the bodies read and checked, the errors. The changes are in NMOSApiActivation.cpp.
#include "Ravenna/device/NMOS/NMOSApi.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "Ravenna/device/NMOS/NMOS.h"
#include "Ravenna/device/NMOS/NMOSActivation.h"
#include "Ravenna/device/NMOS/NMOSApiInternal.h"
#include "Ravenna/device/NMOS/NMOSInternal.h"
#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "Ravenna/device/NMOS/NMOSTime.h"
#include "device/value_checks.h"
#include "httprtsp/header.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "httprtsp/uri.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/pattern.h"

namespace device {
namespace NMOS {

namespace {

using rapidjson::PoolAllocator;
using rapidjson::PoolDocument;
using rapidjson::PoolValue;

using api_detail::answer_allocator_id;
using api_detail::put_body_allocator_id;
using api_detail::receiver_patch_allocator_id;
using api_detail::sender_patch_allocator_id;

struct error_row {
    int code;
    const char* error;
    const char* debug;  // nullptr: null
};
const error_row error_rows[] = {
    {404, "Accessing unknown NMOS resource", "Invalid path"},
    {400, "Unable to fulfill request", nullptr},
    {405, "Method not allowed (GET on bulk)", nullptr},
    {409, "Accessing NMOS resource with a wrong version", "Invalid version"},
    {423, "Resource locked by a pending activation", nullptr},
    {503, "The NMOS node is switched off", nullptr},
    {500, "Internal server error", nullptr},
};
// A change the device takes at no time now (starting, stopping): nothing of it changed.
const error_row device_unavailable_row = {503, "The device takes no change now", nullptr};
// What the HTTP layer refuses before a request reaches a route (Refusal).
const error_row refusal_rows[] = {
    {400, "Unable to fulfill request", "the request does not read as HTTP: its start line, a header, its Host or its target"},
    {413, "Payload too large", nullptr},
    {501, "Method not implemented", "the node takes GET, PUT, POST, PATCH, HEAD and OPTIONS"},
    {503, "Service unavailable", "too many requests are being read; try again later"},
    {505, "HTTP version not supported", nullptr},
};
const error_row method_not_allowed_row = {405, "Method not allowed", nullptr};

void SetError(PoolDocument& answer, const error_row& row) {
    PoolAllocator& a = answer.GetAllocator();
    answer.SetObject();
    answer.AddMember("code", row.code, a);
    answer.AddMember("error", rapidjson::StringRef(row.error), a);
    PoolValue debug;
    if (row.debug) debug.SetString(rapidjson::StringRef(row.debug));
    answer.AddMember("debug", debug, a);
}

// why, when set, is the "debug" of a 400: what in the request was refused.
void SetError(PoolDocument& answer, int status, const std::string& why = std::string()) {
    for (const error_row& row : error_rows) {
        if (row.code != status) continue;
        SetError(answer, row);
        if (!why.empty()) answer["debug"] = Utils::CopyString(why, answer.GetAllocator());
        return;
    }
}

// The methods of a path no route takes, and of a reply without a path.
const char* const node_methods = "GET, PUT, POST, PATCH, HEAD, OPTIONS";

// Whether c may stand in an HTTP token (a header name).
bool IsTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The headers a browser's preflight asks to send ("Access-Control-Request-Headers", every
// line of it), as an "Access-Control-Allow-Headers" value; the node's own list when none
// are asked, or the list is no list of header names or is beyond the bounds.
std::string AllowedHeaders(const httprtsp::request& request) {
    static const std::string own = "Content-Type, Accept";
    std::string out;
    std::size_t count = 0;
    auto range = request.headers.equal_range("access-control-request-headers");
    for (auto it = range.first; it != range.second; ++it) {
        const std::string& list = it->second;
        for (std::size_t start = 0; start <= list.size();) {
            std::size_t end = list.find(',', start);
            if (end == std::string::npos) end = list.size();
            std::size_t a = start, b = end;
            while (a < b && (list[a] == ' ' || list[a] == '\t')) ++a;
            while (b > a && (list[b - 1] == ' ' || list[b - 1] == '\t')) --b;
            start = end + 1;
            // Empty elements are allowed in a list and stand for nothing.
            if (a == b) continue;
            if (!std::all_of(list.begin() + long(a), list.begin() + long(b), IsTokenChar)) return own;
            if (++count > tools::limits::nmos_cors_request_headers_max_count) return own;
            if (!out.empty()) out += ", ";
            out.append(list, a, b - a);
            if (out.size() > tools::limits::nmos_cors_request_headers_max_length) return own;
        }
    }
    return out.empty() ? own : out;
}

// The most items one bulk request may carry.
constexpr rapidjson::SizeType max_bulk_items = 256;

// The body as text; a request without one has a null body.
std::string BodyText(const httprtsp::request& request) {
    return request.body ? std::string(request.body->data(), request.body->size()) : std::string();
}

// Parses the body with its length (it is not NUL-terminated); false when it is no JSON (a
// member named twice and bytes after the value included), with why saying so.
bool ParseBody(const char* text, std::size_t length, PoolDocument& document, std::string& why) {
    document.Parse(text, length);
    if (!document.HasParseError()) return true;
    if (!document.m_sDuplicateMember.empty())
        why = "the body names " + document.m_sDuplicateMember + " twice";
    else if (!document.m_sInvalidText.empty())
        why = "the body's " + document.m_sInvalidText + " is not valid UTF-8";
    else
        why = "the body is no JSON document";
    return false;
}

bool ParseBody(const httprtsp::request& request, PoolDocument& document, std::string& why) {
    if (!request.body || request.body->empty()) {
        why = "the body is no JSON document";
        return false;
    }
    return ParseBody(request.body->data(), request.body->size(), document, why);
}

void SetList(PoolDocument& answer, std::initializer_list<const char*> entries) {
    answer.SetArray();
    for (const char* entry : entries) answer.PushBack(rapidjson::StringRef(entry), answer.GetAllocator());
}

// A route over the request path: the whole path must match. The C library's matcher keeps
// its state on the heap (std::regex recursed once per character, and a long path from a
// peer overflowed the stack); a path beyond its means matches no route: 404.
bool Matches(const std::string& path, std::vector<std::string>& m, const tools::pattern& route) {
    return route.match(path, &m);
}

// Milliseconds from start to end, seconds and nanoseconds taken apart.
int ElapsedMs(const Timestamp& start, const Timestamp& end) {
    std::int64_t seconds = end.seconds - start.seconds;
    std::int64_t nanoseconds = end.nanoseconds - start.nanoseconds;
    if (nanoseconds < 0) {
        --seconds;
        nanoseconds += 1000000000;
    }
    return int(seconds * 1000 + nanoseconds / 1000000);
}

// The HTTP status of a PATCH's result.
int PatchStatus(ConnectionResponse result) {
    return result == ConnectionSuccess     ? httprtsp::reply::ok
           : result == ConnectionScheduled ? httprtsp::reply::accepted
           : result == ConnectionNotFound  ? httprtsp::reply::not_found
           : result == ConnectionLocked    ? httprtsp::reply::locked
           : result == ConnectionNotSaved  ? httprtsp::reply::internal_server_error
           : result == ConnectionFailed    ? httprtsp::reply::internal_server_error
           : result == ConnectionUnavailable ? httprtsp::reply::service_unavailable
                                           : httprtsp::reply::bad_request;
}

// Whether a request of method may change something (and wait for the device's outcome).
bool IsChange(const std::string& method) { return method == "PUT" || method == "PATCH" || method == "POST"; }

// Whether method is one of the comma-separated methods of allow.
bool Allows(const std::string& allow, const std::string& method) {
    std::vector<std::string> methods;
    boost::algorithm::split(methods, allow, boost::algorithm::is_any_of(", "), boost::algorithm::token_compress_on);
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}


}  // namespace

// --- the node's slot ---------------------------------------------------------------------

void NMOS::handle_request(std::shared_ptr<httprtsp::connection> connection,
                          std::shared_ptr<const httprtsp::request> request) {
    // A change may wait for the device's outcome (seconds): it is made on the changes'
    // strand, one at a time, so that it holds one pool thread at most and never the reads.
    // The connection reads no further request until it is answered (replies stay in order).
    if (request && connection && IsChange(request->method) && m_bPoolReady.load()) {
        if (m_nQueuedChanges.fetch_add(1) >= tools::limits::nmos_queued_changes_max) {
            --m_nQueuedChanges;
            RV_LOG_LIMITED(4, "NMOS: %zu changes wait already: %s %s answered 503\n",
                           tools::limits::nmos_queued_changes_max, request->method.c_str(), request->uri.c_str());
            connection->send_message(NMOSApi::Busy(*request));
            return;
        }
        connection->hold_requests();
        std::weak_ptr<NMOS> weak = weak_from_this();
        m_pChangeStrand->post([weak, connection, request] {
            if (std::shared_ptr<NMOS> self = weak.lock()) {
                node_detail::pool_mark mark(self.get());
                try {
                    self->AnswerRequest(connection, request);
                } catch (const std::exception& e) {
                    RV_LOG_LIMITED(3, "NMOS %s %s failed: %s\n", request->method.c_str(), request->uri.c_str(), e.what());
                }
                --self->m_nQueuedChanges;
            }
            connection->release_requests();
        });
        return;
    }
    AnswerRequest(connection, request);
}

void NMOS::AnswerRequest(const std::shared_ptr<httprtsp::connection>& connection,
                         const std::shared_ptr<const httprtsp::request>& request) {
    const Timestamp start = utc_now();
    NMOSApi(*this).handle_request(connection, request);
    const Timestamp end = utc_now();
    RV_LOG_LIMITED(6, "NMOS handled an http %s request %s in %i [ms].\n", request ? request->method.c_str() : "",
                   request ? request->uri.c_str() : "empty", ElapsedMs(start, end));
}

// --- request -------------------------------------------------------------------------------

void NMOSApi::handle_request(const std::shared_ptr<httprtsp::connection>& connection,
                             const std::shared_ptr<const httprtsp::request>& request) {
    if (!request) return;
    PoolDocument answer(answer_allocator_id);
    answer.SetArray();
    auto reply = std::make_shared<httprtsp::reply>(*request);

    const std::string& method = request->method;
    // Changes one at a time, and the device's publications they cause applied on this
    // thread; a read takes the node mutex alone and answers while a change waits.
    std::unique_lock<decltype(m_Node.m_RequestMutex)> serial(m_Node.m_RequestMutex, std::defer_lock);
    std::optional<NMOS::request_scope> mark;
    if (IsChange(method)) {
        serial.lock();
        mark.emplace(m_Node);
    }
    Lock lock(m_Node.m_Mutex);

    std::string methods = node_methods;
    auto send = [&](int status, bool with_body) {
        AllowCrossOriginRequests(*reply, methods, *request);
        reply->status(static_cast<httprtsp::reply::status_type>(status), false);
        if (with_body) {
            SetContentTypeApplicationJson(*reply);
            reply->content(rapidjson::ConstValueRef(answer).ToString());
        } else {
            // An explicit zero length, so that a kept-alive client knows the reply ended.
            reply->content(std::string());
        }
        // A HEAD reply carries the length but never the bytes: a kept-alive client would
        // read them as the start of its next reply.
        if (method == "HEAD") reply->body.reset();
        lock.unlock();
        connection->send_message(reply);
    };

    if (!m_Node.m_bEnable.load()) {
        SetError(answer, httprtsp::reply::service_unavailable);
        send(httprtsp::reply::service_unavailable, true);
        return;
    }

    const std::string path = httprtsp::uri(request->uri).path;
    const std::string allow = Allow(path);
    if (!allow.empty()) {
        reply->add_header("Allow", allow);
        methods = allow;
    }
    if (method == "OPTIONS") {
        // A browser's preflight: what this path takes, no body.
        if (allow.empty()) {
            SetError(answer, httprtsp::reply::not_found);
            send(httprtsp::reply::not_found, true);
        } else {
            send(httprtsp::reply::ok, false);
        }
        return;
    }
    std::string location;
    int status = httprtsp::reply::not_found;
    try {
        if (allow.empty()) {
            status = httprtsp::reply::not_found;
        } else if (!Allows(allow, method)) {
            status = httprtsp::reply::method_not_allowed;
        } else if (method == "GET" || method == "HEAD") {
            status = Get(path, answer, location);
        } else if (method == "PUT") {
            status = Put(path, *request, answer, lock);
        } else if (method == "PATCH") {
            status = Patch(path, *request, answer, lock);
        } else if (method == "POST") {
            status = Post(path, *request, answer, lock);
        }
    } catch (const device::unavailable& e) {
        // The device takes no change now (starting, stopping): nothing of it changed.
        m_sWhy = e.what();
        status = httprtsp::reply::service_unavailable;
    } catch (const std::exception& e) {
        // Still a JSON answer (never the HTTP layer's page); the lock is held again here.
        RV_LOG_LIMITED(3, "NMOS %s %s failed: %s\n", method.c_str(), path.c_str(), e.what());
        m_sWhy = e.what();
        status = httprtsp::reply::internal_server_error;
    }

    if (status == httprtsp::reply::conflict) {
        SetError(answer, status);
        reply->add_header(httprtsp::header::location, location);
    } else if (status == httprtsp::reply::temporary_redirect) {
        reply->add_header(httprtsp::header::location, location);
    } else if (status == httprtsp::reply::method_not_allowed) {
        // GET on a bulk path keeps its own text.
        static const std::string bulk = "/x-nmos/connection/v1.0/bulk/";
        if ((method == "GET" || method == "HEAD") && path.compare(0, bulk.size(), bulk) == 0)
            SetError(answer, status);
        else
            SetError(answer, method_not_allowed_row);
    } else if (status == httprtsp::reply::not_found) {
        SetError(answer, status);
    } else if (status == httprtsp::reply::bad_request || status == httprtsp::reply::internal_server_error ||
               status == httprtsp::reply::locked) {
        SetError(answer, status, m_sWhy);
    } else if (status == httprtsp::reply::service_unavailable) {
        SetError(answer, device_unavailable_row);
        if (!m_sWhy.empty()) answer["debug"] = Utils::CopyString(m_sWhy, answer.GetAllocator());
        reply->add_header("Retry-After", std::to_string(tools::limits::device_starting_retry_after_s));
    }
    send(status, true);
}

std::string NMOSApi::Allow(const std::string& path) const {
    // The paths the two APIs have, each with its methods (HEAD and OPTIONS with GET); an
    // id is one path segment and a final "/" is optional. Any other path is 404 whatever
    // the method, so no route ever acts on a path the APIs do not have.
    struct route {
        tools::pattern path;
        const char* methods;
    };
    static const char* const read_only = "GET, HEAD, OPTIONS";
    static const route routes[] = {
        {tools::pattern("/?"), read_only},
        {tools::pattern("/x-nmos/?"), read_only},
        {tools::pattern("/x-nmos/node/?"), read_only},
        {tools::pattern("/x-nmos/node/v1\\.2/?"), read_only},
        {tools::pattern("/x-nmos/node/v1\\.2/self/?"), read_only},
        {tools::pattern("/x-nmos/node/v1\\.2/(devices|sources|flows|senders|receivers)(/[^/]+)?/?"), read_only},
        {tools::pattern("/x-nmos/node/v1\\.2/receivers/[^/]+/target/?"), "PUT, OPTIONS"},
        {tools::pattern("/x-nmos/connection/?"), read_only},
        {tools::pattern("/x-nmos/connection/v1\\.0/?"), read_only},
        {tools::pattern("/x-nmos/connection/v1\\.0/(single|bulk)/?"), read_only},
        {tools::pattern("/x-nmos/connection/v1\\.0/bulk/(senders|receivers)/?"), "POST, OPTIONS"},
        {tools::pattern("/x-nmos/connection/v1\\.0/single/(senders|receivers)(/[^/]+)?/?"), read_only},
        {tools::pattern("/x-nmos/connection/v1\\.0/single/(senders|receivers)/[^/]+/staged/?"),
         "GET, HEAD, PATCH, OPTIONS"},
        {tools::pattern("/x-nmos/connection/v1\\.0/single/(senders|receivers)/[^/]+/(constraints|active)/?"), read_only},
        {tools::pattern("/x-nmos/connection/v1\\.0/single/senders/[^/]+/transportfile/?"), read_only},
    };
    std::vector<std::string> m;
    for (const route& r : routes)
        if (Matches(path, m, r.path)) return r.methods;
    return std::string();
}

int NMOSApi::Get(const std::string& path, PoolDocument& answer, std::string& location) const {
    static const tools::pattern root("/?");
    static const tools::pattern x_nmos("/x-nmos/?");
    static const tools::pattern node("/x-nmos/node/?");
    static const tools::pattern node_version("/x-nmos/node/(v1\\.2)/?");
    static const tools::pattern self("/x-nmos/node/(v1\\.2)/self/?");
    static const tools::pattern devices("/x-nmos/node/(v1\\.2)/devices(/?|/(.*))$");
    static const tools::pattern sources("/x-nmos/node/(v1\\.2)/sources(/?|/(.*))$");
    static const tools::pattern flows("/x-nmos/node/(v1\\.2)/flows(/?|/(.*))$");
    static const tools::pattern senders("/x-nmos/node/(v1\\.2)/senders(/?|/(.*))$");
    static const tools::pattern receivers("/x-nmos/node/(v1\\.2)/receivers(/?|/(.*))$");
    static const tools::pattern connection("/x-nmos/connection/?");
    static const tools::pattern connection_version("/x-nmos/connection/(v1\\.0)/?");
    static const tools::pattern kinds("/x-nmos/connection/(v1\\.0)/(single|bulk)/?");
    static const tools::pattern connection_receivers("/x-nmos/connection/(v1\\.0)/(single|bulk)/receivers(/?|/(.*))$");
    static const tools::pattern connection_senders("/x-nmos/connection/(v1\\.0)/(single|bulk)/senders(/?|/(.*))$");

    PoolAllocator& a = answer.GetAllocator();
    std::vector<std::string> m;
    auto group = [&m](std::size_t i) { return i < m.size() ? m[i] : std::string(); };
    if (Matches(path, m, root)) {
        SetList(answer, {"x-nmos/"});
        return httprtsp::reply::ok;
    }
    if (Matches(path, m, x_nmos)) {
        SetList(answer, {"node/", "connection/"});
        return httprtsp::reply::ok;
    }
    if (Matches(path, m, node)) {
        SetList(answer, {"v1.2/"});
        return httprtsp::reply::ok;
    }
    if (Matches(path, m, node_version)) {
        SetList(answer, {"self/", "sources/", "flows/", "devices/", "senders/", "receivers/"});
        return httprtsp::reply::ok;
    }
    if (Matches(path, m, self)) {
        m_Node.m_Self.Get(answer, a);
        return httprtsp::reply::ok;
    }
    const std::pair<const tools::pattern*, const NMOSCollectionBase*> node_collections[] = {
        {&devices, &m_Node.m_Devices}, {&sources, &m_Node.m_Sources},     {&flows, &m_Node.m_Flows},
        {&senders, &m_Node.m_Senders}, {&receivers, &m_Node.m_Receivers},
    };
    for (const auto& entry : node_collections) {
        if (!Matches(path, m, *entry.first)) continue;
        // An item with a trailing slash is the item.
        std::string id = group(3);
        if (!id.empty() && id.back() == '/') id.pop_back();
        if (entry.second == &m_Node.m_Devices) m_Node.RefreshDeviceMembers();
        return PrepareNodeAPIResponse(answer, a, group(1), id, *entry.second, location);
    }
    if (Matches(path, m, connection)) {
        SetList(answer, {"v1.0/"});
        return httprtsp::reply::ok;
    }
    if (Matches(path, m, connection_version)) {
        SetList(answer, {"bulk/", "single/"});
        return httprtsp::reply::ok;
    }
    if (Matches(path, m, kinds)) {
        SetList(answer, {"senders/", "receivers/"});
        return httprtsp::reply::ok;
    }
    const std::pair<const tools::pattern*, const NMOSCollectionBase*> connection_collections[] = {
        {&connection_receivers, &m_Node.m_Receivers},
        {&connection_senders, &m_Node.m_Senders},
    };
    for (const auto& entry : connection_collections) {
        if (!Matches(path, m, *entry.first)) continue;
        const std::string rest = group(4);
        if (rest.empty() && group(2) == "bulk") return httprtsp::reply::method_not_allowed;
        return PrepareConnectionAPIResponse(answer, a, rest, *entry.second, location);
    }
    return httprtsp::reply::not_found;
}

int NMOSApi::PrepareNodeAPIResponse(PoolValue& value, PoolAllocator& allocator, const std::string& version,
                                    const std::string& id, const NMOSCollectionBase& collection,
                                    std::string& location) const {
    if (!collection.Get(value, allocator, id)) return httprtsp::reply::not_found;
    if (version == "v1.2") return httprtsp::reply::ok;
    value.SetNull();
    location = "/x-nmos/node/v1.2/" + collection.Type() + "/" + id;
    return httprtsp::reply::conflict;
}

int NMOSApi::PrepareConnectionAPIResponse(PoolValue& value, PoolAllocator& allocator, const std::string& rest,
                                          const NMOSCollectionBase& collection, std::string& location) const {
    std::string id, sub;
    if (!rest.empty()) {
        std::vector<std::string> pieces;
        boost::algorithm::split(pieces, rest, boost::algorithm::is_any_of("/"), boost::algorithm::token_compress_on);
        // An item or its sub-resource, with or without a final "/"; nothing below them.
        if (pieces.size() > 1 && pieces.back().empty()) pieces.pop_back();
        if (pieces.size() > 2) return httprtsp::reply::not_found;
        id = pieces[0];
        if (pieces.size() > 1) sub = pieces[1];
    }
    const ConnectionResponse result = collection.GetConnection(value, allocator, id, sub);
    if (result == ConnectionSuccess) return httprtsp::reply::ok;
    if (result == ConnectionRedirect) {
        const rapidjson::ConstValueRef href = rapidjson::ConstValueRef(value)["location"];
        location = href->IsString() ? std::string(href->GetString(), href->GetStringLength()) : std::string();
        value.SetNull();
        return httprtsp::reply::temporary_redirect;
    }
    return httprtsp::reply::not_found;
}

int NMOSApi::Put(const std::string& path, const httprtsp::request& request, PoolDocument& answer, Lock& lock) {
    // The IS-04 target path (Allow lets no other through).
    static const tools::pattern receiver("/x-nmos/node/v1\\.2/receivers/([^/]+)/target/?");
    std::vector<std::string> m;
    if (!Matches(path, m, receiver)) return httprtsp::reply::not_found;
    const std::string id = m[1];
    PoolDocument body(put_body_allocator_id);
    if (!ParseBody(request, body, m_sWhy)) return httprtsp::reply::bad_request;
    const int status = PutReceiver(body, id, lock);
    // The target as accepted: the sender, or {}.
    if (status == httprtsp::reply::accepted) answer.CopyFrom(body, answer.GetAllocator());
    return status;
}

int NMOSApi::Patch(const std::string& path, const httprtsp::request& request, PoolDocument& answer, Lock& lock) {
    static const tools::pattern receivers("/x-nmos/connection/(v1\\.0)/single/receivers/([^/]+)/staged/?");
    static const tools::pattern senders("/x-nmos/connection/(v1\\.0)/single/senders/([^/]+)/staged/?");
    const std::pair<const tools::pattern*, Kind> routes[] = {{&receivers, Receivers}, {&senders, Senders}};
    int status = httprtsp::reply::not_found;
    std::vector<std::string> m;
    for (const auto& route : routes) {
        if (!Matches(path, m, *route.first)) continue;
        PoolDocument body(route.second == Receivers ? receiver_patch_allocator_id : sender_patch_allocator_id);
        if (!ParseBody(request, body, m_sWhy)) {
            status = httprtsp::reply::bad_request;
            continue;
        }
        answer.SetObject();
        const std::string id = m[2];
        const ConnectionResponse result =
            PatchItem(route.second, body, id, answer, answer.GetAllocator(), lock, m_sWhy);
        status = PatchStatus(result);
    }
    return status;
}

int NMOSApi::Post(const std::string& path, const httprtsp::request& request, PoolDocument& answer, Lock& lock) {
    static const tools::pattern receivers("/x-nmos/connection/(v1\\.0)/bulk/receivers/?");
    static const tools::pattern senders("/x-nmos/connection/(v1\\.0)/bulk/senders/?");
    int status = httprtsp::reply::not_found;
    std::vector<std::string> m;
    if (Matches(path, m, receivers)) status = HandleBulkPost(BodyText(request), Receivers, answer, lock);
    if (Matches(path, m, senders)) status = HandleBulkPost(BodyText(request), Senders, answer, lock);
    return status;
}

int NMOSApi::HandleBulkPost(const std::string& text, Kind kind, PoolDocument& answer, Lock& lock) {
    PoolDocument body(receiver_patch_allocator_id);
    if (!ParseBody(text.data(), text.size(), body, m_sWhy)) return httprtsp::reply::bad_request;
    PoolAllocator& a = answer.GetAllocator();
    answer.SetArray();
    // The whole body's shape first (the bulk schema): no item is applied from a bad one.
    static const char* const members[] = {"id", "params", nullptr};
    if (!body.IsArray()) {
        m_sWhy = "the body must be an array";
        return httprtsp::reply::bad_request;
    }
    if (body.Size() > max_bulk_items) {
        m_sWhy = "at most " + std::to_string(max_bulk_items) + " items";
        return httprtsp::reply::bad_request;
    }
    for (const PoolValue& item : body.GetArray()) {
        const auto id = item.IsObject() ? item.FindMember("id") : PoolValue::ConstMemberIterator();
        const auto params = item.IsObject() ? item.FindMember("params") : PoolValue::ConstMemberIterator();
        if (!item.IsObject() || id == item.MemberEnd() || params == item.MemberEnd() || !Check::IsUuid(id->value) ||
            !params->value.IsObject()) {
            m_sWhy = "each item must be {\"id\": a lower-case UUID, \"params\": an object}";
            return httprtsp::reply::bad_request;
        }
        if (!Check::OnlyMembers(item, members, "an item", m_sWhy)) return httprtsp::reply::bad_request;
    }
    for (const PoolValue& item : body.GetArray()) {
        const PoolValue& id = item["id"];
        const std::string nmos_id(id.GetString(), id.GetStringLength());
        PoolValue result(rapidjson::kObjectType);
        std::string why;
        const ConnectionResponse response = PatchItem(kind, item["params"], nmos_id, result, a, lock, why);
        const int code = PatchStatus(response);
        // Each result is the IS-05 bulk answer's item: id, code, and for a failure why.
        result.SetObject();
        result.AddMember("id", Utils::CopyString(nmos_id, a), a);
        result.AddMember("code", code, a);
        if (code >= 400) {
            result.AddMember("error", rapidjson::StringRef(code == 404   ? "Accessing unknown NMOS resource"
                                                           : code == 423 ? "Resource locked by a pending activation"
                                                           : code == 503 ? device_unavailable_row.error
                                                           : code == 500 ? "Internal server error"
                                                                         : "Unable to fulfill request"),
                             a);
            result.AddMember("debug", why.empty() ? PoolValue() : Utils::CopyString(why, a), a);
        }
        answer.PushBack(result, a);
    }
    return httprtsp::reply::ok;
}

// --- headers ---------------------------------------------------------------------------------

void NMOSApi::AllowCrossOriginRequests(httprtsp::reply& reply, const std::string& methods,
                                       const httprtsp::request& request) {
    reply.add_header("Access-Control-Allow-Origin", "*");
    reply.add_header("Access-Control-Allow-Methods", methods);
    reply.add_header("Access-Control-Allow-Headers", AllowedHeaders(request));
    reply.add_header("Access-Control-Max-Age", "3600");
}

void NMOSApi::SetContentTypeApplicationJson(httprtsp::reply& reply) {
    reply.add_header(httprtsp::header::content_type, "application/json");
}

std::shared_ptr<httprtsp::reply> NMOSApi::Busy(const httprtsp::request& request) {
    auto reply = std::make_shared<httprtsp::reply>(request);
    reply->status(httprtsp::reply::service_unavailable, false);
    AllowCrossOriginRequests(*reply, node_methods, request);
    SetContentTypeApplicationJson(*reply);
    reply->add_header("Retry-After", "1");
    PoolDocument answer(answer_allocator_id);
    SetError(answer, {503, "Service unavailable", "too many changes wait for their turn; try again later"});
    reply->content(rapidjson::ConstValueRef(answer).ToString());
    return reply;
}

std::shared_ptr<httprtsp::reply> NMOSApi::Refusal(const httprtsp::request& head, int status) {
    if (status < 400) return nullptr;
    // The request's own version and Connection (a HEAD gets the length, not the bytes); the
    // HTTP layer closes the connection after a request it could not read to its end.
    auto reply = std::make_shared<httprtsp::reply>(head);
    reply->status(static_cast<httprtsp::reply::status_type>(status), false);
    AllowCrossOriginRequests(*reply, node_methods, head);
    SetContentTypeApplicationJson(*reply);
    PoolDocument answer(answer_allocator_id);
    error_row row = {status, "Unable to fulfill request", nullptr};
    for (const error_row& r : refusal_rows)
        if (r.code == status) row = r;
    SetError(answer, row);
    if (status == httprtsp::reply::payload_too_large)
        answer["debug"] = Utils::CopyString(
            "the body is longer than " + std::to_string(tools::limits::http_max_body) + " bytes", answer.GetAllocator());
    reply->content(rapidjson::ConstValueRef(answer).ToString());
    return reply;
}

}  // namespace NMOS
}  // namespace device
