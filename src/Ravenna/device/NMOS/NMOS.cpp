#include "Ravenna/device/NMOS/NMOS.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>

#include "Ravenna/device/NMOS/NMOSActivation.h"
#include "Ravenna/device/NMOS/NMOSApi.h"
#include "boost_helpers/deadline_timer.h"
#include "device/fields.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/path_shape.h"

namespace device {
namespace NMOS {

namespace {

// The node whose request the calling thread is answering, if any.
thread_local const NMOS* t_request_node = nullptr;
// The node whose posted work or timer the calling pool thread is running, if any.
thread_local const NMOS* t_pool_node = nullptr;

struct pool_mark {
    explicit pool_mark(const NMOS* node) : previous(t_pool_node) { t_pool_node = node; }
    ~pool_mark() { t_pool_node = previous; }
    const NMOS* previous;
};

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

const char* const settings_path_NMOS = "$.NMOS";
const char* const key_address = "$.NMOS.configuration.address";
const char* const key_search_domain = "$.NMOS.configuration.search_domain";
const char* const key_mode = "$.NMOS.configuration.mode";
const char* const key_enable = "$.NMOS.api.enable";
const char* const key_port = "$.NMOS.api.port";
// A saved item id is a session id's text.
constexpr std::size_t saved_id_capacity = 20;

bool starts_with(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

// The value at key inside value (which lies at path): found is false when the key lies
// neither at nor under path or is missing; null values are found (getSubValue2 folds them
// into "missing").
const Value* lookup(const std::string& path, const Value& value, const std::string& key, bool& found) {
    found = false;
    if (path == key) {
        found = true;
        return &value;
    }
    if (const Value* v = rapidjson::getSubValue2(path, value, key)) {
        found = true;
        return v;
    }
    const std::size_t dot = key.rfind('.');
    if (dot == std::string::npos) return nullptr;
    const std::string parent_key = key.substr(0, dot);
    const std::string member = key.substr(dot + 1);
    const Value* parent = path == parent_key ? &value : rapidjson::getSubValue2(path, value, parent_key);
    if (parent && parent->IsObject()) {
        auto it = parent->FindMember(member.c_str());
        if (it != parent->MemberEnd() && it->value.IsNull()) {
            found = true;
            return &it->value;
        }
    }
    return nullptr;
}

std::string read_text(const Value& v) { return v.IsString() ? std::string(v.GetString(), v.GetStringLength()) : std::string(); }

// Integers as the configuration gives them; null and anything that is no number read 0.
std::int64_t read_integer(const Value& v) {
    if (v.IsInt64()) return v.GetInt64();
    if (v.IsUint64()) return std::int64_t(v.GetUint64() > std::uint64_t(INT64_MAX) ? INT64_MAX : v.GetUint64());
    if (v.IsDouble()) return std::int64_t(v.GetDouble());
    return 0;
}

// A session id as its item id: the same text as the whole state's keys (the id's JSON
// text, unsigned for every session id), "0" without a usable id. Ids are never written
// through a signed conversion, which would key one session twice.
std::string session_id_text(const Value& element) {
    if (!element.IsObject()) return "0";
    const rapidjson::ConstValueRef id = rapidjson::ConstValueRef(element)["id"];
    if (id->IsUint64()) return std::to_string(id->GetUint64());
    if (id->IsNumber()) return id.ToString();
    return "0";
}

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

// Both post nothing before MakePool made the pool (the pool and strand pointers are
// read without the mutex: they are set once, before the ready flag).
template <class F>
void NMOS::post(F task) {
    if (!m_bPoolReady.load()) return;
    std::weak_ptr<NMOS> weak = weak_from_this();
    m_pIntakeStrand->post([weak, task = std::move(task)]() {
        if (std::shared_ptr<NMOS> self = weak.lock()) {
            pool_mark mark(self.get());
            task(*self);
        }
    });
}

template <class F>
void NMOS::post_strand(F task) {
    if (!m_bPoolReady.load()) return;
    std::weak_ptr<NMOS> weak = weak_from_this();
    m_pStrand->post([weak, task = std::move(task)]() {
        if (std::shared_ptr<NMOS> self = weak.lock()) {
            pool_mark mark(self.get());
            task(*self);
        }
    });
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
    m_pHeartbeatTimer = std::move(heartbeat);
    m_pSourceItemsTimer = std::move(source_items);
    m_bPoolReady.store(true);
    return true;
}

// --- configuration -------------------------------------------------------------------------

bool NMOS::set_state(const std::string& path, const Value& value) {
    std::lock_guard<node_mutex> lock(m_Mutex);
    // A whole state published before this call is older than it (see UpdateRoot).
    ++m_nStateGeneration;
    // The whole saved configuration (start-up) brings back the IS-05 connections.
    if (path == "$") RestoreConnections(value);
    return ApplyState(path, value);
}

void NMOS::RestoreConnections(const Value& configuration) {
    // Only the device's own start-up file: once the items exist they tell the truth.
    if (m_bItemsCreated.load()) return;
    const Value* saved = nullptr;
    if (configuration.IsObject()) {
        auto nmos = configuration.FindMember("NMOS");
        if (nmos != configuration.MemberEnd() && nmos->value.IsObject()) {
            auto connections = nmos->value.FindMember("connections");
            if (connections != nmos->value.MemberEnd()) saved = &connections->value;
        }
    }
    if (!saved || !saved->IsObject()) return;  // an older file keeps none
    auto text = [](const Value& object, const char* name, std::size_t capacity, std::string& out) {
        auto m = object.FindMember(name);
        if (m == object.MemberEnd() || !m->value.IsString() || m->value.GetStringLength() > capacity) return false;
        out.assign(m->value.GetString(), m->value.GetStringLength());
        return true;
    };
    auto uuid = [](const Value& object, const char* name, std::string& out) {
        auto m = object.FindMember(name);
        if (m == object.MemberEnd() || !Check::IsUuid(m->value)) return false;
        out.assign(m->value.GetString(), m->value.GetStringLength());
        return true;
    };
    NMOSReceivers::SavedConnections receivers;
    auto list = saved->FindMember("receivers");
    if (list != saved->MemberEnd() && list->value.IsArray())
        for (const Value& entry : list->value.GetArray()) {
            std::string id, sender_id, file;
            if (!entry.IsObject() || !text(entry, "id", saved_id_capacity, id) || !uuid(entry, "sender_id", sender_id) ||
                !text(entry, "transport_file", tools::limits::sink_manual_SDP_capacity, file) || file.empty())
                continue;  // not written by this node: nothing of it is taken
            receivers[id] = {sender_id, file};
        }
    NMOSSenders::SavedConnections senders;
    list = saved->FindMember("senders");
    if (list != saved->MemberEnd() && list->value.IsArray())
        for (const Value& entry : list->value.GetArray()) {
            std::string id, receiver_id;
            if (!entry.IsObject() || !text(entry, "id", saved_id_capacity, id) || !uuid(entry, "receiver_id", receiver_id))
                continue;
            senders[id] = receiver_id;
        }
    m_Receivers.SetSavedConnections(std::move(receivers));
    m_Senders.SetSavedConnections(std::move(senders));
}

void NMOS::StoreConnections(Value& nmos, Allocator& allocator) const {
    std::lock_guard<node_mutex> lock(m_Mutex);
    // Those still waiting for their item, then the items' own (which win).
    NMOSReceivers::SavedConnections receivers = m_Receivers.GetSavedConnections();
    for (const auto& receiver : m_Receivers) {
        std::string sender_id, file;
        receiver->KeptConnection(sender_id, file);
        if (sender_id.empty() || file.empty())
            receivers.erase(receiver->GetId());
        else
            receivers[receiver->GetId()] = {sender_id, file};
    }
    NMOSSenders::SavedConnections senders = m_Senders.GetSavedConnections();
    for (const auto& sender : m_Senders) {
        const std::string& receiver_id = sender->KeptReceiverId();
        if (receiver_id.empty())
            senders.erase(sender->GetId());
        else
            senders[sender->GetId()] = receiver_id;
    }
    if (receivers.empty() && senders.empty()) return;  // no member: the file stays as before
    Value connections(rapidjson::kObjectType);
    Value receiver_list(rapidjson::kArrayType);
    for (const auto& r : receivers) {
        Value entry(rapidjson::kObjectType);
        rapidjson::ValueRef(entry)
            .AddMemberRef("id", r.first, allocator)
            .AddMemberRef("sender_id", r.second.first, allocator)
            .AddMemberRef("transport_file", r.second.second, allocator);
        receiver_list.PushBack(entry, allocator);
    }
    Value sender_list(rapidjson::kArrayType);
    for (const auto& s : senders) {
        Value entry(rapidjson::kObjectType);
        rapidjson::ValueRef(entry).AddMemberRef("id", s.first, allocator).AddMemberRef("receiver_id", s.second, allocator);
        sender_list.PushBack(entry, allocator);
    }
    rapidjson::ValueRef(connections)
        .AddMemberRef("receivers", receiver_list, allocator)
        .AddMemberRef("senders", sender_list, allocator);
    rapidjson::ValueRef(nmos).AddMemberRef("connections", connections, allocator);
}

bool NMOS::ApplyState(const std::string& path, const Value& value) {
    bool registration_changed = false;
    bool other_change = false;
    bool port_change = false;
    bool enable_change = false;
    bool found = false;
    std::lock_guard<node_mutex> lock(m_Mutex);
    if (const Value* v = lookup(path, value, key_address, found)) {
        const std::string text = read_text(*v);
        if (text != m_sAddress) {
            RV_LOG(6, "set_state (change) NMOS registration server address\n");
            m_sAddress = text;
            registration_changed = true;
        }
    }
    if (const Value* v = lookup(path, value, key_search_domain, found)) {
        const std::string text = read_text(*v);
        if (text != m_sSearchDomain) {
            RV_LOG(6, "set_state (change) NMOS registration server search domain\n");
            m_sSearchDomain = text;
            other_change = true;
        }
    }
    if (const Value* v = lookup(path, value, key_mode, found)) {
        const std::int32_t mode = std::int32_t(read_integer(*v));
        if (mode != m_nMode) {
            RV_LOG(6, "set_state (change) NMOS registration server mode\n");
            m_nMode = mode;
            registration_changed = true;
        }
    }
    if (const Value* v = lookup(path, value, key_enable, found)) {
        const bool enable = rapidjson::ConstValueRef(*v).GetBool();
        if (enable != m_bEnable.load()) {
            RV_LOG(6, "set_state (change) NMOS enable switch\n");
            m_bEnable.store(enable);
            other_change = true;
            enable_change = true;
        }
    }
    if (const Value* v = lookup(path, value, key_port, found)) {
        const std::int64_t port = read_integer(*v);
        if (port != m_nApiPort.load()) {
            if (port < 1 || port > 65535) {
                RV_LOG(3, "set_state NMOS api port %lld refused, keeping %d\n", static_cast<long long>(port),
                       int(m_nApiPort.load()));
            } else {
                RV_LOG(6, "set_state (change) NMOS api port\n");
                m_nApiPort.store(std::int32_t(port));
                port_change = true;
            }
        }
    }
    // Before init_start nothing is posted; after it, the first change to post makes the pool.
    if (!m_bInitStarted || !(registration_changed || other_change || port_change) || !MakePool())
        return registration_changed || other_change;
    if (port_change) {
        // The bind may retry for seconds and the device may hold its mutex here: posted.
        post_strand([](NMOS& node) { node.RebuildServer(); });
    }
    // Only a switch of the node makes its items again; another registry (or port) keeps
    // them with their versions.
    post_strand([keep_items = !enable_change](NMOS& node) {
        node.StopRegistration(keep_items);
        node.StartRegistration();
    });
    return registration_changed || other_change;
}

void NMOS::get_state(Value& value, Allocator& allocator) const {
    rapidjson::ValueRef object(value);
    Value nmos(rapidjson::kObjectType);
    Value api(rapidjson::kObjectType);
    rapidjson::ValueRef(api).AddMemberRef("port", int(m_nApiPort.load()), allocator);
    rapidjson::ValueRef(api).AddMemberRef("enable", m_bEnable.load(), allocator);
    rapidjson::ValueRef(nmos).AddMemberRef("api", api, allocator);
    GetNMOSRegistrationServerState(nmos, allocator);
    GetNMOSRegistrationServerConfiguration(nmos, allocator);
    object.AddMemberRef("NMOS", nmos, allocator);
}

void NMOS::store_state(Value& value, Allocator& allocator) const {
    rapidjson::ValueRef object(value);
    Value nmos(rapidjson::kObjectType);
    Value api(rapidjson::kObjectType);
    rapidjson::ValueRef(api).AddMemberRef("port", int(m_nApiPort.load()), allocator);
    rapidjson::ValueRef(api).AddMemberRef("enable", m_bEnable.load(), allocator);
    rapidjson::ValueRef(nmos).AddMemberRef("api", api, allocator);
    GetNMOSRegistrationServerConfiguration(nmos, allocator);
    StoreConnections(nmos, allocator);
    object.AddMemberRef("NMOS", nmos, allocator);
}

std::string NMOS::GetSearchDomain() const {
    RV_LOG(6, "Using domain name \"%s\" for DNS.\n", "local");
    return "local";
}

void NMOS::GetNMOSRegistrationServerConfiguration(Value& value, Allocator& allocator) const {
    std::lock_guard<node_mutex> lock(m_Mutex);
    Value configuration(rapidjson::kObjectType);
    rapidjson::ValueRef c(configuration);
    c.AddMemberRef("mode", int(m_nMode), allocator);
    c.AddMemberRef("search_domain", m_sSearchDomain, allocator);
    c.AddMemberRef("found_search_domain", m_sFoundSearchDomain, allocator);
    c.AddMemberRef("address", m_sAddress, allocator);
    rapidjson::ValueRef(value).AddMemberRef("configuration", configuration, allocator);
}

void NMOS::GetNMOSRegistrationServerState(Value& value, Allocator& allocator) const {
    std::lock_guard<node_mutex> lock(m_Mutex);
    GetRegistrationServerInformation(value, allocator, "state", m_RegistrationServer);
}

void NMOS::GetRegistrationServerInformation(Value& value, Allocator& allocator, const char* key,
                                            const RegistrationServerInformation& information) const {
    Value server(rapidjson::kObjectType);
    rapidjson::ValueRef s(server);
    s.AddMemberRef("name", information.name, allocator);
    s.AddMemberRef("address", information.address, allocator);
    s.AddMemberRef("host", information.host, allocator);
    s.AddMemberRef("port", information.port, allocator);
    s.AddMemberRef("available", information.available, allocator);
    s.AddMemberRef("registered", information.registered, allocator);
    Value outer(rapidjson::kObjectType);
    rapidjson::ValueRef(outer).AddMemberRef("registrationServer", server, allocator);
    rapidjson::ValueRef(value).AddMemberRef(key, outer, allocator);
}

void NMOS::NotifyChanges() const {
    auto document = std::make_shared<Document>(0x800007);
    Allocator& a = document->GetAllocator();
    document->SetObject();
    rapidjson::ValueRef root(*document);
    root.AddMemberRef(fields::path, settings_path_NMOS, a);
    Value value(rapidjson::kObjectType);
    GetNMOSRegistrationServerState(value, a);
    root.AddMemberRef(fields::value, value, a);
    m_Callback.bridge_publish(channels::status_channel, document, false);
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
    try {
        auto server = std::make_shared<httprtsp::server>("0.0.0.0", text, router, loop, 0);
        std::lock_guard<node_mutex> lock(m_Mutex);
        m_pServer = std::move(server);
    } catch (const std::exception& e) {
        RV_LOG(3, "NMOS server on port %u failed: %s\n", port, e.what());
    } catch (...) {
        RV_LOG(3, "NMOS server on port %u failed\n", port);
    }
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
        try {
            NMOSApi(*self).RunScheduledActivation(NMOSApi::Kind(kind), nmos_id, generation);
        } catch (const std::exception& e) {
            RV_LOG(3, "NMOS scheduled activation of %s failed: %s\n", nmos_id.c_str(), e.what());
        }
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

// --- registration: NMOSRegistration.cpp ------------------------------------------------------

// --- intake ----------------------------------------------------------------------------------

NMOS::request_scope::request_scope(const NMOS& node) : previous_(t_request_node) { t_request_node = &node; }
NMOS::request_scope::~request_scope() { t_request_node = previous_; }

bool NMOS::InRequest() const { return t_request_node == this; }

void NMOS::publish(const std::string& channel, const std::shared_ptr<const Document>& document) {
    if (!m_bEnable.load() || !m_bPoolReady.load() || !document) return;
    const std::string path = read_text(rapidjson::ConstValueRef(*document)[fields::path]);
    if (channel == channels::settings_channel) {
        if (path == "$") {
            // The settings it carries are as new as the last set_state before it.
            const std::uint64_t generation = m_nStateGeneration.load();
            post([document, generation](NMOS& node) { node.UpdateRoot(document, generation); });
        } else if (starts_with(path, "$.sessions")) {
            UpdateSessions(path, document);
        } else if (starts_with(path, "$.network") || starts_with(path, "$.ios")) {
            post([path, document](NMOS& node) { node.Update(path, document); });
        }
    }
    if (channel == channels::status_channel && path == "$.network.PTP.Status") {
        post([path, document](NMOS& node) { node.Update(path, document); });
    }
}

void NMOS::UpdateRoot(const std::shared_ptr<const Document>& document, std::uint64_t generation) {
    bool first = false;
    {
        std::lock_guard<node_mutex> lock(m_Mutex);
        const Value& value = rapidjson::ConstValueRef(*document)[fields::value];
        // A state published before a later setting never puts the older one back.
        if (value.IsObject() && value.HasMember("NMOS")) {
            if (generation == m_nStateGeneration.load())
                ApplyState(settings_path_NMOS, value["NMOS"]);
            else
                RV_LOG(6, "NMOS settings of an older device state not applied.\n");
        }
        NMOSResourceSet changed;
        if (m_bNodeInitialised) {
            if (m_Self.Initialize(value)) RV_LOG(6, "NMOSSelf changed after being initialized!\n");
            if (m_Self.Update(value)) changed.insert(&m_Self);
        } else {
            m_bNodeInitialised = m_Self.Initialize(value);
            m_Self.Update(value);
        }
        if (m_bItemsCreated) {
            NMOSResourceSet sets[] = {m_Devices.Update(value), m_Sources.Update(value), m_Flows.Update(value),
                                      m_Senders.Update(value), m_Receivers.Update(value)};
            RefreshDeviceMembers();
            if (m_bRegistryConnected) {
                for (auto& set : sets) changed.insert(set.begin(), set.end());
                RegisterResources(changed);
            }
            WithdrawUnavailable();
        } else {
            (*m_Devices.CreateItem("Device"))->SetId("Device");
            m_Devices.Update(value);
            auto device = m_Devices.find("Device");
            if (device != m_Devices.end()) m_Self.SetDeviceId((*device)->GetNMOSId());
            m_Sources.Update(value);
            m_Flows.Update(value);
            m_Senders.Update(value);
            m_Receivers.Update(value);
            RefreshDeviceMembers();
            m_bItemsCreated = true;
            first = true;
        }
    }
    if (first)
        post_strand([](NMOS& node) { node.Start(); });
    else
        post_strand([](NMOS& node) { node.BuildServer(); });
}

void NMOS::Update(const std::string& path, const std::shared_ptr<const Document>& document) {
    std::lock_guard<node_mutex> lock(m_Mutex);
    const Value& value = rapidjson::ConstValueRef(*document)[fields::value];
    m_Self.Update(path, value);
    m_Sources.Update(path, value);
    m_Flows.Update(path, value);
    // A changed node (PTP lock), source or flow reaches the registry with this batch.
    RegisterUnregistered();
}

void NMOS::UpdateSessions(const std::string& path, const std::shared_ptr<const Document>& document) {
    static const char* const sources_prefix = "$.sessions.sources";
    static const char* const sinks_prefix = "$.sessions.sinks";
    static constexpr tools::path_shape one_source{"[?(@.id==", ")][0]", ""};
    static constexpr tools::path_shape one_sink{"$.sessions.sinks[?(@.id==", ")][0]", ""};
    std::string number;
    // A whole list: each element updates its session's items, under the node mutex, in
    // publication order on the intake strand. Lists never erase.
    const auto post_list = [this, &document](auto apply) {
        post([document, apply](NMOS& node) {
            const Value& list = rapidjson::ConstValueRef(*document)[fields::value];
            if (!list.IsArray()) return;
            for (const Value& element : list.GetArray()) {
                const std::string id = session_id_text(element);
                std::lock_guard<node_mutex> lock(node.m_Mutex);
                apply(node, id, element);
            }
        });
    };
    if (starts_with(path, sources_prefix)) {
        const std::string rest = (rapidjson::JsonPath(path) - rapidjson::JsonPath(sources_prefix)).str();
        if (rest.empty()) {
            post_list([](NMOS& node, const std::string& id, const Value& element) {
                node.UpdateNMOSItem(id, node.m_Sources, element);
                node.UpdateNMOSItem(id, node.m_Flows, element);
                node.UpdateNMOSItem(id, node.m_Senders, element);
                node.WithdrawUnavailable();
            });
        } else if (one_source.match(rest, &number)) {
            std::lock_guard<node_mutex> lock(m_Mutex);
            m_PendingSourcePublications[number] = document;
            if (InRequest()) {
                RV_LOG_LIMITED(6, "Update NMOS source items.\n");
                UpdateSourceItems();
            } else {
                RV_LOG_LIMITED(6, "Schedule update of NMOS source items.\n");
            }
        }
        return;
    }
    if (starts_with(path, sinks_prefix)) {
        const std::string rest = (rapidjson::JsonPath(path) - rapidjson::JsonPath(sinks_prefix)).str();
        if (rest.empty()) {
            post_list([](NMOS& node, const std::string& id, const Value& element) {
                node.UpdateNMOSItem(id, node.m_Receivers, element);
            });
        } else if (one_sink.match(path, &number)) {
            const std::string id = number;
            if (InRequest()) {
                // What the device made of a request's change, for its answer (the items
                // take the publication in order, on the strand).
                const rapidjson::ConstValueRef code =
                    rapidjson::ConstValueRef(*document)[fields::value][fields::state][fields::code];
                std::lock_guard<node_mutex> lock(m_Mutex);
                if (code->IsInt()) m_RequestSinkCodes[id] = code->GetInt();
            }
            post([id, document](NMOS& node) {
                std::lock_guard<node_mutex> lock(node.m_Mutex);
                node.UpdateNMOSItem(id, node.m_Receivers, rapidjson::ConstValueRef(*document)[fields::value]);
            });
        }
    }
}

void NMOS::UpdateNMOSItem(const std::string& id, NMOSCollectionBase& collection, const Value& value) {
    std::lock_guard<node_mutex> lock(m_Mutex);
    // A sender or receiver made, withheld, served again or erased changes the device's lists.
    struct refresh {
        NMOS& node;
        bool members;
        ~refresh() {
            if (members) node.RefreshDeviceMembers();
        }
    } refresh_after{*this, &collection == &m_Senders || &collection == &m_Receivers};
    if (!value.IsNull()) {
        NMOSBaseResource* item = collection.GetResource(id);
        if (!item) {
            item = collection.CreateResource(id);
            if (!item) return;
            item->Update(value);
        } else if (!item->Update(value)) {
            return;
        }
        RV_LOG(6, "Add or Update NMOS item %s/%s\n", collection.Type().c_str(), id.c_str());
        RegisterResource(item);
        return;
    }
    RV_LOG(6, "Delete NMOS item %s/%s\n", collection.Type().c_str(), id.c_str());
    if (NMOSBaseResource* item = collection.GetResource(id)) {
        // Its pending activation goes with it (the timer could lie years ahead).
        CancelActivation(item->GetNMOSId());
        UnregisterResource(item);
        m_RegisteredResources.erase(item);
        collection.EraseItem(id);
    }
}

void NMOS::WithdrawUnavailable() {
    std::lock_guard<node_mutex> lock(m_Mutex);
    // Children first: a sender and its flow before their source.
    for (const NMOSCollectionBase* collection : {static_cast<const NMOSCollectionBase*>(&m_Senders),
                                                 static_cast<const NMOSCollectionBase*>(&m_Flows),
                                                 static_cast<const NMOSCollectionBase*>(&m_Sources)}) {
        std::vector<NMOSBaseResource*> gone;
        const auto withheld = [this, &gone](const auto& items) {
            for (const auto& item : items)
                if (!item->IsAvailable() && (item->GetRegistered() || m_RegisteredResources.count(item.get())))
                    gone.push_back(item.get());
        };
        if (collection == &m_Senders) withheld(m_Senders);
        if (collection == &m_Flows) withheld(m_Flows);
        if (collection == &m_Sources) withheld(m_Sources);
        for (NMOSBaseResource* r : gone) {
            RV_LOG(6, "Withdraw NMOS %s %s: its source carries no channel.\n", r->GetType().c_str(),
                   r->GetNMOSId().c_str());
            UnregisterResource(r);
        }
    }
}

void NMOS::RefreshDeviceMembers() {
    std::lock_guard<node_mutex> lock(m_Mutex);
    std::vector<std::string> senders, receivers;
    for (const auto& sender : m_Senders)
        if (sender->IsAvailable()) senders.push_back(sender->GetNMOSId());
    for (const auto& receiver : m_Receivers)
        if (receiver->IsAvailable()) receivers.push_back(receiver->GetNMOSId());
    for (const auto& device : m_Devices) {
        if (!device->SetMembers(senders, receivers)) continue;
        device->MarkChanged();
        RegisterResource(device.get());
    }
}

void NMOS::UpdateSourceItems() {
    std::lock_guard<node_mutex> lock(m_Mutex);
    // Taken out first: an item update may publish, and a publication may add to the map.
    std::map<std::string, std::shared_ptr<const Document>> pending;
    pending.swap(m_PendingSourcePublications);
    for (const auto& entry : pending) {
        const Value& value = rapidjson::ConstValueRef(*entry.second)[fields::value];
        UpdateNMOSItem(entry.first, m_Sources, value);
        UpdateNMOSItem(entry.first, m_Flows, value);
        UpdateNMOSItem(entry.first, m_Senders, value);
    }
    WithdrawUnavailable();
}

void NMOS::UpdateSourceItemsTimerFunction() {
    std::lock_guard<node_mutex> lock(m_Mutex);
    if (!m_RegistrationServer.registered)
        UpdateSourceItems();
    else
        RegisterUnregistered();  // what a request changed (PATCH, PUT) reaches the registry
}

}  // namespace NMOS
}  // namespace device
