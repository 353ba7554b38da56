// Configuration messages applied through the device: which rows act, what is echoed to
// whom, what restarts with or without the device mutex, and the session tables.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "device/adservice.h"
#include "device/value_checks.h"
#include "device/fake_client.h"
#include "device/support/test_device.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

namespace {

using ids = std::vector<std::uint32_t>;
const std::string settings = "/ravenna/settings ";

std::string texts(const std::vector<test::publication>& published) {
    std::string out;
    for (auto& p : published) out += p.channel + " " + p.text + (p.to_sender ? " +sender" : "") + "\n";
    return out;
}

std::string restarts(const std::vector<test::test_device::restart>& r) {
    std::string out;
    for (auto& x : r) out += std::string(x.flag ? "true" : "false") + (x.under_device_mutex ? "/locked " : "/free ");
    return out;
}

// An advertisement service over a fake DNS-SD client, registered at slot 0 while it lives:
// a test that stops early must not leave it to the tests after it.
struct registered_adservice {
    registered_adservice() {
        tools::resolver::manager::set_item<device::adservice>(
            new tools::resolver::singleton_item<device::adservice>(service), 0);
    }
    ~registered_adservice() {
        tools::resolver::manager::remove_item<device::adservice>();
        service.reset();
        server->stop();
        pool.stop();
    }
    httprtsp::io_service_helper pool{1};
    std::shared_ptr<httprtsp::server> server = std::make_shared<httprtsp::server>(
        "127.0.0.1", "0", std::make_shared<httprtsp::request_handler>(), pool.io_service_, 0);
    std::shared_ptr<test::fake_client> dns = std::make_shared<test::fake_client>();
    std::shared_ptr<device::adservice> service = device::adservice::create(server, dns, false);
};

struct Configure : testing::Test {
    void SetUp() override {
        test::test_device::set_id_counter(0);
        dev->set_identity_name("Studio", 16);
        dev->set_ios(R"([{"id":"io0","ins":[{"name":"in0"},{"name":"in1"},{"name":"in2"}],"outs":[{"name":"out0"}]}])");
    }
    std::string published() { return texts(dev->recorder()->take()); }
    std::string apply(const std::string& json) {
        dev->configure_text(json);
        return published();
    }
    std::shared_ptr<test::test_device> dev = std::make_shared<test::test_device>();
};

TEST_F(Configure, SinkOptions) {
    struct row {
        const char* message;
        std::string echo;      // published
        std::string restarts;  // sink restarts
        bool delay_auto;
        std::int32_t at_1fs;
        bool ssm;
    } rows[] = {
        // Unchanged values: nothing.
        {R"({"path":"$.sessions.sinks_SSM","value":false})", "", "", false, 0, false},
        {R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":null})", "", "", false, 0, false},
        // A changed delay option is echoed to all but the sender, then sinks restart unlocked.
        {R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":48})",
         settings + R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":48})" + "\n", "false/free ",
         false, 48, false},
        {R"({"path":"$.sessions.sinks_safety_playout_delay_auto","value":true})",
         settings + R"({"path":"$.sessions.sinks_safety_playout_delay_auto","value":true})" + "\n", "false/free ", true,
         48, false},
        // Both at once: each option echoed as the device now holds it (null read as false),
        // one restart.
        {R"({"path":"$.sessions","value":{"sinks_safety_playout_delay_auto":null,"sinks_safety_playout_delay_at_1FS":16}})",
         settings + R"({"path":"$.sessions.sinks_safety_playout_delay_auto","value":false})" + "\n" + settings +
             R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":16})" + "\n",
         "false/free ", false, 16, false},
        // SSM restarts under the device mutex and is not echoed.
        {R"({"path":"$.sessions.sinks_SSM","value":true})", "", "false/locked ", false, 16, true},
        {R"({"path":"$.sessions.sinks_SSM","value":true})", "", "", false, 16, true},
        {R"({"path":"$","value":{"sessions":{"sinks_SSM":null}}})", "", "false/locked ", false, 16, false},
    };
    for (auto& r : rows) {
        dev->sink_restarts.clear();
        EXPECT_EQ(apply(r.message), r.echo) << r.message;
        EXPECT_EQ(restarts(dev->sink_restarts), r.restarts) << r.message;
        EXPECT_EQ(dev->sinks_safety_playout_delay_auto(), r.delay_auto) << r.message;
        EXPECT_EQ(dev->sinks_safety_playout_delay_at_1FS(), r.at_1fs) << r.message;
        EXPECT_EQ(dev->sinks_SSM(), r.ssm) << r.message;
    }
    EXPECT_TRUE(dev->source_restarts.empty());
    // A sibling key whose name begins the same is not the option, nor a known path.
    for (const char* m : {R"({"path":"$.sessions.sinks","value":{"_SSM":true}})",
                          R"({"path":"$.sessions.sinks_SSMX","value":true})"}) {
        EXPECT_THROW(dev->configure_text(m), device::refused) << m;
        EXPECT_FALSE(dev->sinks_SSM());
        EXPECT_EQ(published(), "");
    }
}

// Values of the wrong type or outside their range are refused, the request unchanged.
TEST_F(Configure, SinkOptionsOfTheWrongTypeOrRangeAreRefused) {
    for (const char* m : {R"({"path":"$.sessions.sinks_SSM","value":1})", R"({"path":"$.sessions.sinks_SSM","value":[]})",
                          R"({"path":"$.sessions.sinks_safety_playout_delay_auto","value":2})",
                          R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":-1})",
                          R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":2147483647})",
                          R"({"path":"$","value":{"sessions":{"sinks_SSM":true,"sinks_safety_playout_delay_at_1FS":-5}}})"}) {
        EXPECT_THROW(dev->configure_text(m), device::refused) << m;
        EXPECT_FALSE(dev->sinks_SSM()) << m;
        EXPECT_FALSE(dev->sinks_safety_playout_delay_auto()) << m;
        EXPECT_EQ(dev->sinks_safety_playout_delay_at_1FS(), 0) << m;
        EXPECT_EQ(published(), "") << m;
        EXPECT_TRUE(dev->sink_restarts.empty()) << m;
    }
}

TEST_F(Configure, ADelayThatIsNotAnIntegerIsRefusedWithNothingChanged) {
    for (const char* v : {"\"48\"", "4.5", "true", "{}", "4294967295"}) {
        const std::string m = std::string(R"({"path":"$.sessions","value":{"sinks_safety_playout_delay_auto":true,)") +
                              R"("sinks_safety_playout_delay_at_1FS":)" + v + "}}";
        EXPECT_THROW(dev->configure_text(m), std::runtime_error) << v;
        EXPECT_FALSE(dev->sinks_safety_playout_delay_auto());
        EXPECT_EQ(dev->sinks_safety_playout_delay_at_1FS(), 0);
        EXPECT_EQ(published(), "");
    }
}

TEST_F(Configure, DeviceName) {
    struct row {
        const char* message;
        bool throws;
        std::string name;
        std::string echo;
    } rows[] = {
        {R"({"path":"$.identity.name","value":"Booth"})", false, "Booth",
         settings + R"({"path":"$.identity.name","value":"Booth"})" + "\n"},
        // Past the capacity of the stored text (16 characters): refused, not cut.
        {R"({"path":"$.identity","value":{"name":"A name far longer than room"}})", true, "Booth", ""},
        {R"({"path":"$.identity","value":{"name":"Sixteen letters!"}})", false, "Sixteen letters!",
         settings + R"({"path":"$.identity.name","value":"Sixteen letters!"})" + "\n"},
        // Not a text: not a name.
        {R"({"path":"$.identity.name","value":5})", true, "Sixteen letters!", ""},
        // Control characters would reach DNS-SD, SDP, SAP and RTSP: refused, name kept.
        {R"({"path":"$.identity.name","value":"Evil\r\ns=x"})", true, "Sixteen letters!", ""},
        {R"({"path":"$.identity.name","value":"tab\there"})", true, "Sixteen letters!", ""},
        {R"({"path":"$.identity.name","value":"del\u007f"})", true, "Sixteen letters!", ""},
        {R"({"path":"$.identity.name","value":"nul\u0000x"})", true, "Sixteen letters!", ""},
        {R"({"path":"$.identity.name","value":"Bühne 2"})", false, "Bühne 2",
         settings + R"({"path":"$.identity.name","value":"Bühne 2"})" + "\n"},
    };
    for (auto& r : rows) {
        if (r.throws) {
            EXPECT_THROW(dev->configure_text(r.message), std::runtime_error) << r.message;
        } else {
            dev->configure_text(r.message);
        }
        EXPECT_EQ(dev->identity_name(), r.name) << r.message;
        EXPECT_EQ(published(), r.echo) << r.message;
    }
}

TEST_F(Configure, OneMessageForTheWholeModelRenamesAndSetsSsm) {
    // The echo is the name the device took, not the message around it.
    EXPECT_EQ(apply(R"({"path":"$","value":{"identity":{"name":"Hall"},"sessions":{"sinks_SSM":true}}})"),
              settings + R"({"path":"$.identity.name","value":"Hall"})" + "\n");
    EXPECT_EQ(dev->identity_name(), "Hall");
    EXPECT_TRUE(dev->sinks_SSM());
    EXPECT_EQ(restarts(dev->sink_restarts), "false/locked ");
}

// The rename reaches DNS-SD on every interface.
TEST_F(Configure, RenameRegistersTheNameOnEveryAdvertisementService) {
    registered_adservice registered;
    auto& dns = registered.dns;
    dev->configure_text(R"({"path":"$.identity.name","value":"Booth"})");
    std::vector<std::string> live;
    for (auto& p : dns->published()) live.push_back(p.name + "/" + p.type);
    EXPECT_EQ(live, (std::vector<std::string>{"Booth/_http._tcp", "Booth/_rtsp._tcp"}));
    EXPECT_EQ(published(), settings + R"({"path":"$.identity.name","value":"Booth"})" + "\n");

    // A refused registration leaves the acknowledged name as it stands (it is tried again
    // later): published once, never taken back.
    dns->script("Taken", "_http._tcp", {zeroconf::service::collision});
    dev->configure_text(R"({"path":"$.identity.name","value":"Taken"})");
    EXPECT_EQ(dev->identity_name(), "Taken");
    EXPECT_EQ(published(), settings + R"({"path":"$.identity.name","value":"Taken"})" + "\n");
}

// Renames from several threads: DNS-SD sees one at a time, and the model ends with the
// name that was registered last.
TEST_F(Configure, ConcurrentRenamesEndWithTheLastRegisteredName) {
    registered_adservice registered;
    auto& dns = registered.dns;
    std::vector<std::thread> threads;
    for (char who : {'A', 'B', 'C'})
        threads.emplace_back([&, who] {
            for (int i = 0; i < 15; ++i)
                dev->configure_text(std::string(R"({"path":"$.identity.name","value":")") + who + std::to_string(i) +
                                    "\"}");
        });
    for (auto& t : threads) t.join();
    auto live = dns->published();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].name, dev->identity_name());
    EXPECT_EQ(live[1].name, dev->identity_name());
}

TEST_F(Configure, NetworkPathsGoToTheNetworkAndANewClockDomainReannouncesSources) {
    auto source = dev->add_source(1);
    dev->configure_text(R"({"path":"$.network.PTP","value":{}})");
    dev->configure_text(R"({"path":"$.networkX","value":{}})");  // the network refuses what it does not know
    dev->configure_text(R"({"path":"$","value":{"network":{}}})");  // not a network path
    EXPECT_EQ(dev->net().configures, 2);
    EXPECT_TRUE(source->published_sdps.empty());
    dev->net().clock_domain_after_configure = "PTPv2 5";
    dev->configure_text(R"({"path":"$.network","value":{}})");
    EXPECT_EQ(source->published_sdps.size(), 1u);
}

TEST_F(Configure, IoNames) {
    struct row {
        const char* message;
        std::string echoed;  // empty: nothing changed and nothing published
    } rows[] = {
        {R"({"path":"$.ios[0].ins[2]","value":{"name":"Mic"}})", R"({"path":"$.ios[0].ins[2]","value":{"name":"Mic"}})"},
        // Only "name" is taken, and only the name is echoed.
        {R"({"path":"$.ios[0].outs[0]","value":{"name":"Main","other":1}})",
         R"({"path":"$.ios[0].outs[0]","value":{"name":"Main"}})"},
        {R"({"path":"$.ios[0].ins[1]","value":{"label":"x"}})", ""},
    };
    for (auto& r : rows) {
        EXPECT_EQ(apply(r.message), r.echoed.empty() ? "" : settings + r.echoed + "\n") << r.message;
    }
    // No such input, not an object, no such path: refused.
    for (const char* m : {R"({"path":"$.ios[0].ins[3]","value":{"name":"Beyond"}})",
                          R"({"path":"$.ios[0].ins[1]","value":"x"})", R"({"path":"$.ios[0].ins[1].name","value":"x"})",
                          R"({"path":"$.ios[1].ins[0]","value":{"name":"x"}})",
                          R"({"path":"$.ios[0].ins[1]","value":{"name":"thirty-three letters, one too many"}})"}) {
        EXPECT_THROW(dev->configure_text(m), device::refused) << m;
        EXPECT_EQ(published(), "") << m;
    }
    EXPECT_EQ(dev->ios_text(),
              R"([{"id":"io0","ins":[{"name":"in0"},{"name":"in1"},{"name":"Mic"}],"outs":[{"name":"Main"}]}])");

    EXPECT_THROW(dev->configure_text(R"({"path":"$.ios[0].ins[4294967296]","value":{"name":"x"}})"), std::out_of_range);
    dev->set_ios("[]");
    EXPECT_THROW(dev->configure_text(R"({"path":"$.ios[0].ins[0]","value":{"name":"x"}})"), device::refused);
    EXPECT_EQ(published(), "");
}

// A name the model cannot take is refused: no echo tells the other clients of a change
// that did not happen.
TEST_F(Configure, AnIoNameThatIsNotATextIsRefusedAndNotEchoed) {
    // An empty name (null reads as one) is no name to show either.
    for (const char* name : {"5", "true", "{}", "[\"x\"]", "null", "\"\""}) {
        const std::string m = std::string(R"({"path":"$.ios[0].ins[1]","value":{"name":)") + name + "}}";
        EXPECT_THROW(dev->configure_text(m), std::runtime_error) << m;
        EXPECT_EQ(published(), "") << m;
    }
    EXPECT_EQ(dev->ios_text(),
              R"([{"id":"io0","ins":[{"name":"in0"},{"name":"in1"},{"name":"in2"}],"outs":[{"name":"out0"}]}])");
    // One byte is a name.
    EXPECT_EQ(apply(R"({"path":"$.ios[0].outs[0]","value":{"name":"x"}})"),
              settings + R"({"path":"$.ios[0].outs[0]","value":{"name":"x"}})" + "\n");
    EXPECT_EQ(dev->ios_text(), R"([{"id":"io0","ins":[{"name":"in0"},{"name":"in1"},{"name":"in2"}],"outs":[{"name":"x"}]}])");
}

TEST_F(Configure, SourcesByIdFilter) {
    auto a = dev->add_source(3);
    auto b = dev->add_source(8);
    const std::string empty = R"({"path":"","value":{}})";
    test::syslog_capture log;

    // Configure one: it receives the message, every other one the empty message.
    const std::string m3 = R"({"path":"$.sessions.sources[?(@.id==3)][0].streams[0]","value":{"ttl":3}})";
    EXPECT_EQ(apply(m3), "");
    EXPECT_EQ(a->record.messages, std::vector<std::string>{m3});
    EXPECT_EQ(b->record.messages, std::vector<std::string>{empty});

    // A throwing source is logged and its error reaches the sender; the others hear of nothing.
    a->throw_on_configure = true;
    EXPECT_THROW(dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==3)][0]","value":{}})"), std::runtime_error);
    EXPECT_NE(log.text().find("unable configure source(3): test source refuses"), std::string::npos);
    EXPECT_EQ(b->record.empty_messages(), 1);
    a->throw_on_configure = false;

    // Unknown id: refused.
    EXPECT_THROW(dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==5)][0]","value":{}})"), device::refused);
    EXPECT_EQ(published(), "");
    EXPECT_NE(log.text().find("Source not found: session_id = 5"), std::string::npos);

    // Create: the creation form, then the new state to everyone, then the empty message.
    test::test_device::set_id_counter(8);
    EXPECT_EQ(apply(R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":{"name":"Out","address":"239.9.9.9"}})"),
              settings + R"({"path":"$.sessions.sources","value":[{"id":9,"name":"Out","state":{"code":0}}]} +sender)" +
                  "\n");
    EXPECT_EQ(dev->source(9)->record.messages,
              std::vector<std::string>{R"({"path":"$.sessions.sources","value":{"name":"Out","address":"239.9.9.9"}})"});
    EXPECT_EQ(b->record.empty_messages(), 2);
    EXPECT_NE(dev->source(9)->get_sdp(0, false).find("s=Out\r\nc=IN IP4 239.9.9.9/15"), std::string::npos);

    // A source whose creation throws is deleted, its removal published and the error reported.
    dev->fail_next_creation = true;
    EXPECT_THROW(dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":{}})"), std::runtime_error);
    EXPECT_EQ(published(), settings + R"({"path":"$.sessions.sources[?(@.id==10)][0]","value":null} +sender)" + "\n");
    EXPECT_NE(log.text().find("unable configure source(10): test source refuses -> source deleted"), std::string::npos);
    EXPECT_EQ(dev->source_ids(), (ids{3, 8, 9}));

    // Delete; the sinks are not looked at.
    dev->add_sink(8);
    EXPECT_EQ(apply(R"({"path":"$.sessions.sources[?(@.id==8)][0]","value":null})"),
              settings + R"({"path":"$.sessions.sources[?(@.id==8)][0]","value":null} +sender)" + "\n");
    EXPECT_EQ(dev->source_ids(), (ids{3, 9}));
    EXPECT_EQ(dev->sink_ids(), (ids{8}));
}

TEST_F(Configure, SinksByIdFilter) {
    auto s5 = dev->add_sink(5);
    auto s6 = dev->add_sink(6);
    const std::string empty = R"({"path":"","value":{}})";
    test::syslog_capture log;

    struct row {
        std::string message;
        std::size_t s5_messages;  // how many s5 has received after the row
        std::size_t s6_empty;     // empty messages s6 has received after the row
    } rows[] = {
        {R"({"path":"$.sessions.sinks[?(@.id==5)][0]","value":{"name":"A"}})", 1, 1},
        {R"({"path":"$.sessions.sinks[?(@.id==5)][0].streams[0]","value":{"map":[0]}})", 2, 2},
    };
    for (auto& r : rows) {
        EXPECT_EQ(apply(r.message), "") << r.message;
        EXPECT_EQ(s5->record.messages.size(), r.s5_messages) << r.message;
        EXPECT_EQ(std::size_t(s6->record.empty_messages()), r.s6_empty) << r.message;
    }
    // A single key below the sink, other suffixes and filters name nothing; an unknown sink
    // is not there: refused, nothing applied.
    for (const char* m : {R"({"path":"$.sessions.sinks[?(@.id==5)][0].source","value":"x"})",
                          R"({"path":"$.sessions.sinks[?(@.id==5)][0].streams[1]","value":{}})",
                          R"({"path":"$.sessions.sinks[?(@.id== 5)][0]","value":{}})",
                          R"({"path":"$.sessions.sinks[5]","value":{}})", R"({"path":"$.sessions.sinks","value":{}})",
                          R"({"path":"$.sessions.sinks[?(@.id==7)][0]","value":{}})",
                          R"({"path":"$.sessions.sinks[?(@.id==7)][0]","value":null})"}) {
        EXPECT_THROW(dev->configure_text(m), device::refused) << m;
        EXPECT_EQ(published(), "") << m;
        EXPECT_EQ(s5->record.messages.size(), 2u) << m;
        EXPECT_EQ(s6->record.empty_messages(), 2) << m;
    }
    EXPECT_NE(log.text().find("Sink not found: session_id = 7"), std::string::npos);
    EXPECT_EQ(log.text().find("session_id = 7\n", log.text().find("session_id = 7") + 1), std::string::npos)
        << "deleting an unknown sink is answered, not logged";
    EXPECT_THROW(dev->configure_text(R"({"path":"$.sessions.sinks[?(@.id==7)][0]","value":null})"), device::not_found);
    EXPECT_EQ(dev->sink_ids(), (ids{5, 6}));

    // Create: everyone, the sender too, learns the new sink; the others get the empty message.
    test::test_device::set_id_counter(6);
    EXPECT_EQ(apply(R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"name":"In"}})"),
              settings + R"({"path":"$.sessions.sinks","value":[{"id":7,"name":"In"}]} +sender)" + "\n");
    EXPECT_EQ(dev->sink(7)->record.messages,
              std::vector<std::string>{R"({"path":"$.sessions.sinks","value":{"name":"In"}})"});
    EXPECT_EQ(s5->record.empty_messages(), 1);
    EXPECT_EQ(s6->record.empty_messages(), 3);

    // A message without "value" deletes.
    EXPECT_EQ(apply(R"({"path":"$.sessions.sinks[?(@.id==7)][0]"})"),
              settings + R"({"path":"$.sessions.sinks[?(@.id==7)][0]","value":null} +sender)" + "\n");
    EXPECT_EQ(dev->sink_ids(), (ids{5, 6}));

    // An existing sink that throws: the error reaches the caller.
    s5->throw_on_configure = true;
    EXPECT_THROW(dev->configure_text(R"({"path":"$.sessions.sinks[?(@.id==5)][0]","value":{}})"), std::runtime_error);
}

TEST_F(Configure, SinkCreatedWithAFixedId) {
    test::syslog_capture log;
    dev->add_source(12);
    struct row {
        const char* value;
        ids sinks_after;
        std::uint32_t counter_after;
    } rows[] = {
        // 12 is a source's: automatic id.
        {R"({"fixed_id":12})", {1}, 1},
        {R"({"fixed_id":20})", {1, 20}, 20},
        {R"({"fixed_id":3})", {1, 3, 20}, 20},
    };
    for (auto& r : rows) {
        dev->configure_text(std::string(R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":)") + r.value + "}");
        EXPECT_EQ(dev->sink_ids(), r.sinks_after) << r.value;
        EXPECT_EQ(test::test_device::id_counter(), r.counter_after) << r.value;
    }
    // A sink has it already: refused and logged.
    EXPECT_THROW(dev->configure_text(R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"fixed_id":20}})"),
                 device::refused);
    EXPECT_NE(log.text().find("provided fixed_id(20) is already used; sink creation ignored"), std::string::npos);

    // 0 (null) would make no session: refused like the other values that are no id.
    // The id space ends at 2^32-2: the last value is no session's.
    for (const char* bad : {"null", "0", R"("12")", "-1", "1.5", "true", "4294967295", "4294967296"}) {
        EXPECT_THROW(dev->configure_text(std::string(R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"fixed_id":)") +
                                         bad + "}}"),
                     std::runtime_error)
            << bad;
    }
    EXPECT_EQ(dev->sink_ids(), (ids{1, 3, 20}));
}

// A sink whose creation message fails no longer stays hidden in the table: it is deleted,
// its removal published, and the error reaches the sender.
TEST_F(Configure, SinkWhoseCreationThrowsIsDeletedAndReported) {
    test::syslog_capture log;
    dev->add_sink(1);
    test::test_device::set_id_counter(1);
    dev->fail_next_creation = true;
    EXPECT_THROW(dev->configure_text(R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"name":"x"}})"),
                 std::runtime_error);
    EXPECT_EQ(dev->sink_ids(), (ids{1}));
    EXPECT_EQ(published(), settings + R"({"path":"$.sessions.sinks[?(@.id==2)][0]","value":null} +sender)" + "\n");
    EXPECT_NE(log.text().find("unable configure sink(2): test sink refuses -> sink deleted"), std::string::npos);
    EXPECT_EQ(dev->state_text().find("\"id\":2"), std::string::npos);
}

TEST_F(Configure, SourcePathsWinOverSinkPathsAndMalformedMessagesFailFirst) {
    EXPECT_THROW(dev->configure_text(R"({"value":true})"), std::runtime_error);
    EXPECT_THROW(dev->configure_text(R"({"path":5,"value":true})"), std::runtime_error);
    EXPECT_THROW(dev->configure_text(R"({"path":"$.sessions.sinks[?(@.id==4294967296)][0]","value":null})"),
                 std::out_of_range);
    EXPECT_EQ(published(), "");
    // An empty path reaches nothing: refused.
    EXPECT_THROW(dev->configure_text(R"({"path":"","value":{"identity":{"name":"X"}}})"), device::refused);
    EXPECT_EQ(published(), "");
    EXPECT_EQ(dev->identity_name(), "Studio");
}

}  // namespace
