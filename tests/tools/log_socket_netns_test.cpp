// The system log from a process started before the log daemon: a mount namespace of its
// own needs root (CAP_SYS_ADMIN), hence a program of its own labelled netns.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "common/prerequisite.h"
#include "tools/log.h"

namespace {

// The system log's socket appears after the process started (a log daemon started later):
// a record written while it is missing goes nowhere, the next one after it appears
// reaches it. Run in a child with a private mount namespace and an empty /dev.
TEST(Log, TheFirstRecordAfterTheLogSocketAppearsReachesIt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0)
            ::_exit(77);
        tools::set_syslog_writer(nullptr);
        rv_log__(3, "early.cpp", 1, "no log socket yet\n");
        const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::strcpy(at.sun_path, "/dev/log");
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(2);
        rv_log__(3, "late.cpp", 2, "the log socket is there\n");
        timeval wait{5, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char got[2048] = {};
        const ssize_t n = ::recv(s, got, sizeof got - 1, 0);
        ::_exit(n > 0 && std::strstr(got, "In late.cpp, line 2: the log socket is there") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    TOVREN_REQUIRE(WEXITSTATUS(status) != 77, "no private mount namespace here (needs CAP_SYS_ADMIN)");
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the record did not reach the socket, 2: no socket";
}

}  // namespace
