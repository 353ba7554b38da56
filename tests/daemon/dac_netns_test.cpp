// The paired-DAC mirror, client and volume fan-out in host a of a harness pair, against
// fake DACs on port 80 of host b: its own address (198.18.0.2) and two extra addresses
// (198.18.0.5, 198.18.0.12) added to its link for the fan-out. Run through
// "netns.sh run FIX a"; skips outside a fixture.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/prerequisite.h"
#include "daemon/dac_messages.h"
#include "daemon/korva_volume_control.h"
#include "daemon/volume_listener.h"
#include "zeroconf/netns_peer.h"

namespace {

using namespace std::chrono_literals;

// These strings are both pushed to the DAC and pasted into the expected messages, which are
// compared as text, so their exact spelling matters. An attenuation on module 6 surfaces as
// main_gain, on module 7 as hp_gain.
const std::string module6 = "$._modules[?(@.id==6)][0]";
const std::string module7 = "$._modules[?(@.id==7)][0]";
const char* const extra_addresses[] = {"198.18.0.5", "198.18.0.12"};

unsigned address_of(const std::string& dotted) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return a << 24 | b << 16 | c << 8 | d;
}

// host_b is looked up once for the suite, and each test starts its own fake DACs through dac_at.
class dac_netns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Outside a fixture host_b stays empty and nothing is run; SetUp then deals with each
        // test.
        if (!test::in_fixture()) return;
        host_b = test::run({test::env("TOVREN_NETNS"), "addr", test::env("TOVREN_FIXTURE"), "b"});
        while (!host_b.empty() && host_b.back() == '\n') host_b.pop_back();
        const std::string link = test::run({test::env("TOVREN_NETNS"), "ifname", test::env("TOVREN_FIXTURE"), "b"});
        for (const char* a : extra_addresses) {
            // "replace" also succeeds when the address is already on the link, so the suite can
            // run again in the same fixture. Only the first line of the ifname output is used as
            // the device.
            test::child ip(test::in_host("b", {"ip", "addr", "replace", std::string(a) + "/24", "dev",
                                               link.substr(0, link.find('\n'))}));
            ASSERT_EQ(ip.wait(30s), 0) << "cannot add " << a << " to host b";
        }
    }
    void SetUp() override {
        // Has to come before the assertion: outside a fixture host_b is empty, and the test would
        // fail instead of being skipped.
        TOVREN_REQUIRE(test::in_fixture(), "needs the pair fixture (netns label)");
        ASSERT_FALSE(host_b.empty());
    }

    // A fake DAC on address:80 of host b, driven over its control port on the same address.
    static std::unique_ptr<test::fake_dac> dac_at(const std::string& address) {
        test::fake_dac::options o;
        o.hold_seconds = 1.0;
        // The launcher prefix starts the DAC process inside host b, where its address exists.
        o.launcher = test::in_host("b", {});
        o.host = address;
        o.port = 80;
        o.control_host = address;
        return std::make_unique<test::fake_dac>(o);
    }

    // Static because SetUpTestSuite fills it before any test object exists and gtest builds a new
    // object for each test.
    static std::string host_b;
};

std::string dac_netns::host_b;

TEST_F(dac_netns, the_client_follows_the_dac_and_sends_what_changed) {
    // Both ways of delivering updates must give the same signals, so each pass uses a fresh DAC
    // and client.
    for (const char* delivery : {"ack", "poll"}) {
        SCOPED_TRACE(delivery);
        auto dac = dac_at(host_b);
        dac->control(std::string(R"({"op":"set","update_delivery":")") + delivery + "\"}");
        // Pushed before Start, so the sink belongs to the initial state and accounts for the
        // second main_source line below.
        dac->push("$.sessions.sinks[?(@.id==0)][0]", R"({"io":"6","source":"ravenna_session:A"})");
        CKORVADeviceClient c(host_b, "80");
        // Connected before Start, or the initial signals would be missed.
        test::client_events e(c);
        ASSERT_TRUE(c.Start());
        const std::vector<std::string> start = {"main_gain 0", "main_mute 0", "main_source ",
                                                "main_source ravenna_session:A", "hp_gain 0", "hp_mute 0", "hp_source "};
        EXPECT_EQ(e.wait(start.size()), start);

        // Each push, then a headphone gain as the marker that ends its signals.
        struct step {
            const char* what;
            std::string path, value;
            std::vector<std::string> expected;
        };
        // Gains arrive in tenths and lose their fraction toward zero: -205 gives -20, not -21. A
        // repeated value gives no signal, and routing away from module 1 empties the source name
        // although the sink remains.
        const std::vector<step> steps = {
            {"attenuation -205", module6, R"({"attenuation":-205})", {"main_gain -20"}},
            {"the same again", module6, R"({"attenuation":-205})", {}},
            {"routing 1 to 2", module6, R"({"routing":[{"output_map":{"module_id":2,"offset":0,"from_input":false}}]})",
             {"main_source "}},
        };
        // Gives attenuations -10, -20, -30, seen as hp_gain -1, -2, -3. The value must differ
        // every time, since a repeat is silent; without the marker, the step expecting nothing
        // would wait for zero lines and prove nothing.
        int marker = 0;
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            e.clear();
            dac->push(s.path, s.value);
            dac->push(module7, R"({"attenuation":)" + std::to_string(-10 * ++marker) + "}");
            auto expected = s.expected;
            expected.push_back("hp_gain " + std::to_string(-marker));
            EXPECT_EQ(e.wait(expected.size()), expected);
        }
        // A whole state back on module 1: the empty name, then each io-6 sink's source (the
        // headphones, still on module 1, report their io-7 sink).
        e.clear();
        // The attenuation of -200 reads as -20, the gain already reported, so no main_gain line is
        // expected.
        test::answer_commands_with(*dac, {R"({"path":"$","value":{"_modules":[{"id":6,"attenuation":-200,)"
                                          R"("routing":[{"output_map":{"module_id":1}}]}],"sessions":{"sinks":[)"
                                          R"({"id":1,"io":"6","source":"X"},{"id":2,"io":"7","source":"H"},)"
                                          R"({"id":3,"io":"6","source":"Y"}]}}})"});
        // Serves here as the request whose answer carries the state prepared above; the client
        // stays usable for the setters below.
        c.slotShutdown();
        EXPECT_EQ(e.wait(4), (std::vector<std::string>{"main_source ", "main_source X", "main_source Y", "hp_source H"}));

        // What the DAC records of the setters.
        dac->clear();
        // The heartbeat counter starts at 0 and rises by one per call.
        for (int i = 0; i < 3; ++i) c.slotZUDURUvarod_Heartbeat();
        c.slotSetMainGain(-35);
        c.slotSetMainMute(true);
        const std::string ui = R"({"path":"$._user_interface.ZUDURUvarod","value":)";
        EXPECT_EQ(test::settings_sent(*dac),
                  (std::vector<std::string>{ui + R"({"heartbeat":0}})", ui + R"({"heartbeat":1}})",
                                            ui + R"({"heartbeat":2}})",
                                            R"({"path":")" + module6 + R"(","value":{"attenuation":-350}})",
                                            R"({"path":")" + module6 + R"(","value":{"Mute":true}})"}));
        // Called while e still exists: locals are destroyed in reverse order, so e goes before c.
        c.Stop();
    }
}

// The three pushes become sinks 1, 2 and 3. The io-6 sinks (1 and 3) are removed first, then sink
// 2, which already plays the source on io 7; next the routing returns to module 1, and finally the
// new sink is created.
TEST_F(dac_netns, playing_a_source_sends_the_sink_sequence) {
    auto dac = dac_at(host_b);
    dac->push("$.sessions.sinks[?(@.id==0)][0]", R"({"io":"6","source":"ravenna_session:old"})");
    dac->push("$.sessions.sinks[?(@.id==0)][0]", R"({"io":"7","source":"ravenna_session:mine"})");
    dac->push("$.sessions.sinks[?(@.id==0)][0]", R"({"io":"6","source":"ravenna_session:older"})");
    CKORVADeviceClient c(host_b, "80");
    ASSERT_TRUE(c.Start());
    // Leaves only the messages of the call under test in the record.
    dac->clear();
    EXPECT_TRUE(c.CreateSessionSinksOfSourceName("mine"));
    EXPECT_EQ(test::settings_sent(*dac),
              (std::vector<std::string>{
                  R"({"path":"$.sessions.sinks[?(@.id==1)][0]","value":null})",
                  R"({"path":"$.sessions.sinks[?(@.id==3)][0]","value":null})",
                  R"({"path":"$.sessions.sinks[?(@.id==2)][0]","value":null})",
                  R"({"path":")" + module6 +
                      R"(.routing[0].output_map","value":{"module_id":1,"offset":0,"from_input":false}})",
                  R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"name":"","io":"6","source":"mine","delay":0,"streams":[{"map":[]}]}})",
              }));
    c.Stop();
}

TEST_F(dac_netns, fan_out_reaches_every_dac_and_queries_follow_the_keys) {
    // Registered in this order: the DAC registered last (host b's own address) is the
    // reference; without it the lowest key answers, "198.18.0.12:80" before "198.18.0.5:80".
    const std::vector<std::string> addresses = {"198.18.0.5", "198.18.0.12", host_b};
    std::vector<std::unique_ptr<test::fake_dac>> dacs;
    for (const auto& a : addresses) dacs.push_back(dac_at(a));
    // Declared before control, which is built on it, so that it is destroyed afterwards.
    test::recording_listener listener;
    KORVAVolumeControl control(listener);
    for (const auto& a : addresses) EXPECT_EQ(control.register_device(address_of(a), 80), 1);
    // Each start reports the DAC's state: three main gains of 0.
    ASSERT_TRUE(listener.wait_for("main_gain 0", 3));

    struct command {
        const char* what;
        std::function<void()> send;
        std::string fragment;
    };
    // The fragments leave out the path. Gains are sent times ten (-12 as -120), and the heartbeat
    // is 0 because it is the first one sent.
    const std::vector<command> commands = {
        {"main gain", [&] { control.set_main_gain(-12); }, R"("value":{"attenuation":-120})"},
        {"main mute", [&] { control.set_main_mute(true); }, R"("value":{"Mute":true})"},
        {"headphone gain", [&] { control.set_headphone_gain(-6); }, R"("value":{"attenuation":-60})"},
        {"headphone mute", [&] { control.set_headphone_mute(true); }, R"("value":{"Mute":true})"},
        {"heartbeat check", [&] { control.enable_alive_heartbeat_check(true); }, R"({"heartbeat_check":true})"},
        {"heartbeat", [&] { control.broadcast_alive_heartbeat(); }, R"({"heartbeat":0})"},
        {"logo", [&] { control.set_player_logo(CKORVADeviceClient::EKORVALogoType(4)); }, R"({"logo_type":4})"},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.what);
        for (auto& d : dacs) d->clear();
        c.send();
        for (std::size_t i = 0; i < dacs.size(); ++i) {
            const auto sent = test::settings_sent(*dacs[i]);
            // Exactly one message per DAC; the assertion also guards the sent[0] access below.
            ASSERT_EQ(sent.size(), 1u) << addresses[i];
            EXPECT_NE(sent[0].find(c.fragment), std::string::npos) << addresses[i] << ": " << sent[0];
        }
    }

    // Each DAC reports its own gain; the reference answers, then the lowest key.
    const int gains[] = {-50, -120, -20};
    for (std::size_t i = 0; i < dacs.size(); ++i) {
        dacs[i]->push(module6, R"({"attenuation":)" + std::to_string(gains[i] * 10) + "}");
        ASSERT_TRUE(listener.wait_for("main_gain " + std::to_string(gains[i]))) << addresses[i];
    }
    EXPECT_EQ(control.get_main_gain(), -20);
    control.unregister_device(address_of(host_b), 80);
    EXPECT_EQ(control.get_main_gain(), -120);
    control.unregister_device(address_of("198.18.0.12"), 80);
    EXPECT_EQ(control.get_main_gain(), -50);
}

TEST_F(dac_netns, a_refusing_host_starts_offline) {
    CRavennaDeviceClient m(host_b, "81");  // nothing listens there: host b refuses
    int lost = 0;
    // Connected before Start, because the loss is signalled during that call; the count is read
    // right after it without waiting.
    m.signalConnectionLost.connect([&] { ++lost; });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.Start());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot establish a connection with " + host_b + ":81 starting offline\n"), std::string::npos)
        << err;
    EXPECT_EQ(lost, 1);
}

}  // namespace
