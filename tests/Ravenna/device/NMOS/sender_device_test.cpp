// A sender PATCH through the device layer itself: the configuration message goes through the
// real bridge_configure and configuration routing to a source of the real source framework,
// and the device's publication of the changed source moves the sender's active side.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Ravenna/device/NMOS/NMOSSelf.h"
#include "Ravenna/device/NMOS/NMOSSenders.h"
#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "Ravenna/device/NMOS/support/schema_validator.h"
#include "Ravenna/device/support/recording_bridge.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "device/adservice.h"
#include "device/fake_client.h"
#include "device/fields.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

namespace {

using namespace device::NMOS;
using tools::resolver::manager;
using tools::resolver::singleton_item;

// Takes a sender and a device round a full circle. A JSON configuration message makes a session
// source in the device, the sender learns of it from the device state, and a PATCH on the sender
// goes back to the device as another configuration message. The source then publishes its state,
// which a recording bridge keeps. The tests fetch the latest publication of the source and feed it
// to the sender themselves, and that step moves the active side. The fixture registers
// process-wide items before it makes the device and removes them after the device is gone.
std::string text_of(const rapidjson::PoolValue& v) { return rapidjson::ConstValueRef(v).ToString(); }

// A source that keeps the framework's configuration and state, and does what the device
// layer's source does around them: a configuration that needs the stream set up again
// starts it, any other publishes the source's state on the settings channel.
class framework_layer_source : public ::device::device_layer_source {
public:
    // The id is one the device has already granted. It is set here so that it is in place before
    // create_session_source calls init().
    framework_layer_source(test::rv_device& device, std::uint32_t id) : device_layer_source(device, false), rv_(device) {
        id_ = id;
    }
    // The base class takes the message first, because the state code it leaves decides the branch.
    // Either branch ends in publish_state, directly or through start(), so a configuration that
    // gets this far leaves a publication for the tests to read.
    void configure(const ::device::Value& message) override {
        standard_session_source::configure(message);
        boost::unique_lock lock(device_.device_mutex());
        if (state_code_ == 0)
            start();
        else
            publish_state();
    }
    void start() override {
        // Goes straight to 2, the code the sender tests use for a streaming source. As it is not
        // 0, a later configuration that leaves it alone publishes without another start.
        state_code_ = 2;
        publish_state();
    }
    void stop() override { state_code_ = 0; }
    std::string get_sdp(unsigned, bool) const override { return std::string(); }
    // Builds an object with "path" and "value". The path names the source by id, for id 1
    // "$.sessions.sources[?(@.id==1)][0]", which is the text last_source_publication compares
    // with.
    void publish_state() const override {
        auto doc = std::make_shared<::device::Document>(-1);
        auto& a = doc->GetAllocator();
        doc->SetObject();
        // StringRef stores only a pointer, which suits the field name constants. The path is put
        // together in a temporary string and therefore has to be copied with the document's
        // allocator.
        doc->AddMember(rapidjson::StringRef(::device::fields::path),
                       Utils::CopyString("$.sessions.sources[?(@.id==" + std::to_string(id_) + ")][0]", a), a);
        ::device::Value value(rapidjson::kObjectType);
        store_state(value, a, false);
        // AddMember moves the value into the document, which works because both use the same
        // allocator. The local value is null afterwards.
        doc->AddMember(rapidjson::StringRef(::device::fields::value), value, a);
        rv_.publish("/ravenna/settings", doc, true);
    }
    void restart(bool) override {}
    void PTP_changed() override {}

private:
    // The device given to the constructor, kept under its test type for publish(). It is a plain
    // reference, so the device has to outlive its sources.
    test::rv_device& rv_;
};

class framework_device : public test::rv_device {
public:
    using rv_device::rv_device;
    // Session ids count process-wide: a test that names its source by id starts the count
    // as a fresh process does, whatever earlier tests (or repeats) made.
    static void restart_session_ids() { next_id_ = 0; }
    // get_valid_id turns the wanted id into the granted one, and 0 from it means that no source is
    // made. The tests ask for id 0 and find the new sources under 1 and 2.
    std::shared_ptr<::device::standard_session_source> create_session_source(bool, std::uint32_t id) override {
        const std::uint32_t granted = get_valid_id(id);
        if (granted == 0) return nullptr;
        auto source = std::make_shared<framework_layer_source>(*this, granted);
        source->init();
        return source;
    }
};

// Drops whatever request it is given; the tests here use the server for its address and make no
// HTTP request.
struct no_requests : httprtsp::request_handler_base {
    void handle_request(std::shared_ptr<httprtsp::connection>, std::shared_ptr<const httprtsp::request>) override {}
};

// Owns the loop, the server, the advertisement service and the device of one test. The
// registrations and the session id count are process-wide and outlast a test object, so SetUp sets
// them anew each time.
struct SenderOnDevice : testing::Test {
    void SetUp() override {
        // The device's one interface: a real server on loopback (multicast destinations of
        // new sources and the endpoint address come from it), its advertisement service over
        // a fake DNS-SD client, and the event loop DNS-SD outcomes are posted to (not run:
        // names stay as requested).
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop), 0);
        // Port "0" lets the system pick a free port, so that runs side by side do not compete for
        // a fixed one.
        server = std::make_shared<httprtsp::server>("127.0.0.1", "0", std::make_shared<no_requests>(), loop, 0);
        manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(server), 0);
        services = ::device::adservice::create(server, std::make_shared<test::fake_client>(), false);
        manager::set_item<::device::adservice>(new singleton_item<::device::adservice>(services), 0);
        // Registered before the device exists, so that the bridge the device creates is a
        // recording one. last_created() then returns it, and the check below stops the test if
        // none was made.
        test::recording_bridge::register_as("NMOS");
        framework_device::restart_session_ids();
        dev = std::make_shared<framework_device>(std::make_shared<test::recording_handler>(),
                                                 std::make_shared<test::rv_network>(), loop);
        dev->init_data();
        bridge = test::recording_bridge::last_created();
        ASSERT_NE(bridge, nullptr);
    }
    // Works backwards through SetUp: the device is stopped, cleared and released first, then the
    // service goes, then the server, and the loop they were built on comes last.
    void TearDown() override {
        if (dev) {
            dev->destroy_stop();
            dev->destroy_data();
        }
        dev.reset();
        manager::remove_item<::device::adservice>();
        services.reset();
        server->stop();
        // Runs the handlers that stop() left ready and returns without waiting for more.
        loop->poll();
        manager::remove_item<httprtsp::server>();
        manager::remove_item<boost::asio::io_service>();
    }
    // ASSERT returns from this helper alone, so after a text that does not parse the calling test
    // goes on, already marked as failed.
    void configure(const std::string& text) {
        ::device::Document message(-1);
        message.Parse(text.c_str());
        ASSERT_FALSE(message.HasParseError()) << text;
        dev->bridge_configure(message);
    }
    // The value of the device's last publication of source 1 ("" when there was none).
    std::string last_source_publication() {
        std::string last;
        for (const auto& p : bridge->publications()) {
            rapidjson::PoolDocument doc(-1);
            doc.Parse(p.text.c_str());
            // Publications of another shape are passed over. The checks come before doc["path"] is
            // used as text, since RapidJSON asserts on a missing member or a wrong type.
            if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("path") || !doc["path"].IsString()) continue;
            if (std::string(doc["path"].GetString()) == "$.sessions.sources[?(@.id==1)][0]") last = text_of(doc["value"]);
        }
        return last;
    }
    // Returns what Update says, which is whether the publication changed the sender. Empty text is
    // a parse error in RapidJSON, so a source that has published nothing shows up here as a
    // failure.
    bool feed(NMOSSender& sender, const std::string& publication) {
        rapidjson::PoolDocument doc(-1);
        doc.Parse(publication.c_str());
        EXPECT_FALSE(doc.HasParseError()) << publication;
        return sender.Update(doc);
    }

    // Declared first and so destroyed last among these members; the server and the device are
    // built on it.
    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>();
    std::shared_ptr<httprtsp::server> server;
    std::shared_ptr<::device::adservice> services;
    std::shared_ptr<framework_device> dev;
    std::shared_ptr<test::recording_bridge> bridge;
};

TEST_F(SenderOnDevice, PatchMovesTheRealSourceAndItsPublicationMovesTheActiveSide) {
    // Id 0 belongs to no existing source, so the device makes a new one. As SetUp restarted the
    // count, it gets id 1.
    configure(R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":{"enabled":false}})");
    NMOSSelf node(dev->get_host_information());
    NMOSSenders senders(node);
    {
        auto state = dev->get_state();
        senders.Update((*state)["value"]);
    }
    ASSERT_EQ(senders.size(), 1u);
    NMOSSender& sender = static_cast<NMOSSender&>(*senders.GetResource("1"));
    const std::string created = last_source_publication();
    ASSERT_FALSE(created.empty());
    feed(sender, created);
    const std::string first_ip = sender.GetActiveData().transport_params[0].destination_ip;
    // rfind with position 0 can match only at the start, so this tests that the group chosen by
    // the device begins with "239.".
    EXPECT_EQ(first_ip.rfind("239.", 0), 0u) << created;
    EXPECT_FALSE(sender.GetActiveData().master_enable);
    const std::string version = sender.GetVersion();
    // Empties the record, so that the publication read after the PATCH cannot be the one from the
    // creation.
    bridge->clear();

    rapidjson::PoolDocument body(-1), answer(-1);
    body.Parse(
        R"({"master_enable":true,"transport_params":[{"destination_ip":"239.69.1.2","destination_port":5008}],"activation":{"mode":"activate_immediate"}})");
    answer.SetObject();
    ASSERT_EQ(sender.Patch(body, *dev, answer, answer.GetAllocator()), ConnectionSuccess);

    // The real source took it.
    {
        ::device::Document state(-1);
        state.SetObject();
        dev->store_state(state, state.GetAllocator());
        const std::string text = text_of(state);
        // 5008 is not the default port, so it is part of the stored address text; the default 5004
        // would be left out.
        EXPECT_NE(text.find(R"("address":"239.69.1.2:5008","address_user_defined":true)"), std::string::npos) << text;
    }
    // Its publication moves the active side.
    const std::string published = last_source_publication();
    ASSERT_FALSE(published.empty());
    EXPECT_TRUE(feed(sender, published)) << published;
    const auto& leg = sender.GetActiveData().transport_params[0];
    EXPECT_EQ(leg.destination_ip, "239.69.1.2");
    EXPECT_EQ(leg.destination_port, "5008");
    // The body names no source port. It takes the port of the published destination.
    EXPECT_EQ(leg.source_port, "5008");
    EXPECT_EQ(leg.source_ip, "127.0.0.1");
    EXPECT_TRUE(leg.rtp_enabled);
    EXPECT_TRUE(sender.GetActiveData().master_enable);
    EXPECT_NE(sender.GetVersion(), version);

    rapidjson::PoolDocument active(-1);
    sender.GetActive(active, active.GetAllocator());
    // Stands after the checks of behaviour, so that these run even where the schema folder is
    // missing and only the validation is skipped.
    TOVREN_REQUIRE_NMOS_SCHEMAS(test::nmos::is05_schema_folder());
    const auto run = test::nmos::validate({{"answer", "v1.0-sender-response-schema.json", text_of(answer)},
                                           {"active", "v1.0-sender-response-schema.json", text_of(active)}},
                                          test::nmos::is05_schema_folder());
    ASSERT_TRUE(run.ran) << run.error;
    for (const auto& v : run.verdicts) EXPECT_EQ(v.second, "ok") << v.first;
}

}  // namespace

// An activation writes the destination back into the source; whatever form it takes there,
// the next new source is given another multicast group.
TEST_F(SenderOnDevice, ASourceMadeAfterAnActivationTakesAnotherGroup) {
    // Three ways to arrive at a written address: nothing changed, the default port 5004 given
    // explicitly, and another port, 5008, which stays in the text behind the group.
    const char* const bodies[] = {
        R"({"activation":{"mode":"activate_immediate"}})",
        R"({"transport_params":[{"destination_port":5004}],"activation":{"mode":"activate_immediate"}})",
        R"({"transport_params":[{"destination_port":5008}],"activation":{"mode":"activate_immediate"}})",
    };
    // Reads the address from the state the device stores and not from the sender. An unknown id
    // gives an empty text, which then fails the comparisons with the group or the "239." prefix.
    auto address_of = [this](std::uint32_t id) {
        ::device::Document state(-1);
        state.SetObject();
        dev->store_state(state, state.GetAllocator());
        for (const auto& source : state["sessions"]["sources"].GetArray())
            if (source["id"].GetUint() == id) return std::string(source["streams"][0]["address"].GetString());
        return std::string();
    };
    for (const char* text : bodies) {
        SCOPED_TRACE(text);
        // Every round counts from 1 again, as GetResource("1") and the paths below expect. This
        // works because the round ends by removing both of its sources and clearing the record.
        framework_device::restart_session_ids();
        configure(R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":{"enabled":true}})");
        NMOSSelf node(dev->get_host_information());
        NMOSSenders senders(node);
        {
            auto state = dev->get_state();
            senders.Update((*state)["value"]);
        }
        NMOSSender& sender = static_cast<NMOSSender&>(*senders.GetResource("1"));
        feed(sender, last_source_publication());
        const std::string group = sender.GetActiveData().transport_params[0].destination_ip;
        ASSERT_EQ(group.rfind("239.", 0), 0u);

        rapidjson::PoolDocument body(-1), answer(-1);
        body.Parse(text);
        answer.SetObject();
        ASSERT_EQ(sender.Patch(body, *dev, answer, answer.GetAllocator()), ConnectionSuccess);
        const std::string written = address_of(1);
        // Without a port find returns npos and substr takes the whole text, so "group" and
        // "group:5008" both reduce to the group.
        EXPECT_EQ(written.substr(0, written.find(':')), group);
        // The default port is the model's plain form.
        EXPECT_EQ(written.find(":5004"), std::string::npos) << written;

        configure(R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":{"enabled":true}})");
        const std::string second = address_of(2);
        ASSERT_EQ(second.rfind("239.", 0), 0u) << second;
        EXPECT_NE(second.substr(0, second.find(':')), group);

        // A null value for the path of a source removes that source, which frees the ids 2 and 1
        // for the next round.
        configure(R"({"path":"$.sessions.sources[?(@.id==2)][0]","value":null})");
        configure(R"({"path":"$.sessions.sources[?(@.id==1)][0]","value":null})");
        bridge->clear();
    }
}
