// The device's PTP group against the real kernel (host a of a "pair" fixture): after
// init_start the interface holds 224.0.1.129; after destroy_data it no longer does; a join
// that failed is tried again by the next PTP change instead of being taken as held.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "netns_util.h"

namespace {

using namespace rvtest;
using tools::resolver::manager;
using tools::resolver::singleton_item;

constexpr const char* ptp_group = "224.0.1.129";

class PtpGroupNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "runs inside a netns fixture (ctest -L netns)";
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop_), 0);
        runner_ = std::thread([this] { loop_->run(); });
    }
    void TearDown() override {
        work_.reset();
        loop_->stop();
        if (runner_.joinable()) runner_.join();
        manager::remove_item<CIGMP>();
        manager::remove_item<boost::asio::io_service>();
    }
    void set_membership(const std::string& address) {
        manager::set_item<CIGMP>(new singleton_item<CIGMP>(std::make_shared<CIGMP>(address, "39100")), 0);
    }
    std::shared_ptr<test::rv_device> make_device() {
        return std::make_shared<test::rv_device>(std::make_shared<test::recording_handler>(),
                                                 std::make_shared<test::rv_network>(), loop_);
    }

    std::shared_ptr<boost::asio::io_service> loop_ = std::make_shared<boost::asio::io_service>();
    std::unique_ptr<boost::asio::io_service::work> work_ = std::make_unique<boost::asio::io_service::work>(*loop_);
    std::thread runner_;
};

TEST_F(PtpGroupNetns, JoinedWhileRunningAndLeftAtTearDown) {
    set_membership(host_a);
    auto dev = make_device();
    dev->set_nmos(false);
    dev->init_data();
    dev->init_start();
    // The device's PTP configuration takes the domain and joins the group.
    ASSERT_TRUE(dev->device_specific_set_PTP_configuration(device::CPTPConfig{0, 46}));
    EXPECT_EQ(dev->PTP_group(), ptp_group);
    EXPECT_EQ(igmp_groups(if_a).count(ptp_group), 1u);
    // Another domain keeps the one group.
    EXPECT_TRUE(dev->update_IGMP_PTP_domain(5));
    EXPECT_EQ(igmp_groups(if_a).count(ptp_group), 1u);
    dev->destroy_stop();
    dev->destroy_data();
    EXPECT_EQ(igmp_groups(if_a).count(ptp_group), 0u);
}

TEST_F(PtpGroupNetns, AFailedJoinIsTriedAgain) {
    // The membership object of an address the host does not have: every join fails.
    set_membership("198.18.0.99");
    auto dev = make_device();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dev->update_IGMP_PTP_domain(0));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dev->PTP_group(), "");
    EXPECT_EQ(igmp_groups(if_a).count(ptp_group), 0u);
    // The interface is ready now: the next call joins for real.
    set_membership(host_a);
    EXPECT_TRUE(dev->update_IGMP_PTP_domain(0));
    EXPECT_EQ(igmp_groups(if_a).count(ptp_group), 1u);
    dev->destroy_data();
    EXPECT_EQ(igmp_groups(if_a).count(ptp_group), 0u);
}

}  // namespace
