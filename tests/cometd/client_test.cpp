// The client record's flushes and connection adoption, on real server-side connections.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bayeux_peer.h"
#include "common/eventually.h"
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

std::shared_ptr<const cometd::CClientMessage> publication(const std::string& channel, const cometd::shared_text& data) {
    return std::make_shared<const cometd::CClientMessage>(true, channel, data);
}

struct ClientRecord : ::testing::Test {
    httprtsp::io_service_helper pool{2};
    std::shared_ptr<connection_catcher> catcher = std::make_shared<connection_catcher>();
    std::unique_ptr<httprtsp::server> server;
    unsigned short port = 0;
    std::atomic<std::int64_t> now{500};
    std::shared_ptr<cometd::client> record = std::make_shared<cometd::client>(9, [this] { return now.load(); });
    cometd::client& c = *record;
    static constexpr std::chrono::milliseconds long_hold = 60s;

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
    std::shared_ptr<httprtsp::connection> open_websocket(bayeux_peer& p) {
        auto connection = open(p);
        connection->set_connection_mode(httprtsp::connection::websocket_mode, "/cometd");
        return connection;
    }
    // Queued under an id number of the data's own (data is a number): the id on the wire
    // tells which queued element a batch carries.
    void queue_publication(const std::string& data) { c.queue_message(publication("/x", text(data)), std::stoi(data)); }
    static std::shared_ptr<cometd::message_list> replies(std::initializer_list<const char*> texts) {
        auto list = std::make_shared<cometd::message_list>();
        for (const char* t : texts)
            list->push_back({std::make_shared<const cometd::CClientMessage>(false, std::string(), text(t))});
        return list;
    }
    std::string pub(const std::string& data) const {
        return R"({"channel":"/x","id":")" + c.id_of(std::stoi(data)) + R"(","clientId":")" + c.id() +
               R"(","data":)" + data + "}";
    }
};

TEST_F(ClientRecord, AnswerCarriesRepliesThenQueuedPublicationsWithoutAPollConnection) {
    bayeux_peer p(port, 500);
    auto connection = open(p);
    queue_publication("1");
    queue_publication("2");
    c.answer(connection, replies({R"({"r":1})"}), "", false);
    EXPECT_EQ(p.reply().body, R"([{"r":1},)" + pub("1") + "," + pub("2") + "]");
    EXPECT_FALSE(c.publications_queued()) << "written: gone from the queue";

    bayeux_peer poll(port, 500);
    c.connect(open(poll), "", replies({R"({"connect":1})"}), false, long_hold);
    queue_publication("3");
    c.answer(connection, replies({R"({"r":2})"}), "", false);
    EXPECT_EQ(p.reply().body, R"([{"r":2}])") << "the held poll carries the publication, not the answer";
    c.send_poll();
    EXPECT_EQ(poll.reply().body, R"([{"connect":1},)" + pub("3") + "]");
}

TEST_F(ClientRecord, SendPollTakesAnHttpConnectionAndKeepsAWebSocket) {
    bayeux_peer http(port, 500), ws(port, 500);
    c.connect(open(http), "cb", replies({"{}"}), false, long_hold);
    queue_publication("1");
    c.send_poll();
    EXPECT_EQ(http.reply().body, "cb([{}," + pub("1") + "])");
    EXPECT_FALSE(c.has_poll_connection());
    queue_publication("2");
    c.send_poll();
    EXPECT_TRUE(http.quiet());

    c.connect(open_websocket(ws), "ignored", replies({"{}"}), false, long_hold);
    EXPECT_EQ(ws.next_frame(), "[{}," + pub("2") + "]") << "what waited goes with the connect";
    EXPECT_TRUE(c.has_poll_connection());
    queue_publication("3");
    c.send_poll();
    EXPECT_EQ(ws.next_frame(), "[" + pub("3") + "]");
    EXPECT_TRUE(c.has_poll_connection());
}

// A publication leaves the queue only once written: a connection that is gone gives back
// what it was given, in order, leaves the record, and the next connection carries it all;
// also one the server closed meanwhile, where nothing is written and no completion comes.
TEST_F(ClientRecord, AFailedWriteGivesItsPublicationsBackInOrder) {
    for (const bool websocket : {true, false}) {
        for (const bool closed_here : {false, true}) {
            SCOPED_TRACE(std::string(websocket ? "websocket" : "long poll") +
                         (closed_here ? ", closed by the server" : ", reset by the peer"));
            bayeux_peer first(port, 500), second(port, 500);
            auto dead = websocket ? open_websocket(first) : open(first);
            c.connect(dead, "", replies({R"({"connect":1})"}), false, long_hold);
            if (closed_here)
                dead->close();
            else
                first.reset();
            queue_publication("1");
            queue_publication("2");
            c.send_poll();
            ASSERT_TRUE(test::eventually([&] { return !c.has_poll_connection() && c.publications_queued(); }))
                << "the failed connection left the record, its publications came back";
            queue_publication("3");
            c.connect(websocket ? open_websocket(second) : open(second), "", replies({R"({"connect":2})"}), false,
                      long_hold);
            const std::string got = websocket ? second.next_frame() : second.reply().body;
            EXPECT_EQ(got, R"([{"connect":2},)" + pub("1") + "," + pub("2") + "," + pub("3") + "]");
            EXPECT_FALSE(c.publications_queued());
            if (websocket) c.connect(dead, "", nullptr, true, long_hold);  // leaves the live one
        }
    }
}

// A flush larger than the socket takes at once ends when its write completes, as the peer
// reads; what was queued meanwhile waits for that and goes next, in order.
TEST_F(ClientRecord, AFlushTheSocketCannotTakeAtOnceEndsWithItsWrite) {
    bayeux_peer p(port, 500);
    c.connect(open(p), "", replies({R"({"connect":1})"}), false, long_hold);
    // Past what the socket buffers hold while the peer reads nothing.
    const std::string big = "\"" + std::string(8 * 1024 * 1024, 'x') + "\"";
    c.queue_message(publication("/x", text(big)), 1);
    c.send_poll();
    queue_publication("2");
    c.send_poll();  // no poll connection: waits
    const std::string first = p.reply().body;
    EXPECT_EQ(first.size(), big.size() + pub("1").size() - 1 + std::string(R"([{"connect":1},])").size());
    EXPECT_EQ(first.rfind(R"([{"connect":1},{"channel":"/x","id":")" + c.id_of(1) + "\"", 0), 0u);
    c.connect(open(p), "", replies({R"({"connect":2})"}), false, long_hold);
    EXPECT_EQ(p.reply().body, R"([{"connect":2},)" + pub("2") + "]");
    for (const char* n : {"3", "4"}) {
        queue_publication(n);
        c.connect(open(p), "", replies({R"({"connect":3})"}), false, long_hold);
        EXPECT_EQ(p.reply().body, R"([{"connect":3},)" + pub(n) + "]") << "later flights go on as before";
    }
}

// A new poll connection (the client reconnected) takes what waits; the one it replaces
// gets only its own replies and is closed.
TEST_F(ClientRecord, ANewPollConnectionTakesThePublications) {
    bayeux_peer old_peer(port, 500), new_peer(port, 500);
    c.connect(open(old_peer), "", replies({R"({"connect":1})"}), false, long_hold);
    std::shared_ptr<httprtsp::connection> to_close;
    c.deliver(publication("/x", text("1")), to_close);  // queued, no flush yet
    c.connect(open(new_peer), "", replies({R"({"connect":2})"}), false, long_hold);
    EXPECT_EQ(old_peer.reply().body, R"([{"connect":1}])");
    EXPECT_TRUE(old_peer.closed_by_server());
    const auto body = new_peer.reply().body;
    EXPECT_NE(body.find(R"({"connect":2})"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("data":1)"), std::string::npos) << body;
}

// A held connect is answered when its hold is up, by a timer of its own.
TEST_F(ClientRecord, AHeldConnectIsAnsweredWhenItsHoldIsUp) {
    bayeux_peer p(port, 500);
    const auto hold = 300ms;
    const auto start = std::chrono::steady_clock::now();
    c.connect(open(p), "", replies({R"({"connect":1})"}), false, hold);
    EXPECT_EQ(p.reply().body, R"([{"connect":1}])");
    const auto held = std::chrono::steady_clock::now() - start;
    EXPECT_GE(held, hold);
    EXPECT_LT(held, hold + 5s) << "a generous margin for a loaded machine";

    // A later connect is not answered by the timer of an earlier one.
    bayeux_peer second(port, 500), third(port, 500);
    c.connect(open(second), "", replies({R"({"connect":2})"}), false, 100ms);
    c.connect(open(third), "", replies({R"({"connect":3})"}), false, long_hold);
    EXPECT_EQ(second.reply().body, R"([{"connect":2}])") << "the replaced poll gets its reply";
    EXPECT_TRUE(third.quiet()) << "the third connect is held on";
}

// A flush on another thread (a write completing) that runs just as a connect has adopted its
// poll connection finds the connect already held: it goes with the next publication, not
// at once without one.
TEST_F(ClientRecord, AFlushMeetingAConnectAsItIsAdoptedLeavesItHeld) {
    bayeux_peer p(port, 500);
    int flushes = 0;
    c.set_adopted_hook([&] {
        ++flushes;
        std::thread other([&] { c.send_poll(); });
        other.join();
    });
    c.connect(open(p), "", replies({R"({"connect":1})"}), false, long_hold);
    ASSERT_EQ(flushes, 1);
    EXPECT_TRUE(c.has_poll_connection()) << "the connect was answered by the other thread's flush";
    EXPECT_TRUE(p.quiet());
    queue_publication("1");
    c.send_poll();
    EXPECT_EQ(p.reply().body, R"([{"connect":1},)" + pub("1") + "]");
}

// A service's publication to this client alone (its answer to a query) ends a held connect at
// once, as a publication to all subscribers does.
TEST_F(ClientRecord, APublicationToTheClientAloneEndsAHeldConnect) {
    bayeux_peer p(port, 5000);
    c.subscribe("/x");
    c.connect(open(p), "", replies({R"({"connect":1})"}), false, long_hold);
    c.publish("/x", text("1"));
    const std::string body = p.reply().body;  // within the peer's read time-out, not the hold's 60 s
    EXPECT_EQ(body.rfind(R"([{"connect":1},{"channel":"/x",)", 0), 0u) << body;
    EXPECT_NE(body.find(R"("clientId":")" + c.id() + R"(","data":1}])"), std::string::npos) << body;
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
        auto record = std::make_shared<cometd::client>(0);
        bayeux_peer p(port, 500);
        record->connect(open(p), "", replies({"{}"}), false, long_hold);
        const auto data = publication("/x", text("\"" + std::string(k.text_size - 2, 'x') + "\""));
        std::shared_ptr<httprtsp::connection> to_close;
        for (std::size_t i = 0; i < k.fits; ++i) ASSERT_TRUE(record->deliver(data, to_close)) << k.what << i;
        EXPECT_FALSE(record->dropped()) << k.what;
        EXPECT_FALSE(to_close);
        std::size_t more = 0;
        while (record->deliver(data, to_close) && more < 100) ++more;
        EXPECT_LT(more, 100u) << k.what;
        EXPECT_TRUE(record->dropped()) << k.what;
        ASSERT_TRUE(to_close) << "the held poll is handed back to be closed";
        to_close->close();
        EXPECT_TRUE(p.closed_by_server()) << k.what;
        EXPECT_FALSE(record->has_poll_connection());
        EXPECT_FALSE(record->publications_queued()) << "the queue went with the record";
        EXPECT_FALSE(record->queue_message(publication("/x", text("{}")), 1));
    }
}

// A publication larger than the byte limit reaches a subscriber whose queue is empty; only a
// second one behind it overflows the queue.
TEST_F(ClientRecord, OneOversizedPublicationIsTakenByAnEmptyQueue) {
    auto record = std::make_shared<cometd::client>(0);
    const auto big =
        publication("/x", text("\"" + std::string(tools::limits::cometd_client_queue_max_bytes + 16, 'x') + "\""));
    std::shared_ptr<httprtsp::connection> to_close;
    EXPECT_TRUE(record->deliver(big, to_close));
    EXPECT_FALSE(record->dropped());
    EXPECT_FALSE(record->deliver(big, to_close));
    EXPECT_TRUE(record->dropped());
}

// A connect that finds publications waiting takes them at once; one that is held carries
// its reply ahead of what comes later.
TEST_F(ClientRecord, ConnectCarriesItsRepliesThenThePublications) {
    bayeux_peer p(port, 500);
    queue_publication("1");  // queued while no poll was held
    c.connect(open(p), "", replies({R"({"connect":1})"}), false, long_hold);
    EXPECT_EQ(p.reply().body, R"([{"connect":1},)" + pub("1") + "]") << "publication waiting: answered at once";
    EXPECT_FALSE(c.has_poll_connection());

    c.connect(open(p), "", replies({R"({"connect":2})"}), false, long_hold);
    EXPECT_TRUE(c.has_poll_connection());
    EXPECT_TRUE(p.quiet()) << "nothing waiting: held";
    queue_publication("2");
    c.send_poll();
    EXPECT_EQ(p.reply().body, R"([{"connect":2},)" + pub("2") + "]");
    c.connect(open(p), "", replies({R"({"connect":3})"}), true, long_hold);
    EXPECT_EQ(p.reply().body, R"([{"connect":3}])") << "answered at once";
}

// A record that is gone (queue overflow, or removed by the handler while a request that had
// just looked it up still runs) never holds a poll: nothing would answer it.
TEST_F(ClientRecord, APollReachingARecordThatIsGoneIsClosed) {
    const std::function<void(cometd::client&)> ends[] = {
        [](cometd::client& r) {
            std::shared_ptr<httprtsp::connection> to_close;
            const auto data = publication("/x", text("1"));
            while (r.deliver(data, to_close)) {
            }
        },
        [](cometd::client& r) { r.retire(); },
    };
    for (const auto& end : ends) {
        auto record = std::make_shared<cometd::client>(0);
        end(*record);
        bayeux_peer p(port, 500);
        record->connect(open(p), "", replies({R"({"connect":1})"}), false, long_hold);
        EXPECT_FALSE(record->has_poll_connection());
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
