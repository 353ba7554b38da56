// The client against real peers on 127.0.0.1: a server of our own, a silent listener,
// and a refused port.
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "httprtsp/client.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "net_util.h"

namespace {

using namespace std::chrono_literals;
using httprtsp::reply;
using httprtsp::request;
using boost::asio::ip::tcp;

// Runs a real server that answers with the target it was asked for. Members are destroyed in
// reverse order, so pool stands first and outlives the router and the server that use it.
struct ClientTest : ::testing::Test {
    httprtsp::io_service_helper pool{2};
    std::shared_ptr<httprtsp::request_handler> router = std::make_shared<httprtsp::request_handler>();
    std::unique_ptr<httprtsp::server> server;
    std::string port;

    void SetUp() override {
        router->add_handler("/", std::make_shared<test::recording_handler>("", [](auto c, auto r) {
            // The delay leaves a request waiting long enough for a test to act before its reply
            // comes.
            if (r->uri == "/slow") std::this_thread::sleep_for(1s);
            c->send_message(test::ok_reply(*r, "reply to " + r->uri));
        }));
        // Port "0" lets the system choose a free port, which is read back on the next line for the
        // clients.
        server = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, pool.io_service_, 0);
        port = std::to_string(server->local_endpoint().port());
    }
    // Clients are locals of the test bodies, so they are gone before the server is.
    void TearDown() override { server.reset(); }

    static std::shared_ptr<request> get(const std::string& target) {
        return std::make_shared<request>("GET", target, "HTTP/1.1");
    }
    static std::string text(const std::shared_ptr<const reply>& r) {
        return r && r->body ? std::string(r->body->begin(), r->body->end()) : "<none>";
    }
};

// A listener that accepts and never answers unless told to.
struct silent_peer {
    // This io_service is never run, as the tests use blocking calls on its sockets. A client can
    // connect even before accept is called, because the system completes connections to a
    // listening socket by itself.
    boost::asio::io_service io;
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    std::vector<std::shared_ptr<tcp::socket>> accepted;
    std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
};

// Reads from an accepted socket until text has arrived, at most about 5 s.
std::string read_until(tcp::socket& sock, const std::string& text) {
    // The limit applies to each recv: five seconds of silence make it fail, which ends the loop
    // below.
    timeval tv{5, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    // The search covers everything received so far, so a text split over two reads is still found.
    while (got.find(text) == std::string::npos) {
        const ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
        // Zero means the peer closed, and a negative result is an error or the time limit. What
        // had arrived is returned either way, so callers search the result again.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Counts the calls of a reply callback and keeps the first reply.
struct reply_probe {
    // Atomic because the callback may run on a pool thread while the test reads the count. The
    // callback holds a pointer to the probe, so the probe must outlive it.
    std::atomic<int> calls{0};
    std::promise<std::shared_ptr<const reply>> first;
    httprtsp::client::reply_callback callback() {
        return [this](std::shared_ptr<const reply> r) {
            // A promise can be set only once and a second set_value would throw, so later calls
            // are just counted for the test to notice.
            if (calls++ == 0) first.set_value(std::move(r));
        };
    }
    // The first reply, or "<no call>" when none came within the bound.
    std::string wait(std::chrono::seconds bound = 20s) {
        // A promise hands out its future once, so wait can be called once per probe.
        auto f = first.get_future();
        if (f.wait_for(bound) != std::future_status::ready) return "<no call>";
        auto r = f.get();
        return r && r->body ? std::string(r->body->begin(), r->body->end()) : "<none>";
    }
};

TEST_F(ClientTest, WaitingRequestGetsItsReply) {
    auto handler = std::make_shared<test::recording_handler>();
    httprtsp::client c("127.0.0.1", port, handler, pool.io_service_, 1);
    EXPECT_EQ(text(c.issue_request(get("/slow"))), "reply to /slow");
    EXPECT_EQ(text(c.issue_request(get("/again"))), "reply to /again");
    // The last constructor argument, 1 here, comes back as the connection's port_id.
    EXPECT_EQ(c.get_connection()->port_id, 1u);
    EXPECT_FALSE(c.get_connection()->request_timed_out);
}

TEST_F(ClientTest, SilentPeerTimesOutOnEveryWaitingCall) {
    silent_peer peer;
    auto handler = std::make_shared<test::recording_handler>();
    httprtsp::client c("127.0.0.1", peer.port(), handler, pool.io_service_, 0);
    // The second round shows that a timeout does not spoil the client: the next call must wait in
    // full again instead of failing at once.
    for (int call = 0; call < 2; ++call) {
        auto start = std::chrono::steady_clock::now();
        // Issued from another thread, so the test can set its own 30 s bound on a call that should
        // end by itself.
        auto f = std::async(std::launch::async, [&] { return c.issue_request(get("/hb")); });
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "call " << call << " blocked";
        EXPECT_FALSE(f.get());
        // An empty reply alone could also mean a failed connection. At least 4 s of waiting shows
        // that the request really timed out.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
    }
}

// A reply that comes after its request was given up must not answer the next request.
TEST_F(ClientTest, LateReplyIsNotPairedWithTheNextRequest) {
    silent_peer peer;
    auto handler = std::make_shared<test::recording_handler>();
    httprtsp::client c("127.0.0.1", peer.port(), handler, pool.io_service_, 0);
    auto sock = std::make_shared<tcp::socket>(peer.io);
    std::thread accept([&] { peer.acceptor.accept(*sock); });
    // The peer has not answered, so this returns empty after the client's own timeout, and the
    // connection stays open for the second request.
    EXPECT_FALSE(c.issue_request(get("/first")));
    accept.join();
    auto answer = std::async(std::launch::async, [&] { return c.issue_request(get("/second")); });
    // The second request arrives on the socket that carried the first. That is the case at risk,
    // since the late reply will come on the same connection.
    ASSERT_NE(read_until(*sock, "GET /second").find("GET /second"), std::string::npos);
    const std::string late = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
    const std::string right = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
    // Both replies go out together in the order of their requests, told apart by the lengths 5 and
    // 6. A client that took whatever came first would return "first".
    boost::asio::write(*sock, boost::asio::buffer(late + right));
    EXPECT_EQ(text(answer.get()), "second");
}

TEST_F(ClientTest, RefusedPortAndUnknownHost) {
    auto handler = std::make_shared<test::recording_handler>();
    // Bound but not listening: the port is held and every connect is refused.
    boost::asio::io_service io;
    // The holder lives to the end of the test, so no other program can take the port and start
    // answering.
    tcp::socket holder(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::string refused = std::to_string(holder.local_endpoint().port());
    httprtsp::client c("127.0.0.1", refused, handler, pool.io_service_, 0);
    // The waiting form reports a refused connection by printing it and returning null, while the
    // callback form below throws to its caller.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(c.issue_request(get("/")));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("BOOST SYSTEM ERROR : "), std::string::npos);
    EXPECT_THROW(c.issue_request(get("/"), [](std::shared_ptr<const reply>) {}), boost::system::system_error);

    // The top-level domain "invalid" is reserved and never resolves, so the failure does not
    // depend on the network the test runs in.
    httprtsp::client unknown("no-such-host.invalid", "80", handler, pool.io_service_, 0);
    try {
        unknown.connect();
        FAIL();
    } catch (const boost::system::system_error& e) {
        // The text begins with the step that failed, which tells a failed lookup from a failed
        // connection.
        EXPECT_EQ(std::string(e.what()).rfind("resolve", 0), 0u) << e.what();
    }
    EXPECT_FALSE(unknown.get_connection());

    std::promise<bool> async_reply;
    // The async form does not throw for the same host: the failure arrives as a null reply in the
    // callback.
    c.issue_request_async(get("/"), [&](std::shared_ptr<const reply> r) { async_reply.set_value(r != nullptr); });
    EXPECT_FALSE(test::value_within(async_reply, true));
}

TEST_F(ClientTest, CallbackAndAsyncForms) {
    auto handler = std::make_shared<test::recording_handler>();
    httprtsp::client c("127.0.0.1", port, handler, pool.io_service_, 0);
    std::promise<std::string> async_reply;
    c.issue_request_async(get("/async"), [&](std::shared_ptr<const reply> r) { async_reply.set_value(text(r)); });
    EXPECT_EQ(test::value_within(async_reply, std::string("<no call>")), "reply to /async");

    // Connected: done runs at once, on this thread.
    std::thread::id ran_on;
    // The connection made for "/async" is still up, so done has run before connect_async returns
    // and ran_on can be read without waiting.
    c.connect_async([&](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec);
        ran_on = std::this_thread::get_id();
    });
    // A default thread id stands for no thread, so this also fails if done never ran.
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    std::promise<std::string> cb;
    c.issue_request(get("/cb"), [&](std::shared_ptr<const reply> r) { cb.set_value(text(r)); });
    EXPECT_EQ(test::value_within(cb, std::string("<no call>")), "reply to /cb");

    // Holding the old connection lets the test ask whether it closed, and keeps its address from
    // being reused, which the last comparison relies on.
    auto first = c.get_connection();
    c.disconnect();
    EXPECT_FALSE(c.get_connection());
    EXPECT_TRUE(first->closed());
    // No explicit connect is needed after disconnect: the next request opens a new connection.
    EXPECT_EQ(text(c.issue_request(get("/new"))), "reply to /new");
    EXPECT_NE(c.get_connection(), first);
}

TEST_F(ClientTest, PeerCloseEndsTheWaitAndTellsTheHandler) {
    silent_peer peer;
    auto handler = std::make_shared<test::recording_handler>();
    httprtsp::client c("127.0.0.1", peer.port(), handler, pool.io_service_, 0);
    auto sock = std::make_shared<tcp::socket>(peer.io);
    std::thread closer([&] {
        peer.acceptor.accept(*sock);
        // Closing only after the request has arrived makes sure the client is already waiting for
        // its reply.
        read_until(*sock, "GET /");  // the request waits for its reply
        sock->close();
    });
    // The capture starts before the request, so the line logged when the wait ends is caught.
    test::syslog_capture sys;
    EXPECT_FALSE(c.issue_request(get("/")));
    // Ended by the stop's error, not by the deadline.
    EXPECT_NE(sys.text().find("connection::issue_request: "), std::string::npos);
    closer.join();
    // The handler may hear of the close on a pool thread after the request has returned, so wait
    // before looking at what it saw.
    ASSERT_TRUE(handler->wait_for_count(1));
    EXPECT_EQ(handler->seen().front(), "<closed>");
}

// The callback form with a deadline, as resolvers use it: the callback runs exactly once,
// and a shared client that its owner lets go of stays until then.
TEST_F(ClientTest, DeadlineFormAnswersOnceAndKeepsItsClient) {
    auto handler = std::make_shared<test::recording_handler>();
    reply_probe answered;
    {
        auto c = std::make_shared<httprtsp::client>("127.0.0.1", port, handler, pool.io_service_, 0);
        // The owner's pointer goes at the end of this block, while "/slow" still has about a
        // second to run. The reply can arrive only if the pending request keeps the client alive.
        c->issue_request_async(get("/slow"), 10s, answered.callback());
    }
    EXPECT_EQ(answered.wait(), "reply to /slow");

    // Refused: an empty reply.
    boost::asio::io_service io;
    tcp::socket holder(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    reply_probe refused;
    httprtsp::client r("127.0.0.1", std::to_string(holder.local_endpoint().port()), handler, pool.io_service_, 0);
    r.issue_request_async(get("/"), 10s, refused.callback());
    EXPECT_EQ(refused.wait(), "<none>");

    // A client that goes while its request waits ends it with an empty reply.
    silent_peer quiet;
    reply_probe ended;
    {
        httprtsp::client gone("127.0.0.1", quiet.port(), handler, pool.io_service_, 0);
        // The 30 s deadline is longer than the 20 s that wait allows, so the empty reply must come
        // from the client's end and not from the deadline.
        gone.issue_request_async(get("/"), 30s, ended.callback());
        tcp::socket sock(quiet.io);
        quiet.acceptor.accept(sock);
        // Makes sure the request has been sent and is waiting before the client is destroyed.
        read_until(sock, "GET /");
    }
    EXPECT_EQ(ended.wait(), "<none>");
    // Each wait above has seen at least one call, so a total of three means that no callback ran
    // twice.
    EXPECT_EQ(refused.calls + answered.calls + ended.calls, 3);
}

TEST_F(ClientTest, DeadlineFormGivesUpOnASilentPeerAndDropsItsLateReply) {
    silent_peer peer;
    auto handler = std::make_shared<test::recording_handler>();
    httprtsp::client c("127.0.0.1", peer.port(), handler, pool.io_service_, 0);
    reply_probe first;
    // The short deadline passes while the peer stays silent, which leaves a reply owed on a
    // connection that is still open.
    c.issue_request_async(get("/first"), 300ms, first.callback());
    tcp::socket sock(peer.io);
    peer.acceptor.accept(sock);
    EXPECT_EQ(first.wait(), "<none>");
    reply_probe second;
    c.issue_request_async(get("/second"), 10s, second.callback());
    ASSERT_NE(read_until(sock, "GET /second").find("GET /second"), std::string::npos);
    const std::string late = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
    const std::string right = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
    boost::asio::write(sock, boost::asio::buffer(late + right));
    EXPECT_EQ(second.wait(), "second");
    // The late reply must not reach the first callback again either, since its request was already
    // answered with an empty one.
    EXPECT_EQ(first.calls.load(), 1);
}

}  // namespace

namespace {

// Opening the folder adds a descriptor of its own to the count. It does so in every call, so two
// counts can still be compared.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A loop that ends while a deadline-form request still waits (a busy machine: the close
// posted to it never ran) leaves nothing behind: not the client, its connection, its
// socket, the loop's descriptors nor the callback, whatever else the loop had queued.
TEST(ClientLoopEnd, ARequestLeftWaitingKeepsNothingOnceItsLoopEnds) {
    struct row {
        const char* name;
        bool owner_keeps;        // the owner still holds the client when the loop ends
        bool close_posted_late;  // a close posted to the stopped loop, never run
    };
    for (const row& r : {row{"owner let go first", false, false}, row{"close posted, never run", false, true},
                         row{"owner lets go after the loop", true, true}}) {
        SCOPED_TRACE(r.name);
        silent_peer peer;
        // Taken after the peer is open and before the loop exists, so whatever the loop and the
        // client open must be closed again by the last check.
        const std::size_t before = open_descriptors();
        auto loop = std::make_unique<httprtsp::io_service_helper>(1);
        auto handler = std::make_shared<test::recording_handler>();
        auto c = std::make_shared<httprtsp::client>("127.0.0.1", peer.port(), handler, loop->io_service_, 0);
        std::weak_ptr<httprtsp::client> weak_client = c;
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> weak_token = token;
        std::atomic<int> calls{0};
        // The callback owns a copy of token, so the token's end shows that the callback was
        // destroyed. An hour's deadline cannot pass during the test.
        c->issue_request_async(std::make_shared<request>("GET", "/", "HTTP/1.1"), 1h, [token, &calls](std::shared_ptr<const reply>) { ++calls; });
        token.reset();
        {
            tcp::socket sock(peer.io);
            peer.acceptor.accept(sock);
            ASSERT_NE(read_until(sock, "GET /").find("GET /"), std::string::npos);
            // A weak pointer, so the test itself does not keep the connection alive.
            std::weak_ptr<httprtsp::connection> weak_conn = c->get_connection();
            ASSERT_FALSE(weak_conn.expired());
            // Stopping comes before the owner lets go and before the late post, so neither can
            // have its work done by the loop.
            loop->stop();
            // The queued function holds the client too, so the client can go only once that
            // function is destroyed without having run.
            if (r.close_posted_late) loop->io_service_->post([c] { c->disconnect(); });
            if (!r.owner_keeps) c.reset();
            loop.reset();
            // Matters in the row where the owner still holds the client after the loop; in the
            // others the pointer is already empty.
            c.reset();
            EXPECT_TRUE(weak_client.expired());
            EXPECT_TRUE(weak_conn.expired());
            EXPECT_TRUE(weak_token.expired());
        }
        // The callback was destroyed without being called, unlike when a client goes while its
        // loop still runs.
        EXPECT_EQ(calls.load(), 0);
        EXPECT_EQ(open_descriptors(), before);
    }
}

}  // namespace
