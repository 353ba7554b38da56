/*
 * Keeps the node's device resource and renders it as JSON. A state update gives it an id and
 * default texts once, then lets the label follow the identity's name. The member lists come
 * separately through SetMembers, whose caller marks the change. DoGet reads addresses and ports
 * from the host information at each call, so the links are built from its current values.
 */
#include "Ravenna/device/NMOS/NMOSDevice.h"

#include "Ravenna/device/NMOS/NMOSUtils.h"

namespace device {
namespace NMOS {

const std::string NMOSDevice::m_sType = "device";

NMOSDevice::NMOSDevice(const NMOSHostInformation& host_information) : NMOSBaseResource(host_information) {}

NMOSDevice::~NMOSDevice() = default;

bool NMOSDevice::DoUpdate(const rapidjson::PoolValue& state) {
    bool changed = false;
    // An empty id marks the first update, so the defaults below never overwrite a name taken
    // later. The node's id has to be known by now, since the device's id is made from it.
    if (GetNMOSId().empty()) {
        SetNMOSId(CreateNMOSId(GetHostInformation().GetNodeId() + "Device"));
        SetLabel("Zefran Device");
        SetDescription("Velmora Zefran Device");
        changed = true;
    }
    if (state.IsObject() && state.HasMember("identity")) {
        std::string name = GetLabel();
        Utils::ReadString(rapidjson::ConstValueRef(state["identity"])["name"], name);
        changed |= SetLabel(name);
    }
    return changed;
}

bool NMOSDevice::SetMembers(const std::vector<std::string>& senders, const std::vector<std::string>& receivers) {
    // Order counts: the same ids in another order are a change too.
    if (senders == m_Senders && receivers == m_Receivers) return false;
    m_Senders = senders;
    m_Receivers = receivers;
    return true;
}

void NMOSDevice::DoGet(rapidjson::PoolValue& object, rapidjson::PoolAllocator& a) const {
    using rapidjson::PoolValue;
    const NMOSHostInformation& host = GetHostInformation();
    object.AddMember("type", "urn:x-nmos:device:generic", a);
    object.AddMember("node_id", Utils::CopyString(host.GetNodeId(), a), a);
    PoolValue controls(rapidjson::kArrayType);
    PoolValue web(rapidjson::kObjectType);
    // The web app is served on the device's web port (its first endpoint's), not on 80.
    std::string web_host = host.GetAddress();
    // With port 8080 this gives "host:8080"; with no interface there is no endpoint port to name
    // and the address stands alone.
    if (host.GetInterfaceCount() > 0) web_host += ":" + std::to_string(host.GetPort());
    web.AddMember("href", Utils::CopyString("http://" + web_host + "/advanced/index.html", a), a);
    web.AddMember("type", "urn:x-manufacturer:control:generic", a);
    controls.PushBack(web, a);
    PoolValue connection(rapidjson::kObjectType);
    connection.AddMember("href",
                         Utils::CopyString("http://" + host.GetAddress() + ":" + std::to_string(host.GetNMOSPort()) +
                                               "/x-nmos/connection/v1.0",
                                           a),
                         a);
    connection.AddMember("type", "urn:x-nmos:control:sr-ctrl/v1.0", a);
    controls.PushBack(connection, a);
    object.AddMember("controls", controls, a);
    // The keys are string literals, which live as long as the program, so StringRef can point at
    // them; the ids are copied into the document's allocator.
    for (const auto& member : {std::make_pair("senders", &m_Senders), std::make_pair("receivers", &m_Receivers)}) {
        PoolValue ids(rapidjson::kArrayType);
        for (const std::string& id : *member.second) ids.PushBack(Utils::CopyString(id, a), a);
        object.AddMember(rapidjson::StringRef(member.first), ids, a);
    }
}

void NMOSDevice::DoGetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& a) const {
    object.AddMember("type", Utils::CopyString(m_sType, a), a);
}

}  // namespace NMOS
}  // namespace device
