#pragma once
// The node's one IS-04 device: the audio device, with its web interface and the node's
// Connection API as controls. Its id derives from the node's; its label follows the
// identity's name; it lists the node's senders and receivers (deprecated in v1.2, still
// read by older controllers), as the node hands them over.

#include <string>
#include <vector>

#include "Ravenna/device/NMOS/NMOSBaseResource.h"

namespace device {
namespace NMOS {

class NMOSDevice : public NMOSBaseResource {
public:
    static const std::string m_sType;  // "device"

    explicit NMOSDevice(const NMOSHostInformation& host_information);
    ~NMOSDevice() override;

    // The NMOS ids of the senders and receivers the node serves, in its order; true when
    // they differ from those held (the caller then marks the change).
    bool SetMembers(const std::vector<std::string>& senders, const std::vector<std::string>& receivers);

protected:
    using NMOSBaseResource::DoUpdate;
    bool DoUpdate(const rapidjson::PoolValue& state) override;
    void DoGet(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const override;
    void DoGetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const override;
    const std::string& DoGetType() const override { return m_sType; }

private:
    std::vector<std::string> m_Senders;
    std::vector<std::string> m_Receivers;
};

}  // namespace NMOS
}  // namespace device
