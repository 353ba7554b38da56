#include "Ravenna/device/NMOS/NMOSReceivers.h"

namespace device {
namespace NMOS {

const std::string NMOSReceivers::m_sType = "receivers";

NMOSReceivers::NMOSReceivers(const NMOSHostInformation& host_information) : NMOSCollection(host_information) {}

NMOSReceivers::~NMOSReceivers() = default;

NMOSResourceSet NMOSReceivers::DoUpdate(const rapidjson::PoolValue& state) {
    NMOSResourceSet changed;
    if (!state.IsObject()) return changed;
    auto sessions = state.FindMember("sessions");
    if (sessions == state.MemberEnd() || !sessions->value.IsObject()) return changed;
    auto sinks = sessions->value.FindMember("sinks");
    if (sinks == sessions->value.MemberEnd() || !sinks->value.IsArray()) return changed;
    for (const auto& element : sinks->value.GetArray()) {
        const std::string id = rapidjson::ConstValueRef(element)["id"].ToString();
        auto it = find(id);
        const bool created = it == m_Items.end();
        if (created) it = CreateItem(id);
        if ((*it)->Update(element) || created) Collect(changed, **it);
    }
    return changed;
}

std::unique_ptr<NMOSReceiver> NMOSReceivers::DoCreateItem(const std::string& id) const {
    return std::make_unique<NMOSReceiver>(m_HostInformation, id);
}

}  // namespace NMOS
}  // namespace device
