#include "zeroconf/avahi_client.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

#include "tools/limits.h"
#include "tools/log.h"
#include "zeroconf/avahi_browser.h"
#include "zeroconf/avahi_service.h"

namespace zeroconf {

std::string browse_type(const std::string& type, const std::string& subtype) {
    return subtype.empty() ? type : subtype + "._sub." + type;
}

namespace {
// The watches the connections of every client made, with their descriptor and client. A
// watch is freed before its connection closes the descriptor: a socket is shut down under
// this lock only while its watch is here, so never a descriptor reused by someone else.
struct noted {
    const void* owner;
    int fd;
    void (*free)(AvahiWatch*);  // the poll's own
};
std::mutex& watches_mutex() {  // rank 15 in src/THREADS.md
    static std::mutex m;
    return m;
}
std::map<AvahiWatch*, noted>& watches() {
    static std::map<AvahiWatch*, noted> w;
    return w;
}
}  // namespace

AvahiWatch* avahi_client::noted_watch_new(const AvahiPoll* api, int fd, AvahiWatchEvent event,
                                          AvahiWatchCallback callback, void* userdata) {
    // The api is the first member of the client's noting_poll (a standard-layout struct).
    const auto* noting = reinterpret_cast<const noting_poll*>(api);
    AvahiWatch* w = noting->real->watch_new(noting->real, fd, event, callback, userdata);
    if (w) {
        std::lock_guard<std::mutex> lock(watches_mutex());
        watches()[w] = noted{noting->owner, fd, noting->real->watch_free};
    }
    return w;
}

void avahi_client::noted_watch_free(AvahiWatch* w) {
    void (*free)(AvahiWatch*) = nullptr;
    {
        std::lock_guard<std::mutex> lock(watches_mutex());
        auto at = watches().find(w);
        if (at == watches().end()) return;  // never made here
        free = at->second.free;
        watches().erase(at);
    }
    free(w);
}

void avahi_client::drop_connections() {
    std::lock_guard<std::mutex> lock(watches_mutex());
    for (const auto& w : watches())
        if (w.second.owner == this) ::shutdown(w.second.fd, SHUT_RDWR);
}

avahi_client::avahi_client(std::int32_t interface_index)
    : client(interface_index), retry_delay_(tools::limits::zeroconf_retry_first_delay) {
    poll_.reset(avahi_threaded_poll_new(), [](AvahiThreadedPoll* p) {
        if (p) avahi_threaded_poll_free(p);
    });
    if (!poll_) throw std::runtime_error("Could not create avahi client.");
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::runtime_error("Could not create avahi client.");
    const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
    wake_watch_ = api->watch_new(api, wake_fd_, AVAHI_WATCH_IN, &avahi_client::wake_callback, this);
    if (!wake_watch_) {
        ::close(wake_fd_);
        throw std::runtime_error("Could not create avahi client.");
    }
    static_assert(std::is_standard_layout<noting_poll>::value, "the api is found from its address");
    noting_.api = *api;
    noting_.owner = this;
    noting_.api.watch_new = &avahi_client::noted_watch_new;
    noting_.api.watch_free = &avahi_client::noted_watch_free;
    noting_.real = api;

    // No flags: with the daemon missing this fails now instead of waiting for it. The state
    // callback may run inside this call, on this thread.
    int error = 0;
    AvahiClient* c =
        avahi_client_new(&noting_.api, AvahiClientFlags(0), &avahi_client::client_callback, this, &error);
    if (!c) {
        ::close(wake_fd_);  // the watch goes with the poll
        throw std::runtime_error("Could not create avahi client.");
    }

    // Set before the event thread starts, which reads them.
    client_ = c;
    started_ = true;
    // The first work the event thread does: it learns which thread it is.
    queue_.push_back([this] { event_thread_ = std::this_thread::get_id(); });
    const std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) RV_LOG(3, "avahi client: wake-up not written: %d\n", errno);
    if (avahi_threaded_poll_start(poll_.get()) < 0) {
        avahi_client_free(c);
        ::close(wake_fd_);
        throw std::runtime_error("Could not start poll thread.");
    }
}

avahi_client::~avahi_client() {
    // A daemon or bus that does not answer must not hold the end: with the connection shut
    // down, a call the event thread waits in fails now, and nothing after it calls out. The
    // daemon withdraws the names and ends the browses of a connection that went.
    ending_ = true;
    drop_connections();
    // Once the event thread has stopped nothing else touches avahi: what it had queued
    // is dropped, and every publication and browse still live is freed before the
    // connection they belong to. The timers and the watch go with the poll.
    avahi_threaded_poll_stop(poll_.get());
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        dropped.swap(queue_);
    }
    dropped.clear();
    for (auto& p : publications_) p->withdraw();
    for (auto& b : browses_) b->stop();
    publications_.clear();
    browses_.clear();
    avahi_client_free(client_);
    poll_.reset();
    ::close(wake_fd_);
}

void avahi_client::post(std::function<void()> f) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        wake = queue_.empty();
        queue_.push_back(std::move(f));
    }
    if (!wake) return;
    const std::uint64_t one = 1;
    // An eventfd write fails only when its counter is full, and then a wake-up is pending.
    if (::write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN)
        RV_LOG(3, "avahi client: wake-up not written: %d\n", errno);
}

void avahi_client::wake_callback(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) > 0) {
    }
    static_cast<avahi_client*>(userdata)->run_queue();
}

void avahi_client::run_queue() {
    for (;;) {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (queue_.empty()) return;
            work.swap(queue_);
        }
        for (auto& f : work) {
            call_user(f);
            f = nullptr;  // what it held goes now, on this thread, before the next step
        }
    }
}

void avahi_client::client_callback(AvahiClient* c, AvahiClientState state, void* userdata) {
    if (state != AVAHI_CLIENT_FAILURE) return;
    auto* self = static_cast<avahi_client*>(userdata);
    // A try to reconnect that fails is not news (the loss was logged, and its return will
    // be); the construction's own failure is.
    const bool in_use = c == self->client_;
    if (!in_use && self->started_) return;
    if (self->ending_) return;  // the end shut it down
    const int error = avahi_client_errno(c);
    RV_LOG(3, "client failure: %s", avahi_strerror(error));
    // Only the connection in use, once the event thread runs.
    if (in_use && self->started_ && error == AVAHI_ERR_DISCONNECTED) self->connection_lost();
}

void avahi_client::add(std::shared_ptr<publication> p) { publications_.push_back(std::move(p)); }
void avahi_client::remove(const std::shared_ptr<publication>& p) {
    publications_.erase(std::remove(publications_.begin(), publications_.end(), p), publications_.end());
}
void avahi_client::add(std::shared_ptr<browse> b) { browses_.push_back(std::move(b)); }
void avahi_client::remove(const std::shared_ptr<browse>& b) {
    browses_.erase(std::remove(browses_.begin(), browses_.end(), b), browses_.end());
}

bool avahi_client::passing(int error) const {
    if (avahi_client_get_state(client_) == AVAHI_CLIENT_FAILURE) return true;
    switch (error) {
    case AVAHI_ERR_TIMEOUT:
    case AVAHI_ERR_DBUS_ERROR:
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_NO_MEMORY:
    case AVAHI_ERR_NO_NETWORK:
        return true;
    default:
        return false;
    }
}

void avahi_client::retry_later() {
    // A lost connection brings everything back with the reconnection instead.
    if (retry_armed_ || reconnect_timer_armed()) return;
    timeval when;
    avahi_elapse_time(&when, static_cast<unsigned>(retry_delay_.count()), 0);
    const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
    if (retry_timer_)
        api->timeout_update(retry_timer_, &when);
    else
        retry_timer_ = api->timeout_new(api, &when, &avahi_client::retry_callback, this);
    if (!retry_timer_) {
        RV_LOG(3, "avahi client: no timer to try again with\n");
        return;
    }
    retry_armed_ = true;
}

void avahi_client::retry_callback(AvahiTimeout*, void* userdata) { static_cast<avahi_client*>(userdata)->retry(); }

void avahi_client::retry() {
    retry_armed_ = false;
    const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
    api->timeout_update(retry_timer_, nullptr);
    // A failure below arms the next try, after twice the wait of this one.
    retry_delay_ = std::min(retry_delay_ * 2, std::chrono::milliseconds(tools::limits::zeroconf_retry_longest_delay));
    // In the order made; the first that still does not pass holds back the rest, so that a
    // stopped daemon costs one D-Bus time-out per try, not one per name.
    bool waiting = false;
    auto publications = publications_;
    for (auto& p : publications)
        if (!waiting && p->waiting()) waiting = !p->publish();
    auto browses = browses_;
    for (auto& b : browses)
        if (!waiting && b->waiting()) waiting = !b->start();
    if (!waiting) retry_delay_ = tools::limits::zeroconf_retry_first_delay;
}

void avahi_client::reclaim_later() {
    if (reclaim_armed_) return;
    timeval when;
    const std::chrono::milliseconds interval = tools::limits::zeroconf_reclaim_interval;
    avahi_elapse_time(&when, static_cast<unsigned>(interval.count()), 0);
    const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
    if (reclaim_timer_)
        api->timeout_update(reclaim_timer_, &when);
    else
        reclaim_timer_ = api->timeout_new(api, &when, &avahi_client::reclaim_callback, this);
    if (!reclaim_timer_) {
        RV_LOG(3, "avahi client: no timer to probe taken names again with\n");
        return;
    }
    reclaim_armed_ = true;
}

void avahi_client::reclaim_callback(AvahiTimeout*, void* userdata) {
    static_cast<avahi_client*>(userdata)->reclaim();
}

void avahi_client::reclaim() {
    reclaim_armed_ = false;
    const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
    api->timeout_update(reclaim_timer_, nullptr);
    bool away = false;
    auto publications = publications_;
    for (auto& p : publications) away = p->reclaim() || away;
    if (away) reclaim_later();
}

void avahi_client::connection_lost() {
    // The library keeps the objects of a lost connection: they are freed now, before the
    // connection they belong to, and made again on the next one.
    for (auto& p : publications_) p->withdraw();
    for (auto& b : browses_) b->stop();
    RV_LOG(4, "avahi daemon connection lost: %zu name(s) and %zu browse(s) come back with it\n",
           publications_.size(), browses_.size());
    reconnect_delay_ = reconnect_first_delay;
    arm_reconnect();
}

bool avahi_client::reconnect_timer_armed() const { return reconnect_armed_; }

void avahi_client::arm_reconnect() {
    timeval when;
    avahi_elapse_time(&when, static_cast<unsigned>(reconnect_delay_.count()), 0);
    const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
    if (reconnect_timer_)
        api->timeout_update(reconnect_timer_, &when);
    else
        reconnect_timer_ = api->timeout_new(api, &when, &avahi_client::reconnect_callback, this);
    if (!reconnect_timer_) RV_LOG(3, "avahi daemon connection lost: no timer to reconnect with\n");
    reconnect_armed_ = reconnect_timer_ != nullptr;
}

void avahi_client::reconnect_callback(AvahiTimeout*, void* userdata) {
    static_cast<avahi_client*>(userdata)->try_reconnect();
}

void avahi_client::try_reconnect() {
    const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
    api->timeout_update(reconnect_timer_, nullptr);  // disarmed until armed again
    reconnect_armed_ = false;
    if (ending_) return;
    int error = 0;
    AvahiClient* c =
        avahi_client_new(&noting_.api, AvahiClientFlags(0), &avahi_client::client_callback, this, &error);
    if (ending_) {
        // Made while the end shut the others down: its socket was not among them.
        if (c) avahi_client_free(c);
        return;
    }
    if (!c) {
        reconnect_delay_ = std::min(reconnect_delay_ * 2, reconnect_longest_delay);
        arm_reconnect();
        return;
    }
    // The old connection is freed only now: until here every call found a failed
    // connection, never none.
    avahi_client_free(client_);
    client_ = c;
    std::size_t names = 0, browsing = 0;
    for (auto& p : publications_) names += p->publish_again();
    for (auto& b : browses_) browsing += b->start_again();
    RV_LOG(5, "avahi daemon connection back: %zu of %zu name(s) and %zu of %zu browse(s) registered again\n", names,
           publications_.size(), browsing, browses_.size());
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
    return std::make_shared<avahi_browser>(self(), name, browse_type(type, subtype), std::string(),
                                           std::move(listener));
}

std::shared_ptr<browser> avahi_client::create_browser(const std::string& name, const std::string& type,
                                                      const std::string& domain, const std::string& subtype,
                                                      std::shared_ptr<browser_listener> listener, bool) {
    return std::make_shared<avahi_browser>(self(), name, browse_type(type, subtype), domain, std::move(listener));
}

}  // namespace zeroconf
