// Settings messages from a paired DAC into its mirror and the control client's reports.
// Input: a whole message object ({"path": ..., "value": ...}), or a path, a line end and
// the value's JSON text (a value that does not parse is taken as a string). One mirror and
// client live across inputs: each input starts from the same model, and the sink records
// it made are removed again, so that inputs stay independent.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "daemon/korva_device_client.h"
#include "tools/log.h"

namespace {

const char* const whole_state =
    R"({"path":"$","value":{"_modules":[{"id":6,"attenuation":-100,"Mute":false,)"
    R"("routing":[{"output_map":{"module_id":1,"offset":0,"from_input":false}}]},)"
    R"({"id":7,"attenuation":0,"Mute":true,"routing":[{"output_map":{"module_id":2}}]}],)"
    R"("_user_interface":{"volume_channels_bitfield":65536,"ZUDURUvarod":{"text":"","text_color":0,)"
    R"("logo_type":0,"logo_blink":false,"heartbeat_check":false}},)"
    R"("sessions":{"sources":[],"sinks":[)"
    R"({"id":4,"name":"a","io":"6","source":"ravenna_session:s4","delay":"48","state":{"code":3},)"
    R"("streams":[{"map":[0,1]}]},{"id":7,"io":"7","source":"s7","delay":null,"streams":[{"map":[]}]}]}}})";

std::shared_ptr<const ravenna::json_document> parse(const char* text, std::size_t size) {
    auto d = std::make_shared<ravenna::json_document>(0xf0da001);
    d->Parse(text, size);
    if (d->HasParseError()) d->SetNull();
    return d;
}

struct target {
    target() : client("127.0.0.1", "1") {
        std::cerr.rdbuf(sink.rdbuf());  // the mirror's diagnostics would drown the fuzzer's
        client.Start();                 // refused: offline, but the reports are connected
    }
    void deliver(std::shared_ptr<const ravenna::json_document> data) {
        try {
            client.Mirror().Deliver("/ravenna/settings", std::move(data));
        } catch (const std::exception&) {
            // what the listener catches and reports: a sink "delay" that is not a number
        }
    }
    void reset() {
        deliver(parse(whole_state, std::char_traits<char>::length(whole_state)));
        ravenna::json_document config(0xf0da002);
        client.Mirror().slotGetConfig(config);
        const auto* sessions = config.IsObject() && config.HasMember("sessions") ? &config["sessions"] : nullptr;
        if (!sessions || !sessions->IsObject() || !sessions->HasMember("sinks") || !(*sessions)["sinks"].IsArray()) return;
        for (const auto& s : (*sessions)["sinks"].GetArray()) {
            const unsigned id = s["id"].GetUint();
            if (id == 4 || id == 7 || id == 0) continue;
            const std::string m = R"({"path":"$.sessions.sinks[?(@.id==)" + std::to_string(id) + R"()][0]","value":null})";
            deliver(parse(m.data(), m.size()));
        }
    }

    std::ostringstream sink;
    CKORVADeviceClient client;
};

}  // namespace

// Values the mirror cannot take are reported by the JSON layer, one record each: formatting
// and writing them would cost more than delivering the message.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tools::set_log_level(tools::log_silent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static target* t = new target;  // reachable for the leak checker; lives to the end
    t->sink.str(std::string());
    t->reset();
    const char* text = reinterpret_cast<const char*>(data);
    if (size > 0 && text[0] == '{') {
        t->deliver(parse(text, size));
    } else {
        const std::string input(text, size);
        const std::size_t nl = input.find('\n');
        const std::string path = input.substr(0, nl);
        const std::string value = nl == std::string::npos ? std::string("null") : input.substr(nl + 1);
        auto message = std::make_shared<ravenna::json_document>(0xf0da003);
        auto& a = message->GetAllocator();
        rapidjson::ValueRef root(message->SetObject());
        root.AddMemberRef("path", path, a);
        ravenna::json_document v(0xf0da004);
        v.Parse(value.data(), value.size());
        ravenna::json_value copy;
        if (v.HasParseError())
            copy.SetString(value.data(), static_cast<rapidjson::SizeType>(value.size()), a);
        else
            copy.CopyFrom(v, a);
        root.AddMemberRef("value", copy, a);
        t->deliver(message);
    }
    ravenna::json_document config(0xf0da005);
    t->client.Mirror().slotGetConfig(config);  // the records written back as the owner reads them
    std::string source;
    t->client.GetMainSourceName(source);
    return 0;
}
