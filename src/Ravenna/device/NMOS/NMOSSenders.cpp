#include "Ravenna/device/NMOS/NMOSSenders.h"

namespace device {
namespace NMOS {

const std::string NMOSSenders::m_sType = "senders";

NMOSSenders::NMOSSenders(const NMOSHostInformation& host_information) : NMOSCollection(host_information) {}

NMOSSenders::~NMOSSenders() = default;

NMOSResourceSet NMOSSenders::DoUpdate(const rapidjson::PoolValue& state) {
    NMOSResourceSet changed;
    UpdateFromSessions(state, "sources", changed);
    return changed;
}

std::unique_ptr<NMOSSender> NMOSSenders::DoCreateItem(const std::string& id) const {
    return std::make_unique<NMOSSender>(m_HostInformation, id);
}

}  // namespace NMOS
}  // namespace device
