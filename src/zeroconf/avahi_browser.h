#pragma once
// One browse: an avahi service browser (IPv4) plus a resolver per new instance. Results
// reach the listener on the client's event thread; none arrive once the handle is gone.
// Started again when its client reconnects to a daemon that went away: what it finds then
// is reported again.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <avahi-client/lookup.h>

#include "zeroconf/avahi_client.h"
#include "zeroconf/service.h"

namespace zeroconf {

class avahi_browser : public browser {
public:
    // type is the browse type already formed (type, or subtype._sub.type).
    avahi_browser(std::shared_ptr<avahi_client> client, const std::string& name, const std::string& type,
                  std::shared_ptr<browser_listener> listener);
    avahi_browser(std::shared_ptr<avahi_client> client, const std::string& name, const std::string& type,
                  const std::string& domain, std::shared_ptr<browser_listener> listener);
    ~avahi_browser() override;

    // Results dropped because a peer's name, host or TXT string is no valid UTF-8 text.
    std::uint64_t dropped_count() const { return dropped_.load(); }

    // On the client's event thread: the daemon went away (browser and resolvers freed),
    // and came back (the browse starts again; false when that failed, logged).
    void stop();
    bool start_again();

private:
    // Under the poll lock: starts the browse on c; throws, leaving none.
    void start(AvahiClient* c);
    static void browse_callback(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                AvahiLookupResultFlags flags, void* userdata);
    static void resolve_callback(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol,
                                 AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                                 const char* host_name, const AvahiAddress* address, uint16_t port,
                                 AvahiStringList* txt, AvahiLookupResultFlags flags, void* userdata);

    // On the event thread: counts a peer's result that is not passed on.
    void drop(const char* name, const char* why);

    std::shared_ptr<avahi_client> client_;
    std::shared_ptr<AvahiServiceBrowser> browser_;
    std::string name_;
    std::string type_;
    std::string domain_;  // empty: the default domain
    std::vector<std::shared_ptr<AvahiServiceResolver>> resolvers_;  // touched under the poll lock only
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace zeroconf
