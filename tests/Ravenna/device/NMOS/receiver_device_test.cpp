// A receiver against the device layer itself: a PATCH with a transport file goes through the
// device's real bridge_configure to a sink of the real sink framework, and the device's own
// publications of that sink, as its bridges receive them, drive the receiver.

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "Ravenna/device/NMOS/receiver_support.h"
#include "Ravenna/device/support/recording_bridge.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

namespace {

using device::NMOS::NMOSReceiver;
using test::nmos::at;
using tools::resolver::manager;
using tools::resolver::singleton_item;

// The device layer's stand-in sink with the sink framework's own configuration and state
// document; like a device-layer sink it publishes its state when a status tick changes it.
class framework_rv_sink : public test::rv_sink {
public:
    using rv_sink::rv_sink;
    void configure(const ::device::Value& message) override { standard_session_sink::configure(message); }
    void store_state(::device::Value& object, ::device::Allocator& allocator, bool for_save) const override {
        if (!object.IsObject()) object.SetObject();
        standard_session_sink::store_state(object, allocator, for_save);
    }
    void RTPStream_status_update() override {
        const std::int32_t before = session_state();
        rv_sink::RTPStream_status_update();
        if (session_state() != before) publish_state();
    }
};

class framework_rv_device : public test::rv_device {
public:
    using rv_device::rv_device;
    std::shared_ptr<::device::standard_session_sink> create_session_sink(std::uint32_t id) override {
        const std::uint32_t granted = get_valid_id(id);
        if (granted == 0) return nullptr;
        return std::make_shared<framework_rv_sink>(*this, granted);
    }
};

// Feeds every publication of sink id since the bridge was cleared to the receiver, in
// order, as the node's intake does; true when one of them reported a change. last gets the
// compact text of the last one.
bool feed(const test::recording_bridge& bridge, unsigned id, NMOSReceiver& r, std::string& last) {
    const std::string path = "\"path\":\"$.sessions.sinks[?(@.id==" + std::to_string(id) + ")][0]\"";
    bool changed = false;
    for (const auto& p : bridge.publications()) {
        if (p.channel != "/ravenna/settings" || p.text.find(path) == std::string::npos) continue;
        rapidjson::PoolDocument doc(0x7e84);
        test::nmos::parse(doc, p.text);
        changed |= r.Update(doc["value"]);
        last = p.text;
    }
    return changed;
}

struct DeviceLayer : testing::Test {
    void SetUp() override {
        runner = std::thread([this] { loop->run(); });
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop), 0);
        // One endpoint: the sink stores one interface of its SDP.
        server = std::make_shared<httprtsp::server>("127.0.0.1", "0", std::make_shared<httprtsp::request_handler>(),
                                                    loop, 0);
        manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(server), 0);
        dev = std::make_shared<framework_rv_device>(std::make_shared<test::recording_handler>(),
                                                    std::make_shared<test::rv_network>(), loop);
    }
    void TearDown() override {
        dev.reset();
        server.reset();
        work.reset();
        loop->stop();
        runner.join();
        manager::remove_item<boost::asio::io_service>();
        manager::remove_item<httprtsp::server>();
    }

    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>();
    std::unique_ptr<boost::asio::io_service::work> work = std::make_unique<boost::asio::io_service::work>(*loop);
    std::thread runner;
    std::shared_ptr<httprtsp::server> server;
    std::shared_ptr<framework_rv_device> dev;
};

TEST_F(DeviceLayer, PatchWithTransportFileConnectsTheSinkAndTheReceiverFollowsIt) {
    auto bridge = std::make_shared<test::recording_bridge>(*dev, "NMOS");
    dev->add_bridge(bridge);
    test::nmos::receiver_rig rig(2);  // one leg per media section of the file

    // A sink made by a configuration message, as any client makes one.
    rapidjson::PoolDocument create(0x7e80);
    test::nmos::parse(create, "{\"path\":\"$.sessions.sinks[?(@.id==0)][0]\",\"value\":{\"name\":\"Sink one\",\"fixed_id\":1}}");
    dev->bridge_configure(create);
    auto sink = std::dynamic_pointer_cast<framework_rv_sink>(dev->sinks().at(1));
    ASSERT_NE(sink, nullptr);
    NMOSReceiver& r = rig.receiver(1);

    // Connection lines per media section: the sink's state shows a section's own one only.
    const std::string sdp = test::nmos::transport_files().at("two_media");
    const char* sender = "0c9ad1a7-4e0b-5f1e-9d2b-3b8a1f6c7e01";
    rapidjson::PoolDocument body(0x7e81);
    test::nmos::parse(body, std::string("{\"sender_id\":\"") + sender +
                                "\",\"master_enable\":true,\"activation\":{\"mode\":\"activate_immediate\"},"
                                "\"transport_file\":{\"type\":\"application/sdp\","
                                "\"data\":" +
                                test::nmos::json_string(sdp) + "}}");
    rapidjson::PoolDocument response(0x7e82);
    response.SetObject();
    bridge->clear();
    ASSERT_EQ(r.Patch(body, *dev, response, response.GetAllocator()), device::NMOS::ConnectionSuccess);
    {
        boost::lock_guard lock(dev->device_mutex());
        EXPECT_EQ(sink->get_source(), "manual://Stage Right");
        EXPECT_EQ(sink->manual_SDP(), sdp);
        EXPECT_EQ(sink->session_state(), 2);
    }

    // The device's publications of the sink: the receiver follows; its active side is what
    // the sink plays, on the one port this device has (the second leg not received).
    std::string last;
    EXPECT_TRUE(feed(*bridge, 1, r, last));
    EXPECT_EQ(at(last, "/value/source"), "\"manual://Stage Right\"") << last;
    EXPECT_TRUE(r.IsFollowing());
    const std::string following = rig.connection(r, "active", "following");
    EXPECT_EQ(at(following, "/transport_params/0/multicast_ip"), "\"239.69.10.31\"");
    EXPECT_EQ(at(following, "/transport_params/0/destination_port"), "5004");
    EXPECT_EQ(at(following, "/transport_params/1/rtp_enabled"), "false");
    EXPECT_EQ(at(rig.document(r, "following"), "/subscription"),
              std::string("{\"sender_id\":\"") + sender + "\",\"active\":true}");

    // The driver reports the stream received on the next tick: the same stream, nothing
    // shown changes.
    dev->status_script[sink->handle()] = {{rtp_stream::status_received, 10}};
    bridge->clear();
    const std::string version = r.GetVersion();
    dev->timer_callback();
    EXPECT_FALSE(feed(*bridge, 1, r, last));
    EXPECT_EQ(at(last, "/value/state/code"), "3") << last;
    EXPECT_TRUE(r.IsReceiving());
    EXPECT_EQ(r.GetVersion(), version);
    EXPECT_EQ(at(rig.document(r, "receiving"), "/subscription"),
              std::string("{\"sender_id\":\"") + sender + "\",\"active\":true}");
    EXPECT_EQ(at(rig.connection(r, "active", "receiving"), "/sender_id"), std::string("\"") + sender + "\"");
    rig.check_schemas();
}

// A sink set up by a configuration message (as REST and CometD set one up) on a manual SDP
// whose only c= stands at session level: that line is the media's connection, so the sink's
// state names the group and the receiver's active side shows it played.
TEST_F(DeviceLayer, ASessionLevelConnectionIsTheMediasInTheSinksStateAndActive) {
    auto bridge = std::make_shared<test::recording_bridge>(*dev, "NMOS");
    dev->add_bridge(bridge);
    test::nmos::receiver_rig rig(1);
    const std::string sdp =
        "v=0\r\no=- 7 0 IN IP4 198.19.42.2\r\ns=far end\r\nc=IN IP4 239.69.0.7/32\r\nt=0 0\r\n"
        "m=audio 5004 RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\na=ptime:1\r\na=ts-refclk:ptp=traceable\r\n"
        "a=mediaclk:direct=0\r\n";
    rapidjson::PoolDocument create(0x7e85);
    test::nmos::parse(create, "{\"path\":\"$.sessions.sinks[?(@.id==0)][0]\",\"value\":{\"name\":\"manual\","
                              "\"fixed_id\":1,\"source\":\"manual://\",\"map\":[0,1],\"manual_SDP\":" +
                                  test::nmos::json_string(sdp) + "}}");
    bridge->clear();
    dev->bridge_configure(create);
    auto sink = std::dynamic_pointer_cast<framework_rv_sink>(dev->sinks().at(1));
    ASSERT_NE(sink, nullptr);
    {
        boost::lock_guard lock(dev->device_mutex());
        ASSERT_EQ(sink->session_state(), 2);
    }
    NMOSReceiver& r = rig.receiver(1);
    std::string last;
    EXPECT_TRUE(feed(*bridge, 1, r, last));
    EXPECT_EQ(at(last, "/value/state/sdp/interfaces/0/address"), "\"239.69.0.7/32\"") << last;
    EXPECT_EQ(at(last, "/value/state/sdp/interfaces/0/port"), "\"5004\"") << last;
    const std::string active = rig.connection(r, "active", "session-level c=");
    EXPECT_EQ(at(active, "/master_enable"), "true") << active;
    EXPECT_EQ(at(active, "/transport_params/0/multicast_ip"), "\"239.69.0.7\"") << active;
    EXPECT_EQ(at(active, "/transport_params/0/destination_port"), "5004") << active;
    EXPECT_EQ(at(active, "/transport_params/0/rtp_enabled"), "true") << active;
    EXPECT_EQ(at(active, "/transport_file/data"), test::nmos::json_string(sdp)) << active;
    EXPECT_EQ(at(rig.document(r, "session-level c="), "/subscription"), "{\"sender_id\":null,\"active\":true}");
    rig.check_schemas();
}

}  // namespace
