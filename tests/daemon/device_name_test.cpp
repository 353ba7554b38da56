// The device name of the ALSA device over a DNS-SD client that cannot publish for a while
// (its daemon stopped): the name the device acknowledged stays, and is published once it can.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Ravenna/device/IGMP.h"
#include "common/eventually.h"
#include "common/log_capture.h"
#include "daemon/daemon_fixture.h"
#include "device/adservice.h"
#include "device/fake_client.h"
#include "tools/resolver.h"

namespace {

using tools::resolver::manager;
using tools::resolver::singleton_item;

// Renames a device while its DNS-SD client refuses publications and follows the name until it is
// published. The start() method opens the driver link, builds the device on the shared fixture,
// then registers the IGMP object and the advertising service, which takes the fixture's server and
// the fake client. A rename goes in as a JSON message; its effects are read from the log, the
// device state, the fake client's published list and the saved configuration file.
constexpr const char* host = "127.0.1.52";

class DeviceName : public test::daemon_object::daemon_fixture {
protected:
    DeviceName() : daemon_fixture("device_name", host) {}

    void start() {
        start_link();
        dns_sd = std::make_shared<test::fake_client>();
        dev = make_device();
        manager::set_item<CIGMP>(new singleton_item<CIGMP>(std::make_shared<CIGMP>(host, "0")), 0);
        manager::set_item<device::adservice>(
            new singleton_item<device::adservice>(device::adservice::create(server, dns_sd, false)), 0);
    }
    void TearDown() override {
        if (server) server->stop();
        // The device is taken down before the base TearDown, which stops the loop thread and the
        // daemon the device was built on.
        if (dev) {
            dev->destroy_stop();
            dev->destroy_data();
        }
        dev.reset();
        daemon_fixture::TearDown();
        manager::remove_item<device::adservice>();
        manager::remove_item<CIGMP>();
    }
    std::string identity_name() {
        // The lock covers the lookup and the copy; the returned string no longer depends on the
        // state once the lock is released.
        boost::lock_guard lock(dev->device_mutex());
        const auto& name = dev->state_object()["identity"]["name"];
        return std::string(name.GetString(), name.GetStringLength());
    }
    bool published_as(const std::string& name) {
        for (auto& p : dns_sd->published())
            if (p.name == name && p.type == "_http._tcp") return true;
        return false;
    }
    void rename(const std::string& name) {
        rapidjson::PoolDocument message(-1);
        // The name goes into the JSON text unescaped, so a quote or backslash in it would break
        // the message.
        message.Parse((R"({"path":"$.identity.name","value":")" + name + "\"}").c_str());
        dev->configure(message);
    }
    std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        // The search resumes one character after each match, so overlapping matches count too:
        // "aa" is found twice in "aaa".
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::shared_ptr<test::fake_client> dns_sd;
    std::shared_ptr<device::ALSA_device> dev;
};

TEST_F(DeviceName, ARenameDNSSDCannotTakeStaysAndIsPublishedOnceItCan) {
    start();
    test::syslog_capture log;
    dns_sd->refuse_publications(true);
    rename("Renamed");
    // Tried again, the name standing through each failure: nothing takes it back.
    ASSERT_TRUE(test::eventually([&] { return count(log.text(), "device name Renamed not registered") >= 2; }))
        << log.text();
    EXPECT_EQ(identity_name(), "Renamed");
    EXPECT_FALSE(published_as("Renamed"));

    dns_sd->refuse_publications(false);
    EXPECT_TRUE(test::eventually([&] { return published_as("Renamed"); })) << log.text();
    EXPECT_EQ(identity_name(), "Renamed");
    std::ifstream in(config_path);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find(R"("identity":{"name":"Renamed"})"), std::string::npos) << saved;
}

}  // namespace
