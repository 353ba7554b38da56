#pragma once
// What the paired-DAC tests say to and read from a fake DAC: answers carrying settings
// messages, the settings messages the DAC received, and a client's signals as lines.

#include <string>
#include <vector>

#include "daemon/fake_dac_process.h"
#include "daemon/korva_device_client.h"
#include "daemon/line_log.h"

namespace test {

inline std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The next answer on channel: an acknowledgement followed by these "/ravenna/settings"
// messages, so that arbitrary settings reach the mirror as the answer of a request.
inline void answer_with(fake_dac& dac, const std::string& channel, const std::vector<std::string>& settings) {
    std::string body = "[{\"channel\":\"" + channel + "\",\"successful\":true,\"id\":\"%ID%\"}";
    for (auto& s : settings) body += ",{\"channel\":\"/ravenna/settings\",\"data\":" + s + "}";
    body += "]";
    dac.fault(R"("kind":"raw","channel":")" + channel + R"(","body":)" + json_text(body));
}

inline void answer_commands_with(fake_dac& dac, const std::vector<std::string>& settings) {
    answer_with(dac, "/service/ravenna/commands", settings);
}

// The settings messages the DAC received, compact.
inline std::vector<std::string> settings_sent(fake_dac& dac) {
    std::vector<std::string> out;
    for (auto& r : dac.recorded()) {
        if (r.channel != "/service/ravenna/settings") continue;
        const auto at = r.message.find(R"("data":)");
        out.push_back(r.message.substr(at + 7, r.message.size() - at - 8));
    }
    return out;
}

// Every signal of a client as one line each, in order.
class client_events : public line_log {
public:
    explicit client_events(CKORVADeviceClient& c) {
        c.signalMainGain.connect([this](std::int32_t g) { add("main_gain " + std::to_string(g)); });
        c.signalMainMute.connect([this](bool m) { add("main_mute " + std::to_string(m)); });
        c.signalMainSourceName.connect([this](const std::string& s) { add("main_source " + s); });
        c.signalHeadphoneGain.connect([this](std::int32_t g) { add("hp_gain " + std::to_string(g)); });
        c.signalHeadphoneMute.connect([this](bool m) { add("hp_mute " + std::to_string(m)); });
        c.signalHeadphoneSourceName.connect([this](const std::string& s) { add("hp_source " + s); });
        c.signalHeadphoneSelected.connect([this](bool s) { add("selected " + std::to_string(s)); });
        c.signalConnectionLost.connect([this] { add("lost"); });
    }
    // The lines once at least n arrived; after line_wait, the fewer that did, with a test
    // failure naming the count waited for (the caller compares the lines as well).
    std::vector<std::string> wait(std::size_t n) {
        std::vector<std::string> seen;
        const auto arrived = wait_until([n](const std::vector<std::string>& lines) { return lines.size() >= n; },
                                        std::to_string(n) + " client signals", &seen);
        if (!arrived) ADD_FAILURE() << arrived.message();
        return seen;
    }
};

}  // namespace test
