// The network document built from real interfaces: run inside host "a" of a dual fixture
// whose veth0 and veth2 carry known addresses, netmasks and MACs (set by the test's
// command). Each test gives itself a private UTS namespace and a host name.
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/device_network_base.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

namespace {

using tools::resolver::manager;
using tools::resolver::singleton_item;

// Expected values, from the test's command line environment.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable reads as an empty text, because building a std::string from a null pointer
    // is undefined. The tests stop on an empty ADDR1 or ADDR2; a missing IF or MAC variable shows
    // up as a failed comparison instead.
    return v ? v : "";
}

struct NetNetns : testing::Test {
    // A private UTS namespace with that host name, then one server per address.
    void start(const std::string& hostname, const std::vector<std::string>& addresses) {
        // The namespace is split off before the name is set, so the machine's own host name stays
        // untouched. A UTS namespace belongs to the calling thread and passes on to the threads it
        // creates, so the loop's thread is started only afterwards.
        ASSERT_EQ(::unshare(CLONE_NEWUTS), 0) << std::strerror(errno);
        ASSERT_EQ(::sethostname(hostname.data(), hostname.size()), 0) << std::strerror(errno);
        runner = std::thread([this] { loop->run(); });
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop), 0);
        unsigned slot = 0;
        for (auto& a : addresses) {
            auto s = std::make_shared<httprtsp::server>(a, "0", std::make_shared<httprtsp::request_handler>(), loop,
                                                        slot);
            // Server and registry slot share one number, counted up in the order of the addresses.
            // The tests rely on it when they expect ADDR1 at port 0 and ADDR2 at port 1.
            manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(s), slot++);
            servers.push_back(s);
        }
        // The network is given no addresses: its ports come from the registered servers, so the
        // loop and the servers must be in the registry before init_data builds the document.
        net = std::make_shared<device::device_network_base>();
        dev = std::make_shared<test::rv_device>(std::make_shared<test::recording_handler>(), net, loop);
        dev->set_nmos(false);
        dev->init_data();
    }
    void TearDown() override {
        // dev is still empty when an assertion ended start early. Otherwise the device stops while
        // the loop's thread still runs, the loop ends after the servers, and the registry entries
        // go last, when the joined thread can run no more handlers.
        if (dev) {
            dev->destroy_stop();
            dev->destroy_data();
        }
        dev.reset();
        net.reset();
        for (auto& s : servers) s->stop();
        work.reset();
        loop->stop();
        if (runner.joinable()) runner.join();
        manager::remove_item<boost::asio::io_service>();
        manager::remove_item<httprtsp::server>();
    }
    std::string interfaces() const {
        device::Document d(-1);
        // false asks for the published copy; the saved one holds neither interfaces nor a host
        // name.
        net->store_network_state(d, d.GetAllocator(), false);
        return rapidjson::ConstValueRef(d["interfaces"]).ToString();
    }
    std::string hostname() const {
        device::Document d(-1);
        net->store_network_state(d, d.GetAllocator(), false);
        return rapidjson::ConstValueRef(d["hostname"]).ToString();
    }

    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>();
    std::unique_ptr<boost::asio::io_service::work> work{new boost::asio::io_service::work(*loop)};
    std::thread runner;
    std::vector<std::shared_ptr<httprtsp::server>> servers;
    std::shared_ptr<device::device_network_base> net;
    std::shared_ptr<test::rv_device> dev;
};

TEST_F(NetNetns, TwoPortsShowTheirInterfacesAndTheHostNameWithoutLocal) {
    const std::string a1 = env("ADDR1"), a2 = env("ADDR2");
    ASSERT_FALSE(a1.empty() || a2.empty()) << "ADDR1/ADDR2 not given";
    start("studio.local", {a1, a2});
    EXPECT_EQ(hostname(), "\"studio\"");
    // The comparison is on the JSON text, so the order of the members counts as well as their
    // values.
    EXPECT_EQ(interfaces(), "[{\"link\":true,\"config\":1,\"address\":\"" + a1 + "\",\"ifname\":\"" + env("IF1") +
                                "\",\"netmask\":\"255.255.255.0\",\"gateway\":\"\"},"
                                "{\"link\":true,\"config\":1,\"address\":\"" + a2 + "\",\"ifname\":\"" + env("IF2") +
                                "\",\"netmask\":\"255.255.255.0\",\"gateway\":\"\"}]");
    EXPECT_EQ(net->if_name(0), env("IF1"));
    EXPECT_EQ(net->if_name(1), env("IF2"));
    EXPECT_EQ(net->if_physical_address(0), env("MAC1"));
    EXPECT_EQ(net->if_physical_address(1), env("MAC2"));
    // The device's host information reads the same.
    const auto& host = dev->get_host_information();
    EXPECT_EQ(host.get_endpoint_name(1), env("IF2"));
    EXPECT_EQ(host.get_endpoint_mac_address(0), env("MAC1"));
}

TEST_F(NetNetns, HostNameCutsBeforeTheLastLocal) {
    const std::string a1 = env("ADDR1");
    ASSERT_FALSE(a1.empty()) << "ADDR1 not given";
    // The cut is made at ".local" even inside a longer label: here it is found at offset 1, so
    // "net" goes with it and "a" is left.
    start("a.localnet", {a1});
    EXPECT_EQ(hostname(), "\"a\"");
    EXPECT_EQ(net->if_physical_address(0), env("MAC1"));
}

TEST_F(NetNetns, PlainHostNameStays) {
    const std::string a1 = env("ADDR1");
    ASSERT_FALSE(a1.empty()) << "ADDR1 not given";
    start("studio", {a1});
    EXPECT_EQ(hostname(), "\"studio\"");
}

}  // namespace
