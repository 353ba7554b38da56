#pragma once
// What every IS-04 resource of the node shares: ids, version, label, description, the
// registered flag, the common JSON members, the change rule and the registration order;
// and the collections that hold the plural kinds (devices, sources, flows, senders,
// receivers) in creation order.
//
// Change rule: an update hook that reports a change (true from Update/Put, a Patch that
// changed the IS-04 document) gives the resource a new version and clears its registered
// flag, so the registration client sends it again.
//
// No locks here: every call comes from the node bridge, its HTTP API or its registration
// client while they hold the node's mutex. Resource pointers taken from a collection (the
// ordered sets included) are valid until the item is erased and are used under that same
// mutex only.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Ravenna/device/NMOS/NMOSHostInformation.h"
#include "tools/json.h"

namespace device {
class bridge_callback;
}

namespace device {
namespace NMOS {

// Result of the IS-05 operations.
enum ConnectionResponse : int {
    ConnectionSuccess = 0,
    ConnectionNotFound = 1,
    ConnectionRedirect = 2,  // the answer holds a "location" member
    ConnectionBadRequest = 3,
    ConnectionScheduled = 4,  // accepted; activated at its requested time
    ConnectionLocked = 5,     // refused: a scheduled activation is pending
    ConnectionNotSaved = 6,   // applied and activated, but the device could not save it
    ConnectionFailed = 7,     // the device took the change but could not carry it out: undone
    ConnectionUnavailable = 8,  // the device takes no change now (starting, stopping): nothing changed
};

class NMOSBaseResource {
public:
    explicit NMOSBaseResource(const NMOSHostInformation& host_information);
    virtual ~NMOSBaseResource();
    NMOSBaseResource(const NMOSBaseResource&) = delete;
    NMOSBaseResource& operator=(const NMOSBaseResource&) = delete;

    bool Update(const rapidjson::PoolValue& state);
    bool Update(const std::string& path, const rapidjson::PoolValue& value);
    bool Put(const rapidjson::PoolValue& body, bridge_callback& callback);
    ConnectionResponse Patch(const rapidjson::PoolValue& body, bridge_callback& callback,
                             rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator);

    // The whole document: description, id, version, label, tags, then the kind's members.
    void Get(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const;
    ConnectionResponse GetConnection(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator,
                                     const std::string& sub) const;
    // {"type": <type name>}, the start of a registration body.
    void GetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const;
    const std::string& GetType() const { return DoGetType(); }

    const std::string& GetId() const { return m_sId; }
    void SetId(const std::string& id) { m_sId = id; }
    const std::string& GetNMOSId() const { return m_sNMOSId; }
    void SetNMOSId(const std::string& id) { m_sNMOSId = id; }
    const std::string& GetVersion() const { return m_sVersion; }
    const std::string& GetLabel() const { return m_sLabel; }
    // False (nothing stored) when the label is already text.
    bool SetLabel(const std::string& text);
    const std::string& GetDescription() const { return m_sDescription; }
    void SetDescription(const std::string& text) { m_sDescription = text; }
    const NMOSHostInformation& GetHostInformation() const { return m_HostInformation; }
    bool GetRegistered() const { return m_bRegistered; }
    void SetRegistered(bool registered) { m_bRegistered = registered; }

    // The change rule for a change found outside the update hooks: new version, not
    // registered.
    void MarkChanged();
    // Takes version in place of its own: the same document was registered under it before
    // the node was made again (a registry holds it so).
    void AdoptVersion(const std::string& version) { m_sVersion = version; }

    // False while the resource must be neither served nor registered (an audio source
    // without a channel, and what derives from it).
    bool IsAvailable() const { return DoIsAvailable(); }

    // Registration order: node, device, source, flow, sender, receiver, other kinds; within
    // one kind by NMOS id, bytewise.
    bool operator<(const NMOSBaseResource& other) const;

    // Name-based (SHA-1) UUID of name (its bytes up to the first NUL) under the node's fixed
    // namespace, as 36 lower-case characters.
    static std::string CreateNMOSId(const std::string& name);

protected:
    virtual bool DoUpdate(const rapidjson::PoolValue& state) = 0;
    virtual bool DoUpdate(const std::string& path, const rapidjson::PoolValue& value);
    virtual bool DoPut(const rapidjson::PoolValue& body, bridge_callback& callback);
    virtual ConnectionResponse DoPatch(const rapidjson::PoolValue& body, bridge_callback& callback,
                                       rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator);
    virtual void DoGet(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const = 0;
    virtual ConnectionResponse DoGetConnection(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator,
                                               const std::string& sub) const;
    virtual void DoGetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const = 0;
    virtual const std::string& DoGetType() const = 0;
    virtual bool DoIsAvailable() const { return true; }

private:
    std::string m_sId;
    std::string m_sNMOSId;
    std::string m_sVersion;
    std::string m_sLabel;
    std::string m_sDescription;
    const NMOSHostInformation& m_HostInformation;
    bool m_bRegistered = false;
};

struct CompareNMOSBaseResourcePointers {
    bool operator()(const NMOSBaseResource* a, const NMOSBaseResource* b) const { return *a < *b; }
};

// At most one resource per (type name, NMOS id), in registration order.
typedef std::set<NMOSBaseResource*, CompareNMOSBaseResourcePointers> NMOSResourceSet;

class NMOSCollectionBase {
public:
    explicit NMOSCollectionBase(const NMOSHostInformation& host_information) : m_HostInformation(host_information) {}
    virtual ~NMOSCollectionBase() = default;
    NMOSCollectionBase(const NMOSCollectionBase&) = delete;
    NMOSCollectionBase& operator=(const NMOSCollectionBase&) = delete;

    // Whether a whole state is to leave a session's items as they are (a later publication
    // of that session was taken), by the session id's text.
    using StaleTest = std::function<bool(const std::string& id)>;
    // The resources created or changed by a whole device state; stale, when given, is asked
    // for each session of it.
    NMOSResourceSet Update(const rapidjson::PoolValue& state, const StaleTest* stale = nullptr) {
        m_pStale = stale;
        struct reset {
            const StaleTest*& test;
            ~reset() { test = nullptr; }
        } reset_after{m_pStale};
        return DoUpdate(state);
    }
    bool Update(const std::string& path, const rapidjson::PoolValue& value) { return DoUpdate(path, value); }
    // One resource by NMOS id, or with an empty id the list of all.
    bool Get(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator, const std::string& nmos_id) const {
        return DoGet(value, allocator, nmos_id);
    }
    bool Get(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator) const {
        return DoGet(value, allocator, std::string());
    }
    ConnectionResponse GetConnection(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator,
                                     const std::string& nmos_id, const std::string& sub) const {
        return DoGetConnection(value, allocator, nmos_id, sub);
    }
    bool Put(const rapidjson::PoolValue& body, const std::string& nmos_id, bridge_callback& callback) {
        return DoPut(body, nmos_id, callback);
    }
    ConnectionResponse Patch(const rapidjson::PoolValue& body, const std::string& nmos_id, bridge_callback& callback,
                             rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator) {
        return DoPatch(body, nmos_id, callback, response, allocator);
    }
    NMOSBaseResource* CreateResource(const std::string& id) { return DoCreateResource(id); }
    void EraseItem(const std::string& id) { DoEraseItem(id); }
    void EraseAll() { DoEraseAll(); }
    NMOSBaseResource* GetResource(const std::string& id) { return DoGetResource(id); }
    const std::string& Type() const { return GetType(); }
    NMOSResourceSet GetUnregisteredResources() const { return DoGetUnregisteredResources(); }

protected:
    virtual NMOSResourceSet DoUpdate(const rapidjson::PoolValue& state) = 0;
    virtual bool DoUpdate(const std::string& path, const rapidjson::PoolValue& value);
    virtual bool DoGet(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator,
                       const std::string& nmos_id) const = 0;
    virtual bool DoPut(const rapidjson::PoolValue& body, const std::string& nmos_id, bridge_callback& callback) = 0;
    virtual ConnectionResponse DoPatch(const rapidjson::PoolValue& body, const std::string& nmos_id,
                                       bridge_callback& callback, rapidjson::PoolValue& response,
                                       rapidjson::PoolAllocator& allocator) = 0;
    virtual void DoEraseItem(const std::string& id) = 0;
    virtual void DoEraseAll() = 0;
    virtual NMOSBaseResource* DoGetResource(const std::string& id) = 0;
    virtual NMOSBaseResource* DoCreateResource(const std::string& id) = 0;
    virtual const std::string& GetType() const = 0;
    virtual NMOSResourceSet DoGetUnregisteredResources() const = 0;
    virtual ConnectionResponse DoGetConnection(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator,
                                               const std::string& nmos_id, const std::string& sub) const;

    // Adds a created or changed resource to an update's result, unless it is not to be
    // served (it is registered once it becomes available and reports that change).
    static void Collect(NMOSResourceSet& set, NMOSBaseResource& resource) {
        if (resource.IsAvailable()) set.insert(&resource);
    }
    // True when the whole state being applied is to leave the session with that id alone.
    bool Stale(const std::string& id) const { return m_pStale && (*m_pStale)(id); }

    const NMOSHostInformation& m_HostInformation;

private:
    const StaleTest* m_pStale = nullptr;  // during Update(state) only
};

// An IS-05 list entry: the NMOS id followed by "/".
rapidjson::PoolValue ConnectionListEntry(const std::string& nmos_id, rapidjson::PoolAllocator& allocator);

// Items of one kind, exclusively owned, in creation order; every search is linear and the
// first match wins. Items that are not available are skipped by every request and by the
// registration, but are still found by their internal id.
template <class T>
class NMOSCollection : public NMOSCollectionBase {
public:
    typedef std::vector<std::unique_ptr<T>> items_type;
    typedef typename items_type::iterator iterator;
    typedef typename items_type::const_iterator const_iterator;

    using NMOSCollectionBase::NMOSCollectionBase;

    const_iterator FindByNMOSId(const std::string& nmos_id) const {
        for (auto it = m_Items.begin(); it != m_Items.end(); ++it)
            if ((*it)->GetNMOSId() == nmos_id) return it;
        return m_Items.end();
    }
    const_iterator find(const std::string& id) const {
        for (auto it = m_Items.begin(); it != m_Items.end(); ++it)
            if ((*it)->GetId() == id) return it;
        return m_Items.end();
    }
    iterator find(const std::string& id) {
        for (auto it = m_Items.begin(); it != m_Items.end(); ++it)
            if ((*it)->GetId() == id) return it;
        return m_Items.end();
    }
    iterator CreateItem(const std::string& id) {
        m_Items.push_back(DoCreateItem(id));
        return m_Items.end() - 1;
    }

    const_iterator begin() const { return m_Items.begin(); }
    const_iterator end() const { return m_Items.end(); }
    std::size_t size() const { return m_Items.size(); }

protected:
    virtual std::unique_ptr<T> DoCreateItem(const std::string& id) const = 0;

    bool DoGet(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator,
               const std::string& nmos_id) const override {
        if (!nmos_id.empty()) {
            const T* item = served(nmos_id);
            if (!item) return false;
            item->Get(value, allocator);
            return true;
        }
        value.SetArray();
        for (const auto& item : m_Items) {
            if (!item->IsAvailable()) continue;
            rapidjson::PoolValue object;
            item->Get(object, allocator);
            value.PushBack(object, allocator);
        }
        return true;
    }

    ConnectionResponse DoGetConnection(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator,
                                       const std::string& nmos_id, const std::string& sub) const override {
        if (!nmos_id.empty()) {
            const T* item = served(nmos_id);
            if (!item) return ConnectionNotFound;
            value.SetObject();
            return item->GetConnection(value, allocator, sub);
        }
        value.SetArray();
        for (const auto& item : m_Items)
            if (item->IsAvailable()) value.PushBack(ConnectionListEntry(item->GetNMOSId(), allocator), allocator);
        return ConnectionSuccess;
    }

    bool DoPut(const rapidjson::PoolValue& body, const std::string& nmos_id, bridge_callback& callback) override {
        T* item = nmos_id.empty() ? nullptr : const_cast<T*>(served(nmos_id));
        return item ? item->Put(body, callback) : false;
    }

    ConnectionResponse DoPatch(const rapidjson::PoolValue& body, const std::string& nmos_id, bridge_callback& callback,
                               rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator) override {
        T* item = nmos_id.empty() ? nullptr : const_cast<T*>(served(nmos_id));
        return item ? item->Patch(body, callback, response, allocator) : ConnectionNotFound;
    }

    void DoEraseItem(const std::string& id) override {
        auto it = find(id);
        if (it != m_Items.end()) m_Items.erase(it);
    }
    void DoEraseAll() override { m_Items.clear(); }

    NMOSBaseResource* DoGetResource(const std::string& id) override {
        auto it = find(id);
        return it == m_Items.end() ? nullptr : it->get();
    }
    NMOSBaseResource* DoCreateResource(const std::string& id) override {
        auto it = find(id);
        if (it == m_Items.end()) it = CreateItem(id);
        return it->get();
    }

    NMOSResourceSet DoGetUnregisteredResources() const override {
        NMOSResourceSet set;
        for (const auto& item : m_Items)
            if (!item->GetRegistered()) Collect(set, *item);
        return set;
    }

    // Senders, receivers and flows follow one list of a whole device state, "sessions".<list>,
    // keyed by each entry's "id": creates the items of new entries, updates every item and
    // adds those created or changed to changed. Items whose entries left the list stay.
    void UpdateFromSessions(const rapidjson::PoolValue& state, const char* list, NMOSResourceSet& changed) {
        if (!state.IsObject()) return;
        const auto sessions = state.FindMember("sessions");
        if (sessions == state.MemberEnd() || !sessions->value.IsObject()) return;
        const auto entries = sessions->value.FindMember(list);
        if (entries == sessions->value.MemberEnd() || !entries->value.IsArray()) return;
        for (const auto& element : entries->value.GetArray()) {
            const std::string id = rapidjson::ConstValueRef(element)["id"].ToString();
            if (Stale(id)) continue;
            auto it = find(id);
            const bool created = it == m_Items.end();
            if (created) it = CreateItem(id);
            if ((*it)->Update(element) || created) Collect(changed, **it);
        }
    }

    items_type m_Items;

private:
    // The first available item with that NMOS id.
    const T* served(const std::string& nmos_id) const {
        auto it = FindByNMOSId(nmos_id);
        return it != m_Items.end() && (*it)->IsAvailable() ? it->get() : nullptr;
    }
};

}  // namespace NMOS
}  // namespace device
