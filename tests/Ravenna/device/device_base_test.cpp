// The device layer core over the test device: bridges and their factory, start-up and
// tear-down order, the ios document and its freeze, the sample-rate sequence, publication
// while suspended, the exception-safe bulk changes, the timer tick, the PTP group, the
// SSRC generator and the host information.
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/device_base.h"
#include "Ravenna/device/support/recording_bridge.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "common/log_capture.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

namespace {

using strings = std::vector<std::string>;
using tools::resolver::manager;
using tools::resolver::singleton_item;

// Channels and texts of what a recording handler received.
strings channels_of(const std::vector<test::publication>& published) {
    strings out;
    for (auto& p : published) out.push_back(p.channel);
    return out;
}

// rfind with start position 0 can match at index 0 alone, so this is a prefix test that does not
// search the rest of the text. A path such as "$.identity.name" fails it, because the closing
// quote must follow the "$" directly. An ios-only publication also has this prefix, so the test
// tells a root document from a member one, not a full state from a partial one.
bool is_whole_state(const std::string& text) { return text.rfind("{\"path\":\"$\",\"value\":{", 0) == 0; }

int whole_states(const std::vector<test::publication>& published) {
    int n = 0;
    // Each bool adds 0 or 1. The "sessions" condition is what leaves out the ios-only document of
    // update_ios, which has path "$" too but carries no sessions.
    for (auto& p : published) n += is_whole_state(p.text) && p.text.find("\"sessions\"") != std::string::npos;
    return n;
}

// The event loop of the registry at slot 0 (the membership object needs it), and the
// NMOS entry of the factory as a recording bridge.
struct Core : testing::Test {
    // The members are already built when this runs: the loop has its work object and dev exists. A
    // fixture that registers more objects afterwards has to make its device again if the device
    // should find them.
    void SetUp() override {
        // The work object keeps run() from returning while no handler is queued, so the thread
        // stays available for timers started much later in a test.
        runner = std::thread([this] { loop->run(); });
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop), 0);
        // Registered anew for each test because the factory keeps its entries between tests of one
        // process: BridgesExistOnlyWithTheFlagAndANonNullCreation leaves an "NMOS" function behind
        // that returns null.
        test::recording_bridge::register_as("NMOS");
        test::recording_bridge::created().clear();
    }
    void TearDown() override {
        // ReleasedWhileTickingStopsTheTimerFirst gives up the device itself, so dev can be null
        // here. Otherwise the timer and the bridges go first and the sessions second.
        if (dev) {
            dev->destroy_stop();
            dev->destroy_data();
        }
        // The device goes while the loop still runs: its destructor waits for a tick in progress,
        // and that tick is executed by the runner thread.
        dev.reset();
        work.reset();
        // stop() makes run() return even if handlers are still pending. The join has to follow
        // before the fixture is destroyed, since destroying a joinable std::thread terminates the
        // process.
        loop->stop();
        runner.join();
        // The registry outlives the fixture, so whatever a test put there is taken out again. The
        // last two entries are set by some tests only; the removal runs for the others as well.
        manager::remove_item<boost::asio::io_service>();
        manager::remove_item<CIGMP>();
        manager::remove_item<httprtsp::server>();
    }
    // init_data with the recording bridge as "NMOS"; the recorder cleared afterwards.
    std::shared_ptr<test::recording_bridge> start(bool nmos = true) {
        // The flag has to be set before init_data, which is where the bridges are created; setting
        // it later would not add one.
        dev->set_nmos(nmos);
        dev->init_data();
        auto bridge = test::recording_bridge::last_created();
        dev->recorder()->take();
        return bridge;
    }

    // Every device gets a recorder and a network of its own but shares the loop, so tests can
    // build several devices without mixing their publications.
    std::shared_ptr<test::rv_device> make_device() {
        return std::make_shared<test::rv_device>(std::make_shared<test::recording_handler>(),
                                                 std::make_shared<test::rv_network>(), loop);
    }

    // The device timer runs on this loop.
    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>();
    // Declared after loop and before dev: members are initialised in declaration order, and both
    // this one and make_device() need the loop to exist.
    std::unique_ptr<boost::asio::io_service::work> work = std::make_unique<boost::asio::io_service::work>(*loop);
    std::thread runner;
    std::shared_ptr<test::rv_device> dev = make_device();
};

// --- factory ---------------------------------------------------------------------------

TEST_F(Core, FactoryNamesAreExactAndTheLastRegistrationWins) {
    // The two counters tell which of the two makers the factory ran; the returned bridge alone
    // would not show it.
    int firsts = 0, seconds = 0;
    auto maker = [](int& counter) {
        return [&counter](device::bridge_callback& cb) -> std::shared_ptr<device::bridge_interface> {
            ++counter;
            return std::make_shared<test::recording_bridge>(cb, "x");
        };
    };
    EXPECT_TRUE(device::bridge_interface_factory::register_creation_function("Bridge", maker(firsts)));
    EXPECT_TRUE(device::bridge_interface_factory::register_creation_function("Bridge", maker(seconds)));
    EXPECT_NE(device::bridge_interface_factory::create("Bridge", *dev), nullptr);
    // The second registration under the same name replaced the first: one create() call leaves 0
    // and 1, not 1 and 1.
    EXPECT_EQ(firsts, 0);
    EXPECT_EQ(seconds, 1);
    // Different case, a trailing blank, the empty name and a longer name all count as unknown, and
    // an unknown name gives null instead of throwing.
    for (const char* other : {"bridge", "BRIDGE", "Bridge ", "", "NMOS2"})
        EXPECT_EQ(device::bridge_interface_factory::create(other, *dev), nullptr) << other;
    // "NMOS" is registered by SetUp, so this shows that case matters even when the name differs
    // from an existing entry in nothing else.
    EXPECT_EQ(device::bridge_interface_factory::create("nmos", *dev), nullptr);
}

TEST_F(Core, BridgesExistOnlyWithTheFlagAndANonNullCreation) {
    struct row {
        const char* what;
        bool flag;
        bool null_creation;
        std::size_t bridges;
    } rows[] = {
        {"flag on", true, false, 1},
        {"flag off", false, false, 0},
        {"creation gives null", true, true, 0},
    };
    // Each row installs its own "NMOS" function and builds a new device, so no row depends on what
    // the row before it left in the factory.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.null_creation)
            device::bridge_interface_factory::register_creation_function(
                "NMOS", [](device::bridge_callback&) { return std::shared_ptr<device::bridge_interface>(); });
        else
            test::recording_bridge::register_as("NMOS");
        auto d = make_device();
        d->set_nmos(r.flag);
        d->init_data();
        // In the third row the flag is on and the function is called for, yet the list stays
        // empty: a null result is dropped, not stored as a null entry.
        EXPECT_EQ(d->bridges().size(), r.bridges);
        // Without bridges, publications still reach CometD.
        d->publish("/ravenna/settings", d->get_state(), true);
        EXPECT_EQ(d->recorder()->take().size(), 1u);
        d->destroy_stop();
        d->destroy_data();
    }
}

// --- start-up and tear-down ------------------------------------------------------------

TEST_F(Core, StartUpBuildsIosAndBridgeThenStartsItWithTheWholeState) {
    // Calls init_data directly because start() empties the recorder, and this test has to see that
    // nothing was published. The flag is not set here either, so the bridge expected below relies
    // on the test device having it on from the beginning.
    dev->init_data();
    EXPECT_EQ(dev->net().inits, 1);
    // The network holds its owner weakly, hence the lock(). The cast brings both sides to the same
    // base class before the addresses are compared.
    EXPECT_EQ(dev->net().owner.lock().get(), static_cast<device::device*>(dev.get()));
    EXPECT_TRUE(dev->ios_frozen());
    auto bridge = test::recording_bridge::last_created();
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(&bridge->callback, static_cast<device::bridge_callback*>(dev.get()));
    EXPECT_TRUE(bridge->events().empty());  // nothing published while building the ios
    EXPECT_TRUE(dev->recorder()->take().empty());

    dev->init_start();
    EXPECT_FALSE(dev->timer_stopped());
    const strings events = bridge->events();
    // At least three, since the timer is already running and may add more. The order of the first
    // three is the point: the state is collected first, then the bridge is started, and only a
    // started bridge is handed the state.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "get_state");
    EXPECT_EQ(events[1], "init_start");
    EXPECT_EQ(events[2], "publish /ravenna/settings");
    ASSERT_EQ(bridge->publications().size(), 1u);
    const std::string state = bridge->publications()[0].text;
    EXPECT_TRUE(is_whole_state(state)) << state;
    EXPECT_NE(state.find("\"ios\":[{\"id\":\"io0\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"_bridges\":[\"NMOS\"]"), std::string::npos) << state;
    EXPECT_TRUE(dev->recorder()->take().empty());  // the start-up state goes to the bridges only
}

TEST_F(Core, InitDataNeedsASharedDevice) {
    // An object on the stack is owned by no shared_ptr, so asking it for a shared pointer to
    // itself throws std::bad_weak_ptr.
    test::rv_device plain;
    EXPECT_THROW(plain.init_data(), std::bad_weak_ptr);
    // No network initialisation happened, so the throw comes before that step and leaves nothing
    // half started.
    EXPECT_EQ(plain.net().inits, 0);
}

TEST_F(Core, TearDownStopsTheTimerBeforeReleasingTheBridges) {
    auto bridge = start();
    dev->init_start();
    bool stopped_at_release = false;
    // The hook runs while the bridge is being destroyed and notes whether the timer had stopped by
    // then. A timer still running at that point could tick while the bridges are going away.
    bridge->on_destroy = [this, &stopped_at_release] { stopped_at_release = dev->timer_stopped(); };
    std::weak_ptr<test::recording_bridge> weak = bridge;
    // The local pointer has to go first; otherwise it would keep the bridge alive through
    // destroy_stop, and the hook would not run there.
    bridge.reset();
    dev->destroy_stop();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(stopped_at_release);
    EXPECT_TRUE(dev->bridges().empty());
    // Added between the two steps to show how they divide the work: destroy_stop ends the timer
    // and the bridges, destroy_data removes the sessions.
    dev->add_sink(4);
    dev->destroy_data();
    EXPECT_EQ(dev->sink(4), nullptr);
}

// --- state and bridges -----------------------------------------------------------------

TEST_F(Core, StateEndsWithEveryBridgeInOrder) {
    start();
    // A second bridge is added by hand after the factory's own, so the expected list "NMOS",
    // "second" shows the order of insertion.
    dev->add_bridge(std::make_shared<test::recording_bridge>(*dev, "second"));
    auto state = dev->get_state();
    const std::string text = rapidjson::ConstValueRef(*state).ToString();
    EXPECT_TRUE(is_whole_state(text));
    const auto bridges_at = text.find("\"_bridges\":[\"NMOS\",\"second\"]");
    ASSERT_NE(bridges_at, std::string::npos) << text;
    // After every member the device writes itself.
    for (const char* member : {"\"ios\"", "\"_buildnr\"", "\"network\"", "\"sessions\""}) {
        const auto at = text.find(member);
        ASSERT_NE(at, std::string::npos) << member;
        // find() gives the first occurrence of each member, so the comparison shows that the
        // member begins before the bridge list does.
        EXPECT_LT(at, bridges_at) << member;
    }
}

TEST_F(Core, BridgeCallbacks) {
    auto bridge = start();
    ASSERT_NE(bridge, nullptr);
    // publish_all to one bridge: the whole state, on the settings channel, not to CometD.
    dev->bridge_publish_all(*bridge);
    ASSERT_EQ(bridge->publications().size(), 1u);
    EXPECT_EQ(bridge->publications()[0].channel, "/ravenna/settings");
    EXPECT_TRUE(is_whole_state(bridge->publications()[0].text));
    EXPECT_TRUE(dev->recorder()->take().empty());
    bridge->clear();

    // bridge_publish: to CometD only, and nothing at all while suspended.
    auto doc = std::make_shared<device::Document>(-1);
    doc->Parse("{\"path\":\"$.x\",\"value\":1}");
    dev->bridge_publish("/ravenna/settings", doc, false);
    EXPECT_EQ(dev->recorder()->take().size(), 1u);
    EXPECT_TRUE(bridge->publications().empty());
    {
        // The guard suspends publication until the end of this block. What a bridge publishes in
        // the meantime is dropped for CometD and does not loop back to the bridge.
        auto pause = dev->pause();
        dev->bridge_publish("/ravenna/settings", doc, false);
        EXPECT_TRUE(dev->recorder()->take().empty());
        EXPECT_TRUE(bridge->publications().empty());
        dev->recorder()->take();
    }
    // Discards what the end of the suspension may have published, so that it cannot be mistaken
    // for the effect of a later step.
    dev->recorder()->take();

    // bridge_configure: a configuration message like one from CometD.
    device::Document message(-1);
    message.Parse("{\"path\":\"$.sessions.sinks_safety_playout_delay_at_1FS\",\"value\":48}");
    dev->bridge_configure(message);
    EXPECT_EQ(dev->sinks_safety_playout_delay_at_1FS(), 48);
    // bridge_configure_if: decided under the device mutex, in the hold that applies the
    // message; a condition that no longer holds changes nothing.
    message.Parse("{\"path\":\"$.sessions.sinks_safety_playout_delay_at_1FS\",\"value\":96}");
    bool asked_under_mutex = false;
    EXPECT_FALSE(dev->bridge_configure_if(message, [&] {
        // The condition itself reports whether the mutex is held at the moment it is asked. If it
        // were asked before locking, the state could change between the answer and the applied
        // message.
        asked_under_mutex = dev->device_mutex_held();
        return false;
    }));
    EXPECT_TRUE(asked_under_mutex);
    // Still 48 from the message before: the refused 96 left no trace. The same message with a true
    // condition then gives 96, so the message itself was valid.
    EXPECT_EQ(dev->sinks_safety_playout_delay_at_1FS(), 48);
    EXPECT_TRUE(dev->bridge_configure_if(message, [] { return true; }));
    EXPECT_EQ(dev->sinks_safety_playout_delay_at_1FS(), 96);

    // The host information is the device's own.
    EXPECT_EQ(dev->get_host_information().get_endpoint_count(), dev->number_of_if_ports());
}

// --- publication -----------------------------------------------------------------------

TEST_F(Core, WhileSuspendedBridgesStillReceiveAndOneWholeStateFollows) {
    auto bridge = start();
    auto doc = std::make_shared<device::Document>(-1);
    doc->Parse("{\"path\":\"$.identity.name\",\"value\":\"a\"}");
    {
        // The guards nest by counting: the count is 2 inside the inner block, 1 after it and 0
        // after the outer one. Publication to CometD resumes at 0 only.
        auto outer = dev->pause();
        {
            auto inner = dev->pause();
            dev->publish("/ravenna/settings", doc, false);
            dev->publish("/ravenna/status", doc, false);
            // Deferred, not carried out here: the bridge's events below contain a single
            // "get_state", the one that belongs to the whole state sent when the outer guard ends.
            dev->publish_all();
        }
        EXPECT_EQ(dev->publish_suspend_count(), 1);
        EXPECT_TRUE(dev->recorder()->take().empty());  // the inner end publishes nothing yet
    }
    EXPECT_EQ(dev->publish_suspend_count(), 0);
    const auto published = dev->recorder()->take();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_TRUE(is_whole_state(published[0].text));
    // The two documents were published with false, but the state that makes up for them goes to
    // the sender as well, since the sender missed it like everyone else.
    EXPECT_TRUE(published[0].to_sender);
    // The bridge got both publications while suspended, then the whole state.
    EXPECT_EQ(bridge->events(), (strings{"publish /ravenna/settings", "publish /ravenna/status", "get_state",
                                         "publish /ravenna/settings"}));
}

// --- the ios document ------------------------------------------------------------------

TEST_F(Core, RateListFollowsTheProbeOrder) {
    // The set stands for what the hardware accepts, the text for what is announced. Rates outside
    // the device's own list are not announced: 12288000, 44100, 11289600, 32000 and 0 give
    // [44100,11289600,12288000], without 32000 and 0.
    struct row {
        std::set<unsigned> supported;
        const char* expected;
    } rows[] = {
        {{44100, 48000, 88200, 96000}, "[44100,48000,88200,96000]"},
        {{96000, 48000}, "[48000,96000]"},
        {{}, "[]"},
        {{12288000, 44100, 11289600, 32000, 0}, "[44100,11289600,12288000]"},
        {{44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000, 1411200, 1536000, 2822400,
          3072000, 5644800, 6144000, 11289600, 12288000},
         "[44100,48000,88200,96000,176400,192000,352800,384000,705600,768000,1411200,1536000,2822400,3072000,"
         "5644800,6144000,11289600,12288000]"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.expected);
        dev->supported_rates = r.supported;
        // Two ios, so the same capabilities have to appear twice. The second has no inputs, two
        // outputs and status 5, which the check after the loop looks for.
        dev->ios = {{"a", "A", 1, 1, 0}, {"b", "B", 0, 2, 5}};
        dev->rate = 44100;
        // From the second row on this rebuilds an ios document that the row before left frozen.
        // The rebuild has to replace the old content and freeze the new one again.
        dev->update_ios(false);
        const std::string ios = dev->ios_text();
        const std::string each = std::string("\"configuration\":{\"sampleRate\":44100},\"capabilities\":{\"sampleRate\":") +
                                 r.expected + "},\"configured\":true}";
        const auto first = ios.find(each);
        ASSERT_NE(first, std::string::npos) << ios;
        // Searching from first + 1 finds the next match, which proves that the second io carries
        // the list too.
        EXPECT_NE(ios.find(each, first + 1), std::string::npos) << ios;
        EXPECT_TRUE(dev->ios_frozen());
    }
    EXPECT_NE(dev->ios_text().find("\"outs\":[{\"name\":\"outs 1\",\"state\":{\"_status\":5}}"), std::string::npos);
}

TEST_F(Core, IosPublicationOnlyWhenAskedAndNotLoading) {
    auto bridge = start();
    struct row {
        bool publish, loading;
        std::size_t expected;
    } rows[] = {{true, false, 1}, {false, false, 0}, {true, true, 0}, {false, true, 0}};
    for (const row& r : rows) {
        // Loading outranks the request to publish: of the four combinations only publish without
        // loading sends anything, and then once to CometD and once to the bridge.
        dev->set_loading(r.loading);
        dev->update_ios(r.publish);
        const auto published = dev->recorder()->take();
        ASSERT_EQ(published.size(), r.expected) << r.publish << r.loading;
        EXPECT_EQ(bridge->publications().size(), r.expected);
        if (r.expected) {
            // The document holds the ios under the root path and not the full state, so its value
            // starts with "ios" directly.
            EXPECT_EQ(published[0].text.rfind("{\"path\":\"$\",\"value\":{\"ios\":[{\"id\":\"io0\"", 0), 0u)
                << published[0].text;
            EXPECT_TRUE(published[0].to_sender);
        }
        bridge->clear();
    }
}

// --- sample rate -----------------------------------------------------------------------

TEST_F(Core, SampleRateSequence) {
    // reported is the rate the device claims after the change, where 0 leaves the requested one in
    // force. Asking for 88200 with 96000 reported must therefore leave 96000 in the ios. trace
    // lists the hooks in order: all sessions stop, the rate is set, all sessions start again, also
    // after a refusal or a throw.
    struct row {
        const char* what;
        bool empty_ios;
        unsigned request;
        bool answer, throws;
        unsigned reported;
        strings trace;
        unsigned ios_rate;  // after
        const char* log;    // expected in the log
        bool fails;         // "fails" logged
        int whole_states;
    } rows[] = {
        {"same rate: only the log", false, 48000, true, false, 0, {}, 48000, "Set sample rate to 48000\n", false, 0},
        {"empty ios: only the log", true, 96000, true, false, 0, {}, 0, "Set sample rate to 96000\n", false, 0},
        {"accepted",
         false, 96000, true, false, 0,
         {"stop sink 1", "remove_RTPStream", "on_sink_stopped", "stop sink 7", "remove_RTPStream", "on_sink_stopped",
          "stop source 3", "remove_RTPStream", "set_rate 96000", "start sink 1", "add_RTPStream 1", "on_sink_started",
          "start sink 7", "add_RTPStream 7", "on_sink_started", "start source 3", "add_RTPStream 3"},
         96000, "Set sample rate to 96000\n", false, 1},
        {"the rate the device reports is written, not the argument",
         false, 88200, true, false, 96000,
         {"stop sink 1", "remove_RTPStream", "on_sink_stopped", "stop sink 7", "remove_RTPStream", "on_sink_stopped",
          "stop source 3", "remove_RTPStream", "set_rate 88200", "start sink 1", "add_RTPStream 1", "on_sink_started",
          "start sink 7", "add_RTPStream 7", "on_sink_started", "start source 3", "add_RTPStream 3"},
         96000, "Set sample rate to 88200\n", false, 1},
        {"refused: sessions restarted, rate kept",
         false, 96000, false, false, 0,
         {"stop sink 1", "remove_RTPStream", "on_sink_stopped", "stop sink 7", "remove_RTPStream", "on_sink_stopped",
          "stop source 3", "remove_RTPStream", "set_rate 96000", "start sink 1", "add_RTPStream 1", "on_sink_started",
          "start sink 7", "add_RTPStream 7", "on_sink_started", "start source 3", "add_RTPStream 3"},
         48000, "device_specific_set_sampling_rate() fails\n", true, 1},
        {"hook throws: as refused",
         false, 96000, true, true, 0,
         {"stop sink 1", "remove_RTPStream", "on_sink_stopped", "stop sink 7", "remove_RTPStream", "on_sink_stopped",
          "stop source 3", "remove_RTPStream", "set_rate 96000", "start sink 1", "add_RTPStream 1", "on_sink_started",
          "start sink 7", "add_RTPStream 7", "on_sink_started", "start source 3", "add_RTPStream 3"},
         48000, "device_specific_set_sampling_rate() fails\n", true, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto d = make_device();
        d->set_nmos(true);
        // Has to come before init_data, which builds the ios document from this list. With an
        // empty list there is no rate to compare or write, so the request ends after its log line.
        if (r.empty_ios) d->ios.clear();
        d->init_data();
        auto bridge = test::recording_bridge::last_created();
        // Sink 7 is added before sink 1, yet the expected traces handle 1 first: sessions are
        // visited by id, not in the order they were added.
        for (std::uint32_t id : {7u, 1u}) d->add_sink(id)->start();
        d->add_source(3)->start();
        // Starting the sessions leaves entries of its own in the trace, the recorder and the
        // bridge. All three are emptied so that what is compared below comes from the rate change.
        d->take_trace();
        d->recorder()->take();
        bridge->clear();
        d->set_rate_answer = r.answer;
        d->set_rate_throws = r.throws;
        d->reported_rate = r.reported;
        // Switched on for the one call only, because the set-up and tear-down around it call hooks
        // outside the device's own locking.
        d->check_mutex = true;

        testing::internal::CaptureStdout();
        d->set_sample_rate(r.request);
        const std::string log = testing::internal::GetCapturedStdout();
        d->check_mutex = false;

        EXPECT_EQ(d->take_trace(), r.trace);  // a "*" would mark a hook run without the mutex
        EXPECT_NE(log.find(r.log), std::string::npos) << log;
        // Checked in both directions: the failure text must appear in the refused and throwing
        // rows and must be absent from the others.
        EXPECT_EQ(log.find("fails") != std::string::npos, r.fails) << log;
        const std::string ios = d->ios_text();
        if (!r.empty_ios) {
            EXPECT_NE(ios.find("\"configuration\":{\"sampleRate\":" + std::to_string(r.ios_rate) + "}"), std::string::npos)
                << ios;
        } else {
            EXPECT_EQ(ios, "[]");
        }
        // CometD: nothing during the change, then exactly one whole state.
        const auto published = d->recorder()->take();
        EXPECT_EQ(int(published.size()), r.whole_states);
        EXPECT_EQ(whole_states(published), r.whole_states);
        // The bridge: every session state on the way, then the whole state.
        const auto to_bridge = bridge->publications();
        // Three sessions publish once when stopping and once when starting, which makes 6, and the
        // final whole state makes 7. The bridge gets all of them because the suspension holds back
        // CometD only.
        EXPECT_EQ(to_bridge.size(), r.whole_states ? 7u : 0u);
        if (r.whole_states) {
            EXPECT_TRUE(is_whole_state(to_bridge.back().text));
        }
        // A count left above 0, for instance by the row whose hook throws, would keep CometD
        // silent from then on.
        EXPECT_EQ(d->publish_suspend_count(), 0);
        d->destroy_stop();
        d->destroy_data();
    }
}

TEST_F(Core, SampleRateChangeAfterTheFreezeAllocatesNothing) {
    dev->init_data();
    ASSERT_TRUE(dev->ios_frozen());
    // The allocator's size is the measure: the rate is overwritten in place in the frozen
    // document, so two changes must leave it exactly as it was.
    const std::size_t before = dev->ios_allocator_size();
    test::syslog_capture sys;
    testing::internal::CaptureStdout();
    dev->set_sample_rate(96000);
    dev->set_sample_rate(44100);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dev->ios_allocator_size(), before);
    // The first letter is left off so that the word is found with a capital or a small one.
    EXPECT_EQ(sys.text().find("rohibited"), std::string::npos) << sys.text();
    EXPECT_NE(dev->ios_text().find("\"sampleRate\":44100}"), std::string::npos);
}

TEST_F(Core, AbsentRateInTheIosCountsAsZero) {
    dev->init_data();
    // A concrete device whose rate reads 0 builds an io with "sampleRate": 0: asking for 0
    // changes nothing, asking for anything else runs the change.
    dev->rate = 0;
    // Rebuilds the ios so that it holds the 0; changing the device's rate alone would leave the
    // old value in the document.
    dev->update_ios(false);
    dev->take_trace();
    testing::internal::CaptureStdout();
    dev->set_sample_rate(0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(dev->take_trace().empty());
    testing::internal::CaptureStdout();
    dev->set_sample_rate(48000);
    testing::internal::GetCapturedStdout();
    // There are no sessions, so the trace of a full change shrinks to the rate hook alone.
    EXPECT_EQ(dev->take_trace(), strings{"set_rate 48000"});
}

// --- exception safety of bulk changes --------------------------------------------------

TEST_F(Core, OneBadSessionStopsNeitherTheOthersNorPublication) {
    auto bridge = start();
    auto bad = dev->add_sink(1);
    auto good = dev->add_sink(2);
    auto source = dev->add_source(3);
    // The bad sink has the lowest id and is started first, so sink 2 and source 3 get their start
    // only if its throw is caught per session and not around the whole loop.
    bad->throw_on_start = true;
    source->throw_on_start = true;
    testing::internal::CaptureStdout();
    dev->set_sample_rate(96000);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(good->starts, 1);
    // None of the sessions was started before, so the single start comes from the rate change. The
    // two throwing ones count the attempt although it failed.
    EXPECT_EQ(bad->starts, 1);
    EXPECT_EQ(source->starts, 1);
    EXPECT_NE(log.find("start of session 1 failed: sink refuses to start"), std::string::npos) << log;
    EXPECT_NE(log.find("start of session 3 failed: source refuses to start"), std::string::npos) << log;
    EXPECT_EQ(dev->publish_suspend_count(), 0);
    const auto published = dev->recorder()->take();
    EXPECT_EQ(whole_states(published), 1);
    // Publication works afterwards.
    good->publish_state();
    EXPECT_EQ(dev->recorder()->take().size(), 1u);
}

TEST_F(Core, PTPChangeVisitsSourcesThenSinksAndSurvivesAThrow) {
    start();
    // Ids are added out of order to make the sorting visible. Source 9 throws in the middle of the
    // round, before either sink, so the sinks in the trace prove that the round went on. Sink 5
    // throws last, which shows that the exception does not leave on_PTP_changed.
    dev->add_sink(5)->throw_on_PTP_changed = true;
    dev->add_sink(2);
    dev->add_source(9)->throw_on_PTP_changed = true;
    dev->add_source(4);
    dev->take_trace();
    testing::internal::CaptureStdout();
    dev->on_PTP_changed();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dev->take_trace(), (strings{"PTP_changed source 4", "PTP_changed source 9", "PTP_changed sink 2",
                                         "PTP_changed sink 5"}));
    EXPECT_NE(log.find("PTP check of session 9 failed: source PTP check failed"), std::string::npos) << log;
    EXPECT_NE(log.find("PTP check of session 5 failed: sink PTP check failed"), std::string::npos) << log;
}

TEST_F(Core, RestartsReachTheirKindOnly) {
    start();
    auto sink = dev->add_sink(1);
    auto source = dev->add_source(2);
    dev->on_stream_dscp_updated();
    // The flag is recorded per restart, so the vector shows both how often and with which
    // argument: once with true for a DSCP change, and for sinks exactly the false passed in.
    EXPECT_EQ(source->restarts, std::vector<bool>{true});
    EXPECT_TRUE(sink->restarts.empty());
    dev->restart_sinks(false);
    EXPECT_EQ(sink->restarts, std::vector<bool>{false});
    EXPECT_EQ(source->restarts, std::vector<bool>{true});
}

TEST_F(Core, StopWithRepublishStopsEverySessionInIdOrder) {
    start();
    dev->add_sink(8);
    dev->add_sink(3);
    dev->add_source(5);
    dev->add_source(1);
    dev->take_trace();
    dev->stop_sources_and_sinks(true);
    // Sinks come before sources, each kind by id. These sessions were never started, so there is
    // no "remove_RTPStream" as in the traces of the rate change.
    EXPECT_EQ(dev->take_trace(), (strings{"stop sink 3", "stop sink 8", "stop source 1", "stop source 5"}));
}

// --- the timer tick --------------------------------------------------------------------

TEST_F(Core, TickPollsTheNetworkThenEverySinkUnderTheMutex) {
    start();
    // The names do not follow the ids: a is sink 2, b is sink 1 and c is sink 3, so a round in id
    // order visits b, a, c.
    auto a = dev->add_sink(2);
    auto b = dev->add_sink(1);
    auto c = dev->add_sink(3);
    for (auto& s : {a, b, c}) s->start();
    dev->status_script[a->handle()] = {{rtp_stream::status_received, 10}};
    // The first tick gives b an empty status and the second a received one, so both ticks have to
    // happen before it reaches the state and time expected below.
    dev->status_script[b->handle()] = {{0, 0}, {rtp_stream::status_received, 12}};
    dev->throw_status_for = c->handle();
    dev->recorder()->take();

    testing::internal::CaptureStdout();
    dev->timer_callback();
    dev->timer_callback();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dev->net().ticks, 2);
    // c counts two updates like the others although both of its reads throw, because an update is
    // counted before the status is read.
    for (auto& s : {a, b, c}) EXPECT_EQ(s->status_updates, 2);
    EXPECT_EQ(a->session_state(), 3);
    EXPECT_EQ(b->session_state(), 3);
    const std::uint32_t min_time = b->last_status.min_time;  // packed: read by value
    EXPECT_EQ(min_time, 12u);
    // c stays at 2 because no status was ever read for it, while a and b reach 3 once a received
    // status arrives.
    EXPECT_EQ(c->session_state(), 2);
    EXPECT_NE(log.find("status update of session 3 failed: driver link broken"), std::string::npos) << log;
    // Status documents go on "/ravenna/status", sinks in id order.
    const auto published = dev->recorder()->take();
    EXPECT_EQ(channels_of(published), strings(4, "/ravenna/status"));
    // The first document is that of b, which was added second but has the lower id.
    EXPECT_NE(published[0].text.find("id==1"), std::string::npos);
    EXPECT_NE(published[1].text.find("id==2"), std::string::npos);

    // A network poll that throws does not keep the sinks from their tick.
    dev->net().throw_on_timer = true;
    testing::internal::CaptureStdout();
    dev->timer_callback();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("PTP poll failed: PTP poll refused"), std::string::npos);
    // The third update arrived although the network is polled before the sinks in the same tick.
    EXPECT_EQ(a->status_updates, 3);
}

TEST_F(Core, TimerKeepsTickingWhenAHookThrows) {
    start();
    auto sink = dev->add_sink(1);
    sink->start();
    // Both parts of the tick fail here, the network poll and the status read, so either one
    // escaping its handler would end the timer.
    dev->throw_status_for = sink->handle();
    dev->net().throw_on_timer = true;
    dev->init_start();
    // Two ticks 2 s apart: the second proves the first's throws did not end the timer. A
    // tick counts itself before it reads the sink's status: both counts are waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while ((dev->net().ticks < 2 || sink->status_updates < 2) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // At least two and not exactly two, since the timer goes on while the test checks.
    EXPECT_GE(dev->net().ticks, 2);
    EXPECT_GE(sink->status_updates, 2);
}

TEST_F(Core, ReleasedWhileTickingStopsTheTimerFirst) {
    start();
    auto sink = dev->add_sink(1);
    sink->start();
    dev->status_script[sink->handle()] = {{rtp_stream::status_received, 1}};
    dev->hook_latency = std::chrono::microseconds(300000);  // a tick in progress at release
    dev->init_start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Polled every 5 ms, short against the latency of 300 ms, so that the release can come while
    // the tick is still under way.
    while (dev->status_reads == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Without a tick under way the release below proves nothing.
    ASSERT_GT(dev->status_reads.load(), 0) << "no tick read the sink's status within 15 s";
    std::weak_ptr<test::rv_device> weak = dev;
    // Gives up the test's own reference to the sink, which leaves the device to release it.
    sink.reset();
    dev.reset();  // no destroy_stop: the destructor waits for the tick, then releases
    // Once the reset has returned nothing else may own the device, not even a handler of the
    // timer. TearDown finds dev null and skips the two destroy calls.
    EXPECT_TRUE(weak.expired());
}

// --- PTP group -------------------------------------------------------------------------

TEST_F(Core, PTPGroupFailuresAreNotRecordedAsJoined) {
    test::syslog_capture sys;
    testing::internal::CaptureStdout();
    // No membership object: an error, nothing recorded.
    EXPECT_FALSE(dev->update_IGMP_PTP_domain(0));
    EXPECT_EQ(dev->PTP_group(), "");
    // A membership object whose joins fail (its address is on no interface here).
    manager::set_item<CIGMP>(new singleton_item<CIGMP>(std::make_shared<CIGMP>("192.0.2.1", "0")), 0);
    EXPECT_FALSE(dev->update_IGMP_PTP_domain(0));
    // A group recorded after a failed join would be taken for joined, and later calls would skip
    // the attempt. Hence the group has to stay empty through all three failures.
    EXPECT_FALSE(dev->update_IGMP_PTP_domain(3));  // tried again, not "already joined"
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dev->PTP_group(), "");
    EXPECT_NE(log.find("runtime error while drennick_device::UpdateClockDomain: not registered: "), std::string::npos)
        << log;
    EXPECT_NE(log.find("runtime error while drennick_device::UpdateClockDomain: unable to join 224.0.1.129"),
              std::string::npos)
        << log;
}

// --- SSRC and host information ---------------------------------------------------------

struct WithServer : Core {
    // Core's part comes first because the server is built on its loop, which must be running and
    // registered by then.
    void SetUp() override {
        Core::SetUp();
        // 127.0.1.23: a loopback address whose last two octets are 1.23.
        server = std::make_shared<httprtsp::server>("127.0.1.23", "0", std::make_shared<httprtsp::request_handler>(),
                                                    loop, 0);
        manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(server), 0);
        // The device made by the member initialiser dates from before the server was registered. A
        // new one is made so that it finds the server.
        dev = make_device();
    }
    void TearDown() override {
        // Core's part destroys the device, ends the loop and takes the server out of the registry.
        // The fixture's own pointer keeps the server alive for the stop() that follows.
        Core::TearDown();
        server->stop();
    }
    std::shared_ptr<httprtsp::server> server;
};

TEST_F(WithServer, SSRCCountsInTheUpperHalfAndWraps) {
    // The counter is raised first and forms the upper 16 bits; the last two octets of the server's
    // address form the lower 16. Octets 1 and 23 are 0x01 and 0x17, so the first value is 0x0001
    // followed by 0x0117.
    EXPECT_EQ(dev->generate_SSRC(), 0x00010117u);
    EXPECT_EQ(dev->generate_SSRC(), 0x00020117u);
    // From 0xFFFE the next value uses 0xFFFF, and the one after that wraps to 0x0000. Zero is used
    // like any other count, and the address half is not touched by the overflow.
    dev->set_SSRC_counter(0xFFFE);
    EXPECT_EQ(dev->generate_SSRC(), 0xFFFF0117u);
    EXPECT_EQ(dev->generate_SSRC(), 0x00000117u);
    EXPECT_EQ(dev->generate_SSRC(), 0x00010117u);
}

// The lower half comes from the server's address, so without a registered server there is nothing
// to build an SSRC from and the call throws instead of returning a value that is not unique.
TEST_F(Core, SSRCWithoutAServerThrows) { EXPECT_THROW(dev->generate_SSRC(), std::runtime_error); }

TEST_F(WithServer, HostInformationOfOneServer) {
    const device::host_information& info = dev->get_host_information();
    EXPECT_EQ(info.get_endpoint_count(), 1u);
    EXPECT_EQ(info.get_endpoint_address(0), "127.0.1.23");
    EXPECT_EQ(info.get_endpoint_port(0), server->local_endpoint().port());
    // Makes the comparison above meaningful: without it, two ports of 0 would also count as equal.
    EXPECT_NE(info.get_endpoint_port(0), 0);
    EXPECT_EQ(info.get_endpoint_mac_address(0), "");
    // One server means that index 0 is the last valid one. An index past the end throws and does
    // not give an empty address or port 0.
    EXPECT_THROW(info.get_endpoint_address(1), std::runtime_error);
    EXPECT_THROW(info.get_endpoint_port(1), std::runtime_error);
}

}  // namespace
