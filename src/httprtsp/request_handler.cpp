#include "httprtsp/request_handler.h"

#include <cstring>
#include <vector>

#include "httprtsp/header.h"
#include "httprtsp/uri.h"
#include "tools/limits.h"

namespace httprtsp {

bool fncomp::operator()(const std::string& a, const std::string& b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

void request_handler::add_handler(const std::string& prefix, std::shared_ptr<request_handler_base> endpoint) {
    std::lock_guard<std::mutex> l(lock_);
    routes_[prefix] = std::move(endpoint);
}

void request_handler::add_handlers(
    const std::vector<std::pair<std::string, std::shared_ptr<request_handler_base>>>& routes) {
    std::lock_guard<std::mutex> l(lock_);
    for (const auto& r : routes) routes_[r.first] = r.second;
}

void request_handler::remove_handler(const std::string& prefix) {
    std::lock_guard<std::mutex> l(lock_);
    routes_.erase(prefix);
}

void request_handler::shut_down() {
    std::map<std::string, std::shared_ptr<request_handler_base>, fncomp> dropped;  // released without the lock
    shutting_down_ = true;
    std::lock_guard<std::mutex> l(lock_);
    dropped.swap(routes_);
}

void request_handler::handle_request(std::shared_ptr<connection> conn, std::shared_ptr<const request> req) {
    if (req && shutting_down_) {
        auto r = std::make_shared<reply>(*req);
        r->status(reply::service_unavailable, false);
        if (r->protocol.rfind("HTTP/", 0) == 0) {
            r->erase_header(header::connection);
            r->add_header(header::connection, header::close);
            // The program may come back (a driver's return restarts it): ask again then.
            r->add_header("Retry-After", std::to_string(tools::limits::device_starting_retry_after_s));
            r->add_header(header::content_type, "application/json");
            r->content(std::string("{\"code\":503,\"error\":\"shutting down\",\"debug\":null}"));
        }
        conn->send_message(r);
        return;
    }
    if (!req) {
        std::vector<std::shared_ptr<request_handler_base>> all;
        {
            std::lock_guard<std::mutex> l(lock_);
            for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) all.push_back(it->second);
        }
        for (auto& endpoint : all) endpoint->handle_request(conn, nullptr);
        return;
    }
    if (req->protocol.rfind("HTTP/", 0) == 0) {
        // An HTTP/1.1 request names exactly one host; one without, or with two, is refused
        // (two readers could take different ones). RTSP has no such rule.
        const auto hosts = req->headers.count("host");
        const bool http11 = req->protocol != "HTTP/1.0";
        reply::status_type refused = reply::ok;
        if (hosts > 1 || (http11 && hosts == 0))
            refused = reply::bad_request;
        else if (!implemented(req->method))
            refused = reply::not_implemented;
        if (refused != reply::ok) {
            refuse(conn, *req, refused);
            return;
        }
    }
    // Decoded before it is split: an encoded "?" or "#" ends the path.
    std::string decoded;
    if (!uri::urldecode(req->uri, decoded)) {
        refuse(conn, *req, reply::bad_request);
        return;
    }
    // "OPTIONS *" asks about the server as a whole: the root's endpoint answers it.
    const std::string path = req->uri == "*" && req->method == "OPTIONS" ? std::string("/") : uri(decoded).path;
    bool starting = false;
    std::shared_ptr<request_handler_base> endpoint = route(path, &starting);
    if (endpoint) {
        endpoint->handle_request(conn, req);
        return;
    }
    auto r = std::make_shared<reply>(*req);
    if (starting) {
        // The server listens before the program has set its routes: nothing is missing yet,
        // the same request is answered in a moment (a 404 would tell the client it is gone).
        r->status(reply::service_unavailable, false);
        if (r->protocol.rfind("HTTP/", 0) == 0) {
            r->add_header("Retry-After", std::to_string(tools::limits::device_starting_retry_after_s));
            r->add_header(header::content_type, "application/json");
            r->content(std::string("{\"code\":503,\"error\":\"starting\",\"debug\":null}"));
        }
        conn->send_message(r);
        return;
    }
    r->status(reply::not_found, true);
    conn->send_message(r);
}

bool request_handler::implemented(const std::string& method) {
    static const char* const methods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    for (const char* m : methods)
        if (method == m) return true;
    return false;
}

std::shared_ptr<request_handler_base> request_handler::route(const std::string& path, bool* no_routes) {
    std::lock_guard<std::mutex> l(lock_);
    if (no_routes) *no_routes = routes_.empty();
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it)
        if (path.compare(0, it->first.size(), it->first) == 0 && path.size() >= it->first.size()) return it->second;
    return nullptr;
}

std::shared_ptr<reply> request_handler::refusal(const request& head, int status) {
    if (shutting_down_) return nullptr;
    // A target that does not decode is routed as it stands: its endpoint still answers in
    // its own form.
    std::string decoded;
    std::shared_ptr<request_handler_base> endpoint =
        route(uri(uri::urldecode(head.uri, decoded) ? decoded : head.uri).path);
    return endpoint ? endpoint->refusal(head, status) : nullptr;
}

void request_handler::refuse(const std::shared_ptr<connection>& conn, const request& req, reply::status_type status) {
    std::shared_ptr<reply> r = refusal(req, status);
    if (!r) {
        r = std::make_shared<reply>(req);
        r->status(status, true);
    }
    conn->send_message(r);
}

}  // namespace httprtsp
