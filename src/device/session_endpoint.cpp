// The device's HTTP/RTSP session endpoint: receivers fetch a source's SDP as a file over
// HTTP, or describe it over RTSP and so become its RTSP receivers.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "device/standard_device.h"
#include "httprtsp/connection.h"
#include "httprtsp/header.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "httprtsp/uri.h"
#include "tools/log.h"

namespace device {

namespace {

using lock_type = boost::recursive_mutex::scoped_lock;

bool begins_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Decimal digits only, within max; false otherwise.
bool parse_decimal(const std::string& text, std::uint64_t max, std::uint64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + std::uint64_t(c - '0');
        if (n > max) return false;
    }
    out = n;
    return true;
}

// A quoted-string for the attachment's file name; the name has no control characters
// (refused when configured), quotes and backslashes are escaped.
std::string quoted_filename(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + ".sdp\"";
}

// The session identifier of a Session header: what comes before its parameters (";timeout=").
std::string session_id(const std::string& value) {
    const auto end = value.find(';');
    std::string id = value.substr(0, end);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.pop_back();
    return id;
}

void send(const std::shared_ptr<httprtsp::connection>& connection, const std::shared_ptr<httprtsp::reply>& reply) {
    connection->send_message(reply);
}

}  // namespace

std::shared_ptr<standard_session_source> standard_device::session_source_by_path(const std::string& path) const {
    lock_type lock(mutex_);
    std::size_t end = path.size();
    if (end > 1 && path[end - 1] == '/') --end;
    static const std::string by_name = "/by-name/", by_id = "/by-id/";
    if (begins_with(path, by_name.c_str())) {
        if (end < by_name.size()) return nullptr;
        return session_source(path.substr(by_name.size(), end - by_name.size()));
    }
    if (begins_with(path, by_id.c_str())) {
        std::uint64_t id = 0;
        if (end < by_id.size() || !parse_decimal(path.substr(by_id.size(), end - by_id.size()), 0xFFFFFFFFull, id))
            throw std::runtime_error("Could not parse session id in URL path: " + path);
        auto it = sources_.find(std::uint32_t(id));
        return it == sources_.end() ? nullptr : it->second;
    }
    return nullptr;
}

void standard_device::handle_request(std::shared_ptr<httprtsp::connection> connection,
                                     std::shared_ptr<const httprtsp::request> request) {
    if (!request) {
        lock_type lock(mutex_);
        // Copied: a removal may reach the device's tables.
        source_table sources = sources_;
        for (auto& s : sources) s.second->remove_rtsp_client(connection);
        return;
    }

    const httprtsp::uri target(httprtsp::uri::urldecode(request->uri));
    auto reply = std::make_shared<httprtsp::reply>(*request);
    if (begins_with(request->protocol, "RTSP/") &&
        request->find_header(httprtsp::header::rtsp_cseq) == request->headers.end()) {
        // An answer names the request it answers by its CSeq: one without cannot be answered.
        reply->status(httprtsp::reply::bad_request, true);
        send(connection, reply);
        return;
    }
    std::shared_ptr<standard_session_source> source;
    try {
        source = session_source_by_path(target.path);
    } catch (const std::runtime_error&) {
        // An id that does not read names no session: the client's mistake, not a device failure.
        reply->status(httprtsp::reply::not_found, true);
        send(connection, reply);
        return;
    }
    const std::string& method = request->method;
    bool withheld = false;
    if (source && method != "TEARDOWN") {
        lock_type lock(mutex_);
        withheld = !source->advertisable();
    }
    if (withheld) {
        // A source in an error state has no description to give: it is not found, over
        // HTTP and RTSP alike.
        reply->status(httprtsp::reply::not_found, true);
        send(connection, reply);
        return;
    }

    if (begins_with(request->protocol, "HTTP/")) {
        // HEAD answers as GET does, with the headers and without the body.
        const bool head_only = method == "HEAD";
        if ((method == "GET" || head_only) && source) {
            std::string sdp, name;
            bool log_sdp = false;
            {
                lock_type lock(mutex_);
                sdp = source->get_sdp(connection->port_id, false);
                name = source->session_name();
                log_sdp = source->sdp_record_due(standard_session_source::sdp_record::http_get, connection->port_id, sdp);
            }
            reply->status(httprtsp::reply::ok, true);
            reply->content(sdp);
            if (log_sdp)
                RV_LOG(6, "HTTP get SDP (from %s): %s\n", connection->remote_addr_to_string().c_str(), sdp.c_str());
            reply->erase_header(httprtsp::header::content_type);
            reply->add_header(httprtsp::header::content_type, "application/sdp");
            reply->add_header(httprtsp::header::content_disposition, "attachment; filename=" + quoted_filename(name));
            if (head_only) reply->clear_content();
            send(connection, reply);
        } else if (method == "GET" || head_only) {
            if (!web_handler_) throw std::runtime_error("no web files");
            web_handler_->handle_request(connection, request);
        } else {
            reply->status(httprtsp::reply::method_not_allowed, true);
            reply->add_header(httprtsp::header::allow, "GET, HEAD");
            send(connection, reply);
        }
        return;
    }

    if (!begins_with(request->protocol, "RTSP/")) {
        reply->status(httprtsp::reply::not_found, true);
        send(connection, reply);
        return;
    }

    // A port that does not read is the client's mistake: answered 400 with why, nothing kept.
    std::uint64_t port = 0;
    if (method == "DESCRIBE" || method == "SETUP") {
        auto p = request->find_header(httprtsp::header::rtsp_unicast_client_port);
        if (p != request->headers.end() && !parse_decimal(p->second, 0xFFFF, port)) {
            reply->status(httprtsp::reply::bad_request, true);
            reply->content("Unicast_client_port " + p->second + " is no port number (0 to 65535)");
            send(connection, reply);
            return;
        }
    }

    if (method == "SETUP" || method == "PLAY" || method == "TEARDOWN") {
        // The one session this endpoint hands out is "0" (every SETUP's answer); a request
        // naming another refers to none of ours.
        auto session = request->find_header(httprtsp::header::rtsp_session);
        if (session != request->headers.end() && session_id(session->second) != "0") {
            reply->status(httprtsp::reply::session_not_found, true);
            send(connection, reply);
            return;
        }
    }

    if (method == "OPTIONS") {
        reply->status(httprtsp::reply::ok, true);
        reply->add_header(httprtsp::header::rtsp_public, "DESCRIBE, SETUP, TEARDOWN, PLAY");
    } else if (method == "DESCRIBE" && !source) {
        reply->status(httprtsp::reply::not_found, true);
    } else if (method == "DESCRIBE") {
        RV_LOG_LIMITED(7, "[%u] Received DESCRIBE request (from %s to %s) = %s\n", connection->port_id,
                       connection->remote_addr_to_string().c_str(), connection->local_addr_to_string().c_str(),
                       request->to_string().c_str());
        lock_type lock(mutex_);
        if (source->add_rtsp_client(connection, std::uint16_t(port))) {
            const std::string sdp = source->get_sdp(connection->port_id, false);
            reply->status(httprtsp::reply::ok, true);
            reply->content(sdp);
            reply->add_header(httprtsp::header::content_type, "application/sdp; charset=utf-8");
            if (source->sdp_record_due(standard_session_source::sdp_record::rtsp_describe, connection->port_id, sdp))
                RV_LOG(7, "[%u] DESCRIBE request (from %s to %s) SDP:\n%s\n\n", connection->port_id,
                       connection->remote_addr_to_string().c_str(), connection->local_addr_to_string().c_str(),
                       sdp.c_str());
        } else {
            reply->status(httprtsp::reply::service_unavailable, true);
            reply->add_header(httprtsp::header::content_type, "application/sdp; charset=utf-8");
            RV_LOG_LIMITED(4, "[%u] DESCRIBE request (from %s to %s) = %s failed\n", connection->port_id,
                           connection->remote_addr_to_string().c_str(), connection->local_addr_to_string().c_str(),
                           request->to_string().c_str());
        }
    } else if (method == "SETUP") {
        reply->status(httprtsp::reply::ok, true);
        reply->add_header(httprtsp::header::rtsp_session, "0");
    } else if (method == "PLAY") {
        reply->status(httprtsp::reply::ok, true);
    } else if (method == "TEARDOWN") {
        if (source) source->remove_rtsp_client(connection);
        reply->status(httprtsp::reply::ok, true);
    } else {
        reply = std::make_shared<httprtsp::reply>(*request);
        reply->status(httprtsp::reply::not_found, true);
    }
    send(connection, reply);
}

}  // namespace device
