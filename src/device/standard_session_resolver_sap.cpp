#include "device/standard_session_resolver_sap.h"

#include <boost/asio/post.hpp>

#include "sdp/lines.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/resolver.h"

namespace device {

namespace {
constexpr std::uint32_t log_error = 3, log_info = 6;

// Two versions of one session: the same origin but for its version. An older version an
// announcer no longer sends lingers in the table until it expires; it replaces nothing.
bool same_session(const sdp::session_description& a, const sdp::session_description& b) {
    if (!a.origin || !b.origin) return false;
    const sdp::origin &x = *a.origin, &y = *b.origin;
    return x.username == y.username && x.session_id == y.session_id && x.net_type == y.net_type &&
           x.addr_type == y.addr_type && x.unicast_address == y.unicast_address;
}
}  // namespace

sap_listener::impl::impl(std::weak_ptr<standard_session_resolver_sap> r, std::uint32_t p, std::string n)
    : resolver(std::move(r)), port(p), name(std::move(n)) {}

void sap_listener::impl::added(std::shared_ptr<sdp::session_description> description) {
    auto r = resolver.lock();
    if (!r) return;
    auto* self = r.get();
    self->heard(std::move(r), port, std::move(description));
}

void sap_listener::impl::removed(std::shared_ptr<sdp::session_description> description) {
    auto r = resolver.lock();
    if (!r) return;
    auto* self = r.get();
    self->gone(std::move(r), port, std::move(description));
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
    name_ = url.substr(prefix.size());
    for (std::uint32_t i = 0; i < listeners_.size(); ++i) {
        // Each port listens on its own interface, so the sink ends on the port where the
        // session was heard (and hears each announcement once per port).
        auto browser = tools::resolver::get<sap::service_browser>(i);
        auto registered = std::make_shared<sap_listener::impl>(shared_from_this(), i, name_);
        browser->register_callback(name_, registered);
        listeners_[i] = std::make_shared<sap_listener>(registered, browser);
    }
}

void standard_session_resolver_sap::heard(std::shared_ptr<standard_session_resolver_sap> self, unsigned port,
                                          std::shared_ptr<sdp::session_description> sdp) {
    // The posted call takes over the reference: none is dropped on the browser's thread.
    post_delivery([self = std::move(self), port, sdp = std::move(sdp)] { self->sap_connect(port, sdp); });
}

void standard_session_resolver_sap::gone(std::shared_ptr<standard_session_resolver_sap> self, unsigned port,
                                         std::shared_ptr<sdp::session_description> sdp) {
    post_delivery([self = std::move(self), port, sdp = std::move(sdp)] { self->sap_disconnect(port, sdp); });
}

void standard_session_resolver_sap::sap_connect(unsigned port, std::shared_ptr<sdp::session_description> sdp) {
    sink_guard sink{callback_, for_change};
    if (!sink || !sink->is_current_resolver(this)) return;
    take(sink, port, std::move(sdp));
}

void standard_session_resolver_sap::take(sink_guard& sink, unsigned port, std::shared_ptr<sdp::session_description> sdp) {
    const auto period = tools::limits::sap_sink_change_period;
    if (!delivered_ || clock::now() - delivered_at_ >= period) {
        // Nothing older may follow this one.
        held_ = false;
        held_sdp_.reset();
        deliver(sink, port, std::move(sdp));
        return;
    }
    // Too soon after the last: held, the latest replacing what waited.
    held_ = true;
    held_port_ = port;
    held_sdp_ = std::move(sdp);
    arm(delivered_at_ + period);
}

void standard_session_resolver_sap::sap_disconnect(unsigned, std::shared_ptr<sdp::session_description>) {
    sink_guard sink{callback_};
    if (!sink || !sink->is_current_resolver(this)) return;
    RV_LOG_LIMITED(log_info, "received SDP remove (SAP) for Sink %s\n", sink->session_name().c_str());
    // What is still heard is looked at one period later, once for every withdrawal that
    // came meanwhile: the new announcement of a changed or renamed source follows its
    // deletion at once, and a peer's stream of withdrawals costs one look a period.
    if (recheck_) return;
    recheck_ = true;
    recheck_at_ = clock::now() + tools::limits::sap_sink_change_period;
    arm(recheck_at_);
}

void standard_session_resolver_sap::recheck(sink_guard& sink) {
    // The description followed, when it is still heard (an older one went), else another
    // session's (a second announcer of the name). Other versions of the session followed
    // are not taken: an announcer no longer sends them, they only wait for their expiry.
    const std::shared_ptr<sdp::session_description> followed = held_ ? held_sdp_ : delivered_sdp_;
    std::shared_ptr<sdp::session_description> other;
    unsigned other_port = 0;
    for (std::uint32_t i = 0; i < listeners_.size(); ++i) {
        std::vector<sdp::session_description_ptr> heard;
        try {
            heard = tools::resolver::get<sap::service_browser>(i)->heard(
                name_, tools::limits::sap_sink_recheck_max_descriptions);
        } catch (const std::exception& e) {
            RV_LOG_LIMITED(log_error, "sink(%s): SAP browser %u not asked: %s\n", sink->session_name().c_str(), i,
                           e.what());
        }
        for (auto& d : heard) {
            if (followed && *d == *followed) {
                RV_LOG_LIMITED(log_info, "SAP session %s for Sink %s: still heard\n", name_.c_str(),
                               sink->session_name().c_str());
                return;
            }
            if (!other && !(followed && same_session(*d, *followed))) other = d, other_port = i;
        }
    }
    if (other) {
        RV_LOG_LIMITED(log_info, "SAP session %s for Sink %s: another description heard\n", name_.c_str(),
                       sink->session_name().c_str());
        take(sink, other_port, std::move(other));
        return;
    }
    RV_LOG_LIMITED(log_info, "SAP session %s for Sink %s: not heard any more\n", name_.c_str(),
                   sink->session_name().c_str());
    held_ = false;
    held_sdp_.reset();
    delivered_ = true;
    delivered_at_ = clock::now();
    delivered_sdp_.reset();
    sink->withdrawn();
}

void standard_session_resolver_sap::arm(clock::time_point at) {
    if (timer_ && timer_->expiry() <= at) return;  // fires sooner; take_held arms again
    if (timer_) timer_->cancel();
    timer_ = std::make_unique<boost::asio::steady_timer>(*tools::resolver::get<boost::asio::io_service>(0), at);
    std::weak_ptr<standard_session_resolver_sap> weak = shared_from_this();
    boost::asio::steady_timer* armed = timer_.get();
    timer_->async_wait([weak, armed](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        auto* resolver = self.get();
        resolver->post_delivery([self = std::move(self), armed] { self->take_held(armed); });
    });
}

void standard_session_resolver_sap::take_held(const boost::asio::steady_timer* fired) {
    sink_guard sink{callback_, for_change};
    if (!sink || timer_.get() != fired) return;  // a timer replaced meanwhile
    timer_.reset();
    if (!sink->is_current_resolver(this)) return;
    const auto now = clock::now();
    const auto period = tools::limits::sap_sink_change_period;
    if (held_ && now - delivered_at_ >= period) {
        held_ = false;
        deliver(sink, held_port_, std::move(held_sdp_));
    }
    if (recheck_ && now >= recheck_at_) {
        recheck_ = false;
        recheck(sink);
    }
    if (held_) arm(delivered_at_ + period);
    if (recheck_) arm(recheck_at_);
}

void standard_session_resolver_sap::deliver(sink_guard& sink, unsigned port,
                                            std::shared_ptr<sdp::session_description> sdp) {
    delivered_ = true;
    delivered_at_ = clock::now();
    delivered_sdp_ = sdp;
    RV_LOG_LIMITED(log_info, "received SDP (SAP) for Sink %s:\n%s\n", sink->session_name().c_str(),
                   sdp ? sdp->to_string().c_str() : "");
    sink->resolved(port, std::move(sdp));
}

}  // namespace device
