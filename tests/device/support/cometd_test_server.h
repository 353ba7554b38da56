#pragma once
// A test server program's common part: a device behind the real Bayeux handler on a real
// server at 127.0.0.1. Prints "PORT <n>" once listening; read_input hands every line of
// standard input to on_line until input ends; stop takes the server, the handler and the
// device down again. The caller stops its pool and device afterwards; the object outlives
// the pool's stop, as the server must.

#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "cometd/handler_impl.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"

namespace test {

class cometd_test_server {
public:
    cometd_test_server(httprtsp::io_service_helper& pool, std::shared_ptr<cometd::handler_impl> handler,
                       std::shared_ptr<cometd::service> device)
        : handler_(std::move(handler)),
          device_(std::move(device)),
          router_(route(handler_, device_)),
          server_("127.0.0.1", "0", router_, pool.io_service_, 0) {
        std::printf("PORT %u\n", static_cast<unsigned>(server_.local_endpoint().port()));
        std::fflush(stdout);
    }

    void read_input(const std::function<void(const std::string&)>& on_line = {}) {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (on_line) on_line(line);
        }
    }

    void stop() {
        server_.stop();
        router_->remove_handler("/cometd");
        handler_->remove(device_);
    }

private:
    static std::shared_ptr<httprtsp::request_handler> route(const std::shared_ptr<cometd::handler_impl>& handler,
                                                            const std::shared_ptr<cometd::service>& device) {
        auto router = std::make_shared<httprtsp::request_handler>();
        handler->add(device);
        router->add_handler("/cometd", handler);
        return router;
    }

    std::shared_ptr<cometd::handler_impl> handler_;
    std::shared_ptr<cometd::service> device_;
    std::shared_ptr<httprtsp::request_handler> router_;
    httprtsp::server server_;
};

}  // namespace test
