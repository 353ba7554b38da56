// The process's pieces that need no driver: the watch's transition table, the interface
// probe and the missing interface's log lines, the hold on the driver, the stop signals'
// wake-up and the crash handler.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "daemon/log_messages.h"
#include "daemon/driver_hold.h"
#include "daemon/network_watch.h"
#include "daemon/process_signals.h"
#include "tools/limits.h"

namespace nw = network_watch;

namespace {

std::uint32_t ip(const char* text) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

struct step {
    bool up;
    const char* addr;
    nw::result expected;
    const char* line;  // the logged line, "" for none
};

struct story {
    const char* name;
    std::vector<step> steps;
};

}  // namespace

// Each story starts from a fresh watch (wasUp_ false, prev_addr 0), as the process does.
TEST(NetworkWatch, TransitionTable) {
    const std::vector<story> stories = {
        {"up with an address at start, then steady, changed, lost, still none",
         {{true, "10.0.0.5", nw::became_up, "NS_BECOMES_UP with addr 10.0.0.5\n"},
          {true, "10.0.0.5", nw::unchanged, ""},
          {true, "10.0.0.6", nw::address_changed, "NS_ADDR_CHANGED from addr 10.0.0.5 to 10.0.0.6\n"},
          {true, "0.0.0.0", nw::became_down, "NS_BECOMES_DOWN (IP=0.0.0.0)\n"},
          {true, "0.0.0.0", nw::unchanged, ""},
          {true, "10.0.0.7", nw::became_up, "NS_BECOMES_UP with addr 10.0.0.7\n"}}},
        {"down while never up",
         {{false, "0.0.0.0", nw::unchanged, ""}, {false, "10.0.0.5", nw::unchanged, ""}}},
        {"up without an address until one is assigned",
         {{true, "0.0.0.0", nw::unchanged, ""},
          {true, "0.0.0.0", nw::unchanged, ""},
          {true, "192.168.1.20", nw::became_up, "NS_BECOMES_UP with addr 192.168.1.20\n"}}},
        {"down and up again with the same address",
         {{true, "10.0.0.5", nw::became_up, "NS_BECOMES_UP with addr 10.0.0.5\n"},
          {false, "10.0.0.5", nw::became_down, "NS_BECOMES_DOWN\n"},
          {false, "10.0.0.5", nw::unchanged, ""},
          {true, "10.0.0.5", nw::became_up, "NS_BECOMES_UP with addr 10.0.0.5\n"}}},
        // Down keeps the address it read; coming back up without one then reads as a loss
        // of the address (one more destroy of a stopped daemon, which is harmless).
        {"down, address flushed meanwhile, up without one",
         {{true, "10.0.0.5", nw::became_up, "NS_BECOMES_UP with addr 10.0.0.5\n"},
          {false, "0.0.0.0", nw::became_down, "NS_BECOMES_DOWN\n"},
          {true, "0.0.0.0", nw::unchanged, ""}}},
        {"down with its address, up without it",
         {{true, "10.0.0.5", nw::became_up, "NS_BECOMES_UP with addr 10.0.0.5\n"},
          {false, "10.0.0.5", nw::became_down, "NS_BECOMES_DOWN\n"},
          {true, "0.0.0.0", nw::became_down, "NS_BECOMES_DOWN (IP=0.0.0.0)\n"},
          {true, "10.0.0.9", nw::became_up, "NS_BECOMES_UP with addr 10.0.0.9\n"}}},
        {"the highest and the lowest addresses print in full",
         {{true, "255.255.255.254", nw::became_up, "NS_BECOMES_UP with addr 255.255.255.254\n"},
          {true, "0.0.0.1", nw::address_changed, "NS_ADDR_CHANGED from addr 255.255.255.254 to 0.0.0.1\n"}}},
    };
    for (const auto& s : stories) {
        nw::state st;
        int i = 0;
        for (const auto& p : s.steps) {
            std::string line = "stale";
            const nw::result r = nw::watch_transition(st, {p.up, ip(p.addr)}, line);
            EXPECT_EQ(r, p.expected) << s.name << ", step " << i;
            EXPECT_EQ(line, p.line) << s.name << ", step " << i;
            ++i;
        }
    }
}

TEST(NetworkWatch, LoopbackReadsUpWithItsAddress) {
    nw::reading r;
    ASSERT_TRUE(nw::probe_interface("lo", r));
    EXPECT_TRUE(r.up);
    EXPECT_EQ(r.addr, ip("127.0.0.1"));
}

// A missing interface reads as down without an address, never as a failed probe.
TEST(NetworkWatch, MissingInterfaceReadsDown) {
    nw::reading r{true, 1};
    ASSERT_TRUE(nw::probe_interface("tovren-none0", r));
    EXPECT_FALSE(r.up);
    EXPECT_EQ(r.addr, 0u);
    nw::state st;
    EXPECT_EQ(nw::checkNetwork("tovren-none0", st), nw::unchanged);
}

// A start-up file naming an interface that does not exist (yet) used to wait without a
// word: it is logged when first found missing, then once a period while it stays so.
TEST(NetworkWatch, MissingInterfaceIsLoggedOnceThenEveryPeriod) {
    using clock = std::chrono::steady_clock;
    const auto period = tools::limits::network_watch_missing_log_period;
    const auto t0 = clock::time_point{} + std::chrono::hours(1);
    const struct {
        bool present;
        clock::duration at;
        bool logged;
    } steps[] = {
        {false, {}, true},                                   // first found missing
        {false, std::chrono::seconds(1), false},
        {false, period - std::chrono::milliseconds(1), false},
        {false, period, true},                               // a period on
        {false, period + std::chrono::seconds(1), false},
        {true, period + std::chrono::seconds(2), false},     // back: nothing to say here
        {false, period + std::chrono::seconds(3), true},     // gone again: at once
        {false, period + std::chrono::seconds(4), false},
    };
    nw::state st;
    int i = 0;
    for (const auto& p : steps) {
        EXPECT_EQ(nw::missing_interface_due(st, p.present, t0 + p.at), p.logged) << "step " << i;
        ++i;
    }
}

// The same through the real probe: a missing interface reads as not present, and two
// passes log it once.
TEST(NetworkWatch, MissingInterfaceProbedTwiceLogsOnce) {
    nw::reading r;
    ASSERT_TRUE(nw::probe_interface("tovren-none0", r));
    EXPECT_FALSE(r.present);
    ASSERT_TRUE(nw::probe_interface("lo", r));
    EXPECT_TRUE(r.present);
    test::syslog_capture log;
    nw::state st;
    EXPECT_EQ(nw::checkNetwork("tovren-none0", st), nw::unchanged);
    EXPECT_EQ(nw::checkNetwork("tovren-none0", st), nw::unchanged);
    EXPECT_EQ(test::log_messages(log), "interface tovren-none0 not found: waiting for it\n");
}

// In daemon mode standard input may be closed: the probe socket then gets descriptor 0
// and is as good as any other.
TEST(NetworkWatch, ProbeOnDescriptorZero) {
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    nw::reading r;
    const bool ok = nw::probe_interface("lo", r);
    const int next = ::open("/dev/null", O_RDONLY);  // 0 again: the probe closed its socket
    ::dup2(saved, 0);
    ::close(saved);
    if (next > 0) ::close(next);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(r.up);
    EXPECT_EQ(r.addr, ip("127.0.0.1"));
    EXPECT_EQ(next, 0);
}

// The hold's name follows the driver the link would reach; one process at a time holds a
// name, and different names do not meet.
TEST(DriverHold, OneHolderPerDriverName) {
    const char* saved = std::getenv("TOVREN_DRIVER");
    const std::string restore = saved ? saved : "";
    const struct {
        const char* env;  // nullptr: unset
        const char* name;
    } names[] = {
        {nullptr, "tovren-daemon/driver/netlink"},
        {"", "tovren-daemon/driver/netlink"},
        {"usersock:4242", "tovren-daemon/driver/usersock:4242"},
        {"usersock:04242", "tovren-daemon/driver/usersock:4242"},
        {"usersock:x", "tovren-daemon/driver/other:usersock:x"},
    };
    for (const auto& c : names) {
        if (c.env) ::setenv("TOVREN_DRIVER", c.env, 1);
        else ::unsetenv("TOVREN_DRIVER");
        EXPECT_EQ(driver_hold::name(), c.name) << (c.env ? c.env : "(unset)");
    }
    if (saved) ::setenv("TOVREN_DRIVER", restore.c_str(), 1);
    else ::unsetenv("TOVREN_DRIVER");

    // Names of this process's own: a parallel run of this test uses other ones.
    const std::string a = "tovren-test/hold/" + std::to_string(::getpid()) + "/a";
    const std::string b = "tovren-test/hold/" + std::to_string(::getpid()) + "/b";
    const int first = driver_hold::take(a);
    ASSERT_GE(first, 0);
    EXPECT_GT(first, 2);
    EXPECT_NE(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
    errno = 0;
    EXPECT_EQ(driver_hold::take(a), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    const int other = driver_hold::take(b);
    EXPECT_GE(other, 0);
    ::close(first);  // the hold goes with its descriptor
    const int again = driver_hold::take(a);
    EXPECT_GE(again, 0);
    ::close(again);
    if (other >= 0) ::close(other);
}

// The watch's sleep wakes when SIGINT lands on another thread than the sleeping one.
// A recorded SIGINT stays recorded for the rest of the process (the daemon ends after
// it), so the scenario runs in a child of its own: a repeated run starts without one.
[[noreturn]] void sigint_on_another_thread_wakes_the_sleep() {
    const auto fail = [](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::_Exit(1);
    };
    if (!process_signals::install_stop_handlers()) fail("the SIGINT handler was not installed");
    if (process_signals::stop_signal()) fail("SIGINT recorded before any was sent");
    sigset_t only_int;
    sigemptyset(&only_int);
    sigaddset(&only_int, SIGINT);
    std::thread other([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::pthread_kill(::pthread_self(), SIGINT);
    });
    // The sleeping thread cannot take the signal itself.
    if (::pthread_sigmask(SIG_BLOCK, &only_int, nullptr) != 0) fail("SIGINT not blocked on the sleeping thread");
    const auto t0 = std::chrono::steady_clock::now();
    process_signals::sleep_unless_stopped(std::chrono::seconds(60));
    const auto slept = std::chrono::steady_clock::now() - t0;
    other.join();
    ::pthread_sigmask(SIG_UNBLOCK, &only_int, nullptr);
    if (process_signals::stop_signal() != SIGINT) fail("SIGINT not recorded");
    if (slept >= std::chrono::seconds(60)) fail("woken by the end of the period, not by the pipe");
    // A signal already recorded: the next sleep returns at once.
    const auto t1 = std::chrono::steady_clock::now();
    process_signals::sleep_unless_stopped(std::chrono::seconds(60));
    if (std::chrono::steady_clock::now() - t1 >= std::chrono::seconds(60)) fail("a recorded SIGINT did not end the next sleep");
    std::_Exit(0);
}

TEST(ProcessSignals, SigintOnAnotherThreadWakesTheSleep) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(sigint_on_another_thread_wakes_the_sleep(), ::testing::ExitedWithCode(0), "");
}

namespace {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_TSAN 1
#endif
#endif

// A crash while another thread holds standard output's lock, as when a thread faults while
// another one is logging: a handler that logs through stdio would wait for that lock forever.
// (ThreadSanitizer's own _exit flushes stdio, so under it the lock is not held; its
// report_signal_unsafe check stands in, flagging any allocation in the handler.)
[[noreturn]] void crash_with_stdout_locked() {
    ::alarm(20);  // a hung handler ends the child by SIGALRM, and the test fails
    process_signals::install_crash_handler();
    static std::atomic<bool> holding{false};
    std::thread([] {
#ifndef UNDER_TSAN
        ::flockfile(stdout);
#endif
        holding = true;
        for (;;) ::pause();
    }).detach();
    while (!holding) std::this_thread::yield();  // the alarm above bounds the wait
    ::raise(SIGSEGV);
    std::abort();
}

}  // namespace

TEST(ProcessSignals, CrashHandlerEndsWithoutStdioAndKeepsItsText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(crash_with_stdout_locked(), ::testing::ExitedWithCode(255), "Error: signal 11:\n");
}
