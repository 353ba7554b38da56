// Serves a fixed-reply route and a static folder with the real router and I/O pool, so
// that the server can be measured with wrk side by side with other servers.
// Usage: bench_httprtsp_server <port> <folder> [threads]; runs until stdin closes.
//   wrk -t2 -c100 -d10s http://127.0.0.1:<port>/fixed
//   wrk -t2 -c100 -d10s http://127.0.0.1:<port>/index.html
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "httprtsp/file_request_handler.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"

namespace {

struct fixed_reply : httprtsp::request_handler_base {
    void handle_request(std::shared_ptr<httprtsp::connection> c, std::shared_ptr<const httprtsp::request> r) override {
        if (!r) return;
        auto p = std::make_shared<httprtsp::reply>(*r);
        p->status(httprtsp::reply::ok, false);
        p->add_header("Content-Type", "text/plain");
        p->content(body);
        c->send_message(p);
    }
    // One shared body: the HTTP writer never changes it.
    std::shared_ptr<std::vector<char>> body = std::make_shared<std::vector<char>>(13, 'x');
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: bench_httprtsp_server <port> <folder> [threads]\n";
        return 2;
    }
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 2;
    httprtsp::io_service_helper pool(threads);
    auto router = std::make_shared<httprtsp::request_handler>();
    router->add_handler("/", std::make_shared<httprtsp::file_request_handler>(argv[2]));
    router->add_handler("/fixed", std::make_shared<fixed_reply>());
    httprtsp::server server("127.0.0.1", argv[1], router, pool.io_service_, 0);
    std::cout << "serving " << argv[2] << " on 127.0.0.1:" << server.local_endpoint().port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    pool.stop();
    return 0;
}
