// The advertisement service's logic over a fake DNS-SD client and a real listening socket.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/eventually.h"
#include "common/log_capture.h"
#include "device/adservice.h"
#include "device/devices_json.h"
#include "device/fake_client.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"

namespace {

using device::adservice;
using pub = test::fake_client::publication;
using strings = std::vector<std::string>;

// Drives the advertisement service through two ends that a test controls: a fake DNS-SD client,
// which records browses and publications and fires reports on demand, and a real server on the
// loopback address. A test builds the service with make(), calls it or fires reports, and then
// reads the result from the fake client, the service or the captured log. Fired reports run later
// on the pool's loop, so drain() has to come between firing one and checking what it did.
class AdService : public testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_shared<httprtsp::server>("127.0.0.1", "0", std::make_shared<httprtsp::request_handler>(),
                                                     pool_.io_service_, 7);
        // Port "0" lets the system pick a free port, so the number to compare with is known only
        // once the socket is bound.
        port_ = server_->local_endpoint().port();
        client_ = std::make_shared<test::fake_client>();
    }
    void TearDown() override {
        // The server works on the pool's loop, so it is stopped while that loop still runs.
        server_->stop();
        pool_.stop();
    }
    // Reads client_ at the time of the call: a test that wants a fresh fake client must assign
    // client_ before it calls make().
    std::shared_ptr<adservice> make(bool browse_devices) { return adservice::create(server_, client_, browse_devices); }
    // Returns once the reports fired so far have run: they are posted, in order, to a strand
    // of the server's loop, which runs on the pool's one thread. Two rounds: a strand busy
    // when the first was posted queues what came meanwhile behind it.
    void drain() {
        for (int round = 0; round < 2; ++round) {
            std::promise<void> done;
            auto ran = done.get_future();
            boost::asio::post(*pool_.io_service_, [&done] { done.set_value(); });
            // A failed ASSERT_EQ returns from drain() only; the calling test records the failure
            // and carries on.
            ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the loop does not run";
        }
    }
    // name/type pairs of the live publications, in the order they were made.
    strings live() {
        strings out;
        for (auto& p : client_->published()) out.push_back(p.name + "/" + p.type);
        return out;
    }

    // Declared before server_, so it is destroyed after it: members go in reverse order, and the
    // server uses this loop.
    httprtsp::io_service_helper pool_{1};
    std::shared_ptr<httprtsp::server> server_;
    std::uint16_t port_ = 0;
    std::shared_ptr<test::fake_client> client_;
};

// Passes only when f throws a std::runtime_error, or a type derived from it, whose text equals the
// expected one exactly. An exception of another type is not caught here and fails the test by
// leaving it.
void expect_error(const std::function<void()>& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), text);
    }
}

// Runs once without and once with device browsing. The session browse comes first in both cases;
// the device browse is a second one, added only when the flag is set.
TEST_F(AdService, BrowsesSessionsAndOnRequestDevices) {
    for (bool devices : {false, true}) {
        auto client = std::make_shared<test::fake_client>();
        client_ = client;
        auto svc = make(devices);
        auto b = client->browses();
        ASSERT_EQ(b.size(), devices ? 2u : 1u);
        // Name, type and subtype are joined by "|". The text starts with "|" because the browse
        // names no instance: it asks for all instances of the subtype.
        EXPECT_EQ(b[0].name + "|" + b[0].type + "|" + b[0].subtype, "|_rtsp._tcp|_ravenna_session");
        if (devices) {
            EXPECT_EQ(b[1].name + "|" + b[1].type + "|" + b[1].subtype, "|_http._tcp|_ravenna");
        }
        EXPECT_EQ(svc->client(), client_);
        // This drops the test's handle on the service; the browses are then read from the fake
        // client, which outlives it.
        svc.reset();
        for (auto& x : client->browses()) {
            EXPECT_FALSE(x.alive);
        }
    }
}

// Each call publishes an HTTP and an RTSP entry under one name on the server's real port; the TXT
// records go on the HTTP entry alone. A later call leaves only its own pair live.
TEST_F(AdService, NamePublicationsReplaceTheEarlierPairWithoutWaitingForTheDaemon) {
    auto svc = make(false);
    svc->register_name("first", {"a=1"});
    auto p = client_->published();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].name + "/" + p[0].type, "first/_http._tcp");
    EXPECT_EQ(p[0].port, port_);
    EXPECT_EQ(p[0].txt, strings{"a=1"});
    EXPECT_TRUE(p[0].subtypes.empty());
    EXPECT_EQ(p[1].name + "/" + p[1].type, "first/_rtsp._tcp");
    EXPECT_EQ(p[1].port, port_);
    EXPECT_TRUE(p[1].txt.empty());

    svc->register_name("second", {});
    EXPECT_EQ(live(), (strings{"second/_http._tcp", "second/_rtsp._tcp"}));

    // A daemon that never answers, or answers a collision, holds nothing up: the new pair
    // is held, its outcome logged.
    client_->script("third", "_http._tcp", {});
    client_->script("third", "_rtsp._tcp", {zeroconf::service::collision});
    test::syslog_capture sys;
    svc->register_name("third", {});
    EXPECT_EQ(live(), (strings{"third/_http._tcp", "third/_rtsp._tcp"}));
    // The collision is reported after register_name has returned, so the log is polled rather than
    // read once.
    EXPECT_TRUE(test::eventually([&] { return sys.text().find("third (_rtsp._tcp) not registered") != std::string::npos; }))
        << sys.text();

    // A name DNS-SD cannot carry is refused before the held pair is touched.
    expect_error([&] { svc->register_name(std::string(64, 'n'), {}); },
                 "Failed to add service: a name longer than 63 bytes");
    // The 64-byte name is one byte over the limit. Because the check throws before anything is
    // withdrawn, "third" is still live.
    EXPECT_EQ(live(), (strings{"third/_http._tcp", "third/_rtsp._tcp"}));

    // An empty name is no error, unlike an empty vendor id or session name: it withdraws the held
    // pair and publishes nothing in its place.
    svc->register_name("", {});
    EXPECT_TRUE(live().empty());
}

// Both entries of a vendor id carry the same subtype list, with "_ravenna" in front. An empty
// extra subtype adds no element, so the list is then one long, not two with an empty string.
TEST_F(AdService, VendorIdIsPublishedUnderTheRavennaSubTypeFirst) {
    struct vendor_case {
        std::string extra;
        strings subtypes;
    };
    const vendor_case cases[] = {{"", {"_ravenna"}}, {"_velmora_ALSA", {"_ravenna", "_velmora_ALSA"}}};
    for (const auto& c : cases) {
        auto client = std::make_shared<test::fake_client>();
        // A new fake client for each case keeps the publications of the previous case out of the
        // count of two.
        client_ = client;
        auto svc = make(false);
        svc->register_vendor_id("VEND-1", c.extra, {"v=1"});
        auto p = client->published();
        ASSERT_EQ(p.size(), 2u);
        EXPECT_EQ(p[0].name + "/" + p[0].type, "VEND-1/_http._tcp");
        EXPECT_EQ(p[0].subtypes, c.subtypes);
        EXPECT_EQ(p[0].txt, strings{"v=1"});
        EXPECT_EQ(p[1].name + "/" + p[1].type, "VEND-1/_rtsp._tcp");
        EXPECT_EQ(p[1].subtypes, c.subtypes);
        EXPECT_TRUE(p[1].txt.empty());
        EXPECT_EQ(p[1].port, port_);
        // The service holds the vendor pair itself and returns no handle, so releasing the service
        // is what withdraws it.
        svc.reset();
        EXPECT_TRUE(client->published().empty()) << "withdrawn with the service";
    }
    auto svc = make(false);
    expect_error([&] { svc->register_vendor_id("", "", {}); }, "'vendor_id' must not be empty");
    // A failing publication is the daemon's answer, later: both are held.
    client_->script("VEND-2", "_rtsp._tcp", {zeroconf::service::failure});
    svc->register_vendor_id("VEND-2", "", {});
    EXPECT_EQ(live(), (strings{"VEND-2/_http._tcp", "VEND-2/_rtsp._tcp"}));
}

// Unlike names and vendor ids, a session lives as long as the handle the caller got. The test
// drops one handle and then the service, and checks after each step what is still live.
TEST_F(AdService, SessionHandleIsTheCallersAndWithdrawsOnRelease) {
    auto svc = make(false);
    expect_error([&] { svc->register_session("", "", {}); }, "'session_name' must not be empty");

    auto waited = svc->register_session("s1", "", {});
    std::mutex m;
    std::condition_variable cv;
    std::vector<zeroconf::service::state> states;
    // The callback may run on another thread, hence the lock around states and the notification.
    // It refers to m, cv and states, which are declared before the handle and so are destroyed
    // after it.
    auto called = svc->register_session("s2", "_x", [&](zeroconf::service::state s) {
        std::lock_guard<std::mutex> l(m);
        states.push_back(s);
        cv.notify_all();
    });
    auto p = client_->published();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].subtypes, strings{"_ravenna_session"});
    EXPECT_EQ(p[1].subtypes, (strings{"_ravenna_session", "_x"}));
    EXPECT_EQ(p[1].type, "_rtsp._tcp");
    EXPECT_EQ(p[1].port, port_);
    {
        std::unique_lock<std::mutex> l(m);
        // The predicate covers an answer that came before the wait began, and the time limit turns
        // a missing answer into a failure instead of a hang.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !states.empty(); }));
        EXPECT_EQ(states[0], zeroconf::service::established);
    }
    // The handle is a boost::any around a shared pointer to the publication; any_cast throws if it
    // holds another type.
    auto handle = boost::any_cast<std::shared_ptr<zeroconf::service>>(waited);
    ASSERT_TRUE(handle);
    // The any and the pointer copied out of it both own "s1". Both must go before the session is
    // withdrawn; dropping one alone would leave it live.
    waited = boost::any();
    handle.reset();
    EXPECT_EQ(live(), strings{"s2/_rtsp._tcp"});
    svc.reset();
    EXPECT_EQ(live(), strings{"s2/_rtsp._tcp"}) << "the service keeps nothing of a session";
}

// With the listening socket closed, the three register calls throw, and they do so before anything
// is handed to the DNS-SD client.
TEST_F(AdService, ClosedServerSocketFailsTheRegisterOperations) {
    auto svc = make(false);
    server_->stop();
    EXPECT_THROW(svc->register_name("n", {}), boost::system::system_error);
    EXPECT_THROW(svc->register_vendor_id("v", "", {}), boost::system::system_error);
    EXPECT_THROW(svc->register_session("s", "", {}), boost::system::system_error);
    EXPECT_TRUE(client_->publications().empty());
}

// The first report carries the server's own address and port and is left out of sources().
// "theirs" is reported twice but listed once, and one removal is enough to take it out.
TEST_F(AdService, SourcesListOnlySessionsOfOtherAddresses) {
    test::syslog_capture sys;
    auto svc = make(false);
    const std::string type = "_rtsp._tcp", sub = "_ravenna_session";
    client_->fire_resolved(type, sub, "ours", "me.local", "127.0.0.1", port_);
    client_->fire_resolved(type, sub, "theirs", "peer.local", "198.18.0.2", 5004);
    client_->fire_resolved(type, sub, "theirs", "peer.local", "198.18.0.2", 5004);
    client_->fire_resolved(type, sub, "other", "peer.local", "198.18.0.3", 5004);
    drain();
    EXPECT_EQ(svc->sources(), (std::set<std::string>{"other", "theirs"}));
    client_->fire_removed(type, sub, "theirs");
    drain();
    EXPECT_EQ(svc->sources(), std::set<std::string>{"other"});
    auto text = sys.text();
    // The service's own session is logged as added even though sources() leaves it out; the log
    // shows the report was handled, not lost.
    EXPECT_NE(text.find("ifindex: 1, source ours added\n"), std::string::npos);
    EXPECT_NE(text.find("ifindex: 1, source theirs removed\n"), std::string::npos);

    // A report that fails (the server socket is closed) is logged and dropped.
    server_->stop();
    client_->fire_resolved(type, sub, "late", "peer.local", "198.18.0.2", 5004);
    drain();
    EXPECT_EQ(svc->sources(), std::set<std::string>{"other"});
    bool logged = false;
    // Looks for a record of priority 3 with the exception's text. The unchanged list above shows
    // that the failed report altered nothing.
    for (auto& r : sys.take()) logged |= r.priority == 3 && r.text.find("exception: ") != std::string::npos;
    EXPECT_TRUE(logged);
}

// Two reports name "zeta" with different hosts and ports. The second does not overwrite the first,
// so the checks below expect z.local, port 80 and the first TXT records.
TEST_F(AdService, DevicesAreKeptByNameFirstRecordWins) {
    test::syslog_capture sys;
    auto svc = make(true);
    const std::string type = "_http._tcp", sub = "_ravenna";
    client_->fire_resolved(type, sub, "zeta", "z.local", "198.18.0.9", 80, {"t=1", "u=2"});
    client_->fire_resolved(type, sub, "alpha", "me.local", "127.0.0.1", port_);
    client_->fire_resolved(type, sub, "zeta", "z2.local", "198.18.0.10", 81);
    drain();
    auto d = test::devices_of(*svc);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.begin()->first, "alpha");
    EXPECT_TRUE(d["alpha"].ourself);
    // 7 is the last argument SetUp gives the server; device entries take their port id from there.
    EXPECT_EQ(d["alpha"].if_port_id, 7u);
    const auto& z = d["zeta"];
    EXPECT_FALSE(z.ourself);
    EXPECT_EQ(z.hostname, "z.local");
    EXPECT_EQ(z.address, "198.18.0.9");
    EXPECT_EQ(z.port, 80);
    EXPECT_EQ(z.txt_records, (strings{"t=1", "u=2"}));
    client_->fire_removed(type, sub, "zeta");
    drain();
    EXPECT_EQ(test::devices_of(*svc).count("zeta"), 0u);
    EXPECT_NE(sys.text().find("device alpha added\n"), std::string::npos);
    EXPECT_NE(sys.text().find("device zeta removed\n"), std::string::npos);
}

// Names are ordered by byte value, not alphabetically: "Zed" comes before "alpha" because
// upper-case letters have lower codes than lower-case ones.
TEST_F(AdService, DevicesAreWrittenAsJsonInNameOrder) {
    test::syslog_capture sys;
    auto svc = make(true);
    rapidjson::PoolDocument doc(1);
    auto& a = doc.GetAllocator();
    doc.SetArray();
    svc->devices(doc, a);
    EXPECT_EQ(rapidjson::ConstValueRef(doc).ToString(), "[]");

    client_->fire_resolved("_http._tcp", "_ravenna", "zeta", "z.local", "198.18.0.9", 80, {"t=1", "u=2"});
    client_->fire_resolved("_http._tcp", "_ravenna", "Zed", "y.local", "198.18.0.8", 81);
    client_->fire_resolved("_http._tcp", "_ravenna", "alpha", "me.local", "127.0.0.1", port_);
    drain();
    svc->devices(doc, a);
    const std::string p = std::to_string(port_);
    EXPECT_EQ(rapidjson::ConstValueRef(doc).ToString(),
              "[{\"if_port_id\":7,\"ourself\":false,\"name\":\"Zed\",\"hostname\":\"y.local\","
              "\"address\":\"198.18.0.8\",\"port\":81,\"txt_records\":[]},"
              "{\"if_port_id\":7,\"ourself\":true,\"name\":\"alpha\",\"hostname\":\"me.local\","
              "\"address\":\"127.0.0.1\",\"port\":" + p + ",\"txt_records\":[]},"
              "{\"if_port_id\":7,\"ourself\":false,\"name\":\"zeta\",\"hostname\":\"z.local\","
              "\"address\":\"198.18.0.9\",\"port\":80,\"txt_records\":[\"t=1\",\"u=2\"]}]");

    // Empties the capture, so that the single record expected below can only come from the next
    // call.
    sys.take();
    rapidjson::PoolDocument other(1);
    other.SetObject();
    // A target that is not an array is left as it was and the mistake is logged; nothing is
    // thrown.
    svc->devices(other, other.GetAllocator());
    EXPECT_EQ(rapidjson::ConstValueRef(other).ToString(), "{}");
    auto records = sys.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, 3);
    EXPECT_NE(records[0].text.find("deviceArray must be an array\n"), std::string::npos);
}

// Records of browse reports that name the instance.
std::size_t reports_naming(const std::vector<test::syslog_record>& records, const std::string& instance) {
    std::size_t n = 0;
    // The space before the name and the verb after it make this a match on the whole name: "late"
    // does not match "source translate added". A record counts once even if it holds both texts.
    for (const auto& r : records)
        if (r.text.find(" " + instance + " added\n") != std::string::npos ||
            r.text.find(" " + instance + " removed\n") != std::string::npos)
            ++n;
    return n;
}

TEST_F(AdService, ReportsAfterReleaseDoNothing) {
    test::syslog_capture sys;
    // The server's reference count serves as a probe for the service's hidden state: it rises
    // while the service lives and must be back at this value once all of that state is gone.
    const long unused = server_.use_count();
    auto svc = make(true);
    ASSERT_GT(server_.use_count(), unused) << "the service keeps its server";
    // These copies hold on to the listeners, so they can still be called after the service has
    // been released.
    auto browses = client_->browses();
    ASSERT_EQ(browses.size(), 2u);
    // While the service lives, a report reaches it (and logs).
    client_->fire_resolved("_http._tcp", "_ravenna", "early", "e.local", "198.18.0.3", 1);
    drain();
    EXPECT_EQ(test::devices_of(*svc).count("early"), 1u);
    EXPECT_EQ(reports_naming(sys.take(), "early"), 1u);

    svc.reset();
    EXPECT_EQ(server_.use_count(), unused) << "the service's state (and its server) outlived the release";
    for (auto& b : client_->browses()) EXPECT_FALSE(b.alive) << b.type;
    // The listeners outlive the service (a browse owns its listener); their reports are void.
    client_->on_event_thread([&] {
        for (auto& b : browses) {
            b.listener->resolved(1, "late", "_http._tcp", "h.local", "198.18.0.2", 1, {});
            b.listener->removed(1, "late", "_http._tcp");
        }
    });
    drain();
    EXPECT_EQ(reports_naming(sys.take(), "late"), 0u) << "a report after the release reached the service";
    EXPECT_EQ(server_.use_count(), unused);
}

// Repeats the release 20 times against a thread that fires 20 reports, so that it falls at varying
// points among them.
TEST_F(AdService, ReleasedWhileAReportRuns) {
    // The service goes while reports come on the event thread and run on the loop: no
    // report holds the service itself, and once the one running then is done none adds
    // anything.
    test::syslog_capture sys;
    const long unused = server_.use_count();
    const auto added = [](const std::vector<test::syslog_record>& records) {
        return std::count_if(records.begin(), records.end(),
                             [](const test::syslog_record& r) { return r.text.find(" added\n") != std::string::npos; });
    };
    for (int i = 0; i < 20; ++i) {
        auto svc = make(true);
        std::weak_ptr<adservice> watch = svc;
        std::thread reporter([&] {
            for (int k = 0; k < 20; ++k)
                client_->fire_resolved("_rtsp._tcp", "_ravenna_session", "s" + std::to_string(k), "h", "198.18.0.2", 1);
        });
        // Gives the reporter a chance to start, so that the release is likely to overlap its
        // reports.
        std::this_thread::yield();
        svc.reset();
        // Gone on this thread, at once: no report held it, so none can end it elsewhere.
        EXPECT_TRUE(watch.expired()) << "round " << i;
        // A report running on the loop meanwhile finishes; none after it adds anything.
        drain();
        // Discards what was logged up to here, which may include reports handled before the
        // release. Only records made after this point are counted below.
        sys.take();
        // Joined before the second drain(), so that the last report has been fired by the time the
        // loop is waited for.
        reporter.join();
        drain();
        EXPECT_EQ(server_.use_count(), unused) << "round " << i;
        EXPECT_EQ(added(sys.take()), 0) << "round " << i << ": reports after the release";
        for (auto& b : client_->browses()) EXPECT_FALSE(b.alive) << "round " << i;
    }
}

}  // namespace
