// The node's configuration: "$.NMOS" as the device sets, reads and saves it (the API
// switch and port, the registry settings, the saved IS-05 connections) and the registry
// state it reports. Called by the device under its mutex: a change only posts its restarts.
#include "Ravenna/device/NMOS/NMOS.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Ravenna/device/NMOS/NMOSActivation.h"
#include "Ravenna/device/NMOS/NMOSInternal.h"
#include "device/fields.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace device {
namespace NMOS {

namespace {

using node_detail::read_text;
using node_detail::settings_path_NMOS;

const char* const key_address = "$.NMOS.configuration.address";
const char* const key_search_domain = "$.NMOS.configuration.search_domain";
const char* const key_mode = "$.NMOS.configuration.mode";
const char* const key_enable = "$.NMOS.api.enable";
const char* const key_port = "$.NMOS.api.port";
// A saved item id is a session id's text.
constexpr std::size_t saved_id_capacity = 20;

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

// Integers as the configuration gives them; null and anything that is no number read 0.
std::int64_t read_integer(const Value& v) {
    if (v.IsInt64()) return v.GetInt64();
    if (v.IsUint64()) return std::int64_t(v.GetUint64() > std::uint64_t(INT64_MAX) ? INT64_MAX : v.GetUint64());
    if (v.IsDouble()) return std::int64_t(v.GetDouble());
    return 0;
}

// The node API's settings, as the state shows them and the saved file keeps them.
void add_api_settings(Value& nmos, int port, bool enable, Allocator& allocator) {
    Value api(rapidjson::kObjectType);
    rapidjson::ValueRef(api).AddMemberRef("port", port, allocator);
    rapidjson::ValueRef(api).AddMemberRef("enable", enable, allocator);
    rapidjson::ValueRef(nmos).AddMemberRef("api", api, allocator);
}

}  // namespace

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
    // The device reads its whole state under its mutex: this is where that state stands
    // among the publications.
    NoteStateRead(allocator);
    rapidjson::ValueRef object(value);
    Value nmos(rapidjson::kObjectType);
    add_api_settings(nmos, int(m_nApiPort.load()), m_bEnable.load(), allocator);
    GetNMOSRegistrationServerState(nmos, allocator);
    {
        // Whether the API is served: "enable" is the setting, this is the outcome.
        std::lock_guard<node_mutex> lock(m_Mutex);
        Value server(rapidjson::kObjectType);
        rapidjson::ValueRef(server)
            .AddMemberRef("serving", m_bEnable.load() && m_pServer != nullptr, allocator)
            .AddMemberRef("error", m_sServerError, allocator);
        auto state = nmos.FindMember("state");
        if (state != nmos.MemberEnd() && state->value.IsObject())
            rapidjson::ValueRef(state->value).AddMemberRef("api", server, allocator);
    }
    GetNMOSRegistrationServerConfiguration(nmos, allocator);
    object.AddMemberRef("NMOS", nmos, allocator);
}

void NMOS::store_state(Value& value, Allocator& allocator) const {
    rapidjson::ValueRef object(value);
    Value nmos(rapidjson::kObjectType);
    add_api_settings(nmos, int(m_nApiPort.load()), m_bEnable.load(), allocator);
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

}  // namespace NMOS
}  // namespace device
