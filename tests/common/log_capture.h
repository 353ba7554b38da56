#pragma once
// Captures both copies of log records in a test: standard output through GoogleTest's
// capture, the system-log copy through the logging seam.

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tools/log.h"

namespace test {

struct syslog_record {
    int priority;
    std::string text;
};

class syslog_capture {
public:
    // errno_after: each record leaves errno at this value (0: untouched), as syslog(3) does
    // when it cannot reach the system log (ENOENT without /dev/log).
    explicit syslog_capture(int errno_after = 0) {
        std::lock_guard<std::mutex> lock(mutex());
        records().clear();
        errno_after_value() = errno_after;
        tools::set_syslog_writer(&write);
        // What earlier tests in this process logged does not count against this one's records.
        tools::restart_log_limiters();
    }
    ~syslog_capture() { tools::set_syslog_writer(nullptr); }

    std::vector<syslog_record> take() {
        std::lock_guard<std::mutex> lock(mutex());
        return std::exchange(records(), {});
    }

    // Every record so far (not cleared).
    std::vector<syslog_record> take_copy() {
        std::lock_guard<std::mutex> lock(mutex());
        return records();
    }

    // Concatenated texts of every record so far (not cleared).
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex());
        std::string all;
        for (auto& r : records()) all += r.text;
        return all;
    }

private:
    static void write(int priority, const char* text) {
        std::lock_guard<std::mutex> lock(mutex());
        records().push_back({priority, text});
        if (errno_after_value() != 0) errno = errno_after_value();
    }
    static int& errno_after_value() {
        static int e = 0;
        return e;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<syslog_record>& records() {
        static std::vector<syslog_record> r;
        return r;
    }
};

}  // namespace test
