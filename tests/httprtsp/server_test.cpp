// Connection, server and router over real sockets on 127.0.0.1.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/eventually.h"
#include "common/log_capture.h"
#include "httprtsp/file_request_handler.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "net_util.h"
#include "tools/limits.h"

namespace {

using namespace std::chrono_literals;
using httprtsp::reply;
using httprtsp::request;
using test::raw_peer;
using test::room_for_descriptors;
using test::recording_handler;

struct Loopback : ::testing::Test {
    httprtsp::io_service_helper pool{2};
    std::shared_ptr<httprtsp::request_handler> router = std::make_shared<httprtsp::request_handler>();
    std::unique_ptr<httprtsp::server> server;
    unsigned short port = 0;

    void SetUp() override {
        server = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, pool.io_service_, 3);
        port = server->local_endpoint().port();
    }
    void TearDown() override { server.reset(); }

    std::shared_ptr<recording_handler> route(const std::string& prefix, recording_handler::answer_fn answer = nullptr) {
        auto h = std::make_shared<recording_handler>(prefix, std::move(answer));
        router->add_handler(prefix, h);
        return h;
    }

    // A raw peer whose first request has reached the handler on "/", and the server side
    // of its connection.
    struct taken {
        std::shared_ptr<recording_handler> handler;
        std::unique_ptr<raw_peer> peer;
        std::shared_ptr<httprtsp::connection> conn;
    };
    taken take_connection(const char* first_request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n") {
        taken t{route("/"), std::make_unique<raw_peer>(port), nullptr};
        t.peer->send(first_request);
        if (t.handler->wait_for_count(1)) t.conn = t.handler->last_connection();
        return t;
    }
};

// Takes one chunked 200 reply off the front of rest and returns its body.
std::string take_chunked_reply(std::string& rest) {
    auto head_end = rest.find("\r\n\r\n");
    if (head_end == std::string::npos || rest.compare(0, 15, "HTTP/1.1 200 OK") != 0) return "<bad head>";
    rest.erase(0, head_end + 4);
    std::string body;
    for (;;) {
        auto eol = rest.find("\r\n");
        if (eol == std::string::npos) return "<cut>";
        const std::size_t size = std::stoul(rest.substr(0, eol), nullptr, 16);
        rest.erase(0, eol + 2);
        if (size == 0) {
            rest.erase(0, 2);
            return body;
        }
        if (rest.size() < size + 2) return "<cut>";
        body += rest.substr(0, size);
        rest.erase(0, size + 2);
    }
}

// A web root holding one file of about 100 kB, removed with the object.
struct long_file {
    std::string root = ::testing::TempDir() + "/httprtsp-long-" + std::to_string(::getpid());
    std::string data;
    long_file() {
        boost::filesystem::create_directories(root);
        for (int i = 0; data.size() < 100000; ++i) data += std::to_string(i) + ",";
        std::ofstream(root + "/long.txt", std::ios::binary) << data;
    }
    ~long_file() { boost::filesystem::remove_all(root); }
};

auto echo_uri = [](std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const request> r) {
    c->send_message(test::ok_reply(*r, r->uri));
};

TEST_F(Loopback, PipelinedRequestsAreAnsweredInOrder) {
    auto h = route("/", echo_uri);
    raw_peer peer(port);
    peer.send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\nGET /2 HTTP/1.1\r\nHost: t\r\n\r\nGET /3 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nxy");
    const std::string all = peer.read_until("/3");
    const std::string one = "HTTP/1.1 200 OK\r\nconnection: Keep-Alive\r\ncontent-length: 2\r\n\r\n";
    EXPECT_EQ(all, one + "/1" + one + "/2" + one + "/3");
    EXPECT_EQ(h->seen(), (std::vector<std::string>{"GET /1", "GET /2", "GET /3"}));
    auto last = h->last();
    EXPECT_EQ(last->remote_endpoint.address().to_string(), "127.0.0.1");
    EXPECT_EQ(last->local_endpoint.port(), port);
}

TEST_F(Loopback, GarbageGets400AndCloseWithoutTellingTheHandler) {
    test::syslog_capture sys;
    struct {
        const char* bytes;
        const char* expected;
    } cases[] = {
        // One or two empty lines before a request are let pass; three are refused.
        {"\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.0 400 Bad Request\r\ncontent-length: 89\r\ncontent-type: text/html\r\n\r\n"
         "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>"},
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n folded\r\n\r\n", "RTSP/1.0 400 Bad Request\r\n\r\n"},
        // Not "/fixed 404 Not Found": the doubled space does not shift the target.
        {"GET  /fixed HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.0 400 Bad Request\r\ncontent-length: 89\r\ncontent-type: text/html\r\n\r\n"
         "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>"},
    };
    auto h = route("/");
    for (const auto& c : cases) {
        raw_peer peer(port);
        peer.send(c.bytes);
        EXPECT_TRUE(peer.read_to_eof()) << c.bytes;
        EXPECT_EQ(peer.received(), c.expected);
    }
    // Logged before the refusal is queued, so present once the peer has read it.
    EXPECT_NE(sys.text().find("error while parsing the request\n"), std::string::npos);
    EXPECT_NE(sys.text().find("received bad http/rtsp message: \\x0aGET / HTTP/1.1\\x0d\\x0a"), std::string::npos);
    // No notice reaches the handler, neither at once nor a little later.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(h->seen().empty());
}

// An empty line before a request (CRLF, or a lone LF) is skipped, on the first request of
// a connection and between requests, HTTP and RTSP alike; the connection stays open.
TEST_F(Loopback, AnEmptyLineBeforeARequestIsSkipped) {
    auto h = route("/", [](std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const request> r) {
        auto rep = std::make_shared<reply>(*r);
        rep->status(reply::ok, true);
        c->send_message(rep);
    });
    raw_peer peer(port);
    test::wire_message m = peer.exchange("\r\nGET /1 HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(m.start_line, "HTTP/1.1 200 OK");
    m = peer.exchange("\nGET /2 HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(m.start_line, "HTTP/1.1 200 OK");
    m = peer.exchange("\r\n\nOPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    EXPECT_EQ(m.start_line, "RTSP/1.0 200 OK");
    EXPECT_EQ(m.header("cseq"), "3");
    EXPECT_EQ(h->seen(), (std::vector<std::string>{"GET /1", "GET /2", "OPTIONS *"}));
}

TEST_F(Loopback, ThrowingHandlerGets500AndTheConnectionStaysOpen) {
    route("/", [](auto c, auto r) {
        if (r->uri == "/throw") throw std::runtime_error("broken endpoint");
        c->send_message(test::ok_reply(*r, "fine"));
    });
    raw_peer peer(port);
    peer.send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(peer.read_until("</html>").find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos);
    peer.send("GET /next HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(peer.read_until("fine").find("fine"), std::string::npos);
}

TEST_F(Loopback, Http10ReplyClosesAfterItIsWritten) {
    route("/", echo_uri);
    raw_peer peer(port);
    peer.send("GET /a HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(peer.read_to_eof());
    EXPECT_EQ(peer.received(), "HTTP/1.0 200 OK\r\ncontent-length: 2\r\n\r\n/a");
}

TEST_F(Loopback, Http11RequestThatAsksToCloseGetsCloseAndTheWholeFileThenEof) {
    long_file web;
    std::ofstream(web.root + "/empty.txt", std::ios::binary).flush();
    router->add_handler("/", std::make_shared<httprtsp::file_request_handler>(web.root));
    route("/fixed", echo_uri);
    struct {
        const char* target;
        std::string body;
    } cases[] = {{"/long.txt", web.data}, {"/empty.txt", ""}};
    for (const auto& c : cases) {
        raw_peer peer(port);
        peer.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(peer.read_to_eof()) << c.target;
        std::string rest = peer.received();
        const std::string head = rest.substr(0, rest.find("\r\n\r\n"));
        EXPECT_NE(head.find("\r\nconnection: close"), std::string::npos) << head;
        EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
        EXPECT_TRUE(take_chunked_reply(rest) == c.body) << c.target;
        EXPECT_EQ(rest, "");
    }
    raw_peer peer(port);
    peer.send("GET /fixed HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(peer.read_to_eof());
    EXPECT_EQ(peer.received(), "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 6\r\n\r\n/fixed");
}

TEST_F(Loopback, RouterPicksTheLongestPrefixOfTheDecodedPath) {
    auto root = route("/", echo_uri);
    auto cometd = route("/cometd", echo_uri);
    auto session = route("/by-name/", echo_uri);
    struct {
        const char* target;
        recording_handler* expected;
    } cases[] = {
        {"/cometd/handshake", cometd.get()},
        {"/cometdx", cometd.get()},
        {"/index.html", root.get()},
        {"/%63ometd", cometd.get()},
        {"rtsp://127.0.0.1:554/by-name/s1", session.get()},
        {"/by-name%3fx", root.get()},  // the decoded "?" ends the path
    };
    auto requests = [](recording_handler* h) {
        auto s = h->seen();
        return std::count_if(s.begin(), s.end(), [](const std::string& e) { return e != "<closed>"; });
    };
    for (const auto& c : cases) {
        auto before = requests(c.expected);
        raw_peer peer(port);
        peer.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_NE(peer.read_until(c.target).find(c.target), std::string::npos) << "waited for " << c.target;
        EXPECT_EQ(requests(c.expected), before + 1) << c.target;
    }
}

// What a request line can get wrong before any route is chosen: the start line of the
// answer, and whether the server then closes the connection.
TEST_F(Loopback, MalformedTargetsAndUnsupportedVersionsAreRefused) {
    auto h = route("/", echo_uri);
    struct {
        const char* request;
        const char* start_line;
        bool closes;
    } cases[] = {
        {"GET /% HTTP/1.1", "HTTP/1.1 400 Bad Request", false},
        {"GET /%zz HTTP/1.1", "HTTP/1.1 400 Bad Request", false},
        {"GET /%2 HTTP/1.1", "HTTP/1.1 400 Bad Request", false},
        {"GET /x%4 HTTP/1.1", "HTTP/1.1 400 Bad Request", false},
        {"GET /%-1 HTTP/1.1", "HTTP/1.1 400 Bad Request", false},
        {"GET /%+a HTTP/1.1", "HTTP/1.1 400 Bad Request", false},
        {"GET /%41%2f HTTP/1.1\r\nHost: t", "HTTP/1.1 200 OK", false},
        {"GET / HTTP/1.1", "HTTP/1.1 400 Bad Request", false},  // no Host
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b", "HTTP/1.1 400 Bad Request", false},
        {"GET / HTTP/1.0\r\nHost: a\r\nhost: b", "HTTP/1.0 400 Bad Request", true},
        {"BREW / HTTP/1.1\r\nHost: t", "HTTP/1.1 501 Not Implemented", false},
        {"GET / HTTP/1.0", "HTTP/1.0 200 OK", true},
        {"GET / HTTP/9.9", "HTTP/1.1 505 Version Not Supported", true},
        {"GET / HTTP/2.0", "HTTP/1.1 505 Version Not Supported", true},
        {"GET / HTTP/0.9", "HTTP/1.1 505 Version Not Supported", true},
        {"GET / HTTP/1.1x", "HTTP/1.1 400 Bad Request", true},
        {"GET / HTTP/", "HTTP/1.1 400 Bad Request", true},
        {"OPTIONS * RTSP/2.0\r\nCSeq: 4", "RTSP/1.0 505 Version Not Supported", true},
        {"OPTIONS / RTSP/1.1\r\nCSeq: 4", "RTSP/1.1 200 OK", false},
    };
    for (const auto& c : cases) {
        raw_peer peer(port);
        peer.send(std::string(c.request) + "\r\n\r\n");
        test::wire_message m;
        ASSERT_TRUE(peer.read(m)) << c.request;
        EXPECT_EQ(m.start_line, c.start_line) << c.request;
        if (c.closes) {
            EXPECT_TRUE(peer.read_to_eof()) << c.request;
        }
    }
    // Refused before routing: only the well-formed requests reached the handler.
    std::vector<std::string> requests = h->seen();
    requests.erase(std::remove(requests.begin(), requests.end(), "<closed>"), requests.end());
    EXPECT_EQ(requests, (std::vector<std::string>{"GET /%41%2f", "GET /", "OPTIONS /"}));
}

TEST_F(Loopback, RtspOptionsForTheWholeServerReachesTheRootAndEveryRtspAnswerCarriesTheCSeq) {
    auto root = route("/", [](std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const request> r) {
        auto rep = std::make_shared<reply>(*r);
        rep->status(reply::ok, true);
        c->send_message(rep);
    });
    auto only = route("/only/");
    raw_peer peer(port);
    test::wire_message m = peer.exchange("OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    EXPECT_EQ(m.start_line, "RTSP/1.0 200 OK");
    EXPECT_EQ(m.header("cseq"), "7");
    EXPECT_EQ(root->seen(), std::vector<std::string>{"OPTIONS *"});
    router->remove_handler("/");
    m = peer.exchange("OPTIONS * RTSP/1.0\r\nCSeq: 8\r\n\r\n");
    EXPECT_EQ(m.start_line, "RTSP/1.0 404 Not Found");
    EXPECT_EQ(m.header("cseq"), "8");
    m = peer.exchange("DESCRIBE rtsp://h/%zz RTSP/1.0\r\nCSeq: 9\r\n\r\n");
    EXPECT_EQ(m.start_line, "RTSP/1.0 400 Bad Request");
    EXPECT_EQ(m.header("cseq"), "9");
    const auto others = only->seen();
    EXPECT_EQ(std::count_if(others.begin(), others.end(), [](const std::string& e) { return e != "<closed>"; }), 0);
}

TEST_F(Loopback, NoRouteGives404WithStockBodyOnlyForHttp) {
    // Before any route is set the server is still starting: the client is told to come back.
    {
        raw_peer early(port);
        early.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
        const std::string answer = early.read_until("}");
        EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
        std::string lower = answer;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(lower.find("retry-after: "), std::string::npos) << answer;
        EXPECT_NE(answer.find("\"error\":\"starting\""), std::string::npos) << answer;
    }
    route("/elsewhere");
    raw_peer http(port);
    http.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(http.read_until("</html>"),
              "HTTP/1.1 404 Not Found\r\nconnection: Keep-Alive\r\ncontent-length: 85\r\ncontent-type: text/html\r\n\r\n"
              "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>");
    raw_peer rtsp(port);
    rtsp.send("DESCRIBE rtsp://127.0.0.1/by-name/s RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(rtsp.read_until("\r\n\r\n"), "RTSP/1.0 404 Not Found\r\ncseq: 1\r\n\r\n");
}

TEST_F(Loopback, AddTwiceReplacesAndCloseNoticeReachesEveryRouteLongestFirst) {
    std::mutex m;
    std::vector<std::string> order;
    struct noting : httprtsp::request_handler_base {
        std::string name;
        std::mutex* m;
        std::vector<std::string>* order;
        void handle_request(std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const request> r) override {
            if (!r) {
                std::lock_guard<std::mutex> l(*m);
                order->push_back(name);
                return;
            }
            c->send_message(test::ok_reply(*r, name));
        }
    };
    auto make = [&](const std::string& name) {
        auto n = std::make_shared<noting>();
        n->name = name;
        n->m = &m;
        n->order = &order;
        return n;
    };
    router->add_handler("/", make("root"));
    router->add_handler("/API", make("api-old"));
    router->add_handler("/API", make("api"));
    router->add_handler("/cometd", make("cometd"));
    raw_peer peer(port);
    peer.send("GET /API/x HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(peer.read_until("api").find("\r\n\r\napi"), std::string::npos);
    peer.close();  // end of stream: the connection stops with an error and tells the router
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> l(m);
            if (order.size() >= 3) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(order, (std::vector<std::string>{"cometd", "api", "root"}));
}

TEST_F(Loopback, PeerCloseEndsWaitingRequestsAndTellsTheHandler) {
    auto t = take_connection();
    ASSERT_TRUE(t.conn);
    auto& h = t.handler;
    auto& peer = *t.peer;
    auto conn = t.conn;
    std::promise<bool> callback_reply;
    conn->issue_request(std::make_shared<request>("OPTIONS", "*", "RTSP/1.0"),
                        [&](std::shared_ptr<const reply> r) { callback_reply.set_value(r != nullptr); });
    auto blocked = std::async(std::launch::async, [&] {
        try {
            return conn->issue_request(std::make_shared<request>("GET", "/x", "HTTP/1.1")) != nullptr;
        } catch (const boost::system::system_error&) {
            return false;
        }
    });
    ASSERT_NE(peer.read_until("GET /x").find("GET /x"), std::string::npos) << "waited for GET /x";
    peer.close();
    EXPECT_FALSE(test::value_within(callback_reply, true));
    EXPECT_FALSE(blocked.get());
    ASSERT_TRUE(h->wait_for_count(2));
    EXPECT_EQ(h->seen().back(), "<closed>");
    EXPECT_TRUE(conn->closed());
}

// A stop ends a blocking request with an error; giving the request up afterwards must
// not try to end it a second time.
TEST_F(Loopback, PeerCloseEndsBlockingRequestsOnce) {
    test::syslog_capture sys;
    auto t = take_connection();
    ASSERT_TRUE(t.conn);
    auto& peer = *t.peer;
    auto conn = t.conn;
    auto waiting = std::async(std::launch::async, [&] {
        return conn->issue_request_experimental(std::make_shared<request>("GET", "/exp", "HTTP/1.1"), 5000, 1);
    });
    ASSERT_NE(peer.read_until("GET /exp").find("GET /exp"), std::string::npos) << "waited for GET /exp";
    auto blocked = std::async(std::launch::async, [&] {
        return conn->issue_request(std::make_shared<request>("GET", "/plain", "HTTP/1.1"));
    });
    ASSERT_NE(peer.read_until("GET /plain").find("GET /plain"), std::string::npos) << "waited for GET /plain";
    peer.close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(blocked.get());
    EXPECT_EQ(sys.text().find("already been set"), std::string::npos) << sys.text();
}

TEST_F(Loopback, CloseTellsNobodyAndSendingRaises104) {
    auto t = take_connection();
    ASSERT_TRUE(t.conn);
    auto& h = t.handler;
    auto& peer = *t.peer;
    auto conn = t.conn;
    conn->close();
    conn->close();
    try {
        conn->send_message(std::make_shared<request>("GET", "/", "HTTP/1.1"));
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), 104);
    }
    EXPECT_TRUE(peer.read_to_eof());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h->seen().size(), 1u);
}

// Callbacks run by a stop must be free to take locks that other threads hold while they
// call into the connection: the connection's lock is not held while they run.
TEST_F(Loopback, StopRunsCallbacksWithoutTheConnectionLock) {
    auto t = take_connection();
    ASSERT_TRUE(t.conn);
    auto conn = t.conn;
    std::promise<bool> other_thread_got_in;
    conn->issue_request(std::make_shared<request>("GET", "/", "HTTP/1.1"), [&](std::shared_ptr<const reply>) {
        auto f = std::async(std::launch::async, [&] { return conn->closed(); });
        other_thread_got_in.set_value(f.wait_for(2s) == std::future_status::ready);
    });
    conn->stop(boost::system::error_code(ESHUTDOWN, boost::system::system_category()));
    EXPECT_TRUE(test::value_within(other_thread_got_in, false));
}

TEST_F(Loopback, RepliesPairByOrderAndSurplusRepliesOfRepeatsAreDropped) {
    test::syslog_capture sys;
    auto t = take_connection();
    ASSERT_TRUE(t.conn);
    auto& peer = *t.peer;
    auto conn = t.conn;

    // Two callbacks, two replies: first with first, whatever CSeq says.
    std::promise<std::string> first, second;
    auto req = [](const char* cseq) {
        auto r = std::make_shared<request>("OPTIONS", "*", "RTSP/1.0");
        r->add_header("CSeq", cseq);
        return r;
    };
    conn->issue_request(req("1"), [&](std::shared_ptr<const reply> r) { first.set_value(r->find_header("CSeq")->second); });
    conn->issue_request(req("2"), [&](std::shared_ptr<const reply> r) { second.set_value(r->find_header("CSeq")->second); });
    ASSERT_NE(peer.read_until("cseq: 2").find("cseq: 2"), std::string::npos) << "waited for cseq: 2";
    peer.send("RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(test::value_within(first, std::string("<no call>")), "2");
    EXPECT_EQ(test::value_within(second, std::string("<no call>")), "1");

    // A silent peer: sent twice, waited twice, then given up.
    auto r = conn->issue_request_experimental(req("3"), 300, 2);
    EXPECT_FALSE(r);
    EXPECT_NE(sys.text().find("timeout: return empty request\n"), std::string::npos);
    const std::string twice = "cseq: 3\r\n\r\nOPTIONS * RTSP/1.0\r\nconnection: Keep-Alive\r\ncseq: 3\r\n\r\n";
    EXPECT_NE(peer.read_until(twice).find(twice), std::string::npos);

    // The late replies to both sends must not complete the next request.
    std::promise<std::string> next;
    conn->issue_request(req("4"), [&](std::shared_ptr<const reply> r) { next.set_value(r->find_header("CSeq")->second); });
    ASSERT_NE(peer.read_until("cseq: 4").find("cseq: 4"), std::string::npos) << "waited for cseq: 4";
    peer.send("RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n");
    auto f = next.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "4");

    // A reply nothing waits for is logged and dropped.
    peer.send("RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n");
    for (int i = 0; i < 200 && sys.text().find("handle_read: received unexpected reply") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(sys.text().find("handle_read: received unexpected reply"), std::string::npos);
}

TEST_F(Loopback, WaitAllMessagesSentGivesUpOnAPeerThatDoesNotRead) {
    test::syslog_capture sys;
    auto t = take_connection();
    ASSERT_TRUE(t.conn);
    auto& h = t.handler;
    auto conn = t.conn;
    conn->wait_all_messages_sent();  // empty queue: at once
    for (int i = 0; i < 64; ++i) {
        auto r = std::make_shared<reply>(*h->last());
        r->status(reply::ok, false);
        r->content(std::make_shared<std::vector<char>>(1 << 20, 'x'));
        conn->send_message(r);
    }
    conn->wait_all_messages_sent();
    EXPECT_NE(sys.text().find("still "), std::string::npos);
}

// Descriptors of this process open on path.
std::size_t descriptors_open_on(const std::string& path) {
    std::size_t n = 0;
    for (const auto& e : boost::filesystem::directory_iterator("/proc/self/fd")) {
        boost::system::error_code ec;
        if (boost::filesystem::read_symlink(e.path(), ec).string() == path) ++n;
    }
    return n;
}

// A file transfer stalled on a peer that does not read, then cut by a stop: nothing of
// it may stay behind, neither the connection (kept by its own queue, it would outlive the
// stop) nor the file it was reading.
TEST_F(Loopback, StoppedTransferLeavesNothingBehind) {
    const std::string root = ::testing::TempDir() + "/httprtsp-stalled-" + std::to_string(::getpid());
    boost::filesystem::create_directories(root);
    const std::string file = boost::filesystem::canonical(root).string() + "/big.bin";
    {
        std::ofstream big(file, std::ios::binary);
        big << std::string(8 << 20, 'b');
    }
    auto files = std::make_shared<httprtsp::file_request_handler>(root);
    auto h = route("/", [files](auto c, auto r) { files->handle_request(c, r); });
    raw_peer peer(port);
    peer.send("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(h->wait_for_count(1)) << "the request reached the handler";
    std::weak_ptr<httprtsp::connection> conn = h->last_connection();
    ASSERT_FALSE(conn.expired());
    // The reply has begun; the peer reads no more of the 8 MiB, far more than the socket
    // buffers hold, so the rest waits in the connection's queue and in the file.
    ASSERT_NE(peer.read_until("\r\n\r\n").find("HTTP/1.1 200 OK\r\n"), std::string::npos) << "the reply's head";
    EXPECT_EQ(descriptors_open_on(file), 1u) << "the transfer reads the file";
    server->stop();
    peer.close();
    EXPECT_TRUE(test::eventually([&] { return conn.expired(); })) << "the stopped connection still lives";
    EXPECT_TRUE(test::eventually([&] { return descriptors_open_on(file) == 0; })) << "the file is still open";
    boost::filesystem::remove_all(root);
}

// A file longer than the pieces read ahead, pipelined with further requests: every reply
// must follow the whole of the one before it on the wire.
TEST_F(Loopback, PipelinedRepliesDoNotInterleaveWithAStreamedFile) {
    const std::string root = ::testing::TempDir() + "/httprtsp-pipelined-" + std::to_string(::getpid());
    boost::filesystem::create_directories(root);
    std::string data;
    for (int i = 0; data.size() < 100000; ++i) data += std::to_string(i) + ",";
    std::ofstream(root + "/long.txt", std::ios::binary) << data;
    router->add_handler("/", std::make_shared<httprtsp::file_request_handler>(root));
    route("/fixed", echo_uri);
    raw_peer peer(port);
    peer.send("GET /long.txt HTTP/1.1\r\nHost: t\r\n\r\nGET /fixed HTTP/1.1\r\nHost: t\r\n\r\nGET /long.txt HTTP/1.1\r\nHost: t\r\n\r\n"
              "GET /fixed/2 HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(peer.read_to_eof());
    boost::filesystem::remove_all(root);

    std::string rest = peer.received();
    auto take_chunked_file = [&] { return take_chunked_reply(rest); };
    const std::string fixed1 = "HTTP/1.1 200 OK\r\nconnection: Keep-Alive\r\ncontent-length: 6\r\n\r\n/fixed";
    const std::string fixed2 = "HTTP/1.0 200 OK\r\ncontent-length: 8\r\n\r\n/fixed/2";
    EXPECT_TRUE(take_chunked_file() == data);
    ASSERT_EQ(rest.compare(0, fixed1.size(), fixed1), 0) << rest.substr(0, 200);
    rest.erase(0, fixed1.size());
    EXPECT_TRUE(take_chunked_file() == data);
    EXPECT_EQ(rest, fixed2);
}

// What a peer gets for the requests, read to the end of the connection.
std::string exchange_to_eof(unsigned short port, const std::string& requests) {
    raw_peer peer(port);
    peer.send(requests);
    return peer.read_to_eof() ? peer.received() : "<no end>";
}

// A web root removed with the object; writes files and waits until a change made now gets
// later file times than those already written (a change within one clock tick would not
// show in them).
struct scratch_root {
    std::string root = ::testing::TempDir() + "/httprtsp-kept-" + std::to_string(::getpid());
    scratch_root() { boost::filesystem::create_directories(root); }
    ~scratch_root() { boost::filesystem::remove_all(root); }
    void write(const std::string& name, const std::string& data, bool in_place = false) {
        std::ofstream(root + "/" + name, in_place ? std::ios::binary | std::ios::in | std::ios::out : std::ios::binary)
            << data;
    }
    bool next_change_shows(const std::string& name) {
        struct stat was {};
        if (::stat((root + "/" + name).c_str(), &was) != 0) return false;
        return test::eventually([&] {
            write(".probe", "x");
            struct stat now {};
            return ::stat((root + "/.probe").c_str(), &now) == 0 &&
                   (now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec);
        });
    }
};

std::string text_of(std::size_t size, char seed) {
    std::string data;
    for (std::size_t i = 0; data.size() < size; ++i) data += std::to_string(i * 7 + static_cast<std::size_t>(seed)) + seed;
    data.resize(size);
    return data;
}

// A reply kept for the next request of a file is, byte for byte, the reply streamed from
// the file (in memory when small, in a memory file when large, in every form of header),
// and it follows every change of the file: bytes rewritten in place, the file replaced by
// rename, grown, removed.
TEST_F(Loopback, KeptRepliesAreTheStreamedOnesAndFollowTheirFile) {
    scratch_root web;
    auto kept = std::make_shared<httprtsp::file_request_handler>(web.root, 0ms);
    router->add_handler("/", kept);
    // A second server streams every reply: the files here never get as old as its settle time.
    auto streaming_router = std::make_shared<httprtsp::request_handler>();
    streaming_router->add_handler("/", std::make_shared<httprtsp::file_request_handler>(web.root, std::chrono::hours(24)));
    httprtsp::server streaming("127.0.0.1", "0", streaming_router, pool.io_service_, 3);
    const unsigned short streaming_port = streaming.local_endpoint().port();

    const std::string forms[] = {"GET /%s HTTP/1.1\r\nHost: t\r\n\r\nGET /%s HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                                 "GET /%s HTTP/1.0\r\n\r\n"};
    auto requests = [](const std::string& form, const std::string& name) {
        std::string text = form;
        for (auto at = text.find("%s"); at != std::string::npos; at = text.find("%s")) text.replace(at, 2, name);
        return text;
    };
    for (std::size_t size : {600u, 100000u, 300000u}) {
        const std::string name = "f" + std::to_string(size) + ".txt";
        std::string data = text_of(size, 'a');
        web.write(name, data);
        ASSERT_TRUE(web.next_change_shows(name)) << "file times never moved on";
        for (const auto& form : forms) {
            const std::string streamed = exchange_to_eof(streaming_port, requests(form, name));
            std::string rest = streamed;
            if (form == forms[1]) {
                ASSERT_TRUE(rest.size() > data.size() && rest.compare(rest.size() - data.size(), data.size(), data) == 0)
                    << rest.substr(0, 300);
            } else {
                ASSERT_TRUE(take_chunked_reply(rest) == data && take_chunked_reply(rest) == data && rest.empty())
                    << streamed.substr(0, 300);
            }
            for (int again = 0; again < 2; ++again)
                EXPECT_TRUE(exchange_to_eof(port, requests(form, name)) == streamed) << name << " " << form;
        }
        auto body_now = [&] {
            std::string rest = exchange_to_eof(port, requests(forms[0], name));
            const std::string first = take_chunked_reply(rest);
            return first == take_chunked_reply(rest) ? first : "<two different bodies>";
        };
        struct change {
            const char* what;
            std::function<std::string()> make;
        } changes[] = {
            {"rewritten in place", [&] { data = text_of(size, 'b'); web.write(name, data, true); return data; }},
            {"replaced by rename", [&] {
                 data = text_of(size, 'c');
                 web.write(name + ".new", data);
                 boost::filesystem::rename(web.root + "/" + name + ".new", web.root + "/" + name);
                 return data;
             }},
            {"grown", [&] { data = text_of(size + 1, 'd'); web.write(name, data); return data; }},
        };
        for (const auto& c : changes) {
            EXPECT_TRUE(body_now() == data) << name << " before it was " << c.what;
            ASSERT_TRUE(web.next_change_shows(name)) << "file times never moved on";
            const std::string now = c.make();
            EXPECT_TRUE(body_now() == now) << name << " " << c.what;
            ASSERT_TRUE(web.next_change_shows(name)) << "file times never moved on";
        }
        boost::filesystem::remove(web.root + "/" + name);
        EXPECT_EQ(exchange_to_eof(port, requests(forms[1], name)).compare(0, 22, "HTTP/1.0 404 Not Found"), 0)
            << name << " removed";
    }
}

// A kept reply of a memory file goes by sendfile, which raises SIGPIPE on a connection that
// can no longer send (this process does not ignore it): the write fails instead on the
// I/O thread, the connection ends, and the server goes on serving.
TEST_F(Loopback, AKeptReplyToAConnectionThatCannotSendEndsItWithoutASignal) {
    scratch_root web;
    const std::string data = text_of(100000, 'a');
    web.write("big.txt", data);
    ASSERT_TRUE(web.next_change_shows("big.txt")) << "file times never moved on";
    auto files = std::make_shared<httprtsp::file_request_handler>(web.root, 0ms);
    auto cut = std::make_shared<std::atomic<bool>>(false);
    route("/", [files, cut](std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const request> r) {
        if (*cut) {
            boost::system::error_code ignored;
            c->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        }
        files->handle_request(c, r);
    });
    const std::string get = "GET /big.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    std::string first = exchange_to_eof(port, get);
    ASSERT_TRUE(take_chunked_reply(first) == data) << "the reply that is kept";
    *cut = true;
    EXPECT_EQ(exchange_to_eof(port, get), "") << "a connection that cannot send";
    *cut = false;
    std::string again = exchange_to_eof(port, get);
    EXPECT_TRUE(take_chunked_reply(again) == data) << "served after the failed write";
}

// A waiting read takes a few first bytes of a request and the thread's buffer the rest:
// requests of sizes around that boundary, alone and pipelined, arrive whole.
TEST_F(Loopback, RequestsAroundTheFirstReadArriveWhole) {
    auto h = route("/", echo_uri);
    const std::string line = "GET /x HTTP/1.1\r\nHost: t\r\n";
    for (std::size_t size : {511u, 512u, 513u, 1024u, 9000u, 20000u}) {
        const std::size_t pad = size - line.size() - std::string("X-Pad: \r\n\r\n").size();
        const std::string request = line + "X-Pad: " + std::string(pad, 'p') + "\r\n\r\n";
        ASSERT_EQ(request.size(), size);
        const std::string close = "GET /end HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
        const std::string got = exchange_to_eof(port, request + request + close);
        const std::string one = "HTTP/1.1 200 OK\r\nconnection: Keep-Alive\r\ncontent-length: 2\r\n\r\n/x";
        EXPECT_EQ(got, one + one + "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 4\r\n\r\n/end") << size;
    }
}

// A subprotocol is named only when the client offered one the server speaks ("chat");
// naming one it did not offer fails a standard client's handshake.
TEST(WebSocketUpgrade, SelectsOnlyASubprotocolTheServerSpeaks) {
    const struct {
        std::vector<std::string> offers;  // one Sec-WebSocket-Protocol header each
        const char* selected;             // nullptr: none
    } cases[] = {
        {{}, nullptr},           {{"chat"}, "chat"},       {{"cometd"}, nullptr}, {{"x, chat"}, "chat"},
        {{"x", " chat "}, "chat"}, {{"chatty, Chat"}, nullptr}, {{""}, nullptr},
    };
    for (const auto& c : cases) {
        auto req = std::make_shared<request>("GET", "/cometd", "HTTP/1.1");
        req->add_header("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
        for (const auto& offer : c.offers) req->add_header("Sec-WebSocket-Protocol", offer);
        auto r = httprtsp::connection::websocket_reply(req);
        auto selected = r->find_header("Sec-WebSocket-Protocol");
        const std::string offered = c.offers.empty() ? "none" : c.offers[0];
        if (!c.selected) {
            EXPECT_EQ(selected, r->headers.end()) << offered;
        } else {
            ASSERT_NE(selected, r->headers.end()) << offered;
            EXPECT_EQ(selected->second, c.selected) << offered;
        }
    }
}

// HEAD is answered with the headers GET gets, its Content-Length included, and no body,
// whether the endpoint made its reply from the request or not (as a Bayeux batch is):
// the answer after it on the same connection is read as it was sent.
TEST_F(Loopback, HeadGetsTheHeadersOfGetAndNoBodyOnAKeepAliveConnection) {
    route("/made", [](std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const request> r) {
        auto rep = std::make_shared<reply>(*r);
        rep->status(reply::ok, false);
        rep->add_header("Content-Type", "text/plain");
        rep->content("made from the request: " + r->uri);
        c->send_message(rep);
    });
    route("/batch", [](std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const request>) {
        auto rep = std::make_shared<reply>();
        rep->protocol = "HTTP/1.1";
        rep->status(reply::ok, false);
        rep->add_header("Connection", "Keep-Alive");
        rep->content("[{\"channel\":\"/meta/handshake\"}]");
        c->send_message(rep);
    });
    for (const std::string path : {"/made", "/batch"}) {
        raw_peer peer(port);
        const test::wire_message get_reply = peer.exchange("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_FALSE(get_reply.body.empty()) << path;
        const std::string get_text = peer.received();
        raw_peer both(port);
        both.send("HEAD " + path + " HTTP/1.1\r\nHost: t\r\n\r\nGET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
        // The HEAD's answer is GET's without the body; then GET's answer follows whole,
        // and nothing more (a short wait for bytes that must not come).
        const std::string get_head = get_text.substr(0, get_text.find("\r\n\r\n") + 4);
        const std::string expected = get_head + get_text;
        both.read_at_least(expected.size());
        both.timeout(200);
        EXPECT_EQ(both.read_at_least(expected.size() + 1), expected) << path;
    }
}

TEST(WebSocketUpgrade, AcceptKeyAndUpgradeTest) {
    auto req = std::make_shared<request>("GET", "/cometd", "HTTP/1.1");
    req->add_header("Connection", "keep-alive, Upgrade");
    req->add_header("Upgrade", "WebSocket");
    req->add_header("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    req->add_header("Sec-WebSocket-Version", "13");
    EXPECT_TRUE(httprtsp::connection::is_websocket_upgrade_request(req));
    auto r = httprtsp::connection::websocket_reply(req);
    EXPECT_EQ(r->find_header("Sec-WebSocket-Accept")->second, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(r->status_code, 101);
    EXPECT_EQ(r->find_header("Sec-WebSocket-Protocol"), r->headers.end());

    auto old = std::make_shared<request>(*req);
    old->headers.erase("sec-websocket-version");
    old->add_header("Sec-WebSocket-Version", "7");
    EXPECT_FALSE(httprtsp::connection::is_websocket_upgrade_request(old));
    auto bad = std::make_shared<request>(*req);
    bad->headers.erase("sec-websocket-version");
    bad->add_header("Sec-WebSocket-Version", "x");
    EXPECT_THROW(httprtsp::connection::is_websocket_upgrade_request(bad), boost::bad_lexical_cast);
    auto http10 = std::make_shared<request>(*req);
    http10->protocol = "HTTP/1.0";
    EXPECT_FALSE(httprtsp::connection::is_websocket_upgrade_request(http10));
}

TEST_F(Loopback, UpgradeAndFirstFrameInOneRead) {
    auto h = route("/", test::websocket_echo);
    raw_peer peer(port);
    peer.send("GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
              "\x81\x83\x01\x02\x03\x04" + std::string{'h' ^ 1, 'i' ^ 2, '!' ^ 3});
    const std::string got = peer.read_until("hi!");
    EXPECT_NE(got.find("HTTP/1.1 101 Switching Protocols\r\n"), std::string::npos);
    EXPECT_NE(got.find("sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    EXPECT_EQ(got.substr(got.size() - 5), std::string("\x81\x03hi!"));
    ASSERT_TRUE(h->wait_for_count(2));
    EXPECT_EQ(h->seen()[1], " /ws");
}

// A WebSocket the server ends for the peer's fault (a message over the limit) takes no
// more messages once it is closing: a publication made then is refused, and the peer,
// still sending the rest of its message, reads the close frame and a clean end, not a
// reset caused by a write on the shut sending side.
TEST_F(Loopback, AWebSocketEndedForThePeersFaultTakesNothingMore) {
    auto h = route("/", test::websocket_echo);
    raw_peer peer(port);
    peer.send("GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    peer.read_until("\r\n\r\n");
    ASSERT_TRUE(h->wait_for_count(1));
    auto conn = h->last_connection();
    ASSERT_TRUE(conn);
    // A masked text frame announcing one byte more than a message may hold, and its start.
    std::string frame = "\x81\xFF";
    const std::uint64_t length = tools::limits::websocket_max_message + 1;
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xFF);
    frame += std::string("\x01\x02\x03\x04", 4) + std::string(4096, 'a');
    ASSERT_TRUE(peer.send(frame));
    const std::string close_1009("\x88\x02\x03\xF1", 4);
    const std::string got = peer.read_until(close_1009);
    ASSERT_NE(got.find(close_1009), std::string::npos);
    auto late = std::make_shared<reply>();
    late->protocol = "HTTP/1.1";
    late->content(std::string("late"));
    EXPECT_THROW(conn->send_message(late), boost::system::system_error);
    // The rest of the peer's message is read and dropped until the peer ends its side.
    ASSERT_TRUE(peer.send(std::string(256 * 1024, 'a')));
    ASSERT_EQ(::shutdown(peer.fd(), SHUT_WR), 0);
    EXPECT_TRUE(peer.read_to_eof()) << "the connection was reset: " << std::strerror(errno);
    EXPECT_EQ(peer.received().find("late"), std::string::npos);
}

TEST_F(Loopback, BusyPortIsRetriedThenFails) {
    test::syslog_capture sys;
    EXPECT_THROW(httprtsp::server("127.0.0.1", std::to_string(port), router, pool.io_service_, 0),
                 boost::system::system_error);
    const std::string text = sys.text();
    EXPECT_NE(text.find("[59] httprtsp::server(127.0.0.1:"), std::string::npos);
    EXPECT_NE(text.find("[1] httprtsp::server(127.0.0.1:"), std::string::npos);
    EXPECT_EQ(text.find("[0] httprtsp::server"), std::string::npos);
    EXPECT_NE(text.find("unable to construct httprtsp::server for 127.0.0.1:"), std::string::npos);
    try {
        httprtsp::server("no-such-host.invalid", "80", router, pool.io_service_, 0);
        FAIL();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("resolve", 0), 0u) << e.what();
    }
    server->stop();
    server->stop();
    EXPECT_THROW(server->local_endpoint(), boost::system::system_error);
}

TEST_F(Loopback, IdleFloodBeyondTheCapDoesNotStopAccepting) {
    if (!room_for_descriptors(2 * (tools::limits::http_max_connections_per_server + 100) + 256))
        GTEST_SKIP() << "descriptor limit too low";
    route("/", echo_uri);
    std::vector<std::unique_ptr<raw_peer>> idle;
    for (std::size_t i = 0; i < tools::limits::http_max_connections_per_server + 100; ++i)
        idle.push_back(std::make_unique<raw_peer>(port, 100));
    raw_peer fresh(port);
    fresh.send("GET /alive HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(fresh.read_until("/alive").find("200 OK"), std::string::npos);
}

// A malformed request after good pipelined ones: every queued reply goes out whole,
// then the refusal, then the close.
TEST_F(Loopback, ParseFailureAfterPipelinedRequestsWritesEverythingQueuedThenCloses) {
    long_file web;
    router->add_handler("/", std::make_shared<httprtsp::file_request_handler>(web.root));
    route("/fixed", echo_uri);
    raw_peer peer(port);
    peer.send("GET /fixed HTTP/1.1\r\nHost: x\r\n\r\nGET /long.txt HTTP/1.1\r\nHost: t\r\n\r\nXYZ\r\n\r\n");
    ASSERT_TRUE(peer.read_to_eof());
    std::string rest = peer.received();
    const std::string fixed = "HTTP/1.1 200 OK\r\nconnection: Keep-Alive\r\ncontent-length: 6\r\n\r\n/fixed";
    ASSERT_EQ(rest.compare(0, fixed.size(), fixed), 0) << rest.substr(0, 200);
    rest.erase(0, fixed.size());
    EXPECT_TRUE(take_chunked_reply(rest) == web.data);
    EXPECT_EQ(rest.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << rest.substr(0, 200);
}

TEST_F(Loopback, ExpectContinueIsAnsweredBeforeTheBody) {
    route("/", [](auto c, auto r) { c->send_message(test::ok_reply(*r, std::string(r->body->begin(), r->body->end()))); });
    raw_peer peer(port);
    peer.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(peer.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    peer.send("hello");
    EXPECT_NE(peer.read_until("hello").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
}

// Bodies that are still arriving share one budget per server. Once it is full, a body of
// an address over its share is refused, while one of an address within its share gets
// room: the oldest stalled body of an address over its share is ended for it. What a
// closed connection held is given back.
TEST_F(Loopback, BodiesBeyondTheServerBudgetAreRefusedUnlessWithinTheirShare) {
    // The holders stall on purpose: a loaded machine may take longer than the stall
    // deadline to deliver all of them, so here (unlike in the deadlines' own tests) that
    // deadline is out of reach.
    httprtsp::server_limits patient;
    patient.deadlines.body_idle = patient.deadlines.body_grace = std::chrono::minutes(10);
    // Four bodies of a megabyte fill it: each holds no more than it announced.
    const std::size_t body = 1024 * 1024;
    patient.buffered_bodies = 4 * body;
    server.reset();
    server = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, pool.io_service_, 3, patient);
    port = server->local_endpoint().port();
    route("/", echo_uri);
    const std::string head = "POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
    const std::string almost(body - 1, 'b');
    auto wait_for_use = [&](std::size_t bytes) {
        test::eventually([&] { return server->buffered_body_bytes() == bytes; }, std::chrono::seconds(60));
        return server->buffered_body_bytes();
    };
    std::vector<std::unique_ptr<raw_peer>> holders;
    // From addresses of their own: one address holds only a share of the budget. One
    // after the other, so that the first is the oldest.
    for (std::size_t i = 0; i < 4; ++i) {
        holders.push_back(std::make_unique<raw_peer>(port, 5000, ("127.0.2." + std::to_string(i + 1)).c_str()));
        holders.back()->send(head + almost);
        ASSERT_EQ(wait_for_use((i + 1) * body), (i + 1) * body);
    }
    raw_peer over(port, 5000, "127.0.2.2");
    over.send("POST /over HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n");
    EXPECT_TRUE(over.read_to_eof());
    EXPECT_EQ(over.received().rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << over.received().substr(0, 100);
    raw_peer within(port);
    within.send("POST /within HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_NE(within.read_until("/within").find("200 OK"), std::string::npos) << within.received().substr(0, 100);
    EXPECT_TRUE(holders.front()->read_to_eof()) << "the oldest stalled body ended";
    for (std::size_t i = 1; i < holders.size(); ++i) {
        char c;
        EXPECT_EQ(::recv(holders[i]->fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT), -1) << "holder " << i << " kept";
    }
    holders.clear();
    EXPECT_EQ(wait_for_use(0), 0u);
    raw_peer again(port, 5000, "127.0.2.2");
    again.send("POST /again HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_NE(again.read_until("/again").find("200 OK"), std::string::npos);
}

// A connection that dies in the middle of a body gives its share of the budget back at
// once, even while a handler still holds the connection.
TEST_F(Loopback, BodyCutShortGivesItsBudgetBackWhileTheConnectionIsHeld) {
    std::mutex m;
    std::vector<std::shared_ptr<httprtsp::connection>> kept;
    route("/keep", [&](std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const request> r) {
        {
            std::lock_guard<std::mutex> l(m);
            kept.push_back(c);
        }
        c->send_message(test::ok_reply(*r, r->uri));
    });
    auto wait_for_use = [&](bool used) {
        for (int i = 0; i < 500 && (server->buffered_body_bytes() != 0) != used; ++i) std::this_thread::sleep_for(10ms);
        return server->buffered_body_bytes() != 0;
    };
    for (int evicted = 0; evicted < 2; ++evicted) {
        raw_peer peer(port);
        peer.send("GET /keep HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_NE(peer.read_until("/keep").find("200 OK"), std::string::npos);
        peer.send("POST /keep HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'b'));
        ASSERT_TRUE(wait_for_use(true));
        if (evicted) {
            std::lock_guard<std::mutex> l(m);
            kept.back()->stop(boost::system::error_code(ECONNABORTED, boost::system::system_category()));
        } else {
            peer.close();
        }
        EXPECT_FALSE(wait_for_use(false)) << (evicted ? "stopped by the server" : "closed by the peer");
    }
}

// One host flooding the server with idle connections evicts its own, not an older
// connection of another host.
TEST_F(Loopback, EvictionPastTheCapTakesFromTheBusiestAddress) {
    namespace limits = tools::limits;
    if (!room_for_descriptors(2 * (limits::http_max_connections_per_server + 100) + 256))
        GTEST_SKIP() << "descriptor limit too low";
    auto t = take_connection();
    ASSERT_TRUE(t.conn);
    EXPECT_EQ(t.conn->remote_address(), 0x7F000001u);
    EXPECT_EQ(t.conn->remote_port(), t.peer->local_port());
    auto echo = route("/echo", echo_uri);
    std::vector<std::unique_ptr<raw_peer>> flood;
    for (std::size_t i = 0; i < limits::http_max_connections_per_server + 50; ++i)
        flood.push_back(std::make_unique<raw_peer>(port, 100, "127.0.0.2"));
    // The flood is through once its last connection is answered.
    flood.back()->timeout(5000);
    flood.back()->send("GET /echo/last HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_NE(flood.back()->read_until("/echo/last").find("200 OK"), std::string::npos)
        << flood.back()->connected() << " " << flood.back()->received();
    EXPECT_EQ(echo->last()->remote_endpoint.address().to_string(), "127.0.0.2");
    EXPECT_FALSE(t.conn->closed());
    t.peer->send("GET /echo/still-here HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(t.peer->read_until("/echo/still-here").find("200 OK"), std::string::npos);
}

// Closed connections that handlers still hold are not counted toward the cap: a new
// connection is not evicted for them.
TEST_F(Loopback, ClosedConnectionsStillHeldDoNotCountTowardTheCap) {
    namespace limits = tools::limits;
    if (!room_for_descriptors(2 * (limits::http_max_connections_per_server + 100) + 256))
        GTEST_SKIP() << "descriptor limit too low";
    std::mutex m;
    std::vector<std::shared_ptr<httprtsp::connection>> kept;
    route("/keep", [&](std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const request> r) {
        {
            std::lock_guard<std::mutex> l(m);
            kept.push_back(c);
        }
        c->send_message(test::ok_reply(*r, r->uri));
    });
    for (std::size_t i = 0; i < limits::http_max_connections_per_server + 10; ++i) {
        raw_peer gone(port);
        gone.send("GET /keep HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_NE(gone.read_until("/keep").find("200 OK"), std::string::npos) << i;
    }
    auto all_closed = [&] {
        std::lock_guard<std::mutex> l(m);
        return std::all_of(kept.begin(), kept.end(), [](const auto& c) { return c->closed(); });
    };
    for (int i = 0; i < 500 && !all_closed(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(all_closed());
    raw_peer fresh(port);
    fresh.send("GET /keep/1 HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(fresh.read_until("/keep/1").find("200 OK"), std::string::npos);
    fresh.send("GET /keep/2 HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(fresh.read_until("/keep/2").find("200 OK"), std::string::npos) << fresh.received();
}

// Clients that connected while the loop was busy (here: not yet running) are all taken,
// several per accept completion, each with its own endpoints, and all answered.
TEST(ServerBurst, ClientsWaitingBeforeTheLoopRunsAreAllAnswered) {
    const std::size_t clients = 3 * tools::limits::http_accept_batch + 7;
    if (!room_for_descriptors(2 * clients + 256)) GTEST_SKIP() << "descriptor limit too low";
    auto loop = std::make_shared<boost::asio::io_service>();
    auto router = std::make_shared<httprtsp::request_handler>();
    std::mutex lock;
    std::vector<std::uint16_t> remote_ports;
    router->add_handler("/", std::make_shared<recording_handler>(
                                 "/", [&](std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const request> r) {
                                     {
                                         std::lock_guard<std::mutex> l(lock);
                                         remote_ports.push_back(c->remote_port());
                                     }
                                     c->send_message(test::ok_reply(*r, r->uri));
                                 }));
    auto s = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, loop, 0);
    std::vector<std::unique_ptr<raw_peer>> peers;
    for (std::size_t i = 0; i < clients; ++i) {
        peers.push_back(std::make_unique<raw_peer>(s->local_endpoint().port()));
        ASSERT_TRUE(peers.back()->connected()) << i;
        peers.back()->send("GET /burst/" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    boost::asio::executor_work_guard<boost::asio::io_service::executor_type> work(loop->get_executor());
    std::thread runner([&] { loop->run(); });
    for (std::size_t i = 0; i < clients; ++i) {
        const std::string path = "/burst/" + std::to_string(i);
        const std::string got = peers[i]->read_until(path);
        EXPECT_NE(got.find("200 OK"), std::string::npos) << i << ": " << got;
    }
    {
        std::lock_guard<std::mutex> l(lock);
        std::sort(remote_ports.begin(), remote_ports.end());
        EXPECT_EQ(remote_ports.size(), clients);
        EXPECT_EQ(std::unique(remote_ports.begin(), remote_ports.end()), remote_ports.end());
        EXPECT_EQ(std::count(remote_ports.begin(), remote_ports.end(), 0), 0);
    }
    peers.clear();
    s.reset();
    work.reset();
    loop->stop();
    runner.join();
}

// A server that goes before its loop ever runs again leaves nothing behind (the leak
// check at exit would see a listener kept by its own queued completion).
TEST(ServerLifetime, GoesBeforeItsLoopRuns) {
    auto loop = std::make_shared<boost::asio::io_service>();
    auto router = std::make_shared<httprtsp::request_handler>();
    auto s = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, loop, 0);
    const auto port = s->local_endpoint().port();
    s.reset();
    raw_peer refused(port);
    EXPECT_FALSE(refused.connected());
    loop.reset();
}

}  // namespace

// An accept the loop has done but whose completion has not run yet when the server stops
// still has its socket: the completion writes the accepted descriptor into it.
TEST(ServerLifetime, StopsWithAnAcceptDoneButItsCompletionNotYetRun) {
    const std::size_t clients = tools::limits::http_accept_batch + 1;
    if (!room_for_descriptors(2 * clients + 256)) GTEST_SKIP() << "descriptor limit too low";
    auto loop = std::make_shared<boost::asio::io_service>();
    auto router = std::make_shared<httprtsp::request_handler>();
    auto s = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, loop, 0);
    std::vector<std::unique_ptr<raw_peer>> peers;
    for (std::size_t i = 0; i < clients; ++i) {
        peers.push_back(std::make_unique<raw_peer>(s->local_endpoint().port()));
        ASSERT_TRUE(peers.back()->connected()) << i;
    }
    // One completion takes a whole batch; the accept it starts next finds the last client
    // waiting and is done at once, its completion queued.
    ASSERT_EQ(loop->run_one(), 1u);
    loop->stop();
    s.reset();
    loop->restart();
    loop->poll();
    peers.clear();
    loop.reset();
}
