#pragma once
// The avahi implementation of the DNS-SD client: one threaded poll (the event thread) and
// one connection to the avahi daemon, made with no flags so that a missing daemon fails
// at once.
//
// A daemon that goes away (restarted, upgraded) takes every publication and browse with
// it. The client then tries a new connection on its event thread, after
// reconnect_first_delay and then twice as long each time up to reconnect_longest_delay,
// and once connected publishes every live service again and starts every live browse
// again: their holders keep their handles and see nothing but the states and results that
// follow. While the daemon is away, new services and browses fail as they did.

#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include "tools/log.h"
#include "zeroconf/client.h"

namespace zeroconf {

class avahi_service;
class avahi_browser;

// The waits between tries to reach a daemon that went away.
constexpr std::chrono::milliseconds reconnect_first_delay{250};
constexpr std::chrono::milliseconds reconnect_longest_delay{8000};

class avahi_client : public client {
public:
    explicit avahi_client(std::int32_t interface_index);
    ~avahi_client() override;

    using client::create_browser;
    std::shared_ptr<browser> create_browser(const std::string& name, const std::string& type,
                                            const std::string& subtype,
                                            std::shared_ptr<browser_listener> listener, bool flag) override;
    std::shared_ptr<browser> create_browser(const std::string& name, const std::string& type,
                                            const std::string& domain, const std::string& subtype,
                                            std::shared_ptr<browser_listener> listener, bool flag) override;

    // Under the poll lock, or on the event thread: the connection changes when the daemon
    // comes back.
    AvahiClient* avahi() const { return client_; }
    AvahiThreadedPoll* poll() const { return poll_.get(); }

    // The live services and browses, made again after a reconnection. Under the poll lock.
    void add(avahi_service* s);
    void remove(avahi_service* s);
    void add(avahi_browser* b);
    void remove(avahi_browser* b);

protected:
    std::shared_ptr<service> create_service_internal(const std::string& name, const std::string& type,
                                                     std::uint16_t port, const std::vector<std::string>& subtypes,
                                                     const std::vector<std::string>& txt,
                                                     const service::state_callback& callback) override;

private:
    static void client_callback(AvahiClient* c, AvahiClientState state, void* userdata);
    static void reconnect_callback(AvahiTimeout* t, void* userdata);
    // On the event thread: what the daemon's loss took, and the next try to reach it.
    void connection_lost();
    void try_reconnect();
    void arm_reconnect();
    std::shared_ptr<avahi_client> self();

    std::shared_ptr<AvahiThreadedPoll> poll_;
    AvahiClient* client_ = nullptr;  // replaced on the event thread under the poll lock
    bool started_ = false;           // the event thread runs (set before it starts)
    // Under the poll lock (or on the event thread).
    std::vector<avahi_service*> services_;
    std::vector<avahi_browser*> browsers_;
    AvahiTimeout* reconnect_timer_ = nullptr;
    std::chrono::milliseconds reconnect_delay_ = reconnect_first_delay;
};

// Holds the client's poll lock for a scope. Only for threads other than the event thread.
class poll_lock {
public:
    explicit poll_lock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
    ~poll_lock() { avahi_threaded_poll_unlock(poll_); }
    poll_lock(const poll_lock&) = delete;
    poll_lock& operator=(const poll_lock&) = delete;

private:
    AvahiThreadedPoll* poll_;
};

// Runs a user callback from inside an avahi callback: an exception must not unwind through
// the library's C frames (that ends the process), so it is logged and dropped.
template <class F>
void call_user(F&& f) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        RV_LOG_CAT("zeroconf_category", 3, "exception in a DNS-SD callback: %s\n", e.what());
    } catch (...) {
        RV_LOG_CAT("zeroconf_category", 3, "exception in a DNS-SD callback\n");
    }
}

// "_ravenna" + "_http._tcp" -> "_ravenna._sub._http._tcp"; an empty sub-type gives the type.
std::string browse_type(const std::string& type, const std::string& subtype);

}  // namespace zeroconf
