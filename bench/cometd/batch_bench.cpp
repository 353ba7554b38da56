// Decoding a typical Bayeux batch from each carrier, and encoding a typical reply batch.
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cometd/handler_impl.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/uri.h"

namespace {

// The batch mixes a short connect, a service message with nested data and a subscribe, all for one
// client id. Its quotes, brackets, braces and spaces grow when URL-encoded, so the query and form
// carriers hand the decoder a longer text than the JSON post does for the same messages.
const std::string batch =
    R"([{"channel":"/meta/connect","clientId":"0x5581a2c3e0-17","connectionType":"long-polling","id":"41"},)"
    R"({"channel":"/service/ravenna/settings","clientId":"0x5581a2c3e0-17","id":"42",)"
    R"("data":{"path":"$.sessions.sinks[?(@.id==3)][0]","value":{"name":"Studio A","source":)"
    R"("sap://239.1.2.3","delay":48,"ignore_refclk_gmid":false,"map":[0,1,2,3,4,5,6,7]}}},)"
    R"({"channel":"/meta/subscribe","clientId":"0x5581a2c3e0-17","id":"43","subscription":"/ravenna/**"}])";

// Member order matters: the connection is built from the pool's io_service and the handler, so
// both come before it, and being destroyed in reverse order they also outlive the fixture's hold
// on it.
struct fixture {
    httprtsp::io_service_helper pool{1};
    std::shared_ptr<cometd::handler_impl> handler = std::make_shared<cometd::handler_impl>();
    std::shared_ptr<httprtsp::connection> connection =
        std::make_shared<httprtsp::connection>(0, pool.io_service_, handler);
};

// Takes a finished request, so that building it and URL-encoding the batch stay outside the
// timing. The same request object is parsed on each iteration.
void run_decode(benchmark::State& state, std::shared_ptr<httprtsp::request> request) {
    fixture f;
    for (auto _ : state) {
        auto decoded = f.handler->parse_request(f.connection, request);
        benchmark::DoNotOptimize(decoded.first->Size());
    }
    // A GET has no body and carries the batch in its URI, so the URI length is counted instead.
    // The rate is therefore in bytes as sent, with the encoding and the "message=" prefix
    // included, and is not directly comparable between carriers.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(request->body ? request->body->size() : request->uri.size()));
}

void BM_DecodeJsonPost(benchmark::State& state) {
    auto r = std::make_shared<httprtsp::request>("POST", "/cometd", "HTTP/1.1");
    r->add_header("Content-Type", "application/json;charset=UTF-8");
    r->content(batch);
    run_decode(state, r);
}
BENCHMARK(BM_DecodeJsonPost);

void BM_DecodeJsonpQuery(benchmark::State& state) {
    auto r = std::make_shared<httprtsp::request>(
        "GET", "/cometd/connect?jsonp=_cometd_jsonp_12&message=" + httprtsp::uri::urlencode(batch), "HTTP/1.1");
    run_decode(state, r);
}
BENCHMARK(BM_DecodeJsonpQuery);

void BM_DecodeFormPost(benchmark::State& state) {
    auto r = std::make_shared<httprtsp::request>("POST", "/cometd", "HTTP/1.1");
    r->add_header("Content-Type", "application/x-www-form-urlencoded");
    r->content("message=" + httprtsp::uri::urlencode(batch));
    run_decode(state, r);
}
BENCHMARK(BM_DecodeFormPost);

// A long-poll answer: the connect reply and state.range(0) publications of one shared
// device-state buffer, written once per batch.
void BM_EncodeBatch(benchmark::State& state) {
    cometd::json_document data(0x1);
    data.Parse(R"({"path":"$.sessions.sinks[?(@.id==3)][0]","value":{"id":3,"state":3,"name":"Studio A",)"
               R"("rtp_status":{"packets":123456,"ssrc_errors":0},"map":[0,1,2,3,4,5,6,7]}})");
    // Serialised once, ahead of the loop: the publications below refer to this result, so the
    // timing covers joining the batch and not writing the device state.
    auto buffer = cometd::write_buffer(data);
    cometd::json_document reply(0x2);
    reply.Parse(R"({"id":"41","clientId":"0x5581a2c3e0-17","channel":"/meta/connect","successful":true})");
    cometd::base owner;
    cometd::message_list list;
    list.push_back({std::make_shared<const cometd::CClientMessage>(false, std::string(), cometd::write_buffer(reply))});
    const auto publication = std::make_shared<const cometd::CClientMessage>(true, "/ravenna/settings", buffer);
    // The entries share one message and differ only in their number. With an argument of 10 the
    // list holds 11 entries: the connect reply, then publications numbered 100 to 109.
    for (int i = 0; i < state.range(0); ++i) list.push_back({publication, 100 + i});
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string body = cometd::handler_impl::batch_body(list, &owner);
        // The body length depends on the argument, so the bytes are summed from the real bodies.
        bytes += body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeBatch)->Arg(1)->Arg(10)->Arg(100);

// Writing one reply object into a queue element's buffer.
void BM_WriteReply(benchmark::State& state) {
    cometd::json_document reply(0x2);
    reply.Parse(R"({"id":"43","clientId":"0x5581a2c3e0-17","channel":"/meta/subscribe","successful":true})");
    // The reply is parsed before the loop, while each pass makes a new buffer and drops it at the
    // end of the statement.
    for (auto _ : state) benchmark::DoNotOptimize(cometd::write_buffer(reply)->size());
}
BENCHMARK(BM_WriteReply);

// A connection that keeps the last body it was given instead of writing it.
class capture_connection : public httprtsp::connection {
public:
    using httprtsp::connection::connection;
    // A message without a body empties last, so a caller cannot mistake the reply to an earlier
    // request for this one.
    void send_message(std::shared_ptr<const httprtsp::message> msg) override { last = msg->body ? std::string(msg->body->begin(), msg->body->end()) : std::string(); }
    std::string last;
};

// Publishing to the 10 subscribers of a channel while state.range(0) other connected
// clients sit idle: the cost should follow the subscribers, not the records.
void BM_PublishAmongIdleClients(benchmark::State& state) {
    httprtsp::io_service_helper pool{1};
    auto handler = std::make_shared<cometd::handler_impl>();
    auto connection = std::make_shared<capture_connection>(0, pool.io_service_, handler);
    // Reads last as soon as handle_request returns, so it depends on the reply being sent within
    // that call. This is why the connects below advise a timeout of 0, which in Bayeux asks for an
    // answer without a long poll.
    auto request = [&](const std::string& body) {
        auto r = std::make_shared<httprtsp::request>("POST", "/cometd", "HTTP/1.1");
        r->add_header("Content-Type", "application/json");
        r->content(body);
        handler->handle_request(connection, r);
        return connection->last;
    };
    auto handshake = [&] {
        std::smatch m;
        // The match results point into this string, so it has to be a named variable that is still
        // alive when m[1] is read.
        const std::string body = request(R"([{"channel":"/meta/handshake"}])");
        // The delimiter "re" is needed because the pattern itself contains a parenthesis followed
        // by a quote, which would end a plain raw string. Without a match the result is an empty
        // id.
        return std::regex_search(body, m, std::regex(R"re("clientId":"([^"]+)")re")) ? m[1].str() : std::string();
    };
    std::vector<std::string> subscribers;
    for (int i = 0; i < 10; ++i) {
        subscribers.push_back(handshake());
        request(R"([{"channel":"/meta/subscribe","clientId":")" + subscribers.back() + R"(","subscription":"/echo"}])");
    }
    // Idle clients have connected once: records that never connect are few per address.
    for (int i = 0; i < state.range(0); ++i)
        request(R"([{"channel":"/meta/connect","clientId":")" + handshake() + R"(","advice":{"timeout":0}}])");
    auto data = std::make_shared<cometd::json_document>(0x1);
    data->Parse(R"({"seq":12345,"t":1234567.891})");
    std::shared_ptr<const cometd::json_document> document = data;
    std::int64_t n = 0;
    for (auto _ : state) {
        handler->publish("/echo", document, true);
        // Polling at every 64th publication keeps the queues bounded: they would otherwise grow
        // with the iteration count. The timer is paused, so only the publishing is measured.
        if (++n % 64 == 0) {
            // Each subscriber polls and takes what was queued for it.
            state.PauseTiming();
            for (const auto& id : subscribers)
                request(R"([{"channel":"/meta/connect","clientId":")" + id + R"(","advice":{"timeout":0}}])");
            state.ResumeTiming();
        }
    }
    // One item is one publication, not one delivery; each is addressed to the 10 subscribers.
    state.SetItemsProcessed(state.iterations());
}
// The run with 0 idle clients is the baseline for the other two.
BENCHMARK(BM_PublishAmongIdleClients)->Arg(0)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
