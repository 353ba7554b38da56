// The advertisement service against real avahi daemons: this binary runs in host "a" of a
// pair fixture; host "b" checks the publications with avahi-browse and python-zeroconf and
// announces sessions and devices with avahi-publish.
#include <net/if.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "device/adservice.h"
#include "device/devices_json.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "zeroconf/client.h"
#include "zeroconf/netns_peer.h"

namespace {

using namespace std::chrono_literals;
using device::adservice;

// Runs the advertisement service on host a and judges it by what host b sees, and the other way
// round. SetUp binds an HTTP/RTSP server, opens an avahi client on veth0 and builds the service
// from the two; the server's address and port are what publications are checked against. Changes
// cross the network with a delay, so the tests wait for a state with browse_until,
// browse_until_gone or eventually before relying on it. Outside the fixture they are skipped.
class AdServicePair : public testing::Test {
protected:
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "needs the netns fixture";
        addr_a_ = test::fixture_addr("a");
        addr_b_ = test::fixture_addr("b");
        // Port "0" lets the system choose a free port. The 3 is the number the device test later
        // expects back as if_port_id.
        server_ = std::make_shared<httprtsp::server>(addr_a_, "0", std::make_shared<httprtsp::request_handler>(),
                                                     pool_.io_service_, 3);
        // Read back from the bound socket, since the number is not known before.
        port_ = std::to_string(server_->local_endpoint().port());
        client_.reset(zeroconf::client::instance(static_cast<int>(if_nametoindex("veth0"))));
        svc_ = adservice::create(server_, client_, true);
    }
    void TearDown() override {
        // Taken down in reverse order: the service goes before the client and server it was built
        // from, and the pool stops last because the server runs on its io_service.
        svc_.reset();
        client_.reset();
        // TearDown also runs after a skipped SetUp, when no server was made.
        if (server_) server_->stop();
        pool_.stop();
    }

    // Waits until host b sees name under type at our address and port; returns its TXT text.
    std::string seen_by_b(const std::string& type, const std::string& name) {
        // A timeout is recorded as a failure without ending the test. Callers that only need the
        // name to be visible ignore the returned text.
        test::browse_line line;
        EXPECT_TRUE(test::browse_until("b", type, name, line)) << name << " under " << type;
        EXPECT_EQ(line.address, addr_a_) << type;
        EXPECT_EQ(line.port, port_) << type;
        return line.txt;
    }
    std::string python_resolve(const std::string& browse_type, const std::string& base_type, const std::string& name) {
        // A second resolver, not built on avahi, so that agreement does not rest on avahi reading
        // its own records.
        return test::run(test::in_host("b", {"/usr/bin/python3", MDNS_RESOLVE_SCRIPT, addr_b_, browse_type,
                                             base_type, name}));
    }
    template <class Pred>
    bool eventually(Pred pred, std::chrono::seconds limit = 30s) {
        // The steady clock keeps the limit unaffected by changes of the system time. The predicate
        // is tried before the clock is looked at, so it runs at least once, and a slow one can
        // overrun the limit.
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(200ms);
        }
        return true;
    }

    // Declared first and so destroyed last, after the server that uses its io_service.
    httprtsp::io_service_helper pool_{1};
    std::shared_ptr<httprtsp::server> server_;
    std::string addr_a_, addr_b_, port_;
    std::shared_ptr<zeroconf::client> client_;
    std::shared_ptr<adservice> svc_;
};

TEST_F(AdServicePair, DeviceIsPublishedByNameAndByVendorId) {
    const std::string vendor = test::unique_name("zcvendor");
    const std::string name = test::unique_name("zcdevice");
    // The vendor id goes out under the sub-types and the name under the plain types. In both cases
    // the TXT strings are expected with _http._tcp only, while _rtsp._tcp has none.
    svc_->register_vendor_id(vendor, "_velmora_ALSA", {"vendor=1"});
    svc_->register_name(name, {"name=1", "web=2"});

    EXPECT_EQ(seen_by_b("_http._tcp", name), "\"web=2\" \"name=1\"") << "avahi-browse lists TXT last first";
    EXPECT_EQ(seen_by_b("_rtsp._tcp", name), "");
    for (const char* type : {"_ravenna._sub._http._tcp", "_velmora_ALSA._sub._http._tcp"})
        EXPECT_EQ(seen_by_b(type, vendor), "\"vendor=1\"") << type;
    for (const char* type : {"_ravenna._sub._rtsp._tcp", "_velmora_ALSA._sub._rtsp._tcp"})
        EXPECT_EQ(seen_by_b(type, vendor), "") << type;

    // An independent mDNS stack resolves the sub-type publications.
    auto web = python_resolve("_ravenna._sub._http._tcp", "_http._tcp", vendor);
    EXPECT_NE(web.find("\"port\": " + port_), std::string::npos) << web;
    EXPECT_NE(web.find("\"" + addr_a_ + "\""), std::string::npos) << web;
    EXPECT_NE(web.find("\"txt\": [\"vendor=1\"]"), std::string::npos) << web;
    auto rtsp = python_resolve("_velmora_ALSA._sub._rtsp._tcp", "_rtsp._tcp", vendor);
    EXPECT_NE(rtsp.find("\"port\": " + port_), std::string::npos) << rtsp;
    // No TXT strings: DNS-SD writes an empty record as one empty string.
    EXPECT_TRUE(rtsp.find("\"txt\": []") != std::string::npos || rtsp.find("\"txt\": [\"\"]") != std::string::npos)
        << rtsp;

    // Our own vendor-id publication is among the devices, as ourself.
    ASSERT_TRUE(eventually([&] { return test::devices_of(*svc_).count(vendor) == 1; }));
    auto me = test::devices_of(*svc_)[vendor];
    EXPECT_TRUE(me.ourself);
    EXPECT_EQ(me.address, addr_a_);
    EXPECT_EQ(me.if_port_id, 3u);
    EXPECT_EQ(me.txt_records, std::vector<std::string>{"vendor=1"});

    // A new name replaces the old one under both types; an empty one withdraws it.
    const std::string renamed = test::unique_name("zcrenamed");
    // The new name is awaited before the old one is checked for, so its disappearance is seen as
    // part of a replacement.
    svc_->register_name(renamed, {});
    seen_by_b("_rtsp._tcp", renamed);
    EXPECT_TRUE(test::browse_until_gone("b", "_http._tcp", name));
    EXPECT_TRUE(test::browse_until_gone("b", "_rtsp._tcp", name));
    svc_->register_name("", {});
    EXPECT_TRUE(test::browse_until_gone("b", "_http._tcp", renamed));
    EXPECT_TRUE(test::browse_until_gone("b", "_rtsp._tcp", renamed));
}

TEST_F(AdServicePair, SessionsAndDevicesOfOthersAreTracked) {
    const std::string ours = test::unique_name("zcsess-ours");
    const std::string theirs = test::unique_name("zcsess-theirs");
    const std::string peer = test::unique_name("zcpeerdev");

    // Started before the registration, because the arrival of our own session shows only in the
    // log.
    test::syslog_capture sys;
    // The publication lasts as long as this handle, so it is held until the end of the test.
    auto handle = svc_->register_session(ours, "", {});
    seen_by_b("_ravenna_session._sub._rtsp._tcp", ours);
    // Our own session has reached the sessions browse (and was left out of the sources).
    ASSERT_TRUE(eventually([&] { return sys.text().find("source " + ours + " added\n") != std::string::npos; }));

    // avahi-publish announces for as long as it runs; stopping the child further down is what
    // withdraws the entry.
    test::child session(test::in_host(
        "b", {"avahi-publish", "-s", theirs, "_rtsp._tcp", "5004", "--subtype=_ravenna_session._sub._rtsp._tcp"}));
    test::child dev(test::in_host(
        "b", {"avahi-publish", "-s", peer, "_http._tcp", "80", "--subtype=_ravenna._sub._http._tcp", "k=v"}));
    ASSERT_TRUE(eventually([&] { return svc_->sources().count(theirs) == 1; }));
    // Absence proves something only because the log has already shown that our session arrived;
    // without that wait it could simply be early.
    EXPECT_EQ(svc_->sources().count(ours), 0u) << "our own server address is not a source";
    ASSERT_TRUE(eventually([&] { return test::devices_of(*svc_).count(peer) == 1; }));
    auto d = test::devices_of(*svc_)[peer];
    EXPECT_FALSE(d.ourself);
    EXPECT_EQ(d.address, addr_b_);
    EXPECT_EQ(d.port, 80);
    EXPECT_EQ(d.hostname, test::env("TOVREN_FIXTURE") + "-b.local");
    EXPECT_EQ(d.txt_records, std::vector<std::string>{"k=v"});

    session.stop();
    dev.stop();
    EXPECT_TRUE(eventually([&] { return svc_->sources().count(theirs) == 0; }));
    EXPECT_TRUE(eventually([&] { return test::devices_of(*svc_).count(peer) == 0; }));

    handle = boost::any();  // the caller's release withdraws the session
    EXPECT_TRUE(test::browse_until_gone("b", "_ravenna_session._sub._rtsp._tcp", ours));
}

// The device's name taken by another host: logged, left to it, and advertised under the
// alternative meanwhile.
TEST_F(AdServicePair, NameTakenByAnotherHostIsLoggedAndLeftToIt) {
    const std::string first = test::unique_name("zcname");
    const std::string taken = test::unique_name("zctaken");
    svc_->register_name(first, {});
    // Seen on b first, so that its disappearance later really shows a withdrawal.
    seen_by_b("_http._tcp", first);
    test::child pub(test::in_host("b", {"avahi-publish", "-s", taken, "_http._tcp", "9000"}));
    test::browse_line line;
    // Host a's own daemon has to know the other host's name before we ask for it, so that the
    // request meets an existing holder and not a race between the two.
    ASSERT_TRUE(test::browse_until("a", "_http._tcp", taken, line));

    test::syslog_capture sys;
    svc_->register_name(taken, {});  // returns at once; the daemon's answer is logged
    EXPECT_TRUE(eventually([&] {
        return sys.text().find(taken + " (_http._tcp) not registered under its own name: the name is taken") !=
               std::string::npos;
    })) << sys.text();
    EXPECT_TRUE(test::browse_until_gone("b", "_http._tcp", first)) << "the earlier name is replaced";
    // avahi's alternative for a taken name adds a number, here " #2", and it has to lead to our
    // address.
    ASSERT_TRUE(test::browse_until("b", "_http._tcp", taken + " #2", line));
    EXPECT_EQ(line.address, addr_a_);
    ASSERT_TRUE(test::browse_until("a", "_http._tcp", taken, line));
    EXPECT_EQ(line.address, addr_b_) << "the other host keeps its name";
}

}  // namespace
