#pragma once
// The order in which a busy server serves its requests. Requests for the first paths (the
// device's API) are handled as soon as they are read. The others are too, up to a burst
// within a window; beyond it, while the first paths are in use, they wait in this queue,
// which the loop drains a batch at a time (a count, and a time after which it ends early),
// so that a round of the loop's reads costs a parse each and an API request waits for at
// most one batch instead of every request that was ready with it. The queue is FIFO and a connection with a request in it reads no
// further until that request was handled, so every connection's replies stay in order and
// each is served in its turn.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "tools/limits.h"
#include "tools/lock_rank.h"

namespace httprtsp {

class connection;
class request;

// A batch of queued requests also ends once it has taken this long (after its first
// request): a request for a first path read meanwhile waits for about this much of others'
// work, not for a whole batch of costly ones (on one core, eight descriptions with their
// sends took ~300 us).
constexpr std::chrono::microseconds queued_batch_time{50};

// Which requests a server serves first when busy; the sizes and times are the queue's.
struct serving_order {
    // Path prefixes, each ending at a segment's end ("/API" takes "/API", "/API/x" and
    // "/API?x", not "/APIx"). Empty: every request is handled as it is read.
    std::vector<std::string> first_paths;
    std::size_t burst = tools::limits::http_inline_burst;
    std::chrono::microseconds window = tools::limits::http_inline_window;
    std::size_t batch = tools::limits::http_queued_batch;
    // A batch ends early once it has taken this long.
    std::chrono::steady_clock::duration batch_time = queued_batch_time;
    // Others queue only this long after a request for a first path was read.
    std::chrono::steady_clock::duration recent = tools::limits::http_first_recent;
};

class request_queue : public std::enable_shared_from_this<request_queue> {
public:
    request_queue(std::weak_ptr<boost::asio::io_service> loop, serving_order order);
    request_queue(const request_queue&) = delete;
    request_queue& operator=(const request_queue&) = delete;

    bool goes_first(const request& req) const;
    // True when the request was queued: the queue hands it to the connection later
    // (connection::handle_deferred), on the loop. Called under the connection's lock.
    bool defer(const std::shared_ptr<connection>& c, const std::shared_ptr<request>& req);

private:
    void drain();

    const std::weak_ptr<boost::asio::io_service> loop_;
    const serving_order order_;
    // Rank 13 in src/THREADS.md.
    tools::ranked_mutex<std::mutex, tools::lock_rank::request_queue> lock_;  // taken after a connection's lock, never the reverse
    std::deque<std::pair<std::shared_ptr<connection>, std::shared_ptr<request>>> queued_;
    bool drain_posted_ = false;
    std::chrono::steady_clock::time_point window_start_{};
    std::size_t handled_in_window_ = 0;
    std::atomic<std::chrono::steady_clock::rep> last_first_{0};  // ticks; 0: none yet
};

}  // namespace httprtsp
