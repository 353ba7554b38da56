#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "boost_helpers/deadline_timer.h"
#include "common/log_capture.h"
#include "httprtsp/io_service_helper.h"

namespace {

using clock_type = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// Records when each callback started; the callback body is chosen per call.
struct recorder {
    std::mutex m;
    std::vector<clock_type::time_point> starts;

    std::size_t count() {
        std::lock_guard<std::mutex> l(m);
        return starts.size();
    }
    std::size_t mark() {
        std::lock_guard<std::mutex> l(m);
        starts.push_back(clock_type::now());
        return starts.size();
    }
    long long since(clock_type::time_point begin, std::size_t i) {
        std::lock_guard<std::mutex> l(m);
        return std::chrono::duration_cast<ms>(starts.at(i) - begin).count();
    }
    bool wait_for(std::size_t n, ms limit = ms(20000)) {
        auto end = clock_type::now() + limit;
        while (count() < n && clock_type::now() < end) std::this_thread::sleep_for(ms(5));
        return count() >= n;
    }
};

class DeadlineTimer : public ::testing::Test {
protected:
    test::syslog_capture sys;
    httprtsp::io_service_helper pool{2};
};

TEST_F(DeadlineTimer, StopWithoutStartLogsNothing) {
    boost_helper::deadline_timer t(*pool.io_service_, 100, "idle", true);
    t.stop();
    t.stop();
    EXPECT_EQ(sys.text().find("deadline_timer.cpp"), std::string::npos);
}

TEST_F(DeadlineTimer, KeepsTheGridWhateverTheCallbackTakes) {
    recorder rec;
    // The callback takes a quarter of the period: a loaded machine that stretches its sleep
    // must not make it overrun (an overrun rightly restarts the grid from then).
    boost_helper::deadline_timer t(*pool.io_service_, 500, "grid", true);
    const clock_type::time_point begin = clock_type::now();
    t.start([&] {
        rec.mark();
        std::this_thread::sleep_for(ms(120));
    });
    ASSERT_TRUE(rec.wait_for(6));
    t.stop();
    // Measured from start, not from the first callback: a first callback run late on a
    // loaded machine would make the later ones look early. On the grid the sixth starts at
    // 3000 ms (never earlier); drifting by the callback's time would put it at 3600.
    const long long sixth = rec.since(begin, 5);
    EXPECT_GE(sixth, 2990);
    EXPECT_LT(sixth, 3450);
}

TEST_F(DeadlineTimer, MissedExpiriesFireBackToBackWithoutRestart) {
    recorder rec;
    boost_helper::deadline_timer t(*pool.io_service_, 1000, "catch-up", false);
    const clock_type::time_point begin = clock_type::now();
    t.start([&] {
        if (rec.mark() == 1) std::this_thread::sleep_for(ms(3500));
    });
    ASSERT_TRUE(rec.wait_for(5));
    t.stop();
    // Expiries lie at 1000, 2000, ... after start. The first callback returns at ~4500: the
    // three expiries missed meanwhile fire back to back then, and the fifth keeps its place
    // at 5000 (a grid restarted from the late ones would put it at ~5500). The timer never
    // fires early, so the lower bounds are exact; the upper ones allow a loaded machine.
    EXPECT_GE(rec.since(begin, 1), 4490);
    EXPECT_LT(rec.since(begin, 3) - rec.since(begin, 1), 400);
    EXPECT_GE(rec.since(begin, 4), 4990);
    EXPECT_LT(rec.since(begin, 4), 5400);
    for (auto& r : sys.take()) EXPECT_EQ(r.text.find("too long"), std::string::npos);
}

TEST_F(DeadlineTimer, OverrunRestartsTheGridFromNowWithAWarning) {
    recorder rec;
    clock_type::time_point first_end;
    boost_helper::deadline_timer t(*pool.io_service_, 300, "restart", true);
    t.start([&] {
        if (rec.mark() == 1) {
            std::this_thread::sleep_for(ms(1000));
            first_end = clock_type::now();
        }
    });
    ASSERT_TRUE(rec.wait_for(3));
    t.stop();
    EXPECT_GE(std::chrono::duration_cast<ms>(rec.starts[1] - first_end).count(), 290);
    std::string all = sys.text();
    auto pos = all.find("[restart] timer callback takes too long time ");
    ASSERT_NE(pos, std::string::npos) << all;
    EXPECT_NE(all.find("[ms]; restart timer from now\n", pos), std::string::npos);
}

TEST_F(DeadlineTimer, StopWhileWaitingCancelsWithoutCallback) {
    std::atomic<int> calls{0};
    boost_helper::deadline_timer t(*pool.io_service_, 60000, "waiting", true);
    t.start([&] { ++calls; });
    t.stop();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(t.stopped());
    std::vector<test::syslog_record> recs;
    for (auto& r : sys.take())
        if (r.text.rfind("In deadline_timer.cpp", 0) == 0) recs.push_back(r);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text.rfind("In deadline_timer.cpp, line ", 0), 0u) << recs[0].text;
    EXPECT_NE(recs[0].text.find(": [waiting] wait on timer termination\n"), std::string::npos);
    EXPECT_EQ(recs[0].priority, 4);
    EXPECT_NE(recs[1].text.find("[waiting] timer terminated\n"), std::string::npos);
    t.stop();  // second stop after a completed one: silent
    EXPECT_EQ(sys.text().find("deadline_timer.cpp"), std::string::npos);
}

TEST_F(DeadlineTimer, ThrowingCallbackDoesNotEndTheTimer) {
    recorder rec;
    boost_helper::deadline_timer t(*pool.io_service_, 50, "throws", true);
    t.start([&] {
        if (rec.mark() == 1) throw std::runtime_error("callback broke");
    });
    ASSERT_TRUE(rec.wait_for(3));
    t.stop();
    EXPECT_TRUE(t.stopped());
    std::string all = sys.text();
    EXPECT_NE(all.find("callback broke"), std::string::npos);
    EXPECT_NE(all.find("[throws] timer terminated"), std::string::npos);
    EXPECT_EQ(all.find("never terminates"), std::string::npos);
}

TEST_F(DeadlineTimer, RestartWithNewPeriod) {
    recorder rec;
    boost_helper::deadline_timer t(*pool.io_service_, 60000, "re", true);
    t.start([] {});
    t.start([&] { rec.mark(); }, 20);
    EXPECT_TRUE(rec.wait_for(3));
    t.stop();
}

TEST(DeadlineTimerNoLoop, StopGivesUpWhenTheLoopDoesNotRun) {
    test::syslog_capture sys;
    httprtsp::io_service_helper idle(0);
    std::atomic<int> calls{0};
    {
        boost_helper::deadline_timer t(*idle.io_service_, 10, "stuck", true);
        t.start([&] { ++calls; });
        t.stop();
        EXPECT_NE(sys.text().find("[stuck] timer never terminates\n"), std::string::npos);
    }
    // The pending completion outlives the timer; running the loop now must be harmless.
    idle.io_service_->poll();
    EXPECT_EQ(calls, 0);
}

// The heartbeat's case: a callback that ends its own timer. cancel() neither waits (stop()
// would poll for ~5 s there, since the end can only come after the callback) nor lets
// another callback start; the timer counts as stopped and starts again normally.
TEST_F(DeadlineTimer, CancelFromItsOwnCallbackEndsWithoutWaitingOrAnotherCallback) {
    std::atomic<int> calls{0};
    std::atomic<bool> cancel_returned{false};
    boost_helper::deadline_timer t(*pool.io_service_, 20, "self", false);
    t.start([&] {
        if (++calls == 2) {
            t.cancel();
            cancel_returned = true;
        }
    });
    const auto limit = clock_type::now() + ms(10000);
    while (!t.stopped() && clock_type::now() < limit) std::this_thread::sleep_for(ms(5));
    ASSERT_TRUE(t.stopped());
    EXPECT_TRUE(cancel_returned);
    std::this_thread::sleep_for(ms(150));  // several periods: nothing more may run
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(sys.text().find("[self] wait on timer termination"), std::string::npos);
    // Cancelled twice and stopped after it: nothing to wait for.
    t.cancel();
    t.stop();
    EXPECT_EQ(sys.text().find("[self] wait on timer termination"), std::string::npos);
    t.start([&] { ++calls; });
    while (calls < 4 && clock_type::now() < limit) std::this_thread::sleep_for(ms(5));
    EXPECT_GE(calls, 4) << "a cancelled timer must start again";
    t.stop();
}

// From another thread, cancel() returns at once; a callback already running finishes, and
// none starts after cancel returned.
TEST_F(DeadlineTimer, CancelFromAnotherThreadLetsTheRunningCallbackFinishAndStartsNoOther) {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    boost_helper::deadline_timer t(*pool.io_service_, 10, "other", false);
    t.start([&] {
        ++calls;
        inside = true;
        const auto limit = clock_type::now() + ms(10000);
        while (!release && clock_type::now() < limit) std::this_thread::sleep_for(ms(1));
    });
    const auto limit = clock_type::now() + ms(10000);
    while (!inside && clock_type::now() < limit) std::this_thread::sleep_for(ms(1));
    ASSERT_TRUE(inside);
    t.cancel();
    const int at_cancel = calls;
    release = true;
    while (!t.stopped() && clock_type::now() < limit) std::this_thread::sleep_for(ms(5));
    ASSERT_TRUE(t.stopped());
    std::this_thread::sleep_for(ms(100));
    EXPECT_EQ(calls, at_cancel);
}

TEST(DeadlineTimerNoLoop, RestartAfterAStopThatGaveUpKeepsControl) {
    test::syslog_capture sys;
    httprtsp::io_service_helper idle(0);
    std::atomic<int> calls{0};
    boost_helper::deadline_timer t(*idle.io_service_, 10, "restarted", true);
    t.start([] {});
    t.stop();  // the loop does not run: gives up, a completion stays pending
    t.start([&] { ++calls; });
    // Stops the loop and joins its runner on every way out of the test.
    struct loop_runner {
        boost::asio::io_service& loop;
        std::thread thread{[this] { loop.run(); }};
        ~loop_runner() {
            loop.stop();
            thread.join();
        }
    } runner{*idle.io_service_};
    const auto limit = clock_type::now() + ms(10000);
    while (calls < 3 && clock_type::now() < limit) std::this_thread::sleep_for(ms(5));
    ASSERT_GE(calls, 3) << "the restarted timer does not run";
    // The abandoned cycle's completion must neither end the new cycle nor mark it stopped.
    EXPECT_FALSE(t.stopped());
    t.stop();
    const int after_stop = calls;
    std::this_thread::sleep_for(ms(100));
    EXPECT_EQ(calls, after_stop);
    EXPECT_NE(sys.text().find("[restarted] timer terminated\n"), std::string::npos);
}

}  // namespace
