#pragma once
// The resolver of session names ("ravenna_session:" + name), node paths ("ravenna_node:"
// + node + ":" + path) and "rtsp://" URLs: DNS-SD browses on every port turn answers into
// RTSP URLs, and a DESCRIBE on the one RTSP connection fetches the SDP. The connection
// stays open for the server's later ANNOUNCE and TEARDOWN, which get no response.
//
// Threads and locks: browse answers arrive on the DNS-SD poll thread with its poll lock
// held. They only post, and hold nothing there whose last reference could go with them
// (the resolver's destructor ends browses, which takes that lock; the loop's destroys
// completions that hold resolvers): the posted call has a weak reference to the resolver,
// and the loop is kept by the listener, which the browse keeps until it is released
// elsewhere; from the loop they go on to the delivery loop. Every browse answer, connect,
// reply, pushed request and timer touches the resolver there (post_delivery), in order;
// the client's I/O runs on the shared event loop. The URL, the client, the browses and the
// listeners are guarded by the device mutex; connects and requests are never made while
// it is held. DESCRIBE has a deadline; an answer that is no SDP is retried
// only after a delay, never at once.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

#include "device/standard_session_resolver.h"
#include "httprtsp/client.h"
#include "zeroconf/service.h"

namespace device {

class standard_session_resolver_mdns_rtsp;

class my_browser_listener : public zeroconf::browser_listener {
public:
    my_browser_listener(std::weak_ptr<standard_session_resolver_mdns_rtsp> resolver,
                        std::shared_ptr<boost::asio::io_service> loop, unsigned port, const std::string& name,
                        const std::string& path);
    virtual ~my_browser_listener() = default;
    void resolved(int interface, const char* name, const char* type, const char* host, const char* address,
                  unsigned short port, const std::vector<std::string>& txt) override;
    void removed(int interface, const char* name, const char* type) override;

private:
    std::weak_ptr<standard_session_resolver_mdns_rtsp> resolver_;
    const std::shared_ptr<boost::asio::io_service> loop_;
    unsigned port_;
    std::string name_;
    std::string path_;
};

class my_request_handler : public httprtsp::request_handler_base {
public:
    explicit my_request_handler(std::weak_ptr<standard_session_resolver_mdns_rtsp> resolver)
        : resolver_(std::move(resolver)) {}
    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request) override;

private:
    std::weak_ptr<standard_session_resolver_mdns_rtsp> resolver_;
};

class standard_session_resolver_mdns_rtsp
    : public std::enable_shared_from_this<standard_session_resolver_mdns_rtsp>,
      public standard_session_resolver {
public:
    explicit standard_session_resolver_mdns_rtsp(std::weak_ptr<standard_session_resolver_callback> callback);
    ~standard_session_resolver_mdns_rtsp() override;

    // std::runtime_error "Not a valid session source." for a "ravenna_" URL of no known form.
    void resolve(const std::string& url, bool refresh) override;
    std::string rtspHost() const override;
    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request);
    void rtsp_connect(unsigned port, std::string url);
    void rtsp_disconnect(unsigned port);
    void rtsp_describe_callback(std::shared_ptr<const httprtsp::reply> reply, unsigned port);

private:
    using clock = std::chrono::steady_clock;

    void drop_client();  // the caller holds the device mutex
    // The changes a server pushes: one that repeats the latest description is dropped, one
    // sooner than a period after the last taken is held (a later one replacing it) and
    // taken when the period ends. The caller holds the device mutex.
    void take_announced(sink_guard& sink, unsigned port, std::shared_ptr<sdp::session_description> sdp);
    void deliver(sink_guard& sink, unsigned port, std::shared_ptr<sdp::session_description> sdp, bool announced);
    void arm_held();
    void take_held(const boost::asio::steady_timer* fired);
    // Forgets what was delivered and held: a new resolution starts afresh.
    void forget_delivered();
    void send_describe(std::shared_ptr<httprtsp::client> client, unsigned port, std::string target);
    void retry_later();  // the caller holds the device mutex

    std::string url_;
    std::shared_ptr<httprtsp::client> client_;
    std::vector<std::shared_ptr<zeroconf::browser>> browses_;
    std::vector<std::shared_ptr<zeroconf::browser_listener>> listeners_;
    std::shared_ptr<boost::asio::steady_timer> retry_;
    // The description last given to the sink (an empty pointer is an empty one) and when;
    // the pushed one held back, if any.
    bool delivered_ = false;
    clock::time_point delivered_at_;
    std::shared_ptr<sdp::session_description> delivered_sdp_;
    bool held_ = false;
    unsigned held_port_ = 0;
    std::shared_ptr<sdp::session_description> held_sdp_;
    std::unique_ptr<boost::asio::steady_timer> held_timer_;
};

}  // namespace device
