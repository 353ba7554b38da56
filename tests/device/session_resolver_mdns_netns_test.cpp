// Session and node sources in host "a" of a pair fixture: host "b" publishes the session
// with avahi-publish and describes it with GStreamer's RTSP server; our sink browses,
// resolves and describes it through the real avahi daemons.
#include <net/if.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "device/adservice.h"
#include "device/standard_session_resolver_mdns_rtsp.h"
#include "device/support/peer_process.h"
#include "device/support/resolver_fixture.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/limits.h"
#include "zeroconf/avahi_client.h"
#include "zeroconf/client.h"
#include "zeroconf/netns_peer.h"

namespace {

const std::string gst_peer = std::string(TOVREN_SOURCE_DIR) + "/tests/device/gst_rtsp_peer.py";

struct MdnsPeer : test::resolver_fixture {
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "needs the pair fixture (netns label)";
        resolver_fixture::SetUp();
        addr_a = test::fixture_addr("a");
        addr_b = test::fixture_addr("b");
        server = std::make_shared<httprtsp::server>(addr_a, "0", std::make_shared<httprtsp::request_handler>(), loop, 0);
        client.reset(zeroconf::client::instance(static_cast<int>(if_nametoindex("veth0"))));
        service = device::adservice::create(server, client, false);
        tools::resolver::manager::set_item<device::adservice>(
            new tools::resolver::singleton_item<device::adservice>(service), 0);
        dev->set_ready(true);
    }
    void TearDown() override {
        if (!test::in_fixture()) return;
        sink.reset();
        dev.reset();
        tools::resolver::manager::remove_item<device::adservice>();
        service.reset();
        client.reset();
        server->stop();
        resolver_fixture::TearDown();
    }
    // GStreamer's server in host b, describing path; its port.
    std::string start_gst(const std::string& path) {
        gst = std::make_unique<test::peer_process>(
            test::in_host("b", {"/usr/bin/python3", "-u", gst_peer, addr_b, path}));
        const std::string line = gst->line();
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("GStreamer peer did not start: " + line);
        return line.substr(5);
    }

    std::string addr_a, addr_b;
    std::shared_ptr<httprtsp::server> server;
    std::shared_ptr<zeroconf::client> client;
    std::shared_ptr<device::adservice> service;
    std::unique_ptr<test::peer_process> gst;
};

TEST_F(MdnsPeer, ABareSessionNameIsBrowsedResolvedAndDescribed) {
    const std::string name = test::unique_name("Tone");
    const std::string port = start_gst("/by-name/" + name);
    auto publish = std::make_unique<test::child>(test::in_host(
        "b", {"avahi-publish", "-s", name, "_rtsp._tcp", port, "--subtype=_ravenna_session._sub._rtsp._tcp"}));

    set_source(name);
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr; }, std::chrono::seconds(30)));
    const std::string state = dev->sink_state_text(1);
    EXPECT_NE(state.find(R"("source":")" + name + "\""), std::string::npos) << state;
    EXPECT_NE(state.find(R"("payload":"98 L24/48000/2")"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("rtspHost":")" + addr_b + "\""), std::string::npos) << state;
    const std::int32_t before = code();

    // The withdrawal is logged only: the sink keeps what it has.
    logs.take();
    publish->stop();
    ASSERT_TRUE(wait_for_log("received Bonjour remove for Sink", std::chrono::seconds(30)));
    EXPECT_EQ(code(), before);
    EXPECT_TRUE(sink->sdp());
}

TEST_F(MdnsPeer, ANodeAndPathAreBrowsedWithoutSubtype) {
    const std::string node = test::unique_name("Node");
    const std::string port = start_gst("/studio/tone");
    test::child publish(test::in_host("b", {"avahi-publish", "-s", node, "_rtsp._tcp", port}));

    set_source("ravenna_node:" + node + ":studio/tone");
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr; }, std::chrono::seconds(30)));
    EXPECT_NE(dev->sink_state_text(1).find(R"("payload":"98 L24/48000/2")"), std::string::npos);

    // More than three parts browse nothing.
    set_source("ravenna_node:" + node + "::studio/tone");
    EXPECT_TRUE(wait_for([&] { return sink->resolver() != nullptr; }));
}

// One peer's sessions announced and withdrawn as fast as it likes, with a sink following a
// name of its own: what the device logs of it stays within the per-kind bound, at any rate.
TEST_F(MdnsPeer, APeersChurnLogsWithinTheBound) {
    set_source(test::unique_name("Followed"));
    ASSERT_TRUE(wait_for([&] { return sink->resolver() != nullptr; }));
    const std::string stem = test::unique_name("Churn");
    constexpr int services = 40, rounds = 3;
    // Every round: the services published at once, then withdrawn at once.
    const std::string script = "trap 'kill $pids 2>/dev/null; exit 1' TERM; for r in $(seq " +
                               std::to_string(rounds) + "); do pids=; for i in $(seq " + std::to_string(services) +
                               "); do avahi-publish -s \"" + stem +
                               "-$i\" _rtsp._tcp 9 --subtype=_ravenna_session._sub._rtsp._tcp >/dev/null 2>&1 & "
                               "pids=\"$pids $!\"; done; sleep 2; kill $pids; wait; sleep 1; done";
    auto seen = [&] {
        std::size_t n = 0;
        for (const auto& name : service->sources()) n += name.rfind(stem, 0) == 0;
        return n;
    };
    logs.take();
    const auto start = std::chrono::steady_clock::now();
    test::child churn(test::in_host("b", {"sh", "-c", script}));
    ASSERT_TRUE(wait_for([&] { return seen() > 0; }, std::chrono::seconds(30))) << "no session of the peer seen";
    EXPECT_EQ(churn.wait(std::chrono::seconds(60)), 0);
    EXPECT_TRUE(wait_for([&] { return seen() == 0; }, std::chrono::seconds(30))) << "the withdrawals not seen";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::size_t bytes = 0, removals = 0, sources = 0, left_out = 0;
    for (const auto& r : logs.take()) {
        bytes += r.text.size();
        removals += r.text.find("not the source we are browsing for") != std::string::npos;
        sources += r.text.find("source " + stem) != std::string::npos;
        left_out += r.text.find("records like the next one were left out") != std::string::npos;
    }
    // Unbounded, each withdrawal is one record of each kind (and one per following sink).
    const double per_kind = tools::limits::log_peer_records_per_window *
                            (seconds / std::chrono::duration<double>(tools::limits::log_peer_window).count() + 2);
    EXPECT_LE(removals, per_kind) << "over " << seconds << " s";
    EXPECT_LE(sources, 2 * per_kind) << "over " << seconds << " s";
    EXPECT_GT(left_out, 0u) << "the churn never reached the bound: the test proves nothing";
    EXPECT_LT(bytes / seconds, 50.0 * 1024) << bytes << " bytes in " << seconds << " s";
}

// A browse answer is held in its log record (on the DNS-SD thread, inside the listener's
// call) until the resolver is gone or let go: meanwhile the test lets go of everything else
// that holds the resolver and the event loop. Whatever the answer's call still holds must
// not be their last reference there: the resolver ends its browses, which takes the poll
// lock that thread holds, and avahi aborts.
namespace held_answer {
std::mutex mutex;
std::condition_variable changed;
bool entered = false, armed = false, released = false, timed_out = false;
std::weak_ptr<device::standard_session_resolver> resolver;

void write(int, const char* text) {
    if (!std::strstr(text, "my_browser_listener Add(")) return;
    std::unique_lock<std::mutex> lock(mutex);
    if (entered) return;
    entered = true;
    changed.notify_all();
    // Polled: the resolver's end starts on the test thread, with nothing to notify.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!released && (!armed || !resolver.expired())) {
        if (std::chrono::steady_clock::now() > end) {
            timed_out = true;
            return;
        }
        changed.wait_for(lock, std::chrono::milliseconds(5));
    }
}
}  // namespace held_answer

struct LastHolders : test::resolver_fixture {
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "needs the pair fixture (netns label)";
        resolver_fixture::SetUp();
        // The advertisement's server has a loop of its own: the shared loop is held only by
        // the fixture, the registry and what the resolver makes.
        server = std::make_shared<httprtsp::server>(test::fixture_addr("a"), "0",
                                                    std::make_shared<httprtsp::request_handler>(), server_loop, 0);
        client.reset(zeroconf::client::instance(static_cast<int>(if_nametoindex("veth0"))));
        service = device::adservice::create(server, client, false);
        tools::resolver::manager::set_item<device::adservice>(
            new tools::resolver::singleton_item<device::adservice>(service), 0);
        dev->set_ready(true);
    }
    void TearDown() override {
        if (!test::in_fixture()) return;
        tools::set_syslog_writer(nullptr);
        tools::resolver::manager::remove_item<device::adservice>();
        service.reset();
        server->stop();
        // Ends the DNS-SD thread: an abort there ends the test before this returns.
        client.reset();
    }

    std::shared_ptr<boost::asio::io_service> server_loop = std::make_shared<boost::asio::io_service>();
    std::shared_ptr<httprtsp::server> server;
    std::shared_ptr<zeroconf::client> client;
    std::shared_ptr<device::adservice> service;
};

TEST_F(LastHolders, LettingGoOfTheResolverAndTheLoopWhileABrowseAnswerIsDeliveredIsSafe) {
    const std::string name = test::unique_name("Held");
    test::child publish(test::in_host(
        "b", {"avahi-publish", "-s", name, "_rtsp._tcp", "9", "--subtype=_ravenna_session._sub._rtsp._tcp"}));
    tools::set_syslog_writer(&held_answer::write);

    set_source(name);
    ASSERT_TRUE(wait_for([&] {
        auto r = sink->resolver();
        if (!r) return false;
        std::lock_guard<std::mutex> lock(held_answer::mutex);
        held_answer::resolver = r;
        held_answer::armed = true;
        return true;
    }));
    held_answer::changed.notify_all();
    {
        std::unique_lock<std::mutex> lock(held_answer::mutex);
        ASSERT_TRUE(held_answer::changed.wait_for(lock, std::chrono::seconds(30), [] { return held_answer::entered; }))
            << "no browse answer";
    }

    // The loop stops, then every holder but the answer's call lets go, on this thread.
    work.reset();
    loop->stop();
    for (auto& t : threads) t.join();
    threads.clear();
    sink.reset();
    dev.reset();
    tools::resolver::manager::remove_item<boost::asio::io_service>();
    loop.reset();
    {
        std::lock_guard<std::mutex> lock(held_answer::mutex);
        held_answer::released = true;
        EXPECT_FALSE(held_answer::timed_out);
    }
    held_answer::changed.notify_all();
    // Once the DNS-SD thread is out of the answer's call, nothing of it holds the resolver.
    { zeroconf::poll_lock wait(static_cast<zeroconf::avahi_client&>(*client).poll()); }
    EXPECT_TRUE(held_answer::resolver.expired());
}

}  // namespace
