// The spawn helper with real children: exit status, programs that cannot start, signals,
// standard output to /dev/null, descriptors that must not reach the child, and the
// caller's SIGINT still delivered while it waits.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/spawn.h"

namespace {

struct status_case {
    std::vector<std::string> argv;
    int status;
};

TEST(Spawn, StatusOfTheChild) {
    const status_case cases[] = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 3"}, 3},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"no-such-program-on-path"}, -1},
        {{"/nonexistent/dir/prog"}, -1},
        {{}, -1},
        // Arguments reach the child as they are: no shell word splitting or expansion.
        {{"sh", "-c", "test \"$1\" = 'a b;$HOME'", "sh", "a b;$HOME"}, 0},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& a : c.argv) text += a + " ";
        EXPECT_EQ(tools::spawn_and_wait(c.argv), c.status) << text;
    }
}

// Runs the child with our standard output on a file and returns what reached it.
std::string stdout_of(const std::vector<std::string>& argv, bool to_null) {
    char path[] = "/tmp/spawn_test_XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(file, 1);
    tools::spawn_and_wait(argv, to_null);
    dup2(saved, 1);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    unlink(path);
    return all.str();
}

TEST(Spawn, StandardOutputCanGoToDevNull) {
    EXPECT_EQ(stdout_of({"echo", "heard"}, false), "heard\n");
    EXPECT_EQ(stdout_of({"echo", "heard"}, true), "");
}

TEST(Spawn, DescriptorsAbove2NeverReachTheChild) {
    // A listening socket or file opened without close-on-exec, as a library might.
    const int inherited = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);
    const std::string fd = "/proc/self/fd/" + std::to_string(inherited);
    // Without the helper's closing the child would see it.
    EXPECT_EQ(tools::spawn_and_wait({"sh", "-c", "exec 2>/dev/null; test ! -e " + fd}), 0);
    ::close(inherited);
}

std::atomic<int> interrupts{0};
void on_interrupt(int) { interrupts++; }

TEST(Spawn, SigintReachesTheCallerWhileItWaits) {
    struct sigaction action {}, old{};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &action, &old), 0);
    interrupts = 0;
    // The child interrupts its parent and ends; system() would have ignored the signal.
    EXPECT_EQ(tools::spawn_and_wait({"sh", "-c", "kill -INT $PPID"}), 0);
    EXPECT_EQ(interrupts.load(), 1);
    sigaction(SIGINT, &old, nullptr);
}

TEST(Spawn, ChildStartsWithDefaultSignalsEvenWhenTheCallerIgnoresThem) {
    struct sigaction ignore {}, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &old), 0);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // A player started from a thread that blocks or ignores SIGTERM must still be stoppable.
    EXPECT_EQ(tools::spawn_and_wait({"sh", "-c", "kill -TERM $$; sleep 5"}), 128 + SIGTERM);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    sigaction(SIGTERM, &old, nullptr);
}

}  // namespace
