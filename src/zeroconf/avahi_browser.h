#pragma once
// One browse: an avahi service browser (IPv4) plus a resolver per new instance. The handle
// (avahi_browser) is made and released on the caller's thread without waiting for the
// daemon; the browse itself (browse) runs on the client's event thread: started when the
// daemon takes it, tried again while it does not answer, started again when the client
// reconnects (what it finds then is reported again), stopped there once the handle is
// released. Results reach the listener on the event thread; none arrive once the handle's
// destructor has returned.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <avahi-client/lookup.h>

#include "tools/lock_rank.h"
#include "zeroconf/avahi_client.h"
#include "zeroconf/service.h"

namespace zeroconf {

// The event thread's side of one browse.
class browse {
public:
    browse(avahi_client& client, const std::string& name, const std::string& type, const std::string& domain,
           std::shared_ptr<browser_listener> listener);
    ~browse();

    // On the event thread. start: false when the daemon did not take the browse for a
    // reason that may pass (then waiting, and tried again); a refusal for good is logged
    // and the browse stays silent.
    bool start();
    // The daemon went away (browser and resolvers freed), or the handle is gone.
    void stop();
    // After a reconnection: the browse starts again (false when that failed, logged).
    bool start_again();
    bool waiting() const { return waiting_; }
    void hold() { waiting_ = true; }

    // Any thread: the handle takes the listener away; no result is reported after this
    // returns, and the listener is released on the caller's thread.
    std::shared_ptr<browser_listener> take_listener();

    // Results dropped because a peer's name, host or TXT string is no valid UTF-8 text.
    std::atomic<std::uint64_t> dropped{0};

private:
    static void browse_callback(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                AvahiLookupResultFlags flags, void* userdata);
    static void resolve_callback(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol,
                                 AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                                 const char* host_name, const AvahiAddress* address, uint16_t port,
                                 AvahiStringList* txt, AvahiLookupResultFlags flags, void* userdata);
    // Counts a peer's result that is not passed on.
    void drop(const char* name, const char* why);
    // Runs f with the listener, unless the handle took it.
    template <class F>
    void tell(F&& f);

    avahi_client& client_;
    std::shared_ptr<AvahiServiceBrowser> browser_;
    std::string name_;
    std::string type_;
    std::string domain_;  // empty: the default domain
    std::vector<std::shared_ptr<AvahiServiceResolver>> resolvers_;
    bool waiting_ = false;
    // Rank 15 in src/THREADS.md: held while the listener runs, which takes nothing of
    // ranks 1..14 there (checked in the debug build).
    tools::ranked_mutex<std::mutex, tools::lock_rank::dnssd_callback> listener_mutex_;  // guards listener_
    std::shared_ptr<browser_listener> listener_;
};

class avahi_browser : public browser {
public:
    // type is the browse type already formed (type, or subtype._sub.type); an empty
    // domain is the default one.
    avahi_browser(std::shared_ptr<avahi_client> client, const std::string& name, const std::string& type,
                  const std::string& domain, std::shared_ptr<browser_listener> listener);
    ~avahi_browser() override;

    std::uint64_t dropped_count() const { return browse_->dropped.load(); }

private:
    std::shared_ptr<avahi_client> client_;
    std::shared_ptr<browse> browse_;
};

}  // namespace zeroconf
