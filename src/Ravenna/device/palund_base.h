#pragma once
// The device core start-up: puts every long-lived service of the web and device side of
// one or more network interfaces into the registry (tools::resolver), builds the HTTP/RTSP
// servers and their routes, makes the network and device objects through the
// specialisation's factories and starts the device. destroy tears it all down again.
//
// Registry slots: slot i belongs to the i-th entry of the interface list (its place in the
// list, not its interface index); slot 0 also holds the process-wide objects.
//
// No lock of its own: init and destroy run one after the other on the thread that starts
// and stops the daemon. The registry serialises its own table.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace httprtsp {
class io_service_helper;
}

namespace device {
class device;
class standard_network;
}  // namespace device

// One network interface handed to the core.
struct CNetworkInterfaceInfo {
    std::int32_t index = 0;  // the operating system's interface index
    std::string address;     // IPv4 address, dotted quad
    std::string port;        // TCP port of the web server, decimal
};

class palund_base {
public:
    palund_base() = default;
    virtual ~palund_base() = default;
    palund_base(const palund_base&) = delete;
    palund_base& operator=(const palund_base&) = delete;

    // The assembly; false (logged) when any step throws. What was registered up to then
    // stays registered until destroy. On an assembled core it tears down first.
    bool init(void* context, const std::string& web_app_path, const std::vector<CNetworkInterfaceInfo>& interfaces,
              unsigned io_threads, bool sap, bool browse_devices);
    // Saves the configuration after a completed assembly, then removes the routes, the
    // device, the servers, the I/O pool and the other entries. The two REST handler
    // entries stay until the next assembly replaces them. Always true.
    bool destroy();

    bool initialised() const { return initialised_; }
    bool initialising() const { return initialising_; }

protected:
    // The context is opaque here and passed through unchanged.
    virtual std::shared_ptr<device::standard_network> create_network(void* context) = 0;
    virtual std::shared_ptr<device::device> create_device(void* context) = 0;

    std::string config_path_;  // handed to the device and to the final save
    std::string device_id_;    // empty: the device core's default id applies

private:
    void destroy_steps();

    // The device's loop: its tick and the REST requests that may wait for the driver.
    std::shared_ptr<httprtsp::io_service_helper> device_loop_;

    bool initialised_ = false;
    bool initialising_ = false;
};
