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
#include "common/eventually.h"
#include "common/log_capture.h"
#include "daemon/ALSA_daemon.h"
#include "daemon/daemon_fixture.h"
#include "daemon/driver_sim/driver_endpoint.h"
#include "daemon/driver_sim/driver_model.h"
#include "daemon/fake_dac_process.h"
#include "device/support/recording_cometd.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

extern char** environ;

namespace test::pairing {

using daemon_object::bytes;
using daemon_object::le;

// Until fn holds, at most bound.
inline bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return ::test::eventually(fn, bound);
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
// Each case of both programs has addresses of its own (ctest runs them side by side, and
// a fake DAC binds port 80 there): pairing_test.cpp 1..9, pairing_ipc_test.cpp 10 and 11.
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

// The daemon fixture with the pairing tests' folder and loopback address.
class daemon_fixture : public daemon_object::daemon_fixture {
protected:
    daemon_fixture() : daemon_object::daemon_fixture("pairing", "127.0.32.253") {}
};

}  // namespace test::pairing
