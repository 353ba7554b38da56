#pragma once
// Loopback helpers for the connection, server and client tests: the raw blocking peer
// socket with receive time-outs (common/raw_peer.h), and a handler that records what
// reaches it.

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/raw_peer.h"
#include "httprtsp/connection.h"
#include "httprtsp/reply.h"

namespace test {

// Records every request (an empty one as "<closed>") and answers through a function.
class recording_handler : public httprtsp::request_handler_base {
public:
    using answer_fn = std::function<void(std::shared_ptr<httprtsp::connection>, std::shared_ptr<const httprtsp::request>)>;
    explicit recording_handler(std::string name = "", answer_fn answer = nullptr)
        : name_(std::move(name)), answer_(std::move(answer)) {}

    void handle_request(std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const httprtsp::request> r) override {
        {
            std::lock_guard<std::mutex> l(m_);
            seen_.push_back(r ? r->method + " " + r->uri : "<closed>");
            if (r) last_ = r;
            last_connection_ = c;
        }
        cv_.notify_all();
        if (r && answer_) answer_(c, r);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> l(m_);
        return seen_;
    }
    bool wait_for_count(std::size_t n, std::chrono::milliseconds t = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, t, [&] { return seen_.size() >= n; });
    }
    std::shared_ptr<const httprtsp::request> last() {
        std::lock_guard<std::mutex> l(m_);
        return last_;
    }
    std::shared_ptr<httprtsp::connection> last_connection() {
        std::lock_guard<std::mutex> l(m_);
        return last_connection_.lock();
    }

private:
    std::string name_;
    answer_fn answer_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
    std::shared_ptr<const httprtsp::request> last_;
    std::weak_ptr<httprtsp::connection> last_connection_;  // the connection holds the handler
};

// Both ends of every connection live in this process: makes room for them, false when the
// hard limit does not allow it.
inline bool room_for_descriptors(rlim_t needed) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur >= needed) return true;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < needed) return false;
    lim.rlim_cur = needed;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// An answer that upgrades a WebSocket request to "/ws" and then echoes every message.
inline void websocket_echo(std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const httprtsp::request> r) {
    if (c->mode() == httprtsp::connection::http_rtsp_mode && httprtsp::connection::is_websocket_upgrade_request(r)) {
        c->send_message(httprtsp::connection::websocket_reply(r));
        c->set_connection_mode(httprtsp::connection::websocket_mode, "/ws");
        return;
    }
    auto echo = std::make_shared<httprtsp::reply>();
    echo->protocol = "HTTP/1.1";
    echo->content(std::make_shared<std::vector<char>>(*r->body));
    c->send_message(echo);
}

inline std::shared_ptr<httprtsp::reply> ok_reply(const httprtsp::request& r, const std::string& body) {
    auto p = std::make_shared<httprtsp::reply>(r);
    p->status(httprtsp::reply::ok, false);
    p->content(body);
    return p;
}

// What the promise is given, or fallback when nothing comes within bound: a callback
// that never runs fails its test instead of hanging it.
template <typename T>
T value_within(std::promise<T>& p, T fallback, std::chrono::seconds bound = std::chrono::seconds(10)) {
    auto f = p.get_future();
    return f.wait_for(bound) == std::future_status::ready ? f.get() : fallback;
}

}  // namespace test
