#include "device/standard_session_resolver_mdns_rtsp.h"

#include <cstring>
#include <stdexcept>

#include <boost/algorithm/string/split.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include "device/adservice.h"
#include "httprtsp/header.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "httprtsp/server.h"
#include "httprtsp/uri.h"
#include "sdp/connection.h"
#include "sdp/lines.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/resolver.h"
#include "zeroconf/client.h"

namespace device {

namespace {

constexpr std::uint32_t log_error = 3, log_warning = 4, log_notice = 5, log_info = 6;
// The sink's state while the description it holds has no stream (its session went).
constexpr std::int32_t state_no_media = -99;
const char* const device_category = "device_category";

std::shared_ptr<boost::asio::io_service> event_loop() { return tools::resolver::get<boost::asio::io_service>(0); }

// A search backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool begins_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A client is released from the event loop, never inside one of its own calls.
void release_later(std::shared_ptr<httprtsp::client> client) {
    if (!client) return;
    // The posted handler owns the client, so it lives until disconnect has run on the loop,
    // whatever the caller does with its own pointer.
    boost::asio::post(*event_loop(), [client = std::move(client)] { client->disconnect(); });
}

bool is_ipv4_multicast(const std::string& address) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v4(address, ec);
    return !ec && a.is_multicast();
}

}  // namespace

// The resolver is held weakly because it keeps its listeners in listeners_; a strong pointer back
// would keep both alive for good.
my_browser_listener::my_browser_listener(std::weak_ptr<standard_session_resolver_mdns_rtsp> resolver,
                                         std::shared_ptr<boost::asio::io_service> loop, unsigned port,
                                         const std::string& name, const std::string& path)
    : resolver_(std::move(resolver)), loop_(std::move(loop)), port_(port), name_(name), path_(path) {}

// A browse answer becomes a URL made of the advertised address and port and the path fixed when
// the browse began. Answers for another name are dropped here, before anything is posted.
void my_browser_listener::resolved(int, const char* name, const char*, const char*, const char* address,
                                   unsigned short port, const std::vector<std::string>&) {
    // The URL below joins address and port with a bare colon and has no brackets for an IPv6 host,
    // so an address with "::" ends here.
    if (std::strstr(address, "::")) {
        RV_LOG_LIMITED(log_error, "Bonjour Add(%s) address null IPV6 for Sink %s\n", name, path_.c_str());
        return;
    }
    const std::string url =
        "rtsp://" + std::string(address) + ":" + std::to_string(port) + "/" + httprtsp::uri::urlencode(path_);
    // An empty name accepts every server: "ravenna_node::by-id/1" splits into three parts with an
    // empty middle one, so the first server that answers will do.
    if (!name_.empty() && name_ != name) {
        RV_LOG_LIMITED(log_error,
                       "Ignore: Bonjour Add(%s) for Sink -> source(%s): not the source we are browsing for.\n", name,
                       name_.c_str());
        return;
    }
    RV_LOG_LIMITED(log_info, "[%u] my_browser_listener Add(%s) url = %s\n", port_, name, url.c_str());
    // To the event loop first, where the last reference may go; from there in order with
    // the resolver's other work.
    boost::asio::post(*loop_, [weak = resolver_, port = port_, url] {
        auto r = weak.lock();
        if (!r) return;
        // The plain pointer is taken first because r is moved into the work handed to the very
        // call made through it.
        auto* resolver = r.get();
        resolver->post_delivery([r = std::move(r), port, url] { r->rtsp_connect(port, url); });
    });
}

// Passes the same name filter as an added service, then ends in rtsp_disconnect, which only logs:
// a service that vanishes from the browse does not stop the stream.
void my_browser_listener::removed(int, const char* name, const char*) {
    if (!name_.empty() && name_ != name) {
        RV_LOG_LIMITED(log_info,
                       "Ignore: Bonjour Rmv(%s) for Sink -> source(%s): not the source we are browsing for.\n", name,
                       name_.c_str());
        return;
    }
    boost::asio::post(*loop_, [weak = resolver_, port = port_] {
        auto r = weak.lock();
        if (!r) return;
        auto* resolver = r.get();
        resolver->post_delivery([r = std::move(r), port] { r->rtsp_disconnect(port); });
    });
}

// An empty request is passed on as well, since that is how a closed connection is reported.
// Posting it keeps it behind the pushes that came before it.
void my_request_handler::handle_request(std::shared_ptr<httprtsp::connection> connection,
                                        std::shared_ptr<const httprtsp::request> request) {
    // No reply is sent to what a server pushes: it waits for the device on the delivery loop.
    auto r = resolver_.lock();
    if (!r) return;
    auto* resolver = r.get();
    resolver->post_delivery([r = std::move(r), connection = std::move(connection), request = std::move(request)] {
        r->handle_request(connection, request);
    });
}

// Makes one browse slot and one listener slot for each interface port. If the sink is already gone
// both stay empty, and resolve returns before it would use them.
standard_session_resolver_mdns_rtsp::standard_session_resolver_mdns_rtsp(
    std::weak_ptr<standard_session_resolver_callback> callback)
    : standard_session_resolver(std::move(callback)) {
    if (auto sink = callback_.lock()) {
        browses_.resize(sink->number_of_if_ports());
        listeners_.resize(sink->number_of_if_ports());
    }
}

// Disconnects directly, under the device mutex while the sink exists. With the sink gone there is
// no mutex to take, but the connection must still be closed.
standard_session_resolver_mdns_rtsp::~standard_session_resolver_mdns_rtsp() {
    if (sink_guard sink{callback_}) {
        if (client_) client_->disconnect();
        client_.reset();
    } else if (client_) {
        client_->disconnect();
    }
    // The guard's scope ended with the if statement, so this destructor no longer holds its own
    // lock here. The browses go before the listeners they were given.
    browses_.clear();
    listeners_.clear();
}

// The caller holds the device mutex. An empty client_ is what lets rtsp_connect open a new
// connection, so failure paths call this before they report. Calling it without a client does
// nothing.
void standard_session_resolver_mdns_rtsp::drop_client() {
    release_later(std::move(client_));
    client_.reset();
}

void standard_session_resolver_mdns_rtsp::resolve(const std::string& url, bool refresh) {
    sink_guard sink{callback_};
    if (!sink) return;
    // An old client left in place would make rtsp_connect think the new source is connected
    // already, and an old record would make the new source's first announcement wait out the
    // period or pass for a repeat.
    drop_client();
    forget_delivered();
    // A retry passes url_ itself as url, so nothing before this line may change url_; the
    // assignment to itself is harmless.
    url_ = url;
    if (begins_with(url, "ravenna_")) {
        std::vector<std::string> parts;
        std::string name, path, subtype;
        bool browse = false;
        if (begins_with(url, "ravenna_node:")) {
            boost::algorithm::split(parts, url, [](char c) { return c == ':'; });
            // "ravenna_node:Desk:by-id/3" gives the name "Desk" and the path "by-id/3". A further
            // colon makes four parts, and then no browse is started.
            if (parts.size() == 3 && parts[0] == "ravenna_node") {
                name = parts[1];
                path = parts[2];
                browse = true;
            }
        } else if (begins_with(url, "ravenna_session:")) {
            // Everything after the prefix is the name, colons included: "ravenna_session:Studio"
            // browses for "Studio" with the path "by-name/Studio". The path is encoded only when
            // the listener builds the URL.
            name = url.substr(std::strlen("ravenna_session:"));
            path = "by-name/" + name;
            subtype = "_ravenna_session";
            browse = true;
        } else {
            throw std::runtime_error("Not a valid session source.");
        }
        if (!browse) return;
        // The index is also the port number that later steps carry. Several ports may answer for
        // one source: the first to open a client wins, and the others normally find client_ set
        // and stop.
        for (unsigned i = 0; i < browses_.size(); ++i) {
            auto listener = std::make_shared<my_browser_listener>(shared_from_this(), event_loop(), i, name, path);
            auto client = tools::resolver::get<adservice>(i)->client();
            // The slot's old browse is replaced before its old listener is released, the same
            // order as in the destructor.
            browses_[i] = client->create_browser(name, "_rtsp._tcp", subtype, listener, refresh);
            listeners_[i] = listener;
        }
    } else if (begins_with(url, "rtsp://")) {
        // Posted like a browse answer: no connect ever waits under the device mutex.
        post_delivery([self = shared_from_this(), url] { self->rtsp_connect(0, url); });
    }
}

// Decides and creates the client under the device mutex, then connects after releasing it, so a
// slow server never blocks the device.
void standard_session_resolver_mdns_rtsp::rtsp_connect(unsigned port, std::string url) {
    httprtsp::uri parsed(url);
    std::shared_ptr<httprtsp::client> client;
    {
        sink_guard sink{callback_};
        if (!sink) return;
        if (!sink->is_current_resolver(this)) return;
        RV_LOG_LIMITED(log_notice, "[%u] (%s) RTSP connect; URL=%s \n", port, url_.c_str(), url.c_str());
        // A device that is not ready is no failure: the sink's state stays as it was and client_
        // stays empty, so a later answer can still connect.
        if (sink->device_state() != 1) {
            RV_LOG_LIMITED(log_error, "[%u] (%s) not ready\n", port, url_.c_str());
            return;
        }
        if (client_ && sink->session_state() == state_no_media) {
            // The session it described went (deleted, or announced without a stream): the
            // name advertised again may be another session, described on a new connection.
            RV_LOG_LIMITED(log_info, "[%u] (%s) advertised again after its session went: described again\n", port,
                           url_.c_str());
            drop_client();
        }
        if (client_) {
            RV_LOG_LIMITED(log_info, "[%u] Already connected to the client -> no need to ask for DESCRIPTION (%s)\n",
                           port, url_.c_str());
            return;
        }
        try {
            auto handler = std::make_shared<my_request_handler>(shared_from_this());
            client_ = std::make_shared<httprtsp::client>(parsed.host(), parsed.port(), handler, event_loop(), port);
            // A longer DESCRIBE answer or ANNOUNCE is not even read: the connection fails.
            client_->limit_body(tools::limits::sink_fetched_SDP_capacity);
        } catch (const std::runtime_error& e) {
            RV_LOG_CAT_LIMITED(device_category, log_error, "[%u] runtime error while connecting to RTSP server: %s",
                               port, e.what());
            // If the throw came after the assignment, a client that never connected would
            // otherwise stay here and turn away later browse answers.
            client_.reset();
            sink->resolution_failed(-10);
            return;
        }
        // The copy keeps the client alive once the mutex is released, when another step may empty
        // client_. It also tells later whether this attempt is still the current one.
        client = client_;
        RV_LOG_LIMITED(log_info, "[%u] requesting SDP for Sink %s\n", port, sink->session_name().c_str());
    }
    const std::string target = parsed.as_string();
    auto self = shared_from_this();
    client->connect_async([self, client, port, target](const boost::system::error_code& ec) {
        self->post_delivery([self, client, port, target, ec] {
            if (!ec) {
                self->send_describe(client, port, target);
                return;
            }
            RV_LOG_CAT_LIMITED(device_category, log_error, "[%u] exception while requesting SDP: %s", port,
                               ec.message().c_str());
            sink_guard sink{self->callback_};
            // A late failure counts only for the client it belongs to: if client_ was dropped or
            // replaced meanwhile, the newer connection and the sink's state must not be touched.
            if (!sink || !sink->is_current_resolver(self.get()) || self->client_ != client) return;
            self->drop_client();
            sink->resolution_failed(-96);
        });
    });
}

// Asks for the description on a connection just made. The mutex is held only to read the session
// id, not while the request is issued; the outcome comes back through rtsp_describe_callback.
void standard_session_resolver_mdns_rtsp::send_describe(std::shared_ptr<httprtsp::client> client, unsigned port,
                                                        std::string target) {
    std::uint32_t session_id = 0;
    {
        sink_guard sink{callback_};
        if (!sink) return;
        session_id = sink->session_id();
    }
    auto request = std::make_shared<httprtsp::request>("DESCRIBE", target, "RTSP/1.0");
    // A connection carries just this one request from here, so a fixed sequence number is enough.
    request->add_header(httprtsp::header::rtsp_cseq, "0");
    // The port follows from the session id: id 0 gives 5004, id 3 gives 5010. The cast keeps the
    // low 16 bits of the sum.
    request->add_header(httprtsp::header::rtsp_unicast_client_port,
                        std::to_string(std::uint16_t(5004 + 2 * session_id)));
    auto self = shared_from_this();
    try {
        client->issue_request_async(request, tools::limits::sink_sdp_request_timeout,
                                    [self, port](std::shared_ptr<const httprtsp::reply> reply) {
                                        self->post_delivery([self, port, reply = std::move(reply)] {
                                            self->rtsp_describe_callback(reply, port);
                                        });
                                    });
    } catch (const std::exception& e) {
        RV_LOG_CAT_LIMITED(device_category, log_error, "[%u] exception while requesting SDP: %s", port, e.what());
        sink_guard sink{callback_};
        // As after a failed connect, only the attempt that is still current may drop the client
        // and report.
        if (!sink || !sink->is_current_resolver(this) || client_ != client) return;
        drop_client();
        sink->resolution_failed(-96);
    }
}

// Runs resolve again after a delay. A second call replaces the timer, which cancels the wait
// before it, so retries do not pile up.
void standard_session_resolver_mdns_rtsp::retry_later() {
    auto loop = event_loop();
    retry_ = std::make_shared<boost::asio::steady_timer>(*loop, tools::limits::sink_resolve_retry_delay);
    // Weak, so that a waiting retry does not keep a replaced resolver alive until the delay has
    // passed.
    std::weak_ptr<standard_session_resolver_mdns_rtsp> weak = shared_from_this();
    retry_->async_wait([weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        auto* resolver = self.get();
        resolver->post_delivery([self = std::move(self)] {
            sink_guard sink{self->callback_};
            // A client present by now means that a browse answer connected during the delay;
            // resolving again would tear that connection down.
            if (!sink || !sink->is_current_resolver(self.get()) || self->client_) return;
            try {
                self->resolve(self->url_, false);
            } catch (const std::exception& e) {
                RV_LOG_CAT(device_category, log_error, "exception while resolving %s again: %s\n",
                           self->url_.c_str(), e.what());
            }
        });
    });
}

// Sorts the outcome of DESCRIBE: no reply or an unexpected status gives -1, a missing or unusable
// body -10, 503 gives -94. These paths drop the client so that a later answer can connect; after a
// 200 with a good body it stays, because announcements arrive on it.
void standard_session_resolver_mdns_rtsp::rtsp_describe_callback(std::shared_ptr<const httprtsp::reply> reply,
                                                                 unsigned port) {
    sink_guard sink{callback_, for_change};
    if (!sink || !sink->is_current_resolver(this)) return;
    if (!reply) {
        RV_LOG_CAT_LIMITED(device_category, log_error, "%s\n", std::string(62, '@').c_str());
        RV_LOG_CAT_LIMITED(device_category, log_error, "[%u] server closed connection without reply\n", port);
        drop_client();
        sink->resolution_failed(-1);
        return;
    }
    switch (reply->status_code) {
    case 200:
        if (!reply->body || reply->body->empty()) {
            drop_client();
            sink->resolution_failed(-10);
            return;
        }
        try {
            // Thrown rather than handled here, so that an oversized body takes the same path as
            // one that does not parse.
            if (reply->body->size() > tools::limits::sink_fetched_SDP_capacity)
                throw std::length_error("the SDP is over " + std::to_string(tools::limits::sink_fetched_SDP_capacity) +
                                        " bytes");
            const std::string body(reply->body->begin(), reply->body->end());
            RV_LOG_LIMITED(log_info, "[%u] received SDP (DESCRIBE) for Sink %s:\n%s\n", port,
                           sink->session_name().c_str(), body.c_str());
            // A DESCRIBE answer goes to the sink at once, without the wait take_announced may
            // impose, but it does start the period that the next announcement is measured against.
            deliver(sink, port, sdp::session_description::parse(body), false);
        } catch (const std::exception& e) {
            // A peer that always answers junk must not spin the device: no new request
            // until the next browse answer, the sink's own resolution or the delay.
            RV_LOG_CAT_LIMITED(device_category, log_error, "[%u] exception while parsing SDP: %s\n", port, e.what());
            drop_client();
            sink->resolution_failed(-10);
            // A URL sink tries again itself, with its back-off.
            if (!begins_with(url_, "rtsp://")) retry_later();
        }
        return;
    case 404:
        // The source is not there: the sink stops what it played of it. The client stays
        // until a retry: the server may ANNOUNCE on it.
        sink->source_gone(-10);
        return;
    // Counts as a failure with its own code, unlike in the HTTP resolver, which treats 503 as a
    // deferral.
    case 503:
        drop_client();
        sink->resolution_failed(-94);
        return;
    default:
        RV_LOG_CAT_LIMITED(device_category, log_error, "[%u] reply error: %u\n", port, unsigned(reply->status_code));
        drop_client();
        sink->resolution_failed(-1);
    }
}

// An empty request means the connection closed; ANNOUNCE brings a new description, TEARDOWN is
// only logged, and other methods are ignored. The device mutex is held throughout, and the calls
// below that lock it again rely on it being recursive.
void standard_session_resolver_mdns_rtsp::handle_request(std::shared_ptr<httprtsp::connection> connection,
                                                         std::shared_ptr<const httprtsp::request> request) {
    sink_guard sink{callback_, for_change};
    if (!sink || !sink->is_current_resolver(this)) return;
    if (!request) {
        // Used only for the log; it stays as it is when there is no connection or no recorded
        // address.
        std::string server = "URL:Unknown";
        if (client_) {
            // What the connection recorded under its own lock: its socket is closing on
            // an I/O thread right now.
            if (auto c = client_->get_connection(); c && c->remote_address())
                server = "rtsp://" + boost::asio::ip::address_v4(c->remote_address()).to_string() + ":" +
                         std::to_string(c->remote_port());
        }
        // The sink is not told and keeps its stream. With client_ empty, the next browse answer
        // connects and asks again.
        drop_client();
        RV_LOG_LIMITED(log_warning,
                       "RTSP(%s) connection closed for Sink %s <- %s, orignial_state = %i, current state = %i\n",
                       server.c_str(), sink->session_name().c_str(), url_.c_str(), int(sink->device_state()),
                       int(sink->session_state()));
        return;
    }
    const unsigned port = connection ? connection->port_id : 0;
    if (request->method == "ANNOUNCE") {
        try {
            std::shared_ptr<sdp::session_description> sdp;
            // An announcement without a body leaves sdp empty, which is a valid message: the
            // session has no description now, and the sink gets an empty one.
            if (request->body && !request->body->empty()) {
                if (request->body->size() > tools::limits::sink_fetched_SDP_capacity)
                    throw std::length_error("the SDP is over " +
                                            std::to_string(tools::limits::sink_fetched_SDP_capacity) + " bytes");
                sdp = sdp::session_description::parse(std::string(request->body->begin(), request->body->end()));
            }
            take_announced(sink, port, std::move(sdp));
        } catch (const std::exception& e) {
            RV_LOG_LIMITED(log_error, "ANNOUNCE for Sink %s not taken: %s\n", url_.c_str(), e.what());
            // Each such start is driven by one pushed request, not by our own answer.
            drop_client();
            try {
                // Starts over with a new connection, which also forgets what was delivered.
                // resolve can throw, and the exception must not leave the delivery loop.
                resolve(url_, false);
            } catch (const std::exception& e) {
                RV_LOG_CAT(device_category, log_error, "exception while resolving %s again: %s\n", url_.c_str(),
                           e.what());
            }
        }
    } else if (request->method == "TEARDOWN") {
        RV_LOG_LIMITED(log_info, "received (TEARDOWN) for Sink %s:\n", url_.c_str());
        rtsp_disconnect(port);
    }
}

void standard_session_resolver_mdns_rtsp::take_announced(sink_guard& sink, unsigned port,
                                                         std::shared_ptr<sdp::session_description> sdp) {
    // Compares contents, not just pointers: two empty descriptions are the same, an empty one and
    // a real one are not.
    auto same = [](const std::shared_ptr<sdp::session_description>& a,
                   const std::shared_ptr<sdp::session_description>& b) { return a == b || (a && b && *a == *b); };
    if (delivered_) {
        // The latest description again: nothing changes, nothing is logged.
        if (same(sdp, held_ ? held_sdp_ : delivered_sdp_)) return;
        // The timer stays armed; when it fires, take_held finds held_ false and delivers nothing.
        if (held_ && same(sdp, delivered_sdp_)) {
            // Back to what the sink holds: the change that waited is void.
            held_ = false;
            held_sdp_.reset();
            return;
        }
    }
    const auto period = tools::limits::rtsp_sink_change_period;
    // The first announcement after a new start, or one that comes when the period is over, goes
    // straight through. A held change is older than this one and is cleared, or the timer would
    // deliver it afterwards.
    if (!delivered_ || clock::now() - delivered_at_ >= period) {
        held_ = false;
        held_sdp_.reset();
        deliver(sink, port, std::move(sdp), true);
        return;
    }
    held_ = true;
    held_port_ = port;
    held_sdp_ = std::move(sdp);
    arm_held();
}

// Records the description and the time before the sink is called, so that repeats and the period
// are judged by what was handed over last. The caller holds the device mutex and has checked that
// this resolver is current.
void standard_session_resolver_mdns_rtsp::deliver(sink_guard& sink, unsigned port,
                                                  std::shared_ptr<sdp::session_description> sdp, bool announced) {
    delivered_ = true;
    delivered_at_ = clock::now();
    delivered_sdp_ = sdp;
    if (announced) {
        RV_LOG_LIMITED(log_info, "received SDP (ANNOUNCE) for Sink %s:\n%s\n", url_.c_str(),
                       sdp ? sdp->to_string().c_str() : " empty");
        const auto connection = sdp ? sdp->media_connection(0) : nullptr;
        if (connection) {
            const std::string address = connection->address_without_ttl();
            if (!is_ipv4_multicast(address)) {
                std::string own;
                try {
                    auto server = tools::resolver::get<httprtsp::server>(port);
                    if (server) own = server->local_endpoint().address().to_string();
                } catch (const std::exception&) {
                }
                // If the server could not be asked, own is empty and differs from the address, so
                // the state becomes -95 then too. The description is still delivered below.
                if (own != address) sink->session_state(-95);
            }
        }
    }
    sink->resolved(port, std::move(sdp));
}

// The timer ends one period after the last delivery, not one period from now: a change held at
// 0.2P waits another 0.8P. Later changes in the same period only replace the held description.
void standard_session_resolver_mdns_rtsp::arm_held() {
    if (held_timer_) return;  // armed for the end of this period already
    held_timer_ = std::make_unique<boost::asio::steady_timer>(*event_loop(),
                                                              delivered_at_ + tools::limits::rtsp_sink_change_period);
    std::weak_ptr<standard_session_resolver_mdns_rtsp> weak = shared_from_this();
    // Used only to recognise the timer and never dereferenced, since the timer may be gone when
    // the posted work runs.
    const boost::asio::steady_timer* armed = held_timer_.get();
    held_timer_->async_wait([weak, armed](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        auto* resolver = self.get();
        resolver->post_delivery([self = std::move(self), armed] { self->take_held(armed); });
    });
}

// Delivers the held change at the end of the period. The work may have waited in the queue, so it
// first checks that its timer is still the armed one.
void standard_session_resolver_mdns_rtsp::take_held(const boost::asio::steady_timer* fired) {
    sink_guard sink{callback_, for_change};
    if (!sink || held_timer_.get() != fired) return;  // replaced or forgotten meanwhile
    // Released before delivering, or arm_held would take the spent timer for an armed one and the
    // next held change would never go out.
    held_timer_.reset();
    if (!sink->is_current_resolver(this) || !held_) return;
    held_ = false;
    deliver(sink, held_port_, std::move(held_sdp_), true);
}

// Called by resolve under the device mutex. With delivered_ false, the next announcement is
// delivered without waiting.
void standard_session_resolver_mdns_rtsp::forget_delivered() {
    delivered_ = false;
    delivered_sdp_.reset();
    held_ = false;
    held_sdp_.reset();
    if (held_timer_) held_timer_->cancel();
    // Cancelling does not reach work that is already posted; emptying the pointer does, because
    // take_held then finds that its timer no longer matches.
    held_timer_.reset();
}

// Changes nothing: neither a removed service nor a TEARDOWN ends the connection or the stream.
void standard_session_resolver_mdns_rtsp::rtsp_disconnect(unsigned port) {
    sink_guard sink{callback_};
    if (!sink) return;
    RV_LOG_LIMITED(log_info, "[%u] received Bonjour remove for Sink %s: ignored\n", port, sink->session_name().c_str());
}

// Gives the server's IPv4 address as text, or an empty string when the sink or client is gone, the
// connection is closed or no address was recorded. It takes the device mutex because other steps
// replace client_ under it.
std::string standard_session_resolver_mdns_rtsp::rtspHost() const {
    sink_guard sink{callback_};
    if (!sink) return {};
    if (!client_) return {};
    auto c = client_->get_connection();
    if (!c || c->closed()) return {};
    // The address the connection recorded under its own lock: its socket may be closing
    // on an I/O thread right now.
    const std::uint32_t remote = c->remote_address();
    return remote ? boost::asio::ip::address_v4(remote).to_string() : std::string();
}

}  // namespace device
