// Real multicast on lo inside a private network namespace (run through netns.sh):
// the endpoints, the announcer's packets and the listener hearing them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "httprtsp/io_service_helper.h"
#include "sap/listener.h"
#include "sap/multicast.h"
#include "sap/services.h"
#include "sap_test_util.h"

namespace {

using namespace std::chrono_literals;
// The endpoints take addresses as text and accept IPv4 only, for the group as well as for the
// interface.
const std::string group = "239.255.255.255";
const std::string lo = "127.0.0.1";
// Generous: the machine may be loaded. Quiet periods only make "nothing more" checks weaker.
constexpr auto arrival = 10s;
// Added after the awaited datagrams, so that a surplus one has time to turn up and break an exact
// count.
constexpr auto quiet = 300ms;

// Collects every datagram a real receiver hears.
class collector {
public:
    collector(int port, std::shared_ptr<boost::asio::io_service> loop)
        : receiver_(std::make_shared<sap::multicast::receiver>(group, port, lo, std::move(loop))) {
        // Connected before start(), so the first datagram already finds the slot. It runs on a
        // pool thread; both vectors grow under one lock, so index i means the same datagram in
        // each.
        receiver_->data_signal.connect([this](const boost::asio::ip::udp::endpoint& from, const std::string& d) {
            std::lock_guard<std::mutex> lock(mutex_);
            datagrams_.push_back(d);
            senders_.push_back(from);
            cv_.notify_all();
        });
        // The fatal ASSERT macros return from the function and cannot be used in a constructor, so
        // a failed start is recorded and the test runs on.
        EXPECT_TRUE(receiver_->start());
    }
    // The slot uses this object's mutex and vectors, so the receiver is stopped here, before the
    // members start to go.
    ~collector() { receiver_->stop(); }

    // Waits for at least n datagrams, then a quiet period, and returns them all.
    std::vector<std::string> wait(std::size_t n) {
        // n counts from the collector's creation, not from the last call: a wait(1) followed by
        // wait(2) asks for one more. With n = 0 it goes straight to the quiet period.
        std::unique_lock<std::mutex> lock(mutex_);
        // The result is not checked: on a timeout the caller gets what has arrived and its own
        // size check fails.
        cv_.wait_for(lock, arrival, [&] { return datagrams_.size() >= n; });
        // The lock is let go for the quiet period, or the slot could not store a late datagram.
        lock.unlock();
        std::this_thread::sleep_for(quiet);
        lock.lock();
        return datagrams_;
    }
    boost::asio::ip::udp::endpoint sender(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        // at() throws when fewer datagrams arrived, instead of reading past the end.
        return senders_.at(i);
    }

private:
    std::shared_ptr<sap::multicast::receiver> receiver_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> datagrams_;
    std::vector<boost::asio::ip::udp::endpoint> senders_;
};

// Gives the reader the datagram's full length as its bound. A refused datagram fails the test but
// the packet is still returned, so the caller's checks run on whatever was read.
sap::packet decode(const std::string& d) {
    sap::packet p(d.size());
    std::istringstream in(d);
    in >> p;
    EXPECT_TRUE(in);
    return p;
}

// Each test has its own port, which keeps one test's datagrams out of another's count. The pool
// belongs to the fixture and so outlives the endpoints made in the test body.
class SapNetns : public ::testing::Test {
protected:
    httprtsp::io_service_helper pool{2};
};

TEST_F(SapNetns, SenderReachesReceiverFromItsBoundAddress) {
    // The collector comes first in these tests: multicast is not kept for a receiver that joins
    // later.
    collector c(19875, pool.io_service_);
    sap::multicast::sender s(group, 19875, lo, pool.io_service_);
    s.send("hello");
    const auto got = c.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "hello");
    EXPECT_EQ(c.sender(0).address().to_string(), lo);
    // The source port equals the group's port, so the sender is bound to the interface address and
    // that port and does not use a port picked by the system.
    EXPECT_EQ(c.sender(0).port(), 19875);
}

TEST_F(SapNetns, LongDatagramArrivesCutTo1024Bytes) {
    collector c(19876, pool.io_service_);
    sap::multicast::sender s(group, 19876, lo, pool.io_service_);
    std::string big(1500, 'b');
    // Index 1023 is the last byte that fits. Finding the marker at the end shows that the first
    // 1024 bytes were kept and the rest cut off.
    big[1023] = 'E';
    s.send(big);
    s.send("after");  // the cycle goes on
    const auto got = c.wait(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 1024u);
    EXPECT_EQ(got[0].back(), 'E');
    EXPECT_EQ(got[1], "after");
}

TEST_F(SapNetns, ThrowingHandlerDoesNotEndTheCycle) {
    // A second receiver on the same port acts as the control: it proves that a datagram went out,
    // so a count that stays low can be put down to r.
    collector c(19882, pool.io_service_);
    auto r = std::make_shared<sap::multicast::receiver>(group, 19882, lo, pool.io_service_);
    std::atomic<int> seen{0};
    r->data_signal.connect([&](const boost::asio::ip::udp::endpoint&, const std::string&) {
        if (++seen == 1) throw std::runtime_error("handler fault");
    });
    ASSERT_TRUE(r->start());
    sap::multicast::sender s(group, 19882, lo, pool.io_service_);
    s.send("one");
    ASSERT_EQ(c.wait(1).size(), 1u);  // the other receiver saw it, so r has had its chance
    s.send("two");
    ASSERT_EQ(c.wait(2).size(), 2u) << "the other receiver never saw the second datagram";
    // Polls for up to 5 seconds, as the control seeing the second datagram does not mean that r
    // has handled it yet.
    for (int i = 0; i < 100 && seen < 2; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen, 2);
    // The slot refers to seen on this stack frame, so the receiver is stopped before the frame
    // goes.
    r->stop();
}

TEST_F(SapNetns, StopWaitsForNothingOnceTheCycleEnded) {
    // No datagram is sent in this test, so stop() has to come back without one arriving to finish
    // the read.
    auto r = std::make_shared<sap::multicast::receiver>(group, 19877, lo, pool.io_service_);
    ASSERT_TRUE(r->start());
    testing::internal::CaptureStdout();
    const auto t0 = std::chrono::steady_clock::now();
    r->stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(out.find("never terminates"), std::string::npos) << out;
}

TEST_F(SapNetns, AnnouncerSendsOnChangeOnlyAndDeletesWithStoredText) {
    collector c(19878, pool.io_service_);
    auto s = std::make_shared<sap::multicast::sender>(group, 19878, lo, pool.io_service_);
    // The interval of 30 s is longer than the collector waits, so no repetition can add to the
    // count.
    sap::announcer a(s, 30000, group, 19878);

    EXPECT_TRUE(a.update("10.0.0.5", 0x4242, "SDP-1", "application/sdp"));
    EXPECT_TRUE(a.update("10.0.0.5", 0x4242, "SDP-1", "application/sdp"));  // identical: nothing sent
    EXPECT_TRUE(a.update("10.0.0.5", 0x4242, "SDP-1", "text/other"));       // type differs: sent again
    // Removing a key that was not announced returns false and sends nothing, and the same goes for
    // a second removal below. The three datagrams left are the two updates and one deletion.
    EXPECT_FALSE(a.remove("10.0.0.6", 0x4242));
    EXPECT_TRUE(a.remove("10.0.0.5", 0x4242));
    EXPECT_FALSE(a.remove("10.0.0.5", 0x4242));

    const auto got = c.wait(3);
    ASSERT_EQ(got.size(), 3u);
    const auto p0 = decode(got[0]), p1 = decode(got[1]), p2 = decode(got[2]);
    EXPECT_EQ(got[0], sap_test::datagram("10.0.0.5", 0x4242, "SDP-1"));
    EXPECT_EQ(p1.payload_type, "text/other");
    EXPECT_EQ(p2.message_type, sap::packet::deletion);
    // remove() is given only origin and hash, so text and type come from what the announcer
    // stored, here from the last update that changed something.
    EXPECT_EQ(p2.payload, "SDP-1");
    EXPECT_EQ(p2.payload_type, "text/other");
    EXPECT_EQ(p2.origin, "10.0.0.5");
}

TEST_F(SapNetns, AnnouncerRefusesNonIpv4OriginWithoutSending) {
    test::syslog_capture log;
    collector c(19879, pool.io_service_);
    auto s = std::make_shared<sap::multicast::sender>(group, 19879, lo, pool.io_service_);
    // The short interval makes sure that a refused session which had been stored all the same
    // would show up as a repetition.
    sap::announcer a(s, 200, group, 19879);
    EXPECT_FALSE(a.update("2001:db8::1", 0x10, "SDP", "application/sdp"));
    EXPECT_FALSE(a.update("device.local", 0x10, "SDP", "application/sdp"));
    // Nothing was stored under this key, so there is nothing to withdraw.
    EXPECT_FALSE(a.remove("2001:db8::1", 0x10));
    std::this_thread::sleep_for(600ms);  // several repetitions: still nothing to send
    EXPECT_TRUE(c.wait(0).empty());
    EXPECT_NE(log.text().find("origin 2001:db8::1 is not an IPv4 address"), std::string::npos);
}

TEST_F(SapNetns, RepetitionInKeyOrder) {
    collector c(19880, pool.io_service_);
    auto s = std::make_shared<sap::multicast::sender>(group, 19880, lo, pool.io_service_);
    // One second leaves time for both updates before the first repetition; if a round began
    // between them, the indexes below would be off.
    sap::announcer a(s, 1000, group, 19880);
    a.update("10.0.0.2", 1, "two", "application/sdp");
    a.update("10.0.0.10", 1, "ten", "application/sdp");
    // Two sends at once, then every interval both again, 10.0.0.10 first (text order).
    const auto got = c.wait(6);
    // Further rounds may arrive during the quiet period, so the count is a lower bound. Indexes 0
    // and 1 are the updates, 2 and 3 the first round, and 4 opens the second.
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(decode(got[2]).origin, "10.0.0.10");
    EXPECT_EQ(decode(got[3]).origin, "10.0.0.2");
    EXPECT_EQ(decode(got[4]).origin, "10.0.0.10");
}

TEST_F(SapNetns, ListenerHearsOwnAnnouncer) {
    auto r = std::make_shared<sap::multicast::receiver>(group, 19881, lo, pool.io_service_);
    sap::listener l(r, 30000, group, 19881);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    // Runs on a pool thread while the test thread waits, hence the lock and the wake-up.
    auto note = [&](const char* kind, const sap::session& s) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(std::string(kind) + " " + s.origin + " " + s.sdp);
        cv.notify_all();
    };
    // Both slots are in place before the announcer sends, so the first addition cannot be missed.
    l.added.connect([&](const sap::session& s) { note("added", s); });
    l.removed.connect([&](const sap::session& s) { note("removed", s); });

    auto s = std::make_shared<sap::multicast::sender>(group, 19881, lo, pool.io_service_);
    sap::announcer a(s, 30000, group, 19881);
    a.update("127.0.0.1", 0x99, "v=0 own", "application/sdp");
    a.remove("127.0.0.1", 0x99);
    std::vector<std::string> seen;
    {
        // The slots take m under the listener's lock: copy here, call sessions() without m.
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, arrival, [&] { return events.size() >= 2; });
        // After a timeout this copies whatever is there, and the comparison below shows what is
        // absent.
        seen = events;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"added 127.0.0.1 v=0 own", "removed 127.0.0.1 v=0 own"}));
    EXPECT_TRUE(l.sessions().empty());
}

// The address in the o= line is what the publisher announces as origin. Raising version changes
// the text and with it the hash, which makes a new key for the same session name.
std::string sdp_text(const std::string& name, const std::string& origin = "127.0.0.1", int version = 1) {
    return "v=0\r\no=- 7 " + std::to_string(version) + " IN IP4 " + origin + "\r\ns=" + name +
           "\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/2\r\n";
}

struct SapServicesNetns : SapNetns {
    std::shared_ptr<sap::service_publisher> publisher(int port) {
        // At an interval of 30 s no repetition falls within a test's wait.
        return std::make_shared<sap::service_publisher>(pool.io_service_, lo, group, port, 30000);
    }
};

TEST_F(SapServicesNetns, PublisherAnnouncesOnceAndWithdrawsOnce) {
    collector c(19890, pool.io_service_);
    auto pub = publisher(19890);
    const std::string text = sdp_text("Desk");
    // The second add has the same id and text and the second remove finds nothing, so neither
    // sends. The two datagrams left are one announcement and its deletion.
    pub->add("desk", text);
    pub->add("desk", text);
    pub->remove("desk");
    pub->remove("desk");
    const auto got = c.wait(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], sap_test::datagram("127.0.0.1", sap::packet::make_hash(text), text));
    EXPECT_EQ(got[1], sap_test::datagram("127.0.0.1", sap::packet::make_hash(text), text, sap::packet::deletion));
}

TEST_F(SapServicesNetns, ServiceResetChangeCleanAndDestroy) {
    collector c(19891, pool.io_service_);
    const std::string a = sdp_text("Src", "127.0.0.1", 1), b = sdp_text("Src", "127.0.0.1", 2);
    {
        sap::service svc(publisher(19891));
        svc.reset("src", a);
        svc.reset("src", a);
        svc.reset("src", b);  // deletion of a, then b
        svc.clean();          // deletion of b
    }                         // idle: nothing more
    const auto got = c.wait(4);
    ASSERT_EQ(got.size(), 4u);
    // The publisher takes the hash over the whole text, so a and b, which differ only in version,
    // go out under different hashes.
    const std::uint16_t ha = sap::packet::make_hash(a), hb = sap::packet::make_hash(b);
    EXPECT_EQ(got[0], sap_test::datagram("127.0.0.1", ha, a));
    EXPECT_EQ(got[1], sap_test::datagram("127.0.0.1", ha, a, sap::packet::deletion));
    EXPECT_EQ(got[2], sap_test::datagram("127.0.0.1", hb, b));
    EXPECT_EQ(got[3], sap_test::datagram("127.0.0.1", hb, b, sap::packet::deletion));
}

TEST_F(SapServicesNetns, ServiceDestroyedWhileAnnouncingWithdraws) {
    collector c(19892, pool.io_service_);
    const std::string a = sdp_text("Gone");
    {
        sap::service svc(publisher(19892));
        svc.reset("one", a);
        svc.reset("two", a);  // same text, other id: deletion and announcement, same origin and hash
    }
    const auto got = c.wait(4);
    ASSERT_EQ(got.size(), 4u);
    // Skips byte 0, which holds the flags: a deletion repeats the announcement's hash, origin and
    // text.
    EXPECT_EQ(got[1].substr(1), got[0].substr(1));
    EXPECT_EQ(got[1][0], '\x24');
    EXPECT_EQ(got[2], got[0]);
    // The last deletion comes from the destructor, since nothing in the block withdraws "two". The
    // sequence is announce, delete, announce, delete.
    EXPECT_EQ(got[3], got[1]);
}

TEST_F(SapServicesNetns, PublisherRefusesWhatItCannotAnnounce) {
    test::syslog_capture log;
    collector c(19893, pool.io_service_);
    auto pub = publisher(19893);
    // Without an o= line there is no origin to announce. This and the IPv6 origin below are logged
    // and dropped, while text that cannot be parsed throws to the caller.
    pub->add("no-origin", "v=0\r\ns=x\r\nt=0 0\r\n");
    pub->add("ipv6", sdp_text("Six", "2001:db8::1"));
    pub->remove("ipv6");
    EXPECT_THROW(pub->add("bad", "v=0\r\nx\r\n"), std::out_of_range);
    {
        sap::service svc(pub);
        // The service is destroyed after a failed reset, so its destructor has to cope with an id
        // that was never announced.
        EXPECT_THROW(svc.reset("bad", "v=0\r\nt=x\r\n"), std::exception);
    }  // the destructor lets nothing escape
    EXPECT_TRUE(c.wait(0).empty());
    EXPECT_NE(log.text().find("has no o= line"), std::string::npos);
    EXPECT_NE(log.text().find("2001:db8::1 is not an IPv4 address"), std::string::npos);
}

TEST_F(SapServicesNetns, BrowserHearsPublisherAndKeepsOwnOutOfItsHeardList) {
    // Records the browser's callbacks in order. They arrive on pool threads, so the log has its
    // own lock and a condition to wait on.
    struct names final : sap::browser_callback {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> log;
        void note(const std::string& e) {
            std::lock_guard<std::mutex> lock(m);
            log.push_back(e);
            cv.notify_all();
        }
        void added(std::shared_ptr<sdp::session_description> d) override { note("+" + d->name); }
        void removed(std::shared_ptr<sdp::session_description> d) override { note("-" + d->name); }
    };
    // The last argument decides whether the device's own sessions are left out of sdp_sap_ids():
    // false keeps them in, true leaves them out. Both browsers' callbacks still hear them.
    sap::service_browser all(pool.io_service_, lo, group, 19894, 30000, false);
    sap::service_browser others(pool.io_service_, lo, group, 19894, 30000, true);
    auto cb_all = std::make_shared<names>(), cb_others = std::make_shared<names>();
    all.register_callback(cb_all);
    others.register_callback(cb_others);
    {
        // Lives only in this block: its destruction sends the withdrawal that the second wait is
        // for.
        sap::service svc(publisher(19894));
        svc.reset("studio", sdp_text("Studio"));
        for (auto* cb : {cb_all.get(), cb_others.get()}) {
            std::unique_lock<std::mutex> lock(cb->m);
            EXPECT_TRUE(cb->cv.wait_for(lock, arrival, [&] { return !cb->log.empty(); }));
        }
        // The device's own session reaches a sink that follows it, but is no heard session.
        EXPECT_FALSE(all.sdp_sap_ids().empty());
        EXPECT_TRUE(others.sdp_sap_ids().empty());
    }
    for (auto* cb : {cb_all.get(), cb_others.get()}) {
        std::unique_lock<std::mutex> lock(cb->m);
        cb->cv.wait_for(lock, arrival, [&] { return cb->log.size() >= 2; });
        // Comparing the whole log also rules out a repeated addition or removal.
        EXPECT_EQ(cb->log, (std::vector<std::string>{"+Studio", "-Studio"}));
    }
    EXPECT_TRUE(others.sdp_sap_ids().empty());
}

TEST(SapBrowserNetns, ReleasedAfterItsLoopStoppedKeepsNothingAlive) {
    // A daemon whose pool stopped first: the browser's read is pending and never completes.
    auto loop = std::make_shared<boost::asio::io_service>();
    // Watches the loop without keeping it alive.
    const std::weak_ptr<boost::asio::io_service> watch = loop;
    auto browser = std::make_unique<sap::service_browser>(loop, lo, group, 19895, 30000, false);
    loop->stop();
    // The order is the point: the browser goes while its loop is stopped, so no handler runs any
    // more to finish the read. After the loop's own pointer is reset, only a forgotten reference
    // could keep watch from expiring.
    browser.reset();
    loop.reset();
    // The read held its receiver, which holds the loop, which held the read: all leaked.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
