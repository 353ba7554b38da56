#pragma once
// One publication: an avahi entry group holding the service, its sub-types and TXT strings.
// Constructed committed (or throws, leaving nothing behind); destroyed withdrawn. Published
// again when its client reconnects to a daemon that went away.

#include <memory>
#include <string>
#include <vector>

#include <avahi-client/publish.h>

#include "zeroconf/avahi_client.h"
#include "zeroconf/dns_txt_records.h"
#include "zeroconf/service.h"

namespace zeroconf {

class avahi_service : public service {
public:
    avahi_service(std::shared_ptr<avahi_client> client, const std::string& name, const std::string& type,
                  std::uint16_t port, const std::vector<std::string>& subtypes, const std::vector<std::string>& txt,
                  state_callback callback);
    ~avahi_service() override;

    // On the client's event thread: the daemon went away (the group is freed), and came
    // back (the publication is made again on the new connection; false when that failed,
    // logged). A publication withdrawn by a collision stays withdrawn.
    void withdraw();
    bool publish_again();

private:
    static void group_callback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata);
    // Under the poll lock: makes and commits the entry group; throws, leaving none.
    void publish(AvahiClient* c);

    std::shared_ptr<avahi_client> client_;
    std::shared_ptr<AvahiEntryGroup> group_;  // empty before commit and after a collision
    std::string name_;
    std::string type_;
    std::uint16_t port_;
    std::vector<std::string> subtypes_;
    dns_txt_records txt_;
    bool collided_ = false;  // on the event thread
};

}  // namespace zeroconf
