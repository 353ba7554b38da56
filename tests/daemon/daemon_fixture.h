#pragma once
// The daemon object over the in-process simulated driver, with a real ALSA device in
// registry slot 0 on demand: the set-up shared by the daemon object's and the pairing tests.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "daemon/ALSA_daemon.h"
#include "daemon/driver_sim/driver_endpoint.h"
#include "daemon/driver_sim/driver_model.h"
#include "device/support/recording_cometd.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

namespace test::daemon_object {

using bytes = std::vector<std::uint8_t>;

template <typename T>
bytes le(T v) {
    bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// A fresh folder under /tmp; path stays empty when none could be made.
struct temp_dir {
    explicit temp_dir(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "_XXXXXX";
        if (const char* d = ::mkdtemp(pattern.data())) path = d;
    }
    // Only a folder this object made is removed.
    ~temp_dir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string path;
};

// A daemon over the simulated driver; the link is started on demand. The device's web
// server listens on server_host (each test program its own loopback address).
class daemon_fixture : public ::testing::Test {
protected:
    daemon_fixture(const std::string& dir_prefix, std::string server_host)
        : dir(dir_prefix), server_host_(std::move(server_host)) {}

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        driver = std::make_shared<driver_sim::model>();
        sim = std::make_unique<driver_sim::endpoint>(driver);
        ::setenv("TOVREN_DRIVER", ("usersock:" + std::to_string(sim->port())).c_str(), 1);
        daemon = ALSA_daemon::create();
    }
    void TearDown() override {
        drop_device();
        if (daemon) daemon->stopMessaging();
        daemon.reset();  // joins the pairing threads
        ::unsetenv("TOVREN_DRIVER");
    }
    void start_link() { ASSERT_TRUE(daemon->startMessaging()); }

    // Paired mode comes from an empty config_pathname in the start-up file; extra lines follow it.
    void set_paired(bool paired, const std::string& extra = "") {
        const std::string path = dir.path + "/velmora_ravenna_daemon.conf";
        std::ofstream(path, std::ios::trunc) << (paired ? "config_pathname=\n" : "config_pathname=/c.json\n")
                                             << extra;
        daemon->read_startup_file({path});
        ASSERT_EQ(daemon->paired_mode(), paired);
    }

    // A started ALSA device over this daemon, in registry slot 0 as the core puts it.
    std::shared_ptr<device::ALSA_device> make_device() {
        loop = std::make_shared<boost::asio::io_service>();
        work = std::make_unique<boost::asio::io_service::work>(*loop);
        router = std::make_shared<httprtsp::request_handler>();
        server = std::make_shared<httprtsp::server>(server_host_, "0", router, loop, 0);
        tools::resolver::manager::set_item<httprtsp::server>(
            new tools::resolver::singleton_item<httprtsp::server>(server), 0);
        tools::resolver::manager::set_item<boost::asio::io_service>(
            new tools::resolver::singleton_item<boost::asio::io_service>(loop), 0);
        runner = std::thread([this] { loop->run(); });
        config_path = dir.path + "/device.json";
        auto dev = std::make_shared<device::ALSA_device>(false, *daemon, config_path, "",
                                                         std::make_shared<test::recording_handler>(), loop, nullptr,
                                                         std::make_shared<test::rv_network>());
        dev->init_data();
        tools::resolver::manager::set_item<device::device>(new tools::resolver::singleton_item<device::device>(dev), 0);
        return dev;
    }
    void drop_device() {
        tools::resolver::manager::remove_item<device::device>();
        if (!loop) return;
        work.reset();
        loop->stop();
        if (runner.joinable()) runner.join();
        server->stop();
        tools::resolver::manager::remove_item<httprtsp::server>();
        tools::resolver::manager::remove_item<boost::asio::io_service>();
        loop.reset();
    }

    // Ids and calls the driver received since mark.
    std::vector<std::int32_t> ids_since(std::size_t mark) const {
        const auto all = driver->call_ids();
        return std::vector<std::int32_t>(all.begin() + std::min(mark, all.size()), all.end());
    }
    std::vector<driver_sim::call> calls_since(std::size_t mark) const {
        const auto all = driver->calls();
        return std::vector<driver_sim::call>(all.begin() + std::min(mark, all.size()), all.end());
    }

    temp_dir dir;
    std::shared_ptr<driver_sim::model> driver;
    std::unique_ptr<driver_sim::endpoint> sim;
    std::shared_ptr<ALSA_daemon> daemon;

    std::shared_ptr<boost::asio::io_service> loop;
    std::unique_ptr<boost::asio::io_service::work> work;
    std::thread runner;
    std::shared_ptr<httprtsp::server> server;
    std::shared_ptr<httprtsp::request_handler> router;  // the server's; empty until a test adds routes
    std::string config_path;

private:
    std::string server_host_;
};

}  // namespace test::daemon_object
