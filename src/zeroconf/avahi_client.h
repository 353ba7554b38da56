#pragma once
// The avahi implementation of the DNS-SD client: one threaded poll (the event thread) and
// one connection to the avahi daemon, made with no flags so that a missing daemon fails
// at once; a connection that fails later stays failed.

#include <exception>
#include <memory>

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include "tools/log.h"
#include "zeroconf/client.h"

namespace zeroconf {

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

    AvahiClient* avahi() const { return client_.get(); }
    AvahiThreadedPoll* poll() const { return poll_.get(); }

protected:
    std::shared_ptr<service> create_service_internal(const std::string& name, const std::string& type,
                                                     std::uint16_t port, const std::vector<std::string>& subtypes,
                                                     const std::vector<std::string>& txt,
                                                     const service::state_callback& callback) override;

private:
    static void client_callback(AvahiClient* c, AvahiClientState state, void* userdata);
    std::shared_ptr<avahi_client> self();

    std::shared_ptr<AvahiThreadedPoll> poll_;
    std::shared_ptr<AvahiClient> client_;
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
