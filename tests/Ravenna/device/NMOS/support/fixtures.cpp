/*
 * Writes device states as JSON text and feeds parsed states to a small model of node, device,
 * sources and flows. device_state::json() joins the parts, taking the interfaces from endpoints()
 * and the sessions from session_source_json(). Such text becomes a value through parse(), and
 * node_model::apply() passes that value on to the resources in a fixed order. The remaining
 * functions turn resources and lists back into text that a test can compare.
 */
#include "Ravenna/device/NMOS/support/fixtures.h"

#include <stdexcept>

namespace test {
namespace nmos {

// resize cuts or pads the table: 1 keeps eth0 only, 2 keeps both, and a count above 2 adds rows
// with empty strings and port 0.
std::vector<fake_endpoint> endpoints(unsigned count) {
    std::vector<fake_endpoint> all = {
        {"192.168.1.10", 8080, "00-00-5e-00-53-0c", "eth0", "local"},
        {"192.168.2.10", 8080, "00-00-5e-00-53-0d", "eth1", "local"},
    };
    all.resize(count);
    return all;
}

namespace {

// Only quotes and backslashes are escaped, so a"b becomes "a\"b". The input must hold no control
// characters: they pass through unchanged, and JSON forbids them inside a string.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string session_source_json(const session_source& s) {
    return "{\"id\":" + std::to_string(s.id) + ",\"name\":" + quote(s.name) +
           ",\"enabled\":true,\"io\":\"Audio Device\",\"delay\":0,\"streams\":[{\"map\":" + s.map +
           ",\"codec\":" + quote(s.codec) + ",\"address\":\"239.1.1." + std::to_string(s.id) +
           ":5004\",\"address_sec\":\"\"}]}";
}

std::string device_state::json() const {
    std::string t = "{\"identity\":{\"vendor\":\"Velmora\",\"serial\":" + quote(serial) +
                    ",\"product\":\"Tovren\",\"name\":" + quote(name) +
                    ",\"vendor_uid\":\"5D3C1E7A-94B2-4F06-8A1D-2C7E9B40F513\"},";
    t += "\"NMOS\":{\"api\":{\"enable\":true,\"port\":" + std::to_string(api_port) + "}},";
    t += "\"network\":{\"hostname\":" + quote(hostname) + ",\"interfaces\":[";
    const auto eps = endpoints(interfaces);
    for (std::size_t i = 0; i < eps.size(); ++i) {
        if (i) t += ",";
        t += "{\"ifname\":" + quote(eps[i].name) + ",\"address\":" + quote(eps[i].address) + ",\"netmask\":" + quote(netmask) + "}";
    }
    t += "],\"PTP\":{\"Status\":{\"GMID\":" + quote(gmid) + ",\"LockStatus\":" + std::to_string(lock_status) + "}}},";
    t += "\"ios\":[{\"id\":" + quote(io_id) + ",\"name\":" + quote(io_name) + ",\"ins\":[],\"outs\":[";
    for (std::size_t i = 0; i < outs.size(); ++i) {
        if (i) t += ",";
        // Outs are numbered by position from 0, so "ALSA Input 1" has id 0.
        t += "{\"id\":" + std::to_string(i) + ",\"name\":" + quote(outs[i]) + "}";
    }
    t += "],\"configuration\":{\"sampleRate\":" + std::to_string(sample_rate) + "}}],";
    // The whole_state functions of the fake devices search for exactly "sinks":[] and put their
    // sinks there. With other spacing the search finds nothing and their replace throws.
    t += "\"sessions\":{\"sinks\":[],\"sources\":[";
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i) t += ",";
        t += session_source_json(sources[i]);
    }
    t += "]}}";
    return t;
}

// The result refers to doc itself, so doc must outlive each use of it.
const rapidjson::PoolValue& parse(rapidjson::PoolDocument& doc, const std::string& text) {
    doc.Parse(text);
    if (doc.HasParseError()) throw std::runtime_error("fixture does not parse: " + text);
    return doc;
}

std::string document_of(const device::NMOS::NMOSBaseResource& resource) {
    rapidjson::PoolDocument doc(0x7e01);
    resource.Get(doc, doc.GetAllocator());
    return rapidjson::ConstValueRef(doc).ToString();
}

std::string list_of(const device::NMOS::NMOSCollectionBase& collection) {
    rapidjson::PoolDocument doc(0x7e02);
    collection.Get(doc, doc.GetAllocator());
    return rapidjson::ConstValueRef(doc).ToString();
}

std::vector<std::string> member_names(const std::string& object_text) {
    rapidjson::PoolDocument doc(0x7e03);
    parse(doc, object_text);
    std::vector<std::string> names;
    for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) names.emplace_back(m->name.GetString());
    return names;
}

node_model::node_model(unsigned endpoint_count) { host.endpoints = endpoints(endpoint_count); }

// The first call creates the one device, and its id goes to the node only after devices.Update has
// filled it in. Later calls reuse that device.
device::NMOS::NMOSResourceSet node_model::apply(const rapidjson::PoolValue& state) {
    device::NMOS::NMOSResourceSet all;
    bool node_changed = node.Initialize(state);
    node_changed |= node.Update(state);
    if (node_changed) all.insert(&node);
    const bool first = devices.size() == 0;
    if (first) devices.CreateItem("Device");
    for (auto* r : devices.Update(state)) all.insert(r);
    if (first) node.SetDeviceId(device().GetNMOSId());
    for (auto* r : sources.Update(state)) all.insert(r);
    for (auto* r : flows.Update(state)) all.insert(r);
    return all;
}

// Needs an earlier apply(), since before it the collection is empty and begin() has nothing to
// point to.
device::NMOS::NMOSDevice& node_model::device() { return **devices.begin(); }

}  // namespace nmos
}  // namespace test
