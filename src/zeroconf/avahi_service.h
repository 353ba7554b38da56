#pragma once
// One publication: an avahi entry group holding the service, its sub-types and TXT strings.
// The handle (avahi_service) is made and released on the caller's thread without waiting
// for the daemon: the names are checked at once (a name D-Bus or DNS cannot carry throws),
// the publication itself is made on the client's event thread (publication), committed
// when the daemon takes it, tried again while the daemon does not answer, published again
// when the client reconnects, and withdrawn there once the handle is released. A name
// another host holds is given up for the alternative avahi offers (reset and committed
// again on the same group, as avahi's own clients do), and the name itself is probed in a
// second group on the client's reclaim timer until that one is established, which then
// takes the alternative's place.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <avahi-client/publish.h>

#include "tools/lock_rank.h"
#include "zeroconf/avahi_client.h"
#include "zeroconf/dns_txt_records.h"
#include "zeroconf/service.h"

namespace zeroconf {

// The event thread's side of one publication.
class publication : public std::enable_shared_from_this<publication> {
public:
    publication(avahi_client& client, const std::string& name, const std::string& type, std::uint16_t port,
                const std::vector<std::string>& subtypes, const std::vector<std::string>& txt,
                service::state_callback callback);
    ~publication();

    // On the event thread. publish: makes and commits the entry group; false when the
    // daemon did not take it for a reason that may pass (then waiting, and tried again).
    // A refusal for good is logged and reported as failure.
    bool publish();
    // Frees the group (the daemon withdraws the records).
    void withdraw();
    // After a reconnection: published again, under its own name first.
    bool publish_again();
    bool waiting() const { return waiting_; }
    void hold() { waiting_ = true; }
    // On the reclaim timer: probes the publication's own name when an alternative stands in
    // for it. True while it is away from its own name (the timer stays armed).
    bool reclaim();
    // Any thread.
    std::string advertised() const;

    // Any thread: the handle takes the callback away; no state is reported after this
    // returns, and what the callback holds goes on the caller's thread.
    service::state_callback take_callback();

private:
    static void group_callback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata);
    void probe_state(AvahiEntryGroupState state);
    void report(service::state s);
    // Adds the service under name to g and commits it; a name another publication of this
    // daemon holds moves on to the next alternative (when current). The avahi error, or 0.
    int fill(AvahiEntryGroup* g, bool current);
    // The next alternative name becomes the advertised one; false past the last allowed.
    bool next_alternative();
    void set_advertised(const std::string& name);

    avahi_client& client_;
    std::shared_ptr<AvahiEntryGroup> group_;  // empty before commit and while unpublished
    std::shared_ptr<AvahiEntryGroup> probe_;  // the own name probed while an alternative stands
    std::string name_;                        // the name it was made with
    unsigned alternatives_ = 0;               // alternatives taken since the last establishment
    bool displaced_ = false;                  // a collision moved it off its own name
    // Rank 15 in src/THREADS.md.
    mutable std::mutex advertised_mutex_;  // guards advertised_; held for no call
    std::string advertised_;
    std::string type_;
    std::uint16_t port_;
    std::vector<std::string> subtypes_;
    dns_txt_records txt_;
    bool waiting_ = false;
    // Rank 15 in src/THREADS.md: held while the callback runs, which only posts (checked
    // in the debug build: nothing of ranks 1..14 inside).
    tools::ranked_mutex<std::mutex, tools::lock_rank::dnssd_callback> callback_mutex_;  // guards callback_
    service::state_callback callback_;
};

class avahi_service : public service {
public:
    // Throws std::runtime_error when a name cannot be carried (nothing is queued then).
    avahi_service(std::shared_ptr<avahi_client> client, const std::string& name, const std::string& type,
                  std::uint16_t port, const std::vector<std::string>& subtypes, const std::vector<std::string>& txt,
                  state_callback callback);
    ~avahi_service() override;
    std::string advertised_name() const override;

private:
    std::shared_ptr<avahi_client> client_;
    std::shared_ptr<publication> publication_;
};

}  // namespace zeroconf
