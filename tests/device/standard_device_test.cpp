// The device core over the test device: session ids, the model's top level, the SAP flag,
// the name tables, publication and its suspension, deletion.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/value_checks.h"

#include "common/log_capture.h"
#include "device/standard_device.h"
#include "device/support/test_device.h"
#include "httprtsp/server.h"
#include "sap/services.h"
#include "sdp/session_description.h"
#include "tools/resolver.h"

namespace {

using ids = std::vector<std::uint32_t>;
// The largest 32-bit id plays two parts in these tests. Passed as the requested id it means
// "choose one automatically", and set as the counter it makes the next automatic id wrap round to
// 1.
constexpr std::uint32_t last = 0xFFFFFFFF;

// Renders each publication as one line, with " +sender" appended when the client that caused it is
// addressed too. Nothing published gives an empty string, so comparing with "" proves silence, and
// comparing with several lines also checks their order.
std::string texts(const std::vector<test::publication>& published) {
    std::string out;
    for (auto& p : published) out += p.channel + " " + p.text + (p.to_sender ? " +sender" : "") + "\n";
    return out;
}

// The id counter is static and so outlives a single device. gtest constructs the fixture, and with
// it dev, before SetUp runs, so each test starts at counter 0 and its first automatic id is 1.
struct Device : testing::Test {
    void SetUp() override { test::test_device::set_id_counter(0); }
    std::shared_ptr<test::test_device> dev = std::make_shared<test::test_device>();
};

// Covers the choice between a requested and an automatic id. An automatic id is the first one
// after the counter that neither table holds, with 0 skipped on the wrap. With the counter at the
// last id, sinks 1 and 3 and sources 2 and 4, the search passes 1 to 4 and returns 5.
TEST_F(Device, SessionIdsSkipZeroWrapAndStepOverTakenOnes) {
    struct row {
        const char* what;
        std::uint32_t counter;
        ids sinks, sources;
        std::uint32_t requested;
        // The two differ when a granted id lies below the counter. Requesting 2 with the counter
        // at 10 returns 2 and leaves 10, so later automatic ids do not fall back into a range
        // already handed out.
        std::uint32_t expected, counter_after;
    } rows[] = {
        {"first id", 0, {}, {}, last, 1, 1},
        {"after the last id comes 1", last, {}, {}, last, 1, 1},
        {"the last id is handed out like any other", last - 1, {}, {}, last, last, last},
        {"wrap steps over taken ids of both tables", last, {1, 3}, {2, 4}, last, 5, 5},
        {"dense run below the wrap, then above it",
         last - 4,
         {last - 3, last - 1, 1, 2},
         {last - 2, last, 3},
         last,
         4,
         4},
        {"taken ids above the counter", 5, {6, 7}, {8}, last, 9, 9},
        {"a free requested id is granted and raises the counter", 3, {}, {}, 12, 12, 12},
        {"a smaller free requested id leaves the counter", 10, {}, {}, 2, 2, 10},
        {"requested id of a source: automatic", 3, {}, {12}, 12, 4, 4},
        {"requested id of a sink: automatic", 3, {12}, {}, 12, 4, 4},
        {"requested last id means automatic", 3, {}, {}, last, 4, 4},
        {"requested 0 is granted as 0 (no session)", 3, {}, {}, 0, 0, 3},
    };
    for (auto& r : rows) {
        auto d = std::make_shared<test::test_device>();
        for (auto id : r.sinks) d->add_sink(id);
        for (auto id : r.sources) d->add_source(id);
        // Set after the tables are filled, so that the row's counter value holds whatever adding
        // the sessions did to it.
        test::test_device::set_id_counter(r.counter);
        EXPECT_EQ(d->get_valid_id(r.requested), r.expected) << r.what;
        EXPECT_EQ(test::test_device::id_counter(), r.counter_after) << r.what;
    }
}

// Exercises the search on its own, with the number of used ids passed in rather than a table of
// four billion sessions. The predicate reports every id as free, so a result of 0 can come from
// that number alone.
TEST(SessionIds, NoneLeftGivesZeroAndKeepsTheCounter) {
    auto nothing_taken = [](std::uint32_t) { return false; };
    struct row {
        std::uint64_t used;
        // The limit lies between the first two rows: with 0xFFFFFFFD ids in use the search still
        // goes from 7 to 8, from 0xFFFFFFFE on it gives 0.
        std::uint32_t expected;
    } rows[] = {{0xFFFFFFFDull, 8}, {0xFFFFFFFEull, 0}, {0xFFFFFFFFull, 0}};
    for (auto& r : rows) {
        std::uint32_t counter = 7;
        EXPECT_EQ(device::session_ids::next(counter, r.used, nothing_taken), r.expected) << r.used;
        // A failed search must leave the counter at 7; otherwise the next attempt would start from
        // a different place.
        EXPECT_EQ(counter, r.expected ? r.expected : 7u);
    }
}

// Traces the counter through mixed calls: 0 gives 1, then 2 is held by a sink and 3 follows, then
// the granted request for 20 raises the counter so that the next automatic id is 21.
TEST_F(Device, AutomaticIdsFollowEachOther) {
    EXPECT_EQ(dev->next_id(), 1u);
    dev->add_sink(2);
    EXPECT_EQ(dev->next_id(), 3u);
    EXPECT_EQ(dev->get_valid_id(20), 20u);
    EXPECT_EQ(dev->next_id(), 21u);
}

// Compares the serialized text and not parsed values, so the order of the members is checked along
// with their contents.
TEST_F(Device, StateTopLevelIsExact) {
    dev->set_identity_name("Studio");
    dev->set_ios(R"([{"id":"io0","ins":[],"outs":[]}])");
    // The sessions part of a device without sessions: both lists are present though empty, and
    // both options show their defaults.
    const std::string empty_sessions =
        R"("sessions":{"sources":[],"sinks":[],"capabilities":{"manual":true,"auto_unicast":true,"SAP":false,)"
        R"("mDNS-RTSP":true,"NMOS":true,"SIP":false},"sinks_safety_playout_delay_at_1FS":0,"sinks_SSM":false})";
    EXPECT_EQ(dev->state_text(), R"({"identity":{"name":"Studio"},"ios":[{"id":"io0","ins":[],"outs":[]}],)"
                                 R"j("_buildnr":"zarn 2.0-0 (0)","network":{"PTP":{"domain":0}},)j" +
                                     empty_sessions + "}");

    // Sessions in ascending id order; options written after the capabilities.
    dev->add_sink(9);
    dev->add_sink(4);
    dev->add_source(7);
    dev->add_source(2);
    dev->set_nmos(false);
    // The request names sinks_SSM first, yet the state below has the playout delay first: the
    // order of the options comes from the writer, not from the request.
    dev->configure_text(R"({"path":"$.sessions","value":{"sinks_SSM":true,"sinks_safety_playout_delay_at_1FS":5}})");
    const std::string text = dev->state_text();
    // The closing braces at the end of this text matter: they show that the sessions object ends
    // with sinks_SSM and is itself the last member of the state.
    EXPECT_NE(text.find(R"("sessions":{"sources":[{"id":2,"name":"","state":{"code":0}},)"
                        R"({"id":7,"name":"","state":{"code":0}}],"sinks":[{"id":4,"name":""},{"id":9,"name":""}],)"
                        R"("capabilities":{"manual":true,"auto_unicast":true,"SAP":false,"mDNS-RTSP":true,)"
                        R"("NMOS":false,"SIP":false},"sinks_safety_playout_delay_at_1FS":5,"sinks_SSM":true}})"),
              std::string::npos)
        << text;
}

TEST_F(Device, StateReusesSessionsOfTheStateObjectAndRefillsItsLists) {
    // A state object may already carry "sessions": it is reused, its lists emptied first.
    device::Document doc(-1);
    // Each seeded member meets a different fate. "extra" survives, the old sink entry is dropped
    // while its list stays in place, and the old capabilities object gives way to the current one.
    doc.Parse(R"({"sessions":{"extra":1,"sinks":[{"old":1}],"capabilities":{"old":true}}})");
    dev->add_sink(1);
    dev->store_state(doc, doc.GetAllocator());
    // Members that were already there keep their positions, and missing ones are appended. That is
    // why "sources" comes after "capabilities" here, unlike in a state written from scratch.
    EXPECT_EQ(rapidjson::ConstValueRef(doc).ToString(),
              R"({"sessions":{"extra":1,"sinks":[{"id":1,"name":""}],"capabilities":{"manual":true,)"
              R"("auto_unicast":true,"SAP":false,"mDNS-RTSP":true,"NMOS":true,"SIP":false},"sources":[],)"
              R"j("sinks_safety_playout_delay_at_1FS":0,"sinks_SSM":false},"ios":[],"_buildnr":"zarn 2.0-0 (0)",)j"
              R"("network":{"PTP":{"domain":0}}})");
}

// The items registered here hold null pointers, so what counts is that a slot is occupied and not
// that a service works. Slot 1 alone does not do: browser at 1 and publisher at 0 leaves SAP off,
// both at 0 turns it on.
TEST(DeviceRegistry, SapFlagNeedsBrowserAndPublisherAtSlotZeroAndPortsCountServers) {
    using tools::resolver::manager;
    using tools::resolver::singleton_item;
    struct row {
        ids browser_slots, publisher_slots;
        bool expected;
    } rows[] = {
        {{}, {}, false}, {{0}, {}, false}, {{}, {0}, false}, {{1}, {0}, false}, {{0}, {1}, false}, {{0}, {0}, true},
        {{0, 1}, {0}, true},
    };
    for (auto& r : rows) {
        for (auto s : r.browser_slots)
            manager::set_item<sap::service_browser>(
                new singleton_item<sap::service_browser>(std::shared_ptr<sap::service_browser>()), s);
        for (auto s : r.publisher_slots)
            manager::set_item<sap::service_publisher>(
                new singleton_item<sap::service_publisher>(std::shared_ptr<sap::service_publisher>()), s);
        // The device is made after the slots are filled, so it finds the row's registrations
        // whether it looks at construction or later.
        auto d = std::make_shared<test::test_device>();
        EXPECT_EQ(d->sap_enabled(), r.expected) << r.browser_slots.size() << "/" << r.publisher_slots.size();
        EXPECT_NE(d->state_text().find(std::string(R"("SAP":)") + (r.expected ? "true" : "false")), std::string::npos);
        // The registry is shared by all devices, so each row has to clear it. The fourth row puts
        // a publisher in slot 0; if it stayed, the fifth row, with a browser in slot 0 and its
        // publisher in slot 1, would report SAP as enabled.
        manager::remove_item<sap::service_browser>();
        manager::remove_item<sap::service_publisher>();
    }

    // The number of interface ports follows the registered servers: none gives 0, slots 0 and 1
    // give 2.
    EXPECT_EQ(std::make_shared<test::test_device>()->number_of_if_ports(), 0u);
    for (unsigned slot : {0u, 1u})
        manager::set_item<httprtsp::server>(
            new singleton_item<httprtsp::server>(std::shared_ptr<httprtsp::server>()), slot);
    EXPECT_EQ(std::make_shared<test::test_device>()->number_of_if_ports(), 2u);
    manager::remove_item<httprtsp::server>();
}

// The text always has eight two-digit groups in upper-case hex. The value 0x0A becomes "0A" in the
// first group, which pins the zero padding, and 0xA000000000000000 becomes "A0" in the last, which
// pins the other end.
TEST(Network, GrandmasterIdIsWrittenLeastSignificantByteFirst) {
    struct row {
        std::uint64_t gmid;
        const char* text;
    } rows[] = {
        {0, "00-00-00-00-00-00-00-00"},
        {0x0011223344556677ull, "77-66-55-44-33-22-11-00"},
        {0x0123456789ABCDEFull, "EF-CD-AB-89-67-45-23-01"},
        {0xFFFFFFFFFFFFFFFFull, "FF-FF-FF-FF-FF-FF-FF-FF"},
        {0x0Aull, "0A-00-00-00-00-00-00-00"},
        {0xA000000000000000ull, "00-00-00-00-00-00-00-A0"},
    };
    for (auto& r : rows) EXPECT_EQ(device::standard_network::convert_PTP_GMID_to_string(r.gmid), r.text);
}

// These texts are the member names and channels that clients see, so changing one breaks the
// protocol even though the code still compiles. The tables spell them out a second time to catch
// that.
TEST(NameTables, FieldsAndChannels) {
    namespace f = device::fields;
    namespace c = device::channels;
    const std::pair<const char*, const char*> fields[] = {
        {f::path, "path"}, {f::io, "io"}, {f::data, "data"}, {f::command, "command"}, {f::query, "query"},
        {f::result, "result"}, {f::name, "name"}, {f::value, "value"}, {f::identity, "identity"},
        {f::network, "network"}, {f::hostname, "hostname"}, {f::ST2022_7_mode, "ST2022_7_mode"},
        {f::interfaces, "interfaces"}, {f::ifname, "ifname"}, {f::vlan_id, "vlan_id"}, {f::config, "config"},
        {f::link, "link"}, {f::address, "address"}, {f::address_user_defined, "address_user_defined"},
        {f::address_sec, "address_sec"}, {f::address_user_defined_sec, "address_user_defined_sec"},
        {f::auto_unicast_mode, "auto_unicast_mode"}, {f::netmask, "netmask"}, {f::gateway, "gateway"},
        {f::clock, "clock"}, {f::id, "id"}, {f::domain, "domain"}, {f::prio1, "prio1"}, {f::prio2, "prio2"},
        {f::announce, "announce"}, {f::sync, "sync"}, {f::state, "state"}, {f::master, "master"},
        {f::accuracy, "accuracy"}, {f::offset, "offset"}, {f::dscp, "dscp"},
        {f::refclk_ptp_traceable, "refclk_ptp_traceable"}, {f::ios, "ios"}, {f::ins, "ins"}, {f::outs, "outs"},
        {f::configured, "configured"}, {f::configuration, "configuration"}, {f::capabilities, "capabilities"},
        {f::sessions, "sessions"}, {f::sinks, "sinks"}, {f::source, "source"}, {f::manual_SDP, "manual_SDP"},
        {f::sources, "sources"}, {f::code, "code"}, {f::streams, "streams"}, {f::codec, "codec"},
        {f::enabled, "enabled"}, {f::ttl, "ttl"}, {f::payload_type, "payload_type"}, {f::delay, "delay"},
        {f::ignore_refclk_GMID, "ignore_refclk_GMID"}, {f::stats, "stats"}, {f::map, "map"}, {f::sdp, "sdp"},
        {f::payload, "payload"}, {f::origin, "origin"}, {f::port, "port"},
        // The fourteen whose text differs from the name.
        {f::slave_only, "slaveOnly"}, {f::delay_mechanism, "delayMechanism"}, {f::clazz, "class"},
        {f::seconds, "sec"}, {f::nanos, "nsec"}, {f::sample_rate, "sampleRate"},
        {f::channel_count_cap, "channelCountCapture"}, {f::channel_count_play, "channelCountPlay"},
        {f::audio_block_size, "audioBlockSize"}, {f::output_ports, "output_interfaces"},
        {f::input_ports, "input_interfaces"}, {f::frame_size, "frameSize"}, {f::clock_domain, "clockDomain"},
        {f::channel_count, "channelCount"},
    };
    // Counts the rows of the table above, so a row lost while editing stops the build. When a
    // field is added, the table, this number and the one below change together.
    static_assert(sizeof fields / sizeof fields[0] == 76, "every field");
    // A set drops repeats, so its size falls below the number of rows if two fields share one
    // text. Comparing row by row would not notice that.
    std::set<std::string> distinct;
    for (auto& e : fields) {
        EXPECT_STREQ(e.first, e.second);
        distinct.insert(e.second);
    }
    EXPECT_EQ(distinct.size(), 76u);

    // Clients send requests to the channels under /service, which the device subscribes to when it
    // starts; those directly under /ravenna carry what it publishes.
    const std::pair<const char*, const char*> channels[] = {
        {c::settings_channel, "/ravenna/settings"},
        {c::query_channel, "/ravenna/query"},
        {c::status_channel, "/ravenna/status"},
        {c::meter_channel, "/ravenna/meter"},
        {c::monitoring_meters_channel, "/ravenna/monitoring_meters"},
        {c::logs_channel, "/ravenna/logs"},
        {c::service_settings_channel, "/service/ravenna/settings"},
        {c::service_commands_channel, "/service/ravenna/commands"},
        {c::service_query_channel, "/service/ravenna/query"},
    };
    static_assert(sizeof channels / sizeof channels[0] == 9, "every channel");
    for (auto& e : channels) EXPECT_STREQ(e.first, e.second);
}

// Runs each publishing action twice, first suspended and then not. The second run proves that the
// action does publish, without which the silence of the first would mean nothing.
TEST_F(Device, SuspendedPublicationReachesNoClientAndIsNotQueued) {
    auto& rec = *dev->recorder();
    dev->set_identity_name("Studio");
    dev->add_sink(3);
    dev->add_source(4);
    struct row {
        const char* what;
        std::function<void()> act;
        // The expected texts also fix who hears what. The echo of a plain setting leaves out the
        // sender, while deletion and creation include it. A creation is published under the path
        // of the whole list, with the new session in it, because the requested id 0 says nothing
        // about the id given.
        std::string published;  // when not suspended
    } rows[] = {
        {"publish_copy", [&] { dev->publish_copy("/x", device::Document(-1).SetObject(), false); },
         "/x {}\n"},
        {"publish", [&] {
             auto d = std::make_shared<device::Document>(-1);
             d->SetArray();
             dev->publish("/y", d, true);
         },
         "/y [] +sender\n"},
        {"configuration echo", [&] { dev->configure_text(R"({"path":"$.identity.name","value":"B"})"); },
         "/ravenna/settings {\"path\":\"$.identity.name\",\"value\":\"B\"}\n"},
        {"deletion", [&] { dev->configure_text(R"({"path":"$.sessions.sinks[?(@.id==3)][0]","value":null})"); },
         "/ravenna/settings {\"path\":\"$.sessions.sinks[?(@.id==3)][0]\",\"value\":null} +sender\n"},
        {"creation", [&] { dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":{}})"); },
         "/ravenna/settings {\"path\":\"$.sessions.sources\",\"value\":[{\"id\":5,\"name\":\"\",\"state\":{\"code\":0}}]} +sender\n"},
    };
    for (auto& r : rows) {
        // The suspended run has to come first: a publication that had been held back would then
        // turn up in one of the two comparisons that follow.
        for (bool suspended : {true, false}) {
            SCOPED_TRACE(std::string(r.what) + (suspended ? " suspended" : ""));
            if (suspended) dev->raise_publish_suspension();
            r.act();
            if (suspended) {
                // The suspension is lowered before the recorder is read, so a queue that was
                // flushed at this moment would be seen as well.
                dev->lower_publish_suspension();
                EXPECT_EQ(texts(rec.take()), "");
                // Undo what the suspended run did, so that the second run repeats it.
                if (std::string(r.what) == "deletion") dev->add_sink(3);
                if (std::string(r.what) == "creation") {
                    dev->delete_session_source(5);
                    // Deleting source 5 publishes a message of its own, which is discarded here so
                    // that it does not mix with the text expected from the second run.
                    rec.take();
                    // The suspended creation moved the counter on to 5. Put back to 4, it lets the
                    // second run create id 5 again, as the row expects, and not 6.
                    test::test_device::set_id_counter(4);
                }
            } else {
                EXPECT_EQ(texts(rec.take()), r.published);
            }
        }
    }
    // Each raise was paired with a lower, so the count is back at zero.
    EXPECT_EQ(dev->publish_suspend_count(), 0);
}

TEST_F(Device, DocumentsCarryTheirDiagnosticAllocatorIds) {
    EXPECT_EQ(dev->state_allocator_id(), 0xCCCC);
    EXPECT_EQ(dev->ios_allocator_id(), 0x101010);
    // The document handed over is made with the id -1, but the recorded one carries 0xC000001, so
    // what is published is a copy in a document of its own.
    dev->publish_copy("/x", device::Document(-1).SetObject(), false);
    auto published = dev->recorder()->take();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].allocator_id, 0xC000001);
}

// The guard raises the count when it is made and lowers it in its destructor, which also runs
// while an exception unwinds the block. A count left raised would keep the device silent for good.
TEST_F(Device, ScopedSuspensionIsLoweredOnException) {
    try {
        device::standard_device_base::publish_suspension s(*dev);
        EXPECT_EQ(dev->publish_suspend_count(), 1);
        throw std::runtime_error("bulk change failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(dev->publish_suspend_count(), 0);
}

TEST_F(Device, DeletionStopsRemovesAndPublishesToEveryoneAndUnknownIdsDoNothing) {
    // Holding on to the two sessions keeps their records readable after the device has dropped
    // them from its tables.
    auto sink = dev->add_sink(6);
    auto source = dev->add_source(7);
    {
        // The caller already holds the device mutex here, so deletion must work on a thread that
        // owns it.
        boost::lock_guard lock(dev->device_mutex());
        dev->delete_session_sink(6);
        dev->delete_session_source(7);
        dev->delete_session_sink(7);  // a source's id in the sink table: unknown
        dev->delete_session_source(99);
    }
    EXPECT_EQ(sink->record.stops, 1);
    EXPECT_EQ(source->record.stops, 1);
    EXPECT_EQ(dev->sink_ids(), ids{});
    EXPECT_EQ(dev->source_ids(), ids{});
    // Exactly two messages in the order of the calls: the two deletions with unknown ids add
    // nothing.
    EXPECT_EQ(texts(dev->recorder()->take()),
              "/ravenna/settings {\"path\":\"$.sessions.sinks[?(@.id==6)][0]\",\"value\":null} +sender\n"
              "/ravenna/settings {\"path\":\"$.sessions.sources[?(@.id==7)][0]\",\"value\":null} +sender\n");
}

// A sink following a source of this device that is deleted is given the source's description
// without media (what a sink of another device is sent when the source stops), whatever way
// it follows it; a manual or stored description, another source's stream, or another
// device's source of the same session id are left as they are.
TEST(DeviceDeletion, SinksFollowingADeletedOwnSourceAreStopped) {
    using tools::resolver::manager;
    using tools::resolver::singleton_item;
    for (unsigned slot : {0u, 1u})
        manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(std::shared_ptr<httprtsp::server>()),
                                            slot);
    // An ASSERT that fails returns from the test at once, so the servers are removed by a
    // destructor. Being declared before the device, it runs after the device and the sinks are
    // gone.
    struct cleanup {
        ~cleanup() { manager::remove_item<httprtsp::server>(); }
    } remove_servers;
    // This test does not use the fixture, so it resets the shared counter itself.
    test::test_device::set_id_counter(0);
    auto dev = std::make_shared<test::test_device>();
    ASSERT_EQ(dev->number_of_if_ports(), 2u);
    auto seven = dev->add_source(7);
    auto eight = dev->add_source(8);
    seven->set_name("Seven");
    eight->set_name("Eight");
    // The description of source 7 on port p as another device would fetch it.
    auto description = [](const test::test_source& source, unsigned port, const std::string& address = "") {
        std::string text = source.get_sdp(port, false);
        if (!address.empty()) {
            // Port p has the address 192.168.0.(p+1), so port 0 is 192.168.0.1. Replacing its
            // first occurrence yields a description that still has session id 7 but belongs to
            // another device.
            const std::string own = "192.168.0." + std::to_string(port + 1);
            text.replace(text.find(own), own.size(), address);
        }
        return sdp::session_description::parse(text);
    };
    struct row {
        std::string source;
        std::shared_ptr<sdp::session_description> plays;  // null: none yet
        unsigned port;
        bool stopped;
    };
    // To be stopped, a sink needs both a source text that follows a session and a playing
    // description that comes from the deleted source. The manual and file rows fail on the first
    // condition, the foreign address and the null description on the second, although their names
    // match.
    const std::vector<row> rows = {
        {"sap://Seven", description(*seven, 0), 0, true},
        {"ravenna_session:Seven", description(*seven, 1), 1, true},
        {"rtsp://192.168.0.1:9090/by-name/Seven", description(*seven, 0), 0, true},
        {"http://192.168.0.1:9090/by-id/7", description(*seven, 0), 0, true},
        {"manual://Seven", description(*seven, 0), 0, false},
        {"file://seven.sdp", description(*seven, 0), 0, false},
        {"sap://Eight", description(*eight, 0), 0, false},
        // Session id 7 of another device.
        {"sap://Seven", description(*seven, 0, "192.168.9.9"), 0, false},
        {"sap://Seven", nullptr, 0, false},
    };
    std::vector<std::shared_ptr<test::test_sink>> sinks;
    {
        boost::lock_guard lock(dev->device_mutex());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Ids count up from 20, so the log line of a sink leads back to its row: sink 23 is
            // the by-id one.
            auto sink = dev->add_sink(std::uint32_t(20 + i));
            sink->source(rows[i].source);
            if (rows[i].plays) sink->connect(rows[i].port, rows[i].plays);
            sinks.push_back(sink);
        }
    }
    // Connecting may already have started a sink, so the starts are noted first and the deletion
    // is judged by the difference.
    std::vector<int> starts;
    for (const auto& sink : sinks) starts.push_back(sink->record.starts);
    test::syslog_capture logs;
    {
        boost::lock_guard lock(dev->device_mutex());
        dev->delete_session_source(7);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].source + " " + std::to_string(i));
        const auto& sink = sinks[i];
        // A sink is stopped by being started once more with a description that has no media, so it
        // is the start count that rises by one.
        EXPECT_EQ(sink->record.starts, starts[i] + (rows[i].stopped ? 1 : 0));
        EXPECT_EQ(sink->get_source(), rows[i].source);
        if (rows[i].stopped) {
            ASSERT_NE(sink->sdp(), nullptr);
            EXPECT_TRUE(sink->sdp()->media.empty());
            EXPECT_EQ(sink->input_ports(), device::EInputPorts(rows[i].port));
            EXPECT_NE(logs.text().find("sink " + std::to_string(20 + i) + ": its source " + rows[i].source +
                                       " was deleted -> stopped"),
                      std::string::npos)
                << logs.text();
        } else {
            // Compares pointers: an unaffected sink still holds the very same description object,
            // or null if it never had one.
            EXPECT_EQ(sink->sdp(), rows[i].plays);
        }
    }
    EXPECT_EQ(dev->source_ids(), ids{8});
}

// Lookup by name is case-sensitive and returns the lowest id among equals. Sources 9 and 3 are
// both unnamed, so the empty name finds 3 although it was added later.
TEST_F(Device, SourcesAreFoundByExactNameInIdOrderAndAnnounceInIdOrder) {
    dev->add_source(9);
    dev->add_source(3);
    // Places the counter at 9 so that the two sources created below get 10 and 11. The refused one
    // in between leaves no gap.
    test::test_device::set_id_counter(9);
    dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":{"name":"A"}})");  // id 10
    // A second source of that name is refused: no id spent, nothing made.
    EXPECT_THROW(dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":{"name":"A"}})"),
                 device::refused);
    dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":{"name":"B"}})");  // id 11
    EXPECT_EQ(dev->session_source("A"), std::shared_ptr<device::standard_session_source>(dev->source(10)));
    EXPECT_EQ(dev->session_source("a"), nullptr);
    EXPECT_EQ(dev->session_source(""), std::shared_ptr<device::standard_session_source>(dev->source(3)));

    dev->publish_sdps();
    for (std::uint32_t id : {3u, 9u, 10u, 11u}) EXPECT_EQ(dev->source(id)->published_sdps.size(), 1u) << id;
    EXPECT_NE(dev->source(11)->published_sdps[0].find("o=- 11 0 IN IP4"), std::string::npos);
}

TEST_F(Device, SubscribesItsRequestChannelsAndHandsSettingsToConfigure) {
    dev->init_start();
    EXPECT_TRUE(dev->subscribed("/service/ravenna/settings"));
    EXPECT_TRUE(dev->subscribed("/service/ravenna/commands"));
    EXPECT_TRUE(dev->subscribed("/service/ravenna/query"));
    EXPECT_FALSE(dev->subscribed("/ravenna/settings"));

    auto client = std::make_shared<test::recording_client>();
    device::Document m(-1);
    // Goes the whole way from a client's message to a changed option, which shows that the
    // settings channel ends in the configure step.
    m.Parse(R"({"channel":"/service/ravenna/settings","data":{"path":"$.sessions.sinks_SSM","value":true}})");
    dev->handle_message(client, m);
    EXPECT_TRUE(dev->sinks_SSM());
    // The same path with the opposite value on a channel the device does not serve. The option
    // staying true shows that the message had no effect.
    m.Parse(R"({"channel":"/service/other","data":{"path":"$.sessions.sinks_SSM","value":false}})");
    dev->handle_message(client, m);
    EXPECT_TRUE(dev->sinks_SSM());
}

TEST_F(Device, DestroyDataEmptiesBothTables) {
    // The pointer returned by add_sink is a temporary, so the device's side holds the sink from
    // here on. The weak pointer expiring later proves that no reference outlived destroy_data.
    std::weak_ptr<test::test_sink> sink = dev->add_sink(1);
    dev->add_source(2);
    dev->destroy_data();
    EXPECT_EQ(dev->sink_ids(), ids{});
    EXPECT_EQ(dev->source_ids(), ids{});
    EXPECT_TRUE(sink.expired());
}

}  // namespace
