#include "zeroconf/avahi_service.h"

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
}  // namespace

avahi_service::avahi_service(std::shared_ptr<avahi_client> client, const std::string& name, const std::string& type,
                             std::uint16_t port, const std::vector<std::string>& subtypes,
                             const std::vector<std::string>& txt, state_callback callback)
    : service(std::move(callback)),
      client_(std::move(client)),
      name_(name),
      type_(type),
      port_(port),
      subtypes_(subtypes),
      txt_(txt) {
    poll_lock lock(client_->poll());
    publish(client_->avahi());
    client_->add(this);
}

void avahi_service::publish(AvahiClient* c) {
    const AvahiIfIndex iface = client_->interface_index();

    // The last check before D-Bus: a name it would not carry ends the process there.
    std::string fault = label_fault(name_);
    if (fault.empty()) fault = text_fault(type_);
    for (const auto& s : subtypes_)
        if (fault.empty()) fault = label_fault(s);
    if (!fault.empty()) {
        RV_LOG_CAT(category, 3, "service \"%s\" of type %s not published: a name %s\n", shown(name_).c_str(),
                   shown(type_).c_str(), fault.c_str());
        throw std::runtime_error("Failed to add service: a name " + fault);
    }

    AvahiEntryGroup* raw = avahi_entry_group_new(c, &avahi_service::group_callback, this);
    if (!raw) {
        RV_LOG_CAT(category, 3, "avahi_entry_group_new() failed: %s\n", avahi_strerror(avahi_client_errno(c)));
        throw std::runtime_error("avahi_entry_group_new() failed");
    }
    auto group = own_group(raw);  // freed on every failure below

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
        RV_LOG_CAT(category, 3, "failed to add service: %s\n", avahi_strerror(r));
        throw std::runtime_error("Failed to add service.");
    }

    for (const auto& s : subtypes_) {
        const std::string full = s + "._sub." + type_;
        r = avahi_entry_group_add_service_subtype(raw, iface, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
                                                  type_.c_str(), nullptr, full.c_str());
        if (r < 0) {
            RV_LOG_CAT(category, 3, "failed to add sub type: %s\n", avahi_strerror(r));
            throw std::runtime_error("Failed to add sub types.");
        }
    }

    r = avahi_entry_group_commit(raw);
    if (r < 0) {
        RV_LOG_CAT(category, 3, "failed to commit entry group: %s\n", avahi_strerror(r));
        throw std::runtime_error("Failed to commit entry group.");
    }
    group_ = std::move(group);
}

void avahi_service::withdraw() { group_.reset(); }

bool avahi_service::publish_again() {
    if (collided_) return false;
    try {
        publish(client_->avahi());
        return true;
    } catch (const std::exception& e) {
        RV_LOG_CAT(category, 3, "%s not published again: %s\n", name_.c_str(), e.what());
        return false;
    }
}

avahi_service::~avahi_service() {
    poll_lock lock(client_->poll());
    client_->remove(this);
    if (group_) {
        avahi_entry_group_reset(group_.get());
        group_.reset();
    }
}

void avahi_service::group_callback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<avahi_service*>(userdata);
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        call_user([&] { self->callback_(established); });
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        // Not renamed: the name stays unpublished until the handle is released.
        self->group_.reset();
        self->collided_ = true;
        call_user([&] { self->callback_(collision); });
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        RV_LOG_CAT(category, 3, "entry group failure: %s\n",
                   avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
        call_user([&] { self->callback_(failure); });
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

}  // namespace zeroconf
