// The paired-DAC control client against the fake DAC (tests/common/fake_dac.py) over
// loopback TCP: what it reports from the DAC's messages and what it sends.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/dac_messages.h"

namespace {

using namespace std::chrono_literals;

using test::answer_commands_with;
using test::settings_sent;
using events = test::client_events;

const std::string module6 = "$._modules[?(@.id==6)][0]";
const std::string module7 = "$._modules[?(@.id==7)][0]";

TEST(korva_client, reports_follow_the_dac_and_each_change_is_signalled_once) {
    test::fake_dac dac(1.0);
    dac.push("$.sessions.sinks[?(@.id==0)][0]", R"({"io":"6","source":"ravenna_session:A"})");
    CKORVADeviceClient c("127.0.0.1", dac.port_text());
    events e(c);
    ASSERT_TRUE(c.Start());
    // The whole state: gains 0 and unmuted from -1, both routings 1, the io-6 sink's source.
    const std::vector<std::string> start = {"main_gain 0", "main_mute 0", "main_source ", "main_source ravenna_session:A",
                                            "hp_gain 0", "hp_mute 0", "hp_source "};
    EXPECT_EQ(e.wait(start.size()), start);
    e.clear();

    struct step {
        const char* what;
        std::string path, value;
        std::vector<std::string> expected;  // the signals, ended by the marker's
    };
    const std::vector<step> steps = {
        {"attenuation -205 is -20 dB", module6, R"({"attenuation":-205})", {"main_gain -20"}},
        {"the same again says nothing", module6, R"({"attenuation":-205})", {}},
        {"-209 truncates to the same -20", module6, R"({"attenuation":-209})", {}},
        {"mute", module6, R"({"Mute":true})", {"main_mute 1"}},
        {"headphone gain", module7, R"({"attenuation":-50})", {"hp_gain -5"}},
        {"196608 selects the headphones", "$._user_interface", R"({"volume_channels_bitfield":196608})", {"selected 1"}},
        {"65536 deselects them", "$._user_interface", R"({"volume_channels_bitfield":65536})", {"selected 0"}},
        {"routing away from the network: empty name, no sources", module6,
         R"({"routing":[{"output_map":{"module_id":2,"offset":0,"from_input":false}}]})", {"main_source "}},
    };
    int marker = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        dac.push(s.path, s.value);
        // A text change marks the end of this step's signals.
        ++marker;
        dac.push(module7, R"({"attenuation":)" + std::to_string(-10 * (10 + marker)) + "}");
        auto expected = s.expected;
        expected.push_back("hp_gain " + std::to_string(-(10 + marker)));
        EXPECT_EQ(e.wait(expected.size()), expected);
        e.clear();
    }
    EXPECT_EQ(c.GetMainGain(), -20);
    EXPECT_TRUE(c.GetMainMute());

    // A whole state back on the network: empty name, then every io-6 sink's source up to
    // a sink whose io is not a number.
    answer_commands_with(dac, {R"({"path":"$","value":{"_modules":[{"id":6,"attenuation":-200,"Mute":true,)"
                               R"("routing":[{"output_map":{"module_id":1}}]}],"sessions":{"sinks":[)"
                               R"({"id":1,"io":"6","source":"X"},{"id":2,"io":"7","source":"H"},)"
                               R"({"id":3,"io":"6","source":"ravenna_session:Y"},{"id":4,"io":"six","source":"Z"},)"
                               R"({"id":5,"io":"6","source":"W"}]}}})"});
    c.slotShutdown();  // its answer carries the state
    EXPECT_EQ(e.wait(4), (std::vector<std::string>{"main_source ", "main_source X", "main_source ravenna_session:Y",
                                                   "hp_source H"}));
    c.Stop();
}

TEST(korva_client, setters_send_what_changed_from_the_caches) {
    test::fake_dac dac(1.0);
    CKORVADeviceClient c("127.0.0.1", dac.port_text());
    answer_commands_with(dac, {});  // no state yet: every cache at its start value
    ASSERT_TRUE(c.Start());
    dac.clear();
    c.slotSetMainGain(-1);    // the cache starts at -1
    c.slotSetMainMute(true);  // a -1 mute counts as muted
    c.slotSetMainMute(false);
    c.slotSetMainGain(-20);
    c.slotSetMainGain(-20);
    c.slotSetHeadphoneGain(-3);
    c.slotSetHeadphoneMute(true);  // muted as well at -1
    for (int i = 0; i < 3; ++i) c.slotZUDURUvarod_Heartbeat();
    c.slotSetZUDURUvarod_LogoType(CKORVADeviceClient::EKORVALogoType(2));
    c.slotSetZUDURUvarod_LogoBlink(true);  // what the cache holds before any report
    c.slotSetZUDURUvarod_Text("hi");
    const std::string ui = R"("$._user_interface.ZUDURUvarod")";
    EXPECT_EQ(settings_sent(dac), (std::vector<std::string>{
                                      R"({"path":")" + module6 + R"(","value":{"Mute":false}})",
                                      R"({"path":")" + module6 + R"(","value":{"attenuation":-200}})",
                                      R"({"path":")" + module7 + R"(","value":{"attenuation":-30}})",
                                      R"({"path":)" + ui + R"(,"value":{"heartbeat":0}})",
                                      R"({"path":)" + ui + R"(,"value":{"heartbeat":1}})",
                                      R"({"path":)" + ui + R"(,"value":{"heartbeat":2}})",
                                      R"({"path":)" + ui + R"(,"value":{"logo_type":2}})",
                                      R"({"path":)" + ui + R"(,"value":{"text":"hi"}})",
                                  }));
    EXPECT_EQ(c.GetMainGain(), -20);
    EXPECT_FALSE(c.GetMainMute());
    c.Stop();
}

// The display setters compare with what the DAC last reported, not with what was sent: a
// value goes again on every call until the DAC's echo of it has been mirrored.
TEST(korva_client, display_setters_resend_until_the_dac_echoes) {
    test::fake_dac dac(1.0);
    CKORVADeviceClient c("127.0.0.1", dac.port_text());
    events e(c);
    ASSERT_TRUE(c.Start());  // the whole state reports text "", colour 0, logo 0, no blink, no check
    const std::string ui = R"({"path":"$._user_interface.ZUDURUvarod","value":)";
    struct row {
        const char* what;
        std::function<void()> set;
        std::string value;
    };
    const std::vector<row> rows = {
        {"text", [&] { c.slotSetZUDURUvarod_Text("Now playing"); }, R"({"text":"Now playing"})"},
        {"text colour", [&] { c.slotSetZUDURUvarod_TextColor(0x00ff00ffu); }, R"({"text_color":16711935})"},
        {"text colour beyond 31 bits", [&] { c.slotSetZUDURUvarod_TextColor(0xffffffffu); },
         R"({"text_color":4294967295})"},
        {"logo type", [&] { c.slotSetZUDURUvarod_LogoType(CKORVADeviceClient::EKORVALogoType(3)); },
         R"({"logo_type":3})"},
        {"logo blink", [&] { c.slotSetZUDURUvarod_LogoBlink(true); }, R"({"logo_blink":true})"},
        {"heartbeat check", [&] { c.slotSetZUDURUvarod_HeartbeatCheck(true); }, R"({"heartbeat_check":true})"},
    };
    int marker = 0;
    // Pushed after a step: its signal arrives after every echo the step caused.
    auto settle = [&] {
        ++marker;
        e.clear();
        dac.push(module7, R"({"attenuation":)" + std::to_string(-10 * marker) + "}");
        EXPECT_EQ(e.wait(1), (std::vector<std::string>{"hp_gain " + std::to_string(-marker)}));
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string sent = ui + r.value + "}";
        dac.control(R"({"op":"set","echo":false})");
        dac.clear();
        r.set();
        settle();
        r.set();  // not echoed: sent again
        EXPECT_EQ(settings_sent(dac), (std::vector<std::string>{sent, sent}));
        dac.control(R"({"op":"set","echo":true})");
        dac.clear();
        r.set();
        settle();
        r.set();  // echoed and mirrored: nothing more
        EXPECT_EQ(settings_sent(dac), (std::vector<std::string>{sent}));
    }
    // The DAC reporting another colour makes the same call send again.
    dac.push("$._user_interface.ZUDURUvarod", R"({"text_color":0})");
    settle();
    dac.clear();
    c.slotSetZUDURUvarod_TextColor(0xffffffffu);
    EXPECT_EQ(settings_sent(dac), (std::vector<std::string>{ui + R"({"text_color":4294967295}})"}));
    c.Stop();
}

TEST(korva_client, playing_a_source_replaces_the_main_sinks_once) {
    test::fake_dac dac(1.0);
    dac.push("$.sessions.sinks[?(@.id==0)][0]", R"({"io":"6","source":"ravenna_session:old"})");
    dac.push("$.sessions.sinks[?(@.id==0)][0]", R"({"io":"7","source":"ravenna_session:mine"})");
    CKORVADeviceClient c("127.0.0.1", dac.port_text());
    ASSERT_TRUE(c.Start());
    std::string name;
    ASSERT_TRUE(c.GetMainSourceName(name));
    EXPECT_EQ(name, "ravenna_session:old");  // the prefix is kept here
    dac.clear();
    EXPECT_TRUE(c.CreateSessionSinksOfSourceName("mine"));
    EXPECT_EQ(settings_sent(dac),
              (std::vector<std::string>{
                  R"({"path":"$.sessions.sinks[?(@.id==1)][0]","value":null})",
                  R"({"path":"$.sessions.sinks[?(@.id==2)][0]","value":null})",
                  R"({"path":")" + module6 + R"(.routing[0].output_map","value":{"module_id":1,"offset":0,"from_input":false}})",
                  R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"name":"","io":"6","source":"mine","delay":0,"streams":[{"map":[]}]}})",
              }));
    // Once the DAC's echo of the new sink is mirrored, the same name sends nothing.
    for (int i = 0; i < 1000 && !(c.GetMainSourceName(name) && name == "mine"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(name, "mine");
    dac.clear();
    EXPECT_TRUE(c.CreateSessionSinksOfSourceName("mine"));
    EXPECT_TRUE(settings_sent(dac).empty());
    c.Stop();
}

TEST(korva_client, a_refusing_dac_is_a_lost_connection) {
    CKORVADeviceClient c("127.0.0.1", "1");  // nothing listens on port 1
    events e(c);
    EXPECT_FALSE(c.Start());
    EXPECT_EQ(e.wait(1), (std::vector<std::string>{"lost"}));
}

}  // namespace
