#include "boost_helpers/deadline_timer.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tools/limits.h"
#include "tools/log.h"

namespace boost_helper {

// The grid lives on the monotonic clock: a step of the system clock (NTP, a manual
// setting) would otherwise stop every periodic task for the length of a backward step, or
// fire all the periods "missed" by a forward one back to back.
using clock_type = std::chrono::steady_clock;

struct deadline_timer::state : std::enable_shared_from_this<state> {
    state(boost::asio::io_service& loop, std::int64_t period_ms, std::string n, bool restart)
        : period_us(period_ms * 1000), timer(loop), name(std::move(n)), restart_on_overrun(restart) {}

    std::int64_t period_us;
    boost::asio::steady_timer timer;
    // Rank 15 in src/THREADS.md.
    std::mutex timer_mutex;  // the asio timer is armed and cancelled from two threads
    callback_type callback;
    std::atomic<bool> is_stopped{true};
    std::atomic<bool> stop_request{true};
    std::string name;
    const bool restart_on_overrun;
    // Each start begins a new cycle; a completion left from an abandoned cycle (stop gave
    // up on it) must not end or drive the current one.
    std::atomic<unsigned> cycle{0};

    void timer_reset(bool from_now, unsigned armed_cycle) {
        std::lock_guard<std::mutex> lock(timer_mutex);
        const clock_type::time_point now = clock_type::now();
        const clock_type::time_point previous = timer.expiry();
        const std::chrono::microseconds period(period_us);
        clock_type::time_point next;
        if (from_now) {
            next = now + period;
        } else {
            const std::int64_t overrun_ms =
                std::chrono::duration_cast<std::chrono::microseconds>(now - previous).count() / 1000;
            if (restart_on_overrun && overrun_ms > period_us / 1000) {
                RV_LOG(4, "[%s] timer callback takes too long time %llu [ms]; restart timer from now\n",
                       name.c_str(), static_cast<unsigned long long>(overrun_ms));
                next = now + period;
            } else {
                next = previous + period;
            }
        }
        timer.expires_at(next);
        auto self = shared_from_this();
        timer.async_wait([self, armed_cycle](const boost::system::error_code& ec) { self->on_timeout(ec, armed_cycle); });
    }

    void on_timeout(const boost::system::error_code& ec, unsigned armed_cycle) {
        if (armed_cycle != cycle) return;
        if (ec == boost::asio::error::operation_aborted || stop_request) {
            is_stopped = true;
            return;
        }
        // A throwing callback must not end the cycle: the device poll and the SAP
        // announcer would otherwise stop for good.
        try {
            if (!callback) throw std::bad_function_call();
            callback();
        } catch (const std::exception& e) {
            RV_LOG(3, "[%s] timer callback failed: %s\n", name.c_str(), e.what());
        } catch (...) {
            RV_LOG(3, "[%s] timer callback failed\n", name.c_str());
        }
        if (armed_cycle != cycle) return;
        // Cancelled during the callback (possibly by the callback itself): end here
        // instead of arming one more expiry.
        if (stop_request) {
            is_stopped = true;
            return;
        }
        timer_reset(false, armed_cycle);
    }
};

deadline_timer::deadline_timer(boost::asio::io_service& loop, std::int64_t period_ms,
                               const std::string& name, bool restart_on_overrun)
    : state_(std::make_shared<state>(loop, period_ms, name, restart_on_overrun)) {}

deadline_timer::~deadline_timer() {
    stop();
    std::lock_guard<std::mutex> lock(state_->timer_mutex);
    boost::system::error_code ignored;
    state_->timer.cancel(ignored);
}

void deadline_timer::start(callback_type callback, std::int64_t period_ms) {
    stop();
    state_->period_us = period_ms * 1000;
    state_->callback = std::move(callback);
    ++state_->cycle;
    state_->stop_request = false;
    state_->is_stopped = false;
    state_->timer_reset(true, state_->cycle);
}

void deadline_timer::start(callback_type callback) { start(std::move(callback), state_->period_us / 1000); }

bool deadline_timer::stopped() const { return state_->is_stopped; }

void deadline_timer::cancel() {
    if (state_->is_stopped) return;
    state_->stop_request = true;
    std::lock_guard<std::mutex> lock(state_->timer_mutex);
    boost::system::error_code ignored;
    state_->timer.cancel(ignored);
}

void deadline_timer::stop() {
    if (state_->is_stopped) return;
    state_->stop_request = true;
    {
        std::lock_guard<std::mutex> lock(state_->timer_mutex);
        boost::system::error_code ignored;
        state_->timer.cancel(ignored);
    }
    const char* name = state_->name.c_str();
    RV_LOG(4, "[%s] wait on timer termination\n", name);
    for (int i = 0; i < tools::limits::timer_stop_polls; ++i) {
        if (state_->is_stopped) {
            RV_LOG(4, "[%s] timer terminated\n", name);
            return;
        }
        std::this_thread::sleep_for(tools::limits::timer_stop_poll_interval);
    }
    RV_LOG(3, "[%s] timer never terminates\n", name);
}

}  // namespace boost_helper
