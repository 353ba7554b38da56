// What the ends of a peer's connections leave in the log: a reset by the peer and a read
// cancelled by the server's own close are normal ends (debug records, not errors), and
// a peer that opens and ends connections in a loop leaves a few records a second.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "net_util.h"
#include "tools/limits.h"

namespace {

using test::raw_peer;

struct ConnectionLog : ::testing::Test {
    httprtsp::io_service_helper pool{2};
    std::shared_ptr<test::recording_handler> handler = std::make_shared<test::recording_handler>(
        "", [](std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const httprtsp::request> r) {
            c->send_message(test::ok_reply(*r, "ok"));
        });
    std::shared_ptr<httprtsp::request_handler> router = std::make_shared<httprtsp::request_handler>();
    std::unique_ptr<httprtsp::server> server;
    unsigned short port = 0;

    void SetUp() override {
        router->add_handler("/", handler);
        server = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, pool.io_service_, 3);
        port = server->local_endpoint().port();
    }
    void TearDown() override { server.reset(); }
};

// One way a connection ends, and what each leaves the handler (requests, "<closed>").
struct ending {
    const char* name;
    void (*run)(unsigned short port);
    std::size_t seen;
};

// One exchange first, so that the server has started the connection.
void reset_mid_request(unsigned short port) {
    raw_peer peer(port);
    ASSERT_TRUE(peer.connected());
    test::wire_message answer;
    peer.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(peer.read(answer));
    peer.send("GET /x HTTP/1.1\r\nHost: x\r\n");  // a head not yet complete
    linger l{1, 0};
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    peer.close();
}

void answered_then_closed(unsigned short port) {
    raw_peer peer(port);
    ASSERT_TRUE(peer.connected());
    peer.send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(peer.read_to_eof());
}

TEST_F(ConnectionLog, NormalEndsAreDebugRecordsAndBoundedPerSecond) {
    const ending endings[] = {{"reset by the peer", reset_mid_request, 2},
                              {"closed after the answer", answered_then_closed, 1}};
    constexpr int rounds = 60;
    for (const auto& e : endings) {
        SCOPED_TRACE(e.name);
        test::syslog_capture sys;
        const std::size_t before = handler->seen().size();
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) e.run(port);
        ASSERT_TRUE(handler->wait_for_count(before + e.seen * rounds));
        // The last ends are logged as the server notices them: give it the time of an exchange.
        raw_peer last(port);
        last.send("GET /y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(last.read_to_eof());
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
        std::size_t ends = 0;
        for (const auto& r : sys.take_copy()) {
            const bool end = r.text.find("error ") != std::string::npos;
            if (!end) continue;
            ++ends;
            EXPECT_EQ(r.priority, 7) << r.text;
        }
        EXPECT_LE(ends, tools::limits::log_peer_records_per_window * static_cast<std::size_t>(seconds + 1))
            << "over " << seconds << " s";
    }
}

}  // namespace
