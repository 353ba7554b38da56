#pragma once
// What the source tests share: the shared event loop of registry slot 0, one real
// HTTP/RTSP server per interface port (the device is their handler), an advertisement
// service per port over a fake DNS-SD client, and raw TCP peers bound to chosen loopback
// addresses that speak the wire text and read whatever the device sends back.

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "device/adservice.h"
#include "device/fake_client.h"
#include "device/support/source_device.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

namespace test {

// Hands requests to the device once it exists (the servers must be registered first:
// the device counts them).
class late_handler : public httprtsp::request_handler_base {
public:
    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request) override {
        auto d = target.lock();
        if (d) d->handle_request(std::move(connection), std::move(request));
    }
    std::weak_ptr<::device::device> target;
};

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

// A TCP peer bound to a loopback address of its own; reads are bounded.
class raw_peer {
public:
    raw_peer(const std::string& local_address, std::uint16_t server_port, const std::string& server_address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, local_address.c_str(), &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ADD_FAILURE() << "bind";
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(server_port);
        inet_pton(AF_INET, server_address.c_str(), &remote.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) ADD_FAILURE() << "connect";
    }
    ~raw_peer() { close(); }
    raw_peer(const raw_peer&) = delete;
    raw_peer& operator=(const raw_peer&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                ADD_FAILURE() << "send";
                return;
            }
            done += std::size_t(n);
        }
    }
    // The next whole message; false when none arrives within limit or the peer closed.
    bool read(wire_message& out, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto head_end = buffer_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                wire_message m;
                std::string head = buffer_.substr(0, head_end);
                std::size_t line_end = head.find("\r\n");
                m.start_line = head.substr(0, line_end);
                std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
                while (pos < head.size()) {
                    std::size_t e = head.find("\r\n", pos);
                    if (e == std::string::npos) e = head.size();
                    std::string line = head.substr(pos, e - pos);
                    auto colon = line.find(':');
                    if (colon != std::string::npos) {
                        std::string name = line.substr(0, colon);
                        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
                        std::string value = line.substr(colon + 1);
                        while (!value.empty() && value[0] == ' ') value.erase(0, 1);
                        m.headers.emplace(name, value);
                    }
                    pos = e + 2;
                }
                std::size_t length = 0;
                if (m.header("transfer-encoding") == "chunked") {
                    // Chunks up to the last (empty) one; no trailers are expected.
                    std::size_t pos = head_end + 4;
                    std::string body;
                    bool whole = false;
                    for (;;) {
                        std::size_t e = buffer_.find("\r\n", pos);
                        if (e == std::string::npos) break;
                        const std::size_t size = std::stoul(buffer_.substr(pos, e - pos), nullptr, 16);
                        if (buffer_.size() < e + 2 + size + 2) break;
                        body += buffer_.substr(e + 2, size);
                        pos = e + 2 + size + 2;
                        if (size == 0) {
                            whole = true;
                            break;
                        }
                    }
                    if (whole) {
                        m.body = body;
                        buffer_.erase(0, pos);
                        out = m;
                        return true;
                    }
                } else if (m.count("content-length")) {
                    length = std::stoul(m.header("content-length"));
                }
                if (m.header("transfer-encoding") != "chunked" && buffer_.size() >= head_end + 4 + length) {
                    m.body = buffer_.substr(head_end + 4, length);
                    buffer_.erase(0, head_end + 4 + length);
                    out = m;
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) return false;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer_.append(chunk, std::size_t(n));
        }
    }
    // A request and its reply (ANNOUNCE requests read meanwhile are kept in announces).
    wire_message exchange(const std::string& text) {
        send(text);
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
    int fd_ = -1;
    std::string buffer_;
};

struct source_fixture : testing::Test {
    // Interface addresses of ports 0 and 1.
    static constexpr const char* port_address[2] = {"127.0.1.20", "127.0.2.21"};

    // ports interface ports, the loop on loop_threads threads.
    void start(unsigned ports = 1, unsigned loop_threads = 2, bool sap = false) {
        test_device::set_id_counter(0);
        loop_threads_ = loop_threads;
        pool.reset(new httprtsp::io_service_helper(loop_threads));
        using namespace tools::resolver;
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(pool->io_service_), 0);
        for (unsigned p = 0; p < ports; ++p) {
            servers.push_back(std::make_shared<httprtsp::server>(port_address[p], "0", handler, pool->io_service_, p));
            clients.push_back(std::make_shared<fake_client>());
            services.push_back(::device::adservice::create(servers.back(), clients.back(), false));
            manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(servers.back()), p);
            manager::set_item<::device::adservice>(new singleton_item<::device::adservice>(services.back()), p);
        }
        char folder[] = "/tmp/tovren-web-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        web_root = folder;
        std::ofstream(web_root + "/index.html") << "<p>web</p>";
        dev = std::make_shared<source_device>(ports, sap, web_root);
        dev->set_identity_name("Studio");
        handler->target = dev;
    }
    void TearDown() override {
        if (dev) dev->destroy_data();
        for (auto& s : servers) s->stop();
        if (pool) pool->stop();
        dev.reset();
        using namespace tools::resolver;
        manager::remove_item<::device::adservice>();
        manager::remove_item<httprtsp::server>();
        manager::remove_item<boost::asio::io_service>();
        services.clear();
        servers.clear();
        clients.clear();
        if (!web_root.empty()) {
            std::remove((web_root + "/index.html").c_str());
            ::rmdir(web_root.c_str());
        }
    }

    std::uint16_t server_port(unsigned p = 0) const { return servers[p]->local_endpoint().port(); }
    std::unique_ptr<raw_peer> peer(const std::string& local_address, unsigned p = 0) {
        return std::unique_ptr<raw_peer>(new raw_peer(local_address, server_port(p), port_address[p]));
    }

    // Creates a source from a JSON creation value; its id.
    std::uint32_t create(const std::string& value = "{}") {
        auto before = dev->source_ids();
        dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":)" + value + "}");
        settle();
        auto after = dev->source_ids();
        for (auto id : after)
            if (std::find(before.begin(), before.end(), id) == before.end()) return id;
        return 0;
    }
    void configure(std::uint32_t id, const std::string& suffix, const std::string& value) {
        dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==)" + std::to_string(id) + ")][0]" + suffix +
                            R"(","value":)" + value + "}");
        settle();
    }
    template <class T>
    T read(const std::function<T()>& f) {
        boost::recursive_mutex::scoped_lock lock(dev->device_mutex());
        return f();
    }
    std::string address(std::uint32_t id, unsigned port = 0) {
        return read<std::string>([&] { return dev->fsource(id)->get_address(port); });
    }
    std::string name(std::uint32_t id) {
        return read<std::string>([&] { return dev->fsource(id)->session_name(); });
    }
    // Waits (bounded) until pred holds under the device mutex.
    bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (read<bool>(pred)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Live "_rtsp._tcp" publications of the port's DNS-SD client, by name.
    std::vector<std::string> published(unsigned p = 0) {
        std::vector<std::string> out;
        for (auto& x : clients[p]->published())
            if (x.type == "_rtsp._tcp") out.push_back(x.name);
        return out;
    }
    // Lets every DNS-SD outcome reported so far be applied: the fake clients' event threads
    // have delivered what they had queued, and every loop thread has finished what was
    // posted before (each takes one of the barrier tasks posted after it).
    // Three rounds: an outcome may register a fallback name whose outcome follows.
    void settle() {
        for (int round = 0; round < 3; ++round) settle_once();
    }
    void settle_once() {
        for (auto& c : clients) c->on_event_thread([] {});
        struct barrier {
            std::mutex m;
            std::condition_variable cv;
            unsigned arrived = 0, left = 0;
        };
        auto b = std::make_shared<barrier>();
        const unsigned n = loop_threads_;
        for (unsigned i = 0; i < n; ++i) {
            boost::asio::post(*pool->io_service_, [b, n] {
                std::unique_lock<std::mutex> l(b->m);
                ++b->arrived;
                b->cv.notify_all();
                b->cv.wait_for(l, std::chrono::seconds(10), [&] { return b->arrived >= n; });
                ++b->left;
                b->cv.notify_all();
            });
        }
        std::unique_lock<std::mutex> l(b->m);
        ASSERT_TRUE(b->cv.wait_for(l, std::chrono::seconds(20), [&] { return b->left >= n; }));
    }

    syslog_capture logs;
    unsigned loop_threads_ = 0;
    std::string web_root;
    std::unique_ptr<httprtsp::io_service_helper> pool;
    std::shared_ptr<late_handler> handler = std::make_shared<late_handler>();
    std::vector<std::shared_ptr<httprtsp::server>> servers;
    std::vector<std::shared_ptr<fake_client>> clients;
    std::vector<std::shared_ptr<::device::adservice>> services;
    std::shared_ptr<source_device> dev;
};

}  // namespace test
