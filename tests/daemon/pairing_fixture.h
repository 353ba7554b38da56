#pragma once
// Shared by the pairing tests and benchmark: a daemon over the in-process simulated
// driver (an ALSA device in registry slot 0 when asked for), fake DACs on port 80 of
// loopback addresses 127.0.32.x, a stand-in process of a given name, and bounded waits.

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "common/log_capture.h"
#include "daemon/ALSA_daemon.h"
#include "daemon/driver_sim/driver_endpoint.h"
#include "daemon/driver_sim/driver_model.h"
#include "daemon/fake_dac_process.h"
#include "device/support/recording_cometd.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

extern char** environ;

namespace test::pairing {

using bytes = std::vector<std::uint8_t>;

template <typename T>
bytes le(T v) {
    bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Until fn holds, at most bound.
inline bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!fn()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Occurrences of needle in the messages a fake DAC received.
inline std::size_t count(const std::unique_ptr<fake_dac>& dac, const std::string& needle) {
    std::size_t n = 0;
    for (auto& r : dac->recorded()) n += count(r.message, needle);
    return n;
}

// Until the captured log holds text n times (bounded).
inline bool wait_count(syslog_capture& log, const std::string& text, std::size_t n,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    return eventually([&] { return count(log.text(), text) >= n; }, bound);
}

// Loopback addresses of the pairing tests; nothing listens on the silent one's port 80.
inline std::string dac_address(int i) { return "127.0.32." + std::to_string(i); }
constexpr const char* silent_address = "127.0.32.250";

inline unsigned address_of(const std::string& dotted) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return a << 24 | b << 16 | c << 8 | d;
}

inline bool can_bind_port_80() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    ::inet_pton(AF_INET, "127.0.32.254", &sa.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// A fake DAC on address:80, driven over its control port on the same address.
inline std::unique_ptr<fake_dac> dac_at(const std::string& address, double hold_seconds = 1.0) {
    fake_dac::options o;
    o.hold_seconds = hold_seconds;
    o.host = address;
    o.port = 80;
    o.control_host = address;
    return std::make_unique<fake_dac>(o);
}

// A process named name (a copy of sleep in folder), ended by its process id.
class named_process {
public:
    named_process(const std::string& folder, const std::string& name) {
        const std::string path = folder + "/" + name;
        std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        std::string arg = "60";
        char* argv[] = {const_cast<char*>(path.c_str()), arg.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~named_process() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    named_process(const named_process&) = delete;
    named_process& operator=(const named_process&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

struct temp_dir {
    temp_dir() {
        char pattern[] = "/tmp/pairing_XXXXXX";
        if (const char* d = ::mkdtemp(pattern)) path = d;
    }
    ~temp_dir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// A daemon over the simulated driver; the link is started on demand.
class daemon_fixture : public ::testing::Test {
protected:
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

    // Paired mode comes from an empty config_pathname; extra lines follow it.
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
        server = std::make_shared<httprtsp::server>("127.0.32.253", "0", std::make_shared<httprtsp::request_handler>(),
                                                    loop, 0);
        tools::resolver::manager::set_item<httprtsp::server>(
            new tools::resolver::singleton_item<httprtsp::server>(server), 0);
        tools::resolver::manager::set_item<boost::asio::io_service>(
            new tools::resolver::singleton_item<boost::asio::io_service>(loop), 0);
        runner = std::thread([this] { loop->run(); });
        auto dev = std::make_shared<device::ALSA_device>(false, *daemon, dir.path + "/device.json", "",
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
};

}  // namespace test::pairing
