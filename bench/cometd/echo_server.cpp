// A Bayeux echo server for measuring deliveries per second side by side with other
// Bayeux servers: the real server, router and handler; a message on "/service/echo" is
// published to every subscriber of "/echo".
//   cometd_echo_server [port [address [threads]]]   (port 0: any; runs until standard input closes)
// threads: the I/O threads; by default one per CPU the process may run on (taskset).

#include <sched.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "cometd/handler_impl.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"

namespace {

class echo_service : public cometd::service {
public:
    explicit echo_service(cometd::handler& h) : handler_(h) { subscribe("/service/echo"); }
    void handle_message(std::shared_ptr<cometd::client_interface>, const cometd::json_value& message) override {
        auto data = message.FindMember("data");
        rapidjson::PoolValue null_value;
        handler_.publish_copy("/echo", data == message.MemberEnd() ? null_value : data->value, true);
    }

private:
    cometd::handler& handler_;
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string port = argc > 1 ? argv[1] : "8080";
    const std::string address = argc > 2 ? argv[2] : "127.0.0.1";
    unsigned threads = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 0;
    if (threads == 0) {
        cpu_set_t cpus;
        threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus)) : 1;
    }
    httprtsp::io_service_helper pool(threads);
    auto router = std::make_shared<httprtsp::request_handler>();
    auto handler = std::make_shared<cometd::handler_impl>();
    handler->add(std::make_shared<echo_service>(*handler));
    router->add_handler("/cometd", handler);
    httprtsp::server server(address, port, router, pool.io_service_, 0);
    std::printf("PORT %u\n", static_cast<unsigned>(server.local_endpoint().port()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    router->remove_handler("/cometd");
    return 0;
}
