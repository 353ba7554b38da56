/*
 * Builds the name and folder of a lock file from the environment and the network namespace, takes
 * an exclusive flock on that file and keeps its descriptor open as the hold. A caller gets the
 * file from name and folder and passes both to take, which checks the folder, then the file, then
 * the lock, and last writes the process id. The descriptor and path stay in two file-wide
 * variables until release, and nothing guards them against use from several threads.
 */
#include "daemon/driver_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/process_signals.h"
#include "tools/limits.h"

namespace driver_hold {

namespace {

namespace lim = tools::limits;

constexpr char root_folder[] = "/run/tovren-daemon";

// The hold taken last, for release.
int g_fd = -1;
// Set together with g_fd, because release needs the path to remove the file before it closes the
// descriptor.
std::string g_path;

// Letters, digits, '.', '-' and '_' pass, anything else becomes '_': the text comes from
// the environment and must not steer the path.
std::string file_name_part(const std::string& text) {
    // Each character gives one output character, so "usersock:x/1" becomes "usersock_x_1".
    // Different texts can share a name, and those daemons then exclude each other.
    std::string out;
    for (char c : text) {
        if (out.size() >= lim::driver_hold_name_part_max) break;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        out += plain ? c : '_';
    }
    return out;
}

std::string driver_part() {
#ifdef TOVREN_DRIVER_STAND_IN
    // The link's own reading of TOVREN_DRIVER: "usersock:007" and "usersock:7" are one driver.
    if (const char* driver = std::getenv("TOVREN_DRIVER"); driver != nullptr && *driver != '\0') {
        static const char usersock[] = "usersock:";
        const std::size_t n = sizeof usersock - 1;
        if (std::strncmp(driver, usersock, n) == 0) {
            char* end = nullptr;
            // strtoul reports overflow through errno, so an old value must be cleared first. An
            // empty number, trailing text, 0 or more than 32 bits falls through to the "other-"
            // name.
            errno = 0;
            const unsigned long port = std::strtoul(driver + n, &end, 10);
            if (end != driver + n && *end == '\0' && errno == 0 && port != 0 && port <= 0xFFFFFFFFul)
                return "usersock-" + std::to_string(port);
        }
        // The link refuses it; the hold keeps two such daemons apart all the same.
        return "other-" + file_name_part(driver);
    }
#endif
    return "netlink";
}

std::string error_text(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

// The folder exists, made here if needed, as a real folder of ours no one else can write.
bool usable_folder(const std::string& path, std::string& why) {
    // mkdir makes the last level alone, so a missing parent folder is a failure. An existing entry
    // passes here and is judged below.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        why = error_text("cannot make", path, errno);
        return false;
    }
    struct stat st {};
    // lstat looks at a symbolic link itself, so a link to a folder fails the S_ISDIR test. Mode
    // 0755 passes the write test, 0775 does not.
    if (::lstat(path.c_str(), &st) != 0) {
        why = error_text("cannot read", path, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = path + " is not a folder of this user that only this user can write";
        return false;
    }
    return true;
}

holder read_holder(int fd) {
    holder who;
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    // An empty file is normal for a moment: the holder locks first and writes its id afterwards.
    // The pid then stays 0.
    if (n <= 0) return who;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (end == text || pid <= 0 || pid > lim::driver_hold_pid_max) return who;
    who.pid = static_cast<pid_t>(pid);
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%ld/exe", pid);
    char exe[4096];
    // readlink adds no terminator, so the length comes from its result. When the link cannot be
    // read, the pid is still reported and is_daemon stays false.
    const ssize_t m = ::readlink(link, exe, sizeof exe - 1);
    if (m > 0) {
        std::string path(exe, std::size_t(m));
        static const std::string deleted = " (deleted)";  // an executable replaced while it runs
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        const auto slash = path.rfind('/');
        who.is_daemon = path.substr(slash == std::string::npos ? 0 : slash + 1) == "tovren-daemon";
    }
    return who;
}

}  // namespace

std::string name() {
    struct stat ns {};
    // Without a readable namespace the number is 0, and the processes in that state share one name
    // per driver.
    const unsigned long long inode = ::stat("/proc/self/ns/net", &ns) == 0 ? ns.st_ino : 0;
    return driver_part() + ".netns-" + std::to_string(inode) + ".lock";
}

std::string folder(std::string& why) {
    // An empty variable counts as unset, and XDG_RUNTIME_DIR must be an absolute path.
    if (const char* set = std::getenv("TOVREN_HOLD_DIR"); set != nullptr && *set != '\0') return set;
    if (::geteuid() == 0) return root_folder;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
        return std::string(runtime) + "/tovren-daemon";
    why = "no folder for the hold on the driver: not root, and neither TOVREN_HOLD_DIR nor XDG_RUNTIME_DIR is set";
    return {};
}

int take(const std::string& folder, const std::string& name, holder& who, std::string& why) {
    who = holder{};
    if (!usable_folder(folder, why)) {
        // Set explicitly so that a leftover EWOULDBLOCK cannot pass for a hold taken by another
        // process.
        errno = EPERM;
        return -1;
    }
    const std::string path = folder + "/" + name;
    // A holder that ends removes the file while it still holds it: a lock taken on a file
    // that is no longer the one at the path is taken again on the new one.
    for (unsigned attempt = 0; attempt < lim::driver_hold_attempts; ++attempt) {
        const int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        const int fd = process_signals::above_standard_streams(opened);
        if (fd < 0) {
            why = error_text("cannot open", path, errno);
            return -1;
        }
        struct stat st {};
        // The checks use the open descriptor, so they speak of the very file that gets locked,
        // whatever happens to the path meanwhile.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            why = path + " is not a file of this user that only this user can open";
            ::close(fd);
            errno = EPERM;
            return -1;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved at once, since read_holder and close can change errno, and the caller tells
            // "held" from "failed" by it.
            const int error = errno;
            if (error == EWOULDBLOCK) who = read_holder(fd);
            else why = error_text("cannot lock", path, error);
            ::close(fd);
            errno = error;
            return -1;
        }
        struct stat now {};
        // Between open and flock the former holder may have unlinked the file. A lock on that
        // orphan would not stop a process that creates a new file at the path.
        if (::stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            ::close(fd);
            continue;
        }
        note_holder(fd);
        g_fd = fd;
        g_path = path;
        return fd;
    }
    why = path + " was replaced at every attempt to lock it";
    errno = EAGAIN;
    return -1;
}

void note_holder(int fd) {
    if (fd < 0) return;
    const std::string text = std::to_string(::getpid()) + "\n";
    // Emptied first so that a shorter id leaves no digits of a longer one behind it.
    if (::ftruncate(fd, 0) != 0) return;
    [[maybe_unused]] const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
}

void release() {
    // A forked process inherits both variables, so release in either process removes the file.
    if (g_fd < 0) return;
    ::unlink(g_path.c_str());
    ::close(g_fd);
    g_fd = -1;
    g_path.clear();
}

}  // namespace driver_hold
