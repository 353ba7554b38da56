#pragma once
// The node's own resource ("node") and, in the same object, the host information every
// other resource of the node reads. Identity, host name, API address and port, href and
// PTP state come from the device model; endpoint facts from the device itself.
//
// The identity (serial, name) is taken once per node object, so every id derived from the
// node's stays fixed for its life. No lock of its own: used under the node's mutex.

#include <cstdint>
#include <string>
#include <vector>

#include "Ravenna/device/NMOS/NMOSBaseResource.h"
#include "Ravenna/device/NMOS/NMOSHostInformation.h"
#include "Ravenna/device/host_information.h"

namespace device {
namespace NMOS {

class NMOSSelf : public NMOSBaseResource, public NMOSHostInformation {
public:
    static const std::string m_sType;  // "node"

    explicit NMOSSelf(const device::host_information& host_information);
    ~NMOSSelf() override;

    // Identity and API port from a whole device state; called before Update(state).
    bool Initialize(const rapidjson::PoolValue& state);
    bool UpdateIdentity(const rapidjson::PoolValue& identity);
    bool UpdateNetwork(const rapidjson::PoolValue& network);
    bool UpdatePTPStatus(const rapidjson::PoolValue& status);
    bool UpdateHref();
    void SetDeviceId(const std::string& id) { m_sDeviceId = id; }
    bool UpdatePTPGMID(const rapidjson::PoolValue& gmid);
    bool UpdatePTPLockStatus(const rapidjson::PoolValue& lock_status);
    bool UpdatePort(const rapidjson::PoolValue& nmos);

    const std::string& GetHostname() const { return m_sHostname; }
    const std::string& GetHref() const { return m_sHref; }
    const std::string& GetPTPGMID() const { return m_sPTPGMID; }
    bool GetPTPLocked() const { return m_bPTPLocked; }

    // NMOSHostInformation
    const std::string& GetAddress() const override { return m_sAddress; }
    std::uint16_t GetPort() const override;
    unsigned GetInterfaceCount() const override;
    std::string GetInterfaceName(std::uint32_t i) const override;
    std::string GetAddress(std::uint32_t i) const override;
    std::uint16_t GetPort(std::uint32_t i) const override;
    std::string GetMacAddress(std::uint32_t i) const override;
    std::string GetNetmask(std::uint32_t i) const override;
    const std::string& GetNodeId() const override { return GetNMOSId(); }
    const std::string& GetDeviceId() const override { return m_sDeviceId; }
    std::int32_t GetNMOSPort() const override { return m_nNMOSPort; }

protected:
    bool DoUpdate(const rapidjson::PoolValue& state) override;
    bool DoUpdate(const std::string& path, const rapidjson::PoolValue& value) override;
    void DoGet(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const override;
    void DoGetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const override;
    const std::string& DoGetType() const override { return m_sType; }

private:
    std::string m_sHostname;
    std::string m_sHref;
    std::string m_sAddress;
    std::int32_t m_nNMOSPort = 0;
    std::string m_sPTPGMID;
    bool m_bPTPLocked = false;
    std::string m_sDeviceId;
    std::vector<std::string> m_Netmasks;  // the device model's interfaces in order
    const device::host_information& m_HostInformation;
};

}  // namespace NMOS
}  // namespace device
