#pragma once
// The ALSA device behind its own web server on a loopback address, as its REST, CometD and
// command clients meet it: the fixture of the tests that talk to the device over HTTP.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/ALSA/table_callback.h"
#include "Ravenna/device/device_network_base.h"
#include "Ravenna/device/rest_api.h"
#include "cometd/handler_impl.h"
#include "device/adservice.h"
#include "device/fake_client.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

namespace test {

class loopback_device : public testing::Test {
protected:
    // address: the loopback address the server listens on, one per test program;
    // web_threads: the web loop's.
    explicit loopback_device(const char* address, unsigned web_threads = 2)
        : address(address), pool(web_threads) {}

    void SetUp() override {
        using tools::resolver::manager;
        using tools::resolver::singleton_item;
        char pattern[] = "/tmp/loopback_device_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(pool.io_service_), 0);
        server = std::make_shared<httprtsp::server>(address, "0", router, pool.io_service_, 0);
        manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(server), 0);
        // Sources register their names: over a DNS-SD client that answers at once.
        manager::set_item<device::adservice>(
            new singleton_item<device::adservice>(device::adservice::create(server, dns, false)), 0);
        handler = std::make_shared<cometd::handler_impl>();
        dev = std::make_shared<device::ALSA_device>(false, cb, dir + "/config.json", "", handler, pool.io_service_,
                                                    nullptr, std::make_shared<device::device_network_base>());
        manager::set_item<device::device>(new singleton_item<device::device>(dev), 0);
        dev->init_data();
        dev->init_start();
        handler->add(dev);
        router->add_handler("/cometd", handler);
        router->add_handler("/commands/get_device_status", std::make_shared<get_device_status_handler>());
        router->add_handler("/API", std::make_shared<api_handler>());
        port = server->local_endpoint().port();
    }
    void TearDown() override {
        using tools::resolver::manager;
        if (!dev) return;
        router->shut_down();
        handler->remove(dev);
        dev->destroy_stop();
        dev->destroy_data();
        server->stop();
        pool.stop();
        dev.reset();
        manager::remove_item<device::device>();
        manager::remove_item<device::adservice>();
        manager::remove_item<httprtsp::server>();
        manager::remove_item<boost::asio::io_service>();
        std::system(("rm -rf " + dir).c_str());
    }

    const char* const address;
    std::string dir;
    test::table_callback cb;
    httprtsp::io_service_helper pool;
    std::shared_ptr<httprtsp::request_handler> router = std::make_shared<httprtsp::request_handler>();
    std::shared_ptr<httprtsp::server> server;
    std::shared_ptr<test::fake_client> dns = std::make_shared<test::fake_client>();
    std::shared_ptr<cometd::handler_impl> handler;
    std::shared_ptr<device::ALSA_device> dev;
    unsigned short port = 0;
};

}  // namespace test
