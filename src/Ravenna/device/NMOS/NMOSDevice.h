#pragma once
// The node's one IS-04 device: the audio device, with its web interface and the node's
// Connection API as controls. Its id derives from the node's; its label follows the
// identity's name.

#include <string>

#include "Ravenna/device/NMOS/NMOSBaseResource.h"

namespace device {
namespace NMOS {

class NMOSDevice : public NMOSBaseResource {
public:
    static const std::string m_sType;  // "device"

    explicit NMOSDevice(const NMOSHostInformation& host_information);
    ~NMOSDevice() override;

protected:
    using NMOSBaseResource::DoUpdate;
    bool DoUpdate(const rapidjson::PoolValue& state) override;
    void DoGet(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const override;
    void DoGetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const override;
    const std::string& DoGetType() const override { return m_sType; }
};

}  // namespace NMOS
}  // namespace device
