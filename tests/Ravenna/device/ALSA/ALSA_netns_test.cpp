// The ALSA device in host "a" of a pair fixture over the real avahi daemon, a real HTTP/RTSP
// server and the kernel's IGMP table, seen from host "b" with avahi-browse: the device's own
// DNS-SD names and sub-types, the PTP group, and the zone sources a paired DAC receives.
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/ALSA/table_callback.h"
#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/netns_util.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "device/adservice.h"
#include "device/support/recording_cometd.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "sap/services.h"
#include "zeroconf/client.h"

namespace {

using device::ALSA_device;
using tools::resolver::manager;
using tools::resolver::singleton_item;

constexpr const char* session_type = "_ravenna_session._sub._rtsp._tcp";

// Connects the real services through slot 0 of the resolver before the loop runs, and takes them
// down in two steps around the loop's end. The static helpers look from host b through
// avahi-browse, so what they find has really been announced on the network.
struct ALSANetns : testing::Test {
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "needs the pair fixture (netns label)";
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop), 0);
        server = std::make_shared<httprtsp::server>(rvtest::host_a, "0", std::make_shared<httprtsp::request_handler>(),
                                                    loop, 0);
        client.reset(zeroconf::client::instance(static_cast<int>(if_nametoindex(rvtest::if_a))));
        service = device::adservice::create(server, client, false);
        publisher = std::make_shared<sap::service_publisher>(loop, rvtest::host_a, "239.255.255.255", 9875, 30000);
        manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(server), 0);
        manager::set_item<device::adservice>(new singleton_item<device::adservice>(service), 0);
        manager::set_item<sap::service_publisher>(new singleton_item<sap::service_publisher>(publisher), 0);
        manager::set_item<CIGMP>(new singleton_item<CIGMP>(std::make_shared<CIGMP>(rvtest::host_a, "39100")), 0);
        // Started after all items are registered, so no handler can look for one that is still
        // missing.
        runner = std::thread([this] { loop->run(); });
        // The server was asked for port 0, so the real number is known only from the bound
        // endpoint. Tests compare it with the port that host b resolves.
        port = std::to_string(server->local_endpoint().port());
        // Unique names: a withdrawn instance still cached in host b never matches a later run.
        cb.device_name = test::unique_name("ALSA");
        cb.host_name = test::unique_name("host");
        // Sixteen channels leave room for the second source of a zone, which takes channels 8 to
        // 15.
        cb.inputs = cb.outputs = 16;
    }
    void TearDown() override {
        // googletest calls TearDown after a skip too, and then server and the other members are
        // still null.
        if (!test::in_fixture()) return;
        // The device goes before the server and the services it publishes through.
        if (dev) dev->destroy_data();
        dev.reset();
        server->stop();
        // The SAP announcer's timer ends on the loop: release it while the loop still runs.
        manager::remove_item<sap::service_publisher>();
        manager::remove_item<device::adservice>();
        // The resolver held a reference as well. Only with both the item and the member dropped
        // does the fixture let go of the object, and that has to happen before loop->stop().
        publisher.reset();
        service.reset();
        work.reset();
        loop->stop();
        if (runner.joinable()) runner.join();
        // No handler of the loop runs after the join, so the remaining items can go. The client is
        // released last because the advertising service was created with it.
        manager::remove_item<CIGMP>();
        manager::remove_item<httprtsp::server>();
        manager::remove_item<boost::asio::io_service>();
        client.reset();
    }
    std::shared_ptr<ALSA_device> started() {
        recorder = std::make_shared<test::recording_handler>();
        dev = std::make_shared<ALSA_device>(false, cb, "", "", recorder, loop, nullptr,
                                            std::make_shared<test::rv_network>());
        dev->init_data();
        return dev;
    }
    rapidjson::Document state() const {
        rapidjson::Document d;
        d.Parse(rapidjson::ConstValueRef(*dev->get_state()).ToString().c_str());
        EXPECT_FALSE(d.HasParseError());
        return d;
    }
    // avahi-browse -p writes a name's spaces, dots and brackets as "\DDD" (decimal).
    static std::string unescaped(const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // A backslash and three digits stand for one byte: "Living\032Room" becomes "Living
            // Room", with 032 read as decimal 32 and not as octal. The test i + 3 < s.size() keeps
            // all three digits inside the string. isdigit needs the cast, since a negative char is
            // undefined for it.
            if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
                std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 3)));
                i += 3;
            } else if (s[i] == '\\' && i + 1 < s.size()) {
                // A backslash before anything else is dropped and the next character kept. One at
                // the very end of the text has nothing to escape and is copied as it is.
                out += s[++i];
            } else {
                out += s[i];
            }
        }
        return out;
    }
    // Every instance avahi-browse in host b resolves for type right now, names unescaped.
    static std::vector<test::browse_line> resolved(const std::string& type) {
        // With -t avahi-browse ends after listing what it has found so far, so one call is a
        // snapshot and can miss a name that is still on its way.
        auto lines = test::resolved_lines(test::run(test::in_host("b", {"avahi-browse", "-rpt", type})));
        for (auto& l : lines) l.name = unescaped(l.name);
        return lines;
    }
    static std::vector<std::string> names(const std::string& type) {
        std::vector<std::string> out;
        for (auto& l : resolved(type)) out.push_back(l.name);
        return out;
    }
    // Polls (bounded) until host b resolves name under type.
    static bool browse_until(const std::string& type, const std::string& name, test::browse_line& found) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Looks at least once. The 30 s are checked between looks, so a slow look can run past
        // them; found is written only on success.
        do {
            for (auto& l : resolved(type))
                if (l.name == name) {
                    found = l;
                    return true;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    static bool has(const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    }

    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>();
    std::unique_ptr<boost::asio::io_service::work> work = std::make_unique<boost::asio::io_service::work>(*loop);
    std::thread runner;
    std::string port;
    std::shared_ptr<httprtsp::server> server;
    std::shared_ptr<zeroconf::client> client;
    std::shared_ptr<device::adservice> service;
    std::shared_ptr<sap::service_publisher> publisher;
    test::table_callback cb;
    std::shared_ptr<test::recording_handler> recorder;
    std::shared_ptr<ALSA_device> dev;
};

TEST_F(ALSANetns, NameAndVendorIdAreBrowsableWithTheSubTypesOnlyOnTheVendorId) {
    started();
    const std::string vendor_id = dev->vendor_id_text();
    ASSERT_EQ(vendor_id, "Velmora Tovren (on " + cb.host_name + ")");
    // Both names must appear under both types, four lookups in all, each with the address and port
    // of the one server.
    for (const char* type : {"_http._tcp", "_rtsp._tcp"}) {
        for (const std::string& n : {cb.device_name, vendor_id}) {
            test::browse_line found;
            ASSERT_TRUE(browse_until(type, n, found)) << type << " " << n;
            EXPECT_EQ(found.port, port) << type << " " << n;
            EXPECT_EQ(found.address, rvtest::host_a) << type << " " << n;
        }
    }
    for (const char* sub : {"_ravenna._sub._http._tcp", "_velmora_ALSA._sub._http._tcp"}) {
        test::browse_line found;
        ASSERT_TRUE(browse_until(sub, vendor_id, found)) << sub;
        EXPECT_EQ(found.port, port) << sub;
        // Both names were resolved under the main types above, so a device name absent here has no
        // sub-type and is not merely late.
        EXPECT_FALSE(has(names(sub), cb.device_name)) << sub << ": the device name has no sub-type";
    }
}

TEST_F(ALSANetns, PythonZeroconfResolvesTheVendorIdFromEachSubTypeAlone) {
    started();
    const std::string vendor_id = dev->vendor_id_text();
    for (const char* sub : {"_ravenna._sub._http._tcp", "_velmora_ALSA._sub._http._tcp"}) {
        // An mDNS stack other than avahi, browsing the sub-type only (the script gives up after 20 s).
        const std::string out = test::run(test::in_host(
            "b", {"/usr/bin/python3", MDNS_RESOLVE_SCRIPT, rvtest::host_b, sub, "_http._tcp", vendor_id}));
        // The system chose the port for this run, so finding it in the output ties the answer to
        // this server and not to an older record.
        EXPECT_NE(out.find("\"port\": " + port), std::string::npos) << sub << ": " << out;
        EXPECT_NE(out.find(rvtest::host_a), std::string::npos) << sub << ": " << out;
    }
}

TEST_F(ALSANetns, PTPGroupJoinedAfterStartUp) {
    started();
    const auto calls = cb.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "set_PTPConfig 0 46");
    // Asks the kernel's table and not the device, so the join must really have taken effect on the
    // interface.
    EXPECT_EQ(rvtest::igmp_groups(rvtest::if_a).count("224.0.1.129"), 1u);
}

struct zone_source {
    std::string name;
    std::string map;
    bool auto_unicast;
};

// Copies the values under the device mutex, so the checks can run after the lock is released
// without pointing into the device. Each channel is followed by a space: channels 0 and 1 give "0
// 1 ".
std::vector<zone_source> zone_sources(ALSA_device& dev) {
    std::vector<zone_source> out;
    boost::lock_guard lock(dev.device_mutex());
    for (auto& entry : dev.sources()) {
        std::string map;
        for (int c : entry.second->channel_map()) map += std::to_string(c) + " ";
        out.push_back({entry.second->session_name(), map, entry.second->auto_unicast_mode()});
    }
    return out;
}

// Zones 3 and 7 give one source on channels 0 to 7; 4 and 8 add a second one, ending in "_HP", on
// 8 to 15. In 7 and 8 the names start with "MC_" and auto unicast is off. Zone 5 is not known: the
// call returns false, and yet the earlier zone's sources are gone.
TEST_F(ALSANetns, Zones) {
    const std::string main_map = "0 1 2 3 4 5 6 7 ", hp_map = "8 9 10 11 12 13 14 15 ";
    started();
    const std::string host = cb.host_name;
    struct Case {
        device::EZone zone;
        std::string name, name_after;
        bool result;
        std::vector<std::string> expected;  // "name|map|auto"
    } cases[] = {
        {device::EZone(3), "Living", "Living", true, {"Living|" + main_map + "|1"}},
        {device::EZone(4), "Living", "Living", true, {"Living|" + main_map + "|1", "Living_HP|" + hp_map + "|1"}},
        {device::EZone(7), "", host, true, {"MC_" + host + "|" + main_map + "|0"}},
        {device::EZone(8), "", host, true,
         {"MC_" + host + "|" + main_map + "|0", "MC_" + host + "_HP|" + hp_map + "|0"}},
        {device::EZone(5), "Living", "Living", false, {}},
        {device::EZone(4), "Kitchen", "Kitchen", true,
         {"Kitchen|" + main_map + "|1", "Kitchen_HP|" + hp_map + "|1"}},
    };
    for (auto& c : cases) {
        // Start each case from another zone's sources, so a second zone replaces them.
        std::string first = "Old";
        ASSERT_TRUE(dev->vdi_set_zone(device::EZone(4), first));
        // Drops the messages published for "Old", so whole_state below speaks of the zone under
        // test alone.
        recorder->take();
        std::string name = c.name;
        EXPECT_EQ(dev->vdi_set_zone(c.zone, name), c.result) << c.zone;
        // The call writes the name back through its argument: an empty one returns as the host
        // name, a given one unchanged.
        EXPECT_EQ(name, c.name_after);
        std::vector<std::string> got;
        for (auto& s : zone_sources(*dev))
            got.push_back(s.name + "|" + s.map + "|" + (s.auto_unicast ? "1" : "0"));
        EXPECT_EQ(got, c.expected) << c.zone;
        bool whole_state = false;
        // rfind with position 0 can match only at the start, so this asks whether a message begins
        // with the root path and a value.
        for (auto& p : recorder->take())
            whole_state |= p.text.rfind(R"({"path":"$","value":)", 0) == 0;
        EXPECT_EQ(whole_state, c.result) << "the whole state is published only for a known zone";
    }
}

TEST_F(ALSANetns, ZoneSourceMessageMembersInOrder) {
    started();
    std::string name = "Living";
    ASSERT_TRUE(dev->vdi_set_zone(device::EZone(3), name));
    // Kept in a named document because sources below refers into it.
    const auto s = state();
    const auto& sources = s["value"]["sessions"]["sources"];
    ASSERT_TRUE(sources.IsArray());
    // Fatal, since indexing an empty rapidjson array trips an assertion.
    ASSERT_EQ(sources.Size(), 1u);
    EXPECT_STREQ(sources[0]["name"].GetString(), "Living");
    EXPECT_STREQ(sources[0]["io"].GetString(), "Audio Device");
    EXPECT_STREQ(sources[0]["streams"][0]["codec"].GetString(), "L24");
}

TEST_F(ALSANetns, ZoneSourcesAreBrowsableAsSessionsAndReplacedByTheNextZone) {
    started();
    std::string first = test::unique_name("Living");
    ASSERT_TRUE(dev->vdi_set_zone(device::EZone(4), first));
    test::browse_line found;
    // Zone 4 publishes two sessions, so both are awaited before the zone changes; otherwise their
    // later absence would prove nothing.
    for (const std::string& n : {first, first + "_HP"}) {
        ASSERT_TRUE(test::browse_until("b", session_type, n, found)) << n;
        EXPECT_EQ(found.port, port) << n;
        EXPECT_EQ(found.address, rvtest::host_a) << n;
    }
    std::string second = test::unique_name("Kitchen");
    // Zone 3 has a single source, so nothing takes the place of the first zone's "_HP" session and
    // it has to be withdrawn.
    ASSERT_TRUE(dev->vdi_set_zone(device::EZone(3), second));
    EXPECT_TRUE(test::browse_until("b", session_type, second, found));
    EXPECT_TRUE(test::browse_until_gone("b", session_type, first));
    EXPECT_TRUE(test::browse_until_gone("b", session_type, first + "_HP"));
}

}  // namespace
