// The Bayeux server over real sockets on 127.0.0.1: meta channels, reply objects, poll
// timing (shortened sweep, test clock), services, publication and the carriers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "bayeux_peer.h"
#include "common/eventually.h"
#include "common/log_capture.h"
#include "cometd/handler_impl.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "httprtsp/uri.h"
#include "tools/limits.h"

namespace cometd {

// One sweep on the caller's thread, done when it returns: what the sweep thread would do
// at its next turn, without waiting for the timer.
struct sweep_access {
    static void run(handler_impl& h) { h.sweep_once(); }
};

}  // namespace cometd

namespace {

using namespace std::chrono_literals;
using test::bayeux_peer;

// Records what reaches it; optionally fails or publishes back.
class recording_service : public cometd::service {
public:
    explicit recording_service(const std::string& channel, std::string fail = "") : fail_(std::move(fail)) {
        subscribe(channel);
    }
    void handle_message(std::shared_ptr<cometd::client_interface>, const cometd::json_value& message) override {
        {
            std::lock_guard<std::mutex> l(m_);
            seen_.push_back(rapidjson::ConstValueRef(message).ToString());
        }
        if (on_message) on_message();
        if (!fail_.empty()) throw std::runtime_error(fail_);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> l(m_);
        return seen_;
    }
    std::function<void()> on_message;

private:
    std::string fail_;
    std::mutex m_;
    std::vector<std::string> seen_;
};

std::shared_ptr<const cometd::json_document> doc(const char* json) {
    auto d = std::make_shared<cometd::json_document>(0x1);
    d->Parse(json);
    return d;
}

struct Bayeux : ::testing::Test {
    // Shared with the handler's clock: its sweep thread may hold the handler, and read the
    // clock, after the fixture has gone.
    std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(1000000);
    std::atomic<std::int64_t>& now = *clock;
    httprtsp::io_service_helper pool{2};
    std::shared_ptr<httprtsp::request_handler> router = std::make_shared<httprtsp::request_handler>();
    std::shared_ptr<cometd::handler_impl> handler;
    std::unique_ptr<httprtsp::server> server;
    unsigned short port = 0;
    static constexpr auto sweep = 100ms;
    std::size_t max_clients = tools::limits::cometd_max_clients;
    // Long enough that no test sees a held poll end by time unless it asks for that.
    std::chrono::milliseconds poll_hold = 60s;

    void SetUp() override {
        cometd::handler_impl::timing t;
        t.sweep_interval = sweep;
        t.clock = [c = clock] { return c->load(); };
        t.max_clients = max_clients;
        t.poll_hold = poll_hold;
        handler = std::make_shared<cometd::handler_impl>(t);
        router->add_handler("/cometd", handler);
        server = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, pool.io_service_, 5);
        port = server->local_endpoint().port();
    }
    void TearDown() override {
        server->stop();
        router->remove_handler("/cometd");
    }
    // Every record is looked at once with the test clock as it is now.
    void sweep_now() { cometd::sweep_access::run(*handler); }
    // The server has handled the client's connect and holds it as the poll.
    bool holds_poll(const std::string& id) {
        return test::eventually([&] {
            auto c = handler->client(id);
            return c && c->has_poll_connection();
        });
    }
    // The server has adopted a poll of the client at the test clock's time t. A WebSocket
    // stays the poll connection, so only the poll time tells its next connect apart: the
    // test moves the clock on before sending it.
    bool polled_at(const std::string& id, std::int64_t t) {
        return test::eventually([&] {
            auto c = handler->client(id);
            return c && c->last_poll_time() == t;
        });
    }

    // Handshakes on peer and returns the new client's id.
    std::string handshake(bayeux_peer& p) {
        p.post("/cometd/handshake", R"([{"channel":"/meta/handshake","id":"1"}])");
        auto a = p.reply();
        std::smatch m;
        if (!std::regex_search(a.body, m, std::regex(R"re("clientId":"(0x[0-9a-f]+-\d+)")re"))) return "";
        return m[1];
    }
    // The error text of a refused handshake; empty when it succeeded.
    std::string handshake_error(bayeux_peer& p) {
        p.post("/cometd/handshake", R"([{"channel":"/meta/handshake"}])");
        auto a = p.reply();
        std::smatch m;
        return std::regex_search(a.body, m, std::regex(R"re("error":"([^"]*)")re")) ? m[1].str() : std::string();
    }
    static std::string msg(const std::string& channel, const std::string& client, const std::string& rest = "") {
        return R"({"channel":")" + channel + R"(","clientId":")" + client + "\"" + rest + "}";
    }
};

TEST_F(Bayeux, UndecodableRequestsGet400) {
    struct {
        const char* what;
        std::function<void(bayeux_peer&)> send;
    } cases[] = {
        {"empty array", [](bayeux_peer& p) { p.post("/cometd", "[]"); }},
        {"object", [](bayeux_peer& p) { p.post("/cometd", R"({"channel":"/meta/handshake"})"); }},
        {"not JSON", [](bayeux_peer& p) { p.post("/cometd", "[{"); }},
        {"text/plain", [](bayeux_peer& p) { p.post("/cometd", R"([{"channel":"/meta/handshake"}])", "text/plain"); }},
        {"query without message", [](bayeux_peer& p) { p.get("/cometd?jsonp=cb"); }},
        {"short form body", [](bayeux_peer& p) { p.post("/cometd", "a=1", "application/x-www-form-urlencoded"); }},
        {"no body", [](bayeux_peer& p) { p.get("/cometd"); }},
        {"no channel", [](bayeux_peer& p) { p.post("/cometd", R"([{"id":"1"},{"channel":5},7])"); }},
    };
    for (const auto& c : cases) {
        bayeux_peer p(port);
        c.send(p);
        auto a = p.reply();
        EXPECT_EQ(a.status, 400) << c.what;
        EXPECT_EQ(a.body, "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>")
            << c.what;
    }
    EXPECT_EQ(handler->client_count(), 0u);
}

// The endpoint is /cometd and the paths below it; a path that only begins with the same
// letters is not the endpoint (404, nothing made), whatever it carries, an upgrade included.
TEST_F(Bayeux, OnlyTheEndpointAndPathsBelowItAnswer) {
    const std::string handshake_body = R"([{"channel":"/meta/handshake","id":"1","version":"1.0"}])";
    struct {
        const char* path;
        int status;
    } posts[] = {
        {"/cometdd", 404},          {"/cometdXYZ", 404},         {"/cometd.json", 404},
        {"/cometd%64", 404},        {"/cometd", 200},            {"/cometd/", 200},
        {"/cometd/handshake", 200}, {"/cometd/anything/else", 200},
    };
    std::size_t made = 0;
    for (const auto& c : posts) {
        bayeux_peer p(port);
        p.post(c.path, handshake_body);
        auto a = p.reply();
        EXPECT_EQ(a.status, c.status) << c.path;
        if (c.status == 200) {
            ++made;
            EXPECT_NE(a.body.find(R"("successful":true)"), std::string::npos) << c.path << ": " << a.body;
        }
        EXPECT_EQ(handler->client_count(), made) << c.path;
    }
    for (const char* path : {"/cometdhandshake", "/cometdX"}) {
        bayeux_peer p(port);
        p.upgrade(path);
        auto a = p.reply();
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.head.find("sec-websocket-accept"), std::string::npos) << path;
    }
    EXPECT_EQ(handler->client_count(), made);
}

TEST_F(Bayeux, HandshakeReply) {
    bayeux_peer p(port);
    // A "clientId" in the handshake is not echoed: the reply names the new client once.
    p.post("/cometd/handshake", R"([{"channel":"/meta/handshake","id":7,"clientId":"old","version":"1.0"}])",
           "application/json;charset=UTF8");
    auto a = p.reply();
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.has("content-type: application/json; charset=utf-8")) << a.head;
    EXPECT_TRUE(a.has("access-control-allow-origin: *"));
    EXPECT_TRUE(a.has("connection: Keep-Alive"));
    EXPECT_TRUE(std::regex_match(
        a.body, std::regex(R"(\[\{"id":7,"channel":"/meta/handshake","successful":true,"clientId":"0x[0-9a-f]+-\d+",)"
                           R"("minimumVersion":"0.9","version":"1.0",)"
                           R"("supportedConnectionTypes":\["long-polling","callback-polling","websocket"\],)"
                           R"("advice":\{"reconnect":"retry","interval":10,"timeout":5000\}\}\])")))
        << a.body;
    EXPECT_EQ(handler->client_count(), 1u);
}

// The advice on the answer to a poll the server held: come back at once.
const std::string come_back_at_once = R"("advice":{"reconnect":"retry","interval":0,"timeout":5000})";

TEST_F(Bayeux, ConnectIsAnsweredAtOnceOrHeld) {
    bayeux_peer p(port, 1000);
    const std::string id = handshake(p);
    const std::string connect = "[" + msg("/meta/connect", id, R"(,"id":"2")") + "]";
    const std::string answer = R"([{"id":"2","clientId":")" + id + R"(","channel":"/meta/connect","successful":true}])";
    p.post("/cometd/connect", connect);
    EXPECT_EQ(p.reply().body, answer) << "no subscription: at once";

    p.post("/cometd", "[" + msg("/meta/subscribe", id, R"(,"subscription":"/x/**")") + "]");
    EXPECT_EQ(p.reply().status, 200);
    for (const char* timeout : {"0", "null", "0.0"}) {
        p.post("/cometd/connect", "[" + msg("/meta/connect", id, R"(,"id":"2","advice":{"timeout":)" + std::string(timeout) + "}") + "]");
        EXPECT_EQ(p.reply().body, answer) << timeout;
    }

    p.post("/cometd/connect", connect);
    ASSERT_TRUE(holds_poll(id)) << "the connect held as the poll";
    handler->publish("/x/y", doc(R"({"v":1})"), true);
    auto a = p.reply();
    EXPECT_TRUE(std::regex_match(a.body, std::regex(R"(\[\{"id":"2",.*"successful":true(,"advice":\{[^}]*\})?\},)"
                                                    R"(\{"channel":"/x/y","id":"0x[0-9a-f]+-\d+","clientId":")" +
                                                    id + R"(","data":\{"v":1\}\}\])")))
        << a.body;
}

struct BayeuxShortHold : Bayeux {
    BayeuxShortHold() { poll_hold = 400ms; }
};

// A held connect is answered when its hold is up, with nothing else to wake it.
TEST_F(BayeuxShortHold, HeldConnectIsAnsweredWhenItsHoldIsUp) {
    bayeux_peer p(port, 100);
    const std::string id = handshake(p);
    p.post("/cometd", "[" + msg("/meta/subscribe", id, R"(,"subscription":"/x/**")") + "]");
    ASSERT_EQ(p.reply().status, 200);
    const auto start = std::chrono::steady_clock::now();
    p.post("/cometd/connect", "[" + msg("/meta/connect", id, R"(,"id":"2")") + "]");
    EXPECT_TRUE(p.quiet()) << "held";
    EXPECT_EQ(p.reply().body,
              R"([{"id":"2","clientId":")" + id + R"(","channel":"/meta/connect","successful":true,)" + come_back_at_once + "}]");
    const auto held = std::chrono::steady_clock::now() - start;
    EXPECT_GE(held, poll_hold);
    EXPECT_LT(held, poll_hold + 5s) << "a generous margin for a loaded machine";
}

// One timer serves a record's holds: a connect answered early by a publication leaves its
// wait running, and the next connect is still held for its own whole hold, not until the
// earlier one's end.
TEST_F(BayeuxShortHold, EachHeldConnectIsHeldForItsOwnHold) {
    bayeux_peer p(port, 100);
    const std::string id = handshake(p);
    p.post("/cometd", "[" + msg("/meta/subscribe", id, R"(,"subscription":"/x/**")") + "]");
    ASSERT_EQ(p.reply().status, 200);
    for (int round = 0; round < 3; ++round) {
        p.post("/cometd/connect", "[" + msg("/meta/connect", id, R"(,"id":"2")") + "]");
        ASSERT_TRUE(holds_poll(id)) << round;
        handler->publish("/x/y", doc(std::to_string(round).c_str()), true);
        EXPECT_NE(p.reply().body.find(R"("data":)" + std::to_string(round)), std::string::npos) << round;
        std::this_thread::sleep_for(poll_hold / 4);  // the next hold ends past the first one's
    }
    const auto start = std::chrono::steady_clock::now();
    p.post("/cometd/connect", "[" + msg("/meta/connect", id, R"(,"id":"3")") + "]");
    EXPECT_NE(p.reply().body.find(R"("id":"3")"), std::string::npos);
    EXPECT_GE(std::chrono::steady_clock::now() - start, poll_hold);
}

// What one request publishes to a subscriber whose poll is held goes in one answer: the
// poll is answered once the request's turn is over, not at the first publication.
TEST_F(Bayeux, WhatOneRequestPublishesReachesAHeldPollInOneAnswer) {
    class echo : public cometd::service {
    public:
        explicit echo(cometd::handler& h) : h_(h) { subscribe("/service/echo"); }
        void handle_message(std::shared_ptr<cometd::client_interface>, const cometd::json_value& m) override {
            h_.publish_copy("/echo", m.FindMember("data")->value, true);
        }

    private:
        cometd::handler& h_;
    };
    handler->add(std::make_shared<echo>(*handler));
    bayeux_peer subscriber(port, 500), publisher(port, 500);
    const std::string sid = handshake(subscriber), pid = handshake(publisher);
    subscriber.post("/cometd", "[" + msg("/meta/subscribe", sid, R"(,"subscription":"/echo")") + "]");
    ASSERT_EQ(subscriber.reply().status, 200);
    subscriber.post("/cometd/connect", "[" + msg("/meta/connect", sid) + "]");
    ASSERT_TRUE(holds_poll(sid));
    std::string batch = "[";
    for (int i = 1; i <= 3; ++i)
        batch += (i > 1 ? "," : "") + msg("/service/echo", pid, R"(,"data":)" + std::to_string(i));
    publisher.post("/cometd", batch + "]");
    EXPECT_EQ(publisher.reply().status, 200);
    const std::string body = subscriber.reply().body;
    EXPECT_TRUE(std::regex_match(body, std::regex(R"(\[\{"clientId":"[^"]+","channel":"/meta/connect","successful":true[^\]]*\},)"
                                                  R"(\{"channel":"/echo",[^}]*"data":1\},)"
                                                  R"(\{"channel":"/echo",[^}]*"data":2\},)"
                                                  R"(\{"channel":"/echo",[^}]*"data":3\}\])")))
        << body;
    EXPECT_TRUE(subscriber.quiet()) << "one answer";
}

// Every request gets exactly one answer holding all its replies, whichever clients its
// messages name and whether its connect is answered at once or held.
TEST_F(Bayeux, OneRequestGetsOneAnswerWithAllItsReplies) {
    bayeux_peer p(port, 500);
    const std::string id = handshake(p), other = handshake(p);
    p.post("/cometd", "[" + msg("/meta/connect", id) + "," + msg("/meta/subscribe", id, R"(,"subscription":"/a")") + "]");
    EXPECT_EQ(p.reply().body, R"([{"clientId":")" + id + R"(","channel":"/meta/subscribe","successful":true},)" +
                                  R"({"clientId":")" + id + R"(","channel":"/meta/connect","successful":true}])");
    EXPECT_TRUE(p.quiet()) << "one answer";
    EXPECT_TRUE(handler->client(id)->subscribed("/a"));

    // Two clients in one request, one of them holding its connect: one answer, when the
    // publication comes.
    p.post("/cometd", "[" + msg("/meta/subscribe", other, R"(,"subscription":"/b")") + "," + msg("/meta/connect", id) +
                          "]");
    EXPECT_TRUE(p.quiet()) << "held with the connect";
    handler->publish("/a", doc("7"), true);
    const auto body = p.reply().body;
    EXPECT_NE(body.find(R"("clientId":")" + other + R"(","channel":"/meta/subscribe","successful":true)"),
              std::string::npos) << body;
    EXPECT_NE(body.find(R"("channel":"/meta/connect")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("data":7)"), std::string::npos) << body;
    EXPECT_TRUE(p.quiet()) << "one answer";

    // k handshakes, past the per-request cap too.
    std::string batch = "[";
    for (int i = 0; i < 6; ++i) batch += std::string(i ? "," : "") + R"({"channel":"/meta/handshake","id":")" + std::to_string(i) + "\"}";
    batch += "]";
    p.post("/cometd", batch);
    const auto a = p.reply();
    EXPECT_EQ(a.status, 200);
    std::size_t made = 0, refused = 0;
    for (std::size_t at = 0; (at = a.body.find(R"("channel":"/meta/handshake")", at)) != std::string::npos; ++at) {
        const std::size_t end = a.body.find('}', at);
        ++(a.body.substr(at, end - at).find(R"("successful":true)") != std::string::npos ? made : refused);
    }
    EXPECT_EQ(made, tools::limits::cometd_max_handshakes_per_request) << a.body;
    EXPECT_EQ(refused, 6 - tools::limits::cometd_max_handshakes_per_request) << a.body;
    EXPECT_NE(a.body.find("429::Too many handshakes"), std::string::npos);
    EXPECT_TRUE(p.quiet()) << "one answer";
}

TEST_F(Bayeux, UnknownClientGets402AndTheRestIsDropped) {
    bayeux_peer p(port);
    p.post("/cometd", R"([{"channel":"/meta/connect","clientId":"nobody","id":"5"},{"channel":"/meta/handshake"}])");
    auto a = p.reply();
    EXPECT_EQ(a.body, R"([{"id":"5","clientId":"nobody","channel":"/meta/connect","successful":false,)"
                      R"("error":"402::Unknown client","advice":{"reconnect":"handshake","interval":500}}])");
    EXPECT_EQ(handler->client_count(), 0u);

    bayeux_peer ws(port);
    ws.upgrade("/cometd/connect");
    EXPECT_EQ(ws.reply().status, 101);
    EXPECT_EQ(ws.next_frame(), R"([{"channel":"/meta/connect","successful":false,)"
                               R"("error":"402::Unknown client","advice":{"reconnect":"handshake","interval":500}}])");
}

TEST_F(Bayeux, UnknownMetaChannelGets404ThenClose) {
    bayeux_peer p(port);
    const std::string id = handshake(p);
    p.post("/cometd", "[" + msg("/meta/foo", id) + "," + msg("/meta/subscribe", id, R"(,"subscription":"/a")") + "]");
    EXPECT_EQ(p.reply().body, R"([{"clientId":")" + id +
                                  R"(","channel":"/meta/foo","successful":false,"error":"404:/meta/foo:Unknown channel."}])");
    EXPECT_TRUE(p.closed_by_server());
    EXPECT_FALSE(handler->client(id)->subscribed("/a"));
}

TEST_F(Bayeux, DeliveryToServices) {
    auto first = std::make_shared<recording_service>("/service/**", "first failed");
    auto second = std::make_shared<recording_service>("/service/x", "second failed");
    auto third = std::make_shared<recording_service>("/service/x");
    bayeux_peer p(port);
    const std::string id = handshake(p);
    p.post("/cometd", "[" + msg("/service/x", id, R"(,"data":{"a":1})") + "]");
    EXPECT_EQ(p.reply().body, R"([{"clientId":")" + id +
                                  R"(","channel":"/service/x","successful":false,"error":"404::unknown channel"}])")
        << "no service subscribed";

    handler->add(first);
    handler->add(second);
    handler->add(third);
    p.post("/cometd", "[" + msg("/service/x", id, R"(,"data":{"a":1})") + "]");
    EXPECT_EQ(p.reply().body,
              R"([{"clientId":")" + id + R"(","channel":"/service/x","successful":false,"error":"second failed"}])");
    const std::string whole = msg("/service/x", id, R"(,"data":{"a":1})");
    EXPECT_EQ(third->seen(), std::vector<std::string>{whole});
    EXPECT_EQ(first->seen(), std::vector<std::string>{whole});

    handler->remove(second);
    handler->remove(first);
    p.post("/cometd", "[" + msg("/service/x", id) + "]");
    EXPECT_EQ(p.reply().body, R"([{"clientId":")" + id + R"(","channel":"/service/x","successful":true}])");
    EXPECT_EQ(first->seen().size(), 1u);
}

// A client's publication is acknowledged only when a service takes it: a service channel
// that none serves is unknown, and a broadcast channel is the server's alone to publish on.
TEST_F(Bayeux, PublicationsNoServiceTakesAreRefused) {
    auto svc = std::make_shared<recording_service>("/service/x");
    auto wide = std::make_shared<recording_service>("/open/*");
    handler->add(svc);
    handler->add(wide);
    struct row {
        const char* channel;
        const char* outcome;  // what follows "successful":
    };
    const row rows[] = {
        {"/service/x", "true"},
        {"/open/door", "true"},
        {"/service/nosuch", R"(false,"error":"404::unknown channel")"},
        {"/service/x/y", R"(false,"error":"404::unknown channel")"},
        {"/ravenna/settings", R"(false,"error":"403::publish denied")"},
        {"/ravenna/status", R"(false,"error":"403::publish denied")"},
        {"/open/door/deeper", R"(false,"error":"403::publish denied")"},
    };
    bayeux_peer p(port);
    const std::string id = handshake(p);
    for (const auto& r : rows) {
        p.post("/cometd", "[" + msg(r.channel, id, R"(,"id":"7","data":{"a":1})") + "]");
        EXPECT_EQ(p.reply().body, R"([{"id":"7","clientId":")" + id + R"(","channel":")" + r.channel +
                                      R"(","successful":)" + r.outcome + "}]")
            << r.channel;
    }
    EXPECT_EQ(svc->seen().size(), 1u);
    EXPECT_EQ(wide->seen().size(), 1u);
}

// Meta and service channels deliver nothing to subscribers: subscribing to them, by name or
// by pattern, is refused and changes nothing; broadcast channels and patterns are taken.
TEST_F(Bayeux, SubscriptionsToMetaAndServiceChannelsAreRefused) {
    handler->add(std::make_shared<recording_service>("/service/x"));
    struct row {
        const char* subscription;
        bool taken;
    };
    const row rows[] = {
        {"/meta/**", false},        {"/meta/*", false},    {"/meta/connect", false}, {"/meta/nosuch", false},
        {"/service/**", false},     {"/service/*", false}, {"/service/x", false},    {"/service/nosuch/a", false},
        {"/ravenna/settings", true}, {"/ravenna/**", true}, {"/**", true},            {"/metadata", true},
    };
    bayeux_peer p(port);
    const std::string id = handshake(p);
    for (const auto& r : rows) {
        p.post("/cometd", "[" + msg("/meta/subscribe", id, std::string(R"(,"subscription":")") + r.subscription + "\"") +
                              "]");
        const std::string outcome =
            r.taken ? "true" : std::string(R"(false,"error":"403:)") + r.subscription + R"(:Subscription denied")";
        EXPECT_EQ(p.reply().body, R"([{"clientId":")" + id + R"(","channel":"/meta/subscribe","successful":)" +
                                      outcome + "}]")
            << r.subscription;
        EXPECT_EQ(handler->client(id)->subscribed_exactly(r.subscription), r.taken) << r.subscription;
    }
}

TEST_F(Bayeux, PublishLeavesOutOnlyTheSenderOfTheMessageBeingHandled) {
    auto svc = std::make_shared<recording_service>("/service/echo");
    svc->on_message = [this] { handler->publish("/out", doc("1"), false); };
    handler->add(svc);
    bayeux_peer a(port, 1000), b(port, 1000);
    const std::string ida = handshake(a), idb = handshake(b);
    for (auto* p : {&a, &b}) {
        const std::string& id = p == &a ? ida : idb;
        p->post("/cometd", "[" + msg("/meta/subscribe", id, R"(,"subscription":"/out")") + "]");
        EXPECT_EQ(p->reply().status, 200);
    }
    a.post("/cometd", "[" + msg("/service/echo", ida) + "]");
    EXPECT_EQ(a.reply().status, 200);
    // b's next poll carries the publication at once; a's is held (nothing for it).
    b.post("/cometd/connect", "[" + msg("/meta/connect", idb, R"(,"advice":{"timeout":5000})") + "]");
    EXPECT_NE(b.reply().body.find(R"("channel":"/out")"), std::string::npos);
    a.post("/cometd/connect", "[" + msg("/meta/connect", ida, R"(,"advice":{"timeout":5000})") + "]");
    ASSERT_TRUE(holds_poll(ida)) << "a's connect held as the poll";
    sweep_now();
    EXPECT_TRUE(a.quiet());

    handler->publish("/out", doc("2"), false);  // not inside a delivery: everyone
    EXPECT_NE(a.reply().body.find(R"("data":2)"), std::string::npos);
}

TEST_F(Bayeux, StaleClientsAreDroppedAfterMoreThan120s) {
    bayeux_peer p(port);
    const std::string id = handshake(p);
    p.post("/cometd/connect", "[" + msg("/meta/connect", id) + "]");
    ASSERT_NE(p.reply().body.find(R"("successful":true)"), std::string::npos);
    now += 120;
    sweep_now();
    EXPECT_TRUE(handler->client(id));
    now += 1;
    sweep_now();
    EXPECT_FALSE(handler->client(id));
    p.post("/cometd", "[" + msg("/meta/subscribe", id, R"(,"subscription":"/a")") + "]");
    EXPECT_NE(p.reply().body.find("402::Unknown client"), std::string::npos);
}

// Each record a batch makes is answered and releases the connection, so the rule for
// records that never connected applies to it while the peer keeps the connection open (a
// record holding it would live as long as the connection).
TEST_F(Bayeux, RecordsMadeByABatchFollowTheStaleRule) {
    bayeux_peer p(port);
    p.post("/cometd", R"([{"channel":"/meta/handshake"},{"channel":"/meta/handshake"},{"channel":"/meta/handshake"},)"
                      R"({"channel":"/meta/connect","clientId":"nobody"}])");
    std::set<std::string> ids;
    const auto a = p.reply();
    const std::regex id_pattern(R"re("clientId":"(0x[0-9a-f]+-\d+)")re");
    for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), id_pattern); it != std::sregex_iterator(); ++it)
        ids.insert((*it)[1]);
    EXPECT_EQ(ids.size(), 3u) << a.body;
    EXPECT_NE(a.body.find("402::Unknown client"), std::string::npos);
    ASSERT_EQ(handler->client_count(), 3u);
    now += tools::limits::cometd_unconnected_expiry_seconds;
    sweep_now();
    EXPECT_EQ(handler->client_count(), 3u);
    now += 1;
    sweep_now();
    EXPECT_EQ(handler->client_count(), 0u) << "dropped although their connection is still open";
}

// A connection that keeps the bodies it is given instead of writing them.
class capture_connection : public httprtsp::connection {
public:
    using httprtsp::connection::connection;
    void send_message(std::shared_ptr<const httprtsp::message> msg) override {
        if (msg->body) bodies.emplace_back(msg->body->begin(), msg->body->end());
    }
    bool send_message_at_once(std::shared_ptr<const httprtsp::message> msg,
                              const std::function<std::function<void()>()>&) override {
        send_message(std::move(msg));
        return true;
    }
    std::vector<std::string> bodies;
};

// A connection holds its request handler, so a record's connection (here its held poll)
// can hold the last reference to the handler, which then ends on the sweep thread that
// drops the record.
TEST(BayeuxLifetime, HandlerEndsOnItsOwnSweepThread) {
    httprtsp::io_service_helper pool(1);
    auto now = std::make_shared<std::atomic<std::int64_t>>(1000);
    cometd::handler_impl::timing t;
    t.sweep_interval = 50ms;
    t.clock = [now] { return now->load(); };
    auto handler = std::make_shared<cometd::handler_impl>(t);
    std::weak_ptr<cometd::handler_impl> weak = handler;
    {
        auto connection = std::make_shared<capture_connection>(0, pool.io_service_, handler);
        auto post = [&](const std::string& body) {
            auto r = std::make_shared<httprtsp::request>("POST", "/cometd", "HTTP/1.1");
            r->add_header("Content-Type", "application/json");
            r->content(body);
            handler->handle_request(connection, r);
        };
        post(R"([{"channel":"/meta/handshake"}])");
        std::smatch m;
        ASSERT_EQ(connection->bodies.size(), 1u);
        ASSERT_TRUE(std::regex_search(connection->bodies[0], m, std::regex(R"re("clientId":"([^"]+)")re")));
        const std::string id = m[1];
        post(R"([{"channel":"/meta/subscribe","clientId":")" + id + R"(","subscription":"/x"},)"
             R"({"channel":"/meta/connect","clientId":")" + id + R"("}])");
        ASSERT_TRUE(handler->client(id)->has_poll_connection());
    }
    handler.reset();
    EXPECT_FALSE(weak.expired()) << "kept by its record's connection";
    *now += 121;
    for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(weak.expired());
}

// The sweep thread keeps a weak reference to its handler: it starts once the handler is
// made and owned, with the first request, never inside the constructor.
TEST(BayeuxLifetime, SweepThreadStartsWithTheFirstRequest) {
    auto threads = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    httprtsp::io_service_helper pool(1);
    const std::size_t before = threads();
    auto handler = std::make_shared<cometd::handler_impl>();
    EXPECT_EQ(threads(), before);
    auto connection = std::make_shared<httprtsp::connection>(0, pool.io_service_, handler);  // never opened
    auto r = std::make_shared<httprtsp::request>("POST", "/cometd", "HTTP/1.1");
    r->add_header("Content-Type", "application/json");
    r->content(R"([{"channel":"/meta/handshake"}])");
    handler->handle_request(connection, r);
    handler->handle_request(connection, r);
    EXPECT_EQ(threads(), before + 1);
    connection.reset();
    handler.reset();
    // The handler joined its sweep thread; the kernel lists a joined thread in the task
    // folder until it has finished exiting, which a loaded machine can make visible.
    EXPECT_TRUE(test::eventually([&] { return threads() == before; })) << "the sweep thread's end: " << threads();
}

TEST_F(Bayeux, DisconnectIsAnsweredThenTheIdIsUnknown) {
    bayeux_peer p(port);
    const std::string id = handshake(p);
    p.post("/cometd/disconnect", "[" + msg("/meta/disconnect", id) + "]");
    EXPECT_EQ(p.reply().body, R"([{"clientId":")" + id + R"(","channel":"/meta/disconnect","successful":true}])");
    p.post("/cometd", "[" + msg("/meta/connect", id) + "]");
    EXPECT_NE(p.reply().body.find("402::Unknown client"), std::string::npos);
}

// A peer's malformed subscription is a Bayeux error, not a server failure.
TEST_F(Bayeux, SubscribeWithoutATextSubscriptionFails) {
    bayeux_peer p(port);
    const std::string id = handshake(p);
    for (const char* channel : {"/meta/subscribe", "/meta/unsubscribe"}) {
        for (const char* rest : {"", R"(,"subscription":["/a","/b"])", R"(,"subscription":7)", R"(,"subscription":null)"}) {
            p.post("/cometd", "[" + msg(channel, id, std::string(R"(,"id":"3")") + rest) + "]");
            auto a = p.reply();
            EXPECT_EQ(a.status, 200) << channel << rest;
            EXPECT_EQ(a.body, R"([{"id":"3","clientId":")" + id + R"(","channel":")" + channel +
                                  R"(","successful":false,"error":"400::Subscription must be one channel"}])")
                << channel << rest;
        }
    }
    p.post("/cometd", "[" + msg("/meta/subscribe", id, R"(,"subscription":"/a")") + "]");
    EXPECT_NE(p.reply().body.find(R"("successful":true)"), std::string::npos);
    EXPECT_TRUE(handler->client(id)->subscribed("/a"));
}

TEST_F(Bayeux, UpgradeWithAVersionThatIsNoNumberGets400) {
    for (const char* version : {"abc", "99999999999999999999", ""}) {
        bayeux_peer p(port);
        p.get_with("/cometd/handshake",
                   "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: " + std::string(version) + "\r\n");
        EXPECT_EQ(p.reply().status, 400) << version;
    }
    EXPECT_EQ(handler->client_count(), 0u);
}

TEST_F(Bayeux, TooManyMessagesInOneRequestGet400) {
    std::string batch = "[";
    for (std::size_t i = 0; i <= tools::limits::cometd_max_messages_per_request; ++i)
        batch += std::string(i ? "," : "") + R"({"channel":"/meta/handshake"})";
    batch += "]";
    bayeux_peer p(port);
    p.post("/cometd", batch);
    EXPECT_EQ(p.reply().status, 400);
    EXPECT_EQ(handler->client_count(), 0u);

    // Up to the limit, a batch is served.
    bayeux_peer q(port);
    const std::string id = handshake(q);
    std::string most = "[";
    for (std::size_t i = 0; i < tools::limits::cometd_max_messages_per_request; ++i)
        most += std::string(i ? "," : "") + msg("/service/x", id);
    most += "]";
    q.post("/cometd", most);
    auto a = q.reply();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(std::count(a.body.begin(), a.body.end(), '{'), static_cast<long>(tools::limits::cometd_max_messages_per_request));
}

// Elements without a channel are skipped with one log record per request, not one each.
TEST_F(Bayeux, SkippedMessagesAreLoggedOncePerRequest) {
    test::syslog_capture logs;
    bayeux_peer p(port);
    const std::string id = handshake(p);
    p.post("/cometd", "[1,1,{},\"x\"," + msg("/service/x", id) + ",1]");
    EXPECT_EQ(p.reply().status, 200);
    std::vector<std::string> skipped;
    for (const auto& r : logs.take())
        if (r.text.find("skipped") != std::string::npos) skipped.push_back(r.text);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find("skipped 5 "), std::string::npos) << skipped[0];
}

TEST_F(Bayeux, SubscriptionsPerClientAreCapped) {
    bayeux_peer p(port);
    const std::string id = handshake(p);
    std::string batch = "[";
    for (std::size_t i = 0; i < tools::limits::cometd_max_subscriptions_per_client; ++i)
        batch += std::string(i ? "," : "") + msg("/meta/subscribe", id, R"(,"subscription":"/c/)" + std::to_string(i) + "\"");
    batch += "]";
    p.post("/cometd", batch);
    auto a = p.reply();
    EXPECT_EQ(a.body.find(R"("successful":false)"), std::string::npos) << a.body.substr(0, 300);
    p.post("/cometd", "[" + msg("/meta/subscribe", id, R"(,"subscription":"/one/more")") + "," +
                          msg("/meta/subscribe", id, R"(,"subscription":"/c/0")") + "]");
    EXPECT_EQ(p.reply().body, R"([{"clientId":")" + id + R"(","channel":"/meta/subscribe","successful":false,)"
                                  R"("error":"403:/one/more:Too many subscriptions"},)"
                                  R"({"clientId":")" + id + R"(","channel":"/meta/subscribe","successful":true}])");
    EXPECT_FALSE(handler->client(id)->subscribed("/one/more"));
    p.post("/cometd", "[" + msg("/meta/unsubscribe", id, R"(,"subscription":"/c/0")") + "," +
                          msg("/meta/subscribe", id, R"(,"subscription":"/one/more")") + "]");
    EXPECT_EQ(p.reply().body.find(R"("successful":false)"), std::string::npos);
    EXPECT_TRUE(handler->client(id)->subscribed("/one/more"));
}

// Channel texts are peer input kept as long as the client lives: only names of the Bayeux
// grammar within the length limit are taken, and a refusal does not echo the text.
TEST_F(Bayeux, ChannelsFollowTheBayeuxGrammarWithinALengthLimit) {
    bayeux_peer p(port);
    const std::string id = handshake(p);
    const std::size_t max = tools::limits::cometd_channel_max;
    const std::string longest = "/" + std::string(max - 1, 'x');
    struct {
        std::string channel;
        bool subscribes, publishes;
    } cases[] = {
        {"/a", true, true},
        {"/a/b-c_d!e~f(g)h$i@J9", true, true},
        {"/a/*", true, false},
        {"/a/**", true, false},
        {"/**", true, false},
        {"/*", true, false},
        {longest, true, true},
        {longest + "x", false, false},
        {"/" + std::string(1 << 16, 'x'), false, false},
        {"", false, false},
        {"/", false, false},
        {"a/b", false, false},
        {"/a//b", false, false},
        {"/a/", false, false},
        {"/a b", false, false},
        {"/a.b", false, false},
        {"/a*", false, false},
        {"/a/***", false, false},
        {"/a/**/b", false, false},
        {"/a/\\u00e9", false, false},
        {"/a\\u0000", false, false},
    };
    for (const auto& c : cases) {
        const std::string shown = c.channel.substr(0, 40);
        p.post("/cometd", "[" + msg("/meta/subscribe", id, R"(,"subscription":")" + c.channel + "\"") + "]");
        auto a = p.reply();
        ASSERT_EQ(a.status, 200) << shown;
        EXPECT_LT(a.body.size(), 2 * max) << shown;
        if (c.subscribes) {
            EXPECT_NE(a.body.find(R"("successful":true)"), std::string::npos) << shown << a.body;
        } else {
            EXPECT_NE(a.body.find(R"("successful":false,"error":"400::Invalid channel")"), std::string::npos)
                << shown << a.body.substr(0, 300);
        }
        p.post("/cometd", "[" + msg(c.channel, id, R"(,"data":{})") + "]");
        a = p.reply();
        ASSERT_EQ(a.status, 200) << shown;
        EXPECT_LT(a.body.size(), 2 * max) << shown;
        // A valid channel that no service takes is the server's to publish on.
        EXPECT_NE(a.body.find(c.publishes ? R"("successful":false,"error":"403::publish denied")"
                                          : R"("successful":false,"error":"400::Invalid channel")"),
                  std::string::npos)
            << shown << a.body.substr(0, 300);
    }
    auto c = handler->client(id);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->subscription_count(), 7u);
    EXPECT_LE(c->subscription_bytes(), 6 * 32 + max);
}

TEST_F(Bayeux, TheSubscriptionsOfOneClientHaveAByteBudget) {
    bayeux_peer p(port), q(port);
    const std::string id = handshake(p), other = handshake(q);
    const std::size_t size = tools::limits::cometd_channel_max;
    const std::size_t fit = tools::limits::cometd_max_subscription_bytes_per_client / size;
    ASSERT_LT(fit, tools::limits::cometd_max_subscriptions_per_client);
    auto channel = [&](std::size_t i) {
        const std::string n = std::to_string(10000 + i);
        return "/" + std::string(size - 2 - n.size(), 's') + "/" + n;
    };
    auto subscribe = [&](bayeux_peer& peer, const std::string& client, const std::string& ch) {
        peer.post("/cometd", "[" + msg("/meta/subscribe", client, R"(,"subscription":")" + ch + "\"") + "]");
        return peer.reply().body.find(R"("successful":true)") != std::string::npos;
    };
    for (std::size_t i = 0; i < fit; ++i) ASSERT_TRUE(subscribe(p, id, channel(i))) << i;
    EXPECT_FALSE(subscribe(p, id, channel(fit)));
    EXPECT_FALSE(subscribe(p, id, "/a"));
    EXPECT_FALSE(handler->client(id)->subscribed(channel(fit)));
    EXPECT_LE(handler->client(id)->subscription_bytes(), tools::limits::cometd_max_subscription_bytes_per_client);
    // The budget is the client's own: another client still subscribes to the same names.
    EXPECT_TRUE(subscribe(q, other, channel(fit)));
    EXPECT_TRUE(subscribe(q, other, channel(0)));
    // Room given back is room again.
    p.post("/cometd", "[" + msg("/meta/unsubscribe", id, R"(,"subscription":")" + channel(0) + "\"") + "]");
    ASSERT_NE(p.reply().body.find(R"("successful":true)"), std::string::npos);
    EXPECT_TRUE(subscribe(p, id, channel(fit)));
}

// A client that subscribes and never polls: its queue is bounded, then its record goes and
// its next request is told to handshake again. Others are not disturbed.
TEST_F(Bayeux, AClientThatNeverPollsIsDroppedWhenItsQueueIsFull) {
    bayeux_peer p(port), q(port);
    const std::string silent = handshake(p), active = handshake(q);
    for (auto& [peer, id] : {std::pair<bayeux_peer*, std::string>{&p, silent}, {&q, active}}) {
        peer->post("/cometd", "[" + msg("/meta/subscribe", id, R"(,"subscription":"/x")") + "]");
        ASSERT_EQ(peer->reply().status, 200);
    }
    for (std::size_t i = 0; i <= tools::limits::cometd_client_queue_max_messages; ++i) {
        handler->publish("/x", doc("1"), true);
        if (i % 100 == 0) {
            q.post("/cometd/connect", "[" + msg("/meta/connect", active, R"(,"advice":{"timeout":0})") + "]");
            ASSERT_EQ(q.reply().status, 200);
        }
    }
    EXPECT_FALSE(handler->client(silent));
    EXPECT_TRUE(handler->client(active));
    EXPECT_EQ(handler->client_count(), 1u);
    p.post("/cometd/connect", "[" + msg("/meta/connect", silent) + "]");
    EXPECT_NE(p.reply().body.find("402::Unknown client"), std::string::npos);
}

struct BayeuxCapped : Bayeux {
    BayeuxCapped() { max_clients = 3; }
};

TEST_F(BayeuxCapped, HandshakePastTheClientCapIsRefused) {
    bayeux_peer p(port);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(handshake(p).empty());
    p.post("/cometd/handshake", R"([{"channel":"/meta/handshake","id":"9"},{"channel":"/meta/handshake"}])");
    const std::string refusal = R"("successful":false,"error":"503::Too many clients",)"
                                R"("advice":{"reconnect":"handshake","interval":)" +
                                std::to_string(tools::limits::cometd_handshake_retry_ms) + "}}";
    EXPECT_EQ(p.reply().body, R"([{"id":"9","channel":"/meta/handshake",)" + refusal +
                                  R"(,{"channel":"/meta/handshake",)" + refusal + "]");
    EXPECT_TRUE(p.quiet()) << "one answer";
    EXPECT_EQ(handler->client_count(), 3u);
    now += 121;  // the three age out; handshakes succeed again
    sweep_now();
    EXPECT_EQ(handler->client_count(), 0u);
    EXPECT_FALSE(handshake(p).empty());
}

struct BayeuxFewUnconnected : Bayeux {
    static constexpr std::size_t bound = 8;
    void SetUp() override {
        cometd::handler_impl::timing t;
        t.sweep_interval = sweep;
        t.clock = [c = clock] { return c->load(); };
        t.poll_hold = poll_hold;
        t.max_unconnected = bound;
        handler = std::make_shared<cometd::handler_impl>(t);
        router->add_handler("/cometd", handler);
        server = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, pool.io_service_, 5);
        port = server->local_endpoint().port();
    }
};

// Records that never connected are bounded, and shared fairly: once full, an address over
// its share gives up its oldest for a newcomer, an address at its share is refused. A
// record that connects no longer counts, and the rest expire within seconds.
TEST_F(BayeuxFewUnconnected, RecordsThatNeverConnectedAreSharedFairlyAndExpireFast) {
    bayeux_peer attacker(port, "127.0.0.2"), browser(port, "127.0.0.3");
    std::vector<std::string> flood;
    std::string refusal;
    while (refusal.empty() && flood.size() <= bound) {
        const std::string id = handshake(attacker);
        if (id.empty()) refusal = handshake_error(attacker);
        else flood.push_back(id);
    }
    EXPECT_EQ(flood.size(), bound) << "alone, the address may hold the whole bound";
    EXPECT_EQ(refusal, "429::Too many handshakes");

    std::vector<std::string> mine;
    for (std::size_t i = 0; i < bound / 2; ++i) {
        mine.push_back(handshake(browser));
        ASSERT_FALSE(mine.back().empty()) << "the address over its share pays, " << i;
        EXPECT_FALSE(handler->client(flood[i])) << "its oldest first, " << i;
    }
    EXPECT_TRUE(handler->client(flood[bound / 2]));
    EXPECT_EQ(handshake_error(browser), "429::Too many handshakes") << "at its share, nobody over theirs";
    EXPECT_EQ(handshake_error(attacker), "429::Too many handshakes") << "the flood is still refused";

    for (const auto& id : mine) {
        browser.post("/cometd/connect", "[" + msg("/meta/connect", id) + "]");
        ASSERT_NE(browser.reply().body.find(R"("successful":true)"), std::string::npos);
    }
    EXPECT_FALSE(handshake(browser).empty()) << "connected records hold no share";

    now += tools::limits::cometd_unconnected_expiry_seconds + 1;
    sweep_now();
    EXPECT_EQ(handler->client_count(), mine.size()) << "only the connected clients stay";
    EXPECT_FALSE(handshake(attacker).empty());
}

// Connected records of one address that fill the global cap make room for a client of
// another address (the busiest address gives up one that never connected, else its least
// recently polled), while the busiest address itself is refused.
TEST_F(BayeuxCapped, ClientOfAnotherAddressGetsInWhenOneAddressFillsTheCap) {
    bayeux_peer attacker(port, "127.0.0.2");
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(handshake(attacker));
        ASSERT_FALSE(ids.back().empty());
        now += 1;
        attacker.post("/cometd/connect", "[" + msg("/meta/connect", ids.back()) + "]");
        ASSERT_NE(attacker.reply().body.find(R"("successful":true)"), std::string::npos);
    }
    EXPECT_NE(handshake_error(attacker), "") << "the busiest address is not let in for itself";
    bayeux_peer browser(port, "127.0.0.3");
    const std::string id = handshake(browser);
    ASSERT_FALSE(id.empty()) << "refused although one address holds every record";
    EXPECT_EQ(handler->client_count(), 3u);
    EXPECT_FALSE(handler->client(ids.front())) << "the attacker's least recently polled record made room";
    EXPECT_TRUE(handler->client(ids.back()));
    // Two addresses hold one and two records: neither gives up one for the other.
    EXPECT_NE(handshake_error(attacker), "");
}

// A held poll is answered when its client disconnects: no sweep sees the record again.
TEST_F(Bayeux, HeldConnectIsAnsweredOnDisconnect) {
    bayeux_peer poll(port), other(port);
    const std::string id = handshake(other);
    other.post("/cometd", "[" + msg("/meta/subscribe", id, R"(,"subscription":"/x")") + "]");
    ASSERT_EQ(other.reply().status, 200);
    poll.post("/cometd/connect", "[" + msg("/meta/connect", id, R"(,"id":"4")") + "]");
    ASSERT_TRUE(holds_poll(id)) << "the connect held as the poll";
    other.post("/cometd/disconnect", "[" + msg("/meta/disconnect", id) + "]");
    EXPECT_EQ(other.reply().body, R"([{"clientId":")" + id + R"(","channel":"/meta/disconnect","successful":true}])");
    EXPECT_EQ(poll.reply().body,
              R"([{"id":"4","clientId":")" + id + R"(","channel":"/meta/connect","successful":true,)" + come_back_at_once + "}]");
}

// Until a client polls again every publication for it waits, so the answer to a poll the
// server held advises coming back at once instead of after the handshake's interval. A
// poll answered at once (nothing subscribed, or asked for) keeps that interval, so a
// client with nothing to wait for does not poll in a loop. Advice is sent when it changes.
TEST_F(Bayeux, AnsweredHeldPollAdvisesComingBackAtOnce) {
    bayeux_peer p(port, 1000);
    const std::string id = handshake(p);
    const std::string head = R"([{"clientId":")" + id + R"(","channel":"/meta/connect","successful":true)";
    const std::string interval_again = R"("advice":{"reconnect":"retry","interval":10,"timeout":5000})";
    // Held until a publication answers it, or answered at once as asked.
    auto poll = [&](bool held) {
        if (!held) {
            p.post("/cometd/connect", "[" + msg("/meta/connect", id, R"(,"advice":{"timeout":0})") + "]");
            return p.reply().body;
        }
        p.post("/cometd/connect", "[" + msg("/meta/connect", id) + "]");
        if (!holds_poll(id)) return std::string("the connect was not held");
        handler->publish("/x", doc("1"), true);
        return p.reply().body;
    };
    EXPECT_EQ(poll(false), head + "}]") << "nothing subscribed: the handshake's interval stands";
    p.post("/cometd", "[" + msg("/meta/subscribe", id, R"(,"subscription":"/x")") + "]");
    ASSERT_EQ(p.reply().status, 200);
    const struct {
        bool held;
        std::string advice;  // empty: none
    } steps[] = {{true, come_back_at_once}, {true, ""}, {false, interval_again}, {false, ""}, {true, come_back_at_once}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const std::string body = poll(steps[i].held);
        const std::string expected = head + (steps[i].advice.empty() ? "" : "," + steps[i].advice) + "}";
        EXPECT_EQ(body.substr(0, expected.size()), expected) << "step " << i << ": " << body;
        if (steps[i].held) EXPECT_NE(body.find(R"("data":1)"), std::string::npos) << "step " << i << ": " << body;
    }
}

// Publication follows subscriptions by name and by pattern, each client once, and stops
// with unsubscribe and disconnect.
TEST_F(Bayeux, PublicationReachesExactlyTheSubscribers) {
    struct sub {
        std::vector<std::string> subscriptions;
        bool receives;
    };
    const std::vector<sub> subs = {
        {{"/a/b"}, true}, {{"/a/**"}, true}, {{"/a/b", "/a/**", "/**"}, true}, {{"/a/b/**"}, false},
        {{"/a/b/c/**"}, false}, {{"/a/bc/**"}, false},
        {{"/a/c"}, false}, {{"/**"}, true}, {{"/a/b/c"}, false}, {{"/a"}, false},
        {{"/a/*"}, true}, {{"/*"}, false}, {{"/a/b/*"}, false}, {{"/ab/**"}, false},
    };
    std::vector<std::unique_ptr<bayeux_peer>> peers;
    std::vector<std::string> ids;
    for (const auto& s : subs) {
        peers.push_back(std::make_unique<bayeux_peer>(port, 300));
        ids.push_back(handshake(*peers.back()));
        for (const auto& channel : s.subscriptions) {
            peers.back()->post("/cometd", "[" + msg("/meta/subscribe", ids.back(), R"(,"subscription":")" + channel + "\"") + "]");
            ASSERT_EQ(peers.back()->reply().status, 200);
        }
    }
    auto deliveries = [&](std::size_t i) {
        peers[i]->post("/cometd/connect", "[" + msg("/meta/connect", ids[i], R"(,"advice":{"timeout":0})") + "]");
        const std::string body = peers[i]->reply().body;
        std::size_t n = 0;
        for (std::size_t at = body.find(R"("channel":"/a/b")"); at != std::string::npos; at = body.find(R"("channel":"/a/b")", at + 1)) ++n;
        return n;
    };
    handler->publish("/a/b", doc(R"({"v":1})"), true);
    for (std::size_t i = 0; i < subs.size(); ++i) EXPECT_EQ(deliveries(i), subs[i].receives ? 1u : 0u) << i;

    peers[0]->post("/cometd", "[" + msg("/meta/unsubscribe", ids[0], R"(,"subscription":"/a/b")") + "]");
    ASSERT_EQ(peers[0]->reply().status, 200);
    peers[1]->post("/cometd", "[" + msg("/meta/disconnect", ids[1]) + "]");
    ASSERT_EQ(peers[1]->reply().status, 200);
    handler->publish("/a/b", doc(R"({"v":2})"), true);
    EXPECT_EQ(deliveries(0), 0u);
    EXPECT_EQ(deliveries(2), 1u);
}

TEST_F(Bayeux, CallbackPolling) {
    const std::string handshake_message =
        "message=" + httprtsp::uri::urlencode(R"([{"channel":"/meta/handshake"}])");
    for (const char* name : {"cb", "_cometd_jsonp_3", "a.b$c"}) {
        bayeux_peer p(port);
        p.get("/cometd/handshake?" + handshake_message + "&jsonp=" + name);
        auto a = p.reply();
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(a.has("content-type: text/javascript; charset=utf-8")) << a.head;
        EXPECT_TRUE(std::regex_match(a.body, std::regex(std::regex_replace(name, std::regex(R"([.$])"), R"(\$&)") +
                                                        R"(\(\[\{"channel":"/meta/handshake".*\}\]\))")))
            << a.body;
    }
    // The name is echoed as script: anything but a short identifier path is refused.
    for (const std::string& name : std::vector<std::string>{"alert(1);x", "%61", "", "a-b", "a%0a", std::string(65, 'a')}) {
        bayeux_peer p(port);
        p.get("/cometd/handshake?" + handshake_message + "&jsonp=" + name);
        EXPECT_EQ(p.reply().status, 400) << name;
    }
    EXPECT_EQ(handler->client_count(), 3u);
}

TEST_F(Bayeux, FormBodyIsDecodedWhole) {
    auto svc = std::make_shared<recording_service>("/service/x");
    handler->add(svc);
    bayeux_peer p(port);
    const std::string id = handshake(p);
    p.post("/cometd", "message=" + httprtsp::uri::urlencode("[" + msg("/service/x", id, R"(,"data":"a&b")") + "]"),
           "application/x-www-form-urlencoded");
    EXPECT_EQ(p.reply().status, 200);
    ASSERT_EQ(svc->seen().size(), 1u);
    EXPECT_NE(svc->seen()[0].find(R"("data":"a&b")"), std::string::npos);
}

TEST_F(Bayeux, WebSocketSession) {
    bayeux_peer p(port, 1000);
    p.upgrade("/cometd/handshake", "Sec-WebSocket-Protocol: cometd\r\n");
    auto up = p.reply();
    EXPECT_EQ(up.status, 101);
    EXPECT_TRUE(up.has("sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")) << up.head;
    // A subprotocol the server does not speak is not selected.
    EXPECT_EQ(up.head.find("sec-websocket-protocol"), std::string::npos) << up.head;
    std::smatch m;
    const std::string first = p.next_frame();  // the handshake the upgrade stands for
    ASSERT_TRUE(std::regex_search(first, m, std::regex(R"re("clientId":"(0x[0-9a-f]+-\d+)")re"))) << first;
    const std::string id = m[1];

    p.frame("[" + msg("/meta/subscribe", id, R"(,"subscription":"/x")") + "]");  // before any connect
    EXPECT_NE(p.next_frame().find("/meta/subscribe"), std::string::npos);
    const std::int64_t first_poll = ++now;
    p.frame("[" + msg("/meta/connect", id) + "]");
    ASSERT_TRUE(polled_at(id, first_poll)) << "the first connect held";
    sweep_now();
    EXPECT_TRUE(p.quiet());
    handler->publish("/x", doc("1"), true);
    const std::string delivery = p.next_frame();
    EXPECT_EQ(delivery.find(R"([{"clientId":")" + id + R"(","channel":"/meta/connect","successful":true},)"), 0u)
        << delivery;
    EXPECT_NE(delivery.find(R"("channel":"/x")"), std::string::npos);
    // The WebSocket stays the poll connection; the client's next connect is held on it.
    EXPECT_TRUE(handler->client(id)->has_poll_connection());
    const std::int64_t second_poll = ++now;
    p.frame("[" + msg("/meta/connect", id) + "]");
    ASSERT_TRUE(polled_at(id, second_poll)) << "the second connect held";
    sweep_now();
    EXPECT_TRUE(p.quiet());
    handler->publish("/x", doc("2"), true);
    EXPECT_NE(p.next_frame().find(R"("data":2)"), std::string::npos);
}

// The JSON rules on every carrier: a message naming a member twice is answered
// "successful": false naming it (its channel and id echoed only when named once) and goes
// no further; bytes after the JSON value (a NUL and more) make the request no JSON at all.
TEST_F(Bayeux, MembersNamedTwiceAndBytesAfterTheValueAreRefusedOnEveryCarrier) {
    using namespace std::string_literals;
    auto svc = std::make_shared<recording_service>("/service/x");
    handler->add(svc);
    enum class carrier { json_post, form_post, query, websocket };
    for (carrier c : {carrier::json_post, carrier::form_post, carrier::query, carrier::websocket}) {
        SCOPED_TRACE(int(c));
        bayeux_peer p(port, 500);
        std::string id;
        if (c == carrier::websocket) {
            p.upgrade("/cometd/handshake");
            ASSERT_EQ(p.reply().status, 101);
            std::smatch m;
            const std::string first = p.next_frame();
            ASSERT_TRUE(std::regex_search(first, m, std::regex(R"re("clientId":"(0x[0-9a-f]+-\d+)")re"))) << first;
            id = m[1];
        } else {
            id = handshake(p);
        }
        ASSERT_FALSE(id.empty());
        // The request's text; the answer's body (or the WebSocket frame).
        auto exchange = [&](const std::string& text) -> std::pair<int, std::string> {
            switch (c) {
            case carrier::json_post:
                p.post("/cometd", text);
                break;
            case carrier::form_post:
                p.post("/cometd", "message=" + httprtsp::uri::urlencode(text), "application/x-www-form-urlencoded");
                break;
            case carrier::query:
                p.get("/cometd?message=" + httprtsp::uri::urlencode(text));
                break;
            case carrier::websocket:
                p.frame(text);
                return {0, p.next_frame()};
            }
            auto a = p.reply();
            return {a.status, a.body};
        };
        const std::string client = R"("clientId":")" + id + R"(")";
        struct row {
            std::string message;
            std::string reply;  // the whole answer
        } rows[] = {
            {R"({"channel":"/service/x",)" + client + R"(,"id":"5","data":{"value":"dupA","value":"dupB"}})",
             R"({"channel":"/service/x","id":"5","successful":false,"error":"400::$.data.value is named twice"})"},
            {R"({"channel":"/service/x",)" + client + R"(,"id":"5","data":{"path":"$","a":{"x":1},"path":"$.a"}})",
             R"({"channel":"/service/x","id":"5","successful":false,"error":"400::$.data.path is named twice"})"},
            {R"({"channel":"/service/x",)" + client + R"(,"channel":"/service/y","id":"5","data":1})",
             R"({"id":"5","successful":false,"error":"400::$.channel is named twice"})"},
            {R"({"channel":"/service/x",)" + client + R"(,"id":"5","id":"6","data":1})",
             R"({"channel":"/service/x","successful":false,"error":"400::$.id is named twice"})"},
            {R"({"channel":"/service/x",)" + client + R"(,"id":{"a":1,"a":2},"data":1})",
             R"({"channel":"/service/x","successful":false,"error":"400::$.id.a is named twice"})"},
        };
        for (const auto& r : rows) {
            const auto answer = exchange("[" + r.message + "]");
            if (c != carrier::websocket) EXPECT_EQ(answer.first, 200);
            EXPECT_EQ(answer.second, "[" + r.reply + "]") << r.message;
        }
        // A refused message does not stop the next one of its request.
        const auto both = exchange("[" + rows[0].message + "," + msg("/service/x", id, R"(,"data":{"value":"one"})") + "]");
        EXPECT_NE(both.second.find(R"("error":"400::$.data.value is named twice"})"), std::string::npos) << both.second;
        EXPECT_NE(both.second.find(R"("channel":"/service/x","successful":true})"), std::string::npos) << both.second;
        EXPECT_EQ(svc->seen().size(), 1u) << "only the message read one way reached the service";

        // Anything but whitespace after the value: the whole request is refused.
        const std::string one = "[" + msg("/service/x", id, R"(,"data":{"value":"after"})") + "]";
        for (const std::string& text : {one + "\0"s, one + "\0[[["s, one + " \0 "s, one + "[]", one + " x"}) {
            const auto answer = exchange(text);
            if (c == carrier::websocket) {
                EXPECT_EQ(answer.second, std::string("\x03\xf0", 2)) << "a close frame, 1008";
                break;  // the connection ends with it
            }
            EXPECT_EQ(answer.first, 400);
        }
        EXPECT_EQ(svc->seen().size(), 1u) << "nothing after a refused request reached the service";
        for (const auto& seen : svc->seen()) EXPECT_EQ(seen.find("after"), std::string::npos) << seen;
        // Whitespace is no fault.
        if (c != carrier::websocket) {
            EXPECT_EQ(exchange(" \r\n\t" + one + " \r\n\t").first, 200);
            EXPECT_EQ(svc->seen().size(), 2u);
        }
        handler->remove(svc);
        svc = std::make_shared<recording_service>("/service/x");
        handler->add(svc);
    }
}

// A service that may wait (as the device waits for its driver): its messages are handled on
// the work loop, each until the test lets it go, and then end as given (throw: fail).
class waiting_service : public cometd::service {
public:
    explicit waiting_service(const std::string& channel) { subscribe(channel); }
    bool may_wait(const std::string&) const override { return true; }
    void handle_message(std::shared_ptr<cometd::client_interface>, const cometd::json_value&) override {
        std::unique_lock<std::mutex> l(m_);
        thread_ = std::this_thread::get_id();
        ++entered_;
        entered_cv_.notify_all();
        go_cv_.wait(l, [this] { return released_ >= entered_; });
        if (!fail_.empty()) throw std::runtime_error(fail_);
    }
    bool wait_entered(int n) {
        std::unique_lock<std::mutex> l(m_);
        return entered_cv_.wait_for(l, 20s, [&] { return entered_ >= n; });
    }
    void release(std::string fail) {
        std::lock_guard<std::mutex> l(m_);
        fail_ = std::move(fail);
        ++released_;
        go_cv_.notify_all();
    }
    int entered() {
        std::lock_guard<std::mutex> l(m_);
        return entered_;
    }
    std::thread::id thread() {
        std::lock_guard<std::mutex> l(m_);
        return thread_;
    }

private:
    std::mutex m_;
    std::condition_variable entered_cv_, go_cv_;
    int entered_ = 0, released_ = 0;
    std::string fail_;
    std::thread::id thread_;
};

// One web loop thread, as on a one-core box, and a work loop for what may wait.
struct BayeuxWorkLoop : Bayeux {
    httprtsp::io_service_helper web{1};
    httprtsp::io_service_helper work{1};
    std::unique_ptr<httprtsp::server> one_thread_server;
    unsigned short web_port = 0;
    std::thread::id work_thread;

    void SetUp() override {
        Bayeux::SetUp();
        handler->set_work_loop(work.io_service_);
        one_thread_server = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, web.io_service_, 6);
        web_port = one_thread_server->local_endpoint().port();
        std::promise<std::thread::id> id;
        boost::asio::post(*work.io_service_, [&id] { id.set_value(std::this_thread::get_id()); });
        work_thread = id.get_future().get();
    }
    void TearDown() override {
        one_thread_server->stop();
        Bayeux::TearDown();
    }
};

// A publication a service may wait on is handled on the work loop: the one web loop thread
// meanwhile answers polls, subscriptions and other publications; the publication's reply
// comes once the work is done and tells its outcome, and a request the same connection sent
// behind it is answered after it (replies in order), in a batch after the waiting message.
TEST_F(BayeuxWorkLoop, APublicationThatWaitsHoldsNeitherTheWebLoopNorTheOrderOfReplies) {
    auto slow = std::make_shared<waiting_service>("/service/slow");
    auto fast = std::make_shared<recording_service>("/service/fast");
    auto others = std::make_shared<recording_service>("/service/other");
    handler->add(slow);
    handler->add(fast);
    handler->add(others);
    struct row {
        const char* fail;     // what the waiting work ends with
        const char* outcome;  // what follows "successful": in its reply
    };
    const row rows[] = {
        {"", "true"},
        {"503::driver not answering", R"(false,"error":"503::driver not answering")"},
    };
    bayeux_peer poller(web_port), other(web_port), sender(web_port);
    const std::string id = handshake(poller), other_id = handshake(other);
    poller.post("/cometd", "[" + msg("/meta/subscribe", id, R"(,"subscription":"/news")") + "]");
    ASSERT_NE(poller.reply().body.find(R"("successful":true)"), std::string::npos);
    int round = 0;
    for (const auto& r : rows) {
        ++round;
        const std::string n = std::to_string(round);
        poller.post("/cometd/connect", "[" + msg("/meta/connect", id, R"(,"advice":{"timeout":60000})") + "]");
        ASSERT_TRUE(holds_poll(id));
        // A batch: the waiting message between two others; then a request behind it.
        sender.post("/cometd", "[" + msg("/service/fast", id, R"(,"id":"a)" + n + "\"") + "," +
                                   msg("/service/slow", id, R"(,"id":"b)" + n + "\"") + "," +
                                   msg("/service/fast", id, R"(,"id":"c)" + n + "\"") + "]");
        sender.post("/cometd", "[" + msg("/service/fast", id, R"(,"id":"d)" + n + "\"") + "]");
        ASSERT_TRUE(slow->wait_entered(round)) << r.fail;
        EXPECT_EQ(slow->thread(), work_thread) << "handled on the work loop";

        // The web loop's one thread serves others meanwhile.
        other.post("/cometd/connect", "[" + msg("/meta/connect", other_id, R"(,"advice":{"timeout":0})") + "]");
        EXPECT_NE(other.reply().body.find(R"("channel":"/meta/connect","successful":true)"), std::string::npos);
        other.post("/cometd", "[" + msg("/service/other", other_id, R"(,"id":"o)" + n + "\"") + "]");
        EXPECT_EQ(other.reply().body,
                  R"([{"id":"o)" + n + R"(","clientId":")" + other_id + R"(","channel":"/service/other","successful":true}])");
        handler->publish("/news", doc(("{\"round\":" + n + "}").c_str()), true);
        const std::string poll = poller.reply().body;
        EXPECT_NE(poll.find(R"("data":{"round":)" + n + "}"), std::string::npos) << poll;
        EXPECT_NE(poll.find(R"("channel":"/meta/connect","successful":true)"), std::string::npos) << poll;
        // The waiting batch and the request behind it are not answered yet.
        EXPECT_EQ(slow->entered(), round);
        EXPECT_EQ(fast->seen().size(), std::size_t(3 * round - 2)) << "the batch's first message only";

        slow->release(r.fail);
        const std::string batch = sender.reply().body;
        EXPECT_EQ(batch, R"([{"id":"a)" + n + R"(","clientId":")" + id +
                             R"(","channel":"/service/fast","successful":true},{"id":"b)" + n + R"(","clientId":")" +
                             id + R"(","channel":"/service/slow","successful":)" + r.outcome + R"(},{"id":"c)" + n +
                             R"(","clientId":")" + id + R"(","channel":"/service/fast","successful":true}])");
        EXPECT_EQ(sender.reply().body, R"([{"id":"d)" + n + R"(","clientId":")" + id +
                                           R"(","channel":"/service/fast","successful":true}])");
        const auto seen = fast->seen();
        ASSERT_EQ(seen.size(), std::size_t(3 * round));
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NE(seen[seen.size() - 3 + i].find(std::string("\"") + "acd"[i] + n + "\""), std::string::npos)
                << "in order: " << seen[seen.size() - 3 + i];
    }
}

// Without a work loop, or for a service that does not wait, the batch is handled where it
// was read, as before.
TEST_F(Bayeux, WithoutAWorkLoopAWaitingServiceIsServedOnTheReadingThread) {
    auto slow = std::make_shared<waiting_service>("/service/slow");
    handler->add(slow);
    bayeux_peer p(port);
    const std::string id = handshake(p);
    slow->release("");
    p.post("/cometd", "[" + msg("/service/slow", id, R"(,"id":"1")") + "]");
    EXPECT_EQ(p.reply().body, R"([{"id":"1","clientId":")" + id + R"(","channel":"/service/slow","successful":true}])");
    EXPECT_NE(slow->thread(), std::this_thread::get_id());
}

TEST_F(Bayeux, UpgradeOnAnotherPathOnlySetsUpTheTransport) {
    bayeux_peer p(port, 500);
    p.upgrade("/cometd");
    auto up = p.reply();
    EXPECT_EQ(up.status, 101);
    EXPECT_FALSE(up.has("sec-websocket-protocol: chat"));
    EXPECT_TRUE(p.quiet());
    p.frame(R"([{"channel":"/meta/handshake"}])");
    EXPECT_NE(p.next_frame().find(R"("successful":true)"), std::string::npos);
    p.frame("[]");  // refused: a close frame (1008, policy violation), and the connection ends
    EXPECT_EQ(p.next_frame(), std::string("\x03\xf0", 2));
    EXPECT_TRUE(p.closed_by_server());
}

}  // namespace
