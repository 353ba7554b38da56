#include "zeroconf/avahi_service.h"

#include <cassert>
#include <stdexcept>

#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include "tools/log.h"
#include "zeroconf/text_checks.h"

namespace zeroconf {

namespace {
const char* const category = "zeroconf_category";

std::shared_ptr<AvahiEntryGroup> own_group(AvahiEntryGroup* g) {
    return std::shared_ptr<AvahiEntryGroup>(g, [](AvahiEntryGroup* p) { avahi_entry_group_free(p); });
}

// The last check before D-Bus: a name it would not carry ends the process there.
std::string names_fault(const std::string& name, const std::string& type, const std::vector<std::string>& subtypes) {
    std::string fault = label_fault(name);
    if (fault.empty()) fault = text_fault(type);
    for (const auto& s : subtypes)
        if (fault.empty()) fault = label_fault(s);
    return fault;
}
}  // namespace

publication::publication(avahi_client& client, const std::string& name, const std::string& type, std::uint16_t port,
                         const std::vector<std::string>& subtypes, const std::vector<std::string>& txt,
                         service::state_callback callback)
    : client_(client),
      name_(name),
      type_(type),
      port_(port),
      subtypes_(subtypes),
      txt_(txt),
      callback_(std::move(callback)) {}

publication::~publication() { group_.reset(); }

bool publication::publish() {
    assert(client_.on_event_thread());
    waiting_ = false;
    AvahiClient* c = client_.avahi();
    const AvahiIfIndex iface = client_.interface_index();
    // A failure that may pass leaves the publication waiting for the next try; any other
    // is this publication's own and reported.
    auto fail = [&](int error, const char* what) {
        group_.reset();
        if (client_.passing(error)) {
            RV_LOG_CAT(category, 4, "%s (%s): %s; tried again later\n", what, name_.c_str(), avahi_strerror(error));
            waiting_ = true;
            client_.retry_later();
            return false;
        }
        RV_LOG_CAT(category, 3, "%s (%s): %s\n", what, name_.c_str(), avahi_strerror(error));
        report(error == AVAHI_ERR_COLLISION ? service::collision : service::failure);
        return true;
    };

    AvahiEntryGroup* raw = avahi_entry_group_new(c, &publication::group_callback, this);
    if (!raw) return fail(avahi_client_errno(c), "avahi_entry_group_new() failed");
    group_ = own_group(raw);

    AvahiStringList* strings = nullptr;
    if (txt_.data() && txt_.size() > 0 && avahi_string_list_parse(txt_.data(), txt_.size(), &strings) < 0)
        strings = nullptr;
    int r = avahi_entry_group_add_service_strlst(raw, iface, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
                                                 type_.c_str(), nullptr, nullptr, port_, strings);
    avahi_string_list_free(strings);
    if (r < 0) {
        RV_LOG_CAT(category, 3, "failed to add service on interface: %d\n", iface);
        RV_LOG_CAT(category, 3, "failed to add service name: %s\n", name_.c_str());
        RV_LOG_CAT(category, 3, "failed to add service type: %s\n", type_.c_str());
        RV_LOG_CAT(category, 3, "failed to add service port: %d\n", port_);
        return fail(r, "failed to add service");
    }
    for (const auto& s : subtypes_) {
        const std::string full = s + "._sub." + type_;
        r = avahi_entry_group_add_service_subtype(raw, iface, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
                                                  type_.c_str(), nullptr, full.c_str());
        if (r < 0) return fail(r, "failed to add sub type");
    }
    r = avahi_entry_group_commit(raw);
    if (r < 0) return fail(r, "failed to commit entry group");
    return true;
}

void publication::withdraw() { group_.reset(); }

bool publication::publish_again() {
    if (collided_) return false;
    return publish() && group_;
}

void publication::report(service::state s) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (callback_) call_user([&] { callback_(s); });
}

service::state_callback publication::take_callback() {
    service::state_callback taken;
    std::lock_guard<std::mutex> lock(callback_mutex_);
    taken.swap(callback_);
    return taken;
}

void publication::group_callback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<publication*>(userdata);
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->report(service::established);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        // Not renamed: the name stays unpublished until the handle is released. The group
        // is freed once this callback has returned (the library still uses it here).
        self->collided_ = true;
        self->client_.post([group = std::move(self->group_)] {});
        self->report(service::collision);
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        RV_LOG_CAT(category, 3, "entry group failure: %s\n",
                   avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
        self->report(service::failure);
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

avahi_service::avahi_service(std::shared_ptr<avahi_client> client, const std::string& name, const std::string& type,
                             std::uint16_t port, const std::vector<std::string>& subtypes,
                             const std::vector<std::string>& txt, state_callback callback)
    : service(callback), client_(std::move(client)) {
    const std::string fault = names_fault(name, type, subtypes);
    if (!fault.empty()) {
        RV_LOG_CAT(category, 3, "service \"%s\" of type %s not published: a name %s\n", shown(name).c_str(),
                   shown(type).c_str(), fault.c_str());
        throw std::runtime_error("Failed to add service: a name " + fault);
    }
    publication_ = std::make_shared<publication>(*client_, name, type, port, subtypes, txt, std::move(callback));
    avahi_client* c = client_.get();
    client_->post([c, p = publication_] {
        c->add(p);
        if (c->held_back())
            p->hold();  // joins the others waiting for the daemon
        else
            p->publish();
    });
}

avahi_service::~avahi_service() {
    // No state reaches the owner from here on; the withdrawal is the event thread's.
    service::state_callback taken = publication_->take_callback();
    avahi_client* c = client_.get();
    c->post([c, p = std::move(publication_)] {
        c->remove(p);
        p->withdraw();
    });
}

}  // namespace zeroconf
