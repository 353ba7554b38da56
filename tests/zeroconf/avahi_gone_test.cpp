// A client whose avahi daemon goes away and comes back, and clients made with no daemon.
// Runs in host "a" of its own fixture: it kills that host's avahi daemon.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/eventually.h"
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

// Every record captured so far, kept: the count of those that hold text.
struct record_log {
    test::syslog_capture sys;
    std::vector<test::syslog_record> all;
    std::size_t with(const std::string& text, int* priority = nullptr) {
        for (auto& r : sys.take()) all.push_back(std::move(r));
        std::size_t n = 0;
        for (auto& r : all)
            if (r.text.find(text) != std::string::npos) {
                if (++n == 1 && priority) *priority = r.priority;
            }
        return n;
    }
};

TEST_F(AvahiGone, LossIsLoggedAndEverythingComesBackWithTheDaemon) {
    record_log sys;
    std::shared_ptr<zeroconf::client> c(zeroconf::client::instance(-1));
    auto listener = std::make_shared<test::recorder>();
    auto browse = c->create_browser("", "_http._tcp", "", listener, false);
    const std::string name = test::unique_name("zc-gone");
    auto s = c->create_service(name, "_http._tcp", 80, {"_gone"}, {"k=v"}, {});
    ASSERT_TRUE(listener->wait(true, name)) << "the browse never found the client's own service";

    std::string pid_text = test::run({test::env("TOVREN_NETNS"), "pid", test::env("TOVREN_FIXTURE"), "a"});
    pid_t daemon = static_cast<pid_t>(std::stol(pid_text));
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    ASSERT_TRUE(test::eventually([&] { return sys.with("avahi daemon connection lost") > 0; },
                                 std::chrono::seconds(30)))
        << "no record of the lost daemon";
    int priority = 0;
    EXPECT_GE(sys.with("client failure: ", &priority), 1u);
    EXPECT_EQ(priority, 3);
    EXPECT_EQ(sys.with("avahi daemon connection lost: 1 name(s) and 1 browse(s)"), 1u);

    // What is made while it is away waits for it, and comes with it.
    const std::string late = test::unique_name("zc-late");
    auto late_service = c->create_service(late, "_http._tcp", 80, {}, {}, [](zeroconf::service::state) {});
    auto late_listener = std::make_shared<test::recorder>();
    auto late_browse = c->create_browser("", "_http._tcp", "", late_listener, false);
    // With the daemon gone, a new client cannot be made and leaves no thread behind.
    int before = thread_count();
    expect_message([] { delete zeroconf::client::instance(-1); }, "Could not create avahi client.");
    EXPECT_EQ(thread_count(), before);

    // Back: the name is published again and the browse reports it again, on the handles
    // made before; a client made afterwards finds the name with its sub-type.
    test::child revive({test::env("TOVREN_NETNS"), "revive", test::env("TOVREN_FIXTURE"), "a"});
    ASSERT_EQ(revive.wait(std::chrono::seconds(60)), 0) << "the host's avahi daemon did not start again";
    ASSERT_TRUE(test::eventually([&] { return sys.with("avahi daemon connection back") > 0; },
                                 std::chrono::seconds(30)))
        << "no record of the daemon's return";
    EXPECT_EQ(sys.with("avahi daemon connection back: 2 of 2 name(s) and 2 of 2 browse(s)"), 1u);
    EXPECT_TRUE(test::eventually([&] { return listener->count(true, name) >= 2; }, std::chrono::seconds(30)))
        << "the browse made before did not report the name again";
    EXPECT_TRUE(late_listener->wait(true, late)) << "what was made while the daemon was away is not there";
    EXPECT_TRUE(late_listener->wait(true, name));
    std::shared_ptr<zeroconf::client> fresh(zeroconf::client::instance(-1));
    auto seen = std::make_shared<test::recorder>();
    auto sub = fresh->create_browser("", "_http._tcp", "_gone", seen, false);
    test::browse_event found;
    EXPECT_TRUE(seen->wait(true, name, &found)) << "the name is not published again";
    EXPECT_EQ(found.port, 80);
    EXPECT_EQ(found.txt, std::vector<std::string>{"k=v"});
    // And what is made now works on the new connection.
    auto later = c->create_service(test::unique_name("zc-later"), "_http._tcp", 80, {}, {}, {});
    EXPECT_TRUE(later);
    sub.reset();
    fresh.reset();
    later.reset();
    late_browse.reset();
    late_service.reset();
    s.reset();
    browse.reset();
    c.reset();
}

// A daemon or bus that is stopped answers nothing until it runs again: making and releasing
// handles still returns at once, and what was made meanwhile is published once it runs.
TEST_F(AvahiGone, AStoppedDaemonOrBusNeverHoldsTheCaller) {
    for (const char* which : {"avahi", "dbus"}) {
        SCOPED_TRACE(which);
        std::shared_ptr<zeroconf::client> c(zeroconf::client::instance(-1));
        auto listener = std::make_shared<test::recorder>();
        auto browse = c->create_browser("", "_zcstop._tcp", "", listener, false);
        const std::string before = test::unique_name("zc-before");
        const std::string during = test::unique_name("zc-during");
        auto kept = c->create_service(before, "_zcstop._tcp", 81, {}, {}, {});
        ASSERT_TRUE(listener->wait(true, before));

        const pid_t pid = static_cast<pid_t>(
            std::stol(test::run({test::env("TOVREN_NETNS"), "pid", test::env("TOVREN_FIXTURE"), "a", which})));
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        struct continued {
            pid_t pid;
            ~continued() { kill(pid, SIGCONT); }
        } guard{pid};
        const auto start = std::chrono::steady_clock::now();
        auto made = c->create_service(during, "_zcstop._tcp", 82, {}, {}, [](zeroconf::service::state) {});
        auto seen = std::make_shared<test::recorder>();
        auto second = c->create_browser("", "_zcstop._tcp", "", seen, false);
        kept.reset();
        // Several rounds while the event thread waits on the stopped peer.
        for (int i = 0; i < 5; ++i) {
            auto churn = c->create_service(test::unique_name("zc-churn"), "_zcstop._tcp", 83, {}, {},
                                           [](zeroconf::service::state) {});
            std::this_thread::sleep_for(100ms);  // the peer stays stopped meanwhile: the case itself
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "a call waited on the stopped " << which;

        ASSERT_EQ(kill(pid, SIGCONT), 0);
        EXPECT_TRUE(seen->wait(true, during)) << "made while stopped, not published after";
        EXPECT_TRUE(listener->wait(false, before)) << "released while stopped, not withdrawn after";
        second.reset();
        browse.reset();
        made.reset();
        c.reset();
    }
}

// The end of a client whose daemon or bus is stopped, with names and browses still live and
// their withdrawals queued behind a call that waits on it: it returns at once (each release
// used to wait out D-Bus's time-out in turn). Once the peer runs again, the daemon has
// dropped what the client held.
TEST_F(AvahiGone, TheEndOfAClientNeverWaitsOnAStoppedDaemonOrBus) {
    for (const char* which : {"avahi", "dbus"}) {
        SCOPED_TRACE(which);
        const std::string type = "_zcend._tcp";
        std::shared_ptr<zeroconf::client> c(zeroconf::client::instance(-1));
        auto listener = std::make_shared<test::recorder>();
        auto browse = c->create_browser("", type, "", listener, false);
        std::vector<std::string> names;
        std::vector<std::shared_ptr<zeroconf::service>> services;
        for (int i = 0; i < 8; ++i) {
            names.push_back(test::unique_name("zc-end"));
            services.push_back(c->create_service(names.back(), type, 84, {}, {}, [](zeroconf::service::state) {}));
        }
        for (const auto& n : names) ASSERT_TRUE(listener->wait(true, n)) << n;

        const pid_t pid = static_cast<pid_t>(
            std::stol(test::run({test::env("TOVREN_NETNS"), "pid", test::env("TOVREN_FIXTURE"), "a", which})));
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        struct continued {
            pid_t pid;
            ~continued() { kill(pid, SIGCONT); }
        } guard{pid};
        // Half withdrawn one by one (the event thread waits in the first), half left to the end.
        for (int i = 0; i < 4; ++i) services[i].reset();
        std::this_thread::sleep_for(200ms);
        const auto start = std::chrono::steady_clock::now();
        services.clear();
        browse.reset();
        c.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the end waited on the stopped " << which;

        ASSERT_EQ(kill(pid, SIGCONT), 0);
        auto listed = [&] {
            const std::string out = test::run({"avahi-browse", "-pt", type}, std::chrono::seconds(20));
            std::size_t n = 0;
            for (const auto& name : names) n += out.find(name) != std::string::npos;
            return n;
        };
        EXPECT_TRUE(test::eventually([&] { return listed() == 0; }, std::chrono::seconds(40)))
            << listed() << " name(s) still published";
    }
}

}  // namespace
