#pragma once
// The avahi implementation of the DNS-SD client: one threaded poll (the event thread) and
// one connection to the avahi daemon, made with no flags so that a missing daemon fails
// at once.
//
// Every call into avahi after the construction runs on the event thread: a call over D-Bus
// waits until the daemon answers (up to D-Bus's time-out when the daemon or the bus is
// stopped), and no other thread may wait on that. Handles are made and released on the
// caller's thread without touching avahi: they queue their work to the event thread
// (post), which publishes, withdraws, starts and stops browses in the order queued.
//
// A publication or browse the daemon did not take is tried again later (retry delays in
// tools/limits.h), the first one still waiting holding back the others. A daemon that
// goes away (restarted, upgraded) takes every publication and browse with it. The client
// then tries a new connection on its event thread, after reconnect_first_delay and then
// twice as long each time up to reconnect_longest_delay, and once connected publishes
// every live service again and starts every live browse again: their holders keep their
// handles and see nothing but the states and results that follow.
//
// The end of a client never waits on a daemon or bus that does not answer: it first shuts
// the client's bus connections down (the daemon drops what the client held when it sees the
// connection go), so that a call the event thread is waiting in fails at once, and the
// releases that follow make no call at all.
//
// Locks: the queue's mutex guards the queue only and is taken last (any thread may post
// while holding the device mutex or a handle's mutex). The poll lock is held by the event
// thread while it works; no other thread takes it but to wait for the event thread to
// finish what it runs (poll_lock).

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include "tools/log.h"
#include "zeroconf/client.h"

namespace zeroconf {

class publication;
class browse;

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

    // Any thread: runs f on the event thread after the work posted before it. Never waits
    // for the daemon. Work still queued when the client ends is dropped (not run).
    void post(std::function<void()> f);

    // On the event thread only.
    AvahiClient* avahi() const { return client_; }
    bool on_event_thread() const { return std::this_thread::get_id() == event_thread_.load(); }
    // The live publications and browses (made again after a reconnection, tried again
    // after a failure the daemon may get over).
    void add(std::shared_ptr<publication> p);
    void remove(const std::shared_ptr<publication>& p);
    void add(std::shared_ptr<browse> b);
    void remove(const std::shared_ptr<browse>& b);
    // Something live is waiting for the daemon: try again later.
    void retry_later();
    // A publication was moved off its own name by a collision: every publication away from
    // its own name probes it again after the reclaim interval, and again until it is back.
    void reclaim_later();
    // The daemon did not answer the last try, or the connection is gone: what is made now
    // waits for the next try instead of costing one more time-out of its own.
    bool held_back() const { return retry_armed_ || reconnect_armed_; }
    // True when the failure of an avahi call (its error number) may pass: the daemon or
    // the bus did not answer, or the connection is gone.
    bool passing(int error) const;

    // The poll, for poll_lock: to wait for the event thread to finish what it runs.
    AvahiThreadedPoll* poll() const { return poll_.get(); }

protected:
    std::shared_ptr<service> create_service_internal(const std::string& name, const std::string& type,
                                                     std::uint16_t port, const std::vector<std::string>& subtypes,
                                                     const std::vector<std::string>& txt,
                                                     const service::state_callback& callback) override;

private:
    static void client_callback(AvahiClient* c, AvahiClientState state, void* userdata);
    static void reconnect_callback(AvahiTimeout* t, void* userdata);
    static void retry_callback(AvahiTimeout* t, void* userdata);
    static void reclaim_callback(AvahiTimeout* t, void* userdata);
    static void wake_callback(AvahiWatch* w, int fd, AvahiWatchEvent event, void* userdata);
    // On the event thread: what the daemon's loss took, and the next try to reach it.
    void connection_lost();
    void try_reconnect();
    void arm_reconnect();
    bool reconnect_timer_armed() const;
    void retry();
    void reclaim();
    void run_queue();
    std::shared_ptr<avahi_client> self();

    // The poll's functions as the library's connections get them: the watches they make
    // (their bus sockets) are noted, so that the end can shut those sockets down.
    struct noting_poll {
        AvahiPoll api;  // first: the library hands &api back; the poll's own user data
        const AvahiPoll* real = nullptr;
        const avahi_client* owner = nullptr;
    };
    static AvahiWatch* noted_watch_new(const AvahiPoll* api, int fd, AvahiWatchEvent event,
                                       AvahiWatchCallback callback, void* userdata);
    static void noted_watch_free(AvahiWatch* w);
    // Shuts down every socket a watch of this client's connections holds now.
    void drop_connections();

    std::shared_ptr<AvahiThreadedPoll> poll_;
    noting_poll noting_;
    std::atomic<bool> ending_{false};  // the destructor runs: a lost connection is not mended
    AvahiClient* client_ = nullptr;    // replaced on the event thread
    bool started_ = false;           // the event thread runs (set before it starts)
    std::atomic<std::thread::id> event_thread_{};
    // On the event thread.
    std::vector<std::shared_ptr<publication>> publications_;
    std::vector<std::shared_ptr<browse>> browses_;
    AvahiTimeout* reconnect_timer_ = nullptr;
    std::chrono::milliseconds reconnect_delay_ = reconnect_first_delay;
    bool reconnect_armed_ = false;
    AvahiTimeout* retry_timer_ = nullptr;
    bool retry_armed_ = false;
    std::chrono::milliseconds retry_delay_;
    AvahiTimeout* reclaim_timer_ = nullptr;
    bool reclaim_armed_ = false;
    // The queue, and the descriptor that wakes the event thread for it.
    int wake_fd_ = -1;
    AvahiWatch* wake_watch_ = nullptr;
    // Rank 15 in src/THREADS.md.
    std::mutex queue_mutex_;  // guards queue_; taken last, held for no call
    std::vector<std::function<void()>> queue_;
};

// Holds the client's poll lock for a scope: returns once the event thread is between two
// pieces of work. Only for threads other than the event thread, never while holding a lock
// the event thread's work may take.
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
