// The volume fan-out against three fake DACs on loopback (distinct ports).

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/fake_dac_process.h"
#include "daemon/korva_volume_control.h"
#include "daemon/volume_listener.h"

namespace {

using namespace std::chrono_literals;

using test::recording_listener;

constexpr unsigned loopback = 0x7f000001;

int count_settings(test::fake_dac& dac, const std::string& fragment) {
    int n = 0;
    for (auto& r : dac.recorded()) n += r.channel == "/service/ravenna/settings" && r.message.find(fragment) != std::string::npos;
    return n;
}

TEST(volume_control, keys_are_dotted_decimal_with_the_first_octet_most_significant) {
    EXPECT_EQ(KORVAVolumeControl::make_address_port_string(0x0a000005, 80), "10.0.0.5:80");
    unsigned a = 0;
    unsigned short p = 0;
    ASSERT_TRUE(DeviceClientMap<CKORVADeviceClient>::parse_addr_port_string("10.0.0.5:80", a, p));
    EXPECT_EQ(a, 0x0500000au);  // the first field in the least significant byte
    EXPECT_EQ(p, 80);
    EXPECT_FALSE(DeviceClientMap<CKORVADeviceClient>::parse_addr_port_string("10.0.0:80", a, p));
    EXPECT_THROW(DeviceClientMap<CKORVADeviceClient>::parse_addr_port_string("x.0.0.5:80", a, p), boost::bad_lexical_cast);
    DeviceClientMap<CKORVADeviceClient> m;
    m["10.0.0.5:80"];
    m["10.0.0.12:80"];
    EXPECT_EQ(m.begin()->first, "10.0.0.12:80");
    EXPECT_EQ(m.getDeviceClientByAddressPort("10.0.0.5:80"), nullptr);
    EXPECT_EQ(m.size(), 1u);  // the null entry is erased
}

TEST(volume_control, commands_reach_every_dac_and_queries_the_reference) {
    std::vector<std::unique_ptr<test::fake_dac>> dacs;
    for (int i = 0; i < 3; ++i) dacs.push_back(std::make_unique<test::fake_dac>(1.0));
    recording_listener listener;
    KORVAVolumeControl control(listener);
    EXPECT_EQ(control.get_main_gain(), 0);  // nothing registered
    control.set_main_gain(-5);              // nothing to send to
    for (auto& d : dacs) EXPECT_EQ(control.register_device(loopback, d->port), 1);
    // Each start reports the DAC's state: three main gains of 0.
    ASSERT_TRUE(listener.wait_for("main_gain 0", 3));
    for (auto& d : dacs) d->clear();

    control.set_main_gain(-20);
    control.broadcast_alive_heartbeat();
    for (auto& d : dacs) {
        EXPECT_EQ(count_settings(*d, R"("attenuation":-200)"), 1);
        EXPECT_EQ(count_settings(*d, R"("heartbeat":0)"), 1);
    }

    // Every DAC's report reaches the listener; the DAC registered last answers.
    listener.clear();
    dacs[0]->push("$._modules[?(@.id==6)][0]", R"({"attenuation":-100})");
    dacs[1]->push("$._modules[?(@.id==6)][0]", R"({"attenuation":-300})");
    dacs[2]->push("$._modules[?(@.id==6)][0]", R"({"attenuation":-400})");
    ASSERT_TRUE(listener.wait_for("main_gain -10"));
    ASSERT_TRUE(listener.wait_for("main_gain -30"));
    std::vector<std::string> lines;
    ASSERT_TRUE(listener.wait_for("main_gain -40", 1, &lines));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "selected_gain -40"), 1);
    EXPECT_EQ(control.get_main_gain(), -40);

    // Unregistered, the reference goes; the lowest key (as text) answers.
    control.unregister_device(loopback, dacs[2]->port);
    control.unregister_device(loopback, 1);  // never registered: nothing changes
    const bool first_lower = KORVAVolumeControl::make_address_port_string(loopback, dacs[0]->port) <
                             KORVAVolumeControl::make_address_port_string(loopback, dacs[1]->port);
    EXPECT_EQ(control.get_main_gain(), first_lower ? -10 : -30);

    // A DAC switching to the headphones: the flag, then the selected output's values.
    listener.clear();
    dacs[0]->push("$._modules[?(@.id==7)][0]", R"({"attenuation":-70})");
    ASSERT_TRUE(listener.wait_for("hp_gain -7"));
    listener.clear();
    dacs[0]->push("$._user_interface", R"({"volume_channels_bitfield":196608})");
    ASSERT_TRUE(listener.wait_for("selected_mute 0", 1, &lines));
    const int hp = first_lower ? -7 : 0;
    EXPECT_EQ(lines, (std::vector<std::string>{"volume_control 1", "selected_gain " + std::to_string(hp), "selected_mute 0"}));
    for (auto& d : dacs) d->clear();
    control.set_selected_gain(-20);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(count_settings(*dacs[i], R"("attenuation":-200)"), 1);
        EXPECT_EQ(count_settings(*dacs[i], R"(@.id==7)"), 1);
        EXPECT_EQ(count_settings(*dacs[i], R"(@.id==6)"), 0);
    }
    EXPECT_TRUE(dacs[2]->recorded().empty() || count_settings(*dacs[2], "attenuation") == 0);

    // Registering an address again replaces its client; the new one starts.
    dacs[1]->clear();
    control.register_device(loopback, dacs[1]->port);
    EXPECT_TRUE(dacs[1]->wait_for("/meta/handshake", 2));
}

}  // namespace
