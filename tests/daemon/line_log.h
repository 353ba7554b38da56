#pragma once
// Callbacks recorded as text lines from any thread, and a bounded wait for them that fails,
// naming what it waited for, when they do not come.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test {

// How long a wait for lines lasts before it fails.
constexpr std::chrono::seconds line_wait{10};

class line_log {
public:
    void clear() {
        std::lock_guard<std::mutex> l(m_);
        lines_.clear();
    }
    // Every line so far.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> l(m_);
        return lines_;
    }

protected:
    void add(std::string s) {
        std::lock_guard<std::mutex> l(m_);
        lines_.push_back(std::move(s));
        cv_.notify_all();
    }
    // Waits (at most line_wait) until done(lines) holds; the lines at its end go to *seen.
    // After line_wait a failure naming what and the lines that did arrive.
    template <class Done>
    ::testing::AssertionResult wait_until(Done done, const std::string& what,
                                          std::vector<std::string>* seen = nullptr) {
        std::unique_lock<std::mutex> l(m_);
        const bool ok = cv_.wait_for(l, line_wait, [&] { return done(lines_); });
        if (seen) *seen = lines_;
        if (ok) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure();
        failure << "no " << what << " within " << line_wait.count() << " s; lines:";
        for (const auto& line : lines_) failure << " [" << line << "]";
        return failure;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace test
