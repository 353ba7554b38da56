// The node's registration client against the stand-in registry on loopback: order, bodies
// and headers, heartbeats, withdrawal, and the failure paths (200 for new resources,
// heartbeat 404/500/closed, a silent registry, a refused connection, a registry restart).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/NMOS/NMOSRegistration.h"
#include "Ravenna/device/NMOS/support/registry_rig.h"
#include "Ravenna/device/NMOS/support/schema_validator.h"
#include "Ravenna/device/bridge_interface.h"
#include "common/log_capture.h"
#include "device/fields.h"
#include "tools/limits.h"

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

// The kinds registered, in order, less a device's second registration right after its
// senders and receivers: sent when its first one (before them, its children) could not list
// them yet, which depends on whether they were known to the node at that time.
std::vector<std::string> kinds(const std::vector<logged_request>& posts) {
    std::vector<std::string> out;
    std::set<std::string> devices;
    for (std::size_t i = 0; i < posts.size(); ++i) {
        const auto& r = posts[i];
        if (r.type == "device" && devices.count(r.id) && i > 0 &&
            (posts[i - 1].type == "sender" || posts[i - 1].type == "receiver"))
            continue;
        if (r.type == "device") devices.insert(r.id);
        out.push_back(r.type);
    }
    return out;
}

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        // The stand-in registry validates every body against them.
        TOVREN_REQUIRE_NMOS_SCHEMAS(test::nmos::schema_folder());
        device.state.api_port = test::nmos::free_port();
    }
    void TearDown() override { device.drop_node(); }

    // Registers with short back-off times, then has the registry answer every request 500
    // until the caller lifts it; returns once the first failed request came.
    void register_then_fail_all(standin_registry& registry, std::chrono::milliseconds retry_max) {
        device.timing.retry_first = 200ms;
        device.timing.retry_max = retry_max;
        device.timing.request_timeout = 1500ms;
        device.start(0, registry.address());
        expect_registered_and_beating(registry);
        registry.reset_log();
        registry.knobs(R"({"fail_all_status":500})");
        ASSERT_TRUE(eventually([&] { return !registry.log().empty(); }, 10s));
    }

    // A node made with the registry and its port set, still off.
    void make_node_off(const standin_registry& registry) {
        device.make_node();
        device.set_state("$.NMOS.configuration.mode", "0");
        device.set_state("$.NMOS.configuration.address", "\"" + registry.address() + "\"");
        device.set_state("$.NMOS.api.port", std::to_string(device.state.api_port));
    }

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

TEST_F(Registration, FixedAddressRegistersParentsFirstWithHostThenBeatsAndAGracefulStopWithdrawsAll) {
    standin_registry registry;
    device.start(0, registry.address());
    expect_registered_and_beating(registry);
    const auto log = registry.log();
    const auto posts = registrations(log);
    ASSERT_EQ(kinds(posts), expected_kinds);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < posts.size(); ++i) {
        // Valid, parents known; the device's second registration, listing its senders and
        // receivers once registered, updates it. It never names one the registry lacks.
        EXPECT_EQ(posts[i].status, seen.insert(posts[i].id).second ? 201 : 200) << posts[i].type << " " << posts[i].id;
        EXPECT_EQ(posts[i].unknown_members, 0) << posts[i].type << " " << posts[i].id;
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
    // The state tells the registry in use as for a found one: never registered with it
    // while it reads as unavailable at no address.
    EXPECT_NE(device.registration_server().find(R"("address":"127.0.0.1","host":"127.0.0.1","port":")" +
                                                std::to_string(registry.port()) +
                                                R"(","available":true,"registered":true)"),
              std::string::npos)
        << device.registration_server();

    // A graceful stop withdraws everything it registered, children first and the node last,
    // before the release returns.
    const std::size_t before = registry.log().size();
    const auto stop_began = std::chrono::steady_clock::now();
    device.drop_node();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_began, tools::limits::nmos_unregister_total + 1s);
    const auto after = registry.log();
    std::vector<std::string> deleted;
    for (std::size_t i = before; i < after.size(); ++i)
        if (after[i].method == "DELETE") deleted.push_back(after[i].path);
    ASSERT_EQ(deleted.size(), seen.size());
    EXPECT_EQ(deleted.back(), "/x-nmos/registration/v1.2/resource/nodes/" + posts[0].id);
    EXPECT_EQ(registry.ids("nodes").size(), 0u);
    EXPECT_EQ(registry.ids("senders").size(), 0u);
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
    // first and the node last, then registers again (a first registration answered 200
    // withdraws the node once more and registers it afresh).
    registry.reset_log();
    const std::string again = "127.0.0.1::" + std::to_string(registry.port());
    EXPECT_TRUE(device.set_state("$.NMOS.configuration.address", "\"" + again + "\""));
    ASSERT_TRUE(eventually([&] { return deletions(registry.log()).size() >= 8; }, 15s));
    const auto log = registry.log();
    std::vector<std::string> plurals;
    for (auto& d : deletions(log)) {
        if (plurals.size() == 8) break;
        const std::string rest = d.path.substr(std::string("/x-nmos/registration/v1.2/resource/").size());
        plurals.push_back(rest.substr(0, rest.find('/')));
        EXPECT_EQ(d.status, 204) << d.path;
    }
    EXPECT_EQ(plurals, (std::vector<std::string>{"senders", "senders", "flows", "flows", "sources", "sources",
                                                 "devices", "nodes"}));
    // Nothing of the next start before the withdrawal's last DELETE.
    for (std::size_t i = 0; i < 8 && i < log.size(); ++i)
        EXPECT_EQ(log[i].method, "DELETE") << i << " " << log[i].path;
    ASSERT_TRUE(eventually([&] { return registry.ids("flows").size() == 2 && device.registered(); }, 20s));
}

// An update on its way when the node stops, or when its item is deleted: the withdrawal (or
// the deletion) sends the one DELETE; the late answer sent a second one, answered 404.
TEST_F(Registration, AnUpdateAnsweredAfterTheWithdrawalIsDeletedOnce) {
    standin_registry registry;
    device.start(0, registry.address());
    expect_registered_and_beating(registry);
    const std::size_t held = kinds(registrations(registry.log())).size();
    auto receiver_update_arrived = [&] {
        for (auto& p : registrations(registry.log()))
            if (p.type == "receiver") return true;
        return false;
    };
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "the node stops" : "the sink is deleted");
        registry.knobs("{\"post_delay_ms\":1500}");
        registry.reset_log();
        // The registry has the update and holds its answer while the node goes on.
        device.publish(device::channels::settings_channel, "$.sessions.sinks[?(@.id==7)][0]",
                       stop ? test::nmos::sink_json(7, "Renamed again") : test::nmos::sink_json(7, "Renamed"));
        ASSERT_TRUE(eventually(receiver_update_arrived, 10s));
        if (stop) {
            // Returns once the withdrawal is sent, after the late answer on the one worker.
            device.drop_node();
        } else {
            device.publish(device::channels::settings_channel, "$.sessions.sinks[?(@.id==7)][0]", "null");
            ASSERT_TRUE(eventually([&] { return !deletions(registry.log()).empty(); }, 10s));
            // Made again for the stop: its registration comes after whatever the late answer
            // sent (one worker), so the DELETEs are all in once it is registered.
            registry.knobs("{\"post_delay_ms\":0}");
            device.publish(device::channels::settings_channel, "$.sessions.sinks[?(@.id==7)][0]",
                           test::nmos::sink_json(7, "Sink 7"));
            ASSERT_TRUE(eventually([&] { return registry.ids("receivers").size() == 1; }, 10s));
        }
        const auto deleted = deletions(registry.log());
        EXPECT_EQ(deleted.size(), stop ? held : 1u);
        for (auto& d : deleted) EXPECT_EQ(d.status, 204) << d.path;
    }
}

// Another registry: the node withdraws from the old one and registers everything with the
// new one, each resource in the version it had (none of their documents changed).
TEST_F(Registration, ARegistryChangeKeepsEveryVersion) {
    standin_registry first, second;
    device.start(0, first.address());
    expect_registered_and_beating(first);
    auto versions = [&] {
        std::map<std::string, std::string> out;
        std::lock_guard<device::NMOS::node_mutex> lock(device.raw->GetMutex());
        auto take = [&out](const auto& collection) {
            for (const auto& r : collection) out[r->GetType() + " " + r->GetNMOSId()] = r->GetVersion();
        };
        take(device.raw->GetDevices());
        take(device.raw->GetSources());
        take(device.raw->GetFlows());
        take(device.raw->GetSenders());
        take(device.raw->GetReceivers());
        out["node"] = device.raw->GetSelf().GetVersion();
        return out;
    };
    const auto before = versions();
    ASSERT_EQ(before.size(), expected_kinds.size());
    EXPECT_TRUE(device.set_state("$.NMOS.configuration.address", "\"" + second.address() + "\""));
    ASSERT_TRUE(eventually([&] { return second.ids("receivers").size() == 1 && device.registered(); }, 20s));
    EXPECT_EQ(kinds(registrations(second.log())), expected_kinds);
    EXPECT_EQ(versions(), before);
}

// One request as a word of the expected sequences: "beat 500", "node 201", "DELETE nodes 204".
std::string token(const logged_request& r) {
    const std::string status = std::to_string(r.status);
    if (r.beat) return "beat " + status;
    if (r.method == "DELETE") {
        const std::string rest = r.path.substr(std::string("/x-nmos/registration/v1.2/resource/").size());
        return "DELETE " + rest.substr(0, rest.find('/')) + " " + status;
    }
    return r.type + " " + status;
}

// As kinds(), on tokens ("device 200"): less a device's second registration right after its
// senders and receivers.
std::vector<std::string> without_device_update(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    bool device = false;
    for (const std::string& w : words) {
        const bool is_device = w.rfind("device ", 0) == 0;
        if (is_device && device && !out.empty() &&
            (out.back().rfind("sender ", 0) == 0 || out.back().rfind("receiver ", 0) == 0))
            continue;
        device = device || is_device;
        out.push_back(w);
    }
    return out;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (auto& w : without_device_update(words)) out += (out.empty() ? "" : ", ") + w;
    return out;
}

// The whole fixture registered anew, in order, each answered 201.
std::vector<std::string> everything_registered() {
    std::vector<std::string> out;
    for (auto& k : expected_kinds) out.push_back(k + " 201");
    return out;
}

struct heartbeat_fault {
    const char* name;
    int status;  // 0: closed unanswered; -1: held unanswered (a time-out)
    int count;   // beats failed in a row
    std::vector<std::string> expected;  // from the first failed beat to the second beat answered 200 after it
};
// Printed by name: the default prints the bytes, pointer included, so the test's name would
// differ from one build to the next.
void PrintTo(const heartbeat_fault& f, std::ostream* out) { *out << f.name; }

class HeartbeatFault : public Registration, public ::testing::WithParamInterface<heartbeat_fault> {
protected:
    void SetUp() override {
        Registration::SetUp();
        device.timing.retry_first = 200ms;
        device.timing.retry_max = 1600ms;
        device.timing.request_timeout = 1500ms;
    }
};

// After a failed heartbeat the registry is asked again with a heartbeat (after the back-off);
// one answered 200 ends it: nothing withdrawn, nothing registered again. Only 404 registers
// everything again; 409 withdraws the node before it registers anything.
TEST_P(HeartbeatFault, TheRequestsAfterTheFaultAreThoseExpected) {
    const heartbeat_fault& fault = GetParam();
    standin_registry registry("{\"heartbeat_fail_at\":1,\"heartbeat_fail_status\":" + std::to_string(fault.status) +
                              ",\"heartbeat_fail_count\":" + std::to_string(fault.count) + ",\"hold_s\":3}");
    device.start(0, registry.address());
    // From the first failed beat to the second beat answered 200 after it.
    auto sequence = [&] {
        std::vector<std::string> out;
        int answered = 0;
        for (auto& r : registry.log()) {
            if (r.beat == 0 && out.empty()) continue;  // the first registration
            out.push_back(token(r));
            if (r.beat && r.status == 200 && ++answered == 2) break;
        }
        return std::make_pair(out, answered);
    };
    ASSERT_TRUE(eventually([&] { return sequence().second == 2; }, 40s)) << joined(sequence().first);
    EXPECT_EQ(joined(sequence().first), joined(fault.expected));
    EXPECT_TRUE(device.registered());
    EXPECT_EQ(registry.ids("receivers").size(), 1u);
    EXPECT_EQ(registry.ids("senders").size(), 2u);
    EXPECT_NE(sys.text().find("Heartbeat, something went wrong\n"), std::string::npos);
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Registry, HeartbeatFault,
    ::testing::Values(
        heartbeat_fault{"ServerError", 500, 1, {"beat 500", "beat 200", "beat 200"}},
        heartbeat_fault{"ServerErrorTwice", 503, 2, {"beat 503", "beat 503", "beat 200", "beat 200"}},
        // The first close is taken for a kept connection the registry let go: one more try
        // on a new one at once.
        heartbeat_fault{"ClosedUnanswered", 0, 2, {"beat 0", "beat 0", "beat 200", "beat 200"}},
        heartbeat_fault{"TimedOut", -1, 1, {"beat -1", "beat 200", "beat 200"}},
        heartbeat_fault{"NotFound", 404, 1,
                        std::vector<std::string>{"beat 404"} + everything_registered() +
                            std::vector<std::string>{"beat 200", "beat 200"}},
        heartbeat_fault{"Conflict", 409, 1,
                        std::vector<std::string>{"beat 409", "DELETE nodes 204"} + everything_registered() +
                            std::vector<std::string>{"beat 200", "beat 200"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A heartbeat answered 409 resets the registration, which gives up the node mutex before
// the node registers afresh: a registry chosen in between is kept, and is not sent the
// DELETE that the answer of the registry left asked for.
TEST_F(Registration, ARegistryChosenWhileA409ResetsTheRegistrationIsKept) {
    standin_registry first(R"({"heartbeat_fail_at":1,"heartbeat_fail_status":409,"heartbeat_fail_count":1})");
    standin_registry second;
    struct switch_state {
        std::atomic<int> phase{0};  // 1: seen registered; 2: the reset seen; 3: registry changed
        std::atomic<bool> changed{false};
    };
    auto state = std::make_shared<switch_state>();
    const std::string second_address = second.address();
    device.on_status = [this, state, second_address](const std::string& text) {
        if (text.find("\"registered\":true") != std::string::npos) {
            int none = 0;
            state->phase.compare_exchange_strong(none, 1);
            return;
        }
        int seen = 1;
        if (text.find("\"registered\":false") == std::string::npos || !state->phase.compare_exchange_strong(seen, 2))
            return;
        // The reset's publication, on the registration's thread, between the reset and the
        // fresh registration: the change is made and taken (the node restarts its
        // registration on its own strand) before the reset goes on.
        const std::string port = "\"" + second_address.substr(second_address.rfind(':') + 1) + "\"";
        state->changed = device.set_state("$.NMOS.configuration.address", "\"" + second_address + "\"") &&
                         eventually([&] { return device.registration_server().find(port) != std::string::npos; }, 10s);
        state->phase = 3;
    };
    device.start(0, first.address());
    ASSERT_TRUE(eventually([&] { return state->phase == 3; }, 30s)) << device.registration_server();
    EXPECT_TRUE(state->changed);
    ASSERT_TRUE(eventually([&] { return second.ids("receivers").size() == 1 && device.registered(); }, 20s))
        << device.registration_server();
    EXPECT_TRUE(deletions(second.log()).empty());
    EXPECT_EQ(kinds(registrations(second.log())), expected_kinds);
}

// Every request failing for a while: only heartbeats, at intervals that double up to the
// maximum; the first one answered 200 ends it (nothing registered again), and resets the
// back-off, so the next failure is asked about again after the first delay.
TEST_F(Registration, EveryRequestFailingBacksOffWithHeartbeatsOnly) {
    standin_registry registry;
    ASSERT_NO_FATAL_FAILURE(register_then_fail_all(registry, 1600ms));
    std::this_thread::sleep_for(5s);  // the outage
    registry.knobs(R"({"fail_all_status":0})");
    auto answered = [&](int count) {
        int n = 0;
        for (auto& r : registry.log()) n += r.beat && r.status == 200;
        return n >= count;
    };
    ASSERT_TRUE(eventually([&] { return answered(2); }, 15s));
    auto log = registry.log();
    std::vector<double> failed;
    std::size_t i = 0;
    for (; i < log.size() && log[i].status != 200; ++i) {
        EXPECT_TRUE(log[i].beat) << token(log[i]);
        EXPECT_EQ(log[i].status, 500) << token(log[i]);
        failed.push_back(log[i].t);
    }
    ASSERT_GE(failed.size(), 5u);
    std::vector<double> waits;
    for (std::size_t k = 1; k < failed.size(); ++k) waits.push_back(failed[k] - failed[k - 1]);
    std::string text;
    for (double w : waits) text += std::to_string(w) + " ";
    // Drawn from [0.15, 0.2], [0.3, 0.4], [0.6, 0.8], then [1.2, 1.6] s.
    EXPECT_LT(waits[0], waits[1]) << text;
    EXPECT_LT(waits[1], waits[2]) << text;
    EXPECT_LT(waits[2], waits[3]) << text;
    EXPECT_LT(waits[0], 0.5) << text;
    EXPECT_GT(waits.back(), 1.1) << text;
    for (double w : waits) EXPECT_LT(w, 2.2) << text;
    // Recovered within the maximum (and the time the request takes), then only beats.
    ASSERT_LT(i, log.size());
    EXPECT_LT(log[i].t - failed.back(), 2.2);
    std::vector<std::string> after;
    for (; i < log.size(); ++i) after.push_back(token(log[i]));
    EXPECT_EQ(joined(after), "beat 200, beat 200");
    EXPECT_TRUE(device.registered());

    // The success reset the back-off: one more failure is asked about after the first delay.
    registry.reset_log();
    registry.knobs(R"({"heartbeat_fail_next":1})");
    ASSERT_TRUE(eventually([&] { return registry.log().size() >= 2; }, 10s));
    log = registry.log();
    EXPECT_EQ(token(log[0]), "beat 500");
    EXPECT_EQ(token(log[1]), "beat 200");
    EXPECT_LT(log[1].t - log[0].t, 0.5);
}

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

// The node's threads are made when it is first switched on: started off, with its registry
// and port set, it serves and registers nothing; switched on later, it registers and beats.
TEST_F(Registration, ANodeSwitchedOnAfterItsStartRegistersThen) {
    standin_registry registry;
    make_node_off(registry);
    {
        boost::lock_guard lock(device.mutex);
        device.node->init_start();
    }
    device.publish(device::channels::settings_channel, device.whole_state());
    EXPECT_EQ(device.node->GetServerPort(), 0);
    EXPECT_FALSE(device.registered());
    device.set_state("$.NMOS.api.enable", "true");
    expect_registered_and_beating(registry);
    EXPECT_TRUE(eventually([&] { return device.node->GetServerPort() == device.state.api_port; }, 15s));
}

// Switched on before any state reached it, the node has no id, address or port: nothing goes
// to the registry until the state it asks for came (the device may publish it late on a
// busy machine), and then every registration is accepted.
TEST_F(Registration, ANodeSwitchedOnBeforeItsFirstStateSendsNothingUntilItCame) {
    standin_registry registry;
    make_node_off(registry);
    std::mutex held_lock;
    std::function<void()> held;
    {
        std::lock_guard<std::mutex> lock(device.records_lock);
        device.on_publish_all = [&](std::function<void()> publish) {
            std::lock_guard<std::mutex> hold(held_lock);
            held = std::move(publish);
        };
    }
    {
        boost::lock_guard lock(device.mutex);
        device.node->init_start();
    }
    device.set_state("$.NMOS.api.enable", "true");
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> hold(held_lock);
            return bool(held);
        },
        15s));
    // Long enough for a registration that does not wait for the state to reach the registry.
    EXPECT_FALSE(eventually([&] { return !registry.log().empty(); }, 2s)) << registry.log().front().path;
    {
        std::lock_guard<std::mutex> hold(held_lock);
        held();
    }
    expect_registered_and_beating(registry);
    for (const auto& post : registrations(registry.log()))
        EXPECT_TRUE(post.status == 200 || post.status == 201) << post.type << " " << post.id << ": " << post.status;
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

// One activation, one registration: a sender's immediate and scheduled activations, whose
// source the device publishes while it sets the stream up (state 0) and again once it runs
// (2), reach the registry once each, in the version the Node API shows after them, however
// many registration passes run meanwhile.
TEST_F(Registration, AnActivationRegistersItsSenderOnceInTheVersionTheNodeShows) {
    standin_registry registry;
    std::atomic<int> configured{0};
    std::string outcome_path, outcome_value;  // under device.mutex
    {
        boost::lock_guard lock(device.mutex);
        device.on_configure = [&](device::Document& published) {
            // Still setting the stream up; the test publishes it running later.
            device::Value& value = published["value"];
            device::Value state(rapidjson::kObjectType);
            state.AddMember("code", 2, published.GetAllocator());
            value.AddMember("state", state, published.GetAllocator());
            outcome_path = published["path"].GetString();
            outcome_value = rapidjson::ConstValueRef(value).ToString();
            value["state"]["code"].SetInt(0);
            ++configured;
        };
    }
    device.start(0, registry.address());
    expect_registered_and_beating(registry);
    const auto sender_ids = registry.ids("senders");
    ASSERT_EQ(sender_ids.size(), 2u);
    const std::string id = sender_ids[0];
    const std::string staged = "/x-nmos/connection/v1.0/single/senders/" + id + "/staged";
    auto node_api = [&](const std::string& path) { return test::nmos::http("127.0.0.1", device.state.api_port, "GET", path); };
    // The compact text of the member at keys (an array's index as digits); "" when absent.
    auto member = [](const std::string& json, std::initializer_list<const char*> keys) {
        device::Document doc(0x7e47);
        doc.Parse(json.c_str());
        if (doc.HasParseError()) return std::string();
        const device::Value* v = &doc;
        for (const char* key : keys) {
            if (v->IsArray() && std::isdigit(static_cast<unsigned char>(key[0])) && unsigned(std::atoi(key)) < v->Size())
                v = &(*v)[unsigned(std::atoi(key))];
            else if (v->IsObject() && v->HasMember(key))
                v = &(*v)[key];
            else
                return std::string();
        }
        return rapidjson::ConstValueRef(*v).ToString();
    };
    // A registration pass that runs to its end: a receiver (registered after every sender)
    // changed, and its registration awaited.
    int renames = 0;
    auto pass = [&] {
        const std::string name = "Sink 9 #" + std::to_string(++renames);
        const std::size_t before = registrations(registry.log()).size();
        device.publish(device::channels::settings_channel, "$.sessions.sinks[?(@.id==9)][0]",
                       test::nmos::sink_json(9, name));
        return eventually(
            [&] {
                const auto posts = registrations(registry.log());
                for (std::size_t i = before; i < posts.size(); ++i)
                    if (posts[i].type == "receiver") return true;
                return false;
            },
            15s);
    };
    struct row {
        const char* what;
        std::string body;
        std::string destination;
    } rows[] = {
        {"immediate",
         R"({"transport_params":[{"destination_ip":"239.9.9.1"}],"activation":{"mode":"activate_immediate"}})",
         "\"239.9.9.1\""},
        {"scheduled",
         R"({"transport_params":[{"destination_ip":"239.9.9.2"}],"activation":{"mode":"activate_scheduled_relative","requested_time":"0:100000000"}})",
         "\"239.9.9.2\""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        registry.reset_log();
        const int before = configured.load();
        auto answer = std::async(std::launch::async, [&] {
            return test::nmos::http("127.0.0.1", device.state.api_port, "PATCH", staged, r.body);
        });
        ASSERT_TRUE(eventually([&] { return configured.load() > before; }, 15s)) << "the activation's message";
        // A whole registration pass while the activation waits for its outcome.
        ASSERT_TRUE(pass());
        std::string path, value;
        {
            boost::lock_guard lock(device.mutex);
            path = outcome_path;
            value = outcome_value;
        }
        device.publish(device::channels::settings_channel, path, value);
        EXPECT_NE(answer.get().find("239.9.9."), std::string::npos);
        ASSERT_TRUE(eventually([&] {
            const std::string staged_now = node_api(staged);
            return member(staged_now, {"activation", "mode"}) == "null" &&
                   member(node_api("/x-nmos/connection/v1.0/single/senders/" + id + "/active"),
                          {"transport_params", "0", "destination_ip"}) == r.destination;
        }, 15s));
        // And one after it: nothing of the activation is left to register.
        ASSERT_TRUE(pass());
        std::vector<logged_request> sender_posts;
        for (const auto& p : registrations(registry.log()))
            if (p.type == "sender" && p.id == id) sender_posts.push_back(p);
        ASSERT_EQ(sender_posts.size(), 1u);
        EXPECT_EQ("\"" + sender_posts[0].version + "\"", member(node_api("/x-nmos/node/v1.2/senders/" + id), {"version"}));
    }
}

// A source deleted between two heartbeats leaves the node at once, with no request to it:
// left for the next heartbeat, its sender stayed listed, and held its destination, for
// seconds after the device had dropped it.
TEST_F(Registration, ADeletedSourceLeavesTheNodeBeforeTheNextHeartbeat) {
    standin_registry registry;
    device.start(0, registry.address());
    expect_registered_and_beating(registry);
    const auto listed = [&](const char* plural) {
        device::Document list(-1);
        list.Parse(test::nmos::http("127.0.0.1", device.state.api_port, "GET",
                                    std::string("/x-nmos/node/v1.2/") + plural + "/")
                       .c_str());
        return list.IsArray() ? list.Size() : 0u;
    };
    // Just after the first heartbeat: the next one is a whole period away.
    const std::size_t before = heartbeats(registry.log()).size();
    ASSERT_EQ(listed("senders"), 2u);
    device.publish(device::channels::settings_channel, "$.sessions.sources[?(@.id==2)][0]", "null");
    ASSERT_TRUE(eventually([&] { return listed("senders") == 1u && listed("flows") == 1u && listed("sources") == 1u; },
                           10s));
    EXPECT_EQ(heartbeats(registry.log()).size(), before) << "the items went only with a heartbeat";
    ASSERT_TRUE(eventually([&] { return registry.ids("senders").size() == 1 && registry.ids("flows").size() == 1 &&
                                        registry.ids("sources").size() == 1; },
                           10s));
}

// A session deleted while the registry fails: its DELETE is owed, and sent before anything
// else once a heartbeat finds the registry holding the node again.
TEST_F(Registration, ADeletionTheFailingRegistryDidNotTakeIsSentOnceItRecovers) {
    standin_registry registry;
    ASSERT_NO_FATAL_FAILURE(register_then_fail_all(registry, 800ms));
    device.publish(device::channels::settings_channel, "$.sessions.sinks[?(@.id==7)][0]", "null");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(registry.ids("receivers").size(), 1u);
    registry.knobs(R"({"fail_all_status":0})");
    auto answered = [&] {
        int n = 0;
        for (auto& r : registry.log()) n += r.beat && r.status == 200;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return answered() >= 2; }, 15s));
    std::vector<std::string> words;
    for (auto& r : registry.log())
        if (token(r) != "beat 500") words.push_back(token(r));
    // Then the device, which lists its receivers and so changed with the sink.
    EXPECT_EQ(joined(words), "beat 200, DELETE receivers 204, device 200, beat 200");
    EXPECT_TRUE(registry.ids("receivers").empty());
    EXPECT_EQ(registry.ids("senders").size(), 2u);
}

// The device rebuilt in the same process (the driver came back): the registration goes over
// to the new node. Nothing is withdrawn; its first request is a heartbeat; then only what
// changed meanwhile is sent (nothing, then a renamed source and a sink gone).
TEST_F(Registration, ARebuiltDeviceKeepsItsRegistrationAndSendsOnlyWhatChanged) {
    standin_registry registry;
    device.start(0, registry.address());
    expect_registered_and_beating(registry);
    auto rebuild = [&] {
        registry.reset_log();
        {
            device::bridge_rebuild_scope scope;
            device.drop_node();
        }
        device.start(0, registry.address());
    };
    auto until_second_beat = [&] {
        std::vector<std::string> out;
        int answered = 0;
        for (auto& r : registry.log()) {
            out.push_back(token(r));
            if (r.beat && r.status == 200 && ++answered == 2) return out;
        }
        return std::vector<std::string>();
    };
    rebuild();
    ASSERT_TRUE(eventually([&] { return !until_second_beat().empty(); }, 20s)) << joined(until_second_beat());
    EXPECT_EQ(joined(until_second_beat()), "beat 200, beat 200");
    EXPECT_TRUE(device.registered());
    EXPECT_NE(sys.text().find("the registration (9 resources) goes over to the node made again"), std::string::npos);

    device.state.sources[0].name = "Renamed meanwhile";
    device.sinks = {};
    rebuild();
    ASSERT_TRUE(eventually([&] { return !until_second_beat().empty(); }, 20s)) << joined(until_second_beat());
    const std::vector<std::string> words = until_second_beat();
    EXPECT_EQ(words.front(), "beat 200");
    EXPECT_EQ(std::count(words.begin(), words.end(), "DELETE receivers 204"), 1) << joined(words);
    EXPECT_EQ(std::count(words.begin(), words.end(), "source 200"), 1) << joined(words);
    // The device lists its receivers: with the sink gone it is a new version as well.
    EXPECT_EQ(std::count(words.begin(), words.end(), "device 200"), 1) << joined(words);
    for (auto& w : words)
        EXPECT_TRUE(w.rfind("beat 200", 0) == 0 || w == "DELETE receivers 204" || w == "source 200" ||
                    w == "device 200" || w == "flow 200" || w == "sender 200")
            << joined(words);
    EXPECT_TRUE(registry.ids("receivers").empty());
    EXPECT_EQ(registry.ids("senders").size(), 2u);
    EXPECT_TRUE(device.registered());
}

// A registry that lost the node (its registration of a changed node is answered 201 instead
// of 200) lost everything below it too: all of it is registered again, not only what changed.
TEST_F(Registration, ANodeRegistrationAnswered201AfterALossSendsEverythingBelowAgain) {
    standin_registry registry;
    device.start(0, registry.address());
    expect_registered_and_beating(registry);
    registry.reset_log();
    registry.forget();
    device.publish(device::channels::status_channel, "$.network.PTP.Status",
                   "{\"GMID\":\"00-00-5E-EF-10-12-34-57\",\"LockStatus\":1}");
    ASSERT_TRUE(eventually([&] { return registry.ids("receivers").size() == 1 && registry.ids("flows").size() == 2; },
                           15s));
    std::vector<std::string> words;
    for (auto& r : registry.log())
        if (!r.beat) words.push_back(token(r));
    EXPECT_EQ(joined(words), joined(everything_registered()));
    EXPECT_EQ(registry.ids("senders").size(), 2u);
    EXPECT_EQ(registry.ids("sources").size(), 2u);
    EXPECT_TRUE(device.registered());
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

// A registry refusing the node's own registration (400, as 5xx) is tried again after the
// back-off: the node gets registered once the registry takes it.
TEST_F(Registration, ARefusedNodeIsTriedAgainAfterTheBackOff) {
    standin_registry registry(R"({"node_fail_count":2,"node_fail_status":400})");
    device.start(0, registry.address());
    expect_registered_and_beating(registry);
    std::vector<int> node_answers;
    for (auto& p : registrations(registry.log()))
        if (p.type == "node") node_answers.push_back(p.status);
    EXPECT_EQ(node_answers, (std::vector<int>{400, 400, 201}));
    EXPECT_EQ(kinds(registrations(registry.log())).size(), expected_kinds.size() + 2);
}

// A node that comes back to a registry still holding it (its first registration answered
// 200) withdraws it and registers afresh, so the registry holds nothing stale.
TEST_F(Registration, AFirstRegistrationAnswered200IsWithdrawnAndMadeAfresh) {
    standin_registry registry;
    device.start(0, registry.address());
    expect_registered_and_beating(registry);
    // A stop the registry does not answer (as good as a crash: it keeps what it held), and
    // which it does not hold up either.
    registry.knobs(R"({"ignore_deletes":true})");
    const auto stop_began = std::chrono::steady_clock::now();
    device.drop_node();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_began, tools::limits::nmos_unregister_total + 1s);
    registry.knobs(R"({"ignore_deletes":false})");
    // The registry keeps a receiver the restarted device no longer has.
    EXPECT_EQ(registry.ids("receivers").size(), 1u);
    device.sinks = {};
    registry.reset_log();
    device.start(0, registry.address());
    ASSERT_TRUE(eventually([&] { return device.registered() && registry.ids("senders").size() == 2; }, 20s))
        << device.registration_server();
    const auto log = registry.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].type, "node");
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[1].method, "DELETE");
    EXPECT_EQ(log[1].path, "/x-nmos/registration/v1.2/resource/nodes/" + log[0].id);
    EXPECT_EQ(log[2].type, "node");
    EXPECT_EQ(log[2].status, 201);
    // Everything below the node registered again; the stale receiver went with the node.
    EXPECT_EQ(registry.ids("sources").size(), 2u);
    EXPECT_EQ(registry.ids("senders").size(), 2u);
    EXPECT_TRUE(registry.ids("receivers").empty());
    EXPECT_EQ(deletions(log).size(), 1u);
}

// A source without channels has no flow and no sender in the registry; a source that loses
// its channels is withdrawn with them, children first, and comes back with them.
TEST_F(Registration, ASourceWithoutChannelsIsWithheldAndWithdrawnWithItsFlowAndSender) {
    device.state.sources.push_back({3, "Silent", "L24", "[]"});
    standin_registry registry;
    device.start(0, registry.address());
    expect_registered_and_beating(registry);
    EXPECT_EQ(kinds(registrations(registry.log())), expected_kinds);
    EXPECT_EQ(registry.ids("senders").size(), 2u);

    registry.reset_log();
    device.publish(device::channels::settings_channel, "$.sessions.sources[?(@.id==2)][0]",
                   test::nmos::session_source_json({2, "Source two", "L24", "[]"}));
    ASSERT_TRUE(eventually([&] { return deletions(registry.log()).size() == 3; }, 15s));
    std::vector<std::string> plurals;
    for (auto& d : deletions(registry.log())) {
        EXPECT_EQ(d.status, 204) << d.path;
        const std::string rest = d.path.substr(std::string("/x-nmos/registration/v1.2/resource/").size());
        plurals.push_back(rest.substr(0, rest.find('/')));
    }
    EXPECT_EQ(plurals, (std::vector<std::string>{"senders", "flows", "sources"}));
    EXPECT_EQ(registry.ids("senders").size(), 1u);
    EXPECT_EQ(registry.ids("flows").size(), 1u);
    // The device no longer lists the sender withdrawn, and never listed one the registry
    // did not hold.
    ASSERT_TRUE(eventually([&] { return !registrations(registry.log()).empty(); }, 15s));
    for (auto& p : registrations(registry.log())) {
        EXPECT_EQ(p.type, "device");
        EXPECT_EQ(p.unknown_members, 0);
    }

    device.publish(device::channels::settings_channel, "$.sessions.sources[?(@.id==2)][0]",
                   test::nmos::session_source_json({2, "Source two", "L24", "[2,3]"}));
    ASSERT_TRUE(eventually([&] { return registry.ids("senders").size() == 2 && registry.ids("flows").size() == 2; },
                           15s));
    // The sender names a flow the registry holds; the device, which lists the senders, is
    // updated after them.
    ASSERT_TRUE(eventually(
        [&] {
            auto posts = registrations(registry.log());
            return !posts.empty() && posts.back().type == "device" && device.registered();
        },
        15s));
    for (auto& p : registrations(registry.log())) {
        EXPECT_EQ(p.status, p.type == "device" ? 200 : 201) << p.type;
        EXPECT_EQ(p.unknown_members, 0) << p.type;
    }

    // A source deleted: its sender, flow and source go, children first.
    registry.reset_log();
    device.publish(device::channels::settings_channel, "$.sessions.sources[?(@.id==2)][0]", "null");
    ASSERT_TRUE(eventually([&] { return deletions(registry.log()).size() == 3; }, 15s));
    plurals.clear();
    for (auto& d : deletions(registry.log())) {
        EXPECT_EQ(d.status, 204) << d.path;
        const std::string rest = d.path.substr(std::string("/x-nmos/registration/v1.2/resource/").size());
        plurals.push_back(rest.substr(0, rest.find('/')));
    }
    EXPECT_EQ(plurals, (std::vector<std::string>{"senders", "flows", "sources"}));
    EXPECT_EQ(registry.ids("sources").size(), 1u);
}

TEST(RegistrationBackOff, WaitsAreDrawnBetweenTheDelayLessItsJitterAndAllOfIt) {
    std::mt19937 random(7);
    std::set<long long> seen;
    for (int i = 0; i < 50; ++i) {
        const auto wait = device::NMOS::JitteredDelay(std::chrono::milliseconds(8000), random);
        EXPECT_GE(wait.count(), 8000 - 80 * long(tools::limits::nmos_registry_retry_jitter_percent));
        EXPECT_LE(wait.count(), 8000);
        seen.insert(wait.count());
    }
    EXPECT_GT(seen.size(), 10u);
}

TEST(RegistryChoice, OnlyRegistriesOfferingTheApiOverPlainHttpAreUsed) {
    struct row {
        std::vector<std::string> txt;
        bool usable;
        int priority;
    } rows[] = {
        {{"api_proto=http", "api_ver=v1.2", "pri=0"}, true, 0},
        {{"api_proto=http", "api_ver=v1.0,v1.1,v1.2,v1.3", "api_auth=false", "pri=90"}, true, 90},
        {{"API_PROTO=http", "api_ver=v1.2", "pri=10"}, true, 10},
        {{"api_proto=http", "api_ver=v1.2"}, true, std::numeric_limits<int>::max()},
        {{"api_proto=http", "api_ver=v1.2", "pri=x"}, true, std::numeric_limits<int>::max()},
        {{"api_proto=https", "api_ver=v1.2", "pri=0"}, false, 0},
        {{"api_proto=http", "api_ver=v1.3", "pri=0"}, false, 0},
        {{"api_proto=http", "api_ver=v1.20", "pri=0"}, false, 0},
        {{"api_proto=http", "api_ver=v1.2", "api_auth=true", "pri=0"}, false, 0},
        {{"api_ver=v1.2", "pri=0"}, false, 0},
        {{"api_proto=http", "pri=0"}, false, 0},
        {{}, false, 0},
    };
    for (const auto& r : rows) {
        std::string text;
        for (auto& t : r.txt) text += t + " ";
        int priority = -1;
        EXPECT_EQ(device::NMOS::RegistryUsable(r.txt, priority), r.usable) << text;
        if (r.usable) {
            EXPECT_EQ(priority, r.priority) << text;
        }
    }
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
