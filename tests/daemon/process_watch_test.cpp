// The process's pieces that need no driver: the watch's transition table, the interface
// probe and the missing interface's log lines, the hold on the driver, the stop signals'
// wake-up and the crash handler.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// The hold's file name follows the driver the link would reach and this network namespace.
TEST(DriverHold, NamedPerDriverAndNetworkNamespace) {
    const char* saved = std::getenv("TOVREN_DRIVER");
    const std::string restore = saved ? saved : "";
    struct stat ns {};
    ASSERT_EQ(::stat("/proc/self/ns/net", &ns), 0);
    const std::string netns = ".netns-" + std::to_string(ns.st_ino) + ".lock";
    const struct {
        const char* env;  // nullptr: unset
        const char* driver;
    } names[] = {
        {nullptr, "netlink"},
        {"", "netlink"},
        {"usersock:4242", "usersock-4242"},
        {"usersock:04242", "usersock-4242"},
        {"usersock:x", "other-usersock_x"},
        {"../../etc/passwd", "other-.._.._etc_passwd"},  // no path out of the folder
    };
    for (const auto& c : names) {
        if (c.env) ::setenv("TOVREN_DRIVER", c.env, 1);
        else ::unsetenv("TOVREN_DRIVER");
        EXPECT_EQ(driver_hold::name(), c.driver + netns) << (c.env ? c.env : "(unset)");
    }
    if (saved) ::setenv("TOVREN_DRIVER", restore.c_str(), 1);
    else ::unsetenv("TOVREN_DRIVER");
}

namespace {

struct hold_folder {
    std::string path;
    hold_folder() {
        char pattern[] = "/tmp/tovren-hold-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path = made ? made : "";
    }
    ~hold_folder() {
        ::chmod(path.c_str(), 0700);
        std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string file(const char* name) const { return path + "/" + name; }
};

std::string text_of_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return "<none>";
    char buf[64] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return std::string(buf, n);
}

}  // namespace

// One process at a time holds a name, and the refused one learns who holds it; the file
// is the holder's alone, and it goes with the hold.
TEST(DriverHold, OneHolderPerFileNamingItsHolder) {
    hold_folder folder;
    driver_hold::holder who;
    std::string why;
    const int first = driver_hold::take(folder.path, "a.lock", who, why);
    ASSERT_GE(first, 0) << why;
    EXPECT_GT(first, 2);
    EXPECT_NE(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
    struct stat st {};
    ASSERT_EQ(::stat(folder.file("a.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(text_of_file(folder.file("a.lock")), std::to_string(::getpid()) + "\n");

    errno = 0;
    EXPECT_EQ(driver_hold::take(folder.path, "a.lock", who, why), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(who.pid, ::getpid());
    EXPECT_FALSE(who.is_daemon);  // this test program

    driver_hold::holder none;
    const int other = driver_hold::take(folder.path, "b.lock", none, why);
    EXPECT_GE(other, 0) << why;  // another driver
    if (other >= 0) ::close(other);

    // take remembers the last one; release removes its file and ends it.
    const int again = driver_hold::take(folder.path, "c.lock", none, why);
    ASSERT_GE(again, 0) << why;
    driver_hold::release();
    EXPECT_NE(::access(folder.file("c.lock").c_str(), F_OK), 0);
    const int after = driver_hold::take(folder.path, "c.lock", none, why);
    EXPECT_GE(after, 0) << why;
    driver_hold::release();
    ::close(first);  // the hold goes with its descriptor
    const int last = driver_hold::take(folder.path, "a.lock", none, why);
    EXPECT_GE(last, 0) << why;
    driver_hold::release();
}

// A folder or file that someone else could change is refused with its reason, and the hold
// is not taken there.
TEST(DriverHold, AFolderOrFileOthersCouldWriteIsRefused) {
    const struct {
        const char* what;
        std::function<std::string(const hold_folder&)> make;  // the folder to use
    } cases[] = {
        {"a folder every user can write", [](const hold_folder& f) {
             ::chmod(f.path.c_str(), 0777);
             return f.path;
         }},
        {"a folder of the group", [](const hold_folder& f) {
             ::chmod(f.path.c_str(), 0770);
             return f.path;
         }},
        {"a symbolic link to a folder", [](const hold_folder& f) {
             const std::string link = f.file("link");
             ::mkdir(f.file("real").c_str(), 0700);
             EXPECT_EQ(::symlink(f.file("real").c_str(), link.c_str()), 0);
             return link;
         }},
        {"a hold file others can read", [](const hold_folder& f) {
             const int fd = ::open(f.file("h.lock").c_str(), O_CREAT | O_WRONLY, 0600);
             ::fchmod(fd, 0644);
             ::close(fd);
             return f.path;
         }},
        {"a hold file that is a link", [](const hold_folder& f) {
             EXPECT_EQ(::symlink("/etc/hostname", f.file("h.lock").c_str()), 0);
             return f.path;
         }},
    };
    for (const auto& c : cases) {
        hold_folder folder;
        const std::string where = c.make(folder);
        driver_hold::holder who;
        std::string why;
        const int fd = driver_hold::take(where, "h.lock", who, why);
        EXPECT_EQ(fd, -1) << c.what;
        if (fd >= 0) ::close(fd);
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

// A process of another user can neither take the hold nor make a file that blocks it.
TEST(DriverHold, AnotherUserCanNeitherTakeNorBlockIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user (uid 65534)";
    hold_folder folder;
    ASSERT_EQ(::chmod(folder.path.c_str(), 0755), 0);
    driver_hold::holder who;
    std::string why;
    // The squatter comes first: before the daemon's hold, and again while it is held.
    for (bool held : {false, true}) {
        int fd = -1;
        if (held) {
            fd = driver_hold::take(folder.path, "h.lock", who, why);
            ASSERT_GE(fd, 0) << why;
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                std::_Exit(10);
            // Creating the file first, opening it to lock it: both refused.
            const int made = ::open((folder.path + "/h.lock").c_str(), O_RDONLY | O_CREAT, 0666);
            if (made >= 0 && ::flock(made, LOCK_EX | LOCK_NB) == 0) std::_Exit(11);
            const int other = ::open((folder.path + "/x.lock").c_str(), O_RDWR | O_CREAT, 0666);
            std::_Exit(other >= 0 ? 12 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "squatter status " << status;
        if (!held) {
            fd = driver_hold::take(folder.path, "h.lock", who, why);
            EXPECT_GE(fd, 0) << why;
        }
        driver_hold::release();
    }
}

// A stop sent to the process by another thread wakes the watch's sleep; no other thread
// ever takes it (each one made after the handlers inherits the block), so it is handled
// inside the sleep on the main thread. A recorded SIGINT stays recorded for the rest of
// the process (the daemon ends after it), so each scenario runs in a child of its own.
[[noreturn]] void stop_from_another_thread_wakes_the_sleep() {
    const auto fail = [](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::_Exit(1);
    };
    if (!process_signals::install_stop_handlers()) fail("the SIGINT handler was not installed");
    if (process_signals::stop_signal()) fail("SIGINT recorded before any was sent");
    std::atomic<bool> blocked_there{false};
    std::thread other([&] {
        sigset_t mask;
        blocked_there = ::pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0 && sigismember(&mask, SIGINT) == 1 &&
                        sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGHUP) == 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(::getpid(), SIGINT);
    });
    const auto t0 = std::chrono::steady_clock::now();
    process_signals::sleep_unless_stopped(std::chrono::seconds(60));
    const auto slept = std::chrono::steady_clock::now() - t0;
    other.join();
    if (!blocked_there) fail("a thread made after the handlers can take a stop signal");
    if (process_signals::stop_signal() != SIGINT) fail("SIGINT not recorded");
    if (slept >= std::chrono::seconds(60)) fail("woken by the end of the period, not by the signal");
    // A signal already recorded: the next sleep returns at once.
    const auto t1 = std::chrono::steady_clock::now();
    process_signals::sleep_unless_stopped(std::chrono::seconds(60));
    if (std::chrono::steady_clock::now() - t1 >= std::chrono::seconds(60)) fail("a recorded SIGINT did not end the next sleep");
    std::_Exit(0);
}

// A stop that comes while the main thread works (not in a wait) stays pending, and the
// check before the next start sees it without a wait: no start follows it.
[[noreturn]] void stop_while_working_is_seen_by_the_next_check() {
    const auto fail = [](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::_Exit(1);
    };
    if (!process_signals::install_stop_handlers()) fail("the SIGTERM handler was not installed");
    ::kill(::getpid(), SIGTERM);
    if (process_signals::stop_signal() != SIGTERM) fail("a pending SIGTERM not seen by the check");
    ::kill(::getpid(), SIGINT);  // the first one stays the one recorded
    process_signals::sleep_unless_stopped(std::chrono::milliseconds(10));
    if (process_signals::stop_signal() != SIGTERM) fail("a later SIGINT replaced the recorded SIGTERM");
    std::_Exit(0);
}

TEST(ProcessSignals, AStopFromAnotherThreadWakesTheSleepAndNoOtherThreadTakesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stop_from_another_thread_wakes_the_sleep(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessSignals, AStopWhileTheMainThreadWorksIsSeenByTheNextCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stop_while_working_is_seen_by_the_next_check(), ::testing::ExitedWithCode(0), "");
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
