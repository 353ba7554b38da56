#pragma once
// A raw HTTP/WebSocket peer for the Bayeux server tests: sends requests and frames, and
// reads replies and frames one at a time from what has arrived.

#include <cstdlib>
#include <string>

#include <sys/socket.h>

#include "httprtsp/net_util.h"

namespace test {

struct http_answer {
    int status = 0;
    std::string head;  // status line and headers, lower-case names as written
    std::string body;
    bool has(const std::string& header_line) const { return head.find(header_line + "\r\n") != std::string::npos; }
};

// timeout_ms bounds only quiet(); what must arrive is waited for much longer, so that a
// loaded machine does not fail a test.
class bayeux_peer {
public:
    explicit bayeux_peer(unsigned short port, int timeout_ms = 5000) : peer_(port), quiet_ms_(timeout_ms) {}
    // From a source address of its own (127.x), as a different host would be.
    bayeux_peer(unsigned short port, const char* source) : peer_(port, 5000, source), quiet_ms_(5000) {}

    void post(const std::string& path, const std::string& body, const std::string& type = "application/json") {
        peer_.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    void get(const std::string& target) { peer_.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }
    // A GET with extra header lines (each ending in CR LF).
    void get_with(const std::string& target, const std::string& headers) {
        peer_.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    }
    void upgrade(const std::string& path, const std::string& extra = "") {
        peer_.send("GET " + path +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                   extra + "\r\n");
    }
    // One masked text frame, as a browser sends it.
    void frame(const std::string& text) {
        std::string f;
        f += static_cast<char>(0x81);
        if (text.size() < 126) {
            f += static_cast<char>(0x80 | text.size());
        } else {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(text.size() >> 8);
            f += static_cast<char>(text.size() & 0xff);
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(mask, 4);
        for (std::size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
        peer_.send(f);
    }

    // The next HTTP reply; status 0 when none arrived in time.
    http_answer reply() {
        peer_.timeout(answer_ms);
        http_answer a;
        std::string all = peer_.read_until("\r\n\r\n", offset_);
        const std::size_t end = all.find("\r\n\r\n", offset_);
        if (end == std::string::npos) return a;
        a.head = all.substr(offset_, end + 4 - offset_);
        a.status = std::atoi(a.head.c_str() + a.head.find(' ') + 1);
        std::size_t length = 0;
        const std::size_t cl = a.head.find("content-length: ");
        if (cl != std::string::npos) length = std::strtoul(a.head.c_str() + cl + 16, nullptr, 10);
        all = peer_.read_at_least(end + 4 + length);
        a.body = all.substr(end + 4, length);
        offset_ = end + 4 + length;
        return a;
    }
    // The next server frame's text; empty when none arrived in time.
    std::string next_frame() {
        peer_.timeout(answer_ms);
        std::string all = peer_.read_at_least(offset_ + 2);
        if (all.size() < offset_ + 2) return "";
        std::size_t length = static_cast<unsigned char>(all[offset_ + 1]) & 0x7f;
        std::size_t header = 2;
        if (length == 126) {
            all = peer_.read_at_least(offset_ + 4);
            length = (static_cast<unsigned char>(all[offset_ + 2]) << 8) | static_cast<unsigned char>(all[offset_ + 3]);
            header = 4;
        }
        all = peer_.read_at_least(offset_ + header + length);
        if (all.size() < offset_ + header + length) return "";
        std::string text = all.substr(offset_ + header, length);
        offset_ += header + length;
        return text;
    }
    // True when nothing more arrives within the peer's time-out.
    bool quiet() {
        peer_.timeout(quiet_ms_);
        return peer_.read_at_least(offset_ + 1).size() == offset_;
    }
    // Ends the connection with a reset, as a peer that vanished: whatever the server
    // writes afterwards fails.
    void reset() {
        const linger abort_at_close{1, 0};
        ::setsockopt(peer_.fd(), SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
        peer_.close();
    }
    bool closed_by_server() {
        peer_.timeout(answer_ms);
        return peer_.read_to_eof();
    }

private:
    static constexpr int answer_ms = 20000;
    raw_peer peer_;
    int quiet_ms_;
    std::size_t offset_ = 0;
};

}  // namespace test
