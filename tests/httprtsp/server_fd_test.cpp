// Accepting under descriptor exhaustion (its own executable, see CMakeLists.txt).
#include <algorithm>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "net_util.h"

namespace {

using namespace std::chrono_literals;
using test::raw_peer;

struct Loopback : ::testing::Test {
    httprtsp::io_service_helper pool{2};
    std::shared_ptr<httprtsp::request_handler> router = std::make_shared<httprtsp::request_handler>();
    std::unique_ptr<httprtsp::server> server;
    unsigned short port = 0;

    void SetUp() override {
        router->add_handler("/", std::make_shared<test::recording_handler>("", [](auto c, auto r) {
            c->send_message(test::ok_reply(*r, r->uri));
        }));
        server = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, pool.io_service_, 0);
        port = server->local_endpoint().port();
    }
    void TearDown() override { server.reset(); }
};

// Running out of descriptors must not end accepting: the server frees one and retries.
TEST_F(Loopback, AcceptSurvivesRunningOutOfDescriptors) {
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    std::vector<std::unique_ptr<raw_peer>> idle;
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Client and server ends share the limit: idle peers until the server cannot accept.
    for (int i = 0; i < 200; ++i) {
        auto p = std::make_unique<raw_peer>(port, 100);
        if (!p->connected()) break;
        idle.push_back(std::move(p));
    }
    // Room for the fresh client side: connections still queued to the server take the
    // descriptors freed first (each accepted one in place of an evicted one while the limit
    // holds), so free more than that queue can hold.
    idle.erase(idle.begin(), idle.begin() + std::min<std::ptrdiff_t>(idle.size(), 100));
    std::this_thread::sleep_for(300ms);
    raw_peer fresh(port, 10000);
    fresh.send("GET /alive HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string got = fresh.read_until("/alive");
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_NE(got.find("200 OK"), std::string::npos);
}

}  // namespace
