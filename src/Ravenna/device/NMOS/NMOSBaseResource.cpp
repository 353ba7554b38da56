/*
 * Common behaviour of the NMOS resources: identity fields, a version taken from TAI time and a
 * registered flag, with the type-specific work left to Do hooks. A public call that may modify the
 * resource runs its hook first, then judges whether the content changed; if so, MarkChanged renews
 * the version and clears the flag. Reading works the other way round: the shared members are
 * written first and the hook adds its own to the same object.
 */
#include "Ravenna/device/NMOS/NMOSBaseResource.h"

#include <algorithm>
#include <cstring>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "Ravenna/device/NMOS/NMOSTime.h"
#include "Ravenna/device/NMOS/NMOSUtils.h"

namespace device {
namespace NMOS {

namespace {

// Seed of the name-based ids. Changing it would give every resource a different id for an
// unchanged name.
const boost::uuids::uuid& id_namespace() {
    static const boost::uuids::uuid ns = boost::uuids::string_generator()("7F3A9C21-5B8E-4D60-A2F4-91C0E6B7D835");
    return ns;
}

// Position of a type name in the registration order; unknown names come after "receiver".
std::size_t kind_rank(const std::string& type) {
    // The index is the rank: "node" gives 0, "receiver" 5 and an unlisted name 6. A new type needs
    // an entry here to get a rank of its own.
    static const std::vector<std::string> order = {"node", "device", "source", "flow", "sender", "receiver"};
    return std::size_t(std::find(order.begin(), order.end(), type) - order.begin());
}

}  // namespace

NMOSBaseResource::NMOSBaseResource(const NMOSHostInformation& host_information)
    : m_sVersion(to_string(tai_now())), m_HostInformation(host_information) {}

NMOSBaseResource::~NMOSBaseResource() = default;

// Both steps belong together: a new version must also drop the registered state, which described
// the previous one.
void NMOSBaseResource::MarkChanged() {
    m_sVersion = to_string(tai_now());
    m_bRegistered = false;
}

// The hook's return value alone decides about a new version, so a hook that changes content must
// return true.
bool NMOSBaseResource::Update(const rapidjson::PoolValue& state) {
    const bool changed = DoUpdate(state);
    if (changed) MarkChanged();
    return changed;
}

bool NMOSBaseResource::Update(const std::string& path, const rapidjson::PoolValue& value) {
    const bool changed = DoUpdate(path, value);
    if (changed) MarkChanged();
    return changed;
}

bool NMOSBaseResource::Put(const rapidjson::PoolValue& body, bridge_callback& callback) {
    const bool changed = DoPut(body, callback);
    if (changed) MarkChanged();
    return changed;
}

ConnectionResponse NMOSBaseResource::Patch(const rapidjson::PoolValue& body, bridge_callback& callback,
                                           rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator) {
    // Otherwise only what the IS-04 document shows takes a new version: staging, a
    // cancellation or the same values again leave it (and the registry) alone.
    auto document = [this]() {
        rapidjson::PoolDocument d(0x800008);
        d.SetObject();
        Get(d, d.GetAllocator());
        return rapidjson::ConstValueRef(d).ToString();
    };
    // Taken before the hook runs, since DoPatch may alter the resource. The text includes the
    // version, which this function renews only after the comparison.
    const std::string before = document();
    const ConnectionResponse result = DoPatch(body, callback, response, allocator);
    // An activation now applied the staged set again: a new version, changed or not.
    const rapidjson::ConstValueRef mode = rapidjson::ConstValueRef(body)["activation"]["mode"];
    const bool activated = result == ConnectionSuccess && mode->IsString() &&
                           std::string(mode->GetString(), mode->GetStringLength()) == "activate_immediate";
    // For example, ConnectionScheduled with an identical document keeps the version, while
    // ConnectionSuccess with "activate_immediate" renews it even when nothing differs. Any other
    // result leaves it alone.
    if (activated || ((result == ConnectionSuccess || result == ConnectionScheduled) && document() != before))
        MarkChanged();
    return result;
}

void NMOSBaseResource::Get(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const {
    object.SetObject();
    object.AddMember("description", Utils::CopyString(m_sDescription, allocator), allocator);
    object.AddMember("id", Utils::CopyString(m_sNMOSId, allocator), allocator);
    object.AddMember("version", Utils::CopyString(m_sVersion, allocator), allocator);
    object.AddMember("label", Utils::CopyString(m_sLabel, allocator), allocator);
    object.AddMember("tags", rapidjson::PoolValue(rapidjson::kObjectType), allocator);
    // Runs last, on an object already holding the shared members. AddMember does not check for
    // duplicates, so a hook must not add those names again.
    DoGet(object, allocator);
}

ConnectionResponse NMOSBaseResource::GetConnection(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator,
                                                   const std::string& sub) const {
    return DoGetConnection(value, allocator, sub);
}

void NMOSBaseResource::GetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const {
    object.SetObject();
    DoGetType(object, allocator);
}

// Reports a difference but leaves version and flag untouched; the caller has to act on the result.
bool NMOSBaseResource::SetLabel(const std::string& text) {
    if (text == m_sLabel) return false;
    m_sLabel = text;
    return true;
}

// Type rank comes first, then the id as text: a device (1) precedes a sender (4) whatever their
// ids, and two senders sort by id.
bool NMOSBaseResource::operator<(const NMOSBaseResource& other) const {
    const std::string& mine = DoGetType();
    const std::string& theirs = other.DoGetType();
    if (mine == theirs) return m_sNMOSId < other.m_sNMOSId;
    return kind_rank(mine) < kind_rank(theirs);
}

// Deterministic: the same name yields the same id on every run, so equal names collide.
std::string NMOSBaseResource::CreateNMOSId(const std::string& name) {
    // The C string stops at the first NUL: names differing only after it give one id.
    return boost::uuids::to_string(boost::uuids::name_generator_sha1(id_namespace())(name.c_str()));
}

// Default hooks for resources without the operation: false means unchanged, so no new version is
// taken.
bool NMOSBaseResource::DoUpdate(const std::string&, const rapidjson::PoolValue&) { return false; }

bool NMOSBaseResource::DoPut(const rapidjson::PoolValue&, bridge_callback&) { return false; }

ConnectionResponse NMOSBaseResource::DoPatch(const rapidjson::PoolValue&, bridge_callback&, rapidjson::PoolValue&,
                                             rapidjson::PoolAllocator&) {
    return ConnectionNotFound;
}

ConnectionResponse NMOSBaseResource::DoGetConnection(rapidjson::PoolValue&, rapidjson::PoolAllocator&,
                                                     const std::string&) const {
    return ConnectionNotFound;
}

bool NMOSCollectionBase::DoUpdate(const std::string&, const rapidjson::PoolValue&) { return false; }

ConnectionResponse NMOSCollectionBase::DoGetConnection(rapidjson::PoolValue&, rapidjson::PoolAllocator&,
                                                       const std::string&, const std::string&) const {
    return ConnectionNotFound;
}

// The id gets a trailing slash, so "abc" is listed as "abc/".
rapidjson::PoolValue ConnectionListEntry(const std::string& nmos_id, rapidjson::PoolAllocator& allocator) {
    return Utils::CopyString(nmos_id + "/", allocator);
}

}  // namespace NMOS
}  // namespace device
