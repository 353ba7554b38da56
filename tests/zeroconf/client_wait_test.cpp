// The waiting form of publication, against a client whose daemon answers as scripted.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tools/limits.h"
#include "zeroconf/avahi_client.h"
#include "zeroconf/client.h"

namespace {

using zeroconf::service;

// Each instance adds one to a counter it holds only by reference and takes it off again on
// destruction, so a test can tell whether a publication is still held somewhere. The counter has
// to outlive every service that refers to it.
class fake_service : public service {
public:
    fake_service(state_callback cb, std::atomic<int>& alive) : service(std::move(cb)), alive_(alive) { ++alive_; }
    ~fake_service() override { --alive_; }
    std::string advertised_name() const override { return std::string(); }
    void report(state s) { callback_(s); }

private:
    std::atomic<int>& alive_;
};

// Answers each publication from another thread with the scripted states, or never.
class scripted_client : public zeroconf::client {
public:
    explicit scripted_client(std::vector<service::state> states) : client(0), states_(std::move(states)) {}
    // Destroying a std::thread that is still joinable calls std::terminate, so the join has to
    // come first. It also means that once the client is gone, no scripted state is still being
    // delivered.
    ~scripted_client() override {
        if (answer_.joinable()) answer_.join();
    }
    std::shared_ptr<zeroconf::browser> create_browser(const std::string&, const std::string&, const std::string&,
                                                      std::shared_ptr<zeroconf::browser_listener>, bool) override {
        return nullptr;
    }
    std::shared_ptr<zeroconf::browser> create_browser(const std::string&, const std::string&, const std::string&,
                                                      const std::string&, std::shared_ptr<zeroconf::browser_listener>,
                                                      bool) override {
        return nullptr;
    }
    // Services hold a reference to this counter, so a test must let go of its service before its
    // client.
    std::atomic<int> alive{0};

protected:
    std::shared_ptr<service> create_service_internal(const std::string&, const std::string&, std::uint16_t,
                                                     const std::vector<std::string>&, const std::vector<std::string>&,
                                                     const service::state_callback& cb) override {
        // The thread below starts before this function returns, so the caller may get states
        // before it has the service pointer.
        auto s = std::make_shared<fake_service>(cb, alive);
        // The answer thread holds only the callback, as the event thread of a real client does.
        answer_ = std::thread([cb, states = states_] {
            // With an empty script the loop body never runs, which is how the silent daemon is
            // played.
            for (auto st : states) cb(st);
        });
        return s;
    }

private:
    std::vector<service::state> states_;
    std::thread answer_;
};

// The first state alone decides: failure followed by established still throws, while established
// followed by collision still returns the service.
TEST(WaitingPublication, OnlyAnEstablishedFirstStateSucceeds) {
    struct wait_case {
        std::vector<service::state> states;
        bool ok;
    };
    const wait_case cases[] = {
        {{service::established}, true},
        {{service::established, service::collision}, true},  // later states are ignored
        {{service::collision}, false},
        {{service::failure, service::established}, false},
    };
    for (const auto& c : cases) {
        // A fresh client for each case gives a counter starting at zero and an answer thread not
        // yet used.
        auto cl = std::make_shared<scripted_client>(c.states);
        std::shared_ptr<service> s;
        if (c.ok) {
            // The empty callback as last argument selects the waiting form.
            s = cl->create_service("n", "_http._tcp", 80, {}, {}, {});
            EXPECT_TRUE(s);
            // The one live instance is the one s holds.
            EXPECT_EQ(cl->alive, 1);
        } else {
            try {
                cl->create_service("n", "_http._tcp", 80, {}, {}, {});
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Service registration failed.");
            }
            // The exception has left the caller no pointer, so a count other than zero would mean
            // that something still keeps the service alive.
            EXPECT_EQ(cl->alive, 0) << "the failed publication is released";
        }
    }
}

TEST(WaitingPublication, ADaemonThatNeverAnswersEndsInFailureAfterTheLimit) {
    auto cl = std::make_shared<scripted_client>(std::vector<service::state>{});
    auto start = std::chrono::steady_clock::now();
    // The inner handler checks the message and rethrows, so that EXPECT_THROW can still check the
    // type.
    EXPECT_THROW(
        {
            try {
                cl->create_service("n", "_http._tcp", 80, {}, {}, {});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Service registration failed.");
                throw;
            }
        },
        std::runtime_error);
    // Only the lower bound is checked, so a slow machine cannot fail this. The test itself takes
    // at least the whole limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, tools::limits::zeroconf_registration_timeout);
    EXPECT_EQ(cl->alive, 0);
}

// The callback refers to seen and m on this stack, so the answer thread must be joined before they
// go out of scope.
TEST(WaitingPublication, WithACallbackItReturnsAtOnceAndForwardsEveryState) {
    auto cl = std::make_shared<scripted_client>(
        std::vector<service::state>{service::established, service::collision});
    std::vector<service::state> seen;
    std::mutex m;
    auto s = cl->create_service("n", "_http._tcp", 80, {}, {}, [&](service::state st) {
        std::lock_guard<std::mutex> l(m);
        seen.push_back(st);
    });
    // The thread has its own copy of the callback, so states still arrive after this. The service
    // goes before the client because its destructor counts down in the client.
    s.reset();
    cl.reset();  // joins the answer thread
    // No lock is needed here, as the join has already ended the only writer.
    EXPECT_EQ(seen, (std::vector<service::state>{service::established, service::collision}));
}

// A second state must neither replace the first nor throw, although setting a std::promise twice
// would throw std::future_error.
TEST(ServiceListener, KeepsTheFirstState) {
    zeroconf::my_service_listener l;
    auto f = l.get_future();
    l.state_changed(service::collision);
    l.state_changed(service::established);
    EXPECT_EQ(f.get(), service::collision);
}

}  // namespace

namespace {

// The arguments come type first, but the result starts with the sub type. An empty sub type gives
// the plain type, without a stray "._sub.".
TEST(BrowseType, SubTypeIsJoinedBeforeTheType) {
    EXPECT_EQ(zeroconf::browse_type("_http._tcp", "_ravenna"), "_ravenna._sub._http._tcp");
    EXPECT_EQ(zeroconf::browse_type("_rtsp._tcp", "_ravenna_session"), "_ravenna_session._sub._rtsp._tcp");
    EXPECT_EQ(zeroconf::browse_type("_http._tcp", ""), "_http._tcp");
}

}  // namespace
