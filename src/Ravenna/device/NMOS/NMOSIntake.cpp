// The publication intake: the device's settings and status publications made into the
// node's resources (node, devices, sources, flows, senders, receivers), in publication
// order on the intake strand, or at once on the thread of a request that caused them.
#include "Ravenna/device/NMOS/NMOS.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Ravenna/device/NMOS/NMOSInternal.h"
#include "device/fields.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/path_shape.h"

namespace device {
namespace NMOS {

namespace {

using node_detail::read_text;
using node_detail::settings_path_NMOS;

// The node whose request the calling thread is answering, if any.
thread_local const NMOS* t_request_node = nullptr;

bool starts_with(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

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
            std::uint64_t publication = 0;
            {
                std::lock_guard<node_mutex> lock(m_Mutex);
                publication = ++m_nPublication;
            }
            post([document, generation, publication](NMOS& node) {
                node.UpdateRoot(document, generation, publication);
            });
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

void NMOS::UpdateRoot(const std::shared_ptr<const Document>& document, std::uint64_t generation,
                      std::uint64_t publication) {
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
                                      m_Senders.Update(value)};
            UpdateReceivers(value, publication);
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
            UpdateReceivers(value, publication);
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
            } else if (rapidjson::ConstValueRef(*document)[fields::value]->IsNull()) {
                // A deleted source's items go now, on the intake strand (the device mutex may
                // be held here): left for the next flush, a heartbeat or a registry's back-off
                // away, its sender stayed listed and kept its destination from other senders.
                post([](NMOS& node) { node.UpdateSourceItems(); });
            } else {
                RV_LOG_LIMITED(6, "Schedule update of NMOS source items.\n");
            }
        }
        return;
    }
    if (starts_with(path, sinks_prefix)) {
        const std::string rest = (rapidjson::JsonPath(path) - rapidjson::JsonPath(sinks_prefix)).str();
        // Taken at once, in the device's order: whatever face changed the sink last is what
        // its receiver shows, and a request's activation reads the outcome right after it.
        if (rest.empty()) {
            const Value& list = rapidjson::ConstValueRef(*document)[fields::value];
            if (!list.IsArray()) return;
            std::lock_guard<node_mutex> lock(m_Mutex);
            const std::uint64_t publication = ++m_nPublication;
            for (const Value& element : list.GetArray()) UpdateSink(session_id_text(element), element, publication);
        } else if (one_sink.match(path, &number)) {
            const Value& value = rapidjson::ConstValueRef(*document)[fields::value];
            std::lock_guard<node_mutex> lock(m_Mutex);
            const std::uint64_t publication = ++m_nPublication;
            if (InRequest()) {
                // What the device made of a request's change, for its answer.
                const rapidjson::ConstValueRef code = rapidjson::ConstValueRef(value)[fields::state][fields::code];
                if (code->IsInt()) m_RequestSinkCodes[number] = code->GetInt();
            }
            UpdateSink(number, value, publication);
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
        RV_LOG_LIMITED(6, "Add or Update NMOS item %s/%s\n", collection.Type().c_str(), id.c_str());
        RegisterResource(item);
        return;
    }
    RV_LOG_LIMITED(6, "Delete NMOS item %s/%s\n", collection.Type().c_str(), id.c_str());
    if (NMOSBaseResource* item = collection.GetResource(id)) {
        // Its pending activation goes with it (the timer could lie years ahead).
        CancelActivation(item->GetNMOSId());
        UnregisterResource(item);
        m_RegisteredResources.erase(item);
        collection.EraseItem(id);
    }
}

void NMOS::UpdateSink(const std::string& id, const Value& value, std::uint64_t publication) {
    std::lock_guard<node_mutex> lock(m_Mutex);
    std::uint64_t& taken = m_SinkPublications[id];
    if (taken > publication) return;
    taken = publication;
    UpdateNMOSItem(id, m_Receivers, value);
    // Sinks that went keep their place only a while: the oldest of them go first.
    std::size_t gone = 0;
    for (const auto& entry : m_SinkPublications) gone += m_Receivers.GetResource(entry.first) ? 0 : 1;
    while (gone > tools::limits::nmos_sink_publications_kept) {
        auto oldest = m_SinkPublications.end();
        for (auto it = m_SinkPublications.begin(); it != m_SinkPublications.end(); ++it)
            if (!m_Receivers.GetResource(it->first) &&
                (oldest == m_SinkPublications.end() || it->second < oldest->second))
                oldest = it;
        if (oldest == m_SinkPublications.end()) break;
        m_SinkPublications.erase(oldest);
        --gone;
    }
}

void NMOS::UpdateReceivers(const Value& state, std::uint64_t publication) {
    std::lock_guard<node_mutex> lock(m_Mutex);
    if (!state.IsObject()) return;
    const auto sessions = state.FindMember("sessions");
    if (sessions == state.MemberEnd() || !sessions->value.IsObject()) return;
    const auto sinks = sessions->value.FindMember("sinks");
    if (sinks == sessions->value.MemberEnd() || !sinks->value.IsArray()) return;
    for (const Value& element : sinks->value.GetArray()) UpdateSink(session_id_text(element), element, publication);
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
