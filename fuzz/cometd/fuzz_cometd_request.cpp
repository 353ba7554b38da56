// Bayeux requests from any carrier through decoding and dispatch. The first byte picks the
// carrier: JSON POST body, GET query, form POST body or WebSocket message. The connection
// is never opened, so every answer fails to send the way a closed peer makes it fail.
// The handler's sweep runs on the fuzzer's thread, after each request and at the end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cometd/handler_impl.h"
#include "httprtsp/io_service_helper.h"
#include "tools/log.h"

namespace cometd {

// The handler's test seam. Its own sweep thread would start with the first request and be
// joined with the handler: a thread started and joined for every input, which cost more
// than the input, with sweeps at moments the input does not decide.
struct sweep_access {
    static void keep_sweeps_on_this_thread(handler_impl& h) { std::call_once(h.sweep_started_, [] {}); }
    static void run(handler_impl& h) { h.sweep_once(); }
};

}  // namespace cometd

namespace {

class sink_service : public cometd::service {
public:
    explicit sink_service(cometd::handler& h) : handler_(h) { subscribe("/service/**"); }
    void handle_message(std::shared_ptr<cometd::client_interface>, const cometd::json_value& message) override {
        handler_.publish_copy("/out", message, false);
    }

private:
    cometd::handler& handler_;
};

}  // namespace

// Refused requests and messages are logged, one record each: formatting and writing them
// would cost more than handling the request.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tools::set_log_level(tools::log_silent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static httprtsp::io_service_helper pool(1);
    const int carrier = data[0] % 4;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    cometd::handler_impl::timing t;
    auto handler = std::make_shared<cometd::handler_impl>(t);
    cometd::sweep_access::keep_sweeps_on_this_thread(*handler);
    handler->add(std::make_shared<sink_service>(*handler));
    auto connection = std::make_shared<httprtsp::connection>(0, pool.io_service_, handler);
    std::shared_ptr<httprtsp::request> r;
    switch (carrier) {
    case 0:
        r = std::make_shared<httprtsp::request>("POST", "/cometd", "HTTP/1.1");
        r->add_header("Content-Type", "application/json");
        r->content(text);
        break;
    case 1:
        r = std::make_shared<httprtsp::request>("GET", "/cometd?" + text, "HTTP/1.1");
        break;
    case 2:
        r = std::make_shared<httprtsp::request>("POST", "/cometd", "HTTP/1.1");
        r->add_header("Content-Type", "application/x-www-form-urlencoded");
        r->content(text);
        break;
    default:
        connection->set_connection_mode(httprtsp::connection::websocket_mode, "/cometd");
        r = std::make_shared<httprtsp::request>();
        r->content(text);
        break;
    }
    for (int round = 0; round < 2; ++round) {
        try {
            handler->handle_request(connection, r);
        } catch (const std::exception&) {
            // What the connection turns into a 500 (or drops, for a closed peer).
        }
        cometd::sweep_access::run(*handler);
    }
    cometd::sweep_access::run(*handler);
    return 0;
}
