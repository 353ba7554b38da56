#pragma once
// The one logging call of every module: a record on standard output (time-stamped,
// coloured) and the same record in syslog, at the syslog priority given as level.
// Levels 8 and above are accepted and dropped (silenced tracing).

#include <cstdint>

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
}  // namespace tools

// Callers pass their source file's base name and line.
#define RV_LOG(level, ...) rv_log__((level), __FILE_NAME__, __LINE__, __VA_ARGS__)
#define RV_LOG_CAT(category, level, ...) log4c_log__((category), (level), __FILE_NAME__, __LINE__, __VA_ARGS__)
