// "rtsp://" sinks against a scripted RTSP peer that answers DESCRIBE in every way a server
// can, and pushes ANNOUNCE and TEARDOWN on the kept connection.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "device/standard_session_resolver_mdns_rtsp.h"
#include "device/support/closed_port.h"
#include "device/support/peer_process.h"
#include "device/support/resolver_fixture.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/limits.h"

namespace {

const std::string peers = std::string(TOVREN_SOURCE_DIR) + "/tests/device/sdp_peers.py";
const std::string gst_peer = std::string(TOVREN_SOURCE_DIR) + "/tests/device/gst_rtsp_peer.py";

using test::closed_port;

struct Rtsp : test::resolver_fixture {
    void SetUp() override {
        resolver_fixture::SetUp();
        dev->set_ready(true);
        const std::string line = peer.line();
        ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
        base = "rtsp://127.0.0.1:" + line.substr(5);
    }
    test::peer_process peer{{"/usr/bin/python3", "-u", peers, "rtsp"}};
    std::string base;
};

TEST_F(Rtsp, DescribeRequestAndItsSdp) {
    set_source(base + "/by-name/Studio%20A");
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr; }));
    EXPECT_EQ(peer.line(), "REQ DESCRIBE " + base + "/by-name/Studio%20A");
    const std::string info = sink->sdp()->information;
    EXPECT_NE(info.find("cseq=0 "), std::string::npos) << info;
    EXPECT_NE(info.find("port=5006"), std::string::npos) << info;  // 5004 + 2 x id 1
    EXPECT_EQ(info.rfind("names=connection,cseq,unicast_client_port ", 0), 0u) << info;  // lower-case names
    EXPECT_EQ(sink->starts, 1);
    EXPECT_NE(dev->sink_state_text(1).find(R"("rtspHost":"127.0.0.1")"), std::string::npos);

    // The port wraps at 16 bits: id 30266 sends 0.
    auto wide = dev->add_framework_sink(30266);
    dev->configure_sink(30266, R"({"path":"$.sessions.sinks[?(@.id==30266)][0]","value":{"source":")" + base +
                                   R"(/wide"}})");
    ASSERT_TRUE(wait_for([&] { return wide->sdp() != nullptr; }));
    EXPECT_NE(wide->sdp()->information.find(" port=0"), std::string::npos) << wide->sdp()->information;
}

TEST_F(Rtsp, GStreamersServerDescribesItsStream) {
    test::peer_process gst({"/usr/bin/python3", "-u", gst_peer, "127.0.0.1", "/studio/tone"});
    const std::string line = gst.line();
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
    set_source("rtsp://127.0.0.1:" + line.substr(5) + "/studio/tone");
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr; }));
    EXPECT_EQ(sink->starts, 1);
    const std::string state = dev->sink_state_text(1);
    EXPECT_NE(state.find(R"("payload":"98 L24/48000/2")"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("channelCount":2)"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("rtspHost":"127.0.0.1")"), std::string::npos) << state;
}

TEST_F(Rtsp, EveryWayADescribeFails) {
    struct row {
        const char* what;
        std::string url;
        std::int32_t code;
    } rows[] = {
        {"200 without a body", base + "/nobody", -10}, {"404", base + "/404", -10},
        {"503", base + "/503", -94},                  {"500", base + "/500", -1},
        {"closed without a reply", base + "/close", -1}, {"never answers", base + "/silent", -1},
        {"refused", "rtsp://127.0.0.1:" + closed_port() + "/x", -96},
        {"200 with text that is not UTF-8", base + "/notutf8", -10},
        // Not even read: a fetched SDP is bounded like a manual one.
        {"200 with an SDP over 16 KB", base + "/big", -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        {
            boost::unique_lock lock(dev->device_mutex());
            sink->session_state(5);
        }
        set_source(r.url);
        EXPECT_TRUE(wait_for([&] { return sink->session_state() == r.code; })) << code();
        EXPECT_FALSE(sink->sdp());
    }
}

TEST_F(Rtsp, JunkIsAskedForAgainOnlyAfterAGrowingDelay) {
    set_source(base + "/junk");
    ASSERT_TRUE(wait_for([&] { return code() == -10; }));
    EXPECT_EQ(peer.line(), "REQ DESCRIBE " + base + "/junk");
    // No spin (it used to ask again at once, for ever): one request per failure, the next
    // one a back-off delay later.
    ASSERT_TRUE(wait_for_log("resolving again in 2000 ms")) << logs.text();
    EXPECT_EQ(peer.line(), "REQ DESCRIBE " + base + "/junk");
    EXPECT_EQ(peer.line(std::chrono::milliseconds(200)), "") << "a third request before its delay";
    ASSERT_TRUE(wait_for_log("resolving again in 4000 ms")) << logs.text();
    EXPECT_EQ(peer.line(), "REQ DESCRIBE " + base + "/junk");
    EXPECT_EQ(code(), -10);
}

TEST_F(Rtsp, ARetryStillQueuedWhenTheDeviceGoesDoesNothing) {
    set_source(base + "/junk");
    ASSERT_TRUE(wait_for([&] { return code() == -10; }));
    EXPECT_EQ(peer.line(), "REQ DESCRIBE " + base + "/junk");
    // The sink outlives its device (held here, as a completion may hold it) with the retry
    // queued: when it fires there is no device mutex to take and nothing to ask.
    dev.reset();
    EXPECT_EQ(peer.line(tools::limits::sink_resolve_backoff_first + std::chrono::seconds(3)), "");
}

// A receiver that boots before its sender: refused at first, found once the server is up
// on that port, without a configuration change.
TEST_F(Rtsp, ASenderThatComesUpLaterIsFoundWithoutHelp) {
    const std::string port = closed_port();
    set_source("rtsp://127.0.0.1:" + port + "/late");
    ASSERT_TRUE(wait_for([&] { return code() == -96; })) << "the refused connection";
    test::peer_process late({"/usr/bin/python3", "-u", peers, "rtsp", port});
    ASSERT_EQ(late.line(), "PORT " + port);
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr; }, std::chrono::seconds(45)))
        << "the SDP once the server is up; state " << sink->session_state();
    EXPECT_EQ(late.line(), "REQ DESCRIBE rtsp://127.0.0.1:" + port + "/late");
}

TEST_F(Rtsp, TheServerPushesOnTheKeptConnection) {
    logs.take();
    sink->start_state = 3;
    set_source(base + "/push");
    ASSERT_TRUE(wait_for([&] { return sink->starts == 2; }));  // DESCRIBE, then ANNOUNCE with a new port
    EXPECT_EQ(sink->sdp()->media[0]->port, "5008");
    ASSERT_TRUE(wait_for_log("received (TEARDOWN) for Sink"));
    EXPECT_TRUE(wait_for_log("received Bonjour remove for Sink"));
    EXPECT_EQ(code(), 3);
    EXPECT_TRUE(sink->sdp());
}

TEST_F(Rtsp, AnnouncedSdpsAreDeliveredAfterTheirChecks) {
    // The interface of port 0 listens on 127.0.0.1.
    auto server = std::make_shared<httprtsp::server>("127.0.0.1", "0", std::make_shared<httprtsp::request_handler>(),
                                                     loop, 0);
    tools::resolver::manager::set_item<httprtsp::server>(new tools::resolver::singleton_item<httprtsp::server>(server),
                                                         0);
    struct row {
        const char* path;
        bool refused_address;  // -95 published before the sink tests the SDP
        const char* name;      // of the SDP the sink ends with ("" none)
        int describes;         // DESCRIBE requests the peer sees
    } rows[] = {
        {"/pushother", true, "other", 1},
        {"/pushown", false, "own", 1},
        {"/pushempty", false, "", 1},
        {"/pushjunk", false, "first", 2},  // starts over at once
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        sink->published_codes.clear();
        sink->starts = 0;
        set_source(base + r.path);
        ASSERT_TRUE(wait_for([&] { return sink->starts == 2; }));
        for (int i = 0; i < r.describes; ++i) EXPECT_EQ(peer.line(), "REQ DESCRIBE " + base + r.path);
        {
            boost::unique_lock lock(dev->device_mutex());
            bool refused = false;
            for (auto c : sink->published_codes) refused |= c == -95;
            EXPECT_EQ(refused, r.refused_address);
            EXPECT_EQ(sink->sdp() ? sink->sdp()->name : std::string(), r.name);
        }
        set_source("");
    }
    server->stop();
    tools::resolver::manager::remove_item<httprtsp::server>();
}

TEST_F(Rtsp, RepeatedAnnouncesChangeNothingAndABurstOfChangesIsTakenAsOne) {
    logs.take();
    set_source(base + "/storm");
    EXPECT_EQ(peer.line(), "REQ DESCRIBE " + base + "/storm");
    EXPECT_EQ(peer.line(), "STORMED");
    ASSERT_TRUE(wait_for([&] { return sink->sdp() && sink->sdp()->name == "c19"; }, std::chrono::seconds(20)));
    // The DESCRIBE's SDP, then the last change at the end of the period: the same SDP
    // again is nothing, and the changes in between are replaced while they wait.
    const int starts = sink->starts;
    EXPECT_GE(starts, 2);
    EXPECT_LE(starts, 3);
    std::this_thread::sleep_for(tools::limits::rtsp_sink_change_period + std::chrono::milliseconds(500));
    EXPECT_EQ(sink->starts, starts) << "nothing more is taken";
    const std::string text = logs.text();
    std::size_t logged = 0;
    for (std::size_t at = text.find("received SDP (ANNOUNCE)"); at != std::string::npos;
         at = text.find("received SDP (ANNOUNCE)", at + 1))
        ++logged;
    EXPECT_EQ(logged, std::size_t(starts - 1)) << "one record per change taken";
}

TEST_F(Rtsp, AnAnnouncedSdpOver16KBIsNotTaken) {
    set_source(base + "/bigpush");
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr; }));
    EXPECT_EQ(peer.line(), "REQ DESCRIBE " + base + "/bigpush");
    ASSERT_TRUE(wait_for_log("over the limit of 16384")) << logs.text();
    boost::unique_lock lock(dev->device_mutex());
    EXPECT_EQ(sink->sdp()->name, "first");
}

TEST_F(Rtsp, After404TheConnectionStaysForALaterAnnounce) {
    set_source(base + "/404push");
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr; }));
    EXPECT_EQ(sink->sdp()->name, "pushed");
}

TEST_F(Rtsp, NothingIsAskedWhileTheDeviceIsNotReady) {
    dev->set_ready(false);
    logs.take();
    set_source(base + "/ok");
    ASSERT_TRUE(wait_for_log("not ready"));
    EXPECT_EQ(peer.line(std::chrono::milliseconds(500)), "");
    EXPECT_FALSE(sink->sdp());
}

TEST_F(Rtsp, AReplacedResolverNoLongerReports) {
    set_source(base + "/silent");
    ASSERT_EQ(peer.line(), "REQ DESCRIBE " + base + "/silent");
    std::weak_ptr<device::standard_session_resolver> first = sink->resolver();
    set_source("manual://", "v=0\r\ns=Manual\r\nt=0 0\r\n");
    ASSERT_EQ(code(), 1);
    // The silent DESCRIBE holds the old resolver until its deadline; its end must not reach
    // the sink, which has moved on.
    ASSERT_TRUE(wait_for([&] { return first.expired(); }));
    EXPECT_EQ(code(), 1);
    EXPECT_EQ(sink->sdp()->name, "Manual");
}

// The connect a resolution posts runs on a loop thread while the sink's state (with the
// server's address, read from the client's connection) is saved on another under the
// device mutex: ThreadSanitizer fails this if the connection is swapped unguarded.
TEST_F(Rtsp, TheStateIsReadWhileTheClientConnects) {
    const std::string refused = "rtsp://127.0.0.1:" + closed_port() + "/x";
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            dev->sink_state_text(1);
            reads.fetch_add(1);
        }
    });
    // The peer closes at once: a left resolver's request ends with its connection, so
    // none is still waiting on the loop when the test ends.
    const std::string closes = base + "/close";
    for (int round = 0; round < 100; ++round) {
        set_source(round % 2 ? refused : closes);
        const int seen = reads.load();
        // Each round lets the reader in while the connect is under way.
        while (reads.load() < seen + 3) std::this_thread::yield();
    }
    stop = true;
    reader.join();
    set_source(closes);
    EXPECT_TRUE(wait_for([&] { return sink->session_state() == -1; })) << code();
    set_source("");
    EXPECT_GT(reads.load(), 100);
}

}  // namespace
