// SDP served per second by the session endpoint: HTTP GET measured with wrk and RTSP
// DESCRIBE with a small load client of our own, at 1, 64 and 500 concurrent clients,
// while the device mutex is contended by a 2 s tick (the whole state written) and by
// configuration updates. nginx (one worker) serving the same SDP bytes as a static file
// is measured side by side when it is installed; the ratio is printed. Last, the cost of
// the log records every GET and DESCRIBE writes (the whole SDP each time) is timed alone.
// Usage: bench_session_endpoint [seconds per run] 2>&1 >/dev/null
// (the figures go to standard error; standard output carries the device's log lines).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/support/source_device.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/server.h"
#include "support/run_output.h"
#include "tools/log.h"
#include "tools/resolver.h"

extern char** environ;

namespace {

struct forward : httprtsp::request_handler_base {
    void handle_request(std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const httprtsp::request> r) override {
        if (auto d = target.lock()) d->handle_request(std::move(c), std::move(r));
    }
    std::weak_ptr<device::device> target;
};

using bench::run_output;

double wrk_rate(const std::string& url, unsigned connections, unsigned seconds) {
    // wrk needs at least as many connections as threads.
    const std::string threads = connections < 2 ? "-t1" : "-t2";
    const std::string out = run_output({"wrk", threads, "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s",
                                 url});
    const auto p = out.find("Requests/sec:");
    return p == std::string::npos ? 0.0 : std::atof(out.c_str() + p + 13);
}

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// DESCRIBEs answered per second with `clients` connections, each sending its next request
// once the reply is in (the reply's end: its body of Content-Length bytes).
double describe_rate(std::uint16_t port, unsigned clients, unsigned seconds) {
    const std::string request = "DESCRIBE rtsp://127.0.0.1/by-name/Bench RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    std::vector<pollfd> fds;
    std::vector<std::string> buffers(clients);
    for (unsigned i = 0; i < clients; ++i) {
        int fd = connect_to(port);
        if (fd < 0) continue;
        fds.push_back({fd, POLLIN, 0});
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    std::uint64_t replies = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            char chunk[8192];
            ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
            if (n <= 0) continue;
            std::string& b = buffers[i];
            b.append(chunk, std::size_t(n));
            for (;;) {
                auto head = b.find("\r\n\r\n");
                if (head == std::string::npos) break;
                std::size_t length = 0;
                auto cl = b.find("content-length: ");
                if (cl != std::string::npos && cl < head) length = std::strtoul(b.c_str() + cl + 16, nullptr, 10);
                if (b.size() < head + 4 + length) break;
                const bool reply = b.compare(0, 8, "RTSP/1.0") == 0;
                b.erase(0, head + 4 + length);
                if (!reply) continue;  // an ANNOUNCE
                ++replies;
                (void)!::send(fds[i].fd, request.data(), request.size(), MSG_NOSIGNAL);
            }
        }
    }
    for (auto& p : fds) ::close(p.fd);
    return double(replies) / seconds;
}

// nginx with one worker serving folder on port; its pid, or -1.
pid_t start_nginx(const std::string& folder, std::uint16_t port) {
    std::ofstream(folder + "/nginx.conf")
        << "worker_processes 1;\ndaemon off;\npid " << folder << "/nginx.pid;\nerror_log " << folder
        << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
        << " client_body_temp_path " << folder << ";\n proxy_temp_path " << folder << ";\n fastcgi_temp_path "
        << folder << ";\n uwsgi_temp_path " << folder << ";\n scgi_temp_path " << folder
        << ";\n server { listen 127.0.0.1:" << port << "; root " << folder << "; }\n}\n";
    const std::vector<std::string> args{"/usr/sbin/nginx", "-p", folder, "-c", folder + "/nginx.conf"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::access(args[0].c_str(), X_OK) != 0 || posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return pid;
}

// Microseconds per call of f, over about a second.
template <class F>
double micros_per_call(F f) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t calls = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
        for (int i = 0; i < 100; ++i) f();
        calls += 100;
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned seconds = argc > 1 ? unsigned(std::atoi(argv[1])) : 5;
    httprtsp::io_service_helper pool(2);
    auto handler = std::make_shared<forward>();
    using namespace tools::resolver;
    manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(pool.io_service_), 0);
    auto server = std::make_shared<httprtsp::server>("127.0.0.1", "0", handler, pool.io_service_, 0);
    manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(server), 0);
    auto dev = std::make_shared<test::source_device>(1);
    dev->record_messages = false;
    handler->target = dev;
    dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":{}})");
    const std::uint32_t id = dev->source_ids().back();
    std::string sdp;
    {
        boost::unique_lock lock(dev->device_mutex());
        // No DNS-SD here: the name is set directly.
        dev->fsource(id)->set_name("Bench");
        sdp = dev->fsource(id)->get_sdp(0, false);
    }
    const std::uint16_t port = server->local_endpoint().port();

    // Contention: the 2 s tick writes the whole state under the device mutex; a client
    // sends configuration updates ten times a second.
    std::atomic<bool> stop{false};
    std::thread tick([&] {
        while (!stop) {
            for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            boost::unique_lock lock(dev->device_mutex());
            (void)dev->state_text();
        }
    });
    std::thread updates([&] {
        int ttl = 1;
        while (!stop) {
            dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==)" + std::to_string(id) +
                                R"()][0].streams[0]","value":{"ttl":)" + std::to_string(1 + ttl++ % 200) + "}}");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    char folder[] = "/tmp/tovren-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    std::ofstream(std::string(folder) + "/bench.sdp") << sdp;
    const std::uint16_t nginx_port = std::uint16_t(port + 1);
    const pid_t nginx = start_nginx(folder, nginx_port);

    std::fprintf(stderr, "%-10s %14s %14s %14s %8s\n", "clients", "GET/s", "DESCRIBE/s", "nginx GET/s", "ratio");
    for (unsigned clients : {1u, 64u, 500u}) {
        const double get = wrk_rate("http://127.0.0.1:" + std::to_string(port) + "/by-name/Bench", clients, seconds);
        const double describe = describe_rate(port, clients, seconds);
        const double reference =
            nginx > 0 ? wrk_rate("http://127.0.0.1:" + std::to_string(nginx_port) + "/bench.sdp", clients, seconds) : 0;
        std::fprintf(stderr, "%-10u %14.0f %14.0f %14.0f %8.2f\n", clients, get, describe, reference,
                    reference > 0 ? get / reference : 0.0);
    }
    if (nginx <= 0) std::fprintf(stderr, "nginx not found: no side-by-side figure\n");

    // The records as the endpoint writes them (standard output and the system log).
    const std::string request_text = "httprtsp::request[method: DESCRIBE, uri: rtsp://127.0.0.1/by-name/Bench, ...]";
    const double get_log = micros_per_call(
        [&] { RV_LOG(6, "HTTP get SDP (from %s): %s\n", "127.0.0.1:40000", sdp.c_str()); });
    const double describe_log = micros_per_call([&] {
        RV_LOG(7, "[%u] Received DESCRIBE request (from %s to %s) = %s\n", 0u, "127.0.0.1:40000", "127.0.0.1:9090",
               request_text.c_str());
        RV_LOG(7, "[%u] DESCRIBE request (from %s to %s) SDP:\n%s\n\n", 0u, "127.0.0.1:40000", "127.0.0.1:9090",
               sdp.c_str());
    });
    std::fprintf(stderr,
                 "logging per GET %.2f us, per DESCRIBE %.2f us (one thread: at most %.0f GET/s, %.0f DESCRIBE/s "
                 "for the records alone; system log socket %s)\n",
                 get_log, describe_log, 1e6 / get_log, 1e6 / describe_log,
                 ::access("/dev/log", F_OK) == 0 ? "present" : "absent, reconnected per record");

    stop = true;
    tick.join();
    updates.join();
    if (nginx > 0) {
        ::kill(nginx, SIGTERM);
        ::waitpid(nginx, nullptr, 0);
    }
    for (const char* f : {"/bench.sdp", "/nginx.conf", "/nginx.pid", "/error.log"})
        std::remove((std::string(folder) + f).c_str());
    ::rmdir(folder);
    dev->destroy_data();
    server->stop();
    pool.stop();
    dev.reset();
    manager::remove_item<httprtsp::server>();
    manager::remove_item<boost::asio::io_service>();
    return 0;
}
