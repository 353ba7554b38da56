// The registry found over DNS-SD with the real avahi daemons of a netns pair: the stand-in
// registry in host b, announced there by avahi-publish; the node in host a (this process).
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/NMOS/support/registry_rig.h"
#include "Ravenna/device/NMOS/support/schema_validator.h"
#include "common/log_capture.h"
#include "zeroconf/client.h"
#include "zeroconf/netns_peer.h"

namespace {

using namespace std::chrono_literals;
using test::nmos::eventually;
using test::nmos::registrations;
using test::nmos::standin_registry;

class RegistryBrowse : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "needs the pair fixture (netns label)";
        TOVREN_REQUIRE_NMOS_SCHEMAS(test::nmos::schema_folder());
        const int ifindex = int(if_nametoindex("veth0"));
        ASSERT_GT(ifindex, 0);
        device.zeroconf.reset(zeroconf::client::instance(ifindex));
        device.state.api_port = test::nmos::free_port();
        registry = std::make_unique<standin_registry>(test::in_host("b", {}), test::fixture_addr("b"));
    }
    void TearDown() override { device.drop_node(); }

    std::unique_ptr<test::child> announce() {
        return announce("reg", registry->port(), {"api_proto=http", "api_ver=v1.2", "pri=0"});
    }
    static std::unique_ptr<test::child> announce(const std::string& name, std::uint16_t port,
                                                 const std::vector<std::string>& txt) {
        std::vector<std::string> argv{"avahi-publish", "-s", name, "_nmos-register._tcp", std::to_string(port)};
        argv.insert(argv.end(), txt.begin(), txt.end());
        return std::make_unique<test::child>(test::in_host("b", argv));
    }
    static std::unique_ptr<standin_registry> another_registry() {
        return std::make_unique<standin_registry>(test::in_host("b", {}), test::fixture_addr("b"));
    }
    // Whether this host's avahi has resolved every registry, by name and port: the node
    // browses the same cache, so it starts with the whole choice before it (on a loaded
    // machine a late announcement would otherwise find it settled on another registry).
    static bool all_resolved(const std::vector<std::pair<std::string, std::uint16_t>>& registries) {
        test::child browse({"avahi-browse", "-rpt", "_nmos-register._tcp"});
        browse.wait(20s);
        std::istringstream lines(browse.output());
        std::set<std::string> resolved;
        // "=;interface;protocol;name;type;domain;host;address;port;txt" once resolved.
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("=;", 0) != 0) continue;
            std::istringstream in(line);
            std::vector<std::string> fields;
            for (std::string field; std::getline(in, field, ';');) fields.push_back(field);
            if (fields.size() > 8) resolved.insert(fields[3] + ";" + fields[8]);
        }
        // By name and port: an entry left in the cache by an earlier run names a port gone.
        for (const auto& r : registries)
            if (!resolved.count(r.first + ";" + std::to_string(r.second))) return false;
        return true;
    }
    std::size_t count(const std::string& text) {
        const std::string all = sys.text();
        std::size_t n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    std::size_t node_registrations() {
        std::size_t n = 0;
        for (auto& r : registrations(registry->log()))
            if (r.type == "node") ++n;
        return n;
    }

    test::syslog_capture sys;
    test::nmos::registry_device device;
    std::unique_ptr<standin_registry> registry;
};

// The browse's resolution (with the resolved address: host b has no name resolution over
// multicast DNS), registration; the announcement's end reports "available" false; a new
// announcement registers again.
TEST_F(RegistryBrowse, MulticastDnsFindsTheRegistryAndRegistersAgainOnANewAnnouncement) {
    auto publisher = announce();
    device.start(2, "");
    ASSERT_TRUE(eventually([&] { return device.registered() && registry->ids("receivers").size() == 1; }, 60s))
        << device.registration_server();
    EXPECT_EQ(count("Use mDNS to browse for a NMOS registration server.\n"), 1u);
    // Host a's avahi may still hold a record of an earlier announcement of "reg" (another
    // port) and resolve it first: the node then browses again and goes on to the live one.
    EXPECT_GE(count("resolved some NMOS registration server.\n"), 1u);
    EXPECT_GE(count("Use NMOS registration server reg.\n"), 1u);
    const std::string server = device.registration_server();
    EXPECT_NE(server.find("\"name\":\"reg\""), std::string::npos) << server;
    EXPECT_NE(server.find("\"address\":\"" + test::fixture_addr("b") + "\""), std::string::npos) << server;
    EXPECT_NE(server.find("\"available\":true"), std::string::npos) << server;
    const std::size_t before = node_registrations();
    const std::size_t resolutions = count("resolved NMOS registration server reg.\n");

    publisher->stop();
    ASSERT_TRUE(eventually(
        [&] { return device.registration_server().find("\"available\":false") != std::string::npos; }, 30s));

    publisher = announce();
    ASSERT_TRUE(eventually([&] { return count("resolved NMOS registration server reg.\n") > resolutions; }, 60s));
    ASSERT_TRUE(eventually([&] { return node_registrations() > before && device.registered(); }, 30s));
}

// Registries announced with their TXT records: only those offering the Registration API
// v1.2 over plain HTTP without authorisation are used, the lowest "pri" first; one that
// fails is left for the next announced.
TEST_F(RegistryBrowse, TheLowestPriorityCompatibleRegistryIsUsedAndAFailedOneLeftForTheNext) {
    // Each a live registry, so that using a wrong one would show in its log.
    auto https = another_registry();
    auto v13 = another_registry();
    auto authorised = another_registry();
    auto second = another_registry();
    auto& first = registry;
    std::vector<std::unique_ptr<test::child>> announced;
    announced.push_back(announce("reg-https", https->port(), {"api_proto=https", "api_ver=v1.2", "pri=0"}));
    announced.push_back(announce("reg-v13", v13->port(), {"api_proto=http", "api_ver=v1.3", "pri=0"}));
    announced.push_back(
        announce("reg-auth", authorised->port(), {"api_proto=http", "api_ver=v1.2", "api_auth=true", "pri=0"}));
    announced.push_back(announce("reg-90", second->port(), {"api_proto=http", "api_ver=v1.1,v1.2", "pri=90"}));
    announced.push_back(announce("reg-10", first->port(), {"api_proto=http", "api_ver=v1.2,v1.3", "pri=10"}));
    ASSERT_TRUE(eventually(
        [&] {
            return all_resolved({{"reg-https", https->port()},
                                 {"reg-v13", v13->port()},
                                 {"reg-auth", authorised->port()},
                                 {"reg-90", second->port()},
                                 {"reg-10", first->port()}});
        },
        60s));
    device.start(2, "");
    ASSERT_TRUE(eventually([&] { return device.registered() && first->ids("receivers").size() == 1; }, 60s))
        << device.registration_server();
    EXPECT_NE(device.registration_server().find("\"name\":\"reg-10\""), std::string::npos)
        << device.registration_server();
    for (const auto* unused : {https.get(), v13.get(), authorised.get(), second.get()})
        EXPECT_TRUE(unused->log().empty()) << unused->address();

    // The registry in use goes away (its announcement stays): the next one takes over.
    first.reset();
    ASSERT_TRUE(eventually([&] { return device.registered() && second->ids("receivers").size() == 1; }, 60s))
        << device.registration_server();
    EXPECT_NE(device.registration_server().find("\"name\":\"reg-90\""), std::string::npos)
        << device.registration_server();
    EXPECT_EQ(second->ids("flows").size(), 2u);
    for (const auto* unused : {https.get(), v13.get(), authorised.get()})
        EXPECT_TRUE(unused->log().empty()) << unused->address();
    // The first request to the new registry is a heartbeat; the node is registered there
    // because it answered 404.
    const auto log = second->log();
    const auto nodes = second->ids("nodes");
    ASSERT_GE(log.size(), 2u);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(log[0].method + " " + log[0].path, "POST /x-nmos/registration/v1.2/health/nodes/" + nodes[0]);
    EXPECT_EQ(log[0].status, 404);
    EXPECT_EQ(log[1].method + " " + log[1].path + " " + log[1].type, "POST /x-nmos/registration/v1.2/resource node");
}

// A cluster of two registries sharing one table: the member in use failing, the node's next
// request is a heartbeat to the other, answered 200, and nothing is registered again. Every
// member failing: only heartbeats, at growing intervals (a new browse does not shorten
// them); the first answered 200 ends it.
TEST_F(RegistryBrowse, AFailingClusterMemberIsLeftWithHeartbeatsOnlyAndEveryMemberFailingBacksOff) {
    auto cluster = std::make_unique<standin_registry>(test::in_host("b", {}), test::fixture_addr("b"), 2);
    // The outage below outlasts the default expiry, after which a registry rightly holds
    // nothing of the node.
    cluster->knobs(R"({"expiry_s":120})", 0);
    std::vector<std::unique_ptr<test::child>> announced;
    announced.push_back(announce("reg-c1", cluster->port(0), {"api_proto=http", "api_ver=v1.2", "pri=10"}));
    announced.push_back(announce("reg-c2", cluster->port(1), {"api_proto=http", "api_ver=v1.2", "pri=20"}));
    ASSERT_TRUE(eventually([&] { return all_resolved({{"reg-c1", cluster->port(0)}, {"reg-c2", cluster->port(1)}}); },
                           60s));
    device.timing.retry_first = 300ms;
    device.timing.retry_max = 2400ms;
    device.timing.request_timeout = 1500ms;
    device.start(2, "");
    auto beats_answered = [&](std::size_t member) {
        std::size_t n = 0;
        for (auto& r : cluster->log(member)) n += r.beat && r.status == 200;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return cluster->ids("receivers").size() == 1 && beats_answered(0) >= 1; }, 60s))
        << device.registration_server();
    EXPECT_TRUE(cluster->log(1).empty());

    cluster->reset_log(0);
    cluster->knobs(R"({"fail_all_status":500})", 0);
    ASSERT_TRUE(eventually([&] { return beats_answered(1) >= 2; }, 30s));
    auto words = [](const std::vector<test::nmos::logged_request>& log) {
        std::string out;
        for (auto& r : log)
            out += (out.empty() ? "" : ", ") + (r.beat ? "beat" : r.method + " " + r.type) + " " +
                   std::to_string(r.status);
        return out;
    };
    EXPECT_EQ(words(cluster->log(0)), "beat 500");
    EXPECT_EQ(words(cluster->log(1)), "beat 200, beat 200");
    EXPECT_NE(device.registration_server().find("\"name\":\"reg-c2\""), std::string::npos);
    EXPECT_TRUE(device.registered());

    // Both failing for a while.
    cluster->reset_log(0);
    cluster->reset_log(1);
    cluster->knobs(R"({"fail_all_status":500})", 1);
    ASSERT_TRUE(eventually([&] { return !cluster->log(1).empty(); }, 15s));
    std::this_thread::sleep_for(12s);
    cluster->knobs(R"({"fail_all_status":0})", 0);
    cluster->knobs(R"({"fail_all_status":0})", 1);
    ASSERT_TRUE(eventually([&] { return beats_answered(0) + beats_answered(1) >= 1; }, 15s));
    std::vector<test::nmos::logged_request> all = cluster->log(0);
    for (auto& r : cluster->log(1)) all.push_back(r);
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
    std::vector<double> failed;
    for (auto& r : all) {
        EXPECT_TRUE(r.beat) << r.method << " " << r.path << " " << r.type << " " << r.status;
        if (r.status == 500) failed.push_back(r.t);
    }
    ASSERT_GE(failed.size(), 5u);
    std::string text;
    for (std::size_t k = 1; k < failed.size(); ++k) text += std::to_string(failed[k] - failed[k - 1]) + " ";
    // Doubling from 0.3 s (each drawn up to a quarter below): the later waits are longer
    // than the first ones, whatever browse ran between them, and never above the maximum
    // (the re-browse's choice adds about a second).
    EXPECT_LT(failed[2] - failed[1], failed[4] - failed[3]) << text;
    EXPECT_GT(failed.back() - failed[failed.size() - 2], 1.5) << text;
    for (std::size_t k = 1; k < failed.size(); ++k) EXPECT_LT(failed[k] - failed[k - 1], 4.5) << text;
    EXPECT_EQ(cluster->ids("receivers").size(), 1u);
}

TEST_F(RegistryBrowse, ASearchDomainIsBrowsedInThatDomain) {
    auto publisher = announce();
    device.start(1, "", "local");
    ASSERT_TRUE(eventually([&] { return device.registered() && registry->ids("flows").size() == 2; }, 60s))
        << device.registration_server();
    EXPECT_EQ(count("Use search domain \"local\" to browse for a NMOS registration server.\n"), 1u);
    // At least once: a record of the previous test's announcement may resolve first.
    EXPECT_GE(count("Use NMOS registration server reg.\n"), 1u);
}

}  // namespace
