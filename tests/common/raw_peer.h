#pragma once
// A raw blocking TCP peer for the tests that speak the wire text themselves: connected
// from a chosen local address (any 127.0.0.0/8 address reaches a loopback server, so one
// test can play several hosts), every read bounded. It keeps everything it received: the
// byte-level reads (read_until, read_at_least, read_to_eof) see all of it, while read()
// takes whole HTTP/RTSP messages off it one by one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test {

// One message read off a raw socket.
struct wire_message {
    std::string start_line;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    std::size_t count(const std::string& name) const { return headers.count(name); }
};

class raw_peer {
public:
    // How long a byte-level read waits by default, and read() for a whole message.
    static constexpr int default_recv_timeout_ms = 5000;
    static constexpr std::chrono::milliseconds message_wait{10000};

    // To port on 127.0.0.1, from source when given. connected() tells whether it got
    // through: a refused connection may be what the test expects.
    explicit raw_peer(unsigned short port, int recv_timeout_ms = default_recv_timeout_ms,
                      const char* source = nullptr) {
        open(source ? source : "", port, "127.0.0.1", recv_timeout_ms);
    }
    // From local_address to server_address:server_port; a failing bind or connect is a test
    // failure.
    raw_peer(const std::string& local_address, std::uint16_t server_port, const std::string& server_address) {
        const std::string error = open(local_address, server_port, server_address, default_recv_timeout_ms);
        if (!error.empty())
            ADD_FAILURE() << error << " from " << local_address << " to " << server_address << ":" << server_port;
    }
    ~raw_peer() { close(); }
    raw_peer(const raw_peer&) = delete;
    raw_peer& operator=(const raw_peer&) = delete;

    bool connected() const { return connected_; }
    // Bounds every later byte-level read.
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
    // False when the peer could not take all of it (it closed, or reset).
    bool send(const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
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

    // The next whole message after the ones read before; false when none arrives within
    // limit or the peer closed.
    bool read(wire_message& out, std::chrono::milliseconds limit = message_wait) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (take_message(out)) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || eof_) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0 || !read_some()) return false;
        }
    }
    // A request and its reply (ANNOUNCE requests read meanwhile are kept in announces).
    wire_message exchange(const std::string& text) {
        if (!send(text)) ADD_FAILURE() << "cannot send " << text;
        wire_message m;
        while (read(m)) {
            if (m.start_line.rfind("ANNOUNCE", 0) == 0) {
                announces.push_back(m);
                continue;
            }
            return m;
        }
        ADD_FAILURE() << "no reply to " << text;
        return wire_message();
    }
    std::vector<wire_message> announces;

private:
    // What went wrong, or empty.
    std::string open(const std::string& local_address, std::uint16_t port, const std::string& server_address,
                     int recv_timeout_ms) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return "socket";
        timeout(recv_timeout_ms);
        if (!local_address.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (::inet_pton(AF_INET, local_address.c_str(), &local.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                return "bind";
        }
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        if (::inet_pton(AF_INET, server_address.c_str(), &remote.sin_addr) != 1) return "server address";
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
        return connected_ ? std::string() : "connect";
    }
    bool read_some() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) eof_ = true;
        if (n <= 0) return false;
        received_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // Takes the next whole message off what was received, if there is one.
    bool take_message(wire_message& out) {
        const std::size_t at = taken_;
        const auto head_end = received_.find("\r\n\r\n", at);
        if (head_end == std::string::npos) return false;
        wire_message m;
        const std::string head = received_.substr(at, head_end - at);
        const std::size_t line_end = head.find("\r\n");
        m.start_line = head.substr(0, line_end);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            const std::string line = head.substr(pos, e - pos);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value[0] == ' ') value.erase(0, 1);
                m.headers.emplace(name, value);
            }
            pos = e + 2;
        }
        const std::size_t body_at = head_end + 4;
        if (m.header("transfer-encoding") == "chunked") {
            // Chunks up to the last (empty) one; no trailers are expected.
            std::size_t p = body_at;
            for (;;) {
                const std::size_t e = received_.find("\r\n", p);
                if (e == std::string::npos) return false;
                const std::size_t size = std::stoul(received_.substr(p, e - p), nullptr, 16);
                if (received_.size() < e + 2 + size + 2) return false;
                m.body += received_.substr(e + 2, size);
                p = e + 2 + size + 2;
                if (size == 0) break;
            }
            taken_ = p;
        } else {
            const std::size_t length = m.count("content-length") ? std::stoul(m.header("content-length")) : 0;
            if (received_.size() < body_at + length) return false;
            m.body = received_.substr(body_at, length);
            taken_ = body_at + length;
        }
        out = m;
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string received_;
    std::size_t taken_ = 0;  // received_ up to here was handed out by read()
};

}  // namespace test
