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
#include "common/raw_peer.h"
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
        dev->set_ios(R"([{"id":"in","ins":[{},{},{},{},{},{},{},{}]},{"id":"in1","ins":[{},{},{},{},{},{},{},{}]}])");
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
        boost::unique_lock lock(dev->device_mutex());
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
