#include "daemon/driver_hold.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "daemon/process_signals.h"

namespace driver_hold {

namespace {

constexpr char name_prefix[] = "tovren-daemon/driver/";

}  // namespace

std::string name() {
#ifdef TOVREN_DRIVER_STAND_IN
    // The link's own reading of TOVREN_DRIVER: "usersock:007" and "usersock:7" are one driver.
    if (const char* driver = std::getenv("TOVREN_DRIVER"); driver != nullptr && *driver != '\0') {
        static const char usersock[] = "usersock:";
        const std::size_t n = sizeof usersock - 1;
        if (std::strncmp(driver, usersock, n) == 0) {
            char* end = nullptr;
            errno = 0;
            const unsigned long port = std::strtoul(driver + n, &end, 10);
            if (end != driver + n && *end == '\0' && errno == 0 && port != 0 && port <= 0xFFFFFFFFul)
                return name_prefix + std::string(usersock) + std::to_string(port);
        }
        // The link refuses it; the hold keeps two such daemons apart all the same.
        return name_prefix + std::string("other:") + driver;
    }
#endif
    return name_prefix + std::string("netlink");
}

int take(const std::string& hold_name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract: a leading NUL, then the name; longer names are cut to the address's room.
    const std::size_t n = std::min(hold_name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, hold_name.data(), n);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);

    const int fd = process_signals::above_standard_streams(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace driver_hold
