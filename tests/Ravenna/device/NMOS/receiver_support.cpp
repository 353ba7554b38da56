/*
 * Builds the JSON a receiver test feeds in and collects the JSON it gets back. Texts made by
 * sink_json or by a test are parsed by the rig and handed to its receivers, whose answers return
 * as compact text that at() picks values from. The rig's document, connection and patch calls also
 * queue what they read, and check_schemas validates the queues. A test therefore makes its
 * documents first and calls check_schemas last.
 */
#include "Ravenna/device/NMOS/receiver_support.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <rapidjson/pointer.h>

namespace test {
namespace nmos {

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
            if (c < 0x20) {
                // An escape is six characters plus the terminator, so seven of the eight bytes are
                // used.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

// Without has_sdp the "interfaces" member is left out altogether, not written as an empty array.
// Ports are written as strings, so "5004" stays quoted.
std::string sink_json(unsigned id, const sink_publication& p) {
    std::string sdp = "{\"name\":\"\",\"sdp\":" + json_string(p.sdp_text);
    if (p.has_sdp) {
        sdp += ",\"interfaces\":[";
        for (std::size_t i = 0; i < p.interfaces.size(); ++i) {
            const auto& e = p.interfaces[i];
            sdp += std::string(i ? "," : "") + "{\"clock_domain\":\"PTPv2 0\",\"address\":" + json_string(e.address) +
                   ",\"port\":" + json_string(e.port) + ",\"payload\":\"L24/48000/2\",\"source\":" +
                   json_string(e.source) + "}";
        }
        sdp += "]";
    }
    sdp += "}";
    return "{\"id\":" + std::to_string(id) + ",\"name\":" + json_string(p.name) +
           ",\"io\":\"Audio Device\",\"source\":" + json_string(p.source) + ",\"manual_SDP\":" +
           json_string(p.manual_SDP) + ",\"delay\":480,\"state\":{\"sdp\":" + sdp + ",\"code\":" +
           std::to_string(p.code) + ",\"input_ports\":0,\"rtspHost\":\"\"},\"streams\":[{\"stats\":{}," +
           "\"ignore_refclk_GMID\":true,\"map\":[0,1]}]}";
}

const std::map<std::string, std::string>& transport_files() {
    // The script runs once per process, on the first call, and its result is kept. The size check
    // stands outside the initializer, so after a failed run each later call throws too, without
    // running the script again.
    static const std::map<std::string, std::string> files = [] {
        const std::string command = std::string("NODE_PATH=") + TOVREN_NODE_MODULES + " " + TOVREN_NODE + " " +
                                    TRANSPORT_FILES_SCRIPT;
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            // A failing exit status discards even partial output; the empty text then fails to
            // parse, the map stays empty and the size check throws.
            if (::pclose(p) != 0) out.clear();
        }
        rapidjson::PoolDocument doc(0x7e60);
        doc.Parse(out);
        std::map<std::string, std::string> m;
        if (!doc.HasParseError() && doc.IsObject())
            for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it)
                if (it->value.IsString()) m[it->name.GetString()] = it->value.GetString();
        return m;
    }();
    // The writer is a prerequisite: its absence fails the test.
    if (files.size() != 3) throw std::runtime_error("transport_files.js gave no transport files (node, sdp-transform?)");
    return files;
}

// A string value keeps its quotes: port "5004" comes back quoted, the number 5004 bare. The
// markers for bad JSON and absent values are unquoted, so no JSON value can equal them.
std::string at(const std::string& text, const char* pointer) {
    rapidjson::PoolDocument doc(0x7e61);
    doc.Parse(text);
    if (doc.HasParseError()) return "<not JSON>";
    const rapidjson::PoolValue* v = rapidjson::GenericPointer<rapidjson::PoolValue>(pointer).Get(doc);
    return v ? rapidjson::ConstValueRef(*v).ToString() : "<missing>";
}

receiver_rig::receiver_rig(unsigned interfaces) : model(interfaces) {
    device_state s;
    s.interfaces = interfaces;
    model.apply(json(s.json()));
}

// Each parsed document is kept until the rig goes. The vector holds pointers, so its growth does
// not move documents that earlier references point into.
const rapidjson::PoolValue& receiver_rig::json(const std::string& text) {
    docs.push_back(std::make_unique<rapidjson::PoolDocument>(0x7e62));
    return parse(*docs.back(), text);
}

// A refused message is still recorded in callback.messages; setting on_configure to nullptr ends
// the refusals.
void receiver_rig::refuse_messages() {
    callback.on_configure = [](const ::device::Value&) { throw std::runtime_error("refused by the device"); };
}

// The sink starts idle: no source, code 1, no SDP. Asking again for the same id publishes that
// idle state to the existing receiver.
device::NMOS::NMOSReceiver& receiver_rig::receiver(unsigned id) {
    sink_publication p;
    receivers.Update(json("{\"sessions\":{\"sinks\":[" + sink_json(id, p) + "]}}"));
    auto* r = receivers.GetResource(std::to_string(id));
    if (!r) throw std::runtime_error("no receiver for sink " + std::to_string(id));
    return static_cast<device::NMOS::NMOSReceiver&>(*r);
}

bool receiver_rig::publish(device::NMOS::NMOSReceiver& r, unsigned id, const sink_publication& p) {
    return r.Update(json(sink_json(id, p)));
}

std::string receiver_rig::document(const device::NMOS::NMOSReceiver& r, const std::string& name) {
    const std::string text = document_of(r);
    is04.push_back({name, "receiver.json", text});
    return text;
}

// An unknown sub returns before anything is queued, and the listing for an empty sub is returned
// but has no schema check.
std::string receiver_rig::connection(const device::NMOS::NMOSReceiver& r, const std::string& sub,
                                     const std::string& name) {
    rapidjson::PoolDocument doc(0x7e63);
    doc.SetObject();
    if (r.GetConnection(doc, doc.GetAllocator(), sub) != device::NMOS::ConnectionSuccess) return "<not found>";
    const std::string text = rapidjson::ConstValueRef(doc).ToString();
    if (sub == "constraints")
        is05.push_back({name, "v1.0-constraints-schema.json", text});
    else if (!sub.empty())
        is05.push_back({name, "v1.0-receiver-response-schema.json", text});
    return text;
}

bool receiver_rig::put(device::NMOS::NMOSReceiver& r, const std::string& body) {
    return r.Put(json(body), callback);
}

int receiver_rig::patch(device::NMOS::NMOSReceiver& r, const std::string& body, std::string& answer,
                        const std::string& name) {
    rapidjson::PoolDocument response(0x7e64);
    response.SetObject();
    const int code = r.Patch(json(body), callback, response, response.GetAllocator());
    answer = rapidjson::ConstValueRef(response).ToString();
    // An answer still "{}" means that no response was written, so there is nothing to validate.
    if (answer != "{}") is05.push_back({name, "v1.0-receiver-response-schema.json", answer});
    return code;
}

void receiver_rig::check_schemas() {
    TOVREN_REQUIRE_NMOS_SCHEMAS(schema_folder());
    TOVREN_REQUIRE_NMOS_SCHEMAS(is05_schema_folder());
    const std::pair<std::vector<schema_case>*, std::string> runs[] = {{&is04, schema_folder()},
                                                                      {&is05, is05_schema_folder()}};
    for (const auto& run : runs) {
        if (run.first->empty()) continue;
        const schema_run result = validate(*run.first, run.second);
        // ASSERT leaves only this function: the calling test goes on, and this queue is not
        // cleared.
        ASSERT_TRUE(result.ran) << result.error;
        for (const auto& c : *run.first) {
            // Verdicts are found by name, so names should be unique within a queue for a failure
            // to point at one document.
            auto it = result.verdicts.find(c.name);
            ASSERT_NE(it, result.verdicts.end()) << c.name;
            EXPECT_EQ(it->second, "ok") << c.name << " (" << c.schema << ")\n" << c.document;
        }
        // A second call then checks only documents made since this one.
        run.first->clear();
    }
}

}  // namespace nmos
}  // namespace test
