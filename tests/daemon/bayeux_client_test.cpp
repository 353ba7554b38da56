// The paired-DAC Bayeux client and listener against the fake DAC (a separate Python
// process speaking over loopback TCP) and against our own CometD server.

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cometd/handler_impl.h"
#include "daemon/bayeux_client.h"
#include "daemon/fake_dac_process.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/limits.h"

namespace {

using ravenna::json_document;
using namespace std::chrono_literals;
using handlers = std::vector<std::shared_ptr<ravenna::listener_handler>>;

// Each test's own documents.
json_document new_doc() { return json_document(0xd100002); }

// The result of Parse is not looked at, so the text has to be well-formed JSON; callers pass
// literals.
json_document parse(const std::string& text) {
    json_document d(0xd100003);
    d.Parse(text);
    return d;
}

// Masks the values that differ from run to run, so that bodies can be compared as whole strings.
// The two patterns cannot overlap, since the quote before id keeps the first one off clientId:
// "id":"7","clientId":"abc" becomes "id":"ID","clientId":"CID". An empty value matches as well, so
// a masked body cannot show whether the client id was empty.
std::string without_ids(std::string text) {
    text = std::regex_replace(text, std::regex(R"("id":"[^"]*")"), R"("id":"ID")");
    return std::regex_replace(text, std::regex(R"("clientId":"[^"]*")"), R"("clientId":"CID")");
}

// Completions still queued when a pool stops (a closed connection's cancelled read) hold
// their connection, which holds the loop: run them so that neither outlives the test.
void drain(httprtsp::io_service_helper& pool) {
    // The order matters: after stop() the loop counts as stopped and poll() would return without
    // running anything until restart() clears that state. poll() then runs what is ready on the
    // calling thread and does not block for more.
    pool.stop();
    pool.io_service_->restart();
    pool.io_service_->poll();
}

// Gives each test its own DAC process and its own I/O pool. Clients and listeners are locals of
// the test body, so they are gone before the destructor drains the pool.
class fake_dac_test : public ::testing::Test {
protected:
    ~fake_dac_test() override { drain(pool); }
    // The client does its handshake and its two subscriptions inside the constructor, so when this
    // returns those three requests have already been answered or have failed. A test that wants a
    // fault to hit them must set it before calling this.
    std::shared_ptr<ravenna::client> make_client(std::int64_t timeout_ms = 5000, std::int64_t retries = 1) {
        return std::make_shared<ravenna::client>("127.0.0.1", dac.port_text(), std::make_shared<proxy_request_handler>(),
                                                 pool.io_service_, timeout_ms, retries);
    }
    // Counts over what the DAC has recorded since the last dac.clear(), the requests of the
    // construction included.
    int count(const std::string& channel) {
        int n = 0;
        for (auto& c : dac.channels()) n += c == channel;
        return n;
    }

    // Members are destroyed in reverse order, so the pool goes before the DAC its connections talk
    // to.
    test::fake_dac dac;
    httprtsp::io_service_helper pool{3};
};

// --- requests on the wire -----------------------------------------------------------

TEST_F(fake_dac_test, construction_handshakes_then_subscribes_both_channels_each_as_one_post) {
    auto c = make_client();
    ASSERT_FALSE(c->client_id().empty());
    auto r = dac.recorded();
    // One handshake and two subscriptions, each an array holding a single message; batching the
    // two subscriptions into one post would give 2 here.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(without_ids(r[0].body),
              R"([{"version":"1.0","minimumVersion":"0.9","channel":"/meta/handshake",)"
              R"("supportedConnectionTypes":["long-polling","callback-polling"],"id":"ID"}])");
    EXPECT_EQ(without_ids(r[1].body),
              R"([{"channel":"/meta/subscribe","id":"ID","clientId":"CID","subscription":"/ravenna/settings"}])");
    EXPECT_EQ(without_ids(r[2].body),
              R"([{"channel":"/meta/subscribe","id":"ID","clientId":"CID","subscription":"/ravenna/query"}])");
    for (auto& x : r) {
        EXPECT_EQ(x.request_line, "POST /cometd RTSP/1.1");
        // A handshake is sent before any id is known, so it carries none; both subscriptions must
        // carry the id which that handshake returned.
        EXPECT_EQ(x.client_id, x.channel == "/meta/handshake" ? "" : c->client_id());
        // Name and value are both compared exactly, so the lower-case names below are part of what
        // is checked.
        auto has = [&](const std::string& n, const std::string& v) {
            for (auto& h : x.headers)
                if (h.first == n && h.second == v) return true;
            return false;
        };
        EXPECT_TRUE(has("content-type", "application/json;charset=UTF8"));
        EXPECT_TRUE(has("access-control-allow-origin", "*"));
        EXPECT_TRUE(has("connection", "Keep-Alive"));
    }
    // Ids are unique per message.
    EXPECT_NE(r[1].message, r[2].message);
}

TEST_F(fake_dac_test, every_operation_sends_its_members_in_order) {
    auto c = make_client();
    // Drops the three requests of the construction, so that the four recorded below are just the
    // four operations.
    dac.clear();
    auto doc = new_doc();
    auto value = parse(R"({"path":"$._modules[?(@.id==6)][0]","value":{"attenuation":-200}})");
    EXPECT_TRUE(c->subscribe("/x", doc));
    EXPECT_TRUE(c->publish("/service/ravenna/settings", value, doc));
    // The DAC would otherwise hold a connect as a long poll for longer than this client's 5 s
    // time-out. The canned reply ends it at once, and %ID% stands for the id of the request being
    // answered, without which the reply would not count as its acknowledgement.
    dac.fault(R"("kind":"raw","body":"[{\"successful\":true,\"id\":\"%ID%\"}]","channel":"/meta/connect")");
    EXPECT_TRUE(c->connect(doc));
    EXPECT_TRUE(c->disconnect(doc));
    auto r = dac.recorded();
    ASSERT_EQ(r.size(), 4u);
    const char* expected[] = {
        R"([{"channel":"/meta/subscribe","id":"ID","clientId":"CID","subscription":"/x"}])",
        (R"([{"channel":"/service/ravenna/settings","id":"ID","clientId":"CID",)"
         R"("data":{"path":"$._modules[?(@.id==6)][0]","value":{"attenuation":-200}}}])"),
        R"([{"channel":"/meta/connect","connectionType":"callback-polling","id":"ID","clientId":"CID"}])",
        R"([{"channel":"/meta/disconnect","connectionType":"callback-polling","id":"ID","clientId":"CID"}])",
    };
    // Comparing whole strings pins the order of the members as well as their values.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(without_ids(r[i].body), expected[i]) << i;
}

TEST_F(fake_dac_test, a_failed_handshake_still_subscribes_with_an_empty_client_id) {
    // Set before the client exists, because the handshake to be refused is the one its constructor
    // sends.
    dac.fault(R"("kind":"reject","channel":"/meta/handshake")");
    auto c = make_client();
    EXPECT_EQ(c->client_id(), "");
    auto r = dac.recorded();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].channel, "/meta/subscribe");
    EXPECT_EQ(r[2].channel, "/meta/subscribe");
    // Looks at the message as sent: without_ids would turn the empty id into CID and hide it.
    EXPECT_NE(r[1].message.find(R"("clientId":"")"), std::string::npos) << r[1].message;
}

TEST_F(fake_dac_test, the_handshake_override_subscribes_again_only_after_success) {
    auto c = make_client();
    // A copy of the id, to compare with after the next handshake has replaced it in the client.
    const std::string first = c->client_id();
    auto doc = new_doc();

    dac.clear();
    // Called through the client's own override, which sends the base handshake and then, once that
    // is acknowledged, both subscriptions again under the new id.
    ASSERT_TRUE(c->handshake(doc));
    EXPECT_NE(c->client_id(), first);
    EXPECT_EQ(dac.channels(), (std::vector<std::string>{"/meta/handshake", "/meta/subscribe", "/meta/subscribe"}));

    // A failed one keeps the id and subscribes nothing.
    const std::string second = c->client_id();
    dac.clear();
    dac.fault(R"("kind":"reject","channel":"/meta/handshake")");
    EXPECT_FALSE(c->handshake(doc));
    EXPECT_EQ(c->client_id(), second);
    EXPECT_EQ(dac.channels(), (std::vector<std::string>{"/meta/handshake"}));

    // The base handshake never subscribes.
    dac.clear();
    // The qualified name bypasses virtual dispatch, so only the base version runs and one request
    // is expected instead of three.
    EXPECT_TRUE(c->client_base::handshake(doc));
    EXPECT_EQ(dac.channels(), (std::vector<std::string>{"/meta/handshake"}));
}

TEST_F(fake_dac_test, the_synchronous_request_serves_a_negative_time_out) {
    // With -1 ms and no retries, a time-out taken literally would already have passed before any
    // reply. The construction and the later subscription must both still get their answers.
    auto c = make_client(-1, 0);
    EXPECT_FALSE(c->client_id().empty());
    auto doc = new_doc();
    EXPECT_TRUE(c->subscribe("/y", doc));
}

TEST(bayeux_client, a_peer_that_cannot_be_reached_fails_the_construction) {
    httprtsp::io_service_helper pool(1);
    // A port just released: nothing listens there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and bind picks a free one, which getsockname then reads
    // back. The socket is closed without ever listening, so a connection to that port is refused.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    // The connection is made during construction, so the failure comes out of the constructor as
    // an exception and no client object exists afterwards.
    EXPECT_THROW(ravenna::client("127.0.0.1", std::to_string(ntohs(sa.sin_port)),
                                 std::make_shared<proxy_request_handler>(), pool.io_service_, 1000, 1),
                 boost::system::system_error);
}

// --- acknowledgements -----------------------------------------------------------------

struct ack_case {
    // One reply and the verdict it must lead to. The fault text has no channel; the test appends
    // it.
    const char* name;
    const char* fault;  // members of the fault command
    bool expected;
};

TEST_F(fake_dac_test, acknowledgement_table) {
    // Taken together the rows give the rule: the reply must be an array, and some element of it
    // must be an object whose id is a string equal to the request's id and whose successful is the
    // boolean true. Elements that do not fit are passed over, including a refusal with the right
    // id, so a later match still counts. Bytes after the closing bracket do no harm, but a missing
    // bracket fails the whole reply.
    const ack_case cases[] = {
        {"acknowledged", R"("kind":"raw","body":"[{\"successful\":true,\"id\":\"%ID%\"}]")", true},
        {"refused", R"("kind":"raw","body":"[{\"successful\":false,\"id\":\"%ID%\"}]")", false},
        {"refused named fault", R"("kind":"reject")", false},
        {"successful as a string", R"("kind":"string_true")", false},
        {"other id", R"("kind":"wrong_id")", false},
        {"one object", R"("kind":"object")", false},
        {"empty body", R"("kind":"empty")", false},
        {"empty array", R"("kind":"raw","body":"[]")", false},
        {"id not a string", R"("kind":"raw","body":"[{\"successful\":true,\"id\":7}]")", false},
        {"successful missing", R"("kind":"raw","body":"[{\"id\":\"%ID%\"}]")", false},
        {"a refusal does not end the search",
         R"("kind":"raw","body":"[{\"successful\":false,\"id\":\"%ID%\"},{\"successful\":true,\"id\":\"%ID%\"}]")", true},
        {"other elements first", R"("kind":"raw","body":"[1,\"x\",null,[],{\"successful\":true,\"id\":\"%ID%\"}]")", true},
        {"trailing bytes ignored", R"("kind":"raw","body":"[{\"successful\":true,\"id\":\"%ID%\"}] trailing {")", true},
        {"truncated", R"("kind":"raw","body":"[{\"successful\":true,\"id\":\"%ID%\"}")", false},
        {"not JSON", R"("kind":"raw","body":"<html>")", false},
    };
    // One client serves all rows. It is built before the first fault is set, so its own
    // subscriptions are not affected, and each fault is used up by the one subscribe call of its
    // row.
    auto c = make_client();
    for (const auto& k : cases) {
        auto doc = new_doc();
        // For the row "other id" this gives "kind":"wrong_id","channel":"/meta/subscribe".
        dac.fault(std::string(k.fault) + R"(,"channel":"/meta/subscribe")");
        EXPECT_EQ(c->subscribe("/z", doc), k.expected) << k.name;
    }
}

TEST_F(fake_dac_test, a_single_object_fails_every_operation) {
    auto c = make_client();
    auto value = parse(R"({"command":"update"})");
    auto doc = new_doc();
    // A count of -1 keeps the fault in force for every later request, and without a channel it
    // applies to all of them.
    dac.fault(R"("kind":"object","count":-1)");
    EXPECT_FALSE(c->client_base::handshake(doc));
    EXPECT_FALSE(c->subscribe("/z", doc));
    EXPECT_FALSE(c->connect(doc));
    EXPECT_FALSE(c->disconnect(doc));
    // Only publish is checked for its error line, so the capture starts just before it.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(c->publish("/service/ravenna/commands", value, doc));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("client::set error "), std::string::npos);
}

TEST_F(fake_dac_test, a_handshake_takes_the_first_client_id) {
    auto c = make_client();
    auto doc = new_doc();
    // The element holds both the matching id and a clientId, so it is at once the acknowledgement
    // and the source of the new client id.
    dac.fault(R"("kind":"raw","body":"[{\"successful\":true,\"id\":\"%ID%\",\"clientId\":\"abc\"}]","channel":"/meta/handshake")");
    EXPECT_TRUE(c->client_base::handshake(doc));
    EXPECT_EQ(c->client_id(), "abc");
    // Acknowledged without a client id: the id stays.
    dac.fault(R"("kind":"raw","body":"[{\"successful\":true,\"id\":\"%ID%\"}]","channel":"/meta/handshake")");
    EXPECT_TRUE(c->client_base::handshake(doc));
    EXPECT_EQ(c->client_id(), "abc");
}

// --- time-outs and late replies --------------------------------------------------------

TEST_F(fake_dac_test, no_reply_within_the_time_out_is_false_and_leaves_the_document) {
    auto c = make_client(300, 0);
    // Filled beforehand, so that a time-out which cleared or overwrote the caller's document would
    // show.
    auto doc = parse(R"({"before":1})");
    // 1.5 s is well beyond the client's 300 ms, so the call gives up while the DAC is still
    // stalling.
    dac.fault(R"("kind":"stall","seconds":1.5,"channel":"/meta/subscribe")");
    EXPECT_FALSE(c->subscribe("/slow", doc));
    EXPECT_EQ(rapidjson::ConstValueRef(doc).ToString(), R"({"before":1})");
    // Retry count 0 still sent it once.
    EXPECT_EQ(count("/meta/subscribe"), 3);
    // The DAC answers in order: until the stall ends the later requests time out too.
    // A late reply never acknowledges a later request: whatever is acknowledged
    // carries its own subscription.
    bool acknowledged = false;
    // The attempts made during the stall fail after 300 ms each, so only a few of the 40 should be
    // needed; the bound keeps the test from looping for ever if the client never recovers.
    for (int i = 0; i < 40 && !acknowledged; ++i) {
        auto next = new_doc();
        // A name of its own for every attempt lets the reply be traced to its request. If the late
        // answer to /next0 were taken for /next2, the subscription in it would give that away.
        const std::string channel = "/next" + std::to_string(i);
        acknowledged = c->subscribe(channel, next);
        if (!acknowledged) continue;
        bool own = false;
        // GetString() is compared with a std::string, so this compares the text and not the
        // pointers.
        for (const auto& e : next.GetArray())
            own = own || (e.IsObject() && e.HasMember("subscription") && e["subscription"].GetString() == channel);
        EXPECT_TRUE(own) << rapidjson::ConstValueRef(next).ToString();
    }
    EXPECT_TRUE(acknowledged);
}

TEST_F(fake_dac_test, a_closed_connection_fails_the_request_and_the_next_one_reconnects) {
    auto c = make_client(2000, 1);
    auto doc = new_doc();
    dac.fault(R"("kind":"close","channel":"/meta/subscribe")");
    // The one retry this client is allowed does not rescue the call: losing the connection is
    // reported as false. The same client must then open a new connection by itself for the next
    // call.
    EXPECT_FALSE(c->subscribe("/gone", doc));
    EXPECT_TRUE(c->subscribe("/back", doc));
}

// --- publishing with advice --------------------------------------------------------------

struct publish_case {
    // One publication: the faults set before it, the result, the requests it caused and whether
    // "client::set error " was printed.
    const char* name;
    std::vector<std::string> faults;
    bool expected;
    std::vector<std::string> after;  // channels the DAC received, in order
    bool error_line;
};

TEST_F(fake_dac_test, publish_table) {
    // A retry is a long poll: answered soon here, as by a DAC with news.
    dac.hold(0.1);
    const std::string pub = "/service/ravenna/settings";
    // What a successful handshake through the client's override sends, as the DAC sees it.
    const std::vector<std::string> h_s_s = {"/meta/handshake", "/meta/subscribe", "/meta/subscribe"};
    // Flattens the parts into one list: cat({{pub}, h_s_s, {pub}}) gives pub, handshake,
    // subscribe, subscribe, pub, five entries.
    auto cat = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // The result does not simply mirror the acknowledgement. A reply that is an array but refuses
    // the message still gives true, unless its advice asks for a retry or a handshake. Such advice
    // leads to a connect or a handshake and then to the same publication again. False is left for
    // a reply that is no array at all and for a peer that still asks after the last re-attempt.
    // The error line is expected in every row but the acknowledged one, even where the result is
    // true.
    const publish_case cases[] = {
        {"acknowledged", {}, true, {pub}, false},
        {"rejected without advice counts as success",
         {R"("kind":"reject","channel":"/service/ravenna/settings")"}, true, {pub}, true},
        {"another reconnect advice counts as success",
         {R"("kind":"reject","advice":{"reconnect":"none","interval":0},"channel":"/service/ravenna/settings")"},
         true, {pub}, true},
        {"advice that is not an object",
         {R"("kind":"reject","advice":"retry","channel":"/service/ravenna/settings")"}, true, {pub}, true},
        {"last element not an object",
         {R"("kind":"raw","body":"[{\"successful\":false,\"id\":\"%ID%\",\"advice\":{\"reconnect\":\"retry\"}},5]","channel":"/service/ravenna/settings")"},
         true, {pub}, true},
        {"retry connects and publishes again", {R"("kind":"retry","channel":"/service/ravenna/settings")"}, true,
         {pub, "/meta/connect", pub}, true},
        {"handshake advice re-handshakes (subscribing again) and publishes again",
         {R"("kind":"reject","advice":{"reconnect":"handshake","interval":0},"channel":"/service/ravenna/settings")"},
         true, cat({{pub}, h_s_s, {pub}}), true},
        {"one object", {R"("kind":"object","channel":"/service/ravenna/settings")"}, false, {pub}, true},
        {"empty body", {R"("kind":"empty","channel":"/service/ravenna/settings")"}, false, {pub}, true},
        {"a peer that always says retry is given up",
         {R"("kind":"retry","count":-1,"channel":"/service/ravenna/settings")"}, false,
         {pub, "/meta/connect", pub, "/meta/connect", pub}, true},
        {"a peer that says handshake and then refuses the handshake is given up",
         {R"("kind":"reject","count":-1,"advice":{"reconnect":"handshake","interval":0},"channel":"/service/ravenna/settings")",
          R"("kind":"reject","count":-1,"channel":"/meta/handshake")"},
         false, {pub, "/meta/handshake", pub, "/meta/handshake", pub}, true},
    };
    // Two re-attempts mean three publications with two connects or handshakes between them, five
    // requests in all. If the limit changes, the lists of both rows that are given up must change
    // with it.
    static_assert(tools::limits::bayeux_publish_reattempts == 2, "the bound cases list two re-attempts");
    auto value = parse(R"({"path":"$._user_interface.ZUDURUvarod","value":{"heartbeat":1}})");
    for (const auto& k : cases) {
        // A fresh client per row, since a row may have replaced the client id. The clear() after
        // it removes the construction's requests, so the lists start at the publication.
        auto c = make_client();
        dac.clear();
        for (auto& f : k.faults) dac.fault(f);
        auto doc = new_doc();
        testing::internal::CaptureStdout();
        const bool result = c->publish(pub, value, doc);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, k.expected) << k.name;
        EXPECT_EQ(dac.channels(), k.after) << k.name;
        EXPECT_EQ(out.find("client::set error ") != std::string::npos, k.error_line) << k.name << "\n" << out;
        dac.clear();
    }
}

TEST_F(fake_dac_test, the_error_line_shows_the_reply_indented_by_four_spaces) {
    auto c = make_client();
    // The id "x" is not that of the request, and successful is false, so nothing acknowledges the
    // publication. Without advice it still returns true, but the error line is printed.
    dac.fault(R"("kind":"raw","body":"[{\"successful\":false,\"id\":\"x\"}]","channel":"/service/ravenna/commands")");
    auto value = parse(R"({"command":"update"})");
    auto doc = new_doc();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(c->publish("/service/ravenna/commands", value, doc));
    const std::string out = testing::internal::GetCapturedStdout();
    // The client's own I/O threads may log beside it (a thread naming itself as it starts).
    const std::string record =
        "client::set error [\n    {\n        \"successful\": false,\n        \"id\": \"x\"\n    }\n]\n";
    // Cuts exactly the length of the expected record out of the captured text, so other output
    // before or after it does not matter.
    const auto at = out.find("client::set error ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at, record.size()), record) << out;
}

TEST_F(fake_dac_test, the_advice_interval_read_as_a_truth_value_sets_the_wait) {
    // A retry is a long poll: answered soon here, as by a DAC with news.
    dac.hold(0.1);
    // The interval is not used as a length of time: 1, 250 and true all lead to the same 1000 ms.
    // Zero, false, null, a string and 0.0 lead to no wait.
    struct wait_case {
        const char* interval;
        std::chrono::milliseconds wait;  // 0: no wait
    } cases[] = {{"0", 0ms}, {"1", 1000ms}, {"250", 1000ms}, {"true", 1000ms}, {"false", 0ms},
                 {"\"5\"", 0ms}, {"0.0", 0ms}, {"null", 0ms}};
    auto value = parse(R"({"command":"update"})");
    for (const auto& k : cases) {
        auto c = make_client();
        std::vector<std::chrono::milliseconds> waits;
        // Stands in for the real sleep, so the table takes no time for its waits and the length
        // asked for can be checked.
        c->advice_sleep = [&](std::chrono::milliseconds w) { waits.push_back(w); };
        // For the second row the advice reads {"reconnect":"retry","interval":1}. The fault serves
        // one request, so the re-attempt is acknowledged and at most one wait can be recorded.
        dac.fault(std::string(R"("kind":"reject","channel":"/service/ravenna/commands","advice":{"reconnect":"retry","interval":)") +
                  k.interval + "}");
        auto doc = new_doc();
        testing::internal::CaptureStdout();
        EXPECT_TRUE(c->publish("/service/ravenna/commands", value, doc)) << k.interval;
        testing::internal::GetCapturedStdout();
        if (k.wait.count() == 0)
            EXPECT_TRUE(waits.empty()) << k.interval;
        else
            EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{k.wait}) << k.interval;
    }
}

TEST_F(fake_dac_test, update_brings_the_whole_state_in_the_acknowledgement) {
    auto c = make_client();
    auto value = parse(R"({"command":"update"})");
    auto doc = new_doc();
    ASSERT_TRUE(c->publish("/service/ravenna/commands", value, doc));
    // The state arrives among other elements of the reply, so the loop looks for the one whose
    // path is "$", the root, and checks that two of its top-level members are there.
    bool whole = false;
    for (const auto& e : doc.GetArray())
        if (e.IsObject() && e.HasMember("data") && e["data"].HasMember("path") &&
            std::string(e["data"]["path"].GetString()) == "$")
            whole = e["data"]["value"].HasMember("_modules") && e["data"]["value"].HasMember("sessions");
    EXPECT_TRUE(whole) << rapidjson::ConstValueRef(doc).ToString();
}

// --- the listener ---------------------------------------------------------------------------

struct event {
    // An event of kind "process" fills the channel and the data and leaves code at 0; one of kind
    // "error" fills the text and the code and leaves data empty.
    std::string who;
    std::string kind;  // "process" or "error"
    std::string channel_or_text;
    std::string data;
    int code = 0;
};

// Shared between the listener's side, which adds events through the handlers, and the test, which
// waits for them; every access to the vector goes through the mutex.
struct event_log {
    std::mutex m;
    std::condition_variable cv;
    std::vector<event> events;

    // The lock is released before the notification, so a woken waiter does not run straight into a
    // mutex that is still held.
    void add(event e) {
        {
            std::lock_guard<std::mutex> l(m);
            events.push_back(std::move(e));
        }
        cv.notify_all();
    }
    // Waits (at most 20 s) until pred holds over the events.
    template <class P>
    bool wait(P pred) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 20s, [&] { return pred(events); });
    }
    // A copy, so the caller can read it without the lock. Several tests destroy the listener
    // first, so that nothing is added after the copy is taken.
    std::vector<event> snapshot() {
        std::lock_guard<std::mutex> l(m);
        return events;
    }
};

// Keeps only a reference to the log, so the log must outlive the handler; the tests declare it
// before the listener for that reason.
class recording_handler : public ravenna::listener_handler {
public:
    recording_handler(std::string who, event_log& log) : who_(std::move(who)), log_(log) {}
    void process(const std::string& channel, std::shared_ptr<const json_document> data) override {
        // Keeps the shared pointer, not just the text, so that a test can compare which document
        // object each handler was given. This vector has no lock, so it is read only after the
        // listener is gone.
        kept.push_back(data);
        log_.add({who_, "process", channel, rapidjson::ConstValueRef(*data).ToString(), 0});
    }
    void error(std::int32_t code, const char* text) override { log_.add({who_, "error", text, "", code}); }
    std::vector<std::shared_ptr<const json_document>> kept;

private:
    std::string who_;
    event_log& log_;
};

std::size_t count_kind(const std::vector<event>& ev, const std::string& kind) {
    std::size_t n = 0;
    for (auto& e : ev) n += e.kind == kind;
    return n;
}

TEST_F(fake_dac_test, the_listener_skips_meta_connect_acks_and_delivers_data_to_each_handler_in_turn) {
    event_log log;
    auto h1 = std::make_shared<recording_handler>("h1", log);
    auto h2 = std::make_shared<recording_handler>("h2", log);
    // The 20 s time-out is longer than the DAC holds a poll, so a quiet poll ends with a reply and
    // not with an error event.
    auto l = std::make_unique<ravenna::listener>(make_client(20000, 1), handlers{h1, h2});
    // Of the seven elements three are delivered. The first is skipped as the poll's own
    // acknowledgement, although it has data, because it has channel, id and clientId. The third
    // and fifth have no data and the sixth has no channel. The fourth lacks a clientId, so it is
    // no acknowledgement and its data goes through.
    dac.fault(R"("kind":"raw","channel":"/meta/connect","body":"[)"
              R"({\"channel\":\"/meta/connect\",\"id\":\"%ID%\",\"clientId\":\"%CLIENT%\",\"successful\":true,\"data\":{\"no\":1}},)"
              R"({\"channel\":\"/ravenna/settings\",\"data\":{\"path\":\"$.a\",\"value\":1}},)"
              R"({\"channel\":\"/meta/connect\",\"id\":\"y\",\"successful\":true},)"
              R"({\"channel\":\"/meta/connect\",\"id\":\"z\",\"successful\":true,\"data\":{\"kept\":true}},)"
              R"({\"channel\":\"/ravenna/query\"},)"
              R"({\"data\":{\"no\":2}},)"
              R"({\"channel\":\"/ravenna/query\",\"data\":{\"query\":\"q\",\"result\":null}}]")");
    // Three deliveries for each of two handlers: 3 * 2 = 6.
    ASSERT_TRUE(log.wait([](auto& ev) { return count_kind(ev, "process") >= 6; }));
    l.reset();
    auto ev = log.snapshot();
    std::vector<std::string> seen;
    // Destroying the listener adds an error event for each handler, so those are left out here.
    for (auto& e : ev)
        if (e.kind == "process") seen.push_back(e.who + " " + e.channel_or_text + " " + e.data);
    // The order shows that the first handler gets the whole reply before the second one gets any
    // of it.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "h1 /ravenna/settings {\"path\":\"$.a\",\"value\":1}",
                        "h1 /meta/connect {\"kept\":true}",
                        "h1 /ravenna/query {\"query\":\"q\",\"result\":null}",
                        "h2 /ravenna/settings {\"path\":\"$.a\",\"value\":1}",
                        "h2 /meta/connect {\"kept\":true}",
                        "h2 /ravenna/query {\"query\":\"q\",\"result\":null}",
                    }));
    // Each handler holds its own copy.
    ASSERT_EQ(h1->kept.size(), 3u);
    ASSERT_EQ(h2->kept.size(), 3u);
    EXPECT_NE(h1->kept[0].get(), h2->kept[0].get());
}

TEST_F(fake_dac_test, a_change_on_the_dac_reaches_the_handler) {
    event_log log;
    auto l = std::make_unique<ravenna::listener>(make_client(20000, 1), handlers{std::make_shared<recording_handler>("h", log)});
    // Waits until the DAC has received the poll, so the change is made while the listener is
    // connected and polling.
    ASSERT_TRUE(dac.wait_for("/meta/connect", 1));
    dac.push("$._modules[?(@.id==7)][0]", R"({"Mute":true})");
    ASSERT_TRUE(log.wait([](auto& ev) { return count_kind(ev, "process") >= 1; }));
    auto ev = log.snapshot();
    EXPECT_EQ(ev[0].channel_or_text, "/ravenna/settings");
    EXPECT_EQ(ev[0].data, R"({"path":"$._modules[?(@.id==7)][0]","value":{"Mute":true}})");
}

TEST_F(fake_dac_test, an_unanswered_long_poll_reports_15_and_polls_again_with_the_same_client) {
    event_log log;
    auto c = make_client(300, 0);
    const std::string id = c->client_id();
    // The client gives up after 300 ms, while the DAC holds the poll much longer, so each poll
    // ends in an error. The last argument is the wait after an error; 100 ms keeps the second one
    // close.
    auto l = std::make_unique<ravenna::listener>(c, handlers{std::make_shared<recording_handler>("h", log)}, 100ms);
    ASSERT_TRUE(log.wait([](auto& ev) { return count_kind(ev, "error") >= 2; }));
    l.reset();
    auto ev = log.snapshot();
    EXPECT_EQ(ev[0].code, 15);
    // rfind with position 0 can only match at the start, so this is a test for a prefix; the rest
    // of the text is left open.
    EXPECT_EQ(ev[0].channel_or_text.rfind("connection with peer closed", 0), 0u) << ev[0].channel_or_text;
    // No new handshake: every poll carries the first client id.
    EXPECT_EQ(count("/meta/handshake"), 1);
    for (auto& r : dac.recorded()) {
        if (r.channel == "/meta/connect") {
            EXPECT_EQ(r.client_id, id);
        }
    }
}

TEST_F(fake_dac_test, a_closed_poll_reports_15_and_the_next_poll_delivers_again) {
    event_log log;
    auto l = std::make_unique<ravenna::listener>(make_client(20000, 1), handlers{std::make_shared<recording_handler>("h", log)}, 100ms);
    dac.fault(R"("kind":"close","channel":"/meta/connect")");
    ASSERT_TRUE(log.wait([](auto& ev) { return count_kind(ev, "error") >= 1; }));
    // The second connect shows that the listener has polled again after the closed one; only then
    // is the change made that it has to deliver.
    ASSERT_TRUE(dac.wait_for("/meta/connect", 2));
    dac.push("$._user_interface.ZUDURUvarod", R"({"text":"back"})");
    ASSERT_TRUE(log.wait([](auto& ev) { return count_kind(ev, "process") >= 1; }));
    l.reset();
    EXPECT_EQ(log.snapshot()[0].code, 15);
}

TEST_F(fake_dac_test, destroying_the_listener_during_a_poll_interrupts_it_with_0) {
    event_log log;
    auto l = std::make_unique<ravenna::listener>(make_client(20000, 1), handlers{std::make_shared<recording_handler>("h1", log), std::make_shared<recording_handler>("h2", log)});
    ASSERT_TRUE(dac.wait_for("/meta/connect", 1));
    // The poll is held by the DAC for 8 s; the destructor must not wait for it.
    auto done = std::async(std::launch::async, [&] { l.reset(); });
    if (done.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the listener's destructor did not return";
        // Leaving the test normally would not help: the future from std::async waits in its own
        // destructor for the stuck thread, so the whole run would hang.
        std::abort();
    }
    auto ev = log.snapshot();
    // One event per handler, in the order the handlers were given: being interrupted is reported
    // as an error with code 0, whereas a lost poll has code 15.
    ASSERT_EQ(ev.size(), 2u);
    for (auto& e : ev) {
        EXPECT_EQ(e.kind, "error");
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.channel_or_text, "thread has been interupted");
    }
    EXPECT_EQ(ev[0].who, "h1");
    EXPECT_EQ(ev[1].who, "h2");
}

TEST_F(fake_dac_test, destroying_the_listener_during_its_error_wait_ends_it) {
    event_log log;
    // The first poll times out after 200 ms and the listener then starts a wait of 60 s. A
    // destructor that sat that wait out would miss the 10 s limit below.
    auto l = std::make_unique<ravenna::listener>(make_client(200, 0), handlers{std::make_shared<recording_handler>("h", log)}, 60s);
    ASSERT_TRUE(log.wait([](auto& ev) { return count_kind(ev, "error") >= 1; }));
    auto done = std::async(std::launch::async, [&] { l.reset(); });
    if (done.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the listener's destructor did not return";
        std::abort();
    }
    auto ev = log.snapshot();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].code, 15);
    EXPECT_EQ(ev[1].code, 0);
}

// A handler that fails while it processes a message.
class throwing_handler : public recording_handler {
public:
    using recording_handler::recording_handler;
    // Records before it throws, so the log holds the "process" event ahead of the "error" event
    // that the exception causes.
    void process(const std::string& channel, std::shared_ptr<const json_document> data) override {
        recording_handler::process(channel, data);
        throw std::runtime_error("handler failed");
    }
};

TEST_F(fake_dac_test, an_exception_from_a_handler_is_reported_as_minus_1_and_polling_goes_on) {
    event_log log;
    auto l = std::make_unique<ravenna::listener>(make_client(20000, 1), handlers{std::make_shared<throwing_handler>("h", log)}, 100ms);
    ASSERT_TRUE(dac.wait_for("/meta/connect", 1));
    dac.push("$._user_interface.ZUDURUvarod", R"({"heartbeat":1})");
    ASSERT_TRUE(log.wait([](auto& ev) { return count_kind(ev, "error") >= 1; }));
    dac.push("$._user_interface.ZUDURUvarod", R"({"heartbeat":2})");
    // The second delivery can only come from a poll made after the first exception, which shows
    // that the listener's loop survived it.
    ASSERT_TRUE(log.wait([](auto& ev) { return count_kind(ev, "process") >= 2; }));
    l.reset();
    auto ev = log.snapshot();
    // Event 0 is the delivery of heartbeat 1 and event 1 the exception it raised, with the text of
    // what().
    EXPECT_EQ(ev[1].kind, "error");
    EXPECT_EQ(ev[1].code, -1);
    EXPECT_EQ(ev[1].channel_or_text, "handler failed");
}

TEST(bayeux_listener, metamessage_needs_id_client_id_and_the_connect_channel) {
    struct {
        const char* text;
        bool meta;
    } cases[] = {
        {R"({"channel":"/meta/connect","id":"1","clientId":"c"})", true},
        {R"({"channel":"/meta/connect","id":"1","clientId":"c","data":{}})", true},
        {R"({"channel":"/meta/connect","id":"1"})", false},
        {R"({"channel":"/meta/connect","clientId":"c"})", false},
        {R"({"id":"1","clientId":"c"})", false},
        {R"({"channel":"/meta/connect/x","id":"1","clientId":"c"})", false},
        {R"({"channel":"/meta/subscribe","id":"1","clientId":"c"})", false},
        {R"(["/meta/connect"])", false},
    };
    // Data makes no difference to the answer, the channel has to match in full and not just as a
    // prefix, and a document that is no object gives false instead of failing.
    for (auto& k : cases) EXPECT_EQ(ravenna::listener::metamessage(parse(k.text)), k.meta) << k.text;
}

// --- small pieces ------------------------------------------------------------------------------

TEST(bayeux_client, the_proxy_handler_refuses_real_requests_and_ignores_the_close_notice) {
    proxy_request_handler h;
    // A null request is the notice that a connection has closed, so it must pass quietly; any
    // actual request throws.
    EXPECT_NO_THROW(h.handle_request(nullptr, nullptr));
    auto req = std::make_shared<httprtsp::request>("GET", "/", "HTTP/1.1");
    try {
        h.handle_request(nullptr, req);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "handle_request is unimplemented. Discussion with Dorvain required");
    }
}

TEST(bayeux_client, json_texts) {
    auto d = parse(R"({"a":[1,{"b":"x"}],"c":{}})");
    EXPECT_EQ(ravenna::rjsonToString(d), R"({"a":[1,{"b":"x"}],"c":{}})");
    // Nested levels are indented by four spaces each, while an empty object stays on one line as
    // {}.
    EXPECT_EQ(ravenna::rjsonToStyledString(d),
              "{\n    \"a\": [\n        1,\n        {\n            \"b\": \"x\"\n        }\n    ],\n    \"c\": {}\n}");
}

// --- our own CometD server as the peer -------------------------------------------------------------

// Publishes every message it gets on "/service/echo" to "/ravenna/settings" subscribers.
class echo_service : public cometd::service {
public:
    // Holds a plain reference because the handler is given shared ownership of this service; a
    // shared pointer back would form a cycle and neither would ever be freed.
    explicit echo_service(cometd::handler& h) : handler_(h) { subscribe("/service/echo"); }
    void handle_message(std::shared_ptr<cometd::client_interface>, const cometd::json_value& message) override {
        handler_.publish_copy("/ravenna/settings", message["data"], true);
    }

private:
    cometd::handler& handler_;
};

// Runs the CometD server in the test's own process and connects to it over loopback. The clients
// have a pool separate from the server's, so client and server work do not compete for the same
// threads.
class own_server_test : public ::testing::Test {
protected:
    own_server_test() {
        handler = std::make_shared<cometd::handler_impl>();
        handler->add(std::make_shared<echo_service>(*handler));
        router->add_handler("/cometd", handler);
        // Port "0" lets the system choose a free one, which is read back from the endpoint for the
        // clients. The service and the route are in place before the server starts, so no request
        // can arrive ahead of them.
        server = std::make_unique<httprtsp::server>("127.0.0.1", "0", router, pool.io_service_, 0);
        port = std::to_string(server->local_endpoint().port());
    }
    ~own_server_test() override {
        // The server stops first so that it takes no more work while the pools are drained.
        server->stop();
        drain(client_pool);
        drain(pool);
    }
    std::shared_ptr<ravenna::client> make_client(std::int64_t timeout_ms = 16000) {
        return std::make_shared<ravenna::client>("127.0.0.1", port, std::make_shared<proxy_request_handler>(),
                                                 client_pool.io_service_, timeout_ms, 1);
    }

    // Both pools are declared first and so destroyed last, after the server, the handler and the
    // router that use them.
    httprtsp::io_service_helper pool{2};
    httprtsp::io_service_helper client_pool{3};
    std::shared_ptr<httprtsp::request_handler> router = std::make_shared<httprtsp::request_handler>();
    std::shared_ptr<cometd::handler_impl> handler;
    std::unique_ptr<httprtsp::server> server;
    std::string port;
};

TEST_F(own_server_test, handshake_subscribe_publish_and_disconnect_are_acknowledged) {
    auto c = make_client();
    ASSERT_FALSE(c->client_id().empty());
    // Looks the id up on the server's side: a record exists after the handshake and is gone after
    // the disconnect below.
    auto rec = handler->client(c->client_id());
    ASSERT_TRUE(rec);
    auto doc = new_doc();
    EXPECT_TRUE(c->subscribe("/other", doc));
    auto value = parse(R"({"path":"$.x","value":2})");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(c->publish("/service/echo", value, doc));
    // A pool thread may only now log its start (on itself): that line is not the call's.
    std::istringstream printed(testing::internal::GetCapturedStdout());
    // An acknowledged publication prints nothing, so each captured line must be a thread's start
    // message or the colour reset that follows it; anything else fails the test.
    for (std::string line; std::getline(printed, line);) {
        if (line.find("Naming thread") == std::string::npos && line != "\x1B[0m") ADD_FAILURE() << "printed: " << line;
    }
    EXPECT_TRUE(c->disconnect(doc));
    EXPECT_FALSE(handler->client(c->client_id()));
    // Unknown now: the server refuses with advice to handshake again (after its
    // interval), which the publication follows, and the new client is acknowledged.
    std::vector<std::chrono::milliseconds> waits;
    // Records the wait instead of sleeping through it.
    c->advice_sleep = [&](std::chrono::milliseconds w) { waits.push_back(w); };
    testing::internal::CaptureStdout();
    EXPECT_TRUE(c->publish("/service/echo", value, doc));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("402::Unknown client"), std::string::npos);
    // One wait means one refusal: the handshake that followed gave a new id, and the second
    // publication was accepted under it.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{tools::limits::bayeux_advice_wait});
    EXPECT_TRUE(handler->client(c->client_id()));
}

TEST_F(own_server_test, the_listener_receives_a_publication_through_a_held_long_poll) {
    event_log log;
    // Two clients with ids of their own: this one publishes while the other is taken up by its
    // long poll. The listener's client subscribed to /ravenna/settings when it was built, so the
    // echoed publication reaches it.
    auto requests = make_client();
    auto l = std::make_unique<ravenna::listener>(make_client(), handlers{std::make_shared<recording_handler>("h", log)});
    auto doc = new_doc();
    auto value = parse(R"({"path":"$.y","value":{"z":true}})");
    ASSERT_TRUE(requests->publish("/service/echo", value, doc));
    ASSERT_TRUE(log.wait([](auto& ev) { return count_kind(ev, "process") >= 1; }));
    l.reset();
    auto ev = log.snapshot();
    EXPECT_EQ(ev[0].channel_or_text, "/ravenna/settings");
    EXPECT_EQ(ev[0].data, R"({"path":"$.y","value":{"z":true}})");
}

}  // namespace
