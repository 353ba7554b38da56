#pragma once
// One browse: an avahi service browser (IPv4) plus a resolver per new instance. Results
// reach the listener on the client's event thread; none arrive once the handle is gone.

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

private:
    void start(const std::string& type, const char* domain);
    static void browse_callback(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                AvahiLookupResultFlags flags, void* userdata);
    static void resolve_callback(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol,
                                 AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                                 const char* host_name, const AvahiAddress* address, uint16_t port,
                                 AvahiStringList* txt, AvahiLookupResultFlags flags, void* userdata);

    std::shared_ptr<avahi_client> client_;
    std::shared_ptr<AvahiServiceBrowser> browser_;
    std::string name_;
    std::vector<std::shared_ptr<AvahiServiceResolver>> resolvers_;  // touched under the poll lock only
};

}  // namespace zeroconf
