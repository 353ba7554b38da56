// The registration pass: what the node sends its registry and in which version, the answers
// applied, the withdrawal and the DELETEs owed, and the hand-over of what the registry holds
// to the node made again; finding the registry and talking to it live in the Discovery and
// Exchange files beside it. Threads and locks: see NMOSRegistration.h.
#include "Ravenna/device/NMOS/NMOSRegistrationInternal.h"

#include <algorithm>
#include <exception>
#include <future>
#include <map>
#include <utility>

#include "Ravenna/device/bridge_interface.h"
#include "boost_helpers/deadline_timer.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace device {
namespace NMOS {

namespace limits = tools::limits;

namespace {

const char* const resource_target = "/x-nmos/registration/v1.2/resource";
const char* const resource_target_slash = "/x-nmos/registration/v1.2/resource/";

std::string refused_key(const std::string& type, const std::string& id, const std::string& version) {
    return type + "/" + id + "/" + version;
}

bool accepted(int status) { return status == 200 || status == 201; }

// A node's registration handed to the next node of the process (see bridge_rebuild_scope),
// for the same registry configuration and node id.
struct registration_handover {
    std::int32_t mode = 0;
    std::string address;
    std::string search_domain;
    std::string node_id;
    std::vector<InheritedRegistration> held;  // registration order, the node first
    std::vector<std::string> owed;            // DELETEs the registry did not take yet
};
// The hand-over between a node and the next; rank 14 in src/THREADS.md, nothing inside.
std::mutex handover_mutex;
std::unique_ptr<registration_handover> pending_handover;  // guarded by handover_mutex

}  // namespace

// A resource decided for registration: its identity, then (just before it is sent) its
// version and body.
struct RegistrationAccess::pending_post {
    std::string type;
    std::string nmos_id;
    bool always;  // sent even when registered (the node and devices on a new connection)
    std::string version;
    std::string body;
    bool held = false;  // the registry accepted a version of it before
    // A device's body lists every sender and receiver it has (false: only those the registry
    // held when it was built; it is sent again once they are registered).
    bool complete = true;
};

// Under the node mutex: work decided before this point is dropped when it runs.
void RegistrationAccess::new_generation(RegistrationContext& ctx) {
    ++ctx.generation;
    ctx.node_renewed = false;
    ctx.pass_queued = false;
    ctx.retry_queued = false;
    ctx.node_accepted = false;
    ctx.heartbeat_due = false;
}

// A DELETE about to be posted to the worker, and the same sent (or given up).
void RegistrationAccess::delete_queued(RegistrationContext& ctx, const std::string& target) {
    std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
    ctx.deletes_queued.insert(target);
}
void RegistrationAccess::delete_done(RegistrationContext& ctx, const std::string& target) {
    std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
    auto it = ctx.deletes_queued.find(target);
    if (it != ctx.deletes_queued.end()) ctx.deletes_queued.erase(it);
}
bool RegistrationAccess::delete_pending(RegistrationContext& ctx, const std::string& target) {
    std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
    return ctx.deletes_queued.count(target) > 0;
}
void RegistrationAccess::owe_delete(RegistrationContext& ctx, const std::string& target) {
    std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
    if (std::find(ctx.deletes_owed.begin(), ctx.deletes_owed.end(), target) == ctx.deletes_owed.end())
        ctx.deletes_owed.push_back(target);
}
void RegistrationAccess::forget_owed_deletes(RegistrationContext& ctx) {
    std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
    ctx.deletes_owed.clear();
}

// DELETE targets ("/…/resource/{plural}/{id}") in an order the registry takes: each kind
// before its parents (senders and receivers, flows, sources, devices, the node), in the
// order given within a kind.
void RegistrationAccess::children_first(std::vector<std::string>& targets) {
    static const char* const order[] = {"senders", "receivers", "flows", "sources", "devices", "nodes"};
    auto rank = [](const std::string& target) {
        const std::size_t end = target.rfind('/');
        const std::size_t begin = end == std::string::npos || end == 0 ? std::string::npos : target.rfind('/', end - 1);
        const std::string plural = begin == std::string::npos ? std::string() : target.substr(begin + 1, end - begin - 1);
        for (std::size_t i = 0; i < sizeof order / sizeof order[0]; ++i)
            if (plural == order[i]) return i;
        return sizeof order / sizeof order[0];
    };
    std::stable_sort(targets.begin(), targets.end(),
                     [&rank](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
}

// Worker thread: one DELETE of a resource the registry held; one it did not take is
// owed to it (see deletes_owed).
void RegistrationAccess::send_delete(RegistrationContext& ctx, const std::string& target) {
    const answer a = exchange(ctx, "DELETE", target, nullptr);
    if (!a.answered || server_error(a.status)) owe_delete(ctx, target);
    if (!a.answered) drop_client(ctx);
}

// Worker thread, with the registry holding the node: the owed DELETEs first. False when
// one failed again (the rest stay owed).
bool RegistrationAccess::send_owed_deletes(RegistrationContext& ctx) {
    std::vector<std::string> owed;
    {
        std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
        owed.swap(ctx.deletes_owed);
    }
    children_first(owed);
    for (std::size_t i = 0; i < owed.size(); ++i) {
        const answer a = exchange(ctx, "DELETE", owed[i], nullptr);
        if (a.answered && !server_error(a.status)) continue;
        std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
        ctx.deletes_owed.insert(ctx.deletes_owed.begin(), owed.begin() + long(i), owed.end());
        return false;
    }
    return true;
}

NMOSBaseResource* RegistrationAccess::find(NMOS& node, const std::string& type, const std::string& id) {
    if (type == NMOSSelf::m_sType) return node.m_Self.GetNMOSId() == id ? &node.m_Self : nullptr;
    auto in = [&id](const auto& collection) -> NMOSBaseResource* {
        auto it = collection.FindByNMOSId(id);
        return it == collection.end() ? nullptr : it->get();
    };
    if (type == NMOSDevice::m_sType) return in(node.m_Devices);
    if (type == NMOSSource::m_sType) return in(node.m_Sources);
    if (type == NMOSFlow::m_sType) return in(node.m_Flows);
    if (type == NMOSSender::m_sType) return in(node.m_Senders);
    if (type == NMOSReceiver::m_sType) return in(node.m_Receivers);
    return nullptr;
}

// Under the node mutex: every resource unregistered (a reset or a withdrawal).
void RegistrationAccess::clear_flags(NMOS& node) {
    node.m_Self.SetRegistered(false);
    for (const auto& d : node.m_Devices) d->SetRegistered(false);
    for (const auto& r : node.m_Sources) r->SetRegistered(false);
    for (const auto& r : node.m_Flows) r->SetRegistered(false);
    for (const auto& r : node.m_Senders) r->SetRegistered(false);
    for (const auto& r : node.m_Receivers) r->SetRegistered(false);
}

// Under the node mutex: whether a resource is still to be sent, with its body filled in.
bool RegistrationAccess::fill(NMOS& node, RegistrationContext& ctx, pending_post& p) {
    NMOSBaseResource* r = find(node, p.type, p.nmos_id);
    if (!r || !r->IsAvailable()) return false;
    if (!p.always && (r->GetRegistered() || node.m_RegistrationHeld.count(r->GetNMOSId()) ||
                      ctx.refused.count(refused_key(r->GetType(), r->GetNMOSId(), r->GetVersion()))))
        return false;
    p.version = r->GetVersion();
    p.complete = true;
    p.body = p.type == NMOSDevice::m_sType ? device_text(node, ctx, *r, p.complete) : node.GetRegistrationText(*r);
    p.held = node.m_RegisteredResources.count(r) > 0;
    return true;
}

// Under the node mutex: a device's registration, listing only the senders and receivers the
// registry holds, so that it never names one the registry does not know. complete: none was
// left out that a pass is still to register (one the registry refused, or gone, is not).
std::string RegistrationAccess::device_text(NMOS& node, RegistrationContext& ctx, const NMOSBaseResource& device,
                                            bool& complete) {
    Document doc(0x800009);
    Allocator& a = doc.GetAllocator();
    device.GetType(doc, a);
    Value data;
    device.Get(data, a);
    complete = true;
    for (const auto& member : {std::make_pair("senders", &NMOSSender::m_sType),
                               std::make_pair("receivers", &NMOSReceiver::m_sType)}) {
        auto list = data.FindMember(member.first);
        if (list == data.MemberEnd() || !list->value.IsArray()) continue;
        for (auto id = list->value.Begin(); id != list->value.End();) {
            NMOSBaseResource* r = id->IsString() ? find(node, *member.second, id->GetString()) : nullptr;
            if (r && node.m_RegisteredResources.count(r)) {
                ++id;
            } else {
                if (r && !ctx.refused.count(refused_key(r->GetType(), r->GetNMOSId(), r->GetVersion())))
                    complete = false;
                id = list->value.Erase(id);
            }
        }
    }
    rapidjson::ValueRef(doc).AddMemberRef("data", data, a);
    return rapidjson::ConstValueRef(doc).ToString();
}

// Under the node mutex: what one pass sends, in registration order, as identities only
// (each body is built just before it is sent, so the mutex is held for one body at a
// time). full: the node and the devices whatever their flag (a new connection).
std::vector<RegistrationAccess::pending_post> RegistrationAccess::build(NMOS& node, RegistrationContext& ctx,
                                                                        bool full) {
    std::vector<pending_post> posts;
    auto add = [&](NMOSBaseResource& r, bool always) {
        if (!r.IsAvailable()) return;
        if (!always && (r.GetRegistered() || node.m_RegistrationHeld.count(r.GetNMOSId()) ||
                        ctx.refused.count(refused_key(r.GetType(), r.GetNMOSId(), r.GetVersion()))))
            return;
        posts.push_back({r.GetType(), r.GetNMOSId(), always, std::string(), std::string()});
    };
    add(node.m_Self, full);
    // A device the registry does not hold goes before its sources, senders and receivers
    // (their parent), listing those it holds; every device goes (again) after them, listing
    // them once registered. A device sent complete before is skipped there (registered).
    for (const auto& d : node.m_Devices)
        if (!node.m_RegisteredResources.count(d.get())) add(*d, full);
    for (const NMOSCollectionBase* c : {static_cast<const NMOSCollectionBase*>(&node.m_Sources),
                                        static_cast<const NMOSCollectionBase*>(&node.m_Flows),
                                        static_cast<const NMOSCollectionBase*>(&node.m_Senders),
                                        static_cast<const NMOSCollectionBase*>(&node.m_Receivers)})
        for (NMOSBaseResource* r : c->GetUnregisteredResources()) add(*r, false);
    for (const auto& d : node.m_Devices) add(*d, full && node.m_RegisteredResources.count(d.get()));
    return posts;
}

// Under the node mutex: whether a pass would send anything (no bodies built).
bool RegistrationAccess::has_unregistered(NMOS& node, RegistrationContext& ctx) {
    auto waiting = [&ctx, &node](const NMOSBaseResource& r) {
        return r.IsAvailable() && !r.GetRegistered() && !node.m_RegistrationHeld.count(r.GetNMOSId()) &&
               !ctx.refused.count(refused_key(r.GetType(), r.GetNMOSId(), r.GetVersion()));
    };
    auto any = [&](const auto& collection) {
        for (const auto& r : collection)
            if (waiting(*r)) return true;
        return false;
    };
    return waiting(node.m_Self) || any(node.m_Devices) || any(node.m_Sources) || any(node.m_Flows) ||
           any(node.m_Senders) || any(node.m_Receivers);
}

// Under the node mutex: the registry lost the node or the device (its registration was
// answered 201 although it held it): everything below it is registered again, changed
// or not.
void RegistrationAccess::lost_below(NMOS& node, const std::string& type) {
    auto forget = [&node](NMOSBaseResource& r) {
        r.SetRegistered(false);
        node.m_RegisteredResources.erase(&r);
    };
    if (type == NMOSSelf::m_sType)
        for (const auto& d : node.m_Devices) forget(*d);
    for (const auto& r : node.m_Sources) forget(*r);
    for (const auto& r : node.m_Flows) forget(*r);
    for (const auto& r : node.m_Senders) forget(*r);
    for (const auto& r : node.m_Receivers) forget(*r);
}

// Under the node mutex, at the node's release: while the device is rebuilt in this
// process, what the registry holds goes to the next node instead of being withdrawn.
// False when there is nothing to hand over (then the withdrawal runs).
bool RegistrationAccess::hand_over(NMOS& node, RegistrationContext& ctx) {
    if (!device::bridge_rebuild_scope::active()) return false;
    auto h = std::make_unique<registration_handover>();
    h->mode = node.m_nMode;
    h->address = node.m_sAddress;
    h->search_domain = node.m_sSearchDomain;
    h->node_id = node.m_Self.GetNMOSId();
    h->held = ctx.inherited;  // not adopted yet: handed on as it came
    for (NMOSBaseResource* r : node.m_RegisteredResources)
        h->held.push_back({plural_target(r->GetType(), r->GetNMOSId()), r->GetVersion(),
                           r->GetRegistered() ? node.GetRegistrationText(*r) : std::string()});
    {
        std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
        h->owed = ctx.deletes_owed;
        for (const std::string& target : ctx.deletes_queued)
            if (std::find(h->owed.begin(), h->owed.end(), target) == h->owed.end()) h->owed.push_back(target);
    }
    children_first(h->owed);
    if (h->held.empty() || h->node_id.empty()) return false;
    RV_LOG(6, "NMOS: the registration (%zu resources) goes over to the node made again.\n", h->held.size());
    clear_flags(node);
    node.m_RegisteredResources.clear();
    node.m_bRegistryConnected = false;
    ctx.inherited.clear();
    new_generation(ctx);
    std::lock_guard<std::mutex> lock(handover_mutex);
    pending_handover = std::move(h);
    return true;
}

// Under the node mutex, at the start: a registration handed over for this node id and
// registry configuration is taken; the first request is then a heartbeat.
void RegistrationAccess::take_handover(NMOS& node, RegistrationContext& ctx) {
    std::unique_ptr<registration_handover> h;
    {
        std::lock_guard<std::mutex> lock(handover_mutex);
        h = std::move(pending_handover);
    }
    if (!h) return;
    if (h->mode != node.m_nMode || h->address != node.m_sAddress || h->search_domain != node.m_sSearchDomain ||
        h->node_id != node.m_Self.GetNMOSId()) {
        RV_LOG(6, "NMOS: the registration handed over is for another registry or node: not taken.\n");
        return;
    }
    ctx.inherited = std::move(h->held);
    {
        std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
        ctx.deletes_owed = std::move(h->owed);
    }
    ctx.probe_heartbeat = true;
}

// Under the node mutex, once the registry answered a heartbeat 200: what was handed
// over is taken (see RegistrationContext::inherited).
void RegistrationAccess::adopt_inherited(NMOS& node, RegistrationContext& ctx) {
    if (ctx.inherited.empty()) return;
    std::map<std::string, const InheritedRegistration*> by_target;
    for (const InheritedRegistration& i : ctx.inherited) by_target[i.target] = &i;
    auto adopt = [&](NMOSBaseResource& r) {
        if (!r.IsAvailable()) return;  // withheld: the registry's copy is withdrawn below
        auto it = by_target.find(plural_target(r.GetType(), r.GetNMOSId()));
        if (it == by_target.end()) return;
        const InheritedRegistration held = *it->second;
        by_target.erase(it);
        node.m_RegisteredResources.insert(&r);  // its deletion must reach the registry
        if (held.text.empty()) return;
        const std::string own = r.GetVersion();
        r.AdoptVersion(held.version);
        if (node.GetRegistrationText(r) == held.text)
            r.SetRegistered(true);
        else
            r.AdoptVersion(own);
    };
    adopt(node.m_Self);
    for (const auto& r : node.m_Devices) adopt(*r);
    for (const auto& r : node.m_Sources) adopt(*r);
    for (const auto& r : node.m_Flows) adopt(*r);
    for (const auto& r : node.m_Senders) adopt(*r);
    for (const auto& r : node.m_Receivers) adopt(*r);
    // Gone since the hand-over: withdrawn, children first.
    for (auto it = ctx.inherited.rbegin(); it != ctx.inherited.rend(); ++it)
        if (by_target.count(it->target)) owe_delete(ctx, it->target);
    ctx.inherited.clear();
}

std::string RegistrationAccess::plural_target(const std::string& type, const std::string& id) {
    return resource_target_slash + type + "s/" + id;
}

// Worker thread: one registration pass (see build). Stops at a node the registry
// refuses; a lost registry is retried after the back-off.
void RegistrationAccess::run_pass(const std::weak_ptr<NMOS>& weak, const std::shared_ptr<RegistrationContext>& ctx,
                                  unsigned generation, bool full) {
    std::vector<pending_post> posts;
    {
        std::shared_ptr<NMOS> node = weak.lock();
        if (!node) return;
        std::lock_guard<node_mutex> lock(node->m_Mutex);
        if (generation != ctx->generation || !node->m_bRegistryConnected) return;
        ctx->pass_queued = false;
        posts = build(*node, *ctx, full);
    }
    bool device_sent = false;
    bool device_result = false;
    bool lost = false;  // resources left out of posts are to be registered again
    for (pending_post& p : posts) {
        if (!send_due_heartbeat(weak, ctx, generation)) return;
        {
            std::shared_ptr<NMOS> node = weak.lock();
            if (!node) return;
            std::lock_guard<node_mutex> lock(node->m_Mutex);
            if (generation != ctx->generation) return;
            if (!fill(*node, *ctx, p)) continue;  // erased, or registered meanwhile
        }
        const answer a = exchange(*ctx, "POST", resource_target, &p.body);
        std::shared_ptr<NMOS> node = weak.lock();
        if (!node) return;
        if (!a.answered || server_error(a.status)) {
            if (!a.answered)
                RV_LOG(3, "NMOS registration server did not answer the registration of %s %s.\n",
                       p.type.c_str(), p.nmos_id.c_str());
            else
                RV_LOG(3, "NMOS registration server answered %d to the registration of %s %s.\n", a.status,
                       p.type.c_str(), p.nmos_id.c_str());
            {
                std::lock_guard<node_mutex> lock(node->m_Mutex);
                if (generation != ctx->generation) return;
                registry_failed(*node, ctx);
            }
            node->NotifyChanges();
            return;
        }
        if (p.type == NMOSSelf::m_sType && a.status == 200) {
            // A first registration answered 200: the registry still holds the node as
            // it was registered before. It is withdrawn with everything below it and
            // registered afresh.
            bool renew = false;
            {
                std::lock_guard<node_mutex> lock(node->m_Mutex);
                if (generation != ctx->generation) return;
                renew = !ctx->node_accepted && !ctx->node_renewed;
                if (renew) {
                    ctx->node_renewed = true;
                    clear_flags(*node);
                    node->m_RegisteredResources.clear();
                }
            }
            if (renew) {
                RV_LOG(6, "NMOS registration server held the node already: registered afresh.\n");
                node.reset();  // never across the exchanges
                const answer deleted = exchange(*ctx, "DELETE", plural_target(p.type, p.nmos_id), nullptr);
                if (!deleted.answered || server_error(deleted.status)) {
                    std::shared_ptr<NMOS> again = weak.lock();
                    if (!again) return;
                    std::lock_guard<node_mutex> lock(again->m_Mutex);
                    if (generation != ctx->generation) return;
                    registry_failed(*again, ctx);
                    return;
                }
                run_pass(weak, ctx, generation, true);
                return;
            }
        }
        bool withdraw = false;
        {
            std::lock_guard<node_mutex> lock(node->m_Mutex);
            const bool current = generation == ctx->generation;
            NMOSBaseResource* r = current ? find(*node, p.type, p.nmos_id) : nullptr;
            if (accepted(a.status)) {
                if (r) {
                    if (a.status == 201 && p.held &&
                        (p.type == NMOSSelf::m_sType || p.type == NMOSDevice::m_sType)) {
                        // The registry had lost it, and with it everything below: all of
                        // that is registered again, changed or not.
                        RV_LOG(6, "NMOS registration server had lost the %s: everything below it is "
                                  "registered again.\n", p.type.c_str());
                        lost_below(*node, p.type);
                        lost = true;
                    }
                    // Held by the registry now (its deletion must reach it), but
                    // registered only in the version sent.
                    node->m_RegisteredResources.insert(r);
                    if (r->GetVersion() == p.version && p.complete) r->SetRegistered(true);
                } else {
                    // Erased, or withdrawn by a restart, while the answer was on its way;
                    // a DELETE already queued for it (it was held before) says it once.
                    withdraw = (!current ? ctx->withdrawn_generation == generation : true) &&
                               !delete_pending(*ctx, plural_target(p.type, p.nmos_id));
                }
            } else {
                RV_LOG(3, "NMOS registration server answered %d to the registration of %s %s.\n", a.status,
                       p.type.c_str(), p.nmos_id.c_str());
                if (current && a.status >= 400 && a.status < 500)
                    ctx->refused.insert(refused_key(p.type, p.nmos_id, p.version));
            }
            if (!current && !withdraw) return;
            if (current && p.type == NMOSDevice::m_sType) {
                device_sent = true;
                device_result = accepted(a.status);
                node->m_RegistrationServer.registered = device_result;
            }
            if (current && p.type == NMOSSelf::m_sType && accepted(a.status) && !ctx->node_accepted) {
                // The registry expects heartbeats from the node's registration on.
                ctx->node_accepted = true;
                succeeded(*ctx);
                start_heartbeat(*node, ctx);
            }
            if (current && p.type == NMOSSelf::m_sType && !accepted(a.status)) {
                // Nothing can be registered under a node the registry refuses: a refusal
                // (4xx) is tried again after the back-off as a failure (5xx) is, and
                // another registry announced is tried first.
                node->m_bRegistryConnected = false;
                schedule_retry(*node, ctx);
                break;
            }
        }
        if (withdraw) {
            node.reset();
            send_delete(*ctx, plural_target(p.type, p.nmos_id));
            std::shared_ptr<NMOS> again = weak.lock();
            if (!again) return;
            std::lock_guard<node_mutex> lock(again->m_Mutex);
            if (generation != ctx->generation) return;
        }
    }
    std::shared_ptr<NMOS> node = weak.lock();
    if (!node) return;
    {
        std::lock_guard<node_mutex> lock(node->m_Mutex);
        if (generation != ctx->generation) return;
        // What this pass did not name (registered when it began) follows in the next.
        if (lost) node->RegisterUnregistered();
        if (!full && !device_sent) return;
    }
    node->NotifyChanges();
}

std::string NMOS::GetRegistrationText(const NMOSBaseResource& resource) const {
    Document doc(0x800009);
    Allocator& a = doc.GetAllocator();
    resource.GetType(doc, a);
    Value data;
    resource.Get(data, a);
    rapidjson::ValueRef(doc).AddMemberRef("data", data, a);
    return rapidjson::ConstValueRef(doc).ToString();
}

bool NMOS::Register() {
    std::lock_guard<node_mutex> lock(m_Mutex);
    if (!m_pRegistration || !m_bRegistryConnected) return false;
    std::shared_ptr<RegistrationContext> ctx = m_pRegistration;
    const unsigned generation = ctx->generation;
    std::weak_ptr<NMOS> weak = weak_from_this();
    ctx->worker->post([weak, ctx, generation]() { RegistrationAccess::run_pass(weak, ctx, generation, true); });
    return true;
}

void NMOS::RegisterUnregistered() {
    std::lock_guard<node_mutex> lock(m_Mutex);
    if (!m_pRegistration || !m_bRegistryConnected || m_pRegistration->pass_queued) return;
    std::shared_ptr<RegistrationContext> ctx = m_pRegistration;
    if (!RegistrationAccess::has_unregistered(*this, *ctx)) return;
    ctx->pass_queued = true;
    const unsigned generation = ctx->generation;
    std::weak_ptr<NMOS> weak = weak_from_this();
    ctx->worker->post([weak, ctx, generation]() { RegistrationAccess::run_pass(weak, ctx, generation, false); });
}

NMOS::registration_hold::registration_hold(NMOS& node, std::string nmos_id)
    : node_(node), nmos_id_(std::move(nmos_id)) {
    std::lock_guard<node_mutex> lock(node_.m_Mutex);
    ++node_.m_RegistrationHeld[nmos_id_];
}

NMOS::registration_hold::~registration_hold() {
    std::lock_guard<node_mutex> lock(node_.m_Mutex);
    const auto it = node_.m_RegistrationHeld.find(nmos_id_);
    if (it != node_.m_RegistrationHeld.end() && --it->second == 0) node_.m_RegistrationHeld.erase(it);
    try {
        node_.RegisterUnregistered();
    } catch (const std::exception& e) {
        // The next pass (at the latest the next heartbeat's) registers it.
        RV_LOG(3, "NMOS: registration after an activation not queued: %s\n", e.what());
    }
}

bool NMOS::RegisterResource(NMOSBaseResource* resource) {
    std::lock_guard<node_mutex> lock(m_Mutex);
    if (!resource || !m_pRegistration || !m_bRegistryConnected || !resource->IsAvailable()) return false;
    RegisterUnregistered();
    return true;
}

bool NMOS::RegisterResources(const NMOSResourceSet& resources) {
    std::lock_guard<node_mutex> lock(m_Mutex);
    if (resources.empty() || !m_pRegistration || !m_bRegistryConnected) return false;
    RegisterUnregistered();
    return true;
}

bool NMOS::UnregisterResource(NMOSBaseResource* resource) {
    std::lock_guard<node_mutex> lock(m_Mutex);
    if (!resource) return false;
    // Held by the registry when it accepted any version of it, even one changed since.
    const bool held = m_RegisteredResources.erase(resource) > 0 || resource->GetRegistered();
    resource->SetRegistered(false);
    if (!held || !m_pRegistration) return false;
    std::shared_ptr<RegistrationContext> ctx = m_pRegistration;
    const std::string target = RegistrationAccess::plural_target(resource->GetType(), resource->GetNMOSId());
    RegistrationAccess::delete_queued(*ctx, target);
    bool first;
    {
        std::lock_guard<std::mutex> batch_lock(ctx->deletes_mutex);
        first = ctx->deletes_batch.empty();
        ctx->deletes_batch.push_back(target);
    }
    if (!first) return true;
    // One job for what is erased under this hold of the node mutex (a source goes with its
    // flow and sender, erased parent first): it takes the mutex before it takes the batch,
    // so it has them all, and sends them children first, as the registry asks.
    std::weak_ptr<NMOS> weak = weak_from_this();
    ctx->worker->post([weak, ctx]() {
        std::vector<std::string> batch;
        {
            std::shared_ptr<NMOS> node = weak.lock();
            std::unique_lock<node_mutex> lock;
            if (node) lock = std::unique_lock<node_mutex>(node->m_Mutex);
            std::lock_guard<std::mutex> batch_lock(ctx->deletes_mutex);
            batch.swap(ctx->deletes_batch);
        }
        RegistrationAccess::children_first(batch);
        for (const std::string& target : batch) {
            RegistrationAccess::delete_done(*ctx, target);
            RegistrationAccess::send_delete(*ctx, target);
        }
    });
    return true;
}

unsigned NMOS::ResetRegistration() {
    std::shared_ptr<RegistrationContext> ctx;
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        ctx = m_pRegistration;
    }
    if (!ctx) return 0;
    // The client first, outside the mutex; it belongs to the worker thread.
    if (ctx->worker->on_worker_thread())
        RegistrationAccess::drop_client(*ctx);
    else
        ctx->worker->post([ctx]() { RegistrationAccess::drop_client(*ctx); });
    unsigned generation;
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        // Never a waiting stop: this may run inside the heartbeat's own cycle.
        if (m_pHeartbeatTimer) m_pHeartbeatTimer->cancel();
        RegistrationAccess::clear_flags(*this);
        m_RegisteredResources.clear();
        m_RegistrationServer.registered = false;
        m_bRegistryConnected = false;
        ctx->refused.clear();
        RegistrationAccess::forget_owed_deletes(*ctx);
        ctx->inherited.clear();
        RegistrationAccess::new_generation(*ctx);
        generation = ctx->generation;
    }
    NotifyChanges();
    return generation;
}

void NMOS::WithdrawOnStop() {
    std::shared_ptr<RegistrationContext> ctx;
    bool handed_over = false;
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        ctx = m_pRegistration;
        if (!ctx) return;
        handed_over = RegistrationAccess::hand_over(*this, *ctx);
    }
    if (!handed_over) WithdrawResources(ctx);
    // The node is ending: its registry thread ends with it (a job waiting on a registry gives
    // up at its next look), never after the program's own end. Once it and the client's loop
    // were joined, the client is this thread's: closed and let go of here, not left to a
    // close posted to a loop that may not have run it.
    if (ctx->worker->stop()) RegistrationAccess::release_client(*ctx);
}

void NMOS::WithdrawResources(const std::shared_ptr<RegistrationContext>& ctx) {
    std::vector<std::string> targets;
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        if (!m_bRegistryConnected) return;
        // Children first, the node last; nothing of this generation is sent after them. An
        // item made again while its update was on its way stands twice: one DELETE each.
        for (auto it = m_RegisteredResources.rbegin(); it != m_RegisteredResources.rend(); ++it) {
            std::string target = RegistrationAccess::plural_target((*it)->GetType(), (*it)->GetNMOSId());
            if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(std::move(target));
        }
        m_RegisteredResources.clear();
        ctx->withdrawn_generation = ctx->generation;
        RegistrationAccess::new_generation(*ctx);
        // Those the registry did not take earlier go first (children of resources still held).
        std::lock_guard<std::mutex> owed_lock(ctx->deletes_mutex);
        for (auto it = ctx->deletes_owed.rbegin(); it != ctx->deletes_owed.rend(); ++it)
            if (std::find(targets.begin(), targets.end(), *it) == targets.end()) targets.insert(targets.begin(), *it);
        ctx->deletes_owed.clear();
    }
    RegistrationAccess::children_first(targets);
    if (targets.empty()) return;
    for (const std::string& target : targets) RegistrationAccess::delete_queued(*ctx, target);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    ctx->worker->post([ctx, targets, done]() {
        bool gone = false;
        for (const std::string& target : targets) {
            RegistrationAccess::delete_done(*ctx, target);
            // A registry that does not answer one is taken for gone: the rest expire there.
            if (!gone)
                gone = !RegistrationAccess::exchange(*ctx, "DELETE", target, nullptr, limits::nmos_unregister_timeout)
                            .answered;
        }
        RegistrationAccess::drop_client(*ctx);
        done->set_value();
    });
    // Bounded: a job running on the worker (a registration waiting on its registry) may
    // hold the withdrawal up, never the stop.
    if (finished.wait_for(limits::nmos_unregister_total) != std::future_status::ready)
        RV_LOG(4, "NMOS: the registry did not take the withdrawal in time; it expires the node itself.\n");
}

void NMOS::StopRegistration(bool keep_items) {
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        if (m_pHeartbeatTimer) m_pHeartbeatTimer->cancel();
        if (std::shared_ptr<RegistrationContext> ctx = m_pRegistration) {
            // Children first, the node last, to the registry that held them, before any
            // traffic of the next start (the worker keeps this order).
            std::vector<std::string> sent;
            for (auto it = m_RegisteredResources.rbegin(); it != m_RegisteredResources.rend(); ++it) {
                const std::string target = RegistrationAccess::plural_target((*it)->GetType(), (*it)->GetNMOSId());
                if (std::find(sent.begin(), sent.end(), target) != sent.end()) continue;
                sent.push_back(target);
                RegistrationAccess::delete_queued(*ctx, target);
                ctx->worker->post([ctx, target]() {
                    RegistrationAccess::delete_done(*ctx, target);
                    if (!RegistrationAccess::exchange(*ctx, "DELETE", target, nullptr).answered)
                        RegistrationAccess::drop_client(*ctx);
                });
            }
            ctx->worker->post([ctx]() {
                RegistrationAccess::drop_client(*ctx);
                // Owed to the registry left: it expires them with the node.
                RegistrationAccess::forget_owed_deletes(*ctx);
            });
            ctx->withdrawn_generation = ctx->generation;
            RegistrationAccess::new_generation(*ctx);
            ctx->refused.clear();
            ctx->probe_heartbeat = false;
            ctx->unregister_first = false;
            ctx->inherited.clear();
            ctx->retry_delay = ctx->timing.retry_first;
        }
        RegistrationAccess::clear_flags(*this);
        m_RegisteredResources.clear();
        m_bRegistryConnected = false;
        m_RegistrationServer = RegistrationServerInformation();
        if (!keep_items) {
            m_Receivers.EraseAll();
            m_Senders.EraseAll();
            m_Flows.EraseAll();
            m_Sources.EraseAll();
        }
    }
    NotifyChanges();
}

}  // namespace NMOS
}  // namespace device
