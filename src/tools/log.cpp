#include "tools/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <paths.h>
#include <sys/stat.h>
#include <syslog.h>

#include "tools/limits.h"

namespace {

// One 13-byte slot per level 0..8: foreground colour, then bold.
const char cColors[9][13] = {
    "\x1b[31m\x1b[1m", "\x1b[31m\x1b[1m", "\x1b[31m\x1b[1m", "\x1b[31m\x1b[1m",
    "\x1b[33m\x1b[1m", "\x1b[36m\x1b[1m", "\x1b[32m\x1b[1m", "\x1b[35m\x1b[1m",
    "\x1b[37m\x1b[1m",
};
const char kColorReset[] = "\x1b[0m";

// While no log socket exists, the C library tries to connect for every record (a socket,
// a failed connect and a close, about 14 us) and drops it. Its presence is looked up
// instead (one stat) until it is first seen, so that the first record after a log daemon
// starts reaches it; from then on the library keeps its connection and reconnects itself.
std::atomic<bool> g_log_socket_seen{false};

void system_syslog(int priority, const char* text) {
    if (!g_log_socket_seen.load(std::memory_order_relaxed)) {
        struct stat st {};
        if (::stat(_PATH_LOG, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
        g_log_socket_seen.store(true, std::memory_order_relaxed);
    }
    ::syslog(priority, "%s", text);
}

std::atomic<tools::syslog_writer> g_syslog{&system_syslog};
std::atomic<int> g_max_priority{tools::log_everything};

constexpr std::size_t kBuf = tools::limits::log_record_size;

// Appends pieces while the running length (what each piece needed, not what was
// stored) stays within the record; a piece that does not fit is cut.
class record {
public:
    explicit record(char* buf) : buf_(buf) { buf_[0] = '\0'; }

    bool open() const { return len_ <= kBuf - 1; }

    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (!open()) return;
        va_list ap;
        va_start(ap, fmt);
        addv(fmt, ap);
        va_end(ap);
    }

    void addv(const char* fmt, va_list ap) {
        if (!open()) return;
        int n = std::vsnprintf(buf_ + len_, kBuf - len_, fmt, ap);
        if (n > 0) len_ += static_cast<std::size_t>(n);
    }

    // Whether what the record holds so far ends with c (false when empty or cut before it).
    bool ends_with(char c) const { return len_ > 0 && len_ <= kBuf - 1 && buf_[len_ - 1] == c; }

    void add_time() {
        std::time_t now = std::time(nullptr);
        std::tm tmv{};
        localtime_r(&now, &tmv);
        len_ += std::strftime(buf_, kBuf, "%T  ", &tmv);
    }

private:
    char* buf_;
    std::size_t len_ = 0;
};

void vlog(const char* category, std::uint32_t level, const char* file, std::int32_t line,
          const char* format, va_list args) {
    if (!tools::log_enabled(level)) return;
    // The message (after its category) is formatted once; both copies take it as text.
    // No copy holds more than a record, so a record's worth of it is all either needs.
    char body[kBuf];
    {
        record r(body);
        if (category) r.add(" %s: ", category);
        va_list ap;
        va_copy(ap, args);
        r.addv(format, ap);
        va_end(ap);
    }
    // One byte beyond the record for the line end a message without one is given.
    char buf[kBuf + 1];
    {
        record r(buf);
        r.add_time();
        r.add("In %s, line %i: %s%s", file, static_cast<int>(line), cColors[level], body);
        // A message without its own line end (or one cut short) would run on into the next
        // record: the record ends its line itself.
        const bool ends_line = r.ends_with('\n');
        r.add("%s", kColorReset);
        if (!ends_line) {
            const std::size_t n = std::strlen(buf);
            buf[n] = '\n';
            buf[n + 1] = '\0';
        }
        std::fputs(buf, stdout);
        std::fflush(stdout);
    }
    {
        record r(buf);
        r.add("In %s, line %i: %s", file, static_cast<int>(line), body);
        g_syslog.load()(static_cast<int>(level), buf);
    }
}

}  // namespace

void rv_log__(std::uint32_t level, const char* file, std::int32_t line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog(nullptr, level, file, line, format, ap);
    va_end(ap);
}

void log4c_log__(const char* category, std::uint32_t level, const char* file, std::int32_t line,
                 const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog(category, level, file, line, format, ap);
    va_end(ap);
}

void tools::set_syslog_writer(syslog_writer writer) {
    g_syslog.store(writer ? writer : &system_syslog);
}

void tools::write_syslog(int priority, const char* text) { g_syslog.load()(priority, text); }

void tools::set_log_level(int max_priority) { g_max_priority.store(max_priority, std::memory_order_relaxed); }

bool tools::log_enabled(std::uint32_t priority) {
    return priority <= static_cast<std::uint32_t>(log_everything) &&
           static_cast<int>(priority) <= g_max_priority.load(std::memory_order_relaxed);
}

namespace {
std::atomic<std::uint64_t> g_limiter_restarts{0};
}  // namespace

void tools::restart_log_limiters() { g_limiter_restarts.fetch_add(1, std::memory_order_relaxed); }

bool tools::log_limiter::admit(std::uint64_t& left_out) {
    std::lock_guard<std::mutex> l(lock_);
    if (const auto restarts = g_limiter_restarts.load(std::memory_order_relaxed); restarts != restarts_seen_) {
        restarts_seen_ = restarts;
        open_ = false;
        left_out_ = 0;
    }
    const time_point now = now_();
    if (!open_ || now - window_start_ >= window_) {
        open_ = true;
        window_start_ = now;
        written_ = 0;
    }
    if (written_ >= per_window_) {
        ++left_out_;
        return false;
    }
    ++written_;
    left_out = left_out_;
    left_out_ = 0;
    return true;
}

bool tools::log_admit(log_limiter& limiter, const char* category, std::uint32_t level, const char* file,
                      std::int32_t line) {
    // A record the level drops costs nothing and is not counted.
    if (!log_enabled(level)) return false;
    std::uint64_t left_out = 0;
    if (!limiter.admit(left_out)) return false;
    if (left_out)
        log4c_log__(category, level, file, line, "%llu records like the next one were left out\n",
                    static_cast<unsigned long long>(left_out));
    return true;
}

void tools::log_limited(log_limiter& limiter, const char* category, std::uint32_t level, const char* file,
                        std::int32_t line, const char* format, ...) {
    if (!log_admit(limiter, category, level, file, line)) return;
    va_list ap;
    va_start(ap, format);
    vlog(category, level, file, line, format, ap);
    va_end(ap);
}
