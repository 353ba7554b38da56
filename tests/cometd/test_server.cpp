// A Bayeux server on 127.0.0.1 for the official-client tests: the real server, router and
// handler with an in-process test service. Prints "PORT <n>" once listening and runs until
// standard input closes (or SIGTERM).
//   cometd_test_server [port] [--held-clock]
// With --held-clock the handler's clock (the age of its records) stands still until a line
// "advance <seconds>" on standard input moves it; each move is answered "ADVANCED <total>".
//
// Test service channels:
//   "/service/echo"   publishes the message's data on "/echo" to every subscriber;
//   "/service/others" publishes it on "/echo" to every subscriber but the sender;
//   "/service/fail"   fails with the text "test failure".

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "cometd/handler_impl.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"

namespace {

class test_service : public cometd::service {
public:
    explicit test_service(cometd::handler& h) : handler_(h) {
        subscribe("/service/echo");
        subscribe("/service/others");
        subscribe("/service/fail");
    }
    void handle_message(std::shared_ptr<cometd::client_interface>, const cometd::json_value& message) override {
        const std::string channel = message["channel"].GetString();
        if (channel == "/service/fail") throw std::runtime_error("test failure");
        auto data = message.FindMember("data");
        rapidjson::PoolValue null_value;
        handler_.publish_copy("/echo", data == message.MemberEnd() ? null_value : data->value,
                              channel == "/service/echo");
    }

private:
    cometd::handler& handler_;
};

std::atomic<std::int64_t> advanced{0};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string port = "0";
    bool held_clock = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--held-clock")
            held_clock = true;
        else
            port = argv[i];
    }
    cometd::handler_impl::timing timing;
    if (held_clock) {
        const std::int64_t start = cometd::steady_seconds();
        timing.clock = [start] { return start + advanced.load(); };
    }
    httprtsp::io_service_helper pool(2);
    auto router = std::make_shared<httprtsp::request_handler>();
    auto handler = std::make_shared<cometd::handler_impl>(timing);
    handler->add(std::make_shared<test_service>(*handler));
    router->add_handler("/cometd", handler);
    httprtsp::server server("127.0.0.1", port, router, pool.io_service_, 0);
    std::printf("PORT %u\n", static_cast<unsigned>(server.local_endpoint().port()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (held_clock && line.rfind("advance ", 0) == 0) {
            advanced += std::stoll(line.substr(8));
            std::printf("ADVANCED %lld\n", static_cast<long long>(advanced.load()));
            std::fflush(stdout);
        }
    }
    server.stop();
    router->remove_handler("/cometd");
    return 0;
}
