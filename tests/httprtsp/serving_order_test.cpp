// A server that serves some paths first: such a request is not handled behind a round of
// others, every connection's replies stay in order, and a request still queued when its
// server stops never reaches the handler.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/eventually.h"
#include "httprtsp/file_request_handler.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/request_queue.h"
#include "httprtsp/server.h"
#include "net_util.h"

namespace {

using httprtsp::request;
using test::raw_peer;
using test::recording_handler;
using test::room_for_descriptors;

httprtsp::server_limits api_first(std::size_t burst, std::size_t batch) {
    httprtsp::server_limits limits;
    limits.order.first_paths = {"/API", "/commands"};
    limits.order.burst = burst;
    limits.order.window = std::chrono::hours(1);  // the burst is all the test's requests get
    limits.order.batch = batch;
    limits.order.recent = std::chrono::hours(1);
    return limits;
}

// Until the server's side holds every byte the peers sent (none left unacknowledged): a
// read the loop starts then finds its request at once, in the order the loop starts them,
// however late a loaded machine delivers on loopback.
bool delivered(const std::vector<std::unique_ptr<raw_peer>>& peers) {
    return test::eventually([&] {
        for (const auto& p : peers) {
            int unacknowledged = 0;
            if (::ioctl(p->fd(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
        }
        return true;
    });
}

std::shared_ptr<recording_handler> echoing() {
    return std::make_shared<recording_handler>(
        "/", [](std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const request> r) {
            c->send_message(test::ok_reply(*r, "[" + r->uri + "]"));
        });
}

TEST(ServingOrder, FirstPathsEndAtASegment) {
    httprtsp::serving_order order;
    order.first_paths = {"/API", "/commands"};
    httprtsp::request_queue queue(std::weak_ptr<boost::asio::io_service>(), order);
    const struct {
        const char* uri;
        bool first;
    } cases[] = {
        {"/API", true},
        {"/API/get_device_status", true},
        {"/API?x=1", true},
        {"/commands/get_device_status", true},
        {"/APIx", false},
        {"/api/get_device_status", false},
        {"/", false},
        {"/by-id/1", false},
        {"rtsp://127.0.0.1:9090/API", false},
        {"", false},
    };
    for (const auto& c : cases) {
        request r("GET", c.uri, "HTTP/1.1");
        EXPECT_EQ(queue.goes_first(r), c.first) << c.uri;
    }
}

// Requests ready together are handled in the order they were read; past the burst the
// others wait (an API request was read before them: the API is in use), and the API
// request read last is handled next instead of last.
TEST(ServingOrder, AnApiRequestReadBehindARoundOfOthersIsHandledAfterTheBurst) {
    const std::size_t others = 40, burst = 3;
    if (!room_for_descriptors(4 * others + 256)) GTEST_SKIP() << "descriptor limit too low";
    auto loop = std::make_shared<boost::asio::io_service>();
    auto router = std::make_shared<httprtsp::request_handler>();
    auto handler = echoing();
    router->add_handler("/", handler);
    auto s = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, loop, 0, api_first(burst, 4));
    // All connected and sent before the loop runs: one accept takes them in order and each
    // first read finds its request at once.
    std::vector<std::unique_ptr<raw_peer>> peers;
    auto path_of = [&](std::size_t i) {
        return i == 0 ? std::string("/API/hello") : i <= others ? "/sdp/" + std::to_string(i) : std::string("/API/status");
    };
    for (std::size_t i = 0; i <= others + 1; ++i) {
        peers.push_back(std::make_unique<raw_peer>(s->local_endpoint().port()));
        ASSERT_TRUE(peers.back()->connected()) << i;
        ASSERT_TRUE(peers.back()->send("GET " + path_of(i) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    ASSERT_TRUE(delivered(peers));
    boost::asio::executor_work_guard<boost::asio::io_service::executor_type> work(loop->get_executor());
    std::thread runner([&] { loop->run(); });
    for (std::size_t i = 0; i <= others + 1; ++i) {
        const std::string got = peers[i]->read_until("[" + path_of(i) + "]");
        EXPECT_NE(got.find("200 OK"), std::string::npos) << i << ": " << got;
    }
    const auto seen = handler->seen();
    ASSERT_EQ(seen.size(), others + 2);
    EXPECT_EQ(seen[0], "GET /API/hello");
    const auto api = std::find(seen.begin(), seen.end(), "GET /API/status");
    ASSERT_NE(api, seen.end());
    EXPECT_EQ(static_cast<std::size_t>(api - seen.begin()), 1 + burst);
    // The others keep the order they were read in.
    for (std::size_t i = 1, k = 1; i < seen.size(); ++i) {
        if (seen.begin() + i == api) continue;
        EXPECT_EQ(seen[i], "GET /sdp/" + std::to_string(k)) << i;
        ++k;
    }
    peers.clear();
    s.reset();
    work.reset();
    loop->stop();
    runner.join();
}

// A batch of queued requests ends once it has taken its time, not only at its count: an
// API request read while costly others are queued waits for about one time's worth of them,
// not for a whole batch. Each other takes a set time (the one named blocks until the API
// request has reached the server, and takes a whole batch's time); rows: a batch's time
// short (a batch ends with its first request past it) or long (the count ends it).
TEST(ServingOrder, AQueuedBatchEndsOnceItHasTakenItsTime) {
    using namespace std::chrono_literals;
    constexpr std::size_t others = 24, batch = 8, blocking = 3;
    constexpr auto cost = 2ms;
    const struct {
        std::chrono::microseconds batch_time;
        bool by_time;  // a batch ends by its time (else by its count)
    } rows[] = {{5ms, true}, {std::chrono::hours(1), false}};
    for (const auto& row : rows) {
        auto loop = std::make_shared<boost::asio::io_service>();
        auto router = std::make_shared<httprtsp::request_handler>();
        std::mutex m;
        std::condition_variable cv;
        bool in_blocking = false, arrived = false;
        auto handler = std::make_shared<recording_handler>(
            "/", [&](std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const request> r) {
                if (r->uri == "/sdp/" + std::to_string(blocking)) {
                    std::unique_lock<std::mutex> l(m);
                    in_blocking = true;
                    cv.notify_all();
                    cv.wait(l, [&] { return arrived; });
                }
                if (r->uri.rfind("/sdp/", 0) == 0) {
                    // The blocked one alone takes a whole batch's time: its batch ends with it.
                    const bool whole = r->uri == "/sdp/" + std::to_string(blocking);
                    const auto until = std::chrono::steady_clock::now() + (whole ? 5ms : cost);
                    while (std::chrono::steady_clock::now() < until) {
                    }
                }
                c->send_message(test::ok_reply(*r, "[" + r->uri + "]"));
            });
        router->add_handler("/", handler);
        auto limits = api_first(0, batch);
        limits.order.batch_time = row.batch_time;
        auto s = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, loop, 0, limits);
        // The API is in use (its request read first), then the others queue; the API peer
        // connects with them and sends only once a batch is under way.
        std::vector<std::unique_ptr<raw_peer>> peers;
        for (std::size_t i = 0; i <= others + 1; ++i) {
            peers.push_back(std::make_unique<raw_peer>(s->local_endpoint().port()));
            ASSERT_TRUE(peers.back()->connected()) << i;
            if (i <= others)
                ASSERT_TRUE(peers.back()->send("GET " + (i == 0 ? std::string("/API/hello") : "/sdp/" + std::to_string(i)) +
                                               " HTTP/1.1\r\nHost: t\r\n\r\n"));
        }
        ASSERT_TRUE(delivered(peers));
        boost::asio::executor_work_guard<boost::asio::io_service::executor_type> work(loop->get_executor());
        std::thread runner([&] { loop->run(); });
        {
            std::unique_lock<std::mutex> l(m);
            ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return in_blocking; }));
        }
        ASSERT_TRUE(peers.back()->send("GET /API/status HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_TRUE(delivered(peers));
        {
            std::lock_guard<std::mutex> l(m);
            arrived = true;
            cv.notify_all();
        }
        EXPECT_NE(peers.back()->read_until("[/API/status]").find("200 OK"), std::string::npos);
        for (std::size_t i = 1; i <= others; ++i) peers[i]->read_until("[/sdp/" + std::to_string(i) + "]");
        const auto seen = handler->seen();
        const auto blocked = std::find(seen.begin(), seen.end(), "GET /sdp/" + std::to_string(blocking));
        const auto api = std::find(seen.begin(), seen.end(), "GET /API/status");
        ASSERT_NE(blocked, seen.end());
        ASSERT_NE(api, seen.end());
        ASSERT_LT(blocked, api);
        const auto between = static_cast<std::size_t>(api - blocked - 1);
        // By time: the blocked request's batch ends with it, the next lets 3 of 2 ms by (fewer
        // on a slow machine). By count: at least the whole next batch goes first.
        if (row.by_time)
            EXPECT_LE(between, 3u);
        else
            EXPECT_GE(between, batch);
        peers.clear();
        s.reset();
        work.reset();
        loop->stop();
        runner.join();
    }
}

// Pipelined requests of every kind on many connections at once, on a loop of two threads
// with nothing handled outside the queue but the API: each connection gets every reply,
// in its order.
TEST(ServingOrder, PipelinedRequestsOfEveryKindAreAnsweredInOrderOnEachConnection) {
    const std::size_t connections = 16, per_connection = 60;
    httprtsp::io_service_helper pool{2};
    auto router = std::make_shared<httprtsp::request_handler>();
    router->add_handler("/", echoing());
    httprtsp::server s("127.0.0.1", "0", router, pool.io_service_, 0, api_first(0, 3));
    std::vector<std::unique_ptr<raw_peer>> peers;
    std::vector<std::string> expected(connections);
    for (std::size_t c = 0; c < connections; ++c) {
        peers.push_back(std::make_unique<raw_peer>(s.local_endpoint().port()));
        ASSERT_TRUE(peers.back()->connected()) << c;
    }
    for (std::size_t c = 0; c < connections; ++c) {
        std::string batch;
        for (std::size_t i = 0; i < per_connection; ++i) {
            const std::string path =
                (i % 3 == 1 ? "/API/" : i % 5 == 2 ? "/commands/" : "/sdp/") + std::to_string(c) + "/" + std::to_string(i);
            batch += "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
            expected[c] += "[" + path + "]";
        }
        ASSERT_TRUE(peers[c]->send(batch));
    }
    for (std::size_t c = 0; c < connections; ++c) {
        const std::string last = "/" + std::to_string(c) + "/" + std::to_string(per_connection - 1) + "]";
        peers[c]->read_until(last);
        std::string bodies;
        for (std::size_t at = peers[c]->received().find('['); at != std::string::npos;
             at = peers[c]->received().find('[', at + 1))
            bodies += peers[c]->received().substr(at, peers[c]->received().find(']', at) - at + 1);
        EXPECT_EQ(bodies, expected[c]) << c;
    }
}

// A file streamed piece by piece holds its connection's later requests; queued or not,
// each reply follows the whole of the one before it.
TEST(ServingOrder, AQueuedFileReplyIsWholeBeforeTheNextReply) {
    const std::string root = ::testing::TempDir() + "/httprtsp-order-" + std::to_string(::getpid());
    boost::filesystem::create_directories(root);
    std::string data;
    while (data.size() < 100000) data += "abcdefghij";
    data += "<END>";  // within one piece of the stream
    std::ofstream(root + "/long.txt", std::ios::binary) << data;
    httprtsp::io_service_helper pool{2};
    auto router = std::make_shared<httprtsp::request_handler>();
    router->add_handler("/", std::make_shared<httprtsp::file_request_handler>(root));
    router->add_handler("/API", echoing());
    router->add_handler("/sdp", echoing());
    httprtsp::server s("127.0.0.1", "0", router, pool.io_service_, 0, api_first(0, 1));
    raw_peer peer(s.local_endpoint().port());
    peer.send("GET /long.txt HTTP/1.1\r\nHost: t\r\n\r\nGET /API/x HTTP/1.1\r\nHost: t\r\n\r\n"
              "GET /long.txt HTTP/1.1\r\nHost: t\r\n\r\nGET /sdp/2 HTTP/1.0\r\n\r\n");
    const bool ended = peer.read_to_eof();
    boost::filesystem::remove_all(root);
    ASSERT_TRUE(ended);
    const std::string& got = peer.received();
    const auto end1 = got.find("<END>"), api = got.find("[/API/x]"), end2 = got.find("<END>", end1 + 1),
               sdp = got.find("[/sdp/2]");
    ASSERT_NE(sdp, std::string::npos) << got.size();
    EXPECT_LT(end1, api);
    EXPECT_LT(api, end2);
    EXPECT_LT(end2, sdp);
}

// An upgrade that waited in the queue still takes the WebSocket frame read with it: the
// frame is read in the new mode once the upgrade was handled.
TEST(ServingOrder, AQueuedUpgradeHandsTheFrameReadWithItToTheWebSocket) {
    httprtsp::io_service_helper pool{2};
    auto router = std::make_shared<httprtsp::request_handler>();
    router->add_handler("/API", echoing());
    auto ws = std::make_shared<recording_handler>("/", test::websocket_echo);
    router->add_handler("/", ws);
    httprtsp::server s("127.0.0.1", "0", router, pool.io_service_, 0, api_first(0, 1));
    raw_peer api(s.local_endpoint().port());
    api.send("GET /API/x HTTP/1.1\r\nHost: t\r\n\r\n");
    api.read_until("[/API/x]");
    raw_peer peer(s.local_endpoint().port());
    peer.send("GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
              "\x81\x83\x01\x02\x03\x04" + std::string{'h' ^ 1, 'i' ^ 2, '!' ^ 3});
    const std::string got = peer.read_until("hi!");
    EXPECT_NE(got.find("HTTP/1.1 101 Switching Protocols\r\n"), std::string::npos);
    EXPECT_EQ(got.substr(got.size() - 5), std::string("\x81\x03hi!"));
    ASSERT_TRUE(ws->wait_for_count(2));
    EXPECT_EQ(ws->seen(), (std::vector<std::string>{"GET /ws", " /ws"}));
}

// While the API is in use, requests queued when the server stops go with it: the handler
// hears of each connection's end and never of the requests, and nothing of them is left
// (the leak check at exit). While it is not, none waits: each is handled at its read.
TEST(ServingOrder, OthersWaitOnlyWhileTheApiIsInUseAndGoWithTheServer) {
    const std::size_t clients = 10;
    for (const bool api_in_use : {true, false}) {
        SCOPED_TRACE(api_in_use ? "API in use" : "API not in use");
        auto loop = std::make_shared<boost::asio::io_service>();
        auto router = std::make_shared<httprtsp::request_handler>();
        auto handler = echoing();
        router->add_handler("/", handler);
        auto s = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, loop, 0, api_first(0, 4));
        std::vector<std::unique_ptr<raw_peer>> peers;
        for (std::size_t i = 0; i < clients; ++i) {
            peers.push_back(std::make_unique<raw_peer>(s->local_endpoint().port()));
            ASSERT_TRUE(peers.back()->connected()) << i;
            const std::string path = i == 0 && api_in_use ? "/API/hello" : "/sdp/" + std::to_string(i);
            ASSERT_TRUE(peers.back()->send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
        }
        ASSERT_TRUE(delivered(peers));
        // The accept, then every read.
        ASSERT_EQ(loop->run_one(), 1u);
        for (std::size_t i = 0; i < clients; ++i) ASSERT_EQ(loop->run_one(), 1u) << i;
        const auto seen = handler->seen();
        if (api_in_use) {
            EXPECT_EQ(seen, std::vector<std::string>{"GET /API/hello"});
        } else {
            EXPECT_EQ(seen.size(), clients);
        }
        loop->stop();
        s.reset();
        loop->restart();
        loop->poll();
        const auto after = handler->seen();
        for (std::size_t i = seen.size(); i < after.size(); ++i) EXPECT_EQ(after[i], "<closed>") << i;
        for (std::size_t i = api_in_use ? 1 : 0; i < clients; ++i) {
            peers[i]->timeout(2000);
            peers[i]->read_to_eof();
            const bool answered = peers[i]->received().find("200 OK") != std::string::npos;
            EXPECT_EQ(answered, !api_in_use) << i;
        }
        peers.clear();
        loop.reset();
    }
}

}  // namespace
