/*
 * Records what its users publish and browse, and plays a daemon's answers back to them from one
 * event thread. Creating either stores a shared record and returns a handle; releasing the handle
 * marks the record dead but leaves it listed for the test to inspect. State callbacks and fired
 * events go through a queue that the thread empties in order, running every entry under poll_.
 * That lock guards records, scripts and taken names, while queue_mutex_ guards only the queue and
 * the stop flag. Handles share ownership of the client, so it outlives them.
 */
#pragma once
// A DNS-SD client for unit tests of its users. Like the avahi client it delivers every
// callback on an event thread of its own while holding its "poll lock", and handles take
// that lock when released. Creating or releasing a publication or a browse from inside a
// callback fails the test (with the real client it would deadlock).

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zeroconf/client.h"

namespace test {

class fake_client : public zeroconf::client {
public:
    struct publication {
        std::string name, type;
        std::uint16_t port = 0;
        std::vector<std::string> subtypes, txt;
        bool alive = true;
        std::string advertised;  // the name it holds: name, or the alternative of a taken one
        zeroconf::service::state_callback callback;
    };
    struct browse {
        std::string name, type, subtype;
        std::shared_ptr<zeroconf::browser_listener> listener;
        bool alive = true;
    };

    fake_client() : client(1), thread_([this] { run(); }) {}
    ~fake_client() override {
        {
            // Set under the lock so the thread cannot check the flag, miss the change and then
            // sleep through the notify.
            std::lock_guard<std::mutex> l(queue_mutex_);
            stopping_ = true;
        }
        queue_cv_.notify_all();
        thread_.join();
    }

    // The first state each later publication of name/type reports (default: established);
    // none makes the publication silent.
    void script(const std::string& name, const std::string& type, std::vector<zeroconf::service::state> states) {
        // Replaces an earlier script for the pair and is not used up: later publications keep
        // reporting these states until the pair is scripted anew or taken.
        std::lock_guard<std::recursive_mutex> l(poll_);
        scripts_[name + "/" + type] = std::move(states);
    }

    // Another host holds name/type: later publications of it report collision, then
    // established under the alternative. free() gives it back: the live ones report
    // established under their own name, as the avahi client does once its probe succeeds.
    void take(const std::string& name, const std::string& type, const std::string& alternative) {
        std::lock_guard<std::recursive_mutex> l(poll_);
        taken_[name + "/" + type] = alternative;
    }
    void free(const std::string& name, const std::string& type) {
        on_event_thread([&] {
            taken_.erase(name + "/" + type);
            for (auto& p : publications_) {
                // With Booth taken as Booth 2, a live Booth publication advertises Booth 2 and
                // gets its own name back here. One made before take() already advertises Booth, so
                // it is passed over.
                if (!p->alive || p->name != name || p->type != type || p->advertised == name) continue;
                p->advertised = name;
                p->callback(zeroconf::service::established);
            }
        });
    }

    // While set, every new publication throws, as the avahi client does when its daemon is
    // not reachable.
    void refuse_publications(bool refuse) {
        std::lock_guard<std::recursive_mutex> l(poll_);
        refuse_publications_ = refuse;
    }

    // Runs f on the event thread under the poll lock and waits for it.
    void on_event_thread(std::function<void()> f) {
        // The queued lambda refers to these locals, so the wait below must outlast it. Call this
        // from another thread that does not hold poll_, or f could never run. Entries queued
        // earlier run first, so their callbacks are done on return.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        post([&] {
            f();
            std::lock_guard<std::mutex> l(m);
            done = true;
            // Notified with m still held, so the waiter cannot return and destroy cv while
            // notify_all is using it.
            cv.notify_all();
        });
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return done; });
    }

    // Reports a resolved instance / a removal to every live browse of that browse type.
    void fire_resolved(const std::string& type, const std::string& subtype, const std::string& name,
                       const std::string& host, const std::string& address, unsigned short port,
                       const std::vector<std::string>& txt = {}) {
        on_event_thread([&] {
            // Type and subtype must both match exactly, so a browse for another subtype of the
            // same type hears nothing.
            for (auto& b : live_browses(type, subtype))
                b->listener->resolved(index_, name.c_str(), type.c_str(), host.c_str(), address.c_str(), port, txt);
        });
    }
    void fire_removed(const std::string& type, const std::string& subtype, const std::string& name) {
        on_event_thread([&] {
            for (auto& b : live_browses(type, subtype)) b->listener->removed(index_, name.c_str(), type.c_str());
        });
    }

    std::vector<publication> publications() {  // every one made, in order
        std::lock_guard<std::recursive_mutex> l(poll_);
        std::vector<publication> out;
        for (auto& p : publications_) out.push_back(*p);
        return out;
    }
    std::vector<publication> published() {  // the live ones
        std::vector<publication> out;
        for (auto& p : publications())
            if (p.alive) out.push_back(p);
        return out;
    }
    std::vector<browse> browses() {
        std::lock_guard<std::recursive_mutex> l(poll_);
        std::vector<browse> out;
        for (auto& b : browses_) out.push_back(*b);
        return out;
    }

    std::shared_ptr<zeroconf::browser> create_browser(const std::string& name, const std::string& type,
                                                      const std::string& subtype,
                                                      std::shared_ptr<zeroconf::browser_listener> listener,
                                                      bool) override {
        // The listener hears nothing on creation, not even of services already published here; its
        // events come from fire_resolved and fire_removed.
        not_on_event_thread("create_browser");
        auto rec = std::make_shared<browse>(browse{name, type, subtype, std::move(listener), true});
        std::lock_guard<std::recursive_mutex> l(poll_);
        browses_.push_back(rec);
        return std::make_shared<handle_browser>(self(), rec);
    }
    std::shared_ptr<zeroconf::browser> create_browser(const std::string& name, const std::string& type,
                                                      const std::string&, const std::string& subtype,
                                                      std::shared_ptr<zeroconf::browser_listener> listener,
                                                      bool flag) override {
        // The third argument is dropped: neither the record nor the matching of fired events uses
        // it.
        return create_browser(name, type, subtype, std::move(listener), flag);
    }

protected:
    std::shared_ptr<zeroconf::service> create_service_internal(const std::string& name, const std::string& type,
                                                               std::uint16_t port,
                                                               const std::vector<std::string>& subtypes,
                                                               const std::vector<std::string>& txt,
                                                               const zeroconf::service::state_callback& cb) override {
        not_on_event_thread("create_service");
        {
            std::lock_guard<std::recursive_mutex> l(poll_);
            // Thrown before a record is made, so a refused publication does not show up in
            // publications().
            if (refuse_publications_) throw std::runtime_error("the DNS-SD daemon is not reachable");
        }
        auto rec = std::make_shared<publication>(publication{name, type, port, subtypes, txt, true, name, cb});
        std::vector<zeroconf::service::state> states{zeroconf::service::established};
        {
            std::lock_guard<std::recursive_mutex> l(poll_);
            publications_.push_back(rec);
            auto it = scripts_.find(name + "/" + type);
            if (it != scripts_.end()) states = it->second;
            auto taken = taken_.find(name + "/" + type);
            // A taken name outweighs a script. The alternative is stored before either state is
            // posted, so a callback that asks for the advertised name already gets it.
            if (taken != taken_.end()) {
                rec->advertised = taken->second;
                states = {zeroconf::service::collision, zeroconf::service::established};
            }
        }
        auto handle = std::make_shared<handle_service>(self(), rec, cb);
        // Queued, not called on the creating thread, though the event thread may deliver the
        // states before the caller has its handle.
        post([cb, states] {
            for (auto s : states) cb(s);
        });
        return handle;
    }

private:
    class handle_service : public zeroconf::service {
    public:
        handle_service(std::shared_ptr<fake_client> c, std::shared_ptr<publication> rec, state_callback cb)
            : service(std::move(cb)), client_(std::move(c)), rec_(std::move(rec)) {}
        ~handle_service() override {
            client_->not_on_event_thread("release of a publication");
            // Waits for a callback in progress to end; afterwards free() finds the publication
            // dead and does not call it. The lock is released at the end of the body, before
            // client_ is dropped, which may destroy the mutex itself.
            std::lock_guard<std::recursive_mutex> l(client_->poll_);
            rec_->alive = false;
            // The record stays in publications_, so this lets go of whatever the callback
            // captured.
            rec_->callback.clear();
        }
        std::string advertised_name() const override {
            std::lock_guard<std::recursive_mutex> l(client_->poll_);
            return rec_->advertised;
        }

    private:
        std::shared_ptr<fake_client> client_;
        std::shared_ptr<publication> rec_;
    };

    class handle_browser : public zeroconf::browser {
    public:
        // The base is initialised first, so it reads rec->listener before rec is moved into the
        // member.
        handle_browser(std::shared_ptr<fake_client> c, std::shared_ptr<browse> rec)
            : browser(rec->listener), client_(std::move(c)), rec_(std::move(rec)) {}
        ~handle_browser() override {
            client_->not_on_event_thread("release of a browse");
            std::lock_guard<std::recursive_mutex> l(client_->poll_);
            rec_->alive = false;
        }

    private:
        std::shared_ptr<fake_client> client_;
        std::shared_ptr<browse> rec_;
    };

    // Works only once a shared_ptr owns the client, so no handle can be made for one on the stack.
    std::shared_ptr<fake_client> self() { return std::static_pointer_cast<fake_client>(shared_from_this()); }

    void not_on_event_thread(const char* what) {
        // ADD_FAILURE only records the failure and the call goes on; since poll_ is recursive, the
        // event thread then passes its own lock instead of hanging the test.
        if (std::this_thread::get_id() == thread_.get_id())
            ADD_FAILURE() << what << " inside a DNS-SD callback (the poll lock is held there)";
    }

    // Takes no lock itself: the caller must hold poll_, as functions run by the event thread do.
    std::vector<std::shared_ptr<browse>> live_browses(const std::string& type, const std::string& subtype) {
        std::vector<std::shared_ptr<browse>> out;
        for (auto& b : browses_)
            if (b->alive && b->type == type && b->subtype == subtype) out.push_back(b);
        return out;
    }

    void post(std::function<void()> f) {
        {
            std::lock_guard<std::mutex> l(queue_mutex_);
            queue_.push_back(std::move(f));
        }
        queue_cv_.notify_all();
    }

    void run() {
        for (;;) {
            // Declared before the lock, so f and its captures are destroyed after poll_ is
            // released.
            std::function<void()> f;
            {
                std::unique_lock<std::mutex> l(queue_mutex_);
                queue_cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
                // An empty queue here means stopping_ is set; entries that remain are still run
                // first, stopping or not.
                if (queue_.empty()) return;
                f = std::move(queue_.front());
                queue_.pop_front();
            }
            // queue_mutex_ is already released, so a callback or another thread can post while f
            // runs.
            std::lock_guard<std::recursive_mutex> lock(poll_);
            f();
        }
    }

    const int index_ = 1;
    std::recursive_mutex poll_;  // recursive only so that the test's own reads may nest
    std::vector<std::shared_ptr<publication>> publications_;
    std::vector<std::shared_ptr<browse>> browses_;
    std::map<std::string, std::vector<zeroconf::service::state>> scripts_;
    std::map<std::string, std::string> taken_;
    bool refuse_publications_ = false;
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    // Declared last, so that the queue, locks and flag the thread uses exist before it starts.
    std::thread thread_;
};

}  // namespace test
