#pragma once
// What the device tells its plug-in bridges about its network endpoints: one endpoint per
// configured interface (one HTTP/RTSP server each), numbered from 0 in registry slot order.
// The device implements it; a bridge reaches it through its callback and must not outlive
// the device.

#include <cstdint>
#include <string>

namespace device {

class host_information {
public:
    virtual ~host_information() = default;

    // The number of HTTP/RTSP servers registered when the device was built.
    virtual unsigned get_endpoint_count() const = 0;
    // Local address of the listening socket of endpoint index, dotted decimal. An index
    // without a server throws the registry's "not registered: " error.
    virtual std::string get_endpoint_address(unsigned index) const = 0;
    // Local port of that listening socket, host byte order.
    virtual std::uint16_t get_endpoint_port(unsigned index) const = 0;
    // Hardware address text ("00-00-5e-00-53-0c"); empty beyond the known interfaces.
    virtual std::string get_endpoint_mac_address(unsigned index) const = 0;
    // Interface name; empty when the network object offers none.
    virtual std::string get_endpoint_name(unsigned index) const = 0;
    // DNS-SD domain of the interface; empty when the network object has none.
    virtual std::string get_endpoint_domain(unsigned index) const = 0;
};

}  // namespace device
