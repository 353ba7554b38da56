#include "Ravenna/device/NMOS/NMOSReceivers.h"

namespace device {
namespace NMOS {

const std::string NMOSReceivers::m_sType = "receivers";

NMOSReceivers::NMOSReceivers(const NMOSHostInformation& host_information) : NMOSCollection(host_information) {}

NMOSReceivers::~NMOSReceivers() = default;

NMOSResourceSet NMOSReceivers::DoUpdate(const rapidjson::PoolValue& state) {
    NMOSResourceSet changed;
    UpdateFromSessions(state, "sinks", changed);
    return changed;
}

std::unique_ptr<NMOSReceiver> NMOSReceivers::DoCreateItem(const std::string& id) const {
    return std::make_unique<NMOSReceiver>(m_HostInformation, id);
}

}  // namespace NMOS
}  // namespace device
