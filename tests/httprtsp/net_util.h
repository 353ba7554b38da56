#pragma once
// Loopback helpers for the connection, server and client tests: a raw blocking peer
// socket with receive time-outs, and a handler that records what reaches it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httprtsp/connection.h"

namespace test {

class raw_peer {
public:
    // source: the local address to connect from (any 127.0.0.0/8 address reaches the
    // loopback server), so that one test can play several hosts.
    explicit raw_peer(unsigned short port, int recv_timeout_ms = 5000, const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeout(recv_timeout_ms);
        if (source) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~raw_peer() { close(); }
    raw_peer(const raw_peer&) = delete;
    raw_peer& operator=(const raw_peer&) = delete;

    bool connected() const { return connected_; }
    // Bounds every later read.
    void timeout(int ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    int fd() const { return fd_; }
    unsigned short local_port() const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    }
    void send(const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // Reads until at least n bytes arrived, EOF or the time-out.
    std::string read_at_least(std::size_t n) {
        while (received_.size() < n && !eof_ && read_some()) {
        }
        return received_;
    }
    // Reads until the text appears at or after from, EOF or the time-out.
    std::string read_until(const std::string& text, std::size_t from = 0) {
        while (received_.find(text, from) == std::string::npos && !eof_ && read_some()) {
        }
        return received_;
    }
    // Reads until EOF (true) or the time-out (false).
    bool read_to_eof() {
        while (!eof_ && read_some()) {
        }
        return eof_;
    }
    const std::string& received() const { return received_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    bool read_some() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) eof_ = true;
        if (n <= 0) return false;
        received_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string received_;
};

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
