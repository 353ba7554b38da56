// Bodies of many one-byte chunks against a server: how long one takes to be answered, and
// how long a GET on another connection waits while two such bodies keep arriving.
// Without a target it starts the real server (router, I/O pool of two threads, the
// daemon's allocator settings) on loopback with a route answering every request; with
// one it measures that server.
// Usage: bench_chunked_bodies [--host A --port P] [--post PATH] [--get PATH]
//                             [--chunks N] [--rounds R] [--seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/memory.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Answers with the number of body bytes it was given, so a reply shows that the chunks were put
// together. A request without a body is reported as 0 bytes.
struct any_request : httprtsp::request_handler_base {
    void handle_request(std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const httprtsp::request> r) override {
        if (!r) return;
        auto p = std::make_shared<httprtsp::reply>(*r);
        p->status(httprtsp::reply::ok, false);
        p->add_header("Content-Type", "text/plain");
        p->content("received " + std::to_string(r->body ? r->body->size() : 0) + " bytes\n");
        c->send_message(p);
    }
};

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Returns a blocking socket that the caller has to close; a failed connection is thrown, not
// returned.
int connect_to(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
    // Without this, small writes could be held back until earlier data is acknowledged, and that
    // delay would be measured as the server's.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed connection into a false result; otherwise SIGPIPE would end the
// program, and one_body shuts the socket down while its sender may still be writing.
bool write_all(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one reply (head and a Content-Length body) within the time; its status, or 0.
int read_reply(int fd, std::string& pending, int timeout_ms) {
    // The deadline is set once, so a reply that trickles in cannot extend the wait with each
    // piece.
    const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The bytes already held are examined before waiting, because a previous call may have
        // left the start of the next reply in pending.
        const auto end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t length = 0;
            std::string head = pending.substr(0, end);
            // Header names may come in any case. Only this copy is lowered.
            for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            const auto cl = head.find("content-length:");
            // 15 is the length of "content-length:", and strtoul skips the space after it. Without
            // the header the length stays 0 and the reply ends at the empty line.
            if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
            if (pending.size() >= end + 4 + length) {
                // "HTTP/1.1 " takes nine characters, so "HTTP/1.1 200 OK" gives 200 from offset 9.
                const int status = std::atoi(pending.c_str() + 9);
                // Removes just this reply and keeps what follows: with end at 60 and a body of 20,
                // 60 + 4 + 20 = 84 bytes go.
                pending.erase(0, end + 4 + length);
                return status;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
        pollfd p{fd, POLLIN, 0};
        // Less than a millisecond left is cut to 0 and counts as time out; a failed poll gives the
        // same 0.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return 0;
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return 0;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string chunked_request(const std::string& host, const std::string& path, std::size_t chunks) {
    std::string r = "POST " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk is six bytes on the wire (size digit, CRLF, one space, CRLF) and the closing
    // chunk five, so 300000 chunks add 1800005 bytes to the head.
    r.reserve(r.size() + 6 * chunks + 5);
    for (std::size_t i = 0; i < chunks; ++i) r += "1\r\n \r\n";
    return r + "0\r\n\r\n";
}

// Sends the body from a thread of its own and waits for the answer: milliseconds from the
// first byte sent to the whole answer read, and its status (0: none within the time).
double one_body(const std::string& host, int port, const std::string& request, int& status, int timeout_ms) {
    const int fd = connect_to(host, port);
    const auto start = clock_type::now();
    // Sending on its own thread lets the answer be read as soon as it comes, even if the server
    // replies before the body is all sent.
    std::thread sender([&] { write_all(fd, request); });
    std::string pending;
    status = read_reply(fd, pending, timeout_ms);
    // Taken before the teardown, so that waiting for the sender is not part of the figure.
    const double ms = ms_since(start);
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown above makes a send that is still blocked fail, so this join ends even when no
    // answer came. The descriptor is closed only afterwards, since the sender uses it until then.
    sender.join();
    ::close(fd);
    return ms;
}

// Sorts its own copy and takes index p * n, held to the last element. With five values, 0.5 gives
// index 2 and 1.0 gives 5, held to 4. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    tools::memory::configure_allocator();  // as the daemon's: large blocks mapped on their own
    std::string host = "127.0.0.1", post = "/", get = "/";
    int port = 0, rounds = 5;
    std::size_t chunks = 300000;
    double seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--host") host = v;
        else if (a == "--port") port = std::atoi(v.c_str());
        else if (a == "--post") post = v;
        else if (a == "--get") get = v;
        else if (a == "--chunks") chunks = std::strtoul(v.c_str(), nullptr, 10);
        else if (a == "--rounds") rounds = std::atoi(v.c_str());
        else if (a == "--seconds") seconds = std::atof(v.c_str());
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // Declared before the server so that it is destroyed after it: the server is built on this
    // pool's io_service_.
    std::unique_ptr<httprtsp::io_service_helper> pool;
    std::unique_ptr<httprtsp::server> server;
    // Port 0, the default, means no target was named. The server then binds to service "0", which
    // lets the system pick a free port, and the real number is read back for the clients.
    if (port == 0) {
        pool = std::make_unique<httprtsp::io_service_helper>(2);
        auto router = std::make_shared<httprtsp::request_handler>();
        router->add_handler("/", std::make_shared<any_request>());
        server = std::make_unique<httprtsp::server>(host, "0", router, pool->io_service_, 0);
        port = server->local_endpoint().port();
    }
    const std::string request = chunked_request(host, post, chunks);
    std::printf("target %s:%d, %zu one-byte chunks (%zu bytes on the wire)\n", host.c_str(), port, chunks,
                request.size());

    // One body at a time.
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        int status = 0;
        const double ms = one_body(host, port, request, status, 60000);
        std::printf("  body %d: status %d after %.1f ms\n", r + 1, status, ms);
        // A round without an answer is entered as 1e9 ms, so it pushes the median and maximum up
        // instead of vanishing from them.
        times.push_back(status ? ms : 1e9);
    }
    std::printf("one body: median %.1f ms, max %.1f ms\n", percentile(times, 0.5), percentile(times, 1.0));

    // Two connections sending such bodies one after the other while GETs go on a third.
    std::atomic<bool> stop{false};
    std::atomic<int> bodies{0}, unanswered{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < 2; ++s)
        senders.emplace_back([&] {
            // The flag is looked at only between bodies, so a sender finishes the one it is on,
            // and the join below may wait for that answer or its 60-second limit.
            while (!stop) {
                int status = 0;
                one_body(host, port, request, status, 60000);
                ++(status ? bodies : unanswered);
            }
        });
    // Gives both senders time to get their bodies under way before the first GET is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<double> waits;
    int failed = 0;
    {
        const int fd = connect_to(host, port);
        const std::string req = "GET " + get + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        std::string pending;
        const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
        while (clock_type::now() < end) {
            const auto start = clock_type::now();
            // One GET at a time on a connection kept open. After a failure a late reply could be
            // taken for the next one, so the loop stops and failed is at most 1.
            if (!write_all(fd, req) || !read_reply(fd, pending, 5000)) {
                ++failed;
                break;
            }
            waits.push_back(ms_since(start));
            // The pause comes after the wait is recorded, so it spaces the samples without being
            // counted in them.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::close(fd);
    }
    stop = true;
    for (auto& t : senders) t.join();
    std::printf("GET while two bodies arrive: %zu answered, median %.2f ms, p99 %.2f ms, max %.2f ms, %d failed; "
                "%d bodies answered, %d not\n",
                waits.size(), percentile(waits, 0.5), percentile(waits, 0.99), percentile(waits, 1.0), failed,
                bodies.load(), unanswered.load());
    // The server goes first, while the pool that runs its work is still alive.
    if (server) server->stop();
    if (pool) pool->stop();
    return 0;
}
