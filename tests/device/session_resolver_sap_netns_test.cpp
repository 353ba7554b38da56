// "sap://" sinks in host "a" of a pair fixture, hearing sessions that host "b" announces
// with the independent raw-socket SAP sender of the SAP tests.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/standard_session_resolver_sap.h"
#include "device/support/resolver_fixture.h"
#include "httprtsp/io_service_helper.h"
#include "sap/services.h"
#include "tools/limits.h"
#include "zeroconf/netns_peer.h"

namespace {

const std::string host_a = "198.18.0.1", host_b = "198.18.0.2";
const std::string sap_tx = std::string(TOVREN_SOURCE_DIR) + "/tests/sap/sap_tx.py";

std::string session_sdp(const std::string& name, const std::string& version, const std::string& port = "5004") {
    return "v=0\r\no=- 99 " + version + " IN IP4 " + host_b + "\r\ns=" + name +
           "\r\nc=IN IP4 239.1.2.3/15\r\nt=0 0\r\nm=audio " + port +
           " RTP/AVP 97\r\nc=IN IP4 239.1.2.3/15\r\na=rtpmap:97 L24/48000/2\r\n";
}

struct SapPeer : test::resolver_fixture {
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "needs the pair fixture (netns label)";
        resolver_fixture::SetUp();
        browser = std::make_shared<sap::service_browser>(loop, host_a, "239.255.255.255", 9875, 30000, false);
        tools::resolver::manager::set_item<sap::service_browser>(
            new tools::resolver::singleton_item<sap::service_browser>(browser), 0);
        dev->set_sap(true);
    }
    void TearDown() override {
        if (!test::in_fixture()) return;
        sink.reset();
        dev.reset();
        tools::resolver::manager::remove_item<sap::service_browser>();
        browser.reset();
        resolver_fixture::TearDown();
    }
    struct message {
        std::string kind, text, hash;
    };
    // Host b sends the messages back to back from one socket (one process: a start between
    // two of them may take longer than a period on a loaded machine).
    void send(const std::vector<message>& messages) {
        std::vector<std::string> argv{"/usr/bin/python3", sap_tx, host_b, host_b}, files;
        for (const auto& m : messages) {
            files.push_back("/tmp/tovren-sap-" + std::to_string(::getpid()) + "-" + std::to_string(files.size()) + ".sdp");
            std::ofstream(files.back()) << m.text;
            argv.insert(argv.end(), {m.hash, m.kind, files.back()});
        }
        test::run(test::in_host("b", argv));
        for (const auto& f : files) std::remove(f.c_str());
    }
    // Host b sends one announcement (or deletion) of text under hash.
    void send(const std::string& kind, const std::string& text, const std::string& hash = "0x4242") {
        send({{kind, text, hash}});
    }

    // The sink follows name, receiving once started; its SAP resolver (null if none came).
    std::shared_ptr<device::standard_session_resolver_sap> follow(const std::string& name) {
        sink->start_state = 3;
        set_source("sap://" + name);
        std::shared_ptr<device::standard_session_resolver_sap> resolver;
        wait_for([&] {
            resolver = std::dynamic_pointer_cast<device::standard_session_resolver_sap>(sink->resolver());
            return resolver != nullptr;
        });
        return resolver;
    }

    std::shared_ptr<sap::service_browser> browser;
};

TEST_F(SapPeer, AHeardSessionConnectsAtOnceChangesFollowDeletionEndsIt) {
    const std::string name = test::unique_name("Peer Session");
    send("announce", session_sdp(name, "1"));
    ASSERT_TRUE(wait_for([&] { return browser->sdp_sap_ids().count("sap://" + name) == 1; }));

    sink->start_state = 3;  // receiving once started
    set_source("sap://" + name);
    // Heard before the registration: connects without waiting for the next announcement.
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr; }));
    EXPECT_EQ(sink->sdp()->name, name);
    EXPECT_EQ(sink->starts, 1);
    EXPECT_EQ(int(sink->input_ports()), 0);

    // A new origin only: delivered, and ignored by the receiving sink.
    logs.take();
    send("announce", session_sdp(name, "2"), "0x4243");
    ASSERT_TRUE(wait_for_log("SDP has changed but not used information -> ignore"));
    EXPECT_EQ(sink->starts, 1);

    // Another port: taken and started again.
    send("announce", session_sdp(name, "3", "5006"), "0x4244");
    ASSERT_TRUE(wait_for([&] { return sink->starts == 2; }));
    EXPECT_EQ(sink->sdp()->media[0]->port, "5006");

    // The deletion of what it receives, with only older versions of that session left in
    // the table: the sink stops and is back to "not heard" (0), as a new sink is.
    logs.take();
    const int stops = sink->stops;
    send("delete", session_sdp(name, "3", "5006"), "0x4244");
    ASSERT_TRUE(wait_for_log("not heard any more")) << logs.text();
    ASSERT_TRUE(wait_for([&] { return code() == 0; }, std::chrono::seconds(5))) << "state " << code();
    EXPECT_FALSE(sink->sdp());
    EXPECT_GT(sink->stops, stops);
    EXPECT_NE(dev->sink_state_text(1).find(R"("sdp":{"name":"","sdp":""},"code":0)"), std::string::npos)
        << dev->sink_state_text(1);
    {
        boost::unique_lock lock(dev->device_mutex());
        EXPECT_EQ(sink->published_codes.back(), 0) << "clients see it";
    }
    // Announced again: taken again.
    send("announce", session_sdp(name, "4"), "0x4245");
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr; }));
    EXPECT_EQ(code(), 3);
}

// A deletion followed at once by the session's new announcement (a source that changed, as
// this device's own announcer sends it) is one change: the sink takes the new description
// and never shows "not heard". A rename is the deletion of the name followed: the sink of
// the old name leaves, one of the new name takes it.
TEST_F(SapPeer, ADeletionFollowedByTheNewAnnouncementIsOneChangeARenameEndsTheOldName) {
    const std::string name = test::unique_name("Changing");
    sink->start_state = 2;
    set_source("sap://" + name);
    send("announce", session_sdp(name, "1"), "0x7171");
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr && code() == 2; }));
    std::this_thread::sleep_for(tools::limits::sap_sink_change_period);  // the next change is not paced
    {
        boost::unique_lock lock(dev->device_mutex());
        sink->published_codes.clear();
    }
    send({{"delete", session_sdp(name, "1"), "0x7171"}, {"announce", session_sdp(name, "2", "5008"), "0x7172"}});
    ASSERT_TRUE(wait_for([&] { return sink->sdp() && sink->sdp()->media[0]->port == "5008"; }));
    std::this_thread::sleep_for(tools::limits::sap_sink_change_period + std::chrono::milliseconds(300));
    EXPECT_EQ(code(), 2);
    {
        boost::unique_lock lock(dev->device_mutex());
        for (int c : sink->published_codes) EXPECT_NE(c, 0) << "shown as not heard in between";
    }

    // Renamed: the old name's deletion, the new name's announcement.
    const std::string renamed = test::unique_name("Renamed");
    send("delete", session_sdp(name, "2", "5008"), "0x7172");
    send("announce", session_sdp(renamed, "3", "5008"), "0x7173");
    ASSERT_TRUE(wait_for([&] { return code() == 0; }, std::chrono::seconds(5))) << "state " << code();
    EXPECT_FALSE(sink->sdp());
    set_source("sap://" + renamed);
    ASSERT_TRUE(wait_for([&] { return sink->sdp() && sink->sdp()->name == renamed && code() == 2; }));
}

// Two announcers of one name: when the one followed goes, the other one's is taken.
TEST_F(SapPeer, WhenTheSessionFollowedGoesAnotherOfTheNameIsTaken) {
    const std::string name = test::unique_name("Twice");
    sink->start_state = 2;
    auto other_session = [&](const std::string& version) {
        std::string text = session_sdp(name, version, "5010");
        text.replace(text.find("o=- 99 "), 7, "o=- 98 ");
        return text;
    };
    send("announce", session_sdp(name, "1"), "0x7272");
    set_source("sap://" + name);
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr && code() == 2; }));
    send("announce", other_session("1"), "0x7273");
    ASSERT_TRUE(wait_for([&] { return sink->sdp() && sink->sdp()->media[0]->port == "5010"; }))
        << "the latest heard is taken";
    logs.take();
    send("delete", session_sdp(name, "1"), "0x7272");
    ASSERT_TRUE(wait_for_log("received SDP remove (SAP)")) << "an older one went";
    EXPECT_EQ(sink->sdp()->media[0]->port, "5010");
    send("announce", session_sdp(name, "2"), "0x7274");
    ASSERT_TRUE(wait_for([&] { return sink->sdp() && sink->sdp()->media[0]->port == "5004"; }));
    send("delete", session_sdp(name, "2"), "0x7274");
    ASSERT_TRUE(wait_for([&] { return sink->sdp() && sink->sdp()->media[0]->port == "5010"; }, std::chrono::seconds(5)))
        << "the other announcer's description";
    EXPECT_EQ(code(), 2);
}

// A heard session changing at its packet rate (each change as the browser hands it over)
// reaches the sink paced: the first at once, the others held, the last one taken when the
// period ends. The sink ends on the last description, and its SDP is logged per change
// taken, not per change heard.
TEST_F(SapPeer, ChangesHeardFasterThanThePeriodArePacedAndTheLastWins) {
    const std::string name = test::unique_name("Churn");
    const auto resolver = follow(name);
    ASSERT_TRUE(resolver);
    logs.take();
    constexpr int changes = 1000;
    auto port_of = [](int i) { return std::to_string(5000 + 2 * (i % 30000)); };
    const auto began = std::chrono::steady_clock::now();
    for (int i = 1; i <= changes; ++i)
        resolver->sap_connect(0, sdp::session_description::parse(session_sdp(name, "1", port_of(i))));
    ASSERT_TRUE(wait_for([&] { return sink->sdp() && sink->sdp()->media[0]->port == port_of(changes); }));
    const auto took = std::chrono::steady_clock::now() - began;
    const auto period = tools::limits::sap_sink_change_period;
    // The first change at once, then at most one a period (the last one after the feed).
    const int periods = static_cast<int>(took / period) + 1;
    EXPECT_GE(sink->starts.load(), 2);
    EXPECT_LE(sink->starts.load(), periods + 1)
        << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::size_t sdp_records = 0;
    for (const auto& r : logs.take()) sdp_records += r.text.find("received SDP (SAP) for Sink") != std::string::npos;
    EXPECT_LE(sdp_records, static_cast<std::size_t>(periods + 1));

    // Quiet for a period: the next change is taken at once.
    const int starts = sink->starts;
    std::this_thread::sleep_for(period);
    resolver->sap_connect(0, sdp::session_description::parse(session_sdp(name, "1", "9000")));
    EXPECT_EQ(sink->starts.load(), starts + 1);
    boost::unique_lock lock(dev->device_mutex());
    EXPECT_EQ(sink->sdp()->media[0]->port, "9000");
}

// Changes heard while a set-up holds the device mutex wait on the device's work loop (two
// threads there, as in the program), not on the event loop, and reach the sink in the order
// heard: the last one heard is the one it ends on.
TEST_F(SapPeer, ChangesHeardWhileTheDeviceIsHeldWaitOnTheWorkLoopInOrder) {
    httprtsp::io_service_helper work_loop(2);
    dev->use_work_loop(work_loop.io_service_);
    const std::string name = test::unique_name("Held");
    const auto resolver = follow(name);
    ASSERT_TRUE(resolver);
    constexpr int changes = 20;
    auto port_of = [](int i) { return std::to_string(6000 + 2 * i); };
    {
        boost::unique_lock held(dev->device_mutex());
        for (int i = 1; i <= changes; ++i)
            resolver->heard(resolver, 0, sdp::session_description::parse(session_sdp(name, "1", port_of(i))));
        // The event loop is free meanwhile.
        std::promise<void> ran;
        boost::asio::post(*loop, [&ran] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(sink->starts, 0);
    }
    // The first at once, the others held and the last taken a period later; then nothing.
    ASSERT_TRUE(wait_for([&] { return sink->sdp() && sink->sdp()->media[0]->port == port_of(changes); }))
        << "ended on " << (sink->sdp() ? sink->sdp()->media[0]->port : "nothing");
    const int starts = sink->starts;
    std::this_thread::sleep_for(2 * tools::limits::sap_sink_change_period);
    boost::unique_lock lock(dev->device_mutex());
    EXPECT_EQ(sink->sdp()->media[0]->port, port_of(changes)) << "an earlier change overtook the last";
    EXPECT_EQ(sink->starts, starts);
    const std::thread::id on = sink->started_on;
    EXPECT_TRUE(std::none_of(threads.begin(), threads.end(), [&](const std::thread& t) { return t.get_id() == on; }))
        << "taken on the event loop";
}

TEST_F(SapPeer, AnotherNameIsNotTakenAndNoSapMeansNoResolver) {
    const std::string name = test::unique_name("Wanted");
    set_source("sap://" + name);
    send("announce", session_sdp(test::unique_name("Other"), "1"), "0x5151");
    send("announce", session_sdp(name, "1"), "0x5152");
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr; }));
    EXPECT_EQ(sink->sdp()->name, name);
    EXPECT_EQ(sink->starts, 1);

    dev->set_sap(false);
    {
        boost::unique_lock lock(dev->device_mutex());
        sink->session_state(-5);
    }
    set_source("sap://" + test::unique_name("Off"));
    EXPECT_FALSE(sink->resolver());
    EXPECT_EQ(code(), -5);
}

}  // namespace

namespace {

// Each port registers on the browser of its own slot: a session heard only by the browser
// of port 1 connects the sink once, on port 1 (all ports used to register on slot 0).
TEST_F(SapPeer, EachPortListensOnItsOwnBrowser) {
    auto quiet = std::make_shared<sap::service_browser>(loop, host_a, "239.255.255.255", 19875, 30000, false);
    tools::resolver::manager::set_item<sap::service_browser>(
        new tools::resolver::singleton_item<sap::service_browser>(quiet), 0);
    tools::resolver::manager::set_item<sap::service_browser>(
        new tools::resolver::singleton_item<sap::service_browser>(browser), 1);
    sink.reset();
    dev = std::make_shared<test::sink_device>(2);
    dev->set_sap(true);
    sink = dev->add_framework_sink(1);

    const std::string name = test::unique_name("Second Port");
    set_source("sap://" + name);
    send("announce", session_sdp(name, "1"), "0x6161");
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr; }));
    EXPECT_EQ(int(sink->input_ports()), 1);
    EXPECT_EQ(sink->starts, 1);
    EXPECT_NE(dev->sink_state_text(1).find(R"("input_interfaces":1)"), std::string::npos);
}

}  // namespace
