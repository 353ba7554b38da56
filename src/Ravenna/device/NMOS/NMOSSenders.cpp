#include "Ravenna/device/NMOS/NMOSSenders.h"

namespace device {
namespace NMOS {

const std::string NMOSSenders::m_sType = "senders";

NMOSSenders::NMOSSenders(const NMOSHostInformation& host_information) : NMOSCollection(host_information) {}

NMOSSenders::~NMOSSenders() = default;

NMOSResourceSet NMOSSenders::DoUpdate(const rapidjson::PoolValue& state) {
    NMOSResourceSet changed;
    if (!state.IsObject()) return changed;
    const auto sessions = state.FindMember("sessions");
    if (sessions == state.MemberEnd() || !sessions->value.IsObject()) return changed;
    const auto sources = sessions->value.FindMember("sources");
    if (sources == sessions->value.MemberEnd() || !sources->value.IsArray()) return changed;
    for (const auto& element : sources->value.GetArray()) {
        const std::string id = rapidjson::ConstValueRef(element)["id"].ToString();
        auto it = find(id);
        const bool created = it == m_Items.end();
        if (created) it = CreateItem(id);
        if ((*it)->Update(element) || created) Collect(changed, **it);
    }
    return changed;
}

std::unique_ptr<NMOSSender> NMOSSenders::DoCreateItem(const std::string& id) const {
    return std::make_unique<NMOSSender>(m_HostInformation, id);
}

}  // namespace NMOS
}  // namespace device
