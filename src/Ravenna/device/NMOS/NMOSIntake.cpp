// The publication intake: the device's settings and status publications made into the
// node's resources (node, devices, sources, flows, senders, receivers), in publication
// order on the intake strand, or at once on the thread of a request that caused them.
#include "Ravenna/device/NMOS/NMOS.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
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

// The last whole state read on this thread (NoteStateRead): by which node, into which
// document (its allocator, which the document handed over still has), where among the
// publications and after how many settings.
struct state_read {
    const NMOS* node = nullptr;
    const void* allocator = nullptr;
    std::uint64_t publication = 0;
    std::uint64_t generation = 0;
};
thread_local state_read t_state_read;

// The device's name in a publication of "$.identity.name" or "$.identity"; null otherwise.
const Value* published_name(const std::string& path, const Value& value) {
    if (path == "$.identity.name") return value.IsString() ? &value : nullptr;
    if (path != "$.identity" || !value.IsObject()) return nullptr;
    const auto name = value.FindMember("name");
    return name != value.MemberEnd() && name->value.IsString() ? &name->value : nullptr;
}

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

NMOS::bulk_scope::bulk_scope(NMOS& n) : node(n) { ++node.m_nBulk; }

NMOS::bulk_scope::~bulk_scope() {
    if (--node.m_nBulk != 0 || !node.m_bMembersStale) return;
    try {
        node.RefreshDeviceMembers();
    } catch (const std::exception& e) {
        RV_LOG(3, "NMOS device members not refreshed: %s\n", e.what());
    }
}

void NMOS::NoteStateRead(const Allocator& allocator) const {
    std::lock_guard<node_mutex> lock(m_Mutex);
    t_state_read = state_read{this, &allocator, m_nPublication, m_nStateGeneration.load()};
}

void NMOS::publish(const std::string& channel, const std::shared_ptr<const Document>& document) {
    if (!m_bEnable.load() || !m_bPoolReady.load() || !document) return;
    const std::string path = read_text(rapidjson::ConstValueRef(*document)[fields::path]);
    if (channel == channels::settings_channel) {
        if (path == "$") {
            // Numbered where it was read (the device may hand it over after it let go of its
            // mutex); a state read elsewhere, where it comes. Its settings are as new as the
            // last set_state before that.
            std::uint64_t generation = 0;
            std::uint64_t publication = 0;
            {
                std::lock_guard<node_mutex> lock(m_Mutex);
                const state_read read = t_state_read;
                if (read.node == this && read.allocator == &const_cast<Document&>(*document).GetAllocator()) {
                    publication = read.publication;
                    generation = read.generation;
                    t_state_read = state_read{};
                } else {
                    publication = ++m_nPublication;
                    generation = m_nStateGeneration.load();
                }
            }
            post([document, generation, publication](NMOS& node) {
                node.UpdateRoot(document, generation, publication);
            });
        } else if (const Value* name = published_name(path, rapidjson::ConstValueRef(*document)[fields::value])) {
            // A rename, at once and numbered: a whole state read before it keeps the new name.
            std::lock_guard<node_mutex> lock(m_Mutex);
            m_nNamePublication = ++m_nPublication;
            m_sDeviceName.assign(name->GetString(), name->GetStringLength());
            UpdateName();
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
        bulk_scope bulk(*this);
        const Value& value = rapidjson::ConstValueRef(*document)[fields::value];
        // A state published before a later setting never puts the older one back.
        if (value.IsObject() && value.HasMember("NMOS")) {
            if (generation == m_nStateGeneration.load())
                ApplyState(settings_path_NMOS, value["NMOS"]);
            else
                RV_LOG(6, "NMOS settings of an older device state not applied.\n");
        }
        // The device's name, unless a rename was taken after this state was read.
        if (publication >= m_nNamePublication && value.IsObject()) {
            const auto identity = value.FindMember("identity");
            if (identity != value.MemberEnd())
                if (const Value* name = published_name("$.identity", identity->value)) {
                    m_sDeviceName.assign(name->GetString(), name->GetStringLength());
                    m_nNamePublication = publication;
                }
        }
        NMOSResourceSet changed;
        if (m_bNodeInitialised) {
            if (m_Self.Initialize(value)) RV_LOG(6, "NMOSSelf changed after being initialized!\n");
            if (m_Self.Update(value)) changed.insert(&m_Self);
        } else {
            m_bNodeInitialised = m_Self.Initialize(value);
            m_Self.Update(value);
        }
        // A source whose later publication was taken keeps what that made of it: one deleted
        // after this state was read is not made again.
        const NMOSCollectionBase::StaleTest stale = [this, publication](const std::string& id) {
            const auto taken = m_SourcePublications.find(id);
            return taken != m_SourcePublications.end() && taken->second > publication;
        };
        if (m_bItemsCreated) {
            NMOSResourceSet sets[] = {m_Devices.Update(value), m_Sources.Update(value, &stale),
                                      m_Flows.Update(value, &stale), m_Senders.Update(value, &stale)};
            TakeSources(value, publication);
            UpdateReceivers(value, publication);
            UpdateName();
            RefreshDeviceMembers();
            if (m_bRegistryConnected) {
                for (auto& set : sets) changed.insert(set.begin(), set.end());
                RegisterResources(changed);
            }
            WithdrawUnavailable();
        } else if (!m_Self.GetNMOSId().empty()) {
            // Every id below is made from the node's: nothing is made before it is known.
            (*m_Devices.CreateItem("Device"))->SetId("Device");
            m_Devices.Update(value);
            auto device = m_Devices.find("Device");
            if (device != m_Devices.end()) m_Self.SetDeviceId((*device)->GetNMOSId());
            m_Sources.Update(value, &stale);
            m_Flows.Update(value, &stale);
            m_Senders.Update(value, &stale);
            TakeSources(value, publication);
            m_bItemsCreated = true;
            UpdateReceivers(value, publication);
            // What the device published before: each as it came, unless this state is newer.
            std::map<std::string, HeldPublication> early;
            early.swap(m_EarlySinkPublications);
            for (const auto& held : early) UpdateSink(held.first, *held.second.value, held.second.publication);
            UpdateSourceItems();
            UpdateName();
            RefreshDeviceMembers();
            first = true;
        } else {
            RV_LOG(6, "NMOS items wait for a device state with the device's identity.\n");
            return;
        }
    }
    if (first)
        post_strand([](NMOS& node) { node.Start(); });
    else
        post_strand([](NMOS& node) { node.BuildServer(); });
}

void NMOS::TakeSources(const Value& state, std::uint64_t publication) {
    std::lock_guard<node_mutex> lock(m_Mutex);
    if (!state.IsObject()) return;
    const auto sessions = state.FindMember("sessions");
    if (sessions == state.MemberEnd() || !sessions->value.IsObject()) return;
    const auto sources = sessions->value.FindMember("sources");
    if (sources == sessions->value.MemberEnd() || !sources->value.IsArray()) return;
    for (const Value& element : sources->value.GetArray()) {
        std::uint64_t& taken = m_SourcePublications[rapidjson::ConstValueRef(element)["id"].ToString()];
        if (taken < publication) taken = publication;
    }
    TrimTaken(m_SourcePublications, m_Sources, m_Sources.size());
}

void NMOS::UpdateName() {
    std::lock_guard<node_mutex> lock(m_Mutex);
    if (m_sDeviceName.empty() || m_Self.GetNMOSId().empty()) return;
    bool changed = false;
    if (m_Self.SetLabel(m_sDeviceName)) {
        m_Self.MarkChanged();
        changed = true;
    }
    for (const auto& device : m_Devices) {
        if (!device->SetLabel(m_sDeviceName)) continue;
        device->MarkChanged();
        changed = true;
    }
    // Both reach the registry with the next pass (the node and its devices go every time).
    if (changed && m_bItemsCreated) RegisterUnregistered();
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
    if (starts_with(path, sources_prefix)) {
        const std::string rest = (rapidjson::JsonPath(path) - rapidjson::JsonPath(sources_prefix)).str();
        if (rest.empty()) {
            // A whole list: numbered now, each element applied in publication order on the
            // intake strand, unless a later publication of its source was taken meanwhile.
            // Lists never erase.
            const Value& list = rapidjson::ConstValueRef(*document)[fields::value];
            if (!list.IsArray()) return;
            std::uint64_t publication = 0;
            {
                std::lock_guard<node_mutex> lock(m_Mutex);
                publication = ++m_nPublication;
                for (const Value& element : list.GetArray()) m_SourcePublications[session_id_text(element)] = publication;
            }
            post([document, publication](NMOS& node) {
                const Value& elements = rapidjson::ConstValueRef(*document)[fields::value];
                std::lock_guard<node_mutex> lock(node.m_Mutex);
                bulk_scope bulk(node);
                for (const Value& element : elements.GetArray()) {
                    const std::string id = session_id_text(element);
                    const auto taken = node.m_SourcePublications.find(id);
                    if (taken != node.m_SourcePublications.end() && taken->second > publication) continue;
                    if (!node.m_bItemsCreated) {
                        // Before the node has its id: held with the single publications.
                        HeldPublication& held = node.m_PendingSourcePublications[id];
                        if (held.publication <= publication) held = HeldPublication{document, &element, publication};
                        continue;
                    }
                    node.UpdateNMOSItem(id, node.m_Sources, element);
                    node.UpdateNMOSItem(id, node.m_Flows, element);
                    node.UpdateNMOSItem(id, node.m_Senders, element);
                }
                if (node.m_bItemsCreated) node.WithdrawUnavailable();
            });
        } else if (one_source.match(rest, &number)) {
            std::lock_guard<node_mutex> lock(m_Mutex);
            const std::uint64_t publication = ++m_nPublication;
            m_SourcePublications[number] = publication;
            const Value& value = rapidjson::ConstValueRef(*document)[fields::value];
            m_PendingSourcePublications[number] = HeldPublication{document, &value, publication};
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
            bulk_scope bulk(*this);
            for (const Value& element : list.GetArray())
                UpdateSink(session_id_text(element), element, publication, document);
        } else if (one_sink.match(path, &number)) {
            const Value& value = rapidjson::ConstValueRef(*document)[fields::value];
            std::lock_guard<node_mutex> lock(m_Mutex);
            const std::uint64_t publication = ++m_nPublication;
            if (InRequest()) {
                // What the device made of a request's change, for its answer.
                const rapidjson::ConstValueRef code = rapidjson::ConstValueRef(value)[fields::state][fields::code];
                if (code->IsInt()) m_RequestSinkCodes[number] = code->GetInt();
            }
            UpdateSink(number, value, publication, document);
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
            if (!members) return;
            if (node.m_nBulk != 0)
                node.m_bMembersStale = true;  // made once at the end of the bulk
            else
                node.RefreshDeviceMembers();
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

void NMOS::UpdateSink(const std::string& id, const Value& value, std::uint64_t publication,
                      const std::shared_ptr<const Document>& document) {
    std::lock_guard<node_mutex> lock(m_Mutex);
    std::uint64_t& taken = m_SinkPublications[id];
    if (taken > publication) return;
    if (!m_bItemsCreated) {
        // No receiver id without the node's: held for the first whole state, bounded.
        if (!document || (m_EarlySinkPublications.size() >= tools::limits::nmos_sink_publications_kept &&
                          !m_EarlySinkPublications.count(id))) {
            m_SinkPublications.erase(id);  // the first whole state decides
            return;
        }
        taken = publication;
        m_EarlySinkPublications[id] = HeldPublication{document, &value, publication};
        return;
    }
    taken = publication;
    UpdateNMOSItem(id, m_Receivers, value);
    TrimTaken(m_SinkPublications, m_Receivers, m_Receivers.size());
}

void NMOS::TrimTaken(std::map<std::string, std::uint64_t>& taken, NMOSCollectionBase& items, std::size_t present) {
    const std::size_t kept = tools::limits::nmos_sink_publications_kept;
    // Every entry beyond the items present is of a session that went: a count, not a scan.
    if (taken.size() <= present + kept) return;
    std::vector<std::pair<std::uint64_t, std::map<std::string, std::uint64_t>::iterator>> gone;
    for (auto it = taken.begin(); it != taken.end(); ++it)
        if (!items.GetResource(it->first)) gone.emplace_back(it->second, it);
    if (gone.size() <= kept) return;
    // Down to three quarters of the bound, the oldest first: the scan runs once in many goings.
    const std::size_t drop = gone.size() - (kept - kept / 4);
    std::nth_element(gone.begin(), gone.begin() + std::ptrdiff_t(drop), gone.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < drop; ++i) taken.erase(gone[i].second);
}

void NMOS::UpdateReceivers(const Value& state, std::uint64_t publication) {
    std::lock_guard<node_mutex> lock(m_Mutex);
    if (!state.IsObject()) return;
    const auto sessions = state.FindMember("sessions");
    if (sessions == state.MemberEnd() || !sessions->value.IsObject()) return;
    const auto sinks = sessions->value.FindMember("sinks");
    if (sinks == sessions->value.MemberEnd() || !sinks->value.IsArray()) return;
    bulk_scope bulk(*this);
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
    m_bMembersStale = false;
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
    // Kept until the node has its id: no item is made before.
    if (!m_bItemsCreated) return;
    bulk_scope bulk(*this);
    // Taken out first: an item update may publish, and a publication may add to the map.
    std::map<std::string, HeldPublication> pending;
    pending.swap(m_PendingSourcePublications);
    for (const auto& entry : pending) {
        // A whole state read after it was applied meanwhile.
        const auto taken = m_SourcePublications.find(entry.first);
        if (taken != m_SourcePublications.end() && taken->second > entry.second.publication) continue;
        const Value& value = *entry.second.value;
        UpdateNMOSItem(entry.first, m_Sources, value);
        UpdateNMOSItem(entry.first, m_Flows, value);
        UpdateNMOSItem(entry.first, m_Senders, value);
    }
    WithdrawUnavailable();
    TrimTaken(m_SourcePublications, m_Sources, m_Sources.size());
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
