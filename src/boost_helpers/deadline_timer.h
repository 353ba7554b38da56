#pragma once
// A named periodic timer on an event loop. Expiries lie on a fixed grid (previous
// expiry + period) of the monotonic clock, so the timer neither drifts nor follows steps
// of the system clock; optionally the grid restarts from now after a callback overran
// its period.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>

namespace boost_helper {

class deadline_timer {
public:
    using callback_type = std::function<void()>;

    deadline_timer(boost::asio::io_service& loop, std::int64_t period_ms, const std::string& name,
                   bool restart_on_overrun);
    ~deadline_timer();
    deadline_timer(const deadline_timer&) = delete;
    deadline_timer& operator=(const deadline_timer&) = delete;

    void start(callback_type callback, std::int64_t period_ms);
    void start(callback_type callback);

    // Ends the running cycle and waits (about 5 s at most) until the event loop
    // acknowledged it. Must not be called from the timer's own callback.
    void stop();

    // Ends the running cycle without waiting: no callback starts after it returns (one
    // already running finishes). Safe from the timer's own callback, where stop() would
    // wait for an end that cannot come while the callback runs.
    void cancel();

    bool stopped() const;

private:
    struct state;
    // Shared with every pending completion, so a completion that arrives after
    // stop() gave up never touches a destroyed timer.
    std::shared_ptr<state> state_;
};

}  // namespace boost_helper
