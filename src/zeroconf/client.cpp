/*
 * Makes the avahi-backed client and turns the asynchronous publication into a waiting call when no
 * callback is given.
 */
#include "zeroconf/client.h"

#include <chrono>
#include <stdexcept>

#include "tools/limits.h"
#include "zeroconf/avahi_client.h"

namespace zeroconf {

client* client::instance(std::int32_t interface_index) { return new avahi_client(interface_index); }

std::shared_ptr<service> client::create_service(const std::string& name, const std::string& type,
                                                std::uint16_t port, const std::vector<std::string>& subtypes,
                                                const std::vector<std::string>& txt,
                                                const service::state_callback& callback) {
    if (callback) return create_service_internal(name, type, port, subtypes, txt, callback);

    // Shared with the callback, which may still run after the wait has timed out.
    auto listener = std::make_shared<my_service_listener>();
    auto future = listener->get_future();
    auto handle = create_service_internal(name, type, port, subtypes, txt,
                                          [listener](service::state s) { listener->state_changed(s); });
    // A daemon that stops answering after the commit must not block start-up for good.
    if (future.wait_for(tools::limits::zeroconf_registration_timeout) == std::future_status::ready &&
        future.get() == service::established)
        return handle;
    handle.reset();  // withdraws what is left of the publication
    throw std::runtime_error("Service registration failed.");
}

void my_service_listener::state_changed(service::state s) {
    // A second set_value throws, and that is how later states are dropped.
    try {
        promise_.set_value(s);
    } catch (const std::future_error&) {
        // only the first state counts
    }
}

}  // namespace zeroconf
