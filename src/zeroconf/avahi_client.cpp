#include "zeroconf/avahi_client.h"

#include <algorithm>
#include <stdexcept>

#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

#include "tools/log.h"
#include "zeroconf/avahi_browser.h"
#include "zeroconf/avahi_service.h"

namespace zeroconf {

std::string browse_type(const std::string& type, const std::string& subtype) {
    return subtype.empty() ? type : subtype + "._sub." + type;
}

avahi_client::avahi_client(std::int32_t interface_index) : client(interface_index) {
    poll_.reset(avahi_threaded_poll_new(), [](AvahiThreadedPoll* p) {
        if (p) avahi_threaded_poll_free(p);
    });
    if (!poll_) throw std::runtime_error("Could not create avahi client.");

    // No flags: with the daemon missing this fails now instead of waiting for it. The state
    // callback may run inside this call, on this thread.
    int error = 0;
    AvahiClient* c = avahi_client_new(avahi_threaded_poll_get(poll_.get()), AvahiClientFlags(0),
                                      &avahi_client::client_callback, this, &error);
    if (!c) throw std::runtime_error("Could not create avahi client.");  // the poll freed with poll_

    // Set before the event thread starts, which reads them.
    client_ = c;
    started_ = true;
    if (avahi_threaded_poll_start(poll_.get()) < 0) {
        avahi_client_free(c);
        throw std::runtime_error("Could not start poll thread.");
    }
}

avahi_client::~avahi_client() {
    // The client is freed only once the event thread has stopped, so no lock is needed;
    // the reconnection timer goes with the poll.
    avahi_threaded_poll_stop(poll_.get());
    avahi_client_free(client_);
    poll_.reset();
}

void avahi_client::client_callback(AvahiClient* c, AvahiClientState state, void* userdata) {
    if (state != AVAHI_CLIENT_FAILURE) return;
    auto* self = static_cast<avahi_client*>(userdata);
    // A try to reconnect that fails is not news (the loss was logged, and its return will
    // be); the construction's own failure is.
    const bool in_use = c == self->client_;
    if (!in_use && self->started_) return;
    const int error = avahi_client_errno(c);
    RV_LOG(3, "client failure: %s", avahi_strerror(error));
    // Only the connection in use, once the event thread runs.
    if (in_use && self->started_ && error == AVAHI_ERR_DISCONNECTED) self->connection_lost();
}

void avahi_client::add(avahi_service* s) { services_.push_back(s); }
void avahi_client::remove(avahi_service* s) { services_.erase(std::remove(services_.begin(), services_.end(), s), services_.end()); }
void avahi_client::add(avahi_browser* b) { browsers_.push_back(b); }
void avahi_client::remove(avahi_browser* b) { browsers_.erase(std::remove(browsers_.begin(), browsers_.end(), b), browsers_.end()); }

void avahi_client::connection_lost() {
    // The library keeps the objects of a lost connection: they are freed now, before the
    // connection they belong to, and made again on the next one.
    for (avahi_service* s : services_) s->withdraw();
    for (avahi_browser* b : browsers_) b->stop();
    RV_LOG(4, "avahi daemon connection lost: %zu name(s) and %zu browse(s) come back with it\n", services_.size(),
           browsers_.size());
    reconnect_delay_ = reconnect_first_delay;
    arm_reconnect();
}

void avahi_client::arm_reconnect() {
    timeval when;
    avahi_elapse_time(&when, static_cast<unsigned>(reconnect_delay_.count()), 0);
    const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
    if (reconnect_timer_)
        api->timeout_update(reconnect_timer_, &when);
    else
        reconnect_timer_ = api->timeout_new(api, &when, &avahi_client::reconnect_callback, this);
    if (!reconnect_timer_) RV_LOG(3, "avahi daemon connection lost: no timer to reconnect with\n");
}

void avahi_client::reconnect_callback(AvahiTimeout*, void* userdata) {
    static_cast<avahi_client*>(userdata)->try_reconnect();
}

void avahi_client::try_reconnect() {
    const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
    api->timeout_update(reconnect_timer_, nullptr);  // disarmed until armed again
    int error = 0;
    AvahiClient* c = avahi_client_new(api, AvahiClientFlags(0), &avahi_client::client_callback, this, &error);
    if (!c) {
        reconnect_delay_ = std::min(reconnect_delay_ * 2, reconnect_longest_delay);
        arm_reconnect();
        return;
    }
    // The old connection is freed only now: until here every other thread found a failed
    // connection (new services and browses refused), never none.
    avahi_client_free(client_);
    client_ = c;
    std::size_t names = 0, browses = 0;
    for (avahi_service* s : services_) names += s->publish_again();
    for (avahi_browser* b : browsers_) browses += b->start_again();
    RV_LOG(5, "avahi daemon connection back: %zu of %zu name(s) and %zu of %zu browse(s) registered again\n", names,
           services_.size(), browses, browsers_.size());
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
