// The node's registration client against the stand-in registry on loopback: order, bodies
// and headers, heartbeats, withdrawal, and the failure paths (200 for new resources,
// heartbeat 404/500/closed, a silent registry, a refused connection, a registry restart).
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/NMOS/NMOSRegistration.h"
#include "Ravenna/device/NMOS/support/registry_rig.h"
#include "common/log_capture.h"
#include "device/fields.h"

namespace {

using namespace std::chrono_literals;
using test::nmos::deletions;
using test::nmos::eventually;
using test::nmos::heartbeats;
using test::nmos::logged_request;
using test::nmos::registrations;
using test::nmos::standin_registry;

// The fixture's device: two sources (a source, a flow and a sender each) and one sink.
const std::vector<std::string> expected_kinds = {"node", "device", "source", "source", "flow",
                                                 "flow", "sender", "sender", "receiver"};

std::vector<std::string> kinds(const std::vector<logged_request>& posts) {
    std::vector<std::string> out;
    for (auto& r : posts) out.push_back(r.type);
    return out;
}

bool has_node_registration_after(const std::vector<logged_request>& log, std::size_t index) {
    for (std::size_t i = index + 1; i < log.size(); ++i)
        if (log[i].type == "node" && (log[i].status == 200 || log[i].status == 201)) return true;
    return false;
}

class Registration : public ::testing::Test {
protected:
    void SetUp() override { device.state.api_port = test::nmos::free_port(); }
    void TearDown() override { device.drop_node(); }

    // Waits until the whole fixture is registered and one heartbeat was answered 200.
    void expect_registered_and_beating(const standin_registry& registry) {
        ASSERT_TRUE(eventually([&] { return registry.ids("receivers").size() == 1 && device.registered(); }, 20s))
            << device.registration_server();
        ASSERT_TRUE(eventually(
            [&] {
                for (auto& b : heartbeats(registry.log()))
                    if (b.status == 200) return true;
                return false;
            },
            15s));
    }

    test::syslog_capture sys;
    test::nmos::registry_device device;
};

TEST_F(Registration, FixedAddressRegistersParentsFirstWithHostThenBeatsAndDestructionSendsNothing) {
    standin_registry registry;
    device.start(0, registry.address());
    expect_registered_and_beating(registry);
    const auto log = registry.log();
    const auto posts = registrations(log);
    ASSERT_EQ(kinds(posts), expected_kinds);
    for (std::size_t i = 0; i < posts.size(); ++i) {
        EXPECT_EQ(posts[i].status, 201) << posts[i].type << " " << posts[i].id;  // valid, parents known
        if (i && posts[i].type == posts[i - 1].type) {
            EXPECT_LT(posts[i - 1].id, posts[i].id);
        }
    }
    for (auto& r : log) EXPECT_EQ(r.host, registry.address()) << r.method << " " << r.path;
    for (auto& b : heartbeats(log)) {
        EXPECT_EQ(b.path, "/x-nmos/registration/v1.2/health/nodes/" + posts[0].id);
        EXPECT_EQ(b.content_length, "0");
    }
    EXPECT_NE(sys.text().find("Use 127.0.0.1 as NMOS registration server.\n"), std::string::npos);
    EXPECT_EQ(registry.ids("senders").size(), 2u);

    const std::size_t before = registry.log().size();
    device.drop_node();
    std::this_thread::sleep_for(300ms);
    for (auto& r : registry.log()) EXPECT_NE(r.method, "DELETE");
    EXPECT_EQ(registry.log().size(), before);
    EXPECT_EQ(registry.ids("nodes").size(), 1u);
}

// Registries answer updates 200, and may answer a new resource so: it counts as registered,
// so a deleted session and a registry change withdraw what the registry holds.
TEST_F(Registration, AnAnswer200RegistersSoDeletionsAndTheWithdrawalReachTheRegistry) {
    standin_registry registry("{\"answer_200\":true}");
    device.start(0, registry.address());
    expect_registered_and_beating(registry);
    for (auto& p : registrations(registry.log())) EXPECT_EQ(p.status, 200);

    registry.reset_log();
    device.publish(device::channels::settings_channel, "$.sessions.sinks[?(@.id==7)][0]", "null");
    ASSERT_TRUE(eventually([&] { return deletions(registry.log()).size() == 1; }, 10s));
    EXPECT_EQ(deletions(registry.log())[0].path.rfind("/x-nmos/registration/v1.2/resource/receivers/", 0), 0u);
    EXPECT_EQ(deletions(registry.log())[0].status, 204);
    EXPECT_TRUE(registry.ids("receivers").empty());

    // The same registry written another way: a registry change withdraws everything, children
    // first and the node last, then registers again.
    registry.reset_log();
    const std::string again = "127.0.0.1::" + std::to_string(registry.port());
    EXPECT_TRUE(device.set_state("$.NMOS.configuration.address", "\"" + again + "\""));
    ASSERT_TRUE(eventually([&] { return deletions(registry.log()).size() == 8; }, 15s));
    const auto log = registry.log();
    std::vector<std::string> plurals;
    for (auto& d : deletions(log)) {
        const std::string rest = d.path.substr(std::string("/x-nmos/registration/v1.2/resource/").size());
        plurals.push_back(rest.substr(0, rest.find('/')));
        EXPECT_EQ(d.status, 204) << d.path;
    }
    EXPECT_EQ(plurals, (std::vector<std::string>{"senders", "senders", "flows", "flows", "sources", "sources",
                                                 "devices", "nodes"}));
    // Nothing of the next start before the last DELETE.
    std::size_t last_delete = 0;
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i].method == "DELETE") last_delete = i;
    for (std::size_t i = 0; i < last_delete; ++i) EXPECT_EQ(log[i].method, "DELETE") << i << " " << log[i].path;
    ASSERT_TRUE(eventually([&] { return registry.ids("flows").size() == 2 && device.registered(); }, 20s));
}

struct heartbeat_failure {
    const char* name;
    int status;  // 0: closed unanswered
    int count;   // beats failed in a row
};

class HeartbeatFailure : public Registration, public ::testing::WithParamInterface<heartbeat_failure> {};

// A failed heartbeat resets the registration (no beat after it) and registers again: at
// once when the registry forgot the node (404), after the back-off otherwise.
TEST_P(HeartbeatFailure, ResetsThenRegistersAgainWithoutABeatBetween) {
    const int last_failed = GetParam().count;
    standin_registry registry("{\"heartbeat_fail_at\":1,\"heartbeat_fail_status\":" +
                              std::to_string(GetParam().status) +
                              ",\"heartbeat_fail_count\":" + std::to_string(GetParam().count) + "}");
    device.start(0, registry.address());
    ASSERT_TRUE(eventually(
        [&] {
            for (auto& b : heartbeats(registry.log()))
                if (b.beat == last_failed) return true;
            return false;
        },
        20s));
    ASSERT_TRUE(eventually([&] { return heartbeats(registry.log()).size() >= std::size_t(last_failed) + 1; }, 25s));
    const auto log = registry.log();
    std::size_t failed = 0;
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i].beat == last_failed) failed = i;
    EXPECT_EQ(log[failed].status, GetParam().status);
    EXPECT_TRUE(has_node_registration_after(log, failed));
    // The beat after the failed one follows a new registration of the node.
    for (std::size_t i = failed + 1; i < log.size(); ++i) {
        if (log[i].beat) {
            EXPECT_TRUE(has_node_registration_after(std::vector<logged_request>(log.begin(), log.begin() + long(i)),
                                                    failed))
                << "a heartbeat came before the node was registered again";
            EXPECT_EQ(log[i].status, 200);
            break;
        }
    }
    EXPECT_NE(sys.text().find("Heartbeat, something went wrong\n"), std::string::npos);
    EXPECT_TRUE(device.registered());
    // The reset was reported: registered false between two trues.
    std::lock_guard<std::mutex> lock(device.records_lock);
    int flips = 0;
    bool last = false;
    for (auto& p : device.status_publications) {
        if (p.find("\"registered\":true") != std::string::npos && !last) ++flips, last = true;
        if (p.find("\"registered\":false") != std::string::npos && last) ++flips, last = false;
    }
    EXPECT_GE(flips, 3);
}

INSTANTIATE_TEST_SUITE_P(Registry, HeartbeatFailure,
                         ::testing::Values(heartbeat_failure{"NotFound", 404, 1},
                                           heartbeat_failure{"ServerError", 500, 1},
                                           // The first close is taken for a kept connection
                                           // the registry let go: one more try on a new one.
                                           heartbeat_failure{"ClosedUnanswered", 0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registration, ARestartedRegistryGetsTheNodeAndItsResourcesBack) {
    std::uint16_t port = 0;
    {
        standin_registry first;
        port = first.port();
        device.start(0, first.address());
        expect_registered_and_beating(first);
    }
    standin_registry second("{}", port);
    ASSERT_TRUE(eventually([&] { return second.ids("receivers").size() == 1 && second.ids("flows").size() == 2; },
                           40s));
    EXPECT_EQ(kinds(registrations(second.log())), expected_kinds);
    ASSERT_TRUE(eventually(
        [&] {
            for (auto& b : heartbeats(second.log()))
                if (b.status == 200) return true;
            return false;
        },
        15s));
}

TEST_F(Registration, ARegistryThatStartsAfterTheDeviceIsFound) {
    const std::uint16_t port = test::nmos::free_port();
    device.start(0, "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(eventually([&] { return sys.text().find("Could not connect to NMOS registration server.\n") !=
                                        std::string::npos; },
                           15s));
    EXPECT_FALSE(device.registered());
    standin_registry registry("{}", port);
    ASSERT_TRUE(eventually([&] { return device.registered() && registry.ids("receivers").size() == 1; }, 40s));
}

// A registry that accepts and never answers holds no lock of the node or the device: the
// device publishes and copies its state meanwhile; the registration goes on once it answers.
TEST_F(Registration, ASilentRegistryNeverHoldsTheNodeOrTheDevice) {
    standin_registry registry("{\"delay_ms\":60000}");
    device.start(0, registry.address());
    ASSERT_TRUE(eventually([&] { return !registrations(registry.log()).empty(); }, 15s));
    auto copy = std::async(std::launch::async, [&] { return device.registration_server(); });
    ASSERT_EQ(copy.wait_for(3s), std::future_status::ready) << "get_state waits on the registry";
    EXPECT_NE(copy.get().find("\"registered\":false"), std::string::npos);
    auto change = std::async(std::launch::async, [&] {
        device.publish(device::channels::settings_channel, "$.sessions.sources[?(@.id==1)][0]",
                       test::nmos::session_source_json({1, "Renamed", "L24", "[0,1]"}));
    });
    ASSERT_EQ(change.wait_for(3s), std::future_status::ready) << "a publication waits on the registry";
    ASSERT_TRUE(eventually([&] { return sys.text().find("did not answer") != std::string::npos; }, 15s));
    registry.knobs("{\"delay_ms\":0}");
    ASSERT_TRUE(eventually([&] { return device.registered() && registry.ids("receivers").size() == 1; }, 40s));
}

// Changes after the registration reach the registry: the PTP lock (the node), a source
// change (its source, flow and sender), a new sink.
TEST_F(Registration, LaterChangesReachTheRegistry) {
    standin_registry registry;
    device.start(0, registry.address());
    expect_registered_and_beating(registry);
    registry.reset_log();
    device.publish(device::channels::status_channel, "$.network.PTP.Status",
                   "{\"GMID\":\"00-00-5E-EF-10-12-34-57\",\"LockStatus\":1}");
    ASSERT_TRUE(eventually([&] { return !registrations(registry.log()).empty(); }, 10s));
    EXPECT_EQ(registrations(registry.log())[0].type, "node");
    EXPECT_EQ(registrations(registry.log())[0].status, 200);

    registry.reset_log();
    device.publish(device::channels::settings_channel, "$.sessions.sources[?(@.id==1)][0]",
                   test::nmos::session_source_json({1, "Renamed", "L24", "[0,1]"}));
    ASSERT_TRUE(eventually(
        [&] {
            for (auto& p : registrations(registry.log()))
                if (p.type == "source") return true;
            return false;
        },
        15s));

    registry.reset_log();
    device.publish(device::channels::settings_channel, "$.sessions.sinks[?(@.id==9)][0]",
                   "{\"id\":9,\"name\":\"Sink 9\",\"io\":\"Audio Device\",\"source\":\"\",\"manual_SDP\":\"\","
                   "\"delay\":480,\"state\":{\"sdp\":{\"name\":\"\",\"sdp\":\"\"},\"code\":1,\"input_ports\":0,"
                   "\"rtspHost\":\"\"},\"streams\":[{\"stats\":{},\"ignore_refclk_GMID\":true,\"map\":[0,1]}]}");
    ASSERT_TRUE(eventually([&] { return registry.ids("receivers").size() == 2; }, 10s));
    std::size_t receivers = 0;
    for (auto& p : registrations(registry.log()))
        if (p.type == "receiver") {
            ++receivers;
            EXPECT_EQ(p.status, 201);
        }
    EXPECT_EQ(receivers, 1u);
}

// A registration that outlasts the registry's expiry (a slow registry) keeps the node alive
// with heartbeats between its requests; else the registry drops the node and refuses the rest.
TEST_F(Registration, ALongRegistrationBeatsBetweenItsRequests) {
    standin_registry registry("{\"delay_ms\":1000,\"expiry_s\":7}");
    device.start(0, registry.address());
    ASSERT_TRUE(eventually([&] { return device.registered() && registry.ids("receivers").size() == 1; }, 40s))
        << device.registration_server();
    const auto log = registry.log();
    for (auto& p : registrations(log)) EXPECT_EQ(p.status, 201) << p.type << " " << p.id;
    EXPECT_EQ(kinds(registrations(log)), expected_kinds);
    // At least one beat came before the last registration.
    std::size_t first_beat = log.size(), last_post = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].beat && first_beat == log.size()) first_beat = i;
        if (!log[i].type.empty()) last_post = i;
    }
    EXPECT_LT(first_beat, last_post);
    EXPECT_EQ(registry.ids("nodes").size(), 1u);
}

TEST(RegistrationAddress, FixedAddressesSplitAtRunsOfColons) {
    struct row {
        const char* text;
        const char* host;
        const char* port;
    } rows[] = {
        {"192.0.2.7:8235", "192.0.2.7", "8235"},
        {"192.0.2.7", "192.0.2.7", ""},
        {"192.0.2.7::8235", "192.0.2.7", "8235"},
        {"::192.0.2.7:8235", "192.0.2.7", "8235"},
        {"registry.example:8235", "", "8235"},  // a name connects nothing
        {"192.0.2.256:80", "", "80"},
        {"", "", ""},
        {":::", "", ""},
        {"fe80::1:80", "", "1"},  // an IPv6 literal never survives the split
    };
    for (const auto& r : rows) {
        const auto parsed = device::NMOS::ParseFixedRegistryAddress(r.text);
        EXPECT_EQ(parsed.host, r.host) << r.text;
        EXPECT_EQ(parsed.port, r.port) << r.text;
    }
}

}  // namespace
