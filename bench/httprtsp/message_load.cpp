// Keep-alive load for HTTP or RTSP servers, which wrk cannot give (its parser takes no
// RTSP reply): CONNS connections each send one request, read its whole reply (framed by
// Content-Length) and send the next, for SECS seconds, on a few threads.
// Usage: bench_message_load HOST PORT CONNS SECS METHOD TARGET PROTOCOL [THREADS]
//   bench_message_load 198.19.62.2 9162 64 10 DESCRIBE rtsp://198.19.62.2:9162/by-id/1 RTSP/1.0
//   bench_message_load 127.0.0.1 18261 64 10 GET /sdp.sdp HTTP/1.1
// An RTSP request carries a CSeq that every reply must echo. Prints one line:
//   rps=<> errors=<> requests=<> p50_ms=<> p99_ms=<> reply_bytes=<> conns=<> threads=<> secs=<>
// errors counts replies that were not 200 (or named another CSeq) and connections that
// failed or closed; exit 1 when nothing was answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Filled in by main before the threads start and only read afterwards, so they share one copy
// without a lock.
struct settings {
    std::string host, method, target, protocol;
    int port = 0, conns = 0, secs = 0, threads = 2;
    bool rtsp = false;
};

// Each thread writes to a result of its own, and main adds them up after the joins.
struct result {
    long long requests = 0, errors = 0, bytes = 0;
    std::vector<double> latencies_ms;  // one in every sample_every requests
};

constexpr int sample_every = 8;
constexpr std::size_t read_size = 64 * 1024;

// One connection with at most one request in flight. cseq and sent belong to that request, in
// holds received bytes that do not yet make a whole reply, and an fd of -1 means not open.
struct conn {
    int fd = -1;
    unsigned long long cseq = 0;
    std::string request, in;
    clock_type::time_point sent;
    std::size_t reply_count = 0;
};

// The request has no body, so it ends at the empty line. RTSP gets a CSeq line and no Host, HTTP
// the reverse.
std::string make_request(const settings& s, unsigned long long cseq) {
    std::string r = s.method + " " + s.target + " " + s.protocol + "\r\n";
    if (s.rtsp) r += "CSeq: " + std::to_string(cseq) + "\r\n";
    else r += "Host: " + s.host + "\r\n";
    return r + "\r\n";
}

// Gives a connected blocking socket that the caller closes, or -1 with nothing left open.
int open_connection(const settings& s) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(s.port));
    // inet_pton takes numeric IPv4 addresses only, so a host name fails here.
    if (::inet_pton(AF_INET, s.host.c_str(), &a.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        // A signal interrupted the call before anything was sent, so the same bytes are tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The value of a header (case-insensitive name) in a reply head; empty when absent.
std::string header_value(const std::string& head, const char* name) {
    const std::size_t n = std::strlen(name);
    // at stands on the CRLF before the line to examine, so the search starts past the status line.
    // Each line needs a CRLF of its own to be seen, which is why take_replies keeps the last one
    // in head.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
        const std::size_t line = at + 2, end = head.find("\r\n", line);
        if (end == std::string::npos) break;
        // The colon must follow the name directly, so a longer name with the same beginning does
        // not match. The length test comes first and keeps that look inside the line.
        if (end - line > n && head[line + n] == ':' && ::strncasecmp(head.data() + line, name, n) == 0) {
            std::size_t v = line + n + 1;
            while (v < end && head[v] == ' ') ++v;
            return head.substr(v, end - v);
        }
        at = end;
    }
    return {};
}

// Takes every whole reply from c.in; false when the connection must end.
bool take_replies(const settings& s, conn& c, result& r, bool counting) {
    for (;;) {
        const std::size_t head_end = c.in.find("\r\n\r\n");
        if (head_end == std::string::npos) return true;
        const std::string head = c.in.substr(0, head_end + 2);
        const std::string length = header_value(head, "Content-Length");
        const std::size_t body = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
        const std::size_t total = head_end + 4 + body;
        // An incomplete reply stays in c.in and is examined again after the next read. With
        // head_end at 80 and a body of 13, 97 bytes are needed.
        if (c.in.size() < total) return true;
        // Five is the length of " 200 " with both spaces: for "RTSP/1.0" the first 13 characters
        // must be "RTSP/1.0 200 ".
        bool ok = head.compare(0, s.protocol.size() + 5, s.protocol + " 200 ") == 0;
        // Compared before cseq is raised below, while it still names the request being answered.
        if (s.rtsp) ok = ok && header_value(head, "CSeq") == std::to_string(c.cseq);
        // Warm-up replies are still taken out and followed by a new request, but leave no trace in
        // the totals.
        if (counting) {
            ++r.requests;
            r.bytes += static_cast<long long>(total);
            if (!ok) ++r.errors;
            // The count is kept per connection, so its 8th, 16th and later counted replies give a
            // latency.
            if (++c.reply_count % sample_every == 0)
                r.latencies_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - c.sent).count());
        }
        c.in.erase(0, total);
        // The next request leaves only after the whole reply is in, so the load is bounded by the
        // number of connections and slows down with the server.
        c.request = make_request(s, ++c.cseq);
        c.sent = clock_type::now();
        if (!send_all(c.fd, c.request)) return false;
    }
}

void run(const settings& s, int conns, clock_type::time_point start, clock_type::time_point end, result& r) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<conn> all(static_cast<std::size_t>(conns));
    for (std::size_t i = 0; i < all.size(); ++i) {
        conn& c = all[i];
        c.fd = open_connection(s);
        if (c.fd < 0) {
            // A connection that cannot be opened is one error and is not tried again; its entry
            // keeps fd -1 and is skipped at the end.
            ++r.errors;
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The event carries the index into all, which is never resized after this.
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        c.cseq = 1;
        c.request = make_request(s, c.cseq);
        c.sent = clock_type::now();
        if (!send_all(c.fd, c.request)) ++r.errors;
    }
    std::vector<char> buffer(read_size);
    // epoll_wait refuses a maximum of zero, hence at least one slot.
    std::vector<epoll_event> events(static_cast<std::size_t>(std::max(conns, 1)));
    for (;;) {
        const auto now = clock_type::now();
        if (now >= end) break;
        // The cast drops fractions, so 0.4 ms left would become 0 and make the loop spin; adding
        // one waits 1 ms instead.
        const int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1;
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), wait_ms);
        // Decided after the wait and once per batch, so replies picked up after the warm-up count
        // even if their requests were sent during it.
        const bool counting = clock_type::now() >= start;
        for (int k = 0; k < n; ++k) {
            conn& c = all[events[static_cast<std::size_t>(k)].data.u64];
            const ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
            // The data is still unread, and epoll in its default level-triggered mode reports the
            // socket again.
            if (got < 0 && errno == EINTR) continue;
            // The comma operator appends the bytes first and then yields the result of
            // take_replies. A got of 0 or less ends the test earlier, so it never reaches the
            // append as a size.
            if (got <= 0 || (c.in.append(buffer.data(), static_cast<std::size_t>(got)), !take_replies(s, c, r, counting))) {
                ++r.errors;
                ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                ::close(c.fd);
                // Marks it closed, so the loop at the end does not close the same number twice.
                c.fd = -1;
            }
        }
    }
    for (auto& c : all)
        if (c.fd >= 0) ::close(c.fd);
    ::close(ep);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr, "usage: bench_message_load HOST PORT CONNS SECS METHOD TARGET PROTOCOL [THREADS]\n");
        return 2;
    }
    settings s;
    s.host = argv[1];
    s.port = std::atoi(argv[2]);
    s.conns = std::atoi(argv[3]);
    s.secs = std::atoi(argv[4]);
    s.method = argv[5];
    s.target = argv[6];
    s.protocol = argv[7];
    if (argc > 8) s.threads = std::atoi(argv[8]);
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    s.rtsp = s.protocol.rfind("RTSP/", 0) == 0;
    // atoi gives 0 for text that is not a number, so such arguments are caught here too.
    if (s.port <= 0 || s.conns <= 0 || s.secs <= 0 || s.threads <= 0) {
        std::fprintf(stderr, "bench_message_load: bad numbers\n");
        return 2;
    }
    // Leaves no thread without a connection.
    s.threads = std::min(s.threads, s.conns);
    // One second of warm-up, not counted.
    const auto start = clock_type::now() + std::chrono::seconds(1);
    const auto end = start + std::chrono::seconds(s.secs);
    std::vector<result> results(static_cast<std::size_t>(s.threads));
    std::vector<std::thread> threads;
    for (int t = 0; t < s.threads; ++t) {
        // The remainder goes to the first threads, one each: 10 connections on 4 threads are
        // shared as 3, 3, 2, 2.
        const int share = s.conns / s.threads + (t < s.conns % s.threads ? 1 : 0);
        // std::thread copies plain arguments, so the wrappers are needed to share s and to fill
        // the real result. results already has its full size, so these references stay valid.
        threads.emplace_back(run, std::cref(s), share, start, end, std::ref(results[static_cast<std::size_t>(t)]));
    }
    for (auto& t : threads) t.join();
    result all;
    for (auto& r : results) {
        all.requests += r.requests;
        all.errors += r.errors;
        all.bytes += r.bytes;
        all.latencies_ms.insert(all.latencies_ms.end(), r.latencies_ms.begin(), r.latencies_ms.end());
    }
    std::sort(all.latencies_ms.begin(), all.latencies_ms.end());
    // Index q * (n - 1), cut to a whole number: with 101 samples, 0.5 gives 50 and 0.99 gives 99.
    const auto at = [&](double q) {
        return all.latencies_ms.empty() ? 0.0 : all.latencies_ms[static_cast<std::size_t>(q * (all.latencies_ms.size() - 1))];
    };
    // The rate divides by secs alone, as the warm-up replies are not in requests. reply_bytes is
    // the mean size of a reply, head included.
    std::printf("rps=%.1f errors=%lld requests=%lld p50_ms=%.3f p99_ms=%.3f reply_bytes=%lld conns=%d threads=%d secs=%d\n",
                static_cast<double>(all.requests) / s.secs, all.errors, all.requests, at(0.5), at(0.99),
                all.requests ? all.bytes / all.requests : 0, s.conns, s.threads, s.secs);
    return all.requests > 0 ? 0 : 1;
}
