// The node's registration client: finding the registry (DNS-SD or a fixed address),
// registering the node, its device and its session resources parents first, heartbeats,
// withdrawal. Threads and locks: see NMOSRegistration.h.
#include "Ravenna/device/NMOS/NMOSRegistration.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <utility>

#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "Ravenna/device/bridge_interface.h"
#include "boost_helpers/deadline_timer.h"
#include "device/fields.h"
#include "httprtsp/client.h"
#include "httprtsp/header.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "zeroconf/client.h"

namespace device {
namespace NMOS {

namespace limits = tools::limits;

namespace {

const char* const registry_type = "_nmos-register._tcp";
// After the first registry a browse finds, the node waits this long for the others
// announced before it chooses the one of lowest priority.
constexpr std::chrono::milliseconds registry_choice_wait{1000};
// Registries announced over DNS-SD kept as candidates; others announced meanwhile are ignored.
constexpr std::size_t registry_candidates_max = 16;
const char* const resource_target = "/x-nmos/registration/v1.2/resource";
const char* const resource_target_slash = "/x-nmos/registration/v1.2/resource/";
const char* const health_target = "/x-nmos/registration/v1.2/health/nodes/";

// The registry never sends requests on our connection; whatever arrives is dropped.
class ignore_requests : public httprtsp::request_handler_base {
public:
    void handle_request(std::shared_ptr<httprtsp::connection>, std::shared_ptr<const httprtsp::request>) override {}
};

// One request to the registry and its outcome.
struct answer {
    bool answered = false;
    int status = 0;
};

// A resource decided for registration: its identity, then (just before it is sent) its
// version and body.
struct pending_post {
    std::string type;
    std::string nmos_id;
    bool always;  // sent even when registered (the node and devices on a new connection)
    std::string version;
    std::string body;
    bool held = false;  // the registry accepted a version of it before
};

std::string refused_key(const std::string& type, const std::string& id, const std::string& version) {
    return type + "/" + id + "/" + version;
}

bool accepted(int status) { return status == 200 || status == 201; }

// A registry answer that asks the node to try again later or elsewhere.
bool server_error(int status) { return status >= 500 && status <= 599; }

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

RegistryTiming::RegistryTiming()
    : retry_first(limits::nmos_registry_retry_first),
      retry_max(limits::nmos_registry_retry_max),
      request_timeout(limits::nmos_registry_request_timeout) {}

RegistrationContext::RegistrationContext() : retry_delay(timing.retry_first) {}

bool RegistryUsable(const std::vector<std::string>& txt, int& priority) {
    std::map<std::string, std::string> records;
    for (const std::string& entry : txt) {
        const std::size_t equals = entry.find('=');
        std::string key = entry.substr(0, equals);
        // DNS-SD keys are case-insensitive; the first of a repeated key counts.
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        records.emplace(key, equals == std::string::npos ? std::string() : entry.substr(equals + 1));
    }
    const auto value = [&records](const char* key) -> const std::string* {
        auto it = records.find(key);
        return it == records.end() ? nullptr : &it->second;
    };
    const std::string* proto = value("api_proto");
    const std::string* versions = value("api_ver");
    const std::string* auth = value("api_auth");
    if (!proto || *proto != "http" || !versions) return false;
    if (auth && *auth != "false") return false;
    bool v12 = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = versions->find(',', start);
        if (versions->compare(start, comma == std::string::npos ? std::string::npos : comma - start, "v1.2") == 0)
            v12 = true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (!v12) return false;
    priority = std::numeric_limits<int>::max();
    if (const std::string* pri = value("pri")) {
        int parsed = 0;
        if (Utils::ParseInt32(*pri, parsed) && parsed >= 0) priority = parsed;
    }
    return true;
}

std::chrono::milliseconds JitteredDelay(std::chrono::milliseconds delay, std::mt19937& random) {
    if (delay.count() <= 1) return delay;
    const long long spread = delay.count() * limits::nmos_registry_retry_jitter_percent / 100;
    std::uniform_int_distribution<long long> draw(delay.count() - spread, delay.count());
    return std::chrono::milliseconds(draw(random));
}

FixedRegistryAddress ParseFixedRegistryAddress(const std::string& address) {
    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i < address.size()) {
        const std::size_t colon = address.find(':', i);
        const std::size_t end = colon == std::string::npos ? address.size() : colon;
        if (end > i) pieces.push_back(address.substr(i, end - i));
        if (colon == std::string::npos) break;
        i = colon + 1;
    }
    FixedRegistryAddress out;
    if (pieces.empty()) return out;
    unsigned char buffer[16];
    if (inet_pton(AF_INET6, pieces[0].c_str(), buffer) == 1 || inet_pton(AF_INET, pieces[0].c_str(), buffer) == 1)
        out.host = pieces[0];
    if (pieces.size() > 1) out.port = pieces[1];
    return out;
}

// The node's private side, for the registration client's own functions.
struct RegistrationAccess {
    // Under the node mutex.
    static std::shared_ptr<RegistrationContext> context(NMOS& node) {
        if (!node.m_pRegistration) node.m_pRegistration = std::make_shared<RegistrationContext>();
        return node.m_pRegistration;
    }

    // Under the node mutex: work decided before this point is dropped when it runs.
    static void new_generation(RegistrationContext& ctx) {
        ++ctx.generation;
        ctx.node_renewed = false;
        ctx.pass_queued = false;
        ctx.retry_queued = false;
        ctx.node_accepted = false;
        ctx.heartbeat_due = false;
    }

    // A DELETE about to be posted to the worker, and the same sent (or given up).
    static void delete_queued(RegistrationContext& ctx, const std::string& target) {
        std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
        ctx.deletes_queued.insert(target);
    }
    static void delete_done(RegistrationContext& ctx, const std::string& target) {
        std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
        auto it = ctx.deletes_queued.find(target);
        if (it != ctx.deletes_queued.end()) ctx.deletes_queued.erase(it);
    }
    static bool delete_pending(RegistrationContext& ctx, const std::string& target) {
        std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
        return ctx.deletes_queued.count(target) > 0;
    }
    static void owe_delete(RegistrationContext& ctx, const std::string& target) {
        std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
        if (std::find(ctx.deletes_owed.begin(), ctx.deletes_owed.end(), target) == ctx.deletes_owed.end())
            ctx.deletes_owed.push_back(target);
    }
    static void forget_owed_deletes(RegistrationContext& ctx) {
        std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
        ctx.deletes_owed.clear();
    }

    // Worker thread: one DELETE of a resource the registry held; one it did not take is
    // owed to it (see deletes_owed).
    static void send_delete(RegistrationContext& ctx, const std::string& target) {
        const answer a = exchange(ctx, "DELETE", target, nullptr);
        if (!a.answered || server_error(a.status)) owe_delete(ctx, target);
        if (!a.answered) drop_client(ctx);
    }

    // Worker thread, with the registry holding the node: the owed DELETEs first. False when
    // one failed again (the rest stay owed).
    static bool send_owed_deletes(RegistrationContext& ctx) {
        std::vector<std::string> owed;
        {
            std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
            owed.swap(ctx.deletes_owed);
        }
        for (std::size_t i = 0; i < owed.size(); ++i) {
            const answer a = exchange(ctx, "DELETE", owed[i], nullptr);
            if (a.answered && !server_error(a.status)) continue;
            std::lock_guard<std::mutex> lock(ctx.deletes_mutex);
            ctx.deletes_owed.insert(ctx.deletes_owed.begin(), owed.begin() + long(i), owed.end());
            return false;
        }
        return true;
    }

    static NMOSBaseResource* find(NMOS& node, const std::string& type, const std::string& id) {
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
    static void clear_flags(NMOS& node) {
        node.m_Self.SetRegistered(false);
        for (const auto& d : node.m_Devices) d->SetRegistered(false);
        for (const auto& r : node.m_Sources) r->SetRegistered(false);
        for (const auto& r : node.m_Flows) r->SetRegistered(false);
        for (const auto& r : node.m_Senders) r->SetRegistered(false);
        for (const auto& r : node.m_Receivers) r->SetRegistered(false);
    }

    // Under the node mutex: whether a resource is still to be sent, with its body filled in.
    static bool fill(NMOS& node, RegistrationContext& ctx, pending_post& p) {
        NMOSBaseResource* r = find(node, p.type, p.nmos_id);
        if (!r || !r->IsAvailable()) return false;
        if (!p.always && (r->GetRegistered() ||
                          ctx.refused.count(refused_key(r->GetType(), r->GetNMOSId(), r->GetVersion()))))
            return false;
        p.version = r->GetVersion();
        p.body = node.GetRegistrationText(*r);
        p.held = node.m_RegisteredResources.count(r) > 0;
        return true;
    }

    // Under the node mutex: what one pass sends, in registration order, as identities only
    // (each body is built just before it is sent, so the mutex is held for one body at a
    // time). full: the node and the devices whatever their flag (a new connection).
    static std::vector<pending_post> build(NMOS& node, RegistrationContext& ctx, bool full) {
        std::vector<pending_post> posts;
        auto add = [&](NMOSBaseResource& r, bool always) {
            if (!r.IsAvailable()) return;
            if (!always && (r.GetRegistered() ||
                            ctx.refused.count(refused_key(r.GetType(), r.GetNMOSId(), r.GetVersion()))))
                return;
            posts.push_back({r.GetType(), r.GetNMOSId(), always, std::string(), std::string()});
        };
        add(node.m_Self, full);
        for (const auto& d : node.m_Devices) add(*d, full);
        for (const NMOSCollectionBase* c : {static_cast<const NMOSCollectionBase*>(&node.m_Sources),
                                            static_cast<const NMOSCollectionBase*>(&node.m_Flows),
                                            static_cast<const NMOSCollectionBase*>(&node.m_Senders),
                                            static_cast<const NMOSCollectionBase*>(&node.m_Receivers)})
            for (NMOSBaseResource* r : c->GetUnregisteredResources()) add(*r, false);
        return posts;
    }

    // Under the node mutex: whether a pass would send anything (no bodies built).
    static bool has_unregistered(NMOS& node, RegistrationContext& ctx) {
        auto waiting = [&ctx](const NMOSBaseResource& r) {
            return r.IsAvailable() && !r.GetRegistered() &&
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

    // Under the node mutex: a new connection after a delay that doubles up to its bound.
    // A registry found by DNS-SD that failed is left for the next one announced; when none
    // is left, the browse begins again.
    static void schedule_retry(NMOS& node, const std::shared_ptr<RegistrationContext>& ctx) {
        if (ctx->retry_queued) return;
        ctx->retry_queued = true;
        const std::chrono::milliseconds delay = JitteredDelay(ctx->retry_delay, ctx->random);
        ctx->retry_delay = std::min(ctx->retry_delay * 2, std::max(ctx->timing.retry_max, ctx->timing.retry_first));
        if (ctx->browsing && !node.m_RegistrationServer.name.empty()) ctx->failed.insert(node.m_RegistrationServer.name);
        RV_LOG(6, "Try the NMOS registration server again in %lld ms.\n", static_cast<long long>(delay.count()));
        const unsigned generation = ctx->generation;
        std::weak_ptr<NMOS> weak = node.weak_from_this();
        ctx->worker->post_after(delay, [weak, ctx, generation]() {
            std::shared_ptr<NMOS> node = weak.lock();
            if (!node) return;
            bool notify = false;
            {
                std::lock_guard<node_mutex> lock(node->m_Mutex);
                if (generation != ctx->generation) return;
                ctx->retry_queued = false;
                if (!ctx->browsing) {
                    node->ConnectAndRegister();
                    return;
                }
                notify = fail_over(*node, ctx);
            }
            if (notify) node->NotifyChanges();
        });
    }

    // Under the node mutex, on the worker thread: the registry in use failed (a 5xx, no
    // answer, a refused connection). Nothing is withdrawn and nothing registered again
    // here: the heartbeat stops and, when the registry may hold the node, the next request
    // (to it or to the next one, after the back-off) is a heartbeat.
    static void registry_failed(NMOS& node, const std::shared_ptr<RegistrationContext>& ctx) {
        drop_client(*ctx);
        if (node.m_pHeartbeatTimer) node.m_pHeartbeatTimer->cancel();
        if (ctx->node_accepted || !node.m_RegisteredResources.empty()) ctx->probe_heartbeat = true;
        // Whatever was decided for this registry ends here (a pass, a due beat).
        new_generation(*ctx);
        node.m_bRegistryConnected = false;
        node.m_RegistrationServer.registered = false;
        schedule_retry(node, ctx);
    }

    // Under the node mutex: a registry answered well; the next failure waits the first delay.
    static void succeeded(RegistrationContext& ctx) { ctx.retry_delay = ctx.timing.retry_first; }

    // Under the node mutex: the registry lost the node or the device (its registration was
    // answered 201 although it held it): everything below it is registered again, changed
    // or not.
    static void lost_below(NMOS& node, const std::string& type) {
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
    static bool hand_over(NMOS& node, RegistrationContext& ctx) {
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
    static void take_handover(NMOS& node, RegistrationContext& ctx) {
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
    static void adopt_inherited(NMOS& node, RegistrationContext& ctx) {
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

    // Under the node mutex: the best announced registry that has not failed becomes the
    // one in use. False when none is left.
    static bool choose(NMOS& node, RegistrationContext& ctx) {
        const std::pair<const std::string, RegistryCandidate>* best = nullptr;
        for (const auto& entry : ctx.candidates) {
            if (ctx.failed.count(entry.first)) continue;
            const RegistryCandidate& c = entry.second;
            if (!best || c.priority < best->second.priority ||
                (c.priority == best->second.priority && c.tie_break < best->second.tie_break))
                best = &entry;
        }
        if (!best) return false;
        NMOS::RegistrationServerInformation& server = node.m_RegistrationServer;
        server = NMOS::RegistrationServerInformation();
        server.name = best->first;
        server.host = best->second.host;
        server.address = best->second.address;
        server.port = best->second.port;
        server.available = true;
        return true;
    }

    // Under the node mutex: the registry in use failed (browsing). The next announced one
    // is connected, all registrations afresh; with none left the browse begins again and
    // its first result is used. True when the registry information changed.
    static bool fail_over(NMOS& node, const std::shared_ptr<RegistrationContext>& ctx) {
        const std::string previous = node.m_RegistrationServer.name;
        if (choose(node, *ctx)) {
            if (node.m_RegistrationServer.name != previous) {
                RV_LOG(6, "Use NMOS registration server %s.\n", node.m_RegistrationServer.name.c_str());
                // Another registry may share what the last one held (a cluster): a heartbeat
                // asks it first (run_connect).
                ctx->probe_heartbeat = true;
                ctx->refused.clear();
            }
            node.ConnectAndRegister();
            return true;
        }
        RV_LOG(6, "No NMOS registration server left: browse again.\n");
        // The registrations stay: a registry that recovers may still hold them, and is asked
        // with a heartbeat first. The back-off goes on where it was.
        ctx->refused.clear();
        ctx->failed.clear();
        ctx->candidates.clear();
        node.m_RegistrationServer = NMOS::RegistrationServerInformation();
        node.m_bRegistryConnected = false;
        new_generation(*ctx);
        start_browse(node, ctx);
        return true;
    }

    // Under the node mutex: a new open browse for registries, replacing the one before.
    static void start_browse(NMOS& node, const std::shared_ptr<RegistrationContext>& ctx) {
        const unsigned generation = ++ctx->browse_generation;
        ctx->choice_queued = false;
        node.m_pBrowser.reset();
        if (!node.m_pZeroconf || !node.m_pStrand || !node.m_pIOPool) {
            RV_LOG(3, "No DNS-SD client to browse for a NMOS registration server.\n");
            return;
        }
        auto listener = std::make_shared<NMOSBrowserListener>(node.weak_from_this(), ctx, node.m_pStrand,
                                                              node.m_pIOPool->io_service_, generation);
        try {
            node.m_pBrowser = node.m_nMode == 2 ? node.m_pZeroconf->create_browser("", registry_type, "", listener, false)
                                                : node.m_pZeroconf->create_browser("", registry_type, node.m_sSearchDomain,
                                                                                   "", listener, false);
        } catch (const std::exception& e) {
            RV_LOG(3, "Browsing for a NMOS registration server failed: %s\n", e.what());
        }
    }

    // Worker thread: one exchange with the registry on the current client. A kept
    // connection that the registry closed meanwhile gets one more try on a new one.
    // timeout zero: the context's request time-out.
    static answer exchange(RegistrationContext& ctx, const std::string& method, const std::string& target,
                           const std::string* body, std::chrono::milliseconds timeout = {}) {
        if (timeout.count() <= 0) timeout = ctx.timing.request_timeout;
        auto req = std::make_shared<httprtsp::request>(method, target, "HTTP/1.1");
        req->add_header("Host", ctx.host_header);
        if (body) {
            req->add_header(httprtsp::header::content_type, "application/json");
            req->content(*body);
        } else if (method == "POST") {
            req->add_header(httprtsp::header::content_length, "0");
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!ctx.client) return {};
            auto done = std::make_shared<std::promise<std::shared_ptr<const httprtsp::reply>>>();
            std::future<std::shared_ptr<const httprtsp::reply>> result = done->get_future();
            try {
                ctx.client->issue_request_async(req, timeout,
                                                [done](std::shared_ptr<const httprtsp::reply> r) {
                                                    done->set_value(std::move(r));
                                                });
            } catch (const std::exception& e) {
                RV_LOG(3, "Registration request failed with error: %s.\n", e.what());
                return {};
            }
            // The client's own deadline answers first; this bound only guards the worker.
            const auto limit = std::chrono::steady_clock::now() + timeout + std::chrono::seconds(2);
            while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
                if (ctx.worker->stopping() || std::chrono::steady_clock::now() > limit) {
                    close_on_its_loop(ctx, ctx.client);
                    return {};
                }
            }
            std::shared_ptr<const httprtsp::reply> r = result.get();
            if (r) {
                ++ctx.requests_on_connection;
                return {true, r->status_code};
            }
            std::shared_ptr<httprtsp::connection> conn = ctx.client->get_connection();
            const bool closed = !conn || conn->closed();
            if (attempt > 0 || ctx.requests_on_connection == 0 || !closed) break;
            ctx.requests_on_connection = 0;
        }
        return {};
    }

    // Worker thread: the client is gone (no answer, a reset, a withdrawal).
    // The client's socket belongs to its loop's thread, which may be in the middle of its
    // connect: the close goes there. A loop already stopped closes it with the client.
    static void close_on_its_loop(RegistrationContext& ctx, const std::shared_ptr<httprtsp::client>& client) {
        if (client) ctx.worker->loop()->post([client]() { client->disconnect(); });
    }

    static void drop_client(RegistrationContext& ctx) {
        close_on_its_loop(ctx, ctx.client);
        ctx.client.reset();
        ctx.requests_on_connection = 0;
    }

    static std::string plural_target(const std::string& type, const std::string& id) {
        return resource_target_slash + type + "s/" + id;
    }

    // Worker thread: connect, then the full registration.
    static void run_connect(const std::weak_ptr<NMOS>& weak, const std::shared_ptr<RegistrationContext>& ctx,
                            unsigned generation, const std::string& host, const std::string& port) {
        {
            std::shared_ptr<NMOS> node = weak.lock();
            if (!node) return;
            std::lock_guard<node_mutex> lock(node->m_Mutex);
            if (generation != ctx->generation) return;
        }
        drop_client(*ctx);
        const bool v6 = host.find(':') != std::string::npos;
        ctx->host_header = (v6 ? "[" + host + "]" : host) + ":" + port;
        auto client = std::make_shared<httprtsp::client>(host, port, std::make_shared<ignore_requests>(),
                                                         ctx->worker->loop(), 0);
        auto done = std::make_shared<std::promise<boost::system::error_code>>();
        std::future<boost::system::error_code> result = done->get_future();
        client->connect_async([done](const boost::system::error_code& ec) { done->set_value(ec); });
        bool connected = false;
        const auto limit = std::chrono::steady_clock::now() + limits::nmos_registry_connect_timeout;
        for (;;) {
            if (result.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) {
                connected = !result.get();
                break;
            }
            if (ctx->worker->stopping() || std::chrono::steady_clock::now() > limit) break;
        }
        std::shared_ptr<NMOS> node = weak.lock();
        if (!connected) {
            close_on_its_loop(*ctx, client);
            RV_LOG(3, "Could not connect to NMOS registration server.\n");
            if (!node) return;
            std::lock_guard<node_mutex> lock(node->m_Mutex);
            if (generation == ctx->generation) schedule_retry(*node, ctx);
            return;
        }
        ctx->client = std::move(client);
        if (!node) return;
        std::string probe, withdraw;
        {
            std::lock_guard<node_mutex> lock(node->m_Mutex);
            if (generation != ctx->generation) return;
            node->m_bRegistryConnected = true;
            if (ctx->unregister_first)
                withdraw = plural_target(NMOSSelf::m_sType, node->m_Self.GetNMOSId());
            else if (ctx->probe_heartbeat)
                probe = health_target + node->m_Self.GetNMOSId();
        }
        node.reset();  // never across the exchanges
        if (!withdraw.empty() && !unregister_node(weak, ctx, generation, withdraw)) return;
        if (!probe.empty() && probe_registry(weak, ctx, generation, probe)) return;
        run_pass(weak, ctx, generation, true);
    }

    // Worker thread, after a heartbeat answered 409: the node's own DELETE (its children go
    // with it) before anything is registered again. False when the registry did not answer
    // (retried after the back-off) or the registration moved on meanwhile.
    static bool unregister_node(const std::weak_ptr<NMOS>& weak, const std::shared_ptr<RegistrationContext>& ctx,
                                unsigned generation, const std::string& target) {
        const answer a = exchange(*ctx, "DELETE", target, nullptr);
        std::shared_ptr<NMOS> node = weak.lock();
        if (!node) return false;
        std::lock_guard<node_mutex> lock(node->m_Mutex);
        if (generation != ctx->generation) return false;
        if (!a.answered || server_error(a.status)) {
            registry_failed(*node, ctx);
            return false;
        }
        ctx->unregister_first = false;
        ctx->probe_heartbeat = false;
        return true;
    }

    // Worker thread, after a failure or a fail-over: a heartbeat to the registry now in
    // use. True when it decided the rest: a registry that knows the node (200) keeps its
    // registrations and takes heartbeats, only what changed is sent; one that fails or does
    // not answer is tried again after the back-off; 409 withdraws the node first. False
    // when the node is to be registered afresh (404: it holds nothing of the node).
    static bool probe_registry(const std::weak_ptr<NMOS>& weak, const std::shared_ptr<RegistrationContext>& ctx,
                               unsigned generation, const std::string& target) {
        const answer a = exchange(*ctx, "POST", target, nullptr);
        bool notify = false;
        std::string withdraw;
        {
            std::shared_ptr<NMOS> node = weak.lock();
            if (!node) return true;
            std::lock_guard<node_mutex> lock(node->m_Mutex);
            if (generation != ctx->generation) return true;
            if (a.answered && a.status == 404) {
                ctx->probe_heartbeat = false;
                ctx->inherited.clear();
                forget_owed_deletes(*ctx);
                clear_flags(*node);
                node->m_RegisteredResources.clear();
                return false;
            }
            if (a.answered && a.status == 409) {
                RV_LOG(6, "NMOS registration server answered 409 to the heartbeat: the node is registered afresh.\n");
                ctx->unregister_first = true;
                ctx->inherited.clear();
                forget_owed_deletes(*ctx);
                clear_flags(*node);
                node->m_RegisteredResources.clear();
                withdraw = plural_target(NMOSSelf::m_sType, node->m_Self.GetNMOSId());
            } else if (!a.answered || a.status != 200) {
                RV_LOG(3, "NMOS registration server answered %d to the heartbeat: tried again later.\n",
                       a.answered ? a.status : 0);
                registry_failed(*node, ctx);
                return true;
            }
        }
        if (!withdraw.empty()) return !unregister_node(weak, ctx, generation, withdraw);
        {
            std::shared_ptr<NMOS> node = weak.lock();
            if (!node) return true;
            std::lock_guard<node_mutex> lock(node->m_Mutex);
            if (generation != ctx->generation) return true;
            RV_LOG(6, "NMOS registration server knows the node already: its registrations are kept.\n");
            ctx->probe_heartbeat = false;
            ctx->node_accepted = true;
            succeeded(*ctx);
            adopt_inherited(*node, *ctx);
            bool device_held = false;
            for (const auto& d : node->m_Devices) device_held = device_held || node->m_RegisteredResources.count(d.get());
            if (node->m_RegistrationServer.registered != device_held) notify = true;
            node->m_RegistrationServer.registered = device_held;
            start_heartbeat(*node, ctx);
            // Queued behind this job: the owed DELETEs below go first.
            node->RegisterUnregistered();
        }
        if (!send_owed_deletes(*ctx)) {
            std::shared_ptr<NMOS> node = weak.lock();
            if (!node) return true;
            std::lock_guard<node_mutex> lock(node->m_Mutex);
            if (generation == ctx->generation) registry_failed(*node, ctx);
            notify = true;
        }
        if (notify)
            if (std::shared_ptr<NMOS> node = weak.lock()) node->NotifyChanges();
        return true;
    }

    // Worker thread: sends a heartbeat that fell due while a pass runs. False when the
    // pass is to end (the node gone, or the heartbeat failed and reset the registration).
    static bool send_due_heartbeat(const std::weak_ptr<NMOS>& weak, const std::shared_ptr<RegistrationContext>& ctx,
                                   unsigned generation) {
        {
            std::shared_ptr<NMOS> node = weak.lock();
            if (!node) return false;
            std::lock_guard<node_mutex> lock(node->m_Mutex);
            if (generation != ctx->generation) return false;
            if (!ctx->heartbeat_due) return true;
            ctx->heartbeat_due = false;
        }
        run_heartbeat(weak, ctx, generation);
        std::shared_ptr<NMOS> node = weak.lock();
        if (!node) return false;
        std::lock_guard<node_mutex> lock(node->m_Mutex);
        return generation == ctx->generation;
    }

    // Worker thread: one registration pass (see build). Stops at a node the registry
    // refuses; a lost registry is retried after the back-off.
    static void run_pass(const std::weak_ptr<NMOS>& weak, const std::shared_ptr<RegistrationContext>& ctx,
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
                        if (r->GetVersion() == p.version) r->SetRegistered(true);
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

    // Under the node mutex. The timer is started on the node's pool: a timer (re)started
    // from here would wait there for its previous cycle to end.
    static void start_heartbeat(NMOS& node, const std::shared_ptr<RegistrationContext>& ctx) {
        if (!node.m_pIOPool || !node.m_pHeartbeatTimer) return;
        std::weak_ptr<NMOS> weak = node.weak_from_this();
        const unsigned generation = ctx->generation;
        node.m_pIOPool->io_service_->post([weak, ctx, generation]() {
            std::shared_ptr<NMOS> node = weak.lock();
            if (!node) return;
            boost_helper::deadline_timer* timer = nullptr;
            {
                std::lock_guard<node_mutex> lock(node->m_Mutex);
                // Still the same registration: a reset since then has ended it for good.
                if (generation != ctx->generation || !ctx->node_accepted) return;
                timer = node->m_pHeartbeatTimer.get();
            }
            if (!timer) return;
            timer->start(
                [weak]() {
                    if (std::shared_ptr<NMOS> n = weak.lock()) n->Heartbeat();
                },
                limits::nmos_heartbeat_period_ms);
        });
    }

    // Worker thread: one heartbeat. 200 keeps the registration; 404 (the registry forgot
    // the node) registers everything again at once; 409 withdraws the node and registers it
    // afresh; a failure (5xx, no answer, any other answer) leaves every registration as it
    // is and asks again with a heartbeat after the back-off (registry_failed).
    static void run_heartbeat(const std::weak_ptr<NMOS>& weak, const std::shared_ptr<RegistrationContext>& ctx,
                              unsigned generation) {
        std::string target;
        {
            std::shared_ptr<NMOS> node = weak.lock();
            if (!node) return;
            std::lock_guard<node_mutex> lock(node->m_Mutex);
            if (generation != ctx->generation || !ctx->node_accepted) return;
            target = health_target + node->m_Self.GetNMOSId();
        }
        answer a;
        try {
            a = exchange(*ctx, "POST", target, nullptr);
        } catch (const std::exception&) {
            RV_LOG(3, "NMOS Heartbeat, exception\n");
        }
        std::shared_ptr<NMOS> node = weak.lock();
        if (!node) return;
        if (!a.answered || a.status != 200) {
            RV_LOG(3, "Heartbeat, something went wrong\n");
            bool current;
            {
                std::lock_guard<node_mutex> lock(node->m_Mutex);
                current = generation == ctx->generation;
            }
            if (current && a.answered && (a.status == 404 || a.status == 409)) {
                node->ResetRegistration();
                std::lock_guard<node_mutex> lock(node->m_Mutex);
                // 404: the registry does not know the node (it restarted, or expired it).
                // 409: it holds the node otherwise; the node's DELETE comes first.
                ctx->probe_heartbeat = false;
                ctx->unregister_first = a.status == 409;
                node->ConnectAndRegister();
            } else if (current) {
                {
                    std::lock_guard<node_mutex> lock(node->m_Mutex);
                    if (generation == ctx->generation) registry_failed(*node, ctx);
                }
                node->NotifyChanges();
            }
        } else {
            {
                std::lock_guard<node_mutex> lock(node->m_Mutex);
                if (generation == ctx->generation) succeeded(*ctx);
            }
            node.reset();  // never across the exchanges
            const bool sent = send_owed_deletes(*ctx);
            node = weak.lock();
            if (!node) return;
            if (!sent) {
                {
                    std::lock_guard<node_mutex> lock(node->m_Mutex);
                    if (generation == ctx->generation) registry_failed(*node, ctx);
                }
                node->NotifyChanges();
            }
        }
        node->UpdateSourceItems();
        node->RegisterUnregistered();
    }
};

void SetRegistryTiming(NMOS& node, const RegistryTiming& timing) {
    std::lock_guard<node_mutex> lock(node.GetMutex());
    std::shared_ptr<RegistrationContext> ctx = RegistrationAccess::context(node);
    ctx->timing = timing;
    ctx->retry_delay = timing.retry_first;
}

// --- listener ------------------------------------------------------------------------------------

NMOSBrowserListener::NMOSBrowserListener(std::weak_ptr<NMOS> node, std::shared_ptr<RegistrationContext> context,
                                         std::weak_ptr<boost::asio::io_service::strand> strand,
                                         std::weak_ptr<boost::asio::io_service> loop, unsigned generation)
    : node_(std::move(node)),
      context_(std::move(context)),
      strand_(std::move(strand)),
      loop_(std::move(loop)),
      generation_(generation) {}

template <class F>
void NMOSBrowserListener::post(F task) {
    std::shared_ptr<boost::asio::io_service> loop = loop_.lock();
    std::shared_ptr<boost::asio::io_service::strand> strand = strand_.lock();
    if (!loop || !strand) return;
    std::weak_ptr<NMOS> weak = node_;
    std::shared_ptr<RegistrationContext> ctx = context_;
    const unsigned generation = generation_;
    strand->post([weak, ctx, generation, task = std::move(task)]() {
        std::shared_ptr<NMOS> node = weak.lock();
        if (!node) return;
        {
            std::lock_guard<node_mutex> lock(node->GetMutex());
            if (generation != ctx->browse_generation) return;  // a replaced browse
        }
        task(*node);
    });
}

void NMOSBrowserListener::resolved(int interface, const char* name, const char* type, const char* host,
                                   const char* address, unsigned short port, const std::vector<std::string>& txt) {
    post([interface, n = std::string(name ? name : ""), t = std::string(type ? type : ""),
          h = std::string(host ? host : ""), a = std::string(address ? address : ""), port, txt](NMOS& node) {
        node.resolved(interface, n.c_str(), t.c_str(), h.c_str(), a.c_str(), port, txt);
    });
}

void NMOSBrowserListener::removed(int interface, const char* name, const char* type) {
    post([interface, n = std::string(name ? name : ""), t = std::string(type ? type : "")](NMOS& node) {
        node.removed(interface, n.c_str(), t.c_str());
    });
}

// --- the node's operations -------------------------------------------------------------------

std::string NMOS::GetRegistrationText(const NMOSBaseResource& resource) const {
    Document doc(0x800009);
    Allocator& a = doc.GetAllocator();
    resource.GetType(doc, a);
    Value data;
    resource.Get(data, a);
    rapidjson::ValueRef(doc).AddMemberRef("data", data, a);
    return rapidjson::ConstValueRef(doc).ToString();
}

void NMOS::StartRegistration() {
    if (!m_bEnable.load()) return;
    // Outside the node mutex: the device takes its own and publishes back into the node.
    m_Callback.bridge_publish_all(*this);
    bool notify = false;
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        std::shared_ptr<RegistrationContext> ctx = RegistrationAccess::context(*this);
        RegistrationAccess::take_handover(*this, *ctx);
        const bool browse_domain = m_nMode == 1 && !m_sSearchDomain.empty();
        ctx->browsing = m_nMode == 2 || browse_domain;
        if (ctx->browsing) {
            if (m_nMode == 2)
                RV_LOG(6, "Use mDNS to browse for a NMOS registration server.\n");
            else
                RV_LOG(6, "Use search domain \"%s\" to browse for a NMOS registration server.\n",
                       m_sSearchDomain.c_str());
            ctx->candidates.clear();
            ctx->failed.clear();
            RegistrationAccess::start_browse(*this, ctx);
        } else {
            const FixedRegistryAddress fixed = ParseFixedRegistryAddress(m_sAddress);
            if (!fixed.host.empty()) {
                // A configured registry is known as a found one is: its address, the port
                // used, and available (it is the one in use) for as long as it is configured.
                m_RegistrationServer.host = fixed.host;
                m_RegistrationServer.address = fixed.host;
                m_RegistrationServer.port = fixed.port.empty() ? limits::nmos_registry_default_port : fixed.port;
                m_RegistrationServer.available = true;
            }
            notify = true;
            if (!fixed.host.empty()) {
                RV_LOG(6, "Use %s as NMOS registration server.\n", fixed.host.c_str());
                ConnectAndRegister();
            }
        }
    }
    if (notify) NotifyChanges();
}

void NMOS::ConnectAndRegister() {
    std::lock_guard<node_mutex> lock(m_Mutex);
    std::shared_ptr<RegistrationContext> ctx = RegistrationAccess::context(*this);
    // The resolved address, never the announced host name: the host may have no way to
    // resolve names over multicast DNS.
    const std::string host = m_RegistrationServer.address.empty() ? m_RegistrationServer.host : m_RegistrationServer.address;
    const std::string port = m_RegistrationServer.port.empty() ? limits::nmos_registry_default_port : m_RegistrationServer.port;
    if (host.empty()) return;
    RegistrationAccess::new_generation(*ctx);
    m_bRegistryConnected = false;
    const unsigned generation = ctx->generation;
    std::weak_ptr<NMOS> weak = weak_from_this();
    ctx->worker->post([weak, ctx, generation, host, port]() {
        RegistrationAccess::run_connect(weak, ctx, generation, host, port);
    });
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
    ctx->worker->post([ctx, target]() {
        RegistrationAccess::delete_done(*ctx, target);
        RegistrationAccess::send_delete(*ctx, target);
    });
    return true;
}

void NMOS::Heartbeat() {
    std::lock_guard<node_mutex> lock(m_Mutex);
    if (!m_pRegistration || m_pRegistration->heartbeat_due) return;
    std::shared_ptr<RegistrationContext> ctx = m_pRegistration;
    ctx->heartbeat_due = true;
    const unsigned generation = ctx->generation;
    std::weak_ptr<NMOS> weak = weak_from_this();
    // Sent by this job, or earlier by a registration pass that runs meanwhile.
    ctx->worker->post([weak, ctx, generation]() {
        {
            std::shared_ptr<NMOS> node = weak.lock();
            if (!node) return;
            std::lock_guard<node_mutex> lock(node->m_Mutex);
            if (generation != ctx->generation || !ctx->heartbeat_due) return;
            ctx->heartbeat_due = false;
        }
        RegistrationAccess::run_heartbeat(weak, ctx, generation);
    });
}

void NMOS::ResetRegistration() {
    std::shared_ptr<RegistrationContext> ctx;
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        ctx = m_pRegistration;
    }
    if (!ctx) return;
    // The client first, outside the mutex; it belongs to the worker thread.
    if (ctx->worker->on_worker_thread())
        RegistrationAccess::drop_client(*ctx);
    else
        ctx->worker->post([ctx]() { RegistrationAccess::drop_client(*ctx); });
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
    }
    NotifyChanges();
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
    // up at its next look), never after the program's own end.
    ctx->worker->stop();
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

void NMOS::resolved(int, const char* name, const char*, const char* host, const char* address, unsigned short port,
                    const std::vector<std::string>& txt) {
    bool notify = false;
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        // A browse left running while the node is off reports nothing to it.
        if (!m_bEnable.load()) return;
        std::shared_ptr<RegistrationContext> ctx = RegistrationAccess::context(*this);
        if (!ctx->browsing) return;
        RegistryCandidate candidate;
        if (!RegistryUsable(txt, candidate.priority)) {
            RV_LOG(6, "NMOS registration server %s not used: it does not offer the Registration API v1.2 over "
                      "HTTP without authorisation.\n", name);
            ctx->candidates.erase(name);
            return;
        }
        if (!ctx->candidates.count(name) && ctx->candidates.size() >= registry_candidates_max) {
            RV_LOG(4, "NMOS registration server %s not kept: %zu are known already.\n", name, ctx->candidates.size());
            return;
        }
        char port_text[8];
        std::snprintf(port_text, sizeof port_text, "%d", int(port));
        candidate.host = host;
        candidate.address = address;
        candidate.port = port_text;
        candidate.tie_break = unsigned(ctx->random());
        ctx->candidates[name] = candidate;
        if (m_RegistrationServer.name.empty()) {
            // The first found need not be the best: the others announced are found within
            // moments, then the one of lowest priority is used.
            if (ctx->choice_queued || ctx->retry_queued) return;
            RV_LOG(6, "resolved some NMOS registration server.\n");
            ctx->choice_queued = true;
            const unsigned browse = ctx->browse_generation;
            std::weak_ptr<NMOS> weak = weak_from_this();
            ctx->worker->post_after(registry_choice_wait, [weak, ctx, browse]() {
                std::shared_ptr<NMOS> node = weak.lock();
                if (!node) return;
                {
                    std::lock_guard<node_mutex> lock(node->m_Mutex);
                    if (browse != ctx->browse_generation || !ctx->choice_queued) return;
                    ctx->choice_queued = false;
                    if (!node->m_RegistrationServer.name.empty() || !RegistrationAccess::choose(*node, *ctx)) return;
                    RV_LOG(6, "Use NMOS registration server %s.\n", node->m_RegistrationServer.name.c_str());
                    node->ConnectAndRegister();
                }
                node->NotifyChanges();
            });
        } else if (m_RegistrationServer.name == name && !m_RegistrationServer.available) {
            RV_LOG(6, "resolved NMOS registration server %s.\n", m_RegistrationServer.name.c_str());
            // A registry announced again may have moved (a restart on another port).
            m_RegistrationServer.host = host;
            m_RegistrationServer.address = address;
            m_RegistrationServer.port = port_text;
            m_RegistrationServer.available = true;
            ctx->failed.erase(name);
            notify = true;
            ConnectAndRegister();
        }
    }
    if (notify) NotifyChanges();
}

void NMOS::removed(int, const char* name, const char*) {
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        if (m_pRegistration) m_pRegistration->candidates.erase(name);
        if (m_RegistrationServer.name.empty() || m_RegistrationServer.name != name) return;
        m_RegistrationServer.available = false;
    }
    NotifyChanges();
}

}  // namespace NMOS
}  // namespace device
