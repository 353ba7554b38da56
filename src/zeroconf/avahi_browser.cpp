#include "zeroconf/avahi_browser.h"

#include <algorithm>
#include <stdexcept>

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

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

avahi_browser::avahi_browser(std::shared_ptr<avahi_client> client, const std::string& name, const std::string& type,
                             std::shared_ptr<browser_listener> listener)
    : browser(std::move(listener)), client_(std::move(client)), name_(name), type_(type) {
    poll_lock lock(client_->poll());
    start(client_->avahi());
    client_->add(this);
}

avahi_browser::avahi_browser(std::shared_ptr<avahi_client> client, const std::string& name, const std::string& type,
                             const std::string& domain, std::shared_ptr<browser_listener> listener)
    : browser(std::move(listener)), client_(std::move(client)), name_(name), type_(type), domain_(domain) {
    poll_lock lock(client_->poll());
    start(client_->avahi());
    client_->add(this);
}

void avahi_browser::start(AvahiClient* c) {
    AvahiServiceBrowser* b = avahi_service_browser_new(c, client_->interface_index(), AVAHI_PROTO_INET, type_.c_str(),
                                                       domain_.empty() ? nullptr : domain_.c_str(),
                                                       AvahiLookupFlags(0), &avahi_browser::browse_callback, this);
    if (!b) throw std::runtime_error("Failed to create service browser.");
    browser_.reset(b, [](AvahiServiceBrowser* p) { avahi_service_browser_free(p); });
}

void avahi_browser::stop() {
    resolvers_.clear();
    browser_.reset();
}

bool avahi_browser::start_again() {
    try {
        start(client_->avahi());
        return true;
    } catch (const std::exception& e) {
        RV_LOG_CAT(category, 3, "browse of %s not started again: %s\n", type_.c_str(), e.what());
        return false;
    }
}

void avahi_browser::drop(const char* name, const char* why) {
    // Logged for the first only: a peer repeating it must not fill the log.
    if (dropped_++ == 0)
        RV_LOG_CAT(category, 4, "DNS-SD result \"%s\" dropped: %s (further ones counted)\n", shown(name ? name : "").c_str(),
                   why);
}

avahi_browser::~avahi_browser() {
    {
        poll_lock lock(client_->poll());
        client_->remove(this);
        browser_.reset();
        resolvers_.clear();  // pending results never reach the listener
    }
    // No listener call can come from this browse any more.
    name_.clear();
    client_.reset();
    listener_.reset();
}

void avahi_browser::browse_callback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                                    AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                    AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<avahi_browser*>(userdata);
    AvahiClient* c = self->client_->avahi();
    switch (event) {
    case AVAHI_BROWSER_NEW: {
        if (!self->name_.empty() && self->name_ != name) break;
        if (!text_fault(name ? name : "").empty() || !text_fault(type ? type : "").empty() ||
            !text_fault(domain ? domain : "").empty()) {
            self->drop(name, "a name that is not valid UTF-8");
            break;
        }
        AvahiServiceResolver* r =
            avahi_service_resolver_new(c, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                       AvahiLookupFlags(0), &avahi_browser::resolve_callback, self);
        if (!r) {
            RV_LOG_CAT(category, 3, "failed to create resolver for service '%s': %s", name,
                       avahi_strerror(avahi_client_errno(c)));
            break;
        }
        self->resolvers_.emplace_back(r, [](AvahiServiceResolver* p) { avahi_service_resolver_free(p); });
        break;
    }
    case AVAHI_BROWSER_REMOVE:
        call_user([&] { self->listener_->removed(interface, name, type); });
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

void avahi_browser::resolve_callback(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol,
                                     AvahiResolverEvent event, const char* name, const char* type,
                                     const char* domain, const char* host_name, const AvahiAddress* address,
                                     uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<avahi_browser*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND) {
        std::vector<std::string> strings;
        for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l))
            strings.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                                 avahi_string_list_get_size(l));
        char text[AVAHI_ADDRESS_STR_MAX] = {0};
        avahi_address_snprint(text, sizeof text, address);
        const std::string fault = result_fault(name, host_name, strings);
        if (fault.empty())
            call_user([&] { self->listener_->resolved(interface, name, type, host_name, text, port, strings); });
        else
            self->drop(name, fault.c_str());
    } else {
        RV_LOG_CAT(category, 3, "failed to resolve service '%s' of type '%s' in domain '%s': %s", name, type, domain,
                   avahi_strerror(avahi_client_errno(self->client_->avahi())));
    }
    // Frees r: each appearance is resolved and reported at most once.
    auto& pending = self->resolvers_;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [r](const std::shared_ptr<AvahiServiceResolver>& p) { return p.get() == r; }),
                  pending.end());
}

}  // namespace zeroconf
