#include "daemon/process_signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <cstring>

#include "tools/limits.h"

namespace process_signals {

namespace {

namespace lim = tools::limits;

// Lock-free atomics: safe to touch from a handler, and from whichever thread took the signal.
std::atomic<int> g_stop{0};
// The wake pipe, made before the handler is installed and kept for the process's life.
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};

// The crash records' way to the system log: a datagram socket never connected (sendto
// each time, so a log daemon started or restarted after us is still reached), and a pipe
// through which backtrace_symbols_fd's text comes back as lines to send one by one. All
// made by prepare_crash_handler, kept for the process's life, above descriptor 2 (daemon
// mode puts /dev/null there).
std::atomic<int> g_log_socket{-1};
std::atomic<int> g_stack_read{-1};
std::atomic<int> g_stack_write{-1};
sockaddr_un g_log_address{};
constexpr char log_socket_path[] = "/dev/log";
constexpr char log_identity[] = "tovren-daemon";
// The syslog header's priority: user facility, critical.
constexpr int crash_priority = LOG_USER | LOG_CRIT;
// The stack's text as read back from the pipe; static, the faulting thread's stack may be short.
char g_stack_text[lim::crash_stack_text_max];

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

// Appends v in decimal to text at len (room for 11 characters is the caller's).
void append_decimal(char* text, std::size_t& len, long v) {
    char digits[24];
    std::size_t nd = 0;
    unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        digits[nd++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) text[len++] = '-';
    while (nd > 0) text[len++] = digits[--nd];
}

// One system-log record "<pri>tovren-daemon[pid]: text", cut to crash_log_record_max bytes;
// never blocks (a stalled log daemon must not keep the process from ending).
void send_log_record(const char* text, std::size_t n) {
    const int fd = g_log_socket.load();
    if (fd < 0) return;
    char record[lim::crash_log_record_max];
    std::size_t len = 0;
    record[len++] = '<';
    append_decimal(record, len, crash_priority);
    record[len++] = '>';
    std::memcpy(record + len, log_identity, sizeof log_identity - 1);
    len += sizeof log_identity - 1;
    record[len++] = '[';
    append_decimal(record, len, static_cast<long>(::getpid()));
    record[len++] = ']';
    record[len++] = ':';
    record[len++] = ' ';
    const std::size_t room = sizeof record - len;
    if (n > room) n = room;
    std::memcpy(record + len, text, n);
    len += n;
    [[maybe_unused]] const ssize_t sent =
        ::sendto(fd, record, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&g_log_address),
                 sizeof g_log_address);
}

// The symbolised frames, one record each, through the pipe.
void send_stack_records(void* const* frames, int n) {
    const int in = g_stack_read.load(), out = g_stack_write.load();
    if (in < 0 || out < 0) return;
    ::backtrace_symbols_fd(frames, n, out);
    std::size_t used = 0;
    for (;;) {
        const ssize_t r = ::read(in, g_stack_text + used, sizeof g_stack_text - used);
        if (r > 0) used += static_cast<std::size_t>(r);
        if (r == 0 || used == sizeof g_stack_text || (r < 0 && errno != EINTR)) break;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < used; ++i) {
        if (g_stack_text[i] != '\n') continue;
        if (i > start) send_log_record(g_stack_text + start, i - start);
        start = i + 1;
    }
    if (used > start) send_log_record(g_stack_text + start, used - start);
}

void on_stop(int sig) {
    const int saved = errno;
    int none = 0;
    g_stop.compare_exchange_strong(none, sig);  // the first one is the one logged
    const int fd = g_wake_write.load();
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t w = ::write(fd, &byte, 1);
    }
    errno = saved;
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
}

// The calling thread's mask with the stop signals taken out: a wait under it is where a
// pending stop signal is delivered, and it ends the wait (EINTR).
sigset_t wait_mask() {
    sigset_t mask;
    if (::pthread_sigmask(SIG_SETMASK, nullptr, &mask) != 0) sigemptyset(&mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&mask, sig);
    return mask;
}

// poll with the stop signals deliverable for its duration; timeout_ms < 0 waits for ever.
int poll_taking_stops(pollfd* fds, nfds_t n, int timeout_ms) {
    const sigset_t mask = wait_mask();
    if (timeout_ms < 0) return ::ppoll(fds, n, nullptr, &mask);
    const timespec timeout{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
    return ::ppoll(fds, n, &timeout, &mask);
}

void drain(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

int above_standard_streams(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

void prepare_crash_handler() {
    void* frames[1];
    ::backtrace(frames, 1);

    if (g_log_socket.load() < 0) {
        g_log_address.sun_family = AF_UNIX;
        std::strncpy(g_log_address.sun_path, log_socket_path, sizeof g_log_address.sun_path - 1);
        g_log_socket.store(above_standard_streams(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
    }
    if (g_stack_read.load() < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            const int in = above_standard_streams(fds[0]), out = above_standard_streams(fds[1]);
            if (in >= 0 && out >= 0) {
                g_stack_read.store(in);
                g_stack_write.store(out);
            } else {
                if (in >= 0) ::close(in);
                if (out >= 0) ::close(out);
            }
        }
    }
}

void crash_handler(int sig) {
    void* frames[lim::crash_backtrace_frames];
    const int n = ::backtrace(frames, static_cast<int>(lim::crash_backtrace_frames));

    // "Error: signal %d:\n" without printf.
    char text[40] = "Error: signal ";
    std::size_t len = sizeof "Error: signal " - 1;
    append_decimal(text, len, sig);
    text[len++] = ':';
    text[len++] = '\n';
    write_all(STDERR_FILENO, text, len);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    send_log_record(text, len - 1);
    send_stack_records(frames, n);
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

bool install_stop_handlers() {
    if (g_wake_read.load() < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        // Made before daemon mode points 0-2 at /dev/null: never on those.
        const int in = above_standard_streams(fds[0]), out = above_standard_streams(fds[1]);
        if (in < 0 || out < 0) {
            if (in >= 0) ::close(in);
            if (out >= 0) ::close(out);
            return false;
        }
        g_wake_read.store(in);
        g_wake_write.store(out);
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    bool ok = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
    // Blocked here, before any other thread exists: every thread inherits the block, and
    // the signals are taken only inside this thread's waits (wait_mask unblocks them).
    const sigset_t stops = stop_signals();
    return ::pthread_sigmask(SIG_BLOCK, &stops, nullptr) == 0 && ok;
}

int stop_signal() {
    if (const int sig = g_stop.load()) return sig;
    // One sent since the last wait is still pending (blocked): taken here, so that a check
    // between two waits (before a start) sees it too.
    const sigset_t stops = stop_signals();
    const timespec now{0, 0};
    const int sig = ::sigtimedwait(&stops, nullptr, &now);
    if (sig > 0) {
        int none = 0;
        g_stop.compare_exchange_strong(none, sig);
    }
    return g_stop.load();
}

const char* stop_signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
    }
}

bool wait_readable_unless_stopped(int fd) {
    const int wake = g_wake_read.load();
    while (stop_signal() == 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int r = poll_taking_stops(p, wake >= 0 ? 2 : 1, -1);
        if (r < 0 && errno != EINTR) return true;  // nothing to wait on: read at once
        if (r > 0 && p[0].revents != 0) return stop_signal() == 0;
        if (r > 0 && wake >= 0 && p[1].revents != 0) drain(wake);
    }
    return false;
}

bool sleep_unless_stopped_or_woken(std::chrono::milliseconds period, int fd) {
    if (fd < 0) {
        sleep_unless_stopped(period);
        return false;
    }
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + period;
    const int wake = g_wake_read.load();
    while (stop_signal() == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
        if (left.count() <= 0) return false;
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int r = poll_taking_stops(p, wake >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
        if (r > 0 && p[0].revents != 0) {
            drain(fd);
            return true;
        }
        if (r > 0 && wake >= 0 && p[1].revents != 0) drain(wake);
    }
    return false;
}

void sleep_unless_stopped(std::chrono::milliseconds period) {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + period;
    const int fd = g_wake_read.load();
    while (stop_signal() == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
        if (left.count() <= 0) return;
        if (fd < 0) {
            // No handler installed: nothing can wake us early.
            ::usleep(static_cast<useconds_t>(left.count()) * 1000);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll_taking_stops(&p, 1, static_cast<int>(left.count()) + 1) > 0) drain(fd);
    }
}

}  // namespace process_signals
