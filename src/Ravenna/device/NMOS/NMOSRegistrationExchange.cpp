// Talking to the registry: the connection, one HTTP exchange on the worker thread, and the
// heartbeats that say whether the registry still holds the node (the periodic one, and the
// probe that opens a connection after a failure or a fail-over, with its 404/409 answers).
// Threads and locks: see NMOSRegistration.h.
#include "Ravenna/device/NMOS/NMOSRegistrationInternal.h"

#include <exception>
#include <future>
#include <utility>

#include "boost_helpers/deadline_timer.h"
#include "httprtsp/client.h"
#include "httprtsp/header.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace device {
namespace NMOS {

namespace limits = tools::limits;

namespace {

const char* const health_target = "/x-nmos/registration/v1.2/health/nodes/";

// The registry never sends requests on our connection; whatever arrives is dropped.
class ignore_requests : public httprtsp::request_handler_base {
public:
    void handle_request(std::shared_ptr<httprtsp::connection>, std::shared_ptr<const httprtsp::request>) override {}
};

}  // namespace

// Worker thread: one exchange with the registry on the current client. A kept
// connection that the registry closed meanwhile gets one more try on a new one.
// timeout zero: the context's request time-out.
RegistrationAccess::answer RegistrationAccess::exchange(RegistrationContext& ctx, const std::string& method,
                                                        const std::string& target, const std::string* body,
                                                        std::chrono::milliseconds timeout) {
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
void RegistrationAccess::close_on_its_loop(RegistrationContext& ctx, const std::shared_ptr<httprtsp::client>& client) {
    if (client) ctx.worker->loop()->post([client]() { client->disconnect(); });
}

void RegistrationAccess::drop_client(RegistrationContext& ctx) {
    close_on_its_loop(ctx, ctx.client);
    ctx.client.reset();
    ctx.requests_on_connection = 0;
}

// Once the worker and the client's loop were joined (registration_worker::stop): the
// client closes on the calling thread, since no other runs it any more.
void RegistrationAccess::release_client(RegistrationContext& ctx) {
    if (ctx.client) ctx.client->disconnect();
    ctx.client.reset();
    ctx.requests_on_connection = 0;
}

// Worker thread: connect, then the full registration.
void RegistrationAccess::run_connect(const std::weak_ptr<NMOS>& weak, const std::shared_ptr<RegistrationContext>& ctx,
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
bool RegistrationAccess::unregister_node(const std::weak_ptr<NMOS>& weak,
                                         const std::shared_ptr<RegistrationContext>& ctx, unsigned generation,
                                         const std::string& target) {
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
bool RegistrationAccess::probe_registry(const std::weak_ptr<NMOS>& weak,
                                        const std::shared_ptr<RegistrationContext>& ctx, unsigned generation,
                                        const std::string& target) {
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
bool RegistrationAccess::send_due_heartbeat(const std::weak_ptr<NMOS>& weak,
                                            const std::shared_ptr<RegistrationContext>& ctx, unsigned generation) {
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

// Under the node mutex. The timer is started on the node's pool: a timer (re)started
// from here would wait there for its previous cycle to end.
void RegistrationAccess::start_heartbeat(NMOS& node, const std::shared_ptr<RegistrationContext>& ctx) {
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
void RegistrationAccess::run_heartbeat(const std::weak_ptr<NMOS>& weak, const std::shared_ptr<RegistrationContext>& ctx,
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
            const unsigned reset = node->ResetRegistration();
            std::lock_guard<node_mutex> lock(node->m_Mutex);
            // The reset gave up the mutex: a stop or another registry chosen since then is
            // not undone by this answer from the registry left.
            if (reset != 0 && reset == ctx->generation && node->m_pRegistration == ctx) {
                // 404: the registry does not know the node (it restarted, or expired it).
                // 409: it holds the node otherwise; the node's DELETE comes first.
                ctx->probe_heartbeat = false;
                ctx->unregister_first = a.status == 409;
                node->ConnectAndRegister();
            }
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

}  // namespace NMOS
}  // namespace device
