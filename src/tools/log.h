#pragma once
// The one logging call of every module: a record on standard output (time-stamped,
// coloured) and the same record in syslog, at the syslog priority given as level.
// Levels 8 and above are accepted and dropped (silenced tracing).

#include <chrono>
#include <cstdint>
#include <mutex>

#include "tools/limits.h"

void rv_log__(std::uint32_t level, const char* file, std::int32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void log4c_log__(const char* category, std::uint32_t level, const char* file, std::int32_t line,
                 const char* format, ...) __attribute__((format(printf, 5, 6)));

namespace tools {

// Where the system-log copy goes; replaceable so that tests can read it.
using syslog_writer = void (*)(int priority, const char* text);
void set_syslog_writer(syslog_writer writer);  // nullptr restores ::syslog
// Sends a finished text to the system log through the current writer.
void write_syslog(int priority, const char* text);

// Records of a priority above the log level are dropped before they are formatted (both
// copies, and the JSON layer's error reports). The default, log_everything, keeps 0..7;
// log_silent drops every record (the fuzz targets, whose inputs are refused on purpose).
constexpr int log_everything = 7;
constexpr int log_silent = -1;
void set_log_level(int max_priority);
// Whether a record of that priority is written at the current level.
bool log_enabled(std::uint32_t priority);

// Bounds the records of one kind that a peer can cause: at most `per_window` in each
// window (a window opens with the first record after the previous one ended). Thread-safe.
class log_limiter {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using clock = time_point (*)();

    explicit log_limiter(std::uint32_t per_window = limits::log_peer_records_per_window,
                         std::chrono::steady_clock::duration window = limits::log_peer_window,
                         clock now = &std::chrono::steady_clock::now)
        : per_window_(per_window), window_(window), now_(now) {}

    // Whether a record may be written now. When it may, left_out is the number of records
    // left out since the last one let through (the caller reports it); otherwise the record
    // is counted as left out.
    bool admit(std::uint64_t& left_out);

private:
    const std::uint32_t per_window_;
    const std::chrono::steady_clock::duration window_;
    const clock now_;
    // Rank 15 in src/THREADS.md.
    std::mutex lock_;  // guards the fields below; taken alone
    std::uint64_t restarts_seen_ = 0;  // restart_log_limiters() calls this limiter has taken in
    bool open_ = false;
    time_point window_start_{};
    std::uint32_t written_ = 0;
    std::uint64_t left_out_ = 0;
};

// Every limiter starts afresh at its next record, nothing counted before carried over: a
// test that looks for a record does not depend on what the tests before it in the same
// process logged.
void restart_log_limiters();

// Whether a record through the limiter is to be written now (the level and the limiter let
// it); when it is, the record (same level and place) saying how many of its kind were left
// out before it has been written.
bool log_admit(log_limiter& limiter, const char* category, std::uint32_t level, const char* file, std::int32_t line);
// A record through a limiter: written when log_admit lets it.
void log_limited(log_limiter& limiter, const char* category, std::uint32_t level, const char* file,
                 std::int32_t line, const char* format, ...) __attribute__((format(printf, 6, 7)));
}  // namespace tools

// Callers pass their source file's base name and line.
#define RV_LOG(level, ...) rv_log__((level), __FILE_NAME__, __LINE__, __VA_ARGS__)
#define RV_LOG_CAT(category, level, ...) log4c_log__((category), (level), __FILE_NAME__, __LINE__, __VA_ARGS__)

// The same for records a peer's requests cause; each call site is a kind of its own. The
// arguments are evaluated only for a record that is written: one a peer repeats at its
// rate costs a look at the limiter, not its texts.
#define RV_LOG_LIMITED(level, ...) RV_LOG_CAT_LIMITED(nullptr, (level), __VA_ARGS__)
#define RV_LOG_CAT_LIMITED(category, level, ...)                                                       \
    do {                                                                                               \
        static ::tools::log_limiter rv_log_limiter_;                                                   \
        if (::tools::log_admit(rv_log_limiter_, (category), (level), __FILE_NAME__, __LINE__))         \
            log4c_log__((category), (level), __FILE_NAME__, __LINE__, __VA_ARGS__);                    \
    } while (0)
