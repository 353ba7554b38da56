#pragma once
// The resolver of "sap://" + session name: every SDP the SAP browser of a port hears under
// that s= name (those heard before included) reaches the sink with that port. Changes
// reach the sink paced (tools::limits::sap_sink_change_period): the first at once, those
// heard sooner after it held, the last held one taken when the period ends. A withdrawal
// or expiry is looked at one period later: when the description the sink follows is no
// longer heard, another session's still heard under the name is taken in its place, and
// with none the sink is told it is withdrawn (back to "not heard"). A deletion followed by
// the new announcement of the same name (a changed source) is thus one change.
//
// The browser calls the listeners with its listener's mutex held (and, for the replay,
// on the thread of resolve, under the device mutex): they only post to the delivery loop
// and hand their reference to the resolver to the posted call, so the last reference is
// never dropped there (the destructor unregisters, which takes that mutex).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "device/standard_session_resolver.h"
#include "sap/services.h"

namespace device {

class standard_session_resolver_sap;

// One port's registration on its SAP browser; released, it unregisters.
class sap_listener {
public:
    class impl final : public std::enable_shared_from_this<impl>, public sap::browser_callback {
    public:
        impl(std::weak_ptr<standard_session_resolver_sap> resolver, std::uint32_t port, std::string name);
        void added(std::shared_ptr<sdp::session_description> description) override;
        void removed(std::shared_ptr<sdp::session_description> description) override;

        const std::weak_ptr<standard_session_resolver_sap> resolver;
        const std::uint32_t port;
        const std::string name;
    };

    sap_listener(std::shared_ptr<impl> registered, std::weak_ptr<sap::service_browser> browser);
    ~sap_listener();
    sap_listener(const sap_listener&) = delete;
    sap_listener& operator=(const sap_listener&) = delete;

private:
    std::shared_ptr<impl> impl_;
    std::weak_ptr<sap::service_browser> browser_;
};

class standard_session_resolver_sap : public std::enable_shared_from_this<standard_session_resolver_sap>,
                                      public standard_session_resolver {
public:
    explicit standard_session_resolver_sap(std::weak_ptr<standard_session_resolver_callback> callback);
    ~standard_session_resolver_sap() override;

    // Registers every port on the SAP browser of its own slot. The caller holds the device
    // mutex; nothing reaches the sink before resolve has returned.
    void resolve(const std::string& url, bool refresh) override;

    // From the browser's listeners: posts sap_connect or sap_disconnect to the delivery
    // loop, handing self (this resolver) over to the posted call.
    void heard(std::shared_ptr<standard_session_resolver_sap> self, unsigned port,
               std::shared_ptr<sdp::session_description> sdp);
    void gone(std::shared_ptr<standard_session_resolver_sap> self, unsigned port,
              std::shared_ptr<sdp::session_description> sdp);
    // Run from the delivery loop.
    void sap_connect(unsigned port, std::shared_ptr<sdp::session_description> sdp);
    // gone: the description withdrawn or expired on that port.
    void sap_disconnect(unsigned port, std::shared_ptr<sdp::session_description> gone);

private:
    using clock = std::chrono::steady_clock;
    // A description heard: to the sink now, or held when the last went less than a period ago.
    void take(sink_guard& sink, unsigned port, std::shared_ptr<sdp::session_description> sdp);
    // Hands one description to the sink (held by the device mutex).
    void deliver(sink_guard& sink, unsigned port, std::shared_ptr<sdp::session_description> sdp);
    // After withdrawals: what is heard under the name now decides what the sink follows.
    void recheck(sink_guard& sink);
    // The timer's work: what waits and is due. fired: the timer that ran.
    void take_held(const boost::asio::steady_timer* fired);
    // The timer waits until at, or sooner when it is armed for sooner already.
    void arm(clock::time_point at);

    std::string name_;                                      // the s= name followed
    std::vector<std::shared_ptr<sap_listener>> listeners_;  // one per port; device mutex
    // Under the device mutex: when the sink last took a description (or was told it is
    // withdrawn) and which; the latest one heard since (none: nothing waits); whether
    // withdrawals wait for a look at what is still heard, and when; the timer for both.
    bool delivered_ = false;
    clock::time_point delivered_at_{};
    std::shared_ptr<sdp::session_description> delivered_sdp_;
    bool held_ = false;
    unsigned held_port_ = 0;
    std::shared_ptr<sdp::session_description> held_sdp_;
    bool recheck_ = false;
    clock::time_point recheck_at_{};
    std::unique_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace device
