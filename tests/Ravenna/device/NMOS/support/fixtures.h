#pragma once
// Device states as the device publishes them, built from a few parameters, and a small
// stand-in for the bridge's intake of a whole state (node, device, sources, flows).

#include <memory>
#include <string>
#include <vector>

#include "Ravenna/device/NMOS/NMOSDevices.h"
#include "Ravenna/device/NMOS/NMOSFlows.h"
#include "Ravenna/device/NMOS/NMOSSelf.h"
#include "Ravenna/device/NMOS/NMOSSources.h"
#include "Ravenna/device/NMOS/support/fake_host.h"
#include "tools/json.h"

namespace test {
namespace nmos {

struct session_source {
    unsigned id;
    std::string name;
    std::string codec;
    std::string map;  // JSON array text, e.g. "[0,1]"
};

struct device_state {
    std::string serial = "123456";
    std::string name = "Studio 1";
    std::string hostname = "tovren-1";
    unsigned interfaces = 1;
    std::string netmask = "255.255.255.0";  // of every interface
    int api_port = 1936;
    std::string gmid = "00-00-5E-EF-10-12-34-56";
    int lock_status = 3;
    std::string io_name = "Audio Device";
    std::string io_id = "Audio Device";
    int sample_rate = 48000;
    std::vector<std::string> outs = {"ALSA Input 1", "ALSA Input 2", "ALSA Input 3", "ALSA Input 4",
                                     "ALSA Input 5", "ALSA Input 6", "ALSA Input 7", "ALSA Input 8"};
    std::vector<session_source> sources = {{1, "Source one", "L24", "[0,1]"}};

    std::string json() const;
};

std::string session_source_json(const session_source& s);

// Parses text into a document that keeps it for the test's life.
const rapidjson::PoolValue& parse(rapidjson::PoolDocument& doc, const std::string& text);

// Compact text of a resource's document / a collection's list.
std::string document_of(const device::NMOS::NMOSBaseResource& resource);
std::string list_of(const device::NMOS::NMOSCollectionBase& collection);
// Member names of an object's text, in order.
std::vector<std::string> member_names(const std::string& object_text);

// Node, device, sources and flows fed with whole states in the bridge's order.
struct node_model {
    fake_host_information host;
    device::NMOS::NMOSSelf node{host};
    device::NMOS::NMOSDevices devices{node};
    device::NMOS::NMOSSources sources{node};
    device::NMOS::NMOSFlows flows{node};

    explicit node_model(unsigned endpoint_count = 1);
    // Returns the union of the changed sets (the node included when it changed).
    device::NMOS::NMOSResourceSet apply(const rapidjson::PoolValue& state);
    device::NMOS::NMOSDevice& device();
};

}  // namespace nmos
}  // namespace test
