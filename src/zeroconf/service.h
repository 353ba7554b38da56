#pragma once
// Handles of DNS-SD publications and browses. Releasing the last reference to a handle
// withdraws the publication or stops the browse.

#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>

namespace zeroconf {

// A publication never gives up its name: when another host holds it, the publication is
// made under the alternative name DNS-SD offers and its own name is tried again until it is
// free. The states: established (published under advertised_name()), collision (the name
// it held or probed is taken: it probes the next alternative, advertised_name(), or waits
// unpublished when that is empty), failure (the daemon refused it). The states and names
// an owner sees come from the event thread, in order.
class service {
public:
    enum state { failure = 1, collision = 2, established = 3 };
    using state_callback = boost::function<void(state)>;

    virtual ~service() = default;
    // Any thread: the name the publication holds or is probing now; the name it was made
    // with unless another host holds that one; empty while nothing is published (the daemon
    // refused it, or every alternative was taken).
    virtual std::string advertised_name() const = 0;
    service(const service&) = delete;
    service& operator=(const service&) = delete;

protected:
    explicit service(state_callback callback) : callback_(std::move(callback)) {}
    state_callback callback_;  // never empty
};

// Receives browse results on the client's event thread: an implementation must not let go
// of the last reference to anything that owns the client (an event loop owns what its
// queued work holds), nor wait for anything that thread has to deliver, nor take a lock
// held around the release of its browse (the release waits for a report running). The
// pointers are valid only during the call.
class browser_listener {
public:
    virtual void resolved(int interface, const char* name, const char* type, const char* host,
                          const char* address, unsigned short port,
                          const std::vector<std::string>& txt) = 0;
    virtual void removed(int interface, const char* name, const char* type) = 0;

protected:
    ~browser_listener() = default;  // owned through shared pointers only
};

class browser {
public:
    virtual ~browser() = default;
    virtual void force_refresh() {}
    browser(const browser&) = delete;
    browser& operator=(const browser&) = delete;

protected:
    explicit browser(std::shared_ptr<browser_listener> listener) : listener_(std::move(listener)) {}
    std::shared_ptr<browser_listener> listener_;  // kept alive by the browse
};

}  // namespace zeroconf
