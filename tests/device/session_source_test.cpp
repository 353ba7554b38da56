// The source framework over real HTTP/RTSP servers and a fake DNS-SD client: multicast
// destinations, names and their registrations, configuration, the source document.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/support/source_fixture.h"
#include "device/value_checks.h"

namespace {

using test::source_fixture;

struct Sources : source_fixture {
    // The name the source's state shows as advertised ("(none)" without one).
    std::string advertised_name(std::uint32_t id) {
        const std::string text = dev->source_state_text(id);
        const auto at = text.find(R"("advertised_name":")");
        return at == std::string::npos ? std::string("(none)")
                                       : text.substr(at + 19, text.find('"', at + 19) - at - 19);
    }
};

TEST_F(Sources, MulticastDestinationsTakeTheSmallestFreeGroupOfThePort) {
    start();
    const std::uint32_t a = create(), b = create();
    EXPECT_EQ(address(a), "239.1.1.20");
    EXPECT_EQ(address(b), "239.2.1.20");
    dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==)" + std::to_string(a) + R"()][0]","value":null})");
    const std::uint32_t c = create();
    EXPECT_EQ(address(c), "239.1.1.20");
}

TEST_F(Sources, OnlyOtherSourcesGroupsOfTheSameLowOctetsCount) {
    start();
    struct row {
        std::vector<std::string> others;  // user-defined destinations of other sources
        std::string expected;
    };
    const std::vector<row> rows = {
        {{"239.5.1.20"}, "239.1.1.20"},
        {{"239.1.1.20", "239.2.1.20", "239.5.1.20"}, "239.3.1.20"},
        {{"239.1.1.20", "239.200.1.20"}, "239.2.1.20"},  // 200 lies beyond 127
        {{"239.1.1.20", "224.2.1.20"}, "239.2.1.20"},    // not 239.x
        {{"239.1.1.20", "239.2.9.9"}, "239.2.1.20"},     // other c.d
        {{"239.1.1.20", "239.0.1.20"}, "239.2.1.20"},    // x = 0 marks nothing
        {{"239.1.1.20", "239.2.1.20:5004"}, "239.3.1.20"},  // written with its port, still its group
    };
    for (auto& r : rows) {
        for (auto id : dev->source_ids())
            dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==)" + std::to_string(id) + R"()][0]","value":null})");
        for (auto& o : r.others) create(R"({"address":")" + o + R"("})");
        const std::uint32_t probe = create();
        EXPECT_EQ(address(probe), r.expected) << r.others.size() << " " << r.others.back();
    }
}

// With every group used, a source that needs one would never stream: it is refused, saying
// that an address may be given, and nothing of it stays; one given an address is made.
TEST_F(Sources, AllGroupsUsedRefuseASourceThatNeedsOne) {
    start();
    for (int n = 1; n <= 127; ++n) create(R"({"address":"239.)" + std::to_string(n) + R"(.1.20"})");
    const auto before = dev->source_ids();
    try {
        create();
        ADD_FAILURE() << "a source without a group was made";
    } catch (const device::refused& e) {
        EXPECT_STREQ(e.what(), "no automatic multicast group is free on port 0 (all 127 are in use); "
                               "give the source an \"address\"");
    }
    EXPECT_EQ(dev->source_ids(), before);
    EXPECT_NE(create(R"({"address":"239.200.1.20"})"), 0u);
}

TEST_F(Sources, DefaultNameIsIdentityAndIdAndIsRegistered) {
    start();
    test::source_device::set_id_counter(2);
    const std::uint32_t id = create();
    ASSERT_EQ(id, 3u);
    EXPECT_EQ(name(id), "Studio_3");
    settle();
    EXPECT_EQ(published(), std::vector<std::string>{"Studio_3"});
    auto pubs = clients[0]->published();
    ASSERT_FALSE(pubs.empty());
    EXPECT_EQ(pubs.back().subtypes, std::vector<std::string>{"_ravenna_session"});
    EXPECT_EQ(pubs.back().port, server_port());
    std::string codec = read<std::string>([&] { return dev->fsource(id)->get_codec(); });
    EXPECT_EQ(codec, "L16");
    EXPECT_EQ(read<unsigned>([&] { return dev->fsource(id)->get_frame_size(); }), 128u);
}

TEST_F(Sources, ASourceHeldPastItsDeviceWithdrawsItsNameWithoutTheDevice) {
    start();
    const std::uint32_t id = create();
    settle();
    ASSERT_EQ(published().size(), 1u);
    auto held = read<std::shared_ptr<test::framework_source>>([&] { return dev->fsource(id); });
    ASSERT_TRUE(held);
    dev.reset();   // the device and its mutex go first
    held.reset();  // nothing of the freed device may be touched now
    settle();
    EXPECT_TRUE(published().empty());
}

// A name outcome that reaches the loop after the device ended, its source still held
// (under ASan a touch of the freed device mutex fails the test).
TEST_F(Sources, ANameOutcomeAfterItsDevicesEndLeavesTheSourceAlone) {
    start(1, 1);
    const std::uint32_t id = create();
    auto held = read<std::shared_ptr<test::framework_source>>([&] { return dev->fsource(id); });
    ASSERT_TRUE(held);
    // The one loop thread waits while the outcome is queued and the device goes.
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    auto waiting = std::make_shared<std::promise<void>>();
    std::future<void> loop_waits = waiting->get_future();
    boost::asio::post(*pool->io_service_, [released, waiting] {
        waiting->set_value();
        released.wait_for(std::chrono::seconds(20));
    });
    ASSERT_EQ(loop_waits.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==)" + std::to_string(id) +
                        R"()][0]","value":{"name":"Renamed"}})");
    clients[0]->on_event_thread([] {});  // the outcome is posted behind the waiting task
    dev.reset();
    go.set_value();
    settle();
    held.reset();
    settle();
    EXPECT_TRUE(published().empty());
}

TEST_F(Sources, ATakenDefaultNameLeavesTheSourceUnnamed) {
    start();
    const std::uint32_t first = create(R"({"name":"Studio_2"})");
    ASSERT_EQ(name(first), "Studio_2");
    const std::uint32_t second = create();
    ASSERT_EQ(second, 2u);
    EXPECT_EQ(name(second), "");
    EXPECT_NE(logs.text().find("Could not register session name (session name already exists)"), std::string::npos);
}

TEST_F(Sources, RenameWithdrawsTheOldNameAndTakenNamesAreRefused) {
    start();
    const std::uint32_t a = create(R"({"name":"A"})"), b = create(R"({"name":"B"})");
    settle();
    configure(a, "", R"({"name":"C"})");
    settle();
    auto live = published();
    std::sort(live.begin(), live.end());
    EXPECT_EQ(live, (std::vector<std::string>{"B", "C"}));
    // The name of another source: refused before anything changes, the registration too.
    EXPECT_THROW(configure(a, "", R"({"name":"B"})"), device::refused);
    settle();
    EXPECT_EQ(name(a), "C");
    live = published();
    std::sort(live.begin(), live.end());
    EXPECT_EQ(live, (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(name(b), "B");
}

// A name another host holds is never taken from the user: the source keeps it (the name
// the state, the SDP and a save carry), DNS-SD carries the alternative meanwhile, and the
// state shows both until the name is free again.
TEST_F(Sources, ATakenNameIsKeptAndTheStateShowsTheAlternativeAdvertisedForIt) {
    start(1, 1);
    const std::uint32_t id = create(R"({"name":"A"})");
    const auto advertised = [&] { return advertised_name(id); };
    EXPECT_EQ(advertised(), "A");
    clients[0]->take("B", "_rtsp._tcp", "B #2");
    clients[0]->take("Studio_1", "_rtsp._tcp", "Studio_1 #2");
    const int before = dev->fsource(id)->publishes.load();
    for (const char* renamed : {R"({"name":"B"})", R"({"enabled":false})", R"({"enabled":true})"}) {
        SCOPED_TRACE(renamed);
        configure(id, "", renamed);
        EXPECT_EQ(name(id), "B");
        const bool enabled = std::string(renamed).find("false") == std::string::npos;
        EXPECT_EQ(advertised(), enabled ? "B #2" : "");
        EXPECT_EQ(published(), enabled ? std::vector<std::string>{"B"} : std::vector<std::string>{});
    }
    EXPECT_NE(read<std::string>([&] { return dev->fsource(id)->get_sdp(0, false); }).find("\r\ns=B\r\n"),
              std::string::npos);
    EXPECT_GT(dev->fsource(id)->publishes.load(), before) << "the state is published for the alternative";
    // The other host left: the own name is advertised again, and the state says so.
    clients[0]->free("B", "_rtsp._tcp");
    settle();
    EXPECT_EQ(name(id), "B");
    EXPECT_EQ(advertised(), "B");
    // A new source whose default name is taken keeps it as well.
    const std::uint32_t other = create();
    EXPECT_EQ(name(other), "Studio_" + std::to_string(other));
}

// While a set-up holds the device mutex (waiting for the driver), a name's DNS-SD outcome
// waits for it on the device's work loop: the event loop (one thread here) serves on, and
// the state shows the outcome once the mutex is free.
TEST_F(Sources, ANameOutcomeWaitsForTheDeviceOffTheEventLoop) {
    start(1, 1);
    httprtsp::io_service_helper work_loop(1);
    dev->use_work_loop(work_loop.io_service_);
    clients[0]->take("B", "_rtsp._tcp", "B #2");
    const std::uint32_t id = create(R"({"name":"B"})");
    const auto advertised = [&] { return advertised_name(id); };
    ASSERT_TRUE(wait_for([&] { return advertised() == "B #2"; })) << advertised();
    {
        boost::unique_lock held(dev->device_mutex());
        clients[0]->free("B", "_rtsp._tcp");  // the outcome is posted when this returns
        std::promise<void> ran;
        boost::asio::post(*pool->io_service_, [&ran] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the event loop waited for the device mutex";
    }
    EXPECT_TRUE(wait_for([&] { return advertised() == "B"; })) << advertised();
}

// On both ports the second port's registration has its own member, as its address has.
TEST_F(Sources, EachPortShowsTheNameItAdvertises) {
    start(2, 1);
    clients[1]->take("Two", "_rtsp._tcp", "Two #2");
    const std::uint32_t id = create(R"({"name":"Two","output_interfaces":2})");
    const std::string text = dev->source_state_text(id);
    EXPECT_NE(text.find(R"("state":{"code":)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("advertised_name":"Two","advertised_name_sec":"Two #2"})"), std::string::npos) << text;
    configure(id, "", R"({"output_interfaces":1})");
    EXPECT_NE(dev->source_state_text(id).find(R"("advertised_name":"Two #2"})"), std::string::npos)
        << dev->source_state_text(id);
}

TEST_F(Sources, ALateOutcomeOfAReplacedRegistrationChangesNothing) {
    start(1, 1);
    const std::uint32_t id = create(R"({"name":"A"})");
    settle();
    // B's outcome arrives only after the rename to C: it must not bring B back.
    clients[0]->script("B", "_rtsp._tcp", {});
    configure(id, "", R"({"name":"B"})");
    configure(id, "", R"({"name":"C"})");
    settle();
    EXPECT_EQ(name(id), "C");
    EXPECT_EQ(published(), std::vector<std::string>{"C"});
}

TEST_F(Sources, NamesWithControlCharactersAreRefusedAtConfiguration) {
    start();
    const std::uint32_t id = create(R"({"name":"Good"})");
    settle();
    for (const char* bad : {R"("Evil\r\nX-Injected: 1")", R"("Tab\there")", R"("Del\u007f")"}) {
        EXPECT_THROW(configure(id, "", std::string(R"({"name":)") + bad + "}"), device::refused);
        settle();
        EXPECT_EQ(name(id), "Good") << bad;
        EXPECT_EQ(published(), std::vector<std::string>{"Good"}) << bad;
    }
    // A creation value with such a name makes no source.
    const auto before = dev->source_ids();
    EXPECT_THROW(dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":{"name":"X\nY"}})"),
                 device::refused);
    EXPECT_EQ(dev->source_ids(), before);
}

TEST_F(Sources, EnabledWithdrawsAndRenewsTheRegistration) {
    start();
    const std::uint32_t id = create(R"({"name":"A"})");
    settle();
    configure(id, "", R"({"enabled":false})");
    settle();
    EXPECT_TRUE(published().empty());
    EXPECT_NE(dev->source_state_text(id).find(R"("enabled":false)"), std::string::npos);
    configure(id, "", R"({"enabled":true})");
    settle();
    EXPECT_EQ(published(), std::vector<std::string>{"A"});
}

// A source in an error state is advertised nowhere and its description is not served; once
// it streams again it is advertised and served as before.
TEST_F(Sources, ASourceInAnErrorStateIsAdvertisedNowhereUntilItStreams) {
    start();
    const std::uint32_t id = create(R"({"name":"A"})");
    settle();
    ASSERT_EQ(published(), std::vector<std::string>{"A"});
    auto restart_in = [&](std::int32_t code) {
        read<int>([&] {
            auto s = dev->fsource(id);
            s->start_state = code;
            s->start();
            return 0;
        });
        settle();
    };
    auto status = [&](const std::string& request) {
        return peer("127.0.0.50")->exchange(request).start_line.substr(0, 12);
    };
    const std::string get = "GET /by-id/" + std::to_string(id) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string by_name = "GET /by-name/A HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string describe = "DESCRIBE rtsp://x/by-id/" + std::to_string(id) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    for (std::int32_t code : {-99, -100, -104}) {
        SCOPED_TRACE(code);
        restart_in(code);
        EXPECT_TRUE(published().empty());
        EXPECT_EQ(status(get), "HTTP/1.1 404");
        EXPECT_EQ(status(by_name), "HTTP/1.1 404");
        EXPECT_EQ(status(describe), "RTSP/1.0 404");
        restart_in(2);
        EXPECT_EQ(published(), std::vector<std::string>{"A"});
        EXPECT_EQ(status(get), "HTTP/1.1 200");
        EXPECT_EQ(status(describe), "RTSP/1.0 200");
    }
    // A rename meanwhile is kept, and not advertised either.
    restart_in(-100);
    configure(id, "", R"({"name":"B"})");
    settle();
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(name(id), "B");
    restart_in(1);  // validated, not an error: advertised as today
    EXPECT_EQ(published(), std::vector<std::string>{"B"});
}

// A switched-off source sends nothing and has no file to give over HTTP (GET and HEAD, by
// id and by name), as an error state has none; RTSP still describes it (without media), so
// that its receivers let go. Switched on again, it is served as before.
TEST_F(Sources, ASwitchedOffSourceHasNoDescriptionOverHttp) {
    start();
    const std::uint32_t id = create(R"({"name":"A"})");
    settle();
    auto set = [&](bool enabled, std::int32_t code) {
        read<int>([&] {
            dev->fsource(id)->start_state = code;
            return 0;
        });
        configure(id, "", std::string(R"({"enabled":)") + (enabled ? "true" : "false") + "}");
        read<int>([&] {
            auto s = dev->fsource(id);
            s->start();
            return 0;
        });
        settle();
    };
    auto status = [&](const std::string& request) {
        return peer("127.0.0.50")->exchange(request).start_line.substr(0, 12);
    };
    const std::string get = "GET /by-id/" + std::to_string(id) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // A HEAD answer has a length and no body: read to the end of a closed connection.
    auto head = [&] {
        auto p = peer("127.0.0.51");
        p->send("HEAD /by-id/" + std::to_string(id) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return p->read_to_eof() ? p->received().substr(0, 12) : std::string();
    };
    const std::string by_name = "GET /by-name/A HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string describe = "DESCRIBE rtsp://x/by-id/" + std::to_string(id) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    struct row {
        bool enabled;
        std::int32_t code;
        bool http;      // HTTP answers 200 (else 404)
        bool describe;  // RTSP DESCRIBE answers 200 (else 404)
    } rows[] = {
        {true, 2, true, true},   {false, 1, false, true}, {false, 2, false, true}, {true, 1, true, true},
        {true, -99, false, false}, {false, -99, false, false}, {true, 2, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.enabled ? "on" : "off") + ", code " + std::to_string(r.code));
        set(r.enabled, r.code);
        const std::string http = r.http ? "HTTP/1.1 200" : "HTTP/1.1 404";
        EXPECT_EQ(status(get), http);
        EXPECT_EQ(head(), http);
        EXPECT_EQ(status(by_name), http);
        EXPECT_EQ(status(describe), r.describe ? "RTSP/1.0 200" : "RTSP/1.0 404");
    }
}

TEST_F(Sources, CreationFormResetsTheStateOnlyForStreamKeys) {
    start();
    struct row {
        std::string value;
        bool reset;
    };
    const std::vector<row> rows = {
        {R"({"io":"in"})", true},
        {R"({"enabled":true})", true},
        {R"({"output_interfaces":0})", true},
        {R"({"map":[0,1]})", true},
        {R"({"auto_unicast_mode":false})", true},
        {R"({"codec":"L24"})", true},
        {R"({"name":"N"})", false},
        {R"({"address":"239.9.9.9"})", false},
        {R"({})", false},
    };
    for (auto& r : rows) {
        const std::uint32_t id = create();
        auto s = dev->fsource(id);
        const int starts_before = s->starts;
        device::Document doc(-1);
        doc.Parse(R"({"path":"$.sessions.sources","value":)" + r.value + "}");
        {
            boost::unique_lock lock(dev->device_mutex());
            s->configure(doc);
        }
        // The derived source starts again exactly when the framework set state 0.
        EXPECT_EQ(s->starts - starts_before, r.reset ? 1 : 0) << r.value;
        dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==)" + std::to_string(id) + R"()][0]","value":null})");
    }
}

TEST_F(Sources, StreamGroupReadsNullsAndNarrowsNumbers) {
    start();
    const std::uint32_t id = create();
    // Out of range: refused, nothing changed.
    EXPECT_THROW(configure(id, ".streams[0]", R"({"ttl":300,"payload_type":97,"dscp":34})"), device::refused);
    auto s = dev->fsource(id);
    EXPECT_EQ(read<int>([&] { return int(s->get_ttl()); }), 15);
    configure(id, ".streams[0]", R"({"ttl":44,"payload_type":97,"dscp":34})");
    EXPECT_EQ(read<int>([&] { return int(s->get_ttl()); }), 44);
    EXPECT_EQ(read<int>([&] { return int(s->get_payload_type()); }), 97);
    configure(id, ".streams[0]", R"({"ttl":null,"payload_type":null,"dscp":null})");
    EXPECT_EQ(read<int>([&] { return int(s->get_ttl()); }), 44);
    EXPECT_EQ(read<int>([&] { return int(s->get_payload_type()); }), 96);
    EXPECT_EQ(read<int>([&] { return int(s->get_dscp()); }), 46);
    // Wrong types are refused, the whole message with them.
    for (const char* bad : {R"({"ttl":"x","map":[3,4]})", R"({"payload_type":"y","map":[3,4]})",
                            R"({"frameSize":"z","map":[3,4]})", R"({"map":"no"})", R"({"map":[3,4.5]})"}) {
        EXPECT_THROW(configure(id, ".streams[0]", bad), device::refused) << bad;
        EXPECT_EQ(read<int>([&] { return int(s->get_ttl()); }), 44) << bad;
        EXPECT_TRUE(read<std::vector<int>>([&] { return s->channel_map(); }).empty()) << bad;
    }
    configure(id, ".streams[0]", R"({"map":[3,4]})");
    EXPECT_EQ(read<std::vector<int>>([&] { return s->channel_map(); }), (std::vector<int>{3, 4}));
    // A creation value takes the streams array of the source document; flat stream keys
    // are no member of it.
    const std::uint32_t other = create(R"({"streams":[{"ttl":98,"codec":"L24"}]})");
    EXPECT_EQ(read<int>([&] { return int(dev->fsource(other)->get_ttl()); }), 98);
    EXPECT_EQ(read<std::string>([&] { return dev->fsource(other)->get_codec(); }), "L24");
    EXPECT_THROW(dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":{"ttl":99}})"),
                 device::refused);
    // A user-defined address through the stream group.
    configure(id, ".streams[0]", R"({"address":"239.50.1.20"})");
    EXPECT_EQ(address(id), "239.50.1.20");
    EXPECT_TRUE(read<bool>([&] { return s->get_address_user_defined(0); }));
}

TEST_F(Sources, SourceDocumentHasItsMembersInOrder) {
    start();
    const std::uint32_t id = create(R"({"name":"Doc","io":"in1","map":[0,1]})");
    EXPECT_EQ(dev->source_state_text(id),
              R"({"id":1,"enabled":true,"output_interfaces":0,"name":"Doc","io":"in1",)"
              R"("state":{"code":2,"advertised_name":"Doc"},)"
              R"("streams":[{"address":"239.1.1.20","address_user_defined":false,"auto_unicast_mode":false,)"
              R"("codec":"L16","ttl":15,"payload_type":96,"dscp":46,"refclk_ptp_traceable":false,)"
              R"("frameSize":128,"map":[0,1]}]})");
}

TEST_F(Sources, TwoPortsCarryTheSecondAddressOnlyForBothPorts) {
    start(2);
    const std::uint32_t id = create(R"({"name":"Two"})");
    std::string text = dev->source_state_text(id);
    EXPECT_EQ(text.find("address_sec"), std::string::npos);
    configure(id, "", R"({"output_interfaces":2})");
    text = dev->source_state_text(id);
    EXPECT_NE(text.find(R"("address":"239.1.1.20","address_user_defined":false,)"
                        R"("address_sec":"239.1.2.21","address_user_defined_sec":false)"),
              std::string::npos)
        << text;
    settle();
    EXPECT_EQ(published(0), std::vector<std::string>{"Two"});
    EXPECT_EQ(published(1), std::vector<std::string>{"Two"});
    // Back to port 1 only: port 0 loses its destination and its registration.
    configure(id, "", R"({"output_interfaces":1})");
    settle();
    EXPECT_EQ(address(id, 0), "");
    EXPECT_EQ(address(id, 1), "239.1.2.21");
    EXPECT_TRUE(published(0).empty());
    EXPECT_EQ(published(1), std::vector<std::string>{"Two"});
}

TEST_F(Sources, SecondPortIsRefusedOnAOnePortDevice) {
    start();
    const std::uint32_t id = create();
    EXPECT_THROW(configure(id, "", R"({"output_interfaces":1})"), device::refused);
    EXPECT_NE(dev->source_state_text(id).find(R"("output_interfaces":0)"), std::string::npos);
}

}  // namespace
