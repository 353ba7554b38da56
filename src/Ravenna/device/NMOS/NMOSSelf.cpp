/*
 * Turns device state into the node resource's stored values and writes them out as JSON.
 * Initialize takes identity and API port from a whole state, DoUpdate(state) then takes the
 * network part, and the path form of DoUpdate takes only PTP lock and grandmaster changes. The
 * update methods compare before they store and return whether a value changed. DoGet builds the
 * document from those values and, for the interfaces, from the device's endpoints.
 */
#include "Ravenna/device/NMOS/NMOSSelf.h"

#include <algorithm>
#include <cctype>

#include "Ravenna/device/NMOS/NMOSUtils.h"

namespace device {
namespace NMOS {

const std::string NMOSSelf::m_sType = "node";

namespace {

// "LockStatus" 3 means locked; null, other numbers and other types do not.
bool is_locked(const rapidjson::PoolValue& lock_status) {
    // The type test comes first because GetInt64 asserts on a value that is not an integer; a 3.0
    // held as a double counts as unlocked.
    return lock_status.IsInt64() && lock_status.GetInt64() == 3;
}

std::int32_t as_int32(const rapidjson::PoolValue& v) { return v.IsInt() ? v.GetInt() : 0; }

}  // namespace

// The base receives this object's own NMOSHostInformation part, which is constructed after it, so
// the base constructor may bind the reference but must not call through it. host_information is
// kept by reference too and must outlive the node.
NMOSSelf::NMOSSelf(const device::host_information& host_information)
    : NMOSBaseResource(static_cast<const NMOSHostInformation&>(*this)), m_HostInformation(host_information) {}

NMOSSelf::~NMOSSelf() = default;

// Storing the port does not rebuild the href; UpdateNetwork does that later, which is why this has
// to run before the update with the same state.
bool NMOSSelf::Initialize(const rapidjson::PoolValue& state) {
    bool result = false;
    if (state.IsObject() && state.HasMember("identity")) result = UpdateIdentity(state["identity"]);
    if (state.IsObject() && state.HasMember("NMOS")) {
        // The port is read even when the identity has already changed, and either change gives
        // true.
        if (UpdatePort(state["NMOS"])) return true;
    }
    return result;
}

bool NMOSSelf::UpdatePort(const rapidjson::PoolValue& nmos) {
    // A port that is not a 32-bit integer reads as 0 and replaces the one held before.
    const std::int32_t port = as_int32(rapidjson::ConstValueRef(nmos)["api"]["port"]);
    if (port == m_nNMOSPort) return false;
    m_nNMOSPort = port;
    return true;
}

bool NMOSSelf::UpdateIdentity(const rapidjson::PoolValue& identity) {
    // A non-empty NMOS id marks the identity as taken; from then on serial and name are ignored.
    if (!GetNMOSId().empty()) return false;
    const rapidjson::ConstValueRef id(identity);
    // Starts from the current id, which stands if no serial is read.
    std::string serial = GetId();
    Utils::ReadString(id["serial"], serial);
    SetId(serial);
    SetNMOSId(CreateNMOSId(serial));
    std::string name = GetLabel();
    Utils::ReadString(id["name"], name);
    SetLabel(name);
    return true;
}

bool NMOSSelf::DoUpdate(const rapidjson::PoolValue& state) {
    if (!state.IsObject() || !state.HasMember("network")) return false;
    return UpdateNetwork(state["network"]);
}

bool NMOSSelf::UpdateNetwork(const rapidjson::PoolValue& network) {
    const rapidjson::ConstValueRef net(network);
    bool changed = false;
    std::string hostname = m_sHostname;
    if (Utils::ReadString(net["hostname"], hostname) && hostname != m_sHostname) {
        m_sHostname = hostname;
        SetDescription(hostname);
        changed = true;
    }
    const rapidjson::PoolValue& interfaces = net["interfaces"];
    // Without an array the old masks stay; an empty array clears them but leaves the address below
    // untouched.
    if (interfaces.IsArray()) {
        // The subnets the senders' destinations are checked against (not in the node's document).
        m_Netmasks.clear();
        for (const rapidjson::PoolValue& entry : interfaces.GetArray()) {
            // Declared afresh for each entry, and pushed even when empty, so that index i in
            // m_Netmasks stays interface i of the model.
            std::string netmask;
            Utils::ReadString(rapidjson::ConstValueRef(entry)["netmask"], netmask);
            m_Netmasks.push_back(netmask);
        }
    }
    // Only the first interface supplies the address used in the href and the API endpoint.
    if (interfaces.IsArray() && !interfaces.Empty()) {
        std::string address = m_sAddress;
        if (Utils::ReadString(rapidjson::ConstValueRef(interfaces[0])["address"], address) && address != m_sAddress) {
            m_sAddress = address;
            changed = true;
        }
    }
    // Runs after the address is stored, since the href is built from it. The |= does not
    // short-circuit, so the update happens even if changed is already true.
    changed |= UpdateHref();
    if (network.IsObject() && network.HasMember("PTP") && network["PTP"].IsObject() &&
        network["PTP"].HasMember("Status"))
        changed |= UpdatePTPStatus(network["PTP"]["Status"]);
    return changed;
}

bool NMOSSelf::UpdatePTPGMID(const rapidjson::PoolValue& gmid) {
    std::string text;
    if (!gmid.IsString()) return false;
    text.assign(gmid.GetString(), gmid.GetStringLength());
    if (text == m_sPTPGMID) return false;
    m_sPTPGMID = text;
    return true;
}

bool NMOSSelf::UpdatePTPLockStatus(const rapidjson::PoolValue& lock_status) {
    const bool locked = is_locked(lock_status);
    // Only crossing the locked state is a change: going from 1 to 2 returns false, from 2 to 3
    // returns true.
    if (locked == m_bPTPLocked) return false;
    m_bPTPLocked = locked;
    return true;
}

bool NMOSSelf::UpdatePTPStatus(const rapidjson::PoolValue& status) {
    const rapidjson::ConstValueRef s(status);
    bool changed = false;
    const rapidjson::ConstValueRef gmid = s["GMID"];
    // A missing GMID keeps the last one, whereas a missing LockStatus below counts as unlocked.
    if (!gmid.IsMissing()) changed |= UpdatePTPGMID(gmid);
    changed |= UpdatePTPLockStatus(s["LockStatus"]);
    return changed;
}

bool NMOSSelf::UpdateHref() {
    const std::string href = "http://" + m_sAddress + ":" + std::to_string(m_nNMOSPort);
    if (href == m_sHref) return false;
    m_sHref = href;
    return true;
}

bool NMOSSelf::DoUpdate(const std::string& path, const rapidjson::PoolValue& value) {
    bool changed = false;
    // Both lookups are made, as one update may carry both values; an update with neither returns
    // false.
    if (const rapidjson::PoolValue* lock = rapidjson::getSubValue2(path, value, "$.network.PTP.Status.LockStatus"))
        changed |= UpdatePTPLockStatus(*lock);
    if (const rapidjson::PoolValue* gmid = rapidjson::getSubValue2(path, value, "$.network.PTP.Status.GMID"))
        changed |= UpdatePTPGMID(*gmid);
    return changed;
}

void NMOSSelf::DoGet(rapidjson::PoolValue& object, rapidjson::PoolAllocator& a) const {
    using rapidjson::PoolValue;
    object.AddMember("href", Utils::CopyString(m_sHref, a), a);
    object.AddMember("hostname", Utils::CopyString(m_sHostname, a), a);
    object.AddMember("caps", PoolValue(rapidjson::kObjectType), a);
    object.AddMember("services", PoolValue(rapidjson::kArrayType), a);

    // AddMember and PushBack move their argument and leave it null, so each nested value is filled
    // before it is added to its parent.
    PoolValue api(rapidjson::kObjectType);
    PoolValue versions(rapidjson::kArrayType);
    versions.PushBack("v1.2", a);
    api.AddMember("versions", versions, a);
    PoolValue endpoint(rapidjson::kObjectType);
    endpoint.AddMember("host", Utils::CopyString(m_sAddress, a), a);
    // The same port as in the href, not the endpoint port that GetPort returns.
    endpoint.AddMember("port", m_nNMOSPort, a);
    endpoint.AddMember("protocol", "http", a);
    PoolValue endpoints(rapidjson::kArrayType);
    endpoints.PushBack(endpoint, a);
    api.AddMember("endpoints", endpoints, a);
    object.AddMember("api", api, a);

    PoolValue clocks(rapidjson::kArrayType);
    PoolValue internal(rapidjson::kObjectType);
    internal.AddMember("name", "clk0", a);
    internal.AddMember("ref_type", "internal", a);
    clocks.PushBack(internal, a);
    PoolValue ptp(rapidjson::kObjectType);
    ptp.AddMember("name", "clk1", a);
    ptp.AddMember("ref_type", "ptp", a);
    // Traceable to TAI only through a grandmaster the device is locked to: unlocked, its
    // time is its own.
    ptp.AddMember("traceable", m_bPTPLocked, a);
    ptp.AddMember("version", "IEEE1588-2008", a);
    std::string gmid = m_sPTPGMID;
    // The id is stored as received and lowercased only here. The unsigned char parameter matters
    // because tolower is undefined for negative values.
    std::transform(gmid.begin(), gmid.end(), gmid.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // Until a grandmaster id is known the member carries this fixed text, so it is never empty.
    if (gmid.empty()) gmid = "00-11-22-33-44-55-66-77";
    ptp.AddMember("gmid", Utils::CopyString(gmid, a), a);
    ptp.AddMember("locked", m_bPTPLocked, a);
    clocks.PushBack(ptp, a);
    object.AddMember("clocks", clocks, a);

    PoolValue interfaces(rapidjson::kArrayType);
    const unsigned count = GetInterfaceCount();
    for (unsigned i = 0; i < count; ++i) {
        PoolValue entry(rapidjson::kObjectType);
        entry.AddMember("chassis_id", PoolValue(), a);
        entry.AddMember("name", Utils::CopyString(GetInterfaceName(i), a), a);
        entry.AddMember("port_id", Utils::CopyString(GetMacAddress(i), a), a);
        interfaces.PushBack(entry, a);
    }
    object.AddMember("interfaces", interfaces, a);
}

void NMOSSelf::DoGetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& a) const {
    object.AddMember("type", Utils::CopyString(m_sType, a), a);
}

// Port of the device's endpoint 0, which NMOSSender puts in its manifest href; the API port is
// GetNMOSPort.
std::uint16_t NMOSSelf::GetPort() const { return m_HostInformation.get_endpoint_port(0); }
unsigned NMOSSelf::GetInterfaceCount() const { return m_HostInformation.get_endpoint_count(); }
std::string NMOSSelf::GetInterfaceName(std::uint32_t i) const { return m_HostInformation.get_endpoint_name(i); }
std::string NMOSSelf::GetAddress(std::uint32_t i) const { return m_HostInformation.get_endpoint_address(i); }
std::uint16_t NMOSSelf::GetPort(std::uint32_t i) const { return m_HostInformation.get_endpoint_port(i); }
// Masks come from the model and the interface count from the device, so the two can differ in
// length; an index past the masks gives an empty text.
std::string NMOSSelf::GetNetmask(std::uint32_t i) const { return i < m_Netmasks.size() ? m_Netmasks[i] : std::string(); }
std::string NMOSSelf::GetMacAddress(std::uint32_t i) const { return m_HostInformation.get_endpoint_mac_address(i); }

}  // namespace NMOS
}  // namespace device
