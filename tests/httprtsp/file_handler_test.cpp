// The static-file handler and the router's end over real sockets on 127.0.0.1: HEAD answered
// as GET without the body, a kept reply made afresh once it is old, and 503 once shut down.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/eventually.h"
#include "common/raw_peer.h"
#include "httprtsp/file_request_handler.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"

namespace {

using namespace std::chrono_literals;
using test::raw_peer;

struct Files : ::testing::Test {
    std::string root = ::testing::TempDir() + "/httprtsp-files-" + std::to_string(::getpid());
    httprtsp::io_service_helper pool{2};
    std::shared_ptr<httprtsp::request_handler> router = std::make_shared<httprtsp::request_handler>();
    std::unique_ptr<httprtsp::server> server;
    unsigned short port = 0;

    void SetUp() override {
        boost::filesystem::create_directories(root + "/docs");
        server = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, pool.io_service_, 3);
        port = server->local_endpoint().port();
    }
    void TearDown() override {
        server.reset();
        boost::filesystem::remove_all(root);
    }
    void write(const std::string& name, const std::string& data) {
        std::ofstream(root + "/" + name, std::ios::binary) << data;
    }
    std::string exchange(const std::string& requests) {
        raw_peer peer(port);
        peer.send(requests);
        return peer.read_to_eof() ? peer.received() : "<no end>";
    }
};

std::string head_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }

// HEAD gets the very header GET gets (the length or the chunked coding announced), and not
// one byte of body: a kept reply, a streamed one, an empty file, a missing one, a folder.
TEST_F(Files, HeadAnswersAsGetWithTheHeadersAndNoBody) {
    const std::string data(5000, 'h');
    write("page.html", data);
    write("empty.txt", "");
    router->add_handler("/", std::make_shared<httprtsp::file_request_handler>(root, 0ms));
    const char* paths[] = {"/page.html", "/empty.txt", "/missing.html", "/docs", "/"};
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
        for (const char* path : paths) {
            const std::string close = std::string(version) == "HTTP/1.1" ? "Host: t\r\nConnection: close\r\n" : "";
            const std::string get = exchange(std::string("GET ") + path + " " + version + "\r\n" + close + "\r\n");
            const std::string head = exchange(std::string("HEAD ") + path + " " + version + "\r\n" + close + "\r\n");
            EXPECT_EQ(head, head_of(get)) << version << " " << path;
            EXPECT_EQ(head.rfind(std::string(version) + (std::strcmp(path, "/page.html") == 0 ? " 200" : ""), 0), 0u)
                << head;
        }
    }
    // On one connection: the reply to HEAD ends at its header, the next reply follows.
    const std::string both = exchange("HEAD /page.html HTTP/1.1\r\nHost: t\r\n\r\nGET /page.html HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const std::string first = head_of(both);
    EXPECT_EQ(both.compare(first.size(), 15, "HTTP/1.1 200 OK"), 0) << both.substr(0, 400);
    EXPECT_EQ(both.size(), first.size() + head_of(both.substr(first.size())).size() + data.size() + 20)
        << "the header, then the file in chunks of 4096 and 904 bytes and the last chunk";
    // Methods other than GET and HEAD are still refused.
    EXPECT_EQ(exchange("POST /page.html HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 403", 0), 0u);
}

// A file written through a shared mapping: a write to a page that is already dirty moves
// neither of its times, so only the kept reply's age can tell that it went stale.
TEST_F(Files, AKeptReplyIsMadeAfreshOnceItIsOld) {
    const std::string data(600, 'a');
    write("mapped.txt", data);
    router->add_handler("/", std::make_shared<httprtsp::file_request_handler>(root, 0ms, 300ms));
    const int fd = ::open((root + "/mapped.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, data.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    char* bytes = static_cast<char*>(map);
    const std::string get = "GET /mapped.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

    bytes[0] = 'X';  // the page is dirty from here on
    ASSERT_TRUE(test::eventually([&] { return exchange(get).find("\r\nX" + std::string(599, 'a')) != std::string::npos; }))
        << "the first write served";
    exchange(get);  // kept now
    bytes[1] = 'Y';  // the file's times stay as they are
    EXPECT_TRUE(test::eventually(
        [&] { return exchange(get).find("\r\nXY" + std::string(598, 'a')) != std::string::npos; }, 5s))
        << "the kept reply still served after its age";
    ::munmap(map, data.size());
}

// Shut down, the router answers every request 503 with a JSON error and closes, where it
// would have said 404 for routes already gone.
TEST_F(Files, AShutDownRouterAnswers503AndCloses) {
    router->add_handler("/API", std::make_shared<httprtsp::file_request_handler>(root));
    raw_peer kept(port);
    kept.send("GET /API/x HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(kept.read_until("</html>").rfind("HTTP/1.1 404", 0), 0u);  // the file is not there
    router->shut_down();
    const std::string body = "{\"code\":503,\"error\":\"shutting down\",\"debug\":null}";
    for (const char* request : {"GET /API/x HTTP/1.1\r\nHost: t\r\n\r\n", "GET /elsewhere HTTP/1.0\r\n\r\n"}) {
        const std::string reply = exchange(request);
        EXPECT_EQ(reply.rfind(std::string(request).find("1.1") != std::string::npos ? "HTTP/1.1 503" : "HTTP/1.0 503", 0),
                  0u)
            << reply;
        EXPECT_NE(reply.find("content-type: application/json\r\n"), std::string::npos) << reply;
        EXPECT_EQ(reply.substr(reply.size() - body.size()), body) << reply;
    }
    // A connection that was open: answered the same, then closed.
    const std::size_t before = kept.received().size();
    kept.send("GET /API/x HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(kept.read_to_eof());
    EXPECT_EQ(kept.received().compare(before, 12, "HTTP/1.1 503"), 0) << kept.received().substr(before);
    raw_peer rtsp(port);
    rtsp.send("DESCRIBE rtsp://127.0.0.1/by-name/s RTSP/1.0\r\nCSeq: 4\r\n\r\n");
    EXPECT_EQ(rtsp.read_until("\r\n\r\n").rfind("RTSP/1.0 503", 0), 0u);
}

}  // namespace
