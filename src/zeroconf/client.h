#pragma once
// The DNS-SD client of one network interface: publishes services and starts browses.
// Always owned by a shared pointer; every service and browse made from it keeps it alive.
//
// Making and releasing handles never waits for the avahi daemon (the work is queued to the
// client's event thread), so it may be done under any lock. Callbacks (publication states,
// browse results) arrive on that event thread; there only post work elsewhere: never wait
// there (the waiting form of create_service included), and never drop the last reference
// to the client.

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "zeroconf/service.h"

namespace zeroconf {

class client : public std::enable_shared_from_this<client> {
public:
    // A new client bound to the interface (a negative index means all interfaces); the
    // caller owns it and wraps it in a shared pointer at once. Throws std::runtime_error
    // "Could not create avahi client." when the avahi daemon cannot be reached.
    static client* instance(std::int32_t interface_index);

    virtual ~client() = default;
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Browses type, or subtype + "._sub." + type when subtype is not empty, in the default
    // domain. A non-empty name reports only instances of exactly that name (removals of all
    // instances are reported). The flag has no effect.
    virtual std::shared_ptr<browser> create_browser(const std::string& name, const std::string& type,
                                                    const std::string& subtype,
                                                    std::shared_ptr<browser_listener> listener,
                                                    bool flag) = 0;
    virtual std::shared_ptr<browser> create_browser(const std::string& name, const std::string& type,
                                                    const std::string& domain, const std::string& subtype,
                                                    std::shared_ptr<browser_listener> listener,
                                                    bool flag) = 0;

    // Publishes name/type at port with the sub-types (short form, e.g. "_ravenna") and TXT
    // strings. With a callback it returns at once (the publication is made on the event
    // thread, and waits there for a daemon that does not answer) and the callback gets every
    // state. With an empty callback it waits (bounded) for the first state and throws
    // "Service registration failed." unless it is established: not for the device's threads.
    // A name DNS-SD or D-Bus cannot carry throws at once.
    std::shared_ptr<service> create_service(const std::string& name, const std::string& type,
                                            std::uint16_t port, const std::vector<std::string>& subtypes,
                                            const std::vector<std::string>& txt,
                                            const service::state_callback& callback);

    std::int32_t interface_index() const { return interface_index_; }

protected:
    explicit client(std::int32_t interface_index) : interface_index_(interface_index < 0 ? -1 : interface_index) {}

    // The publication step proper; callback is never empty.
    virtual std::shared_ptr<service> create_service_internal(const std::string& name, const std::string& type,
                                                             std::uint16_t port,
                                                             const std::vector<std::string>& subtypes,
                                                             const std::vector<std::string>& txt,
                                                             const service::state_callback& callback) = 0;

    const std::int32_t interface_index_;
};

// One-shot receiver of the first publication state for the waiting form of create_service.
class my_service_listener {
public:
    virtual ~my_service_listener() = default;
    // The first state fulfils the promise; later ones are ignored.
    virtual void state_changed(service::state s);
    std::future<service::state> get_future() { return promise_.get_future(); }

private:
    std::promise<service::state> promise_;
};

}  // namespace zeroconf
