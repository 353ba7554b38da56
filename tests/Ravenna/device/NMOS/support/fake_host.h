#pragma once
// A device's endpoint facts as the tests choose them, one row per endpoint.

#include <cstdint>
#include <string>
#include <vector>

#include "Ravenna/device/host_information.h"

namespace test {
namespace nmos {

struct fake_endpoint {
    std::string address;
    std::uint16_t port;
    std::string mac;
    std::string name;
    std::string domain;
};

class fake_host_information : public device::host_information {
public:
    std::vector<fake_endpoint> endpoints;

    unsigned get_endpoint_count() const override { return unsigned(endpoints.size()); }
    std::string get_endpoint_address(unsigned i) const override { return endpoints.at(i).address; }
    std::uint16_t get_endpoint_port(unsigned i) const override { return endpoints.at(i).port; }
    std::string get_endpoint_mac_address(unsigned i) const override {
        return i < endpoints.size() ? endpoints[i].mac : std::string();
    }
    std::string get_endpoint_name(unsigned i) const override {
        return i < endpoints.size() ? endpoints[i].name : std::string();
    }
    std::string get_endpoint_domain(unsigned i) const override {
        return i < endpoints.size() ? endpoints[i].domain : std::string();
    }
};

// The endpoints of a device with one or two interfaces.
std::vector<fake_endpoint> endpoints(unsigned count);

}  // namespace nmos
}  // namespace test
