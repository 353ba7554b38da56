#include "daemon/process_signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "tools/limits.h"

namespace process_signals {

namespace {

// Lock-free atomics: safe to touch from a handler, and from whichever thread took the signal.
std::atomic<int> g_sigint{0};
// The wake pipe, made before the handler is installed and kept for the process's life.
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};

static_assert(std::atomic<int>::is_always_lock_free, "the handlers need lock-free atomics");

void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void on_sigint(int) {
    const int saved = errno;
    g_sigint.store(1);
    const int fd = g_wake_write.load();
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t w = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void drain(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

void prepare_crash_handler() {
    void* frames[1];
    ::backtrace(frames, 1);
}

void crash_handler(int sig) {
    void* frames[tools::limits::crash_backtrace_frames];
    const int n = ::backtrace(frames, static_cast<int>(tools::limits::crash_backtrace_frames));

    // "Error: signal %d:\n" without printf.
    char text[40] = "Error: signal ";
    std::size_t len = sizeof "Error: signal " - 1;
    char digits[12];
    std::size_t nd = 0;
    unsigned v = sig < 0 ? 0u - static_cast<unsigned>(sig) : static_cast<unsigned>(sig);
    do {
        digits[nd++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (sig < 0) text[len++] = '-';
    while (nd > 0) text[len++] = digits[--nd];
    text[len++] = ':';
    text[len++] = '\n';
    write_all(STDERR_FILENO, text, len);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    ::_exit(255);
}

void install_crash_handler() {
    prepare_crash_handler();
    struct sigaction sa {};
    sa.sa_handler = crash_handler;
    sigemptyset(&sa.sa_mask);
    // A fault inside the handler itself then ends the process the default way.
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(SIGSEGV, &sa, nullptr);
}

bool install_sigint_handler() {
    if (g_wake_read.load() < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        g_wake_read.store(fds[0]);
        g_wake_write.store(fds[1]);
    }
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    // Other threads' calls restart; the main thread's sleep is woken by the pipe.
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &sa, nullptr) == 0;
}

bool sigint_caught() { return g_sigint.load() != 0; }

void sleep_unless_interrupted(std::chrono::milliseconds period) {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + period;
    const int fd = g_wake_read.load();
    while (!sigint_caught()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
        if (left.count() <= 0) return;
        if (fd < 0) {
            // No handler installed: nothing can wake us early.
            ::usleep(static_cast<useconds_t>(left.count()) * 1000);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) > 0) drain(fd);
    }
}

}  // namespace process_signals
