// A client whose avahi daemon goes away, and clients made with no daemon at all.
// Runs in host "a" of its own fixture: it kills that host's avahi daemon.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "zeroconf/client.h"
#include "zeroconf/netns_peer.h"
#include "zeroconf/recorder.h"

namespace {

using namespace std::chrono_literals;

int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

void expect_message(const std::function<void()>& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), text);
    }
}

// The test kills its host's daemon; the host gets it back afterwards, so that the test
// can run again (repeated runs in one process) and finds the host as the fixture made it.
class AvahiGone : public testing::Test {
protected:
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "needs the netns fixture";
    }
    void TearDown() override {
        if (!test::in_fixture()) return;
        test::child revive({test::env("TOVREN_NETNS"), "revive", test::env("TOVREN_FIXTURE"), "a"});
        EXPECT_EQ(revive.wait(std::chrono::seconds(60)), 0) << "the host's avahi daemon did not start again";
    }
};

TEST_F(AvahiGone, FailureIsLoggedAndNothingNewCanBeMade) {
    test::syslog_capture sys;
    std::shared_ptr<zeroconf::client> c(zeroconf::client::instance(-1));
    auto listener = std::make_shared<test::recorder>();
    auto browse = c->create_browser("", "_http._tcp", "", listener, false);
    auto s = c->create_service(test::unique_name("zc-gone"), "_http._tcp", 80, {}, {}, {});

    std::string pid_text = test::run({test::env("TOVREN_NETNS"), "pid", test::env("TOVREN_FIXTURE"), "a"});
    pid_t daemon = static_cast<pid_t>(std::stol(pid_text));
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    auto end = std::chrono::steady_clock::now() + 30s;
    while (sys.text().find("client failure: ") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    bool logged = false;
    for (auto& r : sys.take())
        if (r.text.find("client failure: ") != std::string::npos) {
            EXPECT_EQ(r.priority, 3);
            logged = true;
        }
    EXPECT_TRUE(logged);

    // The failed client stays failed: no reconnection, nothing new.
    expect_message([&] { c->create_service("late", "_http._tcp", 80, {}, {}, [](zeroconf::service::state) {}); },
                   "avahi_entry_group_new() failed");
    expect_message([&] { c->create_browser("", "_rtsp._tcp", "", listener, false); },
                   "Failed to create service browser.");
    s.reset();
    browse.reset();
    c.reset();

    // With the daemon gone, a new client cannot be made and leaves no thread behind.
    int before = thread_count();
    expect_message([] { delete zeroconf::client::instance(-1); }, "Could not create avahi client.");
    EXPECT_EQ(thread_count(), before);
}

}  // namespace
