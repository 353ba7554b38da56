// Publications and browses between two private hosts: this binary runs in host "a"; host
// "b" runs the peer tools (avahi-browse, avahi-publish) against its own avahi daemon.
#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zeroconf/avahi_browser.h"
#include "zeroconf/client.h"
#include "zeroconf/netns_peer.h"
#include "zeroconf/recorder.h"

namespace {

using namespace std::chrono_literals;
using zeroconf::service;

class AvahiPair : public testing::Test {
protected:
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "needs the netns fixture";
        ifindex_ = static_cast<int>(if_nametoindex("veth0"));
        ASSERT_GT(ifindex_, 0);
        client_.reset(zeroconf::client::instance(ifindex_));
        addr_a_ = test::run({test::env("TOVREN_NETNS"), "addr", test::env("TOVREN_FIXTURE"), "a"});
        addr_b_ = test::run({test::env("TOVREN_NETNS"), "addr", test::env("TOVREN_FIXTURE"), "b"});
        while (!addr_a_.empty() && addr_a_.back() == '\n') addr_a_.pop_back();
        while (!addr_b_.empty() && addr_b_.back() == '\n') addr_b_.pop_back();
    }
    int ifindex_ = 0;
    std::string addr_a_, addr_b_;
    std::shared_ptr<zeroconf::client> client_;
};

TEST_F(AvahiPair, PeerSeesTheServiceUnderEachSubTypeWithItsTxtStrings) {
    const std::string name = test::unique_name("zc-peer");
    auto s = client_->create_service(name, "_http._tcp", 8080, {"_ravenna", "_zcextra"}, {"id=1", "ver=2"}, {});
    for (const char* type : {"_http._tcp", "_ravenna._sub._http._tcp", "_zcextra._sub._http._tcp"}) {
        test::browse_line line;
        ASSERT_TRUE(test::browse_until("b", type, name, line)) << type;
        EXPECT_EQ(line.address, addr_a_) << type;
        EXPECT_EQ(line.port, "8080") << type;
        EXPECT_EQ(line.host, test::env("TOVREN_FIXTURE") + "-a.local") << type;
        EXPECT_EQ(line.txt, "\"ver=2\" \"id=1\"") << type << ": avahi-browse lists TXT strings last first";
    }
    // python-zeroconf, an mDNS stack of its own, shows the wire order.
    auto json = test::run(test::in_host("b", {"/usr/bin/python3", MDNS_RESOLVE_SCRIPT, addr_b_,
                                              "_zcextra._sub._http._tcp", "_http._tcp", name}));
    EXPECT_NE(json.find("\"port\": 8080"), std::string::npos) << json;
    EXPECT_NE(json.find("\"txt\": [\"id=1\", \"ver=2\"]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"" + addr_a_ + "\""), std::string::npos) << json;
    s.reset();
    EXPECT_TRUE(test::browse_until_gone("b", "_ravenna._sub._http._tcp", name));
}

TEST_F(AvahiPair, PeerToolsFindANameWithASpaceADotAndABackslash) {
    // avahi-browse writes these escaped ("\032", "\.", "\\"): found and gone by the name itself.
    const std::string name = test::unique_name("zc name.x\\y");
    auto s = client_->create_service(name, "_http._tcp", 8080, {}, {}, {});
    test::browse_line line;
    ASSERT_TRUE(test::browse_until("b", "_http._tcp", name, line));
    EXPECT_EQ(line.name, name);
    EXPECT_FALSE(test::browse_until_gone("b", "_http._tcp", name, std::chrono::seconds(1)));
    s.reset();
    EXPECT_TRUE(test::browse_until_gone("b", "_http._tcp", name));
}

TEST_F(AvahiPair, PeerPublicationIsResolvedAndItsRemovalReported) {
    const std::string name = test::unique_name("zc-sess");
    auto listener = std::make_shared<test::recorder>();
    auto browse = client_->create_browser("", "_rtsp._tcp", "_ravenna_session", listener, false);
    test::child pub(test::in_host("b", {"avahi-publish", "-s", name, "_rtsp._tcp", "5004",
                                        "--subtype=_ravenna_session._sub._rtsp._tcp", "one=1", "two=2"}));
    test::browse_event e;
    ASSERT_TRUE(listener->wait(true, name, &e));
    EXPECT_EQ(e.interface, ifindex_);
    EXPECT_EQ(e.type, "_rtsp._tcp");
    EXPECT_EQ(e.address, addr_b_);
    EXPECT_EQ(e.port, 5004);
    EXPECT_EQ(e.host, test::env("TOVREN_FIXTURE") + "-b.local");
    EXPECT_EQ(e.txt, (std::vector<std::string>{"one=1", "two=2"})) << "wire order";

    pub.stop();  // avahi-publish says goodbye
    EXPECT_TRUE(listener->wait(false, name));
    EXPECT_EQ(listener->count(true, name), 1u);
}

// A name the other host holds is not given up: the publication is made under the
// alternative avahi offers while the other host keeps the name, and takes its own name back
// once the other host's service is gone (within the reclaim interval and a probe).
TEST_F(AvahiPair, ANameHeldByTheOtherHostIsPublishedUnderTheAlternativeUntilItIsFree) {
    const std::string name = test::unique_name("zc-clash");
    const std::string alternative = name + " #2";
    test::child pub(test::in_host("b", {"avahi-publish", "-s", name, "_http._tcp", "9000"}));
    test::browse_line line;
    ASSERT_TRUE(test::browse_until("a", "_http._tcp", name, line));
    ASSERT_EQ(line.address, addr_b_);

    // The waiting form takes nothing but its own name.
    try {
        client_->create_service(name, "_http._tcp", 9001, {}, {}, {});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Service registration failed.");
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<service::state> states;
    auto s = client_->create_service(name, "_http._tcp", 9001, {}, {}, [&](service::state st) {
        {
            std::lock_guard<std::mutex> l(m);
            states.push_back(st);
        }
        cv.notify_all();
    });
    ASSERT_TRUE(test::wait_until(m, cv, [&] { return states.size() >= 2; }));
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(states, (std::vector<service::state>{service::collision, service::established}));
    }
    EXPECT_EQ(s->advertised_name(), alternative);
    ASSERT_TRUE(test::browse_until("b", "_http._tcp", alternative, line));
    EXPECT_EQ(line.address, addr_a_);
    EXPECT_EQ(line.port, "9001");
    // The other host keeps its name, not renamed by our probes of it.
    ASSERT_TRUE(test::browse_until("a", "_http._tcp", name, line));
    EXPECT_EQ(line.address, addr_b_);

    const auto left = std::chrono::steady_clock::now();
    pub.stop();  // avahi-publish says goodbye
    ASSERT_TRUE(test::wait_until(m, cv, [&] { return states.size() >= 3; }, std::chrono::seconds(30)));
    const auto back = std::chrono::steady_clock::now() - left;
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(states.back(), service::established);
    }
    EXPECT_EQ(s->advertised_name(), name);
    EXPECT_LT(back, std::chrono::seconds(30));
    ASSERT_TRUE(test::browse_until("b", "_http._tcp", name, line));
    EXPECT_EQ(line.address, addr_a_);
    EXPECT_EQ(line.port, "9001");
    EXPECT_TRUE(test::browse_until_gone("b", "_http._tcp", alternative));
    s.reset();
    EXPECT_TRUE(test::browse_until_gone("b", "_http._tcp", name));
}

}  // namespace

namespace {

// A peer's TXT string that is not UTF-8 text: its result is dropped and counted, the
// browse goes on and a later result of good text arrives.
TEST_F(AvahiPair, PeerTxtThatIsNotUtf8IsDroppedAndCounted) {
    auto listener = std::make_shared<test::recorder>();
    auto browse = client_->create_browser("", "_rtsp._tcp", "_zcbad", listener, false);
    auto* avahi = dynamic_cast<zeroconf::avahi_browser*>(browse.get());
    ASSERT_NE(avahi, nullptr);
    const std::vector<std::string> bad_txt = {"name=a\xED\xB0\x80" "b", "x=\xC0\xAE", "y=\xFF\xFE", "z=\xE2\x82"};
    for (std::size_t k = 0; k < bad_txt.size(); ++k) {
        SCOPED_TRACE(k);
        const std::size_t before = avahi->dropped_count();
        // A resolution avahi gives up on ("Timeout reached", seen on a loaded machine)
        // delivers nothing to drop: the publication is made once more under a new name.
        for (int attempt = 0; attempt < 2 && avahi->dropped_count() == before; ++attempt) {
            const std::string name = test::unique_name("zc-bad");
            test::child pub(test::in_host("b", {"avahi-publish", "-s", name, "_rtsp._tcp", "5004",
                                                "--subtype=_zcbad._sub._rtsp._tcp", "ok=1", bad_txt[k]}));
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (avahi->dropped_count() == before && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(listener->count(true, name), 0u);
        }
        EXPECT_EQ(avahi->dropped_count(), before + 1);
    }
    const std::string good = test::unique_name("zc-good");
    test::child pub(test::in_host("b", {"avahi-publish", "-s", good, "_rtsp._tcp", "5004",
                                        "--subtype=_zcbad._sub._rtsp._tcp", "name=\xC3\xA9t\xC3\xA9"}));
    test::browse_event e;
    ASSERT_TRUE(listener->wait(true, good, &e));
    EXPECT_EQ(e.txt, (std::vector<std::string>{"name=\xC3\xA9t\xC3\xA9"}));
}

}  // namespace
