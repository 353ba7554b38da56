// The periodic timer against steps of the system clock (NTP, a manual setting). The
// process's view of the wall clock is shifted through link-time wrappers of gettimeofday
// and clock_gettime (see CMakeLists.txt); the host's clock is never touched.

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "boost_helpers/deadline_timer.h"
#include "common/log_capture.h"
#include "httprtsp/io_service_helper.h"

namespace {

std::atomic<std::int64_t> wall_offset_us{0};

void shift(struct timeval* tv) {
    const std::int64_t us = std::int64_t(tv->tv_sec) * 1000000 + tv->tv_usec + wall_offset_us;
    tv->tv_sec = us / 1000000;
    tv->tv_usec = us % 1000000;
}

void shift(struct timespec* ts) {
    const std::int64_t ns = std::int64_t(ts->tv_sec) * 1000000000 + ts->tv_nsec + wall_offset_us * 1000;
    ts->tv_sec = ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
}

}  // namespace

extern "C" {
int __real_gettimeofday(struct timeval* tv, void* tz);
int __real_clock_gettime(clockid_t id, struct timespec* ts);

int __wrap_gettimeofday(struct timeval* tv, void* tz) {
    const int rc = __real_gettimeofday(tv, tz);
    if (rc == 0 && tv) shift(tv);
    return rc;
}

int __wrap_clock_gettime(clockid_t id, struct timespec* ts) {
    const int rc = __real_clock_gettime(id, ts);
    if (rc == 0 && ts && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) shift(ts);
    return rc;
}
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct counter {
    std::mutex m;
    std::condition_variable changed;
    int calls = 0;

    void tick() {
        std::lock_guard<std::mutex> l(m);
        ++calls;
        changed.notify_all();
    }
    int now() {
        std::lock_guard<std::mutex> l(m);
        return calls;
    }
    bool wait_for(int n, milliseconds limit) {
        std::unique_lock<std::mutex> l(m);
        return changed.wait_for(l, limit, [&] { return calls >= n; });
    }
};

class DeadlineTimerClockStep : public ::testing::Test {
protected:
    void TearDown() override { wall_offset_us = 0; }
    test::syslog_capture sys;
    httprtsp::io_service_helper pool{2};
};

TEST_F(DeadlineTimerClockStep, SeesTheShiftedWallClock) {
    // The wrappers are in effect, so the cases below do step the clock the timer could see.
    struct timeval before;
    gettimeofday(&before, nullptr);
    wall_offset_us = -3600ll * 1000000;
    struct timeval after;
    gettimeofday(&after, nullptr);
    EXPECT_LT(after.tv_sec, before.tv_sec - 3500);
}

TEST_F(DeadlineTimerClockStep, BackwardStepDoesNotStopThePeriodicTask) {
    counter c;
    boost_helper::deadline_timer t(*pool.io_service_, 20, "step-back", true);
    t.start([&] { c.tick(); });
    ASSERT_TRUE(c.wait_for(2, seconds(10)));
    wall_offset_us = -3600ll * 1000000;  // the system clock steps back one hour
    const int before = c.now();
    // Five more periods take 100 ms; a grid on the wall clock would wait an hour.
    EXPECT_TRUE(c.wait_for(before + 5, seconds(5)));
    t.stop();
    // A loaded machine may delay a callback past its period (a real overrun, rightly
    // restarted); the step itself must never be taken for one: no overrun near the hour.
    const std::string log = sys.text();
    const std::string marker = "too long time ";
    for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
        EXPECT_LT(std::stoll(log.substr(at + marker.size())), 60 * 1000) << log;
}

TEST_F(DeadlineTimerClockStep, ForwardStepDoesNotFireTheMissedPeriods) {
    counter c;
    boost_helper::deadline_timer t(*pool.io_service_, 20, "step-forward", false);
    t.start([&] { c.tick(); });
    ASSERT_TRUE(c.wait_for(2, seconds(10)));
    wall_offset_us = 3600ll * 1000000;  // one hour forward: 180,000 periods "missed"
    const int before = c.now();
    std::this_thread::sleep_for(milliseconds(300));
    const int during = c.now() - before;
    t.stop();
    // About 15 periods pass; catching up the hour would run the callback back to back.
    EXPECT_GE(during, 3);
    EXPECT_LT(during, 100);
}

}  // namespace
