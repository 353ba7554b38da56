// The Bayeux server over real sockets on 127.0.0.1: meta channels, reply objects, poll
// timing (shortened sweep, test clock), services, publication and the carriers.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bayeux_peer.h"
#include "cometd/handler_impl.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "httprtsp/uri.h"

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
    std::atomic<std::int64_t> now{1000000};
    httprtsp::io_service_helper pool{2};
    std::shared_ptr<httprtsp::request_handler> router = std::make_shared<httprtsp::request_handler>();
    std::shared_ptr<cometd::handler_impl> handler;
    std::unique_ptr<httprtsp::server> server;
    unsigned short port = 0;
    static constexpr auto sweep = 100ms;

    void SetUp() override {
        cometd::handler_impl::timing t;
        t.sweep_interval = sweep;
        t.clock = [this] { return now.load(); };
        handler = std::make_shared<cometd::handler_impl>(t);
        router->add_handler("/cometd", handler);
        server = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, pool.io_service_, 5);
        port = server->local_endpoint().port();
    }
    void TearDown() override {
        server->stop();
        router->remove_handler("/cometd");
    }
    void let_sweeps_run() { std::this_thread::sleep_for(sweep * 4); }

    // Handshakes on peer and returns the new client's id.
    std::string handshake(bayeux_peer& p) {
        p.post("/cometd/handshake", R"([{"channel":"/meta/handshake","id":"1"}])");
        auto a = p.reply();
        std::smatch m;
        if (!std::regex_search(a.body, m, std::regex(R"re("clientId":"(0x[0-9a-f]+-\d+)")re"))) return "";
        return m[1];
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
    let_sweeps_run();
    EXPECT_TRUE(p.quiet()) << "held while younger than the hold time";
    now += 7;
    let_sweeps_run();
    EXPECT_TRUE(p.quiet()) << "7 s is not more than 7 s";
    now += 1;
    EXPECT_EQ(p.reply().body, answer) << "answered by the sweep";

    p.post("/cometd/connect", connect);
    let_sweeps_run();
    handler->publish("/x/y", doc(R"({"v":1})"), true);
    auto a = p.reply();
    EXPECT_TRUE(std::regex_match(a.body, std::regex(R"(\[\{"id":"2",.*"successful":true\},)"
                                                    R"(\{"channel":"/x/y","id":"0x[0-9a-f]+-\d+","clientId":")" +
                                                    id + R"(","data":\{"v":1\}\}\])")))
        << a.body;
}

TEST_F(Bayeux, ConnectThenSubscribeInOneRequestGetsTwoReplies) {
    bayeux_peer p(port);
    const std::string id = handshake(p);
    p.post("/cometd", "[" + msg("/meta/connect", id) + "," + msg("/meta/subscribe", id, R"(,"subscription":"/a")") + "]");
    EXPECT_EQ(p.reply().body, R"([{"clientId":")" + id + R"(","channel":"/meta/connect","successful":true}])");
    EXPECT_EQ(p.reply().body, R"([{"clientId":")" + id + R"(","channel":"/meta/subscribe","successful":true}])");
    EXPECT_TRUE(handler->client(id)->subscribed("/a"));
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
    EXPECT_EQ(p.reply().body, R"([{"clientId":")" + id + R"(","channel":"/service/x","successful":true}])")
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
    let_sweeps_run();
    EXPECT_NE(b.reply().body.find(R"("channel":"/out")"), std::string::npos);
    a.post("/cometd/connect", "[" + msg("/meta/connect", ida, R"(,"advice":{"timeout":5000})") + "]");
    let_sweeps_run();
    EXPECT_TRUE(a.quiet());

    handler->publish("/out", doc("2"), false);  // not inside a delivery: everyone
    EXPECT_NE(a.reply().body.find(R"("data":2)"), std::string::npos);
}

TEST_F(Bayeux, StaleClientsAreDroppedAfterMoreThan120s) {
    bayeux_peer p(port);
    const std::string id = handshake(p);
    now += 120;
    let_sweeps_run();
    EXPECT_TRUE(handler->client(id));
    now += 1;
    let_sweeps_run();
    EXPECT_FALSE(handler->client(id));
    p.post("/cometd", "[" + msg("/meta/subscribe", id, R"(,"subscription":"/a")") + "]");
    EXPECT_NE(p.reply().body.find("402::Unknown client"), std::string::npos);
}

TEST_F(Bayeux, RecordHoldingADeadRequestConnectionIsDroppedWhenStale) {
    auto p = std::make_unique<bayeux_peer>(port);
    // The handshake's record adopts the connection; the 402 ends the request before any flush.
    p->post("/cometd", R"([{"channel":"/meta/handshake"},{"channel":"/meta/connect","clientId":"nobody"}])");
    EXPECT_NE(p->reply().body.find("402::Unknown client"), std::string::npos);
    ASSERT_EQ(handler->client_count(), 1u);
    now += 121;
    let_sweeps_run();
    EXPECT_EQ(handler->client_count(), 1u) << "kept while its request connection is open";
    p.reset();
    for (int i = 0; i < 250 && handler->client_count() != 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(handler->client_count(), 0u);
}

// A connection holds its request handler, so a record's connection can hold the last
// reference to the handler, which then ends on the sweep thread that drops the record.
TEST(BayeuxLifetime, HandlerEndsOnItsOwnSweepThread) {
    httprtsp::io_service_helper pool(1);
    auto now = std::make_shared<std::atomic<std::int64_t>>(1000);
    cometd::handler_impl::timing t;
    t.sweep_interval = 50ms;
    t.clock = [now] { return now->load(); };
    auto handler = std::make_shared<cometd::handler_impl>(t);
    std::weak_ptr<cometd::handler_impl> weak = handler;
    {
        auto connection = std::make_shared<httprtsp::connection>(0, pool.io_service_, handler);  // never opened
        auto r = std::make_shared<httprtsp::request>("POST", "/cometd", "HTTP/1.1");
        r->add_header("Content-Type", "application/json");
        r->content(R"([{"channel":"/meta/handshake"},{"channel":"/x","clientId":"nobody"}])");
        handler->handle_request(connection, r);
        ASSERT_EQ(handler->client_count(), 1u);
    }
    handler.reset();
    EXPECT_FALSE(weak.expired()) << "kept by its record's connection";
    *now += 121;
    for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(weak.expired());
}

TEST_F(Bayeux, DisconnectIsAnsweredThenTheIdIsUnknown) {
    bayeux_peer p(port);
    const std::string id = handshake(p);
    p.post("/cometd/disconnect", "[" + msg("/meta/disconnect", id) + "]");
    EXPECT_EQ(p.reply().body, R"([{"clientId":")" + id + R"(","channel":"/meta/disconnect","successful":true}])");
    p.post("/cometd", "[" + msg("/meta/connect", id) + "]");
    EXPECT_NE(p.reply().body.find("402::Unknown client"), std::string::npos);
}

TEST_F(Bayeux, SubscribeWithoutATextSubscriptionFails) {
    bayeux_peer p(port);
    const std::string id = handshake(p);
    for (const char* rest : {"", R"(,"subscription":["/a","/b"])"}) {
        p.post("/cometd", "[" + msg("/meta/subscribe", id, rest) + "]");
        EXPECT_EQ(p.reply().status, 500) << rest;
    }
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
    EXPECT_TRUE(up.has("sec-websocket-protocol: chat"));
    std::smatch m;
    const std::string first = p.next_frame();  // the handshake the upgrade stands for
    ASSERT_TRUE(std::regex_search(first, m, std::regex(R"re("clientId":"(0x[0-9a-f]+-\d+)")re"))) << first;
    const std::string id = m[1];

    p.frame("[" + msg("/meta/subscribe", id, R"(,"subscription":"/x")") + "]");  // before any connect
    EXPECT_NE(p.next_frame().find("/meta/subscribe"), std::string::npos);
    p.frame("[" + msg("/meta/connect", id) + "]");
    let_sweeps_run();
    EXPECT_TRUE(p.quiet());
    handler->publish("/x", doc("1"), true);
    const std::string delivery = p.next_frame();
    EXPECT_EQ(delivery.find(R"([{"clientId":")" + id + R"(","channel":"/meta/connect","successful":true},)"), 0u)
        << delivery;
    EXPECT_NE(delivery.find(R"("channel":"/x")"), std::string::npos);
    // The WebSocket stays the poll connection; the client's next connect is held on it.
    EXPECT_TRUE(handler->client(id)->has_poll_connection());
    p.frame("[" + msg("/meta/connect", id) + "]");
    let_sweeps_run();
    EXPECT_TRUE(p.quiet());
    handler->publish("/x", doc("2"), true);
    EXPECT_NE(p.next_frame().find(R"("data":2)"), std::string::npos);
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
    p.frame("[]");  // answered 400: an empty message, and the connection ends
    EXPECT_EQ(p.next_frame(), "");
    EXPECT_TRUE(p.closed_by_server());
}

}  // namespace
