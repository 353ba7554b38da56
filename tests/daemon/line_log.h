#pragma once
// Callbacks recorded as text lines from any thread, and a bounded wait for them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace test {

class line_log {
public:
    void clear() {
        std::lock_guard<std::mutex> l(m_);
        lines_.clear();
    }

protected:
    void add(std::string s) {
        std::lock_guard<std::mutex> l(m_);
        lines_.push_back(std::move(s));
        cv_.notify_all();
    }
    // Waits (at most 10 s) until done(lines) holds; the lines so far.
    template <class Done>
    std::vector<std::string> wait_until(Done done) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, std::chrono::seconds(10), [&] { return done(lines_); });
        return lines_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace test
