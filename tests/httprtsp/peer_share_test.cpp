// What one peer may hold of a server that all peers share: half-sent messages end at their
// deadlines, idle keep-alive connections at theirs, and when the body budget or the
// connection cap is full only an address holding more than its fair share pays. Real
// sockets on 127.x addresses, one address per simulated host.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// Whether the server has closed (or reset) the peer's connection, with nothing left to read.
bool closed_by_server(const raw_peer& p) {
    char c;
    const ssize_t n = ::recv(p.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool has_bytes(const raw_peer& p) {
    char c;
    return ::recv(p.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A request whose header never completes is closed at its deadline; a connection that
// has sent nothing is not (its idle deadline is far longer), and serves requests afterwards.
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
    idle.send("GET /idle HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(idle.read_until("/idle 0").find("200 OK"), std::string::npos) << idle.received();
}

// A body that stalls or trickles below the minimum rate is closed and gives its room back;
// one sent at a normal pace over the same time is answered.
TEST_F(PeerShare, BodyThatDoesNotProgressIsClosedAndANormalPaceOneIsAnswered) {
    start(quick_deadlines());
    const std::string head = "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 4000\r\n\r\n";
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
        attack.back()->send("POST /configure HTTP/1.1\r\nHost: t\r\nContent-Length: 8388607\r\n\r\nx");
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
    other.send("POST /other HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'o'));
    EXPECT_NE(other.read_until("/other 200000").find("HTTP/1.1 200 OK"), std::string::npos)
        << other.received().substr(0, 100);
    // The attacker's held bodies are still open: the other client did not need them gone.
    std::size_t open = 0;
    for (auto& p : attack) open += !closed_by_server(*p) && !has_bytes(*p);
    EXPECT_EQ(open, attack.size() - refused);
}

// A held poll: the request reaches the handler, whose answer waits for the test.
struct held_polls {
    std::mutex m;
    std::vector<std::pair<std::shared_ptr<httprtsp::connection>, std::shared_ptr<const request>>> held;
    std::size_t count() {
        std::lock_guard<std::mutex> l(m);
        return held.size();
    }
    void answer_all() {
        std::lock_guard<std::mutex> l(m);
        for (auto& [c, r] : held) {
            try {
                c->send_message(test::ok_reply(*r, r->uri + " answered"));
            } catch (const std::exception&) {
            }
        }
        held.clear();
    }
};

// Routes "/poll" to held, and "/ws" to an upgrade whose WebSocket echoes every message.
void add_held_and_websocket_routes(httprtsp::request_handler& router, held_polls& polls) {
    router.add_handler("/poll", std::make_shared<test::recording_handler>(
                                    "/poll", [&polls](std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const request> r) {
                                        std::lock_guard<std::mutex> l(polls.m);
                                        polls.held.emplace_back(c, r);
                                    }));
    router.add_handler("/ws", std::make_shared<test::recording_handler>("/ws", test::websocket_echo));
}

const std::string upgrade_request =
    "GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A masked client text frame of a short text.
std::string client_frame(const std::string& text) {
    std::string f{'\x81', static_cast<char>(0x80 | text.size()), 1, 2, 3, 4};
    for (std::size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ (1 + i % 4)));
    return f;
}

// Bodies trickled (above the minimum rate) from six addresses hold the whole budget; a
// client of another address still gets every one of its POSTs answered, because the room
// it needs is taken from the slowest bodies of the addresses over their share.
TEST_F(PeerShare, TrickledBodiesDoNotLockOtherAddressesOut) {
    httprtsp::server_limits limits;
    limits.buffered_bodies = 1024 * 1024;
    limits.deadlines.body_min_rate = 256;  // the trickle below sends 1000 bytes a second
    limits.deadlines.body_grace = 1000ms;
    limits.check_period = 20ms;
    start(limits);
    const std::string head = "POST /trickle HTTP/1.1\r\nHost: t\r\nContent-Length: 8388608\r\n\r\n";
    std::vector<std::unique_ptr<raw_peer>> trickle;
    for (int a = 1; a <= 6; ++a) {
        for (int i = 0; i < 12; ++i) {
            trickle.push_back(std::make_unique<raw_peer>(port, 5000, ("127.0.4." + std::to_string(a)).c_str()));
            trickle.back()->send(head + std::string(100, 't'));
        }
    }
    ASSERT_TRUE(test::eventually([&] {
        return server->buffered_body_bytes() + tools::limits::body_reserve_step > limits.buffered_bodies;
    })) << "the trickle holding the budget: " << server->buffered_body_bytes();
    std::atomic<bool> done{false};
    std::thread trickler([&] {
        while (!done) {
            for (auto& p : trickle)
                if (!closed_by_server(*p)) p->send(std::string(50, 't'));
            std::this_thread::sleep_for(50ms);
        }
    });
    raw_peer legit(port, 5000, "127.0.0.9");
    const std::size_t posts = 20, size = 20000;
    std::size_t answered = 0;
    for (std::size_t i = 0; i < posts; ++i) {
        const std::string path = "/legit/" + std::to_string(i);
        legit.send("POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                   std::string(size, 'l'));
        test::wire_message m;
        if (legit.read(m) && m.start_line == "HTTP/1.1 200 OK" && m.body == path + " " + std::to_string(size)) ++answered;
        EXPECT_LE(server->buffered_body_bytes(), limits.buffered_bodies);
    }
    done = true;
    trickler.join();
    EXPECT_EQ(answered, posts);
    std::size_t ended = 0;
    for (auto& p : trickle) ended += closed_by_server(*p) || has_bytes(*p);
    EXPECT_GT(ended, 0u) << "trickled bodies made room";
    EXPECT_LT(ended, trickle.size() / 2) << "only as many as the room needed";
}

// Forty addresses that keep completing requests push the server past its connection cap.
// Each of them holds more than its share and pays; the legitimate hosts, each within its
// share, keep every connection: keep-alive connections idle since their last reply, an
// RTSP connection, an open WebSocket and a held poll.
TEST_F(PeerShare, EvictionTakesOnlyFromAddressesOverTheirShare) {
    httprtsp::server_limits limits;
    limits.max_connections = 300;  // 43 addresses: a share is 6 connections
    held_polls polls;
    add_held_and_websocket_routes(*router, polls);
    start(limits);
    std::vector<std::unique_ptr<raw_peer>> browser;
    for (int i = 0; i < 6; ++i) {
        browser.push_back(std::make_unique<raw_peer>(port, 5000, "127.0.0.20"));
        const std::string path = "/page/" + std::to_string(i);
        ASSERT_EQ(browser.back()->exchange("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n").body, path + " 0");
    }
    raw_peer rtsp(port, 5000, "127.0.0.21");
    ASSERT_EQ(rtsp.exchange("OPTIONS rtsp://127.0.0.1/s RTSP/1.0\r\nCSeq: 1\r\n\r\n").start_line, "RTSP/1.0 200 OK");
    raw_peer ws(port, 5000, "127.0.0.22");
    ASSERT_EQ(ws.exchange(upgrade_request).start_line, "HTTP/1.1 101 Switching Protocols");
    raw_peer poll(port, 5000, "127.0.0.22");
    poll.send("POST /poll HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n[]");
    ASSERT_TRUE(test::eventually([&] { return polls.count() == 1; }));

    // 320 connections, 8 per address, each asking as soon as it is open, then all again.
    std::vector<std::unique_ptr<raw_peer>> attack;
    for (int round = 0; round < 8; ++round) {
        for (int a = 1; a <= 40; ++a) {
            attack.push_back(std::make_unique<raw_peer>(port, 5000, ("127.0.5." + std::to_string(a)).c_str()));
            attack.back()->send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
        }
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (auto& p : attack) {
            test::wire_message m;
            if (p->read(m, 5000ms) && pass == 0) p->send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
        }
    }
    // A burst's evictions follow its accepts, possibly after its first replies.
    const std::size_t over_cap = attack.size() + 9 - limits.max_connections;
    std::size_t ended = 0;
    EXPECT_TRUE(test::eventually([&] {
        ended = 0;
        for (auto& p : attack) ended += closed_by_server(*p);
        return ended >= over_cap;
    })) << ended << " of the attack's connections closed, " << over_cap << " over the cap";

    for (std::size_t i = 0; i < browser.size(); ++i) {
        const std::string path = "/again/" + std::to_string(i);
        EXPECT_EQ(browser[i]->exchange("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n").body, path + " 0") << i;
    }
    EXPECT_EQ(rtsp.exchange("OPTIONS rtsp://127.0.0.1/s RTSP/1.0\r\nCSeq: 2\r\n\r\n").start_line, "RTSP/1.0 200 OK");
    ws.send(client_frame("still"));
    EXPECT_NE(ws.read_until("\x81\x05still").find("\x81\x05still"), std::string::npos);
    polls.answer_all();
    test::wire_message m;
    ASSERT_TRUE(poll.read(m));
    EXPECT_EQ(m.body, "/poll answered");
}

// An HTTP keep-alive connection with nothing to do is closed after the idle deadline; one
// that is used keeps going, and a held poll, an RTSP connection and a WebSocket are not idle.
TEST_F(PeerShare, IdleKeepAliveConnectionsEndAtTheirDeadline) {
    httprtsp::server_limits limits;
    // Well above the busy connection's 100 ms between requests: on busy cores the test's
    // own thread may wait a few hundred milliseconds to run again.
    limits.deadlines.idle = 1s;
    limits.check_period = 20ms;
    held_polls polls;
    add_held_and_websocket_routes(*router, polls);
    start(limits);
    raw_peer unused(port, 5000, "127.0.0.30");
    raw_peer keep_alive(port, 5000, "127.0.0.31");
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_EQ(keep_alive.exchange("GET /k HTTP/1.1\r\nHost: t\r\n\r\n").body, "/k 0");
    raw_peer rtsp(port, 5000, "127.0.0.33");
    ASSERT_EQ(rtsp.exchange("OPTIONS rtsp://127.0.0.1/s RTSP/1.0\r\nCSeq: 1\r\n\r\n").start_line, "RTSP/1.0 200 OK");
    raw_peer ws(port, 5000, "127.0.0.34");
    ASSERT_EQ(ws.exchange(upgrade_request).start_line, "HTTP/1.1 101 Switching Protocols");
    raw_peer poll(port, 5000, "127.0.0.35");
    poll.send("POST /poll HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n[]");
    ASSERT_TRUE(test::eventually([&] { return polls.count() == 1; }));

    // Opened only now: the set-up above may take longer than an idle deadline on busy cores.
    raw_peer busy(port, 5000, "127.0.0.32");
    // The busy connection asks every 100 ms until both idle ones are gone, then for two
    // more idle deadlines.
    int asked = 0;
    auto ask = [&] {
        const std::string path = "/busy/" + std::to_string(asked++);
        EXPECT_EQ(busy.exchange("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n").body, path + " 0");
        std::this_thread::sleep_for(100ms);
    };
    while (!(closed_by_server(unused) && closed_by_server(keep_alive)) &&
           std::chrono::steady_clock::now() - opened < 10s)
        ask();
    EXPECT_TRUE(closed_by_server(unused)) << "a connection that never asked anything";
    EXPECT_TRUE(closed_by_server(keep_alive)) << "a keep-alive connection after its reply";
    EXPECT_GE(std::chrono::steady_clock::now() - opened, limits.deadlines.idle);
    for (int i = 0; i < 6; ++i) ask();

    EXPECT_EQ(rtsp.exchange("OPTIONS rtsp://127.0.0.1/s RTSP/1.0\r\nCSeq: 2\r\n\r\n").start_line, "RTSP/1.0 200 OK");
    ws.send(client_frame("still"));
    EXPECT_NE(ws.read_until("\x81\x05still").find("\x81\x05still"), std::string::npos);
    polls.answer_all();
    test::wire_message m;
    ASSERT_TRUE(poll.read(m));
    EXPECT_EQ(m.body, "/poll answered");
}

}  // namespace
