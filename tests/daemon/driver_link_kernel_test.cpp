// The production transport on a machine without the kernel audio driver.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstdlib>

#include "daemon/VX_ALSA_messaging.h"

namespace {

// Asks for a netlink socket of protocol 31 first and skips where one exists; otherwise starts the
// link without TOVREN_DRIVER and checks the refusal, its exact output and a later send.
TEST(DriverLinkKernel, WithoutTheDriverTheStartFailsWithItsText) {
    const int probe = ::socket(AF_NETLINK, SOCK_RAW, 31);
    if (probe >= 0) {
        ::close(probe);
        GTEST_SKIP() << "netlink protocol 31 exists here: a driver is loaded";
    }
    // No other call has run since the failed socket call, so errno is still its own.
    EXPECT_EQ(errno, EPROTONOSUPPORT);
    ::unsetenv("TOVREN_DRIVER");
    VX_ALSA_messaging link;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(link.startMessaging());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Unable to open the socket user to kernel (is the kernel module present ?)\n"
              "VX_ALSA_messaging stopping\nVX_ALSA_messaging stopped\n");
    VX_ALSA_msg q{}, r{};
    // The failed start leaves the link closed, so sending gives -1.
    EXPECT_EQ(link.sendMessage(&q, &r), -1);
}

}  // namespace
