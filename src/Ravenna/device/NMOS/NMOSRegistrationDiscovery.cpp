// Finding the registry and choosing one: a fixed address or a DNS-SD browse, the candidates
// ranked by priority, the fail-over to the next one and the back-off between tries. The
// registration pass and the exchanges stand apart; this decides only where they go.
// Threads and locks: see NMOSRegistration.h.
#include "Ravenna/device/NMOS/NMOSRegistrationInternal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <utility>

#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "boost_helpers/deadline_timer.h"
#include "httprtsp/io_service_helper.h"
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

// Under the node mutex.
std::shared_ptr<RegistrationContext> RegistrationAccess::context(NMOS& node) {
    if (!node.m_pRegistration) node.m_pRegistration = std::make_shared<RegistrationContext>();
    return node.m_pRegistration;
}

// Under the node mutex: a new connection after a delay that doubles up to its bound.
// A registry found by DNS-SD that failed is left for the next one announced; when none
// is left, the browse begins again.
void RegistrationAccess::schedule_retry(NMOS& node, const std::shared_ptr<RegistrationContext>& ctx) {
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
void RegistrationAccess::registry_failed(NMOS& node, const std::shared_ptr<RegistrationContext>& ctx) {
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
void RegistrationAccess::succeeded(RegistrationContext& ctx) { ctx.retry_delay = ctx.timing.retry_first; }

// Under the node mutex: the best announced registry that has not failed becomes the
// one in use. False when none is left.
bool RegistrationAccess::choose(NMOS& node, RegistrationContext& ctx) {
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
bool RegistrationAccess::fail_over(NMOS& node, const std::shared_ptr<RegistrationContext>& ctx) {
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
void RegistrationAccess::start_browse(NMOS& node, const std::shared_ptr<RegistrationContext>& ctx) {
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

void NMOS::StartRegistration() {
    if (!m_bEnable.load()) return;
    // Outside the node mutex: the device takes its own and publishes back into the node.
    m_Callback.bridge_publish_all(*this);
    bool notify = false;
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        // A node switched on before any state made its items has no id, address or port
        // yet: registered now it would go out empty. The state just asked for makes them
        // and starts the node (Start), which comes back here.
        if (!m_bItemsCreated.load()) {
            RV_LOG(6, "NMOS registration waits for the node's first state.\n");
            return;
        }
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
            RV_LOG_LIMITED(6,
                           "NMOS registration server %s not used: it does not offer the Registration API v1.2 over "
                           "HTTP without authorisation.\n",
                           name);
            ctx->candidates.erase(name);
            return;
        }
        if (!ctx->candidates.count(name) && ctx->candidates.size() >= registry_candidates_max) {
            RV_LOG_LIMITED(4, "NMOS registration server %s not kept: %zu are known already.\n", name,
                           ctx->candidates.size());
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
