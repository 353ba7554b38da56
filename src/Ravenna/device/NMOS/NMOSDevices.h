#pragma once
// The devices collection; the bridge creates its one item with the key "Device".

#include <memory>
#include <string>

#include "Ravenna/device/NMOS/NMOSBaseResource.h"
#include "Ravenna/device/NMOS/NMOSDevice.h"

namespace device {
namespace NMOS {

class NMOSDevices : public NMOSCollection<NMOSDevice> {
public:
    static const std::string m_sType;  // "devices"

    explicit NMOSDevices(const NMOSHostInformation& host_information);
    ~NMOSDevices() override;

protected:
    using NMOSCollection<NMOSDevice>::DoUpdate;
    NMOSResourceSet DoUpdate(const rapidjson::PoolValue& state) override;
    const std::string& GetType() const override { return m_sType; }
    std::unique_ptr<NMOSDevice> DoCreateItem(const std::string& id) const override;
};

}  // namespace NMOS
}  // namespace device
