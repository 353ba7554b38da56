// What one peer may hold of a server that all peers share: half-sent messages end at their
// deadlines, one address holds only its share of the body budget, and eviction past the
// connection cap spares connections that are in use. Real sockets on 127.x addresses.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/eventually.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "net_util.h"

namespace {

using namespace std::chrono_literals;
using httprtsp::request;
using test::raw_peer;

// Deadlines short enough for a test, with margins wide enough for a loaded sanitizer run.
httprtsp::server_limits quick_deadlines() {
    httprtsp::server_limits l;
    l.deadlines.header = 300ms;
    l.deadlines.body_idle = 1000ms;  // far above the normal pace's 50 ms steps
    l.deadlines.body_grace = 1000ms;
    l.deadlines.body_min_rate = 256;
    l.check_period = 20ms;
    return l;
}

struct PeerShare : ::testing::Test {
    httprtsp::io_service_helper pool{2};
    std::shared_ptr<httprtsp::request_handler> router = std::make_shared<httprtsp::request_handler>();
    std::unique_ptr<httprtsp::server> server;
    unsigned short port = 0;

    void start(const httprtsp::server_limits& limits) {
        server = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, pool.io_service_, 0, limits);
        port = server->local_endpoint().port();
        // Answers with the length of the body it got.
        router->add_handler("/", std::make_shared<test::recording_handler>(
                                     "/", [](std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const request> r) {
                                         c->send_message(test::ok_reply(
                                             *r, r->uri + " " + std::to_string(r->body ? r->body->size() : 0)));
                                     }));
    }
    void TearDown() override { server.reset(); }
};

// Whether the server has closed the peer's connection (without taking any bytes).
bool closed_by_server(const raw_peer& p) {
    char c;
    return ::recv(p.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool has_bytes(const raw_peer& p) {
    char c;
    return ::recv(p.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A request whose header never completes is closed at its deadline; a connection that
// has sent nothing is not (there is no idle time-out), and serves requests afterwards.
TEST_F(PeerShare, HalfSentHeaderIsClosedAtItsDeadline) {
    start(quick_deadlines());
    raw_peer idle(port, 5000, "127.0.0.1");
    std::vector<std::unique_ptr<raw_peer>> half;
    for (int i = 0; i < 5; ++i) {
        half.push_back(std::make_unique<raw_peer>(port, 5000, "127.0.0.2"));
        half.back()->send("POST /configure HTTP/1.1\r\nHost: device\r\nContent-Le");
    }
    for (auto& p : half) {
        EXPECT_TRUE(p->read_to_eof()) << "the server closing a half-sent header";
        EXPECT_EQ(p->received(), "");
    }
    idle.send("GET /idle HTTP/1.1\r\n\r\n");
    EXPECT_NE(idle.read_until("/idle 0").find("200 OK"), std::string::npos) << idle.received();
}

// A body that stalls or trickles below the minimum rate is closed and gives its room back;
// one sent at a normal pace over the same time is answered.
TEST_F(PeerShare, BodyThatDoesNotProgressIsClosedAndANormalPaceOneIsAnswered) {
    start(quick_deadlines());
    const std::string head = "POST /body HTTP/1.1\r\nContent-Length: 4000\r\n\r\n";
    struct pace {
        const char* name;
        std::size_t bytes_per_step;  // 0: one byte, then silence
        bool answered;
    };
    const pace paces[] = {{"stalled", 0, false}, {"trickling", 1, false}, {"normal", 200, true}};
    for (const auto& p : paces) {
        SCOPED_TRACE(p.name);
        raw_peer peer(port, 5000, "127.0.0.3");
        ASSERT_TRUE(peer.send(head + "x"));
        std::size_t sent = 1;
        // 50 ms steps: 20 bytes/s trickling, 4000 bytes/s at the normal pace.
        for (int step = 0; p.bytes_per_step && sent < 4000 && step < 200 && !closed_by_server(peer); ++step) {
            std::this_thread::sleep_for(50ms);
            const std::size_t n = std::min(p.bytes_per_step, 4000 - sent);
            if (!peer.send(std::string(n, 'b'))) break;
            sent += n;
        }
        if (p.answered) {
            EXPECT_NE(peer.read_until("/body 4000").find("HTTP/1.1 200 OK"), std::string::npos) << peer.received();
        } else {
            EXPECT_TRUE(peer.read_to_eof()) << "the server closing the body";
            EXPECT_EQ(peer.received(), "");
            EXPECT_TRUE(test::eventually([&] { return server->buffered_body_bytes() == 0; }))
                << "the body's room given back";
        }
    }
}

// One address that opens body after body and stalls holds at most its share: a client of
// another address still gets its body in, while the stalled ones are still open.
TEST_F(PeerShare, OneAddressHoldsOnlyItsShareOfTheBodyBudget) {
    httprtsp::server_limits limits;  // the real deadlines: nothing is closed for stalling here
    limits.buffered_bodies = 1024 * 1024;
    limits.buffered_bodies_per_address = 256 * 1024;
    start(limits);
    std::vector<std::unique_ptr<raw_peer>> attack;
    std::size_t refused = 0;
    for (int i = 0; i < 20; ++i) {
        const std::size_t before = server->buffered_body_bytes();
        attack.push_back(std::make_unique<raw_peer>(port, 5000, "127.0.0.4"));
        attack.back()->send("POST /configure HTTP/1.1\r\nContent-Length: 8388607\r\n\r\nx");
        auto& p = *attack.back();
        ASSERT_TRUE(test::eventually([&] { return server->buffered_body_bytes() > before || has_bytes(p); }))
            << "the server taking or refusing body " << i;
        if (has_bytes(p)) {
            EXPECT_EQ(p.read_until("\r\n").rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << p.received();
            ++refused;
        }
    }
    EXPECT_GT(refused, 0u);
    raw_peer other(port, 5000, "127.0.0.5");
    other.send("POST /other HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'o'));
    EXPECT_NE(other.read_until("/other 200000").find("HTTP/1.1 200 OK"), std::string::npos)
        << other.received().substr(0, 100);
    // The attacker's held bodies are still open: the other client did not need them gone.
    std::size_t open = 0;
    for (auto& p : attack) open += !closed_by_server(*p) && !has_bytes(*p);
    EXPECT_EQ(open, attack.size() - refused);
}

// Past the connection cap, connections that never completed a request go first, even
// from many addresses each holding fewer than the browser: the browser keeps all of its.
TEST_F(PeerShare, EvictionSparesConnectionsThatCompletedRequests) {
    httprtsp::server_limits limits;
    limits.max_connections = 8;
    start(limits);
    std::vector<std::unique_ptr<raw_peer>> browser;
    for (int i = 0; i < 3; ++i) {
        browser.push_back(std::make_unique<raw_peer>(port, 5000, "127.0.0.6"));
        browser.back()->send("GET /page/" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
        ASSERT_NE(browser.back()->read_until("/page/" + std::to_string(i) + " 0").find("200 OK"), std::string::npos);
    }
    // Eight addresses with two connections each, more recently active than the browser's.
    std::vector<std::unique_ptr<raw_peer>> flood;
    for (int a = 0; a < 8; ++a) {
        for (int i = 0; i < 2; ++i) {
            flood.push_back(std::make_unique<raw_peer>(port, 5000, ("127.0.1." + std::to_string(a + 1)).c_str()));
            flood.back()->send("GET /");
        }
    }
    const std::size_t kept = limits.max_connections - browser.size();
    auto evicted = [&] {
        std::size_t n = 0;
        for (auto& p : flood) n += closed_by_server(*p);
        return n;
    };
    EXPECT_TRUE(test::eventually([&] { return evicted() >= flood.size() - kept; }))
        << "flood connections closed: " << evicted();
    for (std::size_t i = 0; i < browser.size(); ++i) {
        const std::string path = "/again/" + std::to_string(i);
        browser[i]->send("GET " + path + " HTTP/1.1\r\n\r\n");
        EXPECT_NE(browser[i]->read_until(path + " 0").find("200 OK"), std::string::npos) << i;
    }
}

}  // namespace
