/*
 * Decides for each request read whether it is handled at once or waits, and works off the waiting
 * ones in batches on the loop. defer() queues a request and posts drain() if none is pending;
 * drain() posts itself again until the queue is empty. drain_posted_, guarded by lock_, keeps this
 * to one drain at a time.
 */
#include "httprtsp/request_queue.h"

#include <boost/asio/post.hpp>

#include "httprtsp/connection.h"
#include "httprtsp/request.h"
#include "tools/log.h"

namespace httprtsp {

request_queue::request_queue(std::weak_ptr<boost::asio::io_service> loop, serving_order order)
    : loop_(std::move(loop)), order_(std::move(order)) {}

bool request_queue::goes_first(const request& req) const {
    for (const auto& p : order_.first_paths) {
        // Compares the target as sent, undecoded and with case. A mismatch at the segment's end
        // moves on to the next prefix.
        if (req.uri.compare(0, p.size(), p) != 0) continue;
        if (req.uri.size() == p.size()) return true;
        const char next = req.uri[p.size()];
        if (next == '/' || next == '?') return true;
    }
    return false;
}

bool request_queue::defer(const std::shared_ptr<connection>& c, const std::shared_ptr<request>& req) {
    if (order_.first_paths.empty()) return false;
    const auto now = std::chrono::steady_clock::now();
    const auto ticks = now.time_since_epoch().count();
    if (goes_first(*req)) {
        last_first_.store(ticks, std::memory_order_relaxed);
        return false;
    }
    // Relaxed order is enough, as the time stamp publishes no other data.
    const auto last = last_first_.load(std::memory_order_relaxed);
    if (last == 0 || ticks - last > order_.recent.count()) return false;
    std::lock_guard l(lock_);
    // Once anything waits, new requests must queue as well, or they would overtake it; the burst
    // counts only while the queue is empty.
    if (queued_.empty()) {
        if (now - window_start_ >= order_.window) {
            window_start_ = now;
            handled_in_window_ = 0;
        }
        if (handled_in_window_ < order_.burst) {
            ++handled_in_window_;
            return false;
        }
    }
    auto loop = loop_.lock();
    if (!loop) return false;
    queued_.emplace_back(c, req);
    if (!drain_posted_) {
        drain_posted_ = true;
        // The posted handler owns the queue, so the queue must be held by a shared_ptr.
        boost::asio::post(*loop, [self = shared_from_this()] { self->drain(); });
    }
    return true;
}

// One batch (bounded by count and time), then the loop's other work (its next round of reads
// among it) before the next.
void request_queue::drain() {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0;; ++i) {
        std::pair<std::shared_ptr<connection>, std::shared_ptr<request>> next;
        const bool spent = i > 0 && std::chrono::steady_clock::now() - start >= order_.batch_time;
        {
            std::lock_guard l(lock_);
            // Tested before the batch limit, so a queue emptied by exactly one full batch ends
            // here without another post.
            if (queued_.empty()) {
                drain_posted_ = false;
                return;
            }
            // Leaves drain_posted_ set, so defer() posts no second drain before the repost below.
            if (i == order_.batch || spent) break;
            next = std::move(queued_.front());
            queued_.pop_front();
        }
        // A failure ends that request, never the queue: the later ones still wait for this drain.
        try {
            // Runs with lock_ released, because lock_ may only be taken inside a connection's
            // lock.
            next.first->handle_deferred(std::move(next.second));
        } catch (const std::exception& e) {
            RV_LOG_LIMITED(3, "a queued request failed: %s\n", e.what());
        } catch (...) {
            RV_LOG_LIMITED(3, "a queued request failed: non-standard exception\n");
        }
    }
    auto loop = loop_.lock();
    if (!loop) {
        // The loop is going: what is queued is dropped with the queue, the connections with it.
        std::lock_guard l(lock_);
        drain_posted_ = false;
        return;
    }
    boost::asio::post(*loop, [self = shared_from_this()] { self->drain(); });
}

}  // namespace httprtsp
