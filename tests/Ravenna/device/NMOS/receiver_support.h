#pragma once
// What the receiver tests share: a node with one or two interfaces and its receivers with a
// recording callback, sink publications as the device writes them, transport files
// from an independent SDP writer, and the schema checks of every document a test made.

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ravenna/device/NMOS/NMOSReceivers.h"
#include "Ravenna/device/NMOS/support/fixtures.h"
#include "Ravenna/device/NMOS/support/recording_callback.h"
#include "Ravenna/device/NMOS/support/schema_validator.h"

namespace test {
namespace nmos {

// One publication of a sink, as the sink framework stores its state.
struct sink_publication {
    std::string name = "Sink one";
    std::string source;
    std::string manual_SDP;
    int code = 1;
    bool has_sdp = false;  // "interfaces" is there only while the sink has an SDP
    std::string sdp_text;  // the SDP the sink has, as it writes it
    struct interface {
        std::string address, port, source;
    };
    std::vector<interface> interfaces;
};
std::string sink_json(unsigned id, const sink_publication& p);

// A JSON string literal of text.
std::string json_string(const std::string& text);

// The transport files of transport_files.js: "one_media", "two_media", "no_origin".
const std::map<std::string, std::string>& transport_files();

// Compact text of the value at a JSON pointer in a compact text; "<missing>" when absent.
std::string at(const std::string& text, const char* pointer);

struct receiver_rig {
    node_model model;
    device::NMOS::NMOSReceivers receivers{model.node};
    recording_callback callback;
    // Makes the callback refuse every message, as the device does, by throwing.
    void refuse_messages();
    std::vector<std::unique_ptr<rapidjson::PoolDocument>> docs;
    // IS-04 and IS-05 documents to check at the end of the test.
    std::vector<schema_case> is04, is05;

    explicit receiver_rig(unsigned interfaces);

    const rapidjson::PoolValue& json(const std::string& text);
    // A receiver for sink id, made through a whole state that lists that sink.
    device::NMOS::NMOSReceiver& receiver(unsigned id = 1);
    bool publish(device::NMOS::NMOSReceiver& r, unsigned id, const sink_publication& p);

    // Each also queues the document for the schema check under name.
    std::string document(const device::NMOS::NMOSReceiver& r, const std::string& name);
    std::string connection(const device::NMOS::NMOSReceiver& r, const std::string& sub, const std::string& name);
    // The PATCH code; answer gets the compact answer (queued for the check unless {}).
    bool put(device::NMOS::NMOSReceiver& r, const std::string& body);
    int patch(device::NMOS::NMOSReceiver& r, const std::string& body, std::string& answer, const std::string& name);

    // Runs both schema checks; every queued document must pass.
    void check_schemas();
};

}  // namespace nmos
}  // namespace test
