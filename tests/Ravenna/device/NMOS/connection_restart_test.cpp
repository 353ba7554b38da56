// The IS-05 connection state across a restart of the device: what the node saves with the
// configuration and a new node's active parameters once the device plays the saved
// sessions again, asked over the node's API by curl. An older saved file without the
// connections still loads.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/pointer.h>

#include "Ravenna/device/NMOS/NMOS.h"
#include "Ravenna/device/NMOS/support/fake_device.h"
#include "Ravenna/device/NMOS/support/schema_validator.h"
#include "zeroconf/netns_peer.h"

namespace {

using namespace std::chrono_literals;
using test::nmos::eventually;

const std::string sender_uuid = "5a8e4a36-8f0e-4b49-9c1b-2f3c1a6d7e01";
const std::string receiver_uuid = "0b6f2c1e-3d4a-4e5f-8a9b-7c6d5e4f3a21";

// A sender's SDP from another device: multicast, L24 at the device's rate, two channels.
const std::string transport_file =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=Far sender\r\nc=IN IP4 239.69.1.2/15\r\nt=0 0\r\n"
    "a=source-filter: incl IN IP4 239.69.1.2 192.0.2.10\r\nm=audio 5004 RTP/AVP 98\r\n"
    "a=rtpmap:98 L24/48000/2\r\n";

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

// Status and body of one request (body sent as JSON unless the method is GET).
std::pair<int, std::string> curl(const std::string& method, const std::string& url, const std::string& body = "") {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}"};
    if (method != "GET")
        argv.insert(argv.end(), {"-X", method, "-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back(url);
    const std::string out = test::run(argv, std::chrono::seconds(20));
    const std::size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

// The whole device state and the node's saved part, as a device keeps them.
struct node_run {
    test::nmos::fake_device device;
    std::uint16_t port = 0;

    // Start-up as the device runs it: the saved configuration, init_start, the whole state
    // with the sinks the device plays.
    void start(const std::string& saved) {
        device.host.endpoints = {{"127.0.0.1", 0, "00-00-5e-00-53-0c", "eth0", "local"}};
        device.state.sources = {{1, "Source one", "L24", "[0,1]"}};
        port = test::nmos::reserved_port();
        device.state.api_port = port;
        device.make_node();
        rapidjson::PoolDocument doc(0x7e30);
        test::nmos::parse(doc, saved);
        {
            boost::lock_guard lock(device.mutex);
            device.node->set_state("$", doc);
            device.set_state("$.NMOS.api.port", std::to_string(port));
        }
        ASSERT_TRUE(device.node->init_start());
        device.publish(device::channels::settings_channel, device.whole_state());
        ASSERT_TRUE(eventually([&] { return device.node->GetItemsCreated(); }));
        ASSERT_TRUE(eventually([&] { return device.node->GetServerPort() == port; }, 15s));
    }
    // Sink 3 as the device publishes it: playing sdp (manual) and receiving, or nothing.
    void sink(const std::string& sdp) {
        const std::string state =
            sdp.empty() ? R"({"code":0})"
                        : R"({"code":3,"sdp":{"interfaces":[{"address":"239.69.1.2/15","port":"5004","source":"192.0.2.10"}]}})";
        const std::string text = std::string(R"({"id":3,"name":"Sink three","source":)") +
                                 (sdp.empty() ? "\"\"" : "\"manual://Far sender\"") +
                                 ",\"manual_SDP\":" + json_string(sdp) + ",\"state\":" + state + "}";
        {
            boost::lock_guard lock(device.mutex);
            device.sinks[3] = text;
        }
        device.publish(device::channels::settings_channel,
                       test::nmos::configuration_message("$.sessions.sinks[?(@.id==3)][0]", text));
    }
    std::string saved() {
        device::Document doc(0x7e31);
        doc.SetObject();
        boost::lock_guard lock(device.mutex);
        device.node->store_state(doc, doc.GetAllocator());
        return rapidjson::ConstValueRef(doc).ToString();
    }
    std::string id(bool sender) {
        // Empty until the intake made the item.
        std::lock_guard<device::NMOS::node_mutex> lock(device.node->GetMutex());
        if (sender) return device.node->GetSenders().size() ? (*device.node->GetSenders().begin())->GetNMOSId() : "";
        return device.node->GetReceivers().size() ? (*device.node->GetReceivers().begin())->GetNMOSId() : "";
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/x-nmos/connection/v1.0/single/" + path;
    }
};

std::string member(const std::string& json, const char* pointer) {
    rapidjson::PoolDocument doc(0x7e32);
    doc.Parse(json);
    if (doc.HasParseError()) return "<no JSON>";
    const rapidjson::PoolValue* v = rapidjson::GenericPointer<rapidjson::PoolValue>(pointer).Get(doc);
    return v ? rapidjson::ConstValueRef(*v).ToString() : "<missing>";
}

class ConnectionRestart : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto* run : {&first, &second})
            if (run->device.node) run->device.drop_node();
    }
    void expect_valid() {
        TOVREN_REQUIRE_NMOS_SCHEMAS(test::nmos::is05_schema_folder());
        const auto run = test::nmos::validate(cases, test::nmos::is05_schema_folder());
        ASSERT_TRUE(run.ran) << run.error;
        for (const auto& c : cases) EXPECT_EQ(run.verdicts.at(c.name), "ok") << c.name << ": " << c.document;
    }
    void check(const std::string& schema, const std::string& document) {
        cases.push_back({schema + " #" + std::to_string(cases.size()), schema, document});
    }

    node_run first, second;
    std::vector<test::nmos::schema_case> cases;
};

}  // namespace

TEST_F(ConnectionRestart, ActiveSenderIdTransportFileLegsAndReceiverIdComeBack) {
    const std::string node_part = R"({"NMOS":{"api":{"enable":true,"port":1}}})";
    first.start(node_part);
    first.sink("");
    ASSERT_TRUE(eventually([&] { return !first.id(false).empty() && !first.id(true).empty(); }));
    const std::string receiver = first.id(false), sender = first.id(true);

    // The device saves while it applies the message: the connection is in that save already.
    // Set and read under the device's mutex: the node's threads call the hook under it.
    std::string saved_while_applied;
    {
        boost::lock_guard lock(first.device.mutex);
        first.device.refuse = [&](const std::string& message) {
            if (message.find("manual_SDP") != std::string::npos) saved_while_applied = first.saved();
            return false;
        };
    }
    auto r = curl("PATCH", first.url("receivers/" + receiver + "/staged"),
                  R"({"sender_id":")" + sender_uuid + R"(","master_enable":true,"transport_file":{"type":"application/sdp","data":)" +
                      json_string(transport_file) + R"(},"activation":{"mode":"activate_immediate"}})");
    ASSERT_EQ(r.first, 200) << r.second;
    {
        boost::lock_guard lock(first.device.mutex);
        EXPECT_EQ(member(saved_while_applied, "/NMOS/connections/receivers/0/sender_id"), "\"" + sender_uuid + "\"")
            << saved_while_applied;
        first.device.refuse = nullptr;  // it holds this test's locals
    }
    r = curl("PATCH", first.url("senders/" + sender + "/staged"),
             R"({"receiver_id":")" + receiver_uuid + R"(","activation":{"mode":"activate_immediate"}})");
    ASSERT_EQ(r.first, 200) << r.second;
    // The device plays the file (the fake's sink took it from the message); the node has
    // taken it before it is switched off, or the intake could make the items again after.
    first.sink(transport_file);
    ASSERT_TRUE(eventually([&] {
        return member(curl("GET", first.url("receivers/" + receiver + "/active")).second, "/transport_file/data") ==
               json_string(transport_file);
    }));
    // Switched off and on: the node's items go and come again, the connections stay.
    first.device.set_state("$.NMOS.api.enable", "false");
    ASSERT_TRUE(eventually([&] { return first.id(false).empty(); }));
    first.device.set_state("$.NMOS.api.enable", "true");
    ASSERT_TRUE(eventually([&] { return first.id(false) == receiver && first.id(true) == sender; }));
    const std::string saved = first.saved();
    EXPECT_EQ(member(saved, "/NMOS/connections/receivers/0/sender_id"), "\"" + sender_uuid + "\"") << saved;
    EXPECT_EQ(member(saved, "/NMOS/connections/senders/0/receiver_id"), "\"" + receiver_uuid + "\"") << saved;
    first.device.drop_node();

    // The restart: the saved configuration, then the sink as the device plays it again.
    second.start(saved);
    second.sink(transport_file);
    ASSERT_TRUE(eventually([&] { return second.id(false) == receiver; }));
    std::string active;
    ASSERT_TRUE(eventually([&] {
        active = curl("GET", second.url("receivers/" + receiver + "/active")).second;
        return member(active, "/sender_id") == "\"" + sender_uuid + "\"";
    })) << active;
    EXPECT_EQ(member(active, "/transport_file/data"), json_string(transport_file));
    EXPECT_EQ(member(active, "/transport_params/0/multicast_ip"), "\"239.69.1.2\"");
    EXPECT_EQ(member(active, "/transport_params/0/source_ip"), "\"192.0.2.10\"");
    EXPECT_EQ(member(active, "/master_enable"), "true");
    check("v1.0-receiver-response-schema.json", active);
    const std::string staged = curl("GET", second.url("receivers/" + receiver + "/staged")).second;
    EXPECT_EQ(member(staged, "/sender_id"), "\"" + sender_uuid + "\"") << staged;
    check("v1.0-receiver-response-schema.json", staged);
    for (const char* sub : {"active", "staged"}) {
        const std::string doc = curl("GET", second.url("senders/" + sender + "/" + sub)).second;
        EXPECT_EQ(member(doc, "/receiver_id"), "\"" + receiver_uuid + "\"") << sub << ": " << doc;
        check("v1.0-sender-response-schema.json", doc);
    }
    // Saved again as it came.
    EXPECT_EQ(member(second.saved(), "/NMOS/connections"), member(saved, "/NMOS/connections"));
    expect_valid();
}

TEST_F(ConnectionRestart, AnOlderFileWithoutConnectionsLoadsAndShowsWhatTheSinkPlays) {
    // Without connections, and with entries no node wrote (ignored, never half taken).
    for (const std::string& saved :
         {std::string(R"({"NMOS":{"api":{"enable":true,"port":1}}})"),
          std::string(R"({"NMOS":{"api":{"enable":true,"port":1},"connections":{"receivers":[{"id":"3","sender_id":"NOT-A-UUID","transport_file":"x"},7],"senders":{"id":"1"}}}})")}) {
        SCOPED_TRACE(saved);
        node_run run;
        run.start(saved);
        run.sink(transport_file);
        ASSERT_TRUE(eventually([&] { return !run.id(false).empty() && !run.id(true).empty(); }));
        const std::string receiver = run.id(false);
        std::string active;
        ASSERT_TRUE(eventually([&] {
            active = curl("GET", run.url("receivers/" + receiver + "/active")).second;
            return member(active, "/transport_file/data") == json_string(transport_file);
        })) << active;
        EXPECT_EQ(member(active, "/sender_id"), "null");
        EXPECT_EQ(member(active, "/transport_params/0/multicast_ip"), "\"239.69.1.2\"");
        check("v1.0-receiver-response-schema.json", active);
        const std::string sender = curl("GET", run.url("senders/" + run.id(true) + "/active")).second;
        EXPECT_EQ(member(sender, "/receiver_id"), "null") << sender;
        check("v1.0-sender-response-schema.json", sender);
        EXPECT_EQ(member(run.saved(), "/NMOS/connections"), "<missing>");
        run.device.drop_node();
    }
    expect_valid();
}
