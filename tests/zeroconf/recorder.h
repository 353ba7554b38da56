/*
 * Stores browse callbacks in order of arrival, so that a test on another thread can wait for one
 * or look at them afterwards. Both callbacks go through one function that appends under the mutex
 * and wakes the waiters. Events are never taken out, so a wait also finds what came before it.
 */
#pragma once
// A browse listener that records every call, for tests waiting on browse results.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zeroconf/service.h"

namespace test {

struct browse_event {
    bool resolved;  // else removed
    int interface;
    std::string name, type, host, address;
    unsigned short port;
    std::vector<std::string> txt;
    // The thread that made the callback, not the one that reads the event.
    std::thread::id thread;
};

class recorder final : public zeroconf::browser_listener {
public:
    void resolved(int interface, const char* name, const char* type, const char* host, const char* address,
                  unsigned short port, const std::vector<std::string>& txt) override {
        // The names are copied into strings, so the pointers must not be null but need to last
        // only for this call.
        add({true, interface, name, type, host, address, port, txt, std::this_thread::get_id()});
    }
    void removed(int interface, const char* name, const char* type) override {
        add({false, interface, name, type, "", "", 0, {}, std::this_thread::get_id()});
    }

    // Waits for an event of that kind and name; fills *out with it.
    bool wait(bool resolved, const std::string& name, browse_event* out = nullptr,
              std::chrono::seconds limit = std::chrono::seconds(30)) {
        // The search starts at the oldest event each time, so a repeated wait for the same name
        // returns the same event again. On a timeout *out is left as it was.
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, limit, [&] {
            for (auto& e : events_)
                if (e.resolved == resolved && e.name == name) {
                    if (out) *out = e;
                    return true;
                }
            return false;
        });
    }

    std::size_t count(bool resolved, const std::string& name) {
        std::lock_guard<std::mutex> lock(m_);
        std::size_t n = 0;
        for (auto& e : events_) n += e.resolved == resolved && e.name == name;
        return n;
    }

    std::vector<browse_event> events() {
        // Returns a copy, which stays valid while further callbacks append.
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }

private:
    void add(browse_event e) {
        {
            std::lock_guard<std::mutex> lock(m_);
            events_.push_back(std::move(e));
        }
        // Waiters may be looking for different events, so all of them are woken.
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<browse_event> events_;
};

}  // namespace test
