// The client record's flushes and connection adoption, on real server-side connections.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "bayeux_peer.h"
#include "cometd/client.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/server.h"

namespace {

using namespace std::chrono_literals;
using test::bayeux_peer;

// Hands out the server side of each connection that sends a request.
class connection_catcher : public httprtsp::request_handler_base {
public:
    void handle_request(std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const httprtsp::request> r) override {
        if (!r) return;
        std::lock_guard<std::mutex> l(m_);
        last_ = c;
        cv_.notify_all();
    }
    std::shared_ptr<httprtsp::connection> take() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, 5s, [&] { return last_ != nullptr; });
        return std::exchange(last_, nullptr);
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::shared_ptr<httprtsp::connection> last_;
};

std::shared_ptr<cometd::string_buffer> text(const std::string& json) {
    auto b = std::make_shared<cometd::string_buffer>();
    for (char c : json) b->Put(c);
    return b;
}

cometd::json_document reply_doc(const char* json) {
    cometd::json_document d(0x1);
    d.Parse(json);
    return d;
}

struct ClientRecord : ::testing::Test {
    httprtsp::io_service_helper pool{2};
    std::shared_ptr<connection_catcher> catcher = std::make_shared<connection_catcher>();
    std::unique_ptr<httprtsp::server> server;
    unsigned short port = 0;
    std::atomic<std::int64_t> now{500};
    cometd::client c{9, [this] { return now.load(); }};

    void SetUp() override {
        server = std::make_unique<httprtsp::server>("127.0.0.1", "0", catcher, pool.io_service_, 9);
        port = server->local_endpoint().port();
    }
    void TearDown() override { server->stop(); }
    // A peer and the server side of its connection.
    std::shared_ptr<httprtsp::connection> open(bayeux_peer& p) {
        p.get("/cometd");
        return catcher->take();
    }
    void queue_publication(const std::string& data) {
        c.queue_message(new cometd::CClientMessage(true, "m", c.id(), "/x", text(data)));
    }
};

TEST_F(ClientRecord, SendCarriesRepliesThenQueuedMessagesWithoutAPollConnection) {
    bayeux_peer p(port, 500);
    c.request_connection(open(p), "");
    queue_publication("1");
    c.send();  // no reply queued: nothing goes
    EXPECT_TRUE(p.quiet());
    EXPECT_TRUE(c.has_request_connection());

    c.queue_reply(reply_doc(R"({"r":1})"));
    queue_publication("2");
    c.send();
    const std::string pub = R"({"channel":"/x","id":"m","clientId":")" + c.id() + R"(","data":)";
    EXPECT_EQ(p.reply().body, R"([{"r":1},)" + pub + "1}," + pub + "2}]");
    EXPECT_FALSE(c.has_request_connection());
    queue_publication("3");
    EXPECT_FALSE(c.messages_queued()) << "the message queue went with the flush";
}

TEST_F(ClientRecord, SendPollTakesAnHttpConnectionAndKeepsAWebSocket) {
    bayeux_peer http(port, 500), ws(port, 500);
    c.poll_connection(open(http), "cb");
    queue_publication("1");
    c.send_poll();
    auto a = http.reply();
    EXPECT_EQ(a.body.substr(0, 4), "cb([");
    EXPECT_FALSE(c.has_poll_connection());
    queue_publication("2");
    c.send_poll();
    EXPECT_TRUE(http.quiet());

    auto wsc = open(ws);
    wsc->set_connection_mode(httprtsp::connection::websocket_mode, "/cometd");
    c.poll_connection(wsc, "ignored");
    // Adopting flushed nothing (the old poll connection is gone); the queue holds "2".
    c.send_poll();
    EXPECT_NE(ws.next_frame().find(R"("data":2)"), std::string::npos);
    EXPECT_TRUE(c.has_poll_connection());
    queue_publication("3");
    c.send_poll();
    EXPECT_NE(ws.next_frame().find(R"("data":3)"), std::string::npos);
}

TEST_F(ClientRecord, AdoptingConnections) {
    bayeux_peer one(port, 500), two(port, 500);
    auto first = open(one);
    c.request_connection(first, "a");
    c.request_connection(first, "b");  // the same connection: not even the name changes
    EXPECT_TRUE(first->used_by_cometd);
    c.queue_reply(reply_doc("{}"));
    c.send();
    EXPECT_EQ(one.reply().body, "a([{}])");

    c.request_connection(first, "");
    c.queue_reply(reply_doc(R"({"pending":1})"));
    c.request_connection(open(two), "");  // flushes on the previous one, then closes it
    EXPECT_EQ(one.reply().body, R"([{"pending":1}])");
    EXPECT_TRUE(one.closed_by_server());
    EXPECT_TRUE(c.has_request_connection());

    EXPECT_EQ(c.last_poll_time(), 500);
    auto poll = open(two);
    c.poll_connection(poll, "");
    now = 510;
    c.poll_connection(poll, "");
    EXPECT_EQ(c.last_poll_time(), 510) << "renewed although the connection is the same";
}

}  // namespace
