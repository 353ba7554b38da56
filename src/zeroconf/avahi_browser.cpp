/*
 * Turns avahi's browse and resolve events into calls on a browser_listener. The handle's
 * constructor posts the browse to the client's event thread, where start creates the service
 * browser; browse_callback then opens a resolver for a new instance, and resolve_callback checks
 * the text it got and reports it through tell. The listener, which the handle can take from
 * another thread, sits behind listener_mutex_. The browser, the resolvers and the waiting flag
 * have no lock, so they are touched on the event thread, or after it has stopped.
 */
#include "zeroconf/avahi_browser.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include "tools/limits.h"
#include "tools/log.h"
#include "zeroconf/text_checks.h"

namespace zeroconf {

namespace {
const char* const category = "zeroconf_category";

// A result of a peer carries text the device stores, shows and hands back to avahi: each
// name and TXT string must be text. Empty when it is; otherwise what is wrong.
std::string result_fault(const char* name, const char* host, const std::vector<std::string>& txt) {
    if (!text_fault(name ? name : "").empty() || !text_fault(host ? host : "").empty())
        return "a name that is not valid UTF-8";
    for (const auto& t : txt)
        if (!text_fault(t).empty()) return "a TXT string that is not valid UTF-8 text";
    return {};
}
}  // namespace

browse::browse(avahi_client& client, const std::string& name, const std::string& type, const std::string& domain,
               std::shared_ptr<browser_listener> listener)
    : client_(client), name_(name), type_(type), domain_(domain), listener_(std::move(listener)) {}

browse::~browse() { stop(); }

bool browse::start() {
    assert(client_.on_event_thread());
    // Cleared before the try, so a browse stays marked for the client's next retry only if this
    // try fails in a passing way.
    waiting_ = false;
    AvahiClient* c = client_.avahi();
    // The library keeps the raw this as userdata, so the browser has to be freed before the browse
    // is; stop, also called by the destructor, sees to that.
    AvahiServiceBrowser* b = avahi_service_browser_new(c, client_.interface_index(), AVAHI_PROTO_INET, type_.c_str(),
                                                       domain_.empty() ? nullptr : domain_.c_str(),
                                                       AvahiLookupFlags(0), &browse::browse_callback, this);
    if (!b) {
        const int error = avahi_client_errno(c);
        if (client_.passing(error)) {
            RV_LOG_CAT(category, 4, "browse of %s not started: %s; tried again later\n", type_.c_str(),
                       avahi_strerror(error));
            waiting_ = true;
            client_.retry_later();
            return false;
        }
        RV_LOG_CAT(category, 3, "Failed to create service browser for %s: %s\n", type_.c_str(), avahi_strerror(error));
        // True although nothing runs: false would make the client's retry hold back the browses
        // after this one and come back to a refusal that is final.
        return true;
    }
    browser_.reset(b, [](AvahiServiceBrowser* p) { avahi_service_browser_free(p); });
    return true;
}

void browse::stop() {
    // Runs before the connection is freed, since these objects belong to it. A second call finds
    // both empty and does nothing, which is what the destructor relies on after an earlier stop.
    resolvers_.clear();
    browser_.reset();
}

// A final refusal also makes start return true, so browser_ is what tells whether the browse
// really runs; the client counts the true results after a reconnection.
bool browse::start_again() { return start() && browser_; }

std::shared_ptr<browser_listener> browse::take_listener() {
    std::shared_ptr<browser_listener> taken;
    // Waits for a report in progress, because tell holds the same mutex while the listener runs.
    // Later reports find listener_ empty and are skipped.
    std::lock_guard<decltype(listener_mutex_)> lock(listener_mutex_);
    taken.swap(listener_);
    return taken;
}

template <class F>
void browse::tell(F&& f) {
    std::lock_guard<decltype(listener_mutex_)> lock(listener_mutex_);
    if (listener_) call_user([&] { f(*listener_); });
}

// Counts results over the pending limit as well as those with bad text. The old value of the
// counter decides on logging, so the first drop is logged and the second is not.
void browse::drop(const char* name, const char* why) {
    // Logged for the first only: a peer repeating it must not fill the log.
    if (dropped++ == 0)
        RV_LOG_CAT(category, 4, "DNS-SD result \"%s\" dropped: %s (further ones counted)\n", shown(name ? name : "").c_str(),
                   why);
}

void browse::browse_callback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                             AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<browse*>(userdata);
    AvahiClient* c = self->client_.avahi();
    switch (event) {
    case AVAHI_BROWSER_NEW: {
        // An empty name_ accepts all instances; otherwise just the one named so is resolved.
        if (!self->name_.empty() && self->name_ != name) break;
        if (!text_fault(name ? name : "").empty() || !text_fault(type ? type : "").empty() ||
            !text_fault(domain ? domain : "").empty()) {
            self->drop(name, "a name that is not valid UTF-8");
            break;
        }
        // resolvers_ holds the resolves still under way, as resolve_callback takes out each one
        // that ends. At the limit a new instance is dropped, not queued.
        if (self->resolvers_.size() >= tools::limits::zeroconf_pending_resolves_max) {
            self->drop(name, "too many services being resolved at once");
            break;
        }
        AvahiServiceResolver* r = avahi_service_resolver_new(c, interface, protocol, name, type, domain,
                                                             AVAHI_PROTO_INET, AvahiLookupFlags(0),
                                                             &browse::resolve_callback, self);
        if (!r) {
            RV_LOG_CAT_LIMITED(category, 3, "failed to create resolver for service '%s': %s", name,
                               avahi_strerror(avahi_client_errno(c)));
            break;
        }
        // Kept as a shared_ptr so that resolve_callback can find it by its raw pointer and move it
        // into a posted function, which must be copyable.
        self->resolvers_.emplace_back(r, [](AvahiServiceResolver* p) { avahi_service_resolver_free(p); });
        break;
    }
    case AVAHI_BROWSER_REMOVE:
        self->tell([&](browser_listener& l) { l.removed(interface, name, type); });
        break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        RV_LOG_CAT(category, 7, "%s", "CACHE_EXHAUSTED");
        break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
        RV_LOG_CAT(category, 7, "%s", "ALL_FOR_NOW");
        break;
    case AVAHI_BROWSER_FAILURE:
        RV_LOG_CAT(category, 3, "avahi browser failure");
        break;
    }
}

void browse::resolve_callback(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol,
                              AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                              const char* host_name, const AvahiAddress* address, uint16_t port,
                              AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<browse*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND) {
        std::vector<std::string> strings;
        // Built from pointer and size, as a TXT string is counted bytes and may hold a NUL; the
        // check below then sees all of it.
        for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l))
            strings.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                                 avahi_string_list_get_size(l));
        char text[AVAHI_ADDRESS_STR_MAX] = {0};
        avahi_address_snprint(text, sizeof text, address);
        const std::string fault = result_fault(name, host_name, strings);
        if (fault.empty())
            self->tell([&](browser_listener& l) { l.resolved(interface, name, type, host_name, text, port, strings); });
        else
            self->drop(name, fault.c_str());
    } else {
        // A peer's services going as they are resolved fail at the rate it sets.
        RV_LOG_CAT_LIMITED(category, 3, "failed to resolve service '%s' of type '%s' in domain '%s': %s", name, type,
                           domain, avahi_strerror(avahi_client_errno(self->client_.avahi())));
    }
    // Each appearance is resolved and reported at most once. The resolver is freed once
    // this callback has returned (the library still uses it here).
    auto& pending = self->resolvers_;
    auto at = std::find_if(pending.begin(), pending.end(),
                           [r](const std::shared_ptr<AvahiServiceResolver>& p) { return p.get() == r; });
    if (at != pending.end()) {
        // The posted function owns the resolver now; run_queue clears it after the call, and that
        // frees the resolver. If the client ends first, its destructor drops the queue before it
        // frees the connection, so the order holds there too.
        self->client_.post([done = std::move(*at)] {});
        pending.erase(at);
    }
}

avahi_browser::avahi_browser(std::shared_ptr<avahi_client> client, const std::string& name, const std::string& type,
                             const std::string& domain, std::shared_ptr<browser_listener> listener)
    : browser(listener), client_(std::move(client)) {
    browse_ = std::make_shared<browse>(*client_, name, type, domain, std::move(listener));
    // A raw pointer is enough, as the client drops its queue before it goes. A shared_ptr in the
    // queue could make the event thread release the last reference and run the destructor that has
    // to stop that very thread.
    avahi_client* c = client_.get();
    client_->post([c, b = browse_] {
        c->add(b);
        if (c->held_back())
            b->hold();  // joins the others waiting for the daemon
        else
            b->start();
    });
}

avahi_browser::~avahi_browser() {
    // No result reaches the listener from here on; the browse ends on the event thread.
    std::shared_ptr<browser_listener> taken = browse_->take_listener();
    // The queue runs in the order posted, so this comes after the constructor's step: a browse
    // released at once is still added first, then removed and stopped.
    avahi_client* c = client_.get();
    c->post([c, b = browse_] {
        c->remove(b);
        b->stop();
    });
    // The posted step holds its own reference, so the browse lives until it has been stopped,
    // whichever thread lets go of it last.
    browse_.reset();
    listener_.reset();
}

}  // namespace zeroconf
