#include "device/standard_session_resolver_http.h"

#include <boost/asio/post.hpp>

#include "httprtsp/header.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "httprtsp/uri.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/resolver.h"

namespace device {

namespace {

constexpr std::uint32_t log_error = 3, log_notice = 5;
const char* const device_category = "device_category";

// The client's handler; holds the resolver weakly (see the header).
class http_request_handler : public httprtsp::request_handler_base {
public:
    explicit http_request_handler(std::weak_ptr<standard_session_resolver_http> resolver)
        : resolver_(std::move(resolver)) {}
    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request) override {
        auto r = resolver_.lock();
        if (!r) return;
        auto* resolver = r.get();
        resolver->post_delivery([r = std::move(r), connection = std::move(connection),
                                 request = std::move(request)] { r->handle_request(connection, request); });
    }

private:
    std::weak_ptr<standard_session_resolver_http> resolver_;
};

// A client is released on the event loop, never inside one of its own calls.
void release_later(std::shared_ptr<httprtsp::client> client) {
    if (!client) return;
    auto loop = tools::resolver::get<boost::asio::io_service>(0);
    boost::asio::post(*loop, [client = std::move(client)] { client->disconnect(); });
}

}  // namespace

standard_session_resolver_http::standard_session_resolver_http(
    std::weak_ptr<standard_session_resolver_callback> callback)
    : standard_session_resolver(std::move(callback)) {}

standard_session_resolver_http::~standard_session_resolver_http() {
    if (client_) client_->disconnect();
}

void standard_session_resolver_http::resolve(const std::string& url, bool) {
    release_later(std::move(client_));
    client_.reset();
    url_ = url;
    httprtsp::uri parsed(url);
    if (url.rfind("http://", 0) != 0) return;

    auto loop = tools::resolver::get<boost::asio::io_service>(0);
    auto handler = std::make_shared<http_request_handler>(shared_from_this());
    client_ = std::make_shared<httprtsp::client>(parsed.host(), parsed.port(), handler, loop, 0);
    // A longer answer is not even read: it fails as an answer that is no SDP.
    client_->limit_body(tools::limits::sink_fetched_SDP_capacity);
    // The path alone (no query); an empty one is the root, the only target a server takes.
    auto request = std::make_shared<httprtsp::request>("GET", parsed.path.empty() ? "/" : parsed.path, "HTTP/1.1");
    request->add_header("Host", parsed.authority);
    request->add_header(httprtsp::header::accept, "*/*");
    try {
        auto self = shared_from_this();
        client_->issue_request_async(request, tools::limits::sink_sdp_request_timeout,
                                     [self](std::shared_ptr<const httprtsp::reply> reply) {
                                         // A delivery may wait for the driver: off the event loop.
                                         self->post_delivery([self, reply = std::move(reply)] {
                                             self->request_callback(reply, 0);
                                         });
                                     });
    } catch (const std::exception& e) {
        RV_LOG_CAT(device_category, log_notice, "[%u] exception while requesting SDP: %s.\n", 0u, e.what());
        if (sink_guard sink{callback_}) sink->resolution_failed(-93);
    }
}

void standard_session_resolver_http::request_callback(std::shared_ptr<const httprtsp::reply> reply, unsigned port) {
    // The SDP is read without the device mutex; url_ (rewritten by resolve under it) is
    // read only under it.
    std::shared_ptr<sdp::session_description> sdp;
    std::string parse_error;
    if (reply && reply->status_code == 200 && reply->body && reply->body->size() > tools::limits::sink_fetched_SDP_capacity) {
        // Refused like a manual SDP over the bound: nothing of it is kept.
        parse_error = "the SDP is over " + std::to_string(tools::limits::sink_fetched_SDP_capacity) + " bytes";
    } else if (reply && reply->status_code == 200 && reply->body && !reply->body->empty()) {
        try {
            sdp = sdp::session_description::parse(std::string(reply->body->begin(), reply->body->end()));
        } catch (const std::exception& e) {
            parse_error = e.what();
        }
    }
    if (!reply) RV_LOG_CAT(device_category, log_notice, "No connection to http server for SDP information.\n");
    sink_guard sink{callback_, for_change};
    if (!sink) return;
    if (reply && reply->status_code != 200 && reply->status_code != 503)
        RV_LOG_CAT(device_category, log_error, "HTTP status %d for SDP from %s\n", reply->status_code, url_.c_str());
    if (!sink->is_current_resolver(this)) return;
    if (!reply || reply->status_code != 200) {
        release_later(std::move(client_));
        client_.reset();
        // 503: the server is there and will have the description (a device starting).
        // A server that answers "not found" (a source deleted or switched off) says the sink
        // follows nothing: what it played is no longer that source's, and may be another's.
        // No answer at all says nothing of the source: the stream set up stays.
        const bool gone = reply && (reply->status_code == 404 || reply->status_code == 410);
        if (reply && reply->status_code == 503)
            sink->resolution_deferred();
        else if (gone)
            sink->source_gone(-93);
        else
            sink->resolution_failed(-93);
        return;
    }
    if (!sdp) {
        if (parse_error.empty())
            RV_LOG_CAT(device_category, log_error, "[%u] empty reply for SDP from %s\n", port, url_.c_str());
        else
            RV_LOG_CAT(device_category, log_error, "[%u] exception while parsing SDP from %s: %s\n", port,
                       url_.c_str(), parse_error.c_str());
        sink->resolution_failed(-93);
        return;
    }
    sink->resolved(port, sdp);
}

void standard_session_resolver_http::handle_request(std::shared_ptr<httprtsp::connection>,
                                                    std::shared_ptr<const httprtsp::request> request) {
    if (request) return;  // nothing the server sends is answered
    sink_guard sink{callback_};
    if (!sink) return;
    release_later(std::move(client_));
    client_.reset();
}

}  // namespace device
