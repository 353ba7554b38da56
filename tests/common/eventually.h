#pragma once
// A bounded wait for a condition that other threads or processes make true: the caller
// fails naming what it waited for instead of sleeping a fixed time and hoping.

#include <chrono>
#include <functional>
#include <thread>

namespace test {

// Long enough for a loaded sanitizer run; a fault still fails well before the ctest timeout.
inline constexpr std::chrono::milliseconds eventually_limit{20000};
inline constexpr std::chrono::milliseconds eventually_step{5};

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = eventually_limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(eventually_step);
    }
    return true;
}

}  // namespace test
