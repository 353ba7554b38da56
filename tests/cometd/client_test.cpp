// The client record's flushes and connection adoption, on real server-side connections.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "bayeux_peer.h"
#include "cometd/client.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/server.h"
#include "tools/limits.h"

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
    // The connection of the next request; null, with a test failure, after 5 s.
    std::shared_ptr<httprtsp::connection> take() {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_for(l, 5s, [&] { return last_ != nullptr; }))
            ADD_FAILURE() << "no connection sent a request within 5 s";
        return std::exchange(last_, nullptr);
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::shared_ptr<httprtsp::connection> last_;
};

cometd::shared_text text(const std::string& json) { return std::make_shared<const std::string>(json); }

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

// A client that stops polling must not grow the server: past either limit its record is
// dropped, its queue freed and its held poll ended.
TEST_F(ClientRecord, QueueLimitsDropTheRecord) {
    struct {
        const char* what;
        std::size_t text_size;
        std::size_t fits;  // publications that fit
    } cases[] = {
        {"count", 10, tools::limits::cometd_client_queue_max_messages},
        {"bytes", 100 * 1024, tools::limits::cometd_client_queue_max_bytes / (100 * 1024 + 64)},
    };
    for (const auto& k : cases) {
        cometd::client record(0);
        bayeux_peer p(port, 500);
        record.poll_connection(open(p), "");
        const auto data = text("\"" + std::string(k.text_size - 2, 'x') + "\"");
        std::shared_ptr<httprtsp::connection> to_close;
        for (std::size_t i = 0; i < k.fits; ++i) ASSERT_TRUE(record.deliver("/x", data, to_close)) << k.what << i;
        EXPECT_FALSE(record.dropped()) << k.what;
        EXPECT_FALSE(to_close);
        std::size_t more = 0;
        while (record.deliver("/x", data, to_close) && more < 100) ++more;
        EXPECT_LT(more, 100u) << k.what;
        EXPECT_TRUE(record.dropped()) << k.what;
        ASSERT_TRUE(to_close) << "the held poll is handed back to be closed";
        to_close->close();
        EXPECT_TRUE(p.closed_by_server()) << k.what;
        EXPECT_FALSE(record.has_poll_connection());
        EXPECT_FALSE(record.messages_queued()) << "the queue went with the record";
        EXPECT_FALSE(record.queue_message(new cometd::CClientMessage(false, "", "", "", text("{}"))));
    }
}

// A publication larger than the byte limit reaches a subscriber whose queue is empty; only a
// second one behind it overflows the queue.
TEST_F(ClientRecord, OneOversizedPublicationIsTakenByAnEmptyQueue) {
    cometd::client record(0);
    const auto big = text("\"" + std::string(tools::limits::cometd_client_queue_max_bytes + 16, 'x') + "\"");
    std::shared_ptr<httprtsp::connection> to_close;
    EXPECT_TRUE(record.deliver("/x", big, to_close));
    EXPECT_FALSE(record.dropped());
    EXPECT_FALSE(record.deliver("/x", big, to_close));
    EXPECT_TRUE(record.dropped());
}

// Whatever flush takes the poll connection carries the connect reply queued with it; a
// connect that finds publications waiting takes them at once (no sweep needed).
TEST_F(ClientRecord, ConnectQueuesItsReplyWithThePoll) {
    bayeux_peer p(port, 500);
    const std::string pub = R"({"channel":"/x","id":"m","clientId":")" + c.id() + R"(","data":)";
    queue_publication("1");  // queued while no poll was held
    c.connect(open(p), "", text(R"({"connect":1})"), false);
    EXPECT_EQ(p.reply().body, "[" + pub + R"(1},{"connect":1}])") << "publication waiting: answered at once";
    EXPECT_FALSE(c.has_poll_connection());

    c.connect(open(p), "", text(R"({"connect":2})"), false);
    EXPECT_TRUE(c.has_poll_connection());
    EXPECT_TRUE(p.quiet()) << "nothing waiting: held";
    queue_publication("2");
    c.send_poll();
    EXPECT_EQ(p.reply().body, R"([{"connect":2},)" + pub + "2}]");
    c.connect(open(p), "", text(R"({"connect":3})"), true);
    EXPECT_EQ(p.reply().body, R"([{"connect":3}])") << "answered at once";
}

// A record that is gone (queue overflow, or removed by the handler while a request that had
// just looked it up still runs) never holds a poll: nothing would answer it.
TEST_F(ClientRecord, APollReachingARecordThatIsGoneIsClosed) {
    const std::function<void(cometd::client&)> ends[] = {
        [](cometd::client& r) {
            std::shared_ptr<httprtsp::connection> to_close;
            const auto data = text("1");
            while (r.deliver("/x", data, to_close)) {
            }
        },
        [](cometd::client& r) { r.retire(); },
    };
    for (const auto& end : ends) {
        cometd::client record(0);
        end(record);
        bayeux_peer p(port, 500);
        record.connect(open(p), "", text(R"({"connect":1})"), false);
        EXPECT_FALSE(record.has_poll_connection());
        EXPECT_TRUE(p.closed_by_server());
    }
}

// Ages are elapsed time: a step of the system clock must neither age nor renew a client.
TEST(CometdClientClock, RecordsAgeOnTheMonotonicClock) {
    cometd::client record(0);
    const auto steady = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    EXPECT_NEAR(static_cast<double>(record.last_poll_time()), static_cast<double>(steady), 2.0);
}

}  // namespace
