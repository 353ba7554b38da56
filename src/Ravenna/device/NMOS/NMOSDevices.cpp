/*
 * Passes each state to the devices and collects those that report a change.
 */
#include "Ravenna/device/NMOS/NMOSDevices.h"

namespace device {
namespace NMOS {

const std::string NMOSDevices::m_sType = "devices";

NMOSDevices::NMOSDevices(const NMOSHostInformation& host_information) : NMOSCollection(host_information) {}

NMOSDevices::~NMOSDevices() = default;

NMOSResourceSet NMOSDevices::DoUpdate(const rapidjson::PoolValue& state) {
    NMOSResourceSet changed;
    for (auto& device : m_Items)
        if (device->Update(state)) Collect(changed, *device);
    return changed;
}

// The key is not used: a device makes its NMOS id from the node's id alone, so a second item would
// start from the same text.
std::unique_ptr<NMOSDevice> NMOSDevices::DoCreateItem(const std::string&) const {
    return std::make_unique<NMOSDevice>(m_HostInformation);
}

}  // namespace NMOS
}  // namespace device
