#pragma once
// When a session whose driver stream could not be set up is tried again: the device timer
// asks is_due on every tick, and the session records each outcome of its set-up. The first
// try after a failure waits the first delay; each further failure doubles it, up to the
// last (tools/limits.h). The owner's lock (the device mutex) guards it.

#include <algorithm>
#include <chrono>

#include "tools/limits.h"

namespace device {

class setup_retry {
public:
    using clock = std::chrono::steady_clock;

    // The set-up failed at now: the next try is due after the current delay.
    void failed(clock::time_point now) {
        const std::chrono::milliseconds delay =
            delay_.count() == 0 ? tools::limits::stream_setup_retry_first : delay_;
        due_ = now + delay;
        delay_ = std::min(delay * 2, tools::limits::stream_setup_retry_max);
        pending_ = true;
    }
    // Set up, or in a state no retry mends: nothing is due, and the delay starts afresh.
    void reset() {
        pending_ = false;
        delay_ = std::chrono::milliseconds(0);
    }
    bool is_due(clock::time_point now) const { return pending_ && now >= due_; }
    bool pending() const { return pending_; }
    // The delay the next failure waits.
    std::chrono::milliseconds next_delay() const {
        return delay_.count() == 0 ? tools::limits::stream_setup_retry_first : delay_;
    }

private:
    bool pending_ = false;
    clock::time_point due_{};
    std::chrono::milliseconds delay_{0};
};

}  // namespace device
