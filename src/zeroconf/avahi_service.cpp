/*
 * Keeps one service announced through an avahi entry group, and under another name while its own
 * is taken. The handle checks the names and posts the work; on the event thread publish makes the
 * group and fill adds the records and commits them. After that avahi drives the code through
 * group_callback, which moves to an alternative name on a collision, while reclaim probes the own
 * name in a second group. The advertised name and the user callback are shared between threads,
 * each under its own mutex; the groups and flags have no lock and belong to the event thread.
 */
#include "zeroconf/avahi_service.h"

#include <cassert>
#include <stdexcept>

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include "tools/limits.h"
#include "tools/log.h"
#include "zeroconf/text_checks.h"

namespace zeroconf {

namespace {
const char* const category = "zeroconf_category";

// A shared pointer rather than a unique one, because groups are moved into lambdas posted as
// std::function, which must be copyable.
std::shared_ptr<AvahiEntryGroup> own_group(AvahiEntryGroup* g) {
    return std::shared_ptr<AvahiEntryGroup>(g, [](AvahiEntryGroup* p) { avahi_entry_group_free(p); });
}

// The last check before D-Bus: a name it would not carry ends the process there.
std::string names_fault(const std::string& name, const std::string& type, const std::vector<std::string>& subtypes) {
    // The first fault found is kept and later checks are skipped; an empty result means every name
    // passed.
    std::string fault = label_fault(name);
    if (fault.empty()) fault = text_fault(type);
    for (const auto& s : subtypes)
        if (fault.empty()) fault = label_fault(s);
    return fault;
}
}  // namespace

// Makes no avahi call, so it can run on the caller's thread. The advertised name starts as the own
// name, so the handle has an answer before publish has run.
publication::publication(avahi_client& client, const std::string& name, const std::string& type, std::uint16_t port,
                         const std::vector<std::string>& subtypes, const std::vector<std::string>& txt,
                         service::state_callback callback)
    : client_(client),
      name_(name),
      advertised_(name),
      type_(type),
      port_(port),
      subtypes_(subtypes),
      txt_(txt),
      callback_(std::move(callback)) {}

// Both groups carry this object as their callback's user data, so they are freed while the mutexes
// and strings that callback uses still exist.
publication::~publication() {
    probe_.reset();
    group_.reset();
}

std::string publication::advertised() const {
    std::lock_guard<std::mutex> lock(advertised_mutex_);
    return advertised_;
}

void publication::set_advertised(const std::string& name) {
    std::lock_guard<std::mutex> lock(advertised_mutex_);
    advertised_ = name;
}

// Each alternative derives from the name just lost, not from the original: "A" gives "A #2", then
// "A #3". When none is left the advertised name becomes empty, but displaced_ is set already, so
// reclaim still probes the own name.
bool publication::next_alternative() {
    const std::string taken = advertised();
    displaced_ = true;
    if (alternatives_ >= tools::limits::zeroconf_alternative_names_max || taken.empty()) {
        set_advertised(std::string());
        return false;
    }
    ++alternatives_;
    char* alternative = avahi_alternative_service_name(taken.c_str());
    if (!alternative) {
        set_advertised(std::string());
        return false;
    }
    // Copied into advertised_ first, since avahi allocated the string and it is released on the
    // next line.
    set_advertised(alternative);
    avahi_free(alternative);
    // A peer can take name after name: its records are bounded.
    RV_LOG_CAT_LIMITED(category, 4, "\"%s\" (%s) is taken on the network: published as \"%s\" until it is free\n",
                       shown(taken).c_str(), type_.c_str(), shown(advertised()).c_str());
    return true;
}

int publication::fill(AvahiEntryGroup* g, bool current) {
    const AvahiIfIndex iface = client_.interface_index();
    AvahiStringList* strings = nullptr;
    // TXT data that does not parse is left out and the service is published without it.
    if (txt_.data() && txt_.size() > 0 && avahi_string_list_parse(txt_.data(), txt_.size(), &strings) < 0)
        strings = nullptr;
    // Goes round only after a collision, with the name read afresh. It ends because
    // next_alternative refuses once the limit is reached, and the collision is then returned as
    // the error.
    for (;;) {
        const std::string name = current ? advertised() : name_;
        int r = avahi_entry_group_add_service_strlst(g, iface, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
                                                     type_.c_str(), nullptr, nullptr, port_, strings);
        // Held by another publication of this host's daemon: the next alternative at once.
        if (r == AVAHI_ERR_COLLISION && current && next_alternative()) {
            avahi_entry_group_reset(g);
            continue;
        }
        if (r < 0) {
            avahi_string_list_free(strings);
            // For a probe a collision is the expected answer while the name is still taken, so it
            // is returned without logging.
            if (r != AVAHI_ERR_COLLISION || current) {
                RV_LOG_CAT(category, 3, "failed to add service on interface: %d\n", iface);
                RV_LOG_CAT(category, 3, "failed to add service name: %s\n", name.c_str());
                RV_LOG_CAT(category, 3, "failed to add service type: %s\n", type_.c_str());
                RV_LOG_CAT(category, 3, "failed to add service port: %d\n", port_);
                RV_LOG_CAT(category, 3, "failed to add service: %s\n", avahi_strerror(r));
            }
            return r;
        }
        for (const auto& s : subtypes_) {
            // "_printer" with type "_http._tcp" becomes "_printer._sub._http._tcp". A failure here
            // returns before the commit, so nothing of the group is announced.
            const std::string full = s + "._sub." + type_;
            r = avahi_entry_group_add_service_subtype(g, iface, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
                                                      type_.c_str(), nullptr, full.c_str());
            if (r < 0) {
                RV_LOG_CAT(category, 3, "failed to add sub type: %s\n", avahi_strerror(r));
                avahi_string_list_free(strings);
                return r;
            }
        }
        avahi_string_list_free(strings);
        r = avahi_entry_group_commit(g);
        if (r < 0) RV_LOG_CAT(category, 3, "failed to commit entry group: %s\n", avahi_strerror(r));
        return r;
    }
}

bool publication::publish() {
    assert(client_.on_event_thread());
    waiting_ = false;
    AvahiClient* c = client_.avahi();
    // A failure that may pass leaves the publication waiting for the next try; any other
    // is this publication's own and reported.
    auto fail = [&](int error, const char* what) {
        // The error number was taken by value before this, as freeing the group calls avahi too
        // and may change the client's last error.
        group_.reset();
        if (client_.passing(error)) {
            RV_LOG_CAT(category, 4, "%s (%s): %s; tried again later\n", what, name_.c_str(), avahi_strerror(error));
            waiting_ = true;
            client_.retry_later();
            return false;
        }
        RV_LOG_CAT(category, 3, "%s (%s): %s\n", what, name_.c_str(), avahi_strerror(error));
        const bool taken = error == AVAHI_ERR_COLLISION;
        // Empty means nothing is published, and makes a later publish start from the own name
        // again.
        set_advertised(std::string());
        if (taken) client_.reclaim_later();  // displaced: its own name is probed again
        report(taken ? service::collision : service::failure);
        return true;
    };

    // A retry keeps an alternative chosen earlier; only an empty name falls back to the own one.
    if (advertised().empty()) set_advertised(name_);
    AvahiEntryGroup* raw = avahi_entry_group_new(c, &publication::group_callback, this);
    if (!raw) return fail(avahi_client_errno(c), "avahi_entry_group_new() failed");
    group_ = own_group(raw);
    // Shows whether fill had to rename: "A" before and "A #2" after is reported as a collision,
    // while a retry that stays on "A #2" is not reported again.
    const std::string before = advertised();
    const int r = fill(raw, true);
    if (r < 0) return fail(r, "service not published");
    if (advertised() != before) {
        client_.reclaim_later();
        report(service::collision);
    }
    return true;
}

// Resetting an empty pointer does nothing, so this also suits a publication that is waiting or was
// refused.
void publication::withdraw() {
    probe_.reset();
    group_.reset();
}

bool publication::publish_again() {
    alternatives_ = 0;
    displaced_ = false;
    set_advertised(name_);
    // publish also returns true after a refusal for good, so the group is checked to tell whether
    // one is really held.
    return publish() && group_;
}

bool publication::reclaim() {
    assert(client_.on_event_thread());
    if (!displaced_) return false;
    // Waiting for the daemon: its retry publishes; a probe already out: its outcome decides.
    if (waiting_ || probe_) return true;
    AvahiEntryGroup* raw = avahi_entry_group_new(client_.avahi(), &publication::group_callback, this);
    // True keeps the timer armed, so a probe that could not be made is tried on the next round.
    if (!raw) return true;
    probe_ = own_group(raw);
    // With current false, fill uses the own name and leaves the advertised alternative alone. This
    // is outside any callback of the group, so a failed probe can be freed directly.
    if (fill(raw, false) < 0) probe_.reset();
    return true;
}

void publication::probe_state(AvahiEntryGroupState state) {
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        // The own name is free again: it takes the alternative's place. The group that
        // called is kept; the alternative's goes once this callback has returned.
        client_.post([group = std::move(group_)] {});
        // From here the probe's group is the main one, and its later states take the ordinary path
        // in group_callback.
        group_ = std::move(probe_);
        alternatives_ = 0;
        displaced_ = false;
        set_advertised(name_);
        RV_LOG_CAT_LIMITED(category, 5, "\"%s\" (%s) is free again: published under it\n", shown(name_).c_str(),
                           type_.c_str());
        report(service::established);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
    case AVAHI_ENTRY_GROUP_FAILURE:
        // Still taken: the next round of the reclaim timer probes again.
        client_.post([group = std::move(probe_)] {});
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

// The mutex stays locked while the callback runs, which is what lets take_callback promise that no
// state follows it.
void publication::report(service::state s) {
    std::lock_guard<decltype(callback_mutex_)> lock(callback_mutex_);
    if (callback_) call_user([&] { callback_(s); });
}

// Waits for a callback in progress, so a callback must not release its own handle. The swap leaves
// callback_ empty, and report then does nothing.
service::state_callback publication::take_callback() {
    service::state_callback taken;
    std::lock_guard<decltype(callback_mutex_)> lock(callback_mutex_);
    taken.swap(callback_);
    return taken;
}

void publication::group_callback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<publication*>(userdata);
    // States are sorted by group pointer. A group already moved into the queue to be freed matches
    // neither member, so its late states are ignored.
    if (self->probe_ && g == self->probe_.get()) {
        self->probe_state(state);
        return;
    }
    // States of the group being made (before it is held) say nothing yet.
    if (!self->group_ || g != self->group_.get()) return;
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        // The next collision gets the full allowance of names again. displaced_ is left alone, so
        // an established alternative does not stop the probing.
        self->alternatives_ = 0;
        self->report(service::established);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
        // Another host holds the name: the same group is reset and committed again under
        // the next alternative, and the own name is probed again on the reclaim timer.
        self->client_.reclaim_later();
        // Starts as a collision so that running out of names takes the same path as a fill that
        // found every name taken.
        int r = AVAHI_ERR_COLLISION;
        if (self->next_alternative()) {
            avahi_entry_group_reset(g);
            r = self->fill(g, true);
        }
        if (r < 0) {
            // Unpublished for now (the library still uses the group here: freed after).
            self->client_.post([group = std::move(self->group_)] {});
            if (r != AVAHI_ERR_COLLISION && self->client_.passing(r)) {
                // The advertised name is kept here, so the next publish goes on with the
                // alternative just chosen.
                self->waiting_ = true;
                self->client_.retry_later();
            } else {
                self->set_advertised(std::string());
            }
        }
        self->report(service::collision);
        break;
    }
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
    // Checked before anything is queued, so a throw leaves no work behind on the event thread.
    const std::string fault = names_fault(name, type, subtypes);
    if (!fault.empty()) {
        RV_LOG_CAT(category, 3, "service \"%s\" of type %s not published: a name %s\n", shown(name).c_str(),
                   shown(type).c_str(), fault.c_str());
        throw std::runtime_error("Failed to add service: a name " + fault);
    }
    publication_ = std::make_shared<publication>(*client_, name, type, port, subtypes, txt, std::move(callback));
    // Captured as a plain pointer: the lambda sits in the client's own queue, and a shared pointer
    // there would let the queue keep its client alive.
    avahi_client* c = client_.get();
    client_->post([c, p = publication_] {
        c->add(p);
        if (c->held_back())
            p->hold();  // joins the others waiting for the daemon
        else
            p->publish();
    });
}

std::string avahi_service::advertised_name() const { return publication_->advertised(); }

avahi_service::~avahi_service() {
    // No state reaches the owner from here on; the withdrawal is the event thread's.
    service::state_callback taken = publication_->take_callback();
    avahi_client* c = client_.get();
    // Work runs in the order posted, so even a handle released at once is added before it is
    // removed. The lambda's reference keeps the publication alive until its groups are freed, and
    // removing it first ends its retries.
    c->post([c, p = std::move(publication_)] {
        c->remove(p);
        p->withdraw();
    });
}

}  // namespace zeroconf
