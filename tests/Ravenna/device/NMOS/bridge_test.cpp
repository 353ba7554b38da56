// The node as the device's bridge, against a fake device that holds its own recursive
// mutex while it publishes and copies state, as the real one does: lifecycle, set_state,
// state, intake and coalescing, the lock order, and the API server's port.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <gtest/gtest.h>

#include "Ravenna/device/NMOS/NMOS.h"
#include "Ravenna/device/bridge_interface.h"
#include "Ravenna/device/NMOS/support/fake_device.h"
#include "Ravenna/device/NMOS/support/fixtures.h"
#include "Ravenna/device/NMOS/support/waits.h"
#include "common/log_capture.h"
#include "device/fields.h"

namespace {

using device::NMOS::NMOS;
using namespace std::chrono_literals;
using test::nmos::configuration_message;
using test::nmos::eventually;
using test::nmos::reserved_port;

// Status line of a GET to the local port; empty when nothing answers.
std::string status_line(std::uint16_t port) {
    try {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket s(io);
        s.connect({boost::asio::ip::address_v4::loopback(), port});
        const std::string req = "GET /x-nmos/ HTTP/1.0\r\nHost: x\r\n\r\n";
        boost::asio::write(s, boost::asio::buffer(req));
        // The whole reply: the server closes after it, the client never resets.
        boost::asio::streambuf buf;
        boost::system::error_code ec;
        boost::asio::read(s, buf, ec);
        std::istream in(&buf);
        std::string line;
        std::getline(in, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    } catch (...) {
        return "";
    }
}

std::string state_of(const NMOS& node, bool stored) {
    device::Document doc(0x7e13);
    doc.SetObject();
    if (stored)
        node.store_state(doc, doc.GetAllocator());
    else
        node.get_state(doc, doc.GetAllocator());
    return rapidjson::ConstValueRef(doc).ToString();
}

std::size_t count(const NMOS& node, const device::NMOS::NMOSCollectionBase& c) {
    std::lock_guard<device::NMOS::node_mutex> lock(node.GetMutex());
    device::Document doc(0x7e14);
    c.Get(doc, doc.GetAllocator());
    return doc.IsArray() ? doc.Size() : 0;
}

template <class C>
bool has_item(const NMOS& node, const C& collection, const std::string& id) {
    std::lock_guard<device::NMOS::node_mutex> lock(node.GetMutex());
    return collection.find(id) != collection.end();
}

// An item's label and NMOS id ("-" for both when there is none).
template <class C>
std::pair<std::string, std::string> label_and_id(const NMOS& node, const C& collection, const std::string& id) {
    std::lock_guard<device::NMOS::node_mutex> lock(node.GetMutex());
    const auto it = collection.find(id);
    if (it == collection.end()) return {"-", "-"};
    return {(*it)->GetLabel(), (*it)->GetNMOSId()};
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        device.make_node();
        port = reserved_port();
        device.state.api_port = port;
    }
    void TearDown() override { device.drop_node(); }

    // Start-up as the device runs it: stored configuration, init_start, whole state.
    void start(bool enabled) {
        device.set_state("$", "{\"NMOS\":{\"api\":{\"enable\":" + std::string(enabled ? "true" : "false") +
                                  ",\"port\":" + std::to_string(port) + "}}}");
        ASSERT_TRUE(device.node->init_start());
        device.publish(device::channels::settings_channel, device.whole_state());
    }
    // The items exist and the server listens on port. A port some other program took all
    // the same is replaced by a fresh one, a few times at most.
    bool running() {
        if (!eventually([&] { return device.node->GetItemsCreated(); })) return false;
        if (eventually([&] { return device.node->GetServerPort() == port; }, 15s)) return true;
        port = move_to_fresh_port();
        return port != 0;
    }
    // Moves the node's server to a reserved port; the port it listens on, or 0.
    std::uint16_t move_to_fresh_port() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::uint16_t fresh = reserved_port();
            device.set_state("$.NMOS.api.port", std::to_string(fresh));
            // A busy port is retried for a few seconds before the server gives up.
            if (eventually([&] { return device.node->GetServerPort() == fresh; }, 15s)) return fresh;
        }
        return 0;
    }

    // Returns once what was published so far went through the intake (in publication order):
    // a list of sources queued behind it tells, by a sender made for source id.
    void applied_so_far(const std::string& id) {
        device.publish(device::channels::settings_channel,
                       configuration_message("$.sessions.sources",
                                             "[" + test::nmos::session_source_json({unsigned(std::stoul(id)), "marker",
                                                                                    "L24", "[0,1]"}) +
                                                 "]"));
        ASSERT_TRUE(eventually([&] { return has_item(*device.node, device.node->GetSenders(), id); }));
    }

    test::nmos::fake_device device;
    std::uint16_t port = 0;
};

TEST_F(Bridge, OffAtStartTakesNothingAndHasNoServerUntilEnabled) {
    start(false);
    device.publish(device::channels::settings_channel,
                   configuration_message("$.sessions.sinks[?(@.id==3)][0]", "{\"id\":3,\"name\":\"s\"}"));
    std::this_thread::sleep_for(200ms);  // nothing is expected to happen; give it the chance
    EXPECT_FALSE(device.node->GetItemsCreated());
    EXPECT_EQ(device.node->GetServerPort(), 0);
    EXPECT_EQ(status_line(port), "");

    // Switched on later: the registration restart asks for the whole state, which builds
    // the items and the server.
    EXPECT_TRUE(device.set_state("$.NMOS.api.enable", "true"));
    ASSERT_TRUE(running());
    EXPECT_GE(device.publish_all_calls.load(), 1);
    EXPECT_EQ(status_line(port), "HTTP/1.0 200 OK");
    EXPECT_EQ(count(*device.node, device.node->GetDevices()), 1u);
    EXPECT_TRUE(has_item(*device.node, device.node->GetSources(), "1"));
    EXPECT_TRUE(has_item(*device.node, device.node->GetSenders(), "1"));
    {
        std::lock_guard<device::NMOS::node_mutex> lock(device.node->GetMutex());
        auto it = device.node->GetDevices().find("Device");
        ASSERT_NE(it, device.node->GetDevices().end());
        EXPECT_EQ(device.node->GetSelf().GetDeviceId(), (*it)->GetNMOSId());
    }

    // Switched off: the session items go, the server stays and answers 503.
    EXPECT_TRUE(device.set_state("$.NMOS.api.enable", "false"));
    EXPECT_TRUE(eventually([&] { return !has_item(*device.node, device.node->GetSources(), "1"); }));
    EXPECT_EQ(status_line(port), "HTTP/1.0 503 Service Unavailable");
    EXPECT_EQ(device.order_faults.load(), 0);
}

TEST_F(Bridge, OnAtStartServesOnItsPortAndLaterPortChangesMoveIt) {
    start(true);
    ASSERT_TRUE(running());
    // A port-only change restarts server and registration but reports no change.
    std::uint16_t second = reserved_port();
    EXPECT_FALSE(device.set_state("$.NMOS.api.port", std::to_string(second)));
    if (!eventually([&] { return device.node->GetServerPort() == second; }, 15s)) second = move_to_fresh_port();
    ASSERT_NE(second, 0);
    EXPECT_EQ(status_line(second), "HTTP/1.0 200 OK");
    EXPECT_EQ(status_line(port), "");
    EXPECT_EQ(device.order_faults.load(), 0);
}

TEST_F(Bridge, ABusyPortIsLoggedAndALaterPortChangeBuildsTheServer) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor busy(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    port = busy.local_endpoint().port();
    device.state.api_port = port;
    test::syslog_capture log;
    start(true);
    // The bind is retried for a few seconds before it gives up.
    ASSERT_TRUE(eventually([&] { return log.text().find("NMOS server on port") != std::string::npos; }, 20s));
    EXPECT_TRUE(device.node->GetItemsCreated());
    EXPECT_EQ(device.node->GetServerPort(), 0);
    // Once the retries are over, the state says that the node, switched on, serves nothing,
    // and why.
    const std::string gave_up = "NMOS server on port " + std::to_string(port) + " failed";
    ASSERT_TRUE(eventually([&] { return log.text().find(gave_up) != std::string::npos; }, 30s)) << log.text();
    const std::string failed = state_of(*device.node, false);
    EXPECT_NE(failed.find(R"("api":{"serving":false,"error":"port )" + std::to_string(port) + ": "), std::string::npos)
        << failed;
    const std::uint16_t other = move_to_fresh_port();
    ASSERT_NE(other, 0);
    EXPECT_EQ(status_line(other), "HTTP/1.0 200 OK");
    const std::string serving = state_of(*device.node, false);
    EXPECT_NE(serving.find(R"("api":{"serving":true,"error":""})"), std::string::npos) << serving;
}

TEST_F(Bridge, SetStateTable) {
    struct row {
        const char* path;
        const char* value;
        bool changed;
        const char* configuration;  // "configuration" after the row
        int api_port;
        const char* log;  // expected log text, or "" for none
    };
    const row rows[] = {
        {"$.NMOS.configuration.address", "\"10.0.0.5:8235\"", true,
         R"({"mode":2,"search_domain":"","found_search_domain":"local","address":"10.0.0.5:8235"})", 1936,
         "set_state (change) NMOS registration server address\n"},
        {"$.NMOS.configuration", R"({"mode":1,"search_domain":"example.com"})", true,
         R"({"mode":1,"search_domain":"example.com","found_search_domain":"local","address":"10.0.0.5:8235"})", 1936,
         "set_state (change) NMOS registration server search domain\n"},
        {"$.NMOS.configuration.mode", "null", true,
         R"({"mode":0,"search_domain":"example.com","found_search_domain":"local","address":"10.0.0.5:8235"})", 1936,
         "set_state (change) NMOS registration server mode\n"},
        {"$.NMOS.api.enable", "1", true,
         R"({"mode":0,"search_domain":"example.com","found_search_domain":"local","address":"10.0.0.5:8235"})", 1936,
         "set_state (change) NMOS enable switch\n"},
        {"$.NMOS.api.port", "5000", false,
         R"({"mode":0,"search_domain":"example.com","found_search_domain":"local","address":"10.0.0.5:8235"})", 5000,
         "set_state (change) NMOS api port\n"},
        // Outside 1..65535 (null reads 0): refused, old port kept.
        {"$.NMOS.api.port", "70000", false,
         R"({"mode":0,"search_domain":"example.com","found_search_domain":"local","address":"10.0.0.5:8235"})", 5000,
         "refused"},
        {"$.NMOS.api.port", "null", false,
         R"({"mode":0,"search_domain":"example.com","found_search_domain":"local","address":"10.0.0.5:8235"})", 5000,
         "refused"},
        // The whole configuration with the same values: no change, no log.
        {"$", R"({"NMOS":{"api":{"enable":true,"port":5000},"configuration":{"mode":0,"search_domain":"example.com","address":"10.0.0.5:8235"}}})",
         false,
         R"({"mode":0,"search_domain":"example.com","found_search_domain":"local","address":"10.0.0.5:8235"})", 5000,
         ""},
        // Paths that are no key of the node.
        {"$.network", R"({"hostname":"x"})", false,
         R"({"mode":0,"search_domain":"example.com","found_search_domain":"local","address":"10.0.0.5:8235"})", 5000,
         ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.path) + " = " + r.value);
        test::syslog_capture log;
        EXPECT_EQ(device.set_state(r.path, r.value), r.changed);
        const std::string text = state_of(*device.node, true);
        EXPECT_NE(text.find(std::string("\"configuration\":") + r.configuration), std::string::npos) << text;
        EXPECT_EQ(device.node->GetApiPort(), r.api_port);
        if (*r.log)
            EXPECT_NE(log.text().find(r.log), std::string::npos) << log.text();
        else
            EXPECT_EQ(log.text(), "");
    }
    // Before init_start nothing was posted: no whole state was asked for.
    EXPECT_EQ(device.publish_all_calls.load(), 0);
}

TEST_F(Bridge, StateHasApiStateConfigurationAndTheSavedPartBringsTheNodeBack) {
    device.set_state("$.NMOS", R"({"api":{"enable":true,"port":4000},"configuration":{"mode":1,"address":"a"}})");
    EXPECT_EQ(test::nmos::member_names(state_of(*device.node, false)), std::vector<std::string>{"NMOS"});
    const std::string full = state_of(*device.node, false);
    EXPECT_EQ(full,
              R"({"NMOS":{"api":{"port":4000,"enable":true},"state":{"registrationServer":{"name":"","address":"","host":"","port":"","available":false,"registered":false},"api":{"serving":false,"error":""}},"configuration":{"mode":1,"search_domain":"","found_search_domain":"local","address":"a"}}})");
    const std::string saved = state_of(*device.node, true);
    EXPECT_EQ(saved,
              R"({"NMOS":{"api":{"port":4000,"enable":true},"configuration":{"mode":1,"search_domain":"","found_search_domain":"local","address":"a"}}})");

    // A new node given the saved part at start-up comes back the same and enabled.
    test::nmos::fake_device other;
    other.make_node();
    rapidjson::PoolDocument doc(0x7e15);
    test::nmos::parse(doc, saved);
    EXPECT_TRUE(other.node->set_state("$", doc));
    EXPECT_TRUE(other.node->GetEnable());
    EXPECT_EQ(state_of(*other.node, true), saved);
    other.drop_node();
}

// The device published its whole state, then changed a setting before the node's intake
// got to the state: the older state's settings never override the newer one.
TEST_F(Bridge, AWholeStateAppliedLateKeepsANewerSetting) {
    start(true);
    ASSERT_TRUE(running());
    const auto older = device.whole_state();
    std::string newer_address;
    {
        // The device's order (its mutex, then the node's): the intake waits meanwhile.
        boost::lock_guard device_lock(device.mutex);
        std::lock_guard<device::NMOS::node_mutex> node_lock(device.node->GetMutex());
        device.node->publish(device::channels::settings_channel, older);
        EXPECT_TRUE(device.set_state("$.NMOS.configuration", R"({"mode":0,"address":"192.0.2.9:8235"})"));
    }
    applied_so_far("9");
    const std::string state = state_of(*device.node, true);
    EXPECT_NE(state.find(R"("mode":0)"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("address":"192.0.2.9:8235")"), std::string::npos) << state;
    EXPECT_EQ(device.order_faults.load(), 0);
}

// A sink's publications reach its receiver at once, in the device's order, whatever thread
// publishes; a whole state published before them but read late by the intake neither brings
// back a sink that went nor puts an older state of one back.
TEST_F(Bridge, AWholeStateReadLateTakesNoSinkBackward) {
    start(true);
    ASSERT_TRUE(running());
    auto& node = *device.node;
    device.add_sink(10, "Ten");
    device.add_sink(11, "Eleven");
    ASSERT_TRUE(has_item(node, node.GetReceivers(), "10"));
    {
        // The device's order (its mutex, then the node's): the intake waits meanwhile.
        boost::lock_guard device_lock(device.mutex);
        std::lock_guard<device::NMOS::node_mutex> node_lock(node.GetMutex());
        node.publish(device::channels::settings_channel, device.whole_state());
        device.sinks[10] = R"({"id":10,"name":"Ten renamed","source":"","manual_SDP":"","state":{"code":0}})";
        node.publish(device::channels::settings_channel,
                     configuration_message("$.sessions.sinks[?(@.id==10)][0]", device.sinks[10]));
        device.sinks.erase(11);
        node.publish(device::channels::settings_channel,
                     configuration_message("$.sessions.sinks[?(@.id==11)][0]", "null"));
        EXPECT_EQ((*node.GetReceivers().find("10"))->GetLabel(), "Ten renamed");
        EXPECT_TRUE(node.GetReceivers().find("11") == node.GetReceivers().end());
    }
    applied_so_far("12");
    std::lock_guard<device::NMOS::node_mutex> lock(node.GetMutex());
    ASSERT_TRUE(node.GetReceivers().find("10") != node.GetReceivers().end());
    EXPECT_EQ((*node.GetReceivers().find("10"))->GetLabel(), "Ten renamed");
    EXPECT_TRUE(node.GetReceivers().find("11") == node.GetReceivers().end());
    EXPECT_EQ(device.order_faults.load(), 0);
}

TEST_F(Bridge, NotifyChangesPublishesTheRegistryStateOnTheStatusChannel) {
    device.node->NotifyChanges();
    ASSERT_EQ(device.status_publications.size(), 1u);
    EXPECT_EQ(device.status_publications[0],
              R"(/ravenna/status {"path":"$.NMOS","value":{"state":{"registrationServer":{"name":"","address":"","host":"","port":"","available":false,"registered":false}}}})");
}

TEST_F(Bridge, SingleSourcePublicationsAreCoalescedAndAppliedByTheTickOrAtOnceInARequest) {
    start(true);
    ASSERT_TRUE(running());
    auto& node = *device.node;
    const std::string one = "$.sessions.sources[?(@.id==7)][0]";
    test::syslog_capture log;
    device.publish(device::channels::settings_channel,
                   configuration_message(one, test::nmos::session_source_json({7, "First", "L24", "[0,1]"})));
    device.publish(device::channels::settings_channel,
                   configuration_message(one, test::nmos::session_source_json({7, "Second", "L24", "[0,1]"})));
    // Stored only: the publishing thread returns before the tick applies it.
    EXPECT_NE(log.text().find("Schedule update of NMOS source items.\n"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return has_item(node, node.GetSenders(), "7"); }, 5s));
    EXPECT_EQ(log.text().find("Add or Update NMOS item senders/7"), log.text().rfind("Add or Update NMOS item senders/7"))
        << "applied once: " << log.text();
    {
        std::lock_guard<device::NMOS::node_mutex> lock(node.GetMutex());
        const std::string text = test::nmos::document_of(**node.GetSources().find("7"));
        EXPECT_NE(text.find("Second"), std::string::npos) << text;
        EXPECT_EQ(text.find("First"), std::string::npos) << text;
    }
    EXPECT_TRUE(has_item(node, node.GetSources(), "7"));
    EXPECT_TRUE(has_item(node, node.GetFlows(), "7"));

    // A member path and "$.sessions" itself are ignored.
    device.publish(device::channels::settings_channel, configuration_message(one + ".name", "\"x\""));
    device.publish(device::channels::settings_channel, configuration_message("$.sessions", "{}"));

    // Inside a request the device's publication back is applied on that thread at once.
    {
        NMOS::request_scope scope(node);
        auto change = configuration_message("$.sessions.sources[?(@.id==8)][0]",
                              test::nmos::session_source_json({8, "Eight", "L24", "[0,1]"}));
        device.bridge_configure(*change);
        EXPECT_TRUE(has_item(node, node.GetSenders(), "8"));
    }
    EXPECT_NE(log.text().find("Update NMOS source items.\n"), std::string::npos);

    // A null value erases source, flow and sender.
    device.publish(device::channels::settings_channel, configuration_message(one, "null"));
    EXPECT_TRUE(eventually([&] { return !has_item(node, node.GetSenders(), "7"); }, 5s));
    EXPECT_FALSE(has_item(node, node.GetSources(), "7"));
    EXPECT_FALSE(has_item(node, node.GetFlows(), "7"));
    EXPECT_EQ(device.order_faults.load(), 0);
}

TEST_F(Bridge, SinksComeAndGoAndAListNeverErases) {
    start(true);
    ASSERT_TRUE(running());
    auto& node = *device.node;
    test::syslog_capture log;
    device.publish(device::channels::settings_channel,
                   configuration_message("$.sessions.sinks[?(@.id==3)][0]", R"({"id":3,"name":"Sink three"})"));
    ASSERT_TRUE(eventually([&] { return has_item(node, node.GetReceivers(), "3"); }));
    device.publish(device::channels::settings_channel, configuration_message("$.sessions.sinks", R"([{"id":4,"name":"Four"}])"));
    ASSERT_TRUE(eventually([&] { return has_item(node, node.GetReceivers(), "4"); }));
    EXPECT_TRUE(has_item(node, node.GetReceivers(), "3"));
    device.publish(device::channels::settings_channel, configuration_message("$.sessions.sinks[?(@.id==3)][0]", "null"));
    ASSERT_TRUE(eventually([&] { return !has_item(node, node.GetReceivers(), "3"); }));
    EXPECT_NE(log.text().find("Delete NMOS item receivers/3\n"), std::string::npos) << log.text();
}

// A sink publishes its state when it stops, and the device then its removal: the two must
// be applied in that order, or the receiver of a deleted sink comes back for good.
TEST_F(Bridge, ASinksLastStateAndItsRemovalAreAppliedInOrder) {
    start(true);
    ASSERT_TRUE(running());
    auto& node = *device.node;
    constexpr int sinks = 200;
    for (int id = 100; id < 100 + sinks; ++id) {
        const std::string path = "$.sessions.sinks[?(@.id==" + std::to_string(id) + ")][0]";
        device.publish(device::channels::settings_channel,
                       configuration_message(path, "{\"id\":" + std::to_string(id) + ",\"name\":\"s\",\"state\":0}"));
        device.publish(device::channels::settings_channel, configuration_message(path, "null"));
    }
    // Published last, applied last.
    device.publish(device::channels::settings_channel, configuration_message("$.sessions.sinks", R"([{"id":99,"name":"end"}])"));
    ASSERT_TRUE(eventually([&] { return has_item(node, node.GetReceivers(), "99"); }));
    EXPECT_EQ(count(node, node.GetReceivers()), 1u);
}

// A session id above the signed range keys its items the same way in whole states and in
// lists: one set of items, erased by its null publication.
TEST_F(Bridge, IdsAboveTheSignedRangeKeepOneSetOfItems) {
    device.state.sources = {{3000000000u, "Big", "L24", "[0,1]"}};
    start(true);
    ASSERT_TRUE(running());
    auto& node = *device.node;
    ASSERT_TRUE(has_item(node, node.GetSenders(), "3000000000"));
    // Each change is the device's own (its model changes with the publication), so a whole
    // state the registration start reads before or after it agrees with it.
    {
        boost::lock_guard lock(device.mutex);
        device.state.sources = {{3000000000u, "Big 2", "L24", "[0,1]"}};
        device.publish(device::channels::settings_channel,
                       configuration_message("$.sessions.sources",
                                             "[" + test::nmos::session_source_json(device.state.sources[0]) + "]"));
        device.sinks[3000000001u] = R"({"id":3000000001,"name":"r"})";
        device.publish(device::channels::settings_channel,
                       configuration_message("$.sessions.sinks", R"([{"id":3000000001,"name":"r"}])"));
    }
    ASSERT_TRUE(eventually([&] { return has_item(node, node.GetReceivers(), "3000000001"); }));
    EXPECT_EQ(count(node, node.GetSenders()), 1u);
    EXPECT_EQ(count(node, node.GetSources()), 1u);
    device.remove_source(3000000000u);
    EXPECT_TRUE(eventually([&] { return count(node, node.GetSenders()) == 0; }, 5s));
    EXPECT_EQ(count(node, node.GetSources()), 0u);
}

// A whole state is read under the device mutex and handed over after it (a registration
// restart here). What the device changed in between (a source and a sink deleted, others
// changed, the device renamed) is newer than that state: it stays, and nothing deleted
// comes back.
TEST_F(Bridge, AWholeStateReadBeforeLaterChangesNeverUndoesThem) {
    device.state.sources = {{5, "Five", "L24", "[0,1]"}, {6, "Six", "L24", "[0,1]"}};
    start(true);
    ASSERT_TRUE(running());
    auto& node = *device.node;
    device.add_sink(9, "Nine");
    device.add_sink(10, "Ten");
    // The registration start's own whole state is in: from here on only the restart's comes.
    ASSERT_TRUE(eventually([&] { return device.publish_all_handed.load() >= 1; }));
    ASSERT_TRUE(eventually([&] {
        return has_item(node, node.GetSenders(), "5") && has_item(node, node.GetReceivers(), "10");
    }));
    std::atomic<bool> armed{true};
    device.set_hook(device.between_read_and_handover, [&] {
        if (!armed.exchange(false)) return;
        device.remove_source(5);
        device.change_source({6, "Six renamed", "L24", "[0,1]"});
        device.remove_sink(9);
        device.add_sink(10, "Ten renamed");
        device.rename("Studio renamed");
    });
    const int handed = device.publish_all_handed.load();
    device.set_state("$.NMOS.configuration.mode", "1");
    ASSERT_TRUE(eventually([&] { return device.publish_all_handed.load() > handed; }));
    EXPECT_FALSE(armed.load());
    applied_so_far("77");

    for (const auto& items : {std::make_pair("sender", has_item(node, node.GetSenders(), "5")),
                              std::make_pair("flow", has_item(node, node.GetFlows(), "5")),
                              std::make_pair("source", has_item(node, node.GetSources(), "5")),
                              std::make_pair("receiver", has_item(node, node.GetReceivers(), "9"))})
        EXPECT_FALSE(items.second) << "the deleted session's " << items.first << " came back";
    EXPECT_EQ(label_and_id(node, node.GetReceivers(), "10").first, "Ten renamed");
    EXPECT_TRUE(eventually([&] { return label_and_id(node, node.GetSources(), "6").first == "Six renamed"; }));
    {
        std::lock_guard<device::NMOS::node_mutex> lock(node.GetMutex());
        EXPECT_EQ(node.GetSelf().GetLabel(), "Studio renamed");
        ASSERT_EQ(node.GetDevices().size(), 1u);
        EXPECT_EQ((*node.GetDevices().begin())->GetLabel(), "Studio renamed");
    }
    // And the next whole state (read after the changes) agrees.
    device.set_state("$.NMOS.configuration.mode", "2");
    ASSERT_TRUE(eventually([&] { return device.publish_all_handed.load() > handed + 1; }));
    applied_so_far("78");
    EXPECT_FALSE(has_item(node, node.GetSenders(), "5"));
    EXPECT_FALSE(has_item(node, node.GetReceivers(), "9"));
    EXPECT_EQ(label_and_id(node, node.GetReceivers(), "10").first, "Ten renamed");
}

// Every item's id is made from the node's: a sink or a source the device publishes before
// the first whole state reaches the node (that state read even before them) waits for it,
// and gets the same id as it would have in the other order.
TEST_F(Bridge, SessionsPublishedBeforeTheFirstWholeStateTakeTheNodesId) {
    device.set_state("$", "{\"NMOS\":{\"api\":{\"enable\":true,\"port\":" + std::to_string(port) + "}}}");
    ASSERT_TRUE(device.node->init_start());
    const auto read_first = device.whole_state();
    device.add_sink(3, "Three");
    {
        boost::lock_guard lock(device.mutex);
        device.state.sources.push_back({8, "Eight", "L24", "[0,1]"});
        device.publish(device::channels::settings_channel,
                       configuration_message("$.sessions.sources[?(@.id==8)][0]",
                                             test::nmos::session_source_json(device.state.sources.back())));
    }
    device.publish(device::channels::settings_channel, read_first);
    ASSERT_TRUE(running());
    auto& node = *device.node;
    ASSERT_TRUE(eventually([&] {
        return has_item(node, node.GetReceivers(), "3") && has_item(node, node.GetSenders(), "8");
    }));
    std::string node_id;
    {
        std::lock_guard<device::NMOS::node_mutex> lock(node.GetMutex());
        node_id = node.GetSelf().GetNMOSId();
    }
    ASSERT_EQ(node_id, device::NMOS::NMOSBaseResource::CreateNMOSId("123456"));
    const auto receiver = label_and_id(node, node.GetReceivers(), "3");
    EXPECT_EQ(receiver.first, "Three");
    EXPECT_EQ(receiver.second, device::NMOS::NMOSBaseResource::CreateNMOSId(node_id + "Receiver 3"));
    EXPECT_EQ(label_and_id(node, node.GetSenders(), "8").second,
              device::NMOS::NMOSBaseResource::CreateNMOSId(node_id + "Sender 8"));
    EXPECT_EQ(label_and_id(node, node.GetSources(), "8").second,
              device::NMOS::NMOSBaseResource::CreateNMOSId(node_id + "Source 8"));
    EXPECT_EQ(label_and_id(node, node.GetSources(), "1").second,
              device::NMOS::NMOSBaseResource::CreateNMOSId(node_id + "Source 1"));
}

// Work on the node's pool holds the node while it runs. When the owner lets go meanwhile,
// its release waits for that work, and the node is deleted on the owner's thread: on a
// pool thread it could not join its own pool.
TEST_F(Bridge, TheOwnersReleaseDeletesTheNodeOnTheReleasingThread) {
    std::promise<void> entered;
    std::promise<void> go;
    std::shared_future<void> go_signal = go.get_future().share();
    std::atomic<bool> armed{false};
    // Set before the node's threads may call it; armed once the node runs.
    device.before_publish_all = [&] {
        if (!armed.exchange(false)) return;
        entered.set_value();
        go_signal.wait_for(20s);
    };
    start(true);
    ASSERT_TRUE(running());
    armed = true;
    // A registration restart: the pool asks the device for its whole state and waits there.
    device.set_state("$.NMOS.configuration.mode", "1");
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

    std::atomic<bool> released{false};
    std::thread::id releaser_id;
    std::thread releaser([&] {
        releaser_id = std::this_thread::get_id();
        device.release_node();
        released = true;
    });
    // A release that does not wait returns at once, and the pool's task would then drop
    // the last reference; one that waits is still waiting when the task goes on.
    eventually([&] { return released.load(); }, 300ms);
    go.set_value();
    releaser.join();
    ASSERT_EQ(device.node_gone.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(device.deleted_on, releaser_id);
}

// Publications and state copies under the device mutex, against registration restarts
// (each asks the device for its whole state under its mutex) and request-thread changes.
// A lock inversion deadlocks: the test then fails within its limit and ends the process.
TEST_F(Bridge, DeviceMutexFirstNodeMutexInside) {
    start(true);
    ASSERT_TRUE(running());
    std::atomic<bool> stop{false};
    auto worker = [&](int kind) {
        for (int i = 0; !stop.load(); ++i) {
            switch (kind) {
                case 0:
                    device.publish(device::channels::settings_channel,
                                   configuration_message("$.sessions.sources[?(@.id==" + std::to_string(1 + i % 3) + ")][0]",
                                           test::nmos::session_source_json({unsigned(1 + i % 3), "S", "L24", "[0,1]"})));
                    break;
                case 1:
                    device.whole_state();
                    break;
                case 2:
                    device.set_state("$.NMOS.configuration.mode", std::to_string(i % 3));
                    std::this_thread::sleep_for(2ms);
                    break;
                case 3: {
                    NMOS::request_scope scope(*device.node);
                    device.bridge_configure(*configuration_message("$.sessions.sources[?(@.id==9)][0]",
                                                     test::nmos::session_source_json({9, "R", "L24", "[0,1]"})));
                    break;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int kind = 0; kind < 4; ++kind) threads.emplace_back(worker, kind);
    auto done = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(1500ms);
        stop = true;
        for (auto& t : threads) t.join();
    });
    if (done.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "deadlock between the device mutex and the node mutex";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_GT(device.publish_all_calls.load(), 1);
    EXPECT_EQ(device.order_faults.load(), 0);
}

}  // namespace
