// Keep-alive peers that go away while their replies are still being written: after the
// status line, after pipelined requests, in the middle of a large file. The server must
// survive every one (no sanitizer report, no stuck connection) and keep answering.
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "httprtsp/file_request_handler.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "net_util.h"

namespace {

using httprtsp::reply;
using test::raw_peer;

constexpr int rounds = 300;

// Small answers as a bridge gives them: 503 on "/", 404 elsewhere, both kept alive.
class status_handler : public httprtsp::request_handler_base {
public:
    void handle_request(std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const httprtsp::request> r) override {
        if (!r) return;
        auto p = std::make_shared<reply>(*r);
        p->status(r->uri == "/" ? reply::service_unavailable : reply::not_found, false);
        p->content("{\"code\":" + std::string(r->uri == "/" ? "503" : "404") + "}");
        c->send_message(p);
    }
};

struct EarlyClose : ::testing::Test {
    httprtsp::io_service_helper pool{2};
    std::shared_ptr<httprtsp::request_handler> router = std::make_shared<httprtsp::request_handler>();
    std::unique_ptr<httprtsp::server> server;
    unsigned short port = 0;
    std::string root;

    void SetUp() override {
        root = ::testing::TempDir() + "/httprtsp-early-close-" + std::to_string(::getpid());
        boost::filesystem::create_directories(root + "/files");  // the handler maps the whole path
        std::ofstream(root + "/files/big.bin", std::ios::binary) << std::string(1 << 20, 'b');
        router->add_handler("/files", std::make_shared<httprtsp::file_request_handler>(root));
        router->add_handler("/", std::make_shared<status_handler>());
        server = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, pool.io_service_, 3);
        port = server->local_endpoint().port();
    }
    void TearDown() override {
        server.reset();
        boost::filesystem::remove_all(root);
    }

    // One peer: sends, reads no more than the first bytes, goes away (with a reset when
    // abort is set, so that the server's next write fails at once).
    void hit_and_leave(const std::string& requests, const std::string& first_status, bool abort) {
        raw_peer peer(port);
        ASSERT_TRUE(peer.connected());
        peer.send(requests);
        const std::string got = peer.read_at_least(12);
        ASSERT_GE(got.size(), 12u);
        ASSERT_EQ(got.compare(0, first_status.size(), first_status), 0) << got.substr(0, 64);
        if (abort) {
            linger l{1, 0};
            ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        peer.close();
    }

    // The server still answers a whole exchange afterwards.
    void expect_still_serving() {
        raw_peer peer(port);
        peer.send("GET /x HTTP/1.0\r\n\r\n");  // answered, then closed
        ASSERT_TRUE(peer.read_to_eof());
        EXPECT_EQ(peer.received().compare(0, 12, "HTTP/1.0 404"), 0) << peer.received();
    }
};

struct early_case {
    const char* name;
    std::string requests;
    std::string first_status;
};

TEST_F(EarlyClose, PeersLeavingAfterTheStatusLineLeaveTheServerSound) {
    std::string pipelined;
    for (int i = 0; i < 20; ++i) pipelined += i % 2 ? "GET / HTTP/1.1\r\nHost: t\r\n\r\n" : "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n";
    const early_case cases[] = {
        {"one 503", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 503"},
        {"one 404", "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 404"},
        {"pipelined", pipelined, "HTTP/1.1 404"},
        {"large file", "GET /files/big.bin HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200"},
        {"large file pipelined", "GET /files/big.bin HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n"
                                 "GET /files/big.bin HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < rounds; ++i) {
            hit_and_leave(c.requests, c.first_status, i % 2 == 1);
            if (HasFatalFailure()) return;
        }
        expect_still_serving();
    }
}

}  // namespace
