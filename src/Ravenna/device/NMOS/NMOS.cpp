// The node's life cycle and the work on its own pool: creation and the owner's release,
// the pool with its strands and timers, the API server, and the timers of scheduled IS-05
// activations. The configuration and the publication intake only post to what is made here.
#include "Ravenna/device/NMOS/NMOS.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "Ravenna/device/NMOS/NMOSApi.h"
#include "Ravenna/device/NMOS/NMOSTime.h"
#include "Ravenna/device/NMOS/NMOSInternal.h"
#include "boost_helpers/deadline_timer.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace device {
namespace NMOS {

namespace node_detail {
thread_local const NMOS* t_pool_node = nullptr;
}  // namespace node_detail

namespace {

using node_detail::pool_mark;
using node_detail::t_pool_node;

// The route "/" of the node's router. It holds the node weakly: the router belongs to the
// node, so a strong reference would keep the node alive for ever.
class NMOSServerRequest : public httprtsp::request_handler_base {
public:
    explicit NMOSServerRequest(std::weak_ptr<NMOS> node) : node_(std::move(node)) {}
    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request) override {
        if (std::shared_ptr<NMOS> node = node_.lock()) {
            pool_mark mark(node.get());
            node->handle_request(std::move(connection), std::move(request));
        }
    }
    std::shared_ptr<httprtsp::reply> refusal(const httprtsp::request& head, int status) override {
        return NMOSApi::Refusal(head, status);
    }

private:
    std::weak_ptr<NMOS> node_;
};

}  // namespace

// --- node_mutex ------------------------------------------------------------------------

void node_mutex::lock() {
    mutex_.lock();
    if (depth_++ == 0) owner_.store(std::this_thread::get_id());
}

bool node_mutex::try_lock() {
    if (!mutex_.try_lock()) return false;
    if (depth_++ == 0) owner_.store(std::this_thread::get_id());
    return true;
}

void node_mutex::unlock() {
    if (--depth_ == 0) owner_.store(std::thread::id());
    mutex_.unlock();
}

// --- creation ----------------------------------------------------------------------------

std::shared_ptr<device::bridge_interface> NMOS::create(device::bridge_callback& callback) {
    // Posted work and requests hold the node through weak references and keep it while
    // they run, so the last of those references may go on a pool thread, where the
    // destructor could not join the pool. The owner therefore gets a handle of its own:
    // its release ends the node's timers and pool first (running work finishes, the
    // threads are joined), so the node is then deleted on the owner's thread.
    std::shared_ptr<NMOS> node = std::make_shared<NMOS>(callback);
    NMOS* raw = node.get();
    return std::shared_ptr<NMOS>(raw, [node](NMOS*) mutable {
        node->OwnerReleased();
        node.reset();
    });
}

const bool NMOS::FactoryRegister = device::bridge_interface_factory::register_creation_function("NMOS", NMOS::create);

NMOS::NMOS(device::bridge_callback& callback)
    : m_Callback(callback),
      m_pZeroconf(callback.get_zeroconf()),
      m_Self(callback.get_host_information()),
      m_Devices(m_Self),
      m_Senders(m_Self),
      m_Sources(m_Self),
      m_Receivers(m_Self),
      m_Flows(m_Self) {
    RV_LOG(6, "NMOS was created\n");
    m_sFoundSearchDomain = GetSearchDomain();
}

NMOS::~NMOS() { destroy(); }

void NMOS::OwnerReleased() {
    // On a pool thread (an owner that lets go from inside the node's own work) nothing can
    // be joined here; the destructor's fallback stops the pool from another thread.
    if (t_pool_node == this) return;
    // The registry hears of the stop instead of keeping a ghost node until it expires.
    WithdrawOnStop();
    boost_helper::deadline_timer* source_timer = nullptr;
    boost_helper::deadline_timer* heartbeat_timer = nullptr;
    std::shared_ptr<httprtsp::io_service_helper> pool;
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        m_bReleased.store(true);
        source_timer = m_pSourceItemsTimer.get();
        heartbeat_timer = m_pHeartbeatTimer.get();
        pool = m_pIOPool;
    }
    // Outside the node mutex: a tick that runs takes it, and stop waits for that tick.
    // The timers and the pool stay in place (pool threads read them until joined);
    // destroy releases them.
    if (source_timer) source_timer->stop();
    if (heartbeat_timer) heartbeat_timer->stop();
    if (pool) {
        try {
            pool->stop();
        } catch (...) {
            RV_LOG(3, "unhandled exception while destroy: httprtsp::io_service_helper stop\n");
        }
    }
}

void NMOS::destroy() {
    // A node deleted without its owner's release (made outside create) withdraws here; after
    // a release there is nothing left to withdraw. Never waited for on one of its own threads.
    if (t_pool_node != this) WithdrawOnStop();
    {
        // The timers go before the pool that runs them.
        std::lock_guard<node_mutex> lock(m_Mutex);
        m_ScheduledActivations.clear();
    }
    std::unique_ptr<boost_helper::deadline_timer> source_timer = std::move(m_pSourceItemsTimer);
    std::unique_ptr<boost_helper::deadline_timer> heartbeat_timer = std::move(m_pHeartbeatTimer);
    std::shared_ptr<httprtsp::io_service_helper> pool = std::move(m_pIOPool);
    if (t_pool_node == this && pool) {
        // Released on one of our own threads: a timer cannot stop from its own callback
        // and the pool cannot join itself. Another thread ends both; posted work finds the
        // node gone through its weak reference.
        std::thread([source_timer = std::shared_ptr<boost_helper::deadline_timer>(std::move(source_timer)),
                     heartbeat_timer = std::shared_ptr<boost_helper::deadline_timer>(std::move(heartbeat_timer)),
                     pool]() {
            source_timer->stop();
            heartbeat_timer->stop();
            pool->stop();
        }).detach();
    } else {
        if (source_timer) source_timer->stop();
        if (heartbeat_timer) heartbeat_timer->stop();
        source_timer.reset();
        heartbeat_timer.reset();
    }
    m_pBrowser.reset();
    try {
        if (m_pServer) m_pServer->stop();
    } catch (...) {
        RV_LOG(3, "unhandled exception in destroy: httprtsp::server stop\n");
    }
    if (pool && t_pool_node != this) {
        try {
            pool->stop();
        } catch (...) {
            RV_LOG(3, "unhandled exception while destroy: httprtsp::io_service_helper stop\n");
        }
    }
    if (m_pRouter) {
        try {
            m_pRouter->remove_handler("/");
        } catch (const std::exception& e) {
            RV_LOG(3, "unhandled exception while destroy: remove_handler %s\n", e.what());
        }
    }
}

bool NMOS::init_start() {
    std::lock_guard<node_mutex> lock(m_Mutex);
    m_bInitStarted = true;
    // A node that stays off runs no threads (about 80 KB of stacks and caches idle).
    if (m_bEnable.load()) MakePool();
    return true;
}

bool NMOS::MakePool() {
    if (m_pIOPool) return true;
    // Once the owner let go, a new pool would never be joined.
    if (m_bReleased.load()) return false;
    auto pool = std::make_shared<httprtsp::io_service_helper>(tools::limits::nmos_pool_threads);
    auto strand = std::make_shared<boost::asio::io_service::strand>(*pool->io_service_);
    auto intake = std::make_shared<boost::asio::io_service::strand>(*pool->io_service_);
    auto changes = std::make_shared<boost::asio::io_service::strand>(*pool->io_service_);
    auto heartbeat = std::make_unique<boost_helper::deadline_timer>(
        *pool->io_service_, tools::limits::nmos_source_items_period_ms, "", false);
    auto source_items = std::make_unique<boost_helper::deadline_timer>(
        *pool->io_service_, tools::limits::nmos_source_items_period_ms, "", false);
    std::weak_ptr<NMOS> weak = weak_from_this();
    source_items->start(
        [weak]() {
            if (std::shared_ptr<NMOS> self = weak.lock()) {
                pool_mark mark(self.get());
                self->UpdateSourceItemsTimerFunction();
            }
        },
        tools::limits::nmos_source_items_period_ms);
    m_pIOPool = std::move(pool);
    m_pStrand = std::move(strand);
    m_pIntakeStrand = std::move(intake);
    m_pChangeStrand = std::move(changes);
    m_pHeartbeatTimer = std::move(heartbeat);
    m_pSourceItemsTimer = std::move(source_items);
    m_bPoolReady.store(true);
    return true;
}

// --- server ----------------------------------------------------------------------------------

void NMOS::Start() {
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        RV_LOG(6, "NMOS is going to Start.\n");
        m_pRouter = std::make_shared<httprtsp::request_handler>();
        m_pRouter->add_handler("/", std::make_shared<NMOSServerRequest>(weak_from_this()));
        m_bStartRequested = true;
    }
    // The bind happens outside the node mutex (it may retry a busy port for seconds); the
    // registration goes on even when it fails, and a later port change or whole state
    // builds the missing server.
    RebuildServer();
    StartRegistration();
}

void NMOS::BuildServer() {
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        if (m_pServer || !m_bStartRequested) return;
    }
    RebuildServer();
}

void NMOS::RebuildServer() {
    std::shared_ptr<httprtsp::server> old;
    std::shared_ptr<httprtsp::request_handler> router;
    std::shared_ptr<boost::asio::io_service> loop;
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        // Before Start there is no server to move; Start builds it on the port then set.
        // Once the owner let go, a bind (and its retries) would only hold up the release.
        if (!m_bStartRequested || !m_pRouter || !m_pIOPool || m_bReleased.load()) return;
        old = std::move(m_pServer);
        router = m_pRouter;
        loop = m_pIOPool->io_service_;
    }
    try {
        if (old) old->stop();
    } catch (const std::exception& e) {
        RV_LOG(3, "NMOS server stop failed: %s\n", e.what());
    }
    old.reset();
    const unsigned port = unsigned(m_nApiPort.load());
    RV_LOG(6, "Creating NMOS server on port: %i.\n", int(port));
    char text[16];
    std::snprintf(text, sizeof text, "%u", port);
    std::string error;
    try {
        auto server = std::make_shared<httprtsp::server>("0.0.0.0", text, router, loop, 0);
        std::lock_guard<node_mutex> lock(m_Mutex);
        m_pServer = std::move(server);
        m_sServerError.clear();
        return;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown failure";
    }
    {
        // The state tells it (the node is on, yet nothing serves its API) until a build
        // succeeds; set before the log line that reports it.
        std::lock_guard<node_mutex> lock(m_Mutex);
        m_sServerError = "port " + std::to_string(port) + ": " + error;
    }
    RV_LOG(3, "NMOS server on port %u failed: %s\n", port, error.c_str());
}

std::uint16_t NMOS::GetServerPort() const {
    std::shared_ptr<httprtsp::server> server;
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        server = m_pServer;
    }
    if (!server) return 0;
    try {
        return server->local_endpoint().port();
    } catch (...) {
        return 0;
    }
}

// handle_request: the HTTP API, NMOSApi.cpp.

// --- scheduled activations ---------------------------------------------------------------------

void NMOS::ScheduleActivation(int kind, const std::string& nmos_id, const Timestamp& due_tai) {
    std::lock_guard<node_mutex> lock(m_Mutex);
    if (!m_bPoolReady.load() || !m_pIOPool) return;
    ScheduledActivation& entry = m_ScheduledActivations[nmos_id];
    if (entry.timer) entry.timer->cancel();
    entry.timer = std::make_unique<boost::asio::steady_timer>(*m_pIOPool->io_service_);
    entry.generation = ++m_nActivationGeneration;
    entry.kind = kind;
    entry.due_tai = due_tai;
    ArmActivation(nmos_id);
}

void NMOS::ArmActivation(const std::string& nmos_id) {
    ScheduledActivation& entry = m_ScheduledActivations[nmos_id];
    const std::int64_t remaining = std::max<std::int64_t>(0, nanoseconds_between(tai_now(), entry.due_tai));
    const std::int64_t recheck =
        std::chrono::duration_cast<std::chrono::nanoseconds>(tools::limits::nmos_activation_recheck).count();
    entry.timer->expires_after(std::chrono::nanoseconds(std::min(remaining, recheck)));
    std::weak_ptr<NMOS> weak = weak_from_this();
    const std::uint64_t generation = entry.generation;
    entry.timer->async_wait([weak, nmos_id, generation](const boost::system::error_code& error) {
        if (error) return;  // cancelled
        std::shared_ptr<NMOS> self = weak.lock();
        if (!self) return;
        pool_mark mark(self.get());
        int kind = 0;
        {
            std::lock_guard<node_mutex> lock(self->m_Mutex);
            auto it = self->m_ScheduledActivations.find(nmos_id);
            if (it == self->m_ScheduledActivations.end() || it->second.generation != generation) return;
            if (nanoseconds_between(tai_now(), it->second.due_tai) > 0) {
                self->ArmActivation(nmos_id);
                return;
            }
            kind = it->second.kind;
        }
        // In turn with the API's changes, never on a thread a read needs.
        self->post_on(&NMOS::m_pChangeStrand, [kind, nmos_id, generation](NMOS& node) {
            try {
                NMOSApi(node).RunScheduledActivation(NMOSApi::Kind(kind), nmos_id, generation);
            } catch (const std::exception& e) {
                RV_LOG(3, "NMOS scheduled activation of %s failed: %s\n", nmos_id.c_str(), e.what());
            }
        });
    });
}

bool NMOS::HasScheduledActivation(const std::string& nmos_id) const {
    std::lock_guard<node_mutex> lock(m_Mutex);
    return m_ScheduledActivations.count(nmos_id) != 0;
}

void NMOS::CancelActivation(const std::string& nmos_id) {
    std::lock_guard<node_mutex> lock(m_Mutex);
    auto it = m_ScheduledActivations.find(nmos_id);
    if (it == m_ScheduledActivations.end()) return;
    if (it->second.timer) it->second.timer->cancel();
    m_ScheduledActivations.erase(it);
}

// --- registration: NMOSRegistration*.cpp -----------------------------------------------------

}  // namespace NMOS
}  // namespace device
