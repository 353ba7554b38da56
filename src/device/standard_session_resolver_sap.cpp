#include "device/standard_session_resolver_sap.h"

#include <boost/asio/post.hpp>

#include "tools/limits.h"
#include "tools/log.h"
#include "tools/resolver.h"

namespace device {

namespace {
constexpr std::uint32_t log_info = 6;
}  // namespace

sap_listener::impl::impl(std::weak_ptr<standard_session_resolver_sap> r, std::uint32_t p, std::string n)
    : resolver(std::move(r)), port(p), name(std::move(n)) {}

void sap_listener::impl::added(std::shared_ptr<sdp::session_description> description) {
    // The loop first: a failing lookup must not drop a reference to the resolver here.
    auto loop = tools::resolver::get<boost::asio::io_service>(0);
    auto r = resolver.lock();
    if (!r) return;
    // The posted call takes over the reference: none is dropped here.
    boost::asio::post(*loop, [r = std::move(r), port = port, description = std::move(description)] {
        r->sap_connect(port, description);
    });
}

void sap_listener::impl::removed(std::shared_ptr<sdp::session_description>) {
    auto loop = tools::resolver::get<boost::asio::io_service>(0);
    auto r = resolver.lock();
    if (!r) return;
    boost::asio::post(*loop, [r = std::move(r)] { r->sap_disconnect(); });
}

sap_listener::sap_listener(std::shared_ptr<impl> registered, std::weak_ptr<sap::service_browser> browser)
    : impl_(std::move(registered)), browser_(std::move(browser)) {}

sap_listener::~sap_listener() {
    if (auto browser = browser_.lock()) browser->unregister_callback(impl_->name, impl_);
}

standard_session_resolver_sap::standard_session_resolver_sap(
    std::weak_ptr<standard_session_resolver_callback> callback)
    : standard_session_resolver(std::move(callback)) {
    if (auto sink = callback_.lock()) listeners_.resize(sink->number_of_if_ports());
}

standard_session_resolver_sap::~standard_session_resolver_sap() = default;

void standard_session_resolver_sap::resolve(const std::string& url, bool) {
    auto sink = callback_.lock();
    if (!sink) return;
    static const std::string prefix = "sap://";
    if (url.rfind(prefix, 0) != 0) return;
    const std::string name = url.substr(prefix.size());
    for (std::uint32_t i = 0; i < listeners_.size(); ++i) {
        // Each port listens on its own interface, so the sink ends on the port where the
        // session was heard (and hears each announcement once per port).
        auto browser = tools::resolver::get<sap::service_browser>(i);
        auto registered = std::make_shared<sap_listener::impl>(shared_from_this(), i, name);
        browser->register_callback(name, registered);
        listeners_[i] = std::make_shared<sap_listener>(registered, browser);
    }
}

void standard_session_resolver_sap::sap_connect(unsigned port, std::shared_ptr<sdp::session_description> sdp) {
    sink_guard sink{callback_};
    if (!sink || !sink->is_current_resolver(this)) return;
    const auto now = std::chrono::steady_clock::now();
    const auto period = tools::limits::sap_sink_change_period;
    if (!delivered_ || now - delivered_at_ >= period) {
        // Nothing older may follow this one.
        held_ = false;
        held_sdp_.reset();
        deliver(sink, port, std::move(sdp));
        return;
    }
    // Too soon after the last: held, the latest replacing what waited. The timer waits on
    // the loop, holding nothing.
    held_ = true;
    held_port_ = port;
    held_sdp_ = std::move(sdp);
    if (timer_) return;
    timer_ = std::make_unique<boost::asio::steady_timer>(*tools::resolver::get<boost::asio::io_service>(0),
                                                         delivered_at_ + period);
    std::weak_ptr<standard_session_resolver_sap> weak = shared_from_this();
    timer_->async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->take_held();
    });
}

void standard_session_resolver_sap::take_held() {
    sink_guard sink{callback_};
    if (!sink) return;
    timer_.reset();
    if (!held_ || !sink->is_current_resolver(this)) return;
    held_ = false;
    deliver(sink, held_port_, std::move(held_sdp_));
}

void standard_session_resolver_sap::deliver(sink_guard& sink, unsigned port,
                                            std::shared_ptr<sdp::session_description> sdp) {
    delivered_ = true;
    delivered_at_ = std::chrono::steady_clock::now();
    RV_LOG_LIMITED(log_info, "received SDP (SAP) for Sink %s:\n%s\n", sink->session_name().c_str(),
                   sdp ? sdp->to_string().c_str() : "");
    sink->resolved(port, std::move(sdp));
}

void standard_session_resolver_sap::sap_disconnect() {
    sink_guard sink{callback_};
    if (!sink) return;
    RV_LOG_LIMITED(log_info, "received SDP remove (SAP) for Sink %s: ignored\n", sink->session_name().c_str());
}

}  // namespace device
