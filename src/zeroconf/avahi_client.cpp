#include "zeroconf/avahi_client.h"

#include <stdexcept>

#include <avahi-common/error.h>

#include "tools/log.h"
#include "zeroconf/avahi_browser.h"
#include "zeroconf/avahi_service.h"

namespace zeroconf {

std::string browse_type(const std::string& type, const std::string& subtype) {
    return subtype.empty() ? type : subtype + "._sub." + type;
}

avahi_client::avahi_client(std::int32_t interface_index) : client(interface_index) {
    std::shared_ptr<AvahiThreadedPoll> poll(avahi_threaded_poll_new(), [](AvahiThreadedPoll* p) {
        if (p) avahi_threaded_poll_free(p);
    });
    if (!poll) throw std::runtime_error("Could not create avahi client.");

    // No flags: with the daemon missing this fails now instead of waiting for it. The state
    // callback may run inside this call, on this thread.
    int error = 0;
    std::shared_ptr<AvahiClient> c(
        avahi_client_new(avahi_threaded_poll_get(poll.get()), AvahiClientFlags(0), &avahi_client::client_callback,
                         this, &error),
        [](AvahiClient* p) {
            if (p) avahi_client_free(p);
        });
    if (!c) throw std::runtime_error("Could not create avahi client.");  // c, then poll freed

    if (avahi_threaded_poll_start(poll.get()) < 0) {
        c.reset();
        throw std::runtime_error("Could not start poll thread.");
    }
    poll_ = std::move(poll);
    client_ = std::move(c);
}

avahi_client::~avahi_client() {
    // The client is freed only once the event thread has stopped, so no lock is needed.
    avahi_threaded_poll_stop(poll_.get());
    client_.reset();
    poll_.reset();
}

void avahi_client::client_callback(AvahiClient* c, AvahiClientState state, void*) {
    // Publications are not re-registered after a daemon restart: a failed client stays failed.
    if (state == AVAHI_CLIENT_FAILURE) RV_LOG(3, "client failure: %s", avahi_strerror(avahi_client_errno(c)));
}

std::shared_ptr<avahi_client> avahi_client::self() {
    return std::static_pointer_cast<avahi_client>(shared_from_this());  // throws std::bad_weak_ptr
}

std::shared_ptr<service> avahi_client::create_service_internal(const std::string& name, const std::string& type,
                                                               std::uint16_t port,
                                                               const std::vector<std::string>& subtypes,
                                                               const std::vector<std::string>& txt,
                                                               const service::state_callback& callback) {
    return std::make_shared<avahi_service>(self(), name, type, port, subtypes, txt, callback);
}

std::shared_ptr<browser> avahi_client::create_browser(const std::string& name, const std::string& type,
                                                      const std::string& subtype,
                                                      std::shared_ptr<browser_listener> listener, bool) {
    return std::make_shared<avahi_browser>(self(), name, browse_type(type, subtype), std::move(listener));
}

std::shared_ptr<browser> avahi_client::create_browser(const std::string& name, const std::string& type,
                                                      const std::string& domain, const std::string& subtype,
                                                      std::shared_ptr<browser_listener> listener, bool) {
    return std::make_shared<avahi_browser>(self(), name, browse_type(type, subtype), domain, std::move(listener));
}

}  // namespace zeroconf
