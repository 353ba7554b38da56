#pragma once
// The device core of this program: the ALSA network and the ALSA device started on one
// named network interface, with the test-tone route on top. The daemon owns one, calls
// Init on start-up and Destroy on shut-down, and reaches the device through
// GetALSADevice.

#include <string>

#include "Ravenna/device/palund_base.h"

namespace device {
class ALSA_device;
class ALSA_device_callback;
}  // namespace device

// What create_device needs of the caller; lives on Init's stack during the assembly.
struct ALSA_device_context {
    device::ALSA_device_callback& callback;
    bool paired_dac_mode;
};

class ALSA_Palund : private palund_base {
public:
    ALSA_Palund() = default;
    // Tears the core down (palund_base::destroy); the test-tone entry is left in place.
    ~ALSA_Palund() override;

    // Assembles the core on interface_name with two I/O threads, SAP and device browsing
    // on; adds the test-tone route when that succeeded. false, with nothing registered,
    // when the interface has no index or no IPv4 address.
    bool Init(bool paired_dac_mode, device::ALSA_device_callback& callback, const std::string& config_path,
              const std::string& web_app_path, const std::string& interface_name, std::string port);
    // Removes the test-tone route and its handler, then tears the core down.
    void Destroy();
    // The device of registry slot 0, or null. The registry keeps it alive, not the pointer.
    device::ALSA_device* GetALSADevice() const;
    // The IPv4 address (dotted quad) of an interface; empty for an empty or unknown name or
    // an interface without an address.
    static std::string getIPAddressForBSDInterface(std::string interface_name);

protected:
    std::shared_ptr<device::standard_network> create_network(void* context) override;
    std::shared_ptr<device::device> create_device(void* context) override;
};
