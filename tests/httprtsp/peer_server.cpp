// A server for the tests that use real clients (curl, wrk, WebSocket clients): the real
// router and I/O pool with a static folder on "/", a fixed reply on "/fixed", a throwing
// endpoint on "/throw" and a WebSocket echo on "/ws".
// Usage: peer_server <web root> <port file>; writes its port to the file (whole, by a
// rename: the I/O threads' log shares standard output, where a printed line could be cut
// by theirs) and runs until stdin closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "httprtsp/file_request_handler.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"

namespace {

using httprtsp::connection;
using httprtsp::reply;
using httprtsp::request;

struct fixed : httprtsp::request_handler_base {
    void handle_request(std::shared_ptr<connection> c, std::shared_ptr<const request> r) override {
        if (!r) return;
        auto p = std::make_shared<reply>(*r);
        p->status(reply::ok, false);
        p->add_header("Content-Type", "text/plain");
        p->content("fixed reply\n");
        c->send_message(p);
    }
};

struct thrower : httprtsp::request_handler_base {
    void handle_request(std::shared_ptr<connection>, std::shared_ptr<const request> r) override {
        if (r) throw std::runtime_error("endpoint failed");
    }
};

struct ws_echo : httprtsp::request_handler_base {
    void handle_request(std::shared_ptr<connection> c, std::shared_ptr<const request> r) override {
        if (!r) return;
        if (c->mode() == connection::http_rtsp_mode) {
            if (!connection::is_websocket_upgrade_request(r)) {
                auto p = std::make_shared<reply>(*r);
                p->status(reply::bad_request, true);
                c->send_message(p);
                return;
            }
            c->send_message(connection::websocket_reply(r));
            c->set_connection_mode(connection::websocket_mode, r->uri);
            return;
        }
        auto echo = std::make_shared<reply>();
        echo->protocol = "HTTP/1.1";
        echo->content(std::make_shared<std::vector<char>>(r->body ? *r->body : std::vector<char>()));
        c->send_message(echo);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: peer_server <web root> <port file>\n";
        return 2;
    }
    httprtsp::io_service_helper pool(2);
    auto router = std::make_shared<httprtsp::request_handler>();
    router->add_handler("/", std::make_shared<httprtsp::file_request_handler>(argv[1]));
    router->add_handler("/fixed", std::make_shared<fixed>());
    router->add_handler("/throw", std::make_shared<thrower>());
    router->add_handler("/ws", std::make_shared<ws_echo>());
    httprtsp::server server("127.0.0.1", "0", router, pool.io_service_, 0);
    const std::string port_file = argv[2];
    {
        std::ofstream out(port_file + ".tmp");
        out << server.local_endpoint().port() << "\n";
        if (!out.flush()) {
            std::cerr << "peer_server: cannot write " << port_file << ".tmp\n";
            return 1;
        }
    }
    if (std::rename((port_file + ".tmp").c_str(), port_file.c_str()) != 0) {
        std::perror("peer_server: rename");
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    pool.stop();
    return 0;
}
