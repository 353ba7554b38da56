#pragma once
// The node's facts that every NMOS resource reads: the API address and port published in
// the device model, the node's and the device's NMOS ids, and each device endpoint's
// address, port, name and hardware address. The node resource implements it.

#include <cstdint>
#include <string>

namespace device {
namespace NMOS {

class NMOSHostInformation {
public:
    virtual ~NMOSHostInformation() = default;

    // The API address from the device model; goes into the node's endpoint and every href.
    virtual const std::string& GetAddress() const = 0;
    virtual std::uint16_t GetPort() const = 0;
    virtual unsigned GetInterfaceCount() const = 0;
    virtual std::string GetInterfaceName(std::uint32_t i) const = 0;
    // Local address of the device's i-th HTTP/RTSP endpoint (constraint lists), not the
    // API address above.
    virtual std::string GetAddress(std::uint32_t i) const = 0;
    virtual std::uint16_t GetPort(std::uint32_t i) const = 0;
    virtual std::string GetMacAddress(std::uint32_t i) const = 0;
    // Netmask text of the device model's i-th interface; empty when unknown.
    virtual std::string GetNetmask(std::uint32_t) const { return std::string(); }
    virtual const std::string& GetNodeId() const = 0;
    virtual const std::string& GetDeviceId() const = 0;
    virtual std::int32_t GetNMOSPort() const = 0;
};

}  // namespace NMOS
}  // namespace device
