#include "tools/safe_file.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tools/limits.h"

namespace tools::safe_file {

namespace {

// A descriptor closed on every path out, errno kept.
struct descriptor {
    int fd = -1;
    explicit descriptor(int f) : fd(f) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() {
        if (fd >= 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
        }
    }
    // Closes now: a write's late failure shows in close's answer.
    bool close() {
        const int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
};

// The folder itself is the caller's setting; only the names inside it are checked.
int open_folder(const std::string& folder) {
    return ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
}

bool fail(int error) {
    errno = error;
    return false;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size != 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return fail(ENOSPC);  // takes nothing and says nothing: full
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

kind kind_at(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? kind::missing : kind::unknown;
    if (S_ISREG(st.st_mode)) return kind::regular;
    if (S_ISLNK(st.st_mode)) return kind::symbolic_link;
    if (S_ISDIR(st.st_mode)) return kind::folder;
    if (S_ISFIFO(st.st_mode)) return kind::fifo;
    return kind::other;
}

// The errno a read answers for what stands at a name that is no regular file.
int refusal_of(kind k) {
    switch (k) {
        case kind::missing: return ENOENT;
        case kind::symbolic_link: return ELOOP;
        case kind::folder: return EISDIR;
        default: return EINVAL;
    }
}

// The regular file at name becomes backup; the name keeps it until the rename over it.
bool keep_as_backup(int folder, const std::string& name, const std::string& backup) {
    if (kind_at(folder, name) != kind::regular) return true;  // nothing of ours to keep
    const std::string link_name = backup + ".tmp";
    ::unlinkat(folder, link_name.c_str(), 0);
    if (::linkat(folder, name.c_str(), folder, link_name.c_str(), 0) == 0) {
        if (::renameat(folder, link_name.c_str(), folder, backup.c_str()) == 0) return true;
        const int error = errno;
        ::unlinkat(folder, link_name.c_str(), 0);
        return fail(error);
    }
    // A file system without hard links: the file moves, and the name is empty for a moment.
    return ::renameat(folder, name.c_str(), folder, backup.c_str()) == 0;
}

}  // namespace

bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void split(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
    } else {
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

kind kind_of(const std::string& folder, const std::string& name) {
    if (!plain_name(name)) return kind::unknown;
    descriptor f(open_folder(folder));
    if (f.fd < 0) return errno == ENOENT ? kind::missing : kind::unknown;
    return kind_at(f.fd, name);
}

const char* describe(kind k) {
    switch (k) {
        case kind::missing:
        case kind::regular: return "";
        case kind::symbolic_link: return "a symbolic link";
        case kind::folder: return "a folder";
        case kind::fifo: return "a FIFO";
        default: return "not a regular file";
    }
}

bool read(const std::string& folder, const std::string& name, std::string& content, std::size_t max_size) {
    if (!plain_name(name)) return fail(EINVAL);
    descriptor f(open_folder(folder));
    if (f.fd < 0) return false;
    // Looked at before it is opened: a device is not even opened.
    const kind k = kind_at(f.fd, name);
    if (k != kind::regular) return k == kind::unknown ? false : fail(refusal_of(k));
    // And again once open, for what was put there meanwhile.
    descriptor file(::openat(f.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0) return false;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    if (st.st_size < 0 || std::size_t(st.st_size) > max_size) return fail(EFBIG);
    std::string text;
    text.reserve(std::size_t(st.st_size));
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        if (text.size() + std::size_t(n) > max_size) return fail(EFBIG);  // grew while read
        text.append(buffer, std::size_t(n));
    }
    content = std::move(text);
    return true;
}

bool replace(const std::string& folder, const std::string& name, const std::string& content,
             const replace_options& options, const char** step) {
    const char* failed = "create";
    auto stop = [&](const char* what) {
        if (step) *step = what;
        return false;
    };
    if (!plain_name(name) || (!options.backup.empty() && !plain_name(options.backup))) {
        errno = EINVAL;
        return stop(failed);
    }
    descriptor f(open_folder(folder));
    if (f.fd < 0) return stop(failed);
    const std::string temporary = name + ".tmp";
    // Whatever stands at the temporary name is a leftover, or was put there: its name goes
    // (a link, a FIFO, another file's second name; the file it names is not touched), and
    // the file is made new. Something there again by then is a failure, never a wait.
    if (::unlinkat(f.fd, temporary.c_str(), 0) != 0 && errno != ENOENT) return stop(failed);
    descriptor file(::openat(f.fd, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (file.fd < 0) return stop(failed);
    failed = nullptr;
    if (!write_all(file.fd, content.data(), content.size()))
        failed = "write";
    else if (::fchmod(file.fd, options.mode) != 0)
        failed = "write";
    else if (::fsync(file.fd) != 0)
        failed = "flush";
    int error = errno;
    if (!file.close() && !failed) {
        failed = "write";
        error = errno;
    }
    if (!failed && !options.backup.empty() && !keep_as_backup(f.fd, name, options.backup)) {
        failed = "keep the backup of";
        error = errno;
    }
    if (!failed && ::renameat(f.fd, temporary.c_str(), f.fd, name.c_str()) != 0) {
        failed = "rename over";
        error = errno;
    }
    if (failed) {
        ::unlinkat(f.fd, temporary.c_str(), 0);
        errno = error;
        return stop(failed);
    }
    if (::fsync(f.fd) != 0) return stop("flush the folder of");
    return true;
}

bool move_aside(const std::string& folder, const std::string& name, const std::string& tag, std::string& new_name) {
    if (!plain_name(name) || tag.find('/') != std::string::npos || tag.find('\0') != std::string::npos)
        return fail(EINVAL);
    descriptor f(open_folder(folder));
    if (f.fd < 0) return false;
    const kind k = kind_at(f.fd, name);
    if (k != kind::regular) return k == kind::unknown ? false : fail(refusal_of(k));
    for (unsigned n = 1; n <= limits::safe_file_aside_names; ++n) {
        const std::string candidate = name + "." + tag + "-" + std::to_string(n);
        int moved = ::renameat2(f.fd, name.c_str(), f.fd, candidate.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // No such rename on this file system: a second name that replaces nothing, then
            // the first one goes.
            moved = ::linkat(f.fd, name.c_str(), f.fd, candidate.c_str(), 0);
            if (moved == 0 && ::unlinkat(f.fd, name.c_str(), 0) != 0) {
                const int error = errno;
                ::unlinkat(f.fd, candidate.c_str(), 0);
                return fail(error);
            }
        }
        if (moved == 0) {
            new_name = candidate;
            ::fsync(f.fd);  // moved either way; a crash may at worst bring the old name back
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return fail(EEXIST);
}

bool remove_regular(const std::string& folder, const std::string& name) {
    if (!plain_name(name)) return fail(EINVAL);
    descriptor f(open_folder(folder));
    if (f.fd < 0) return false;
    const kind k = kind_at(f.fd, name);
    if (k != kind::regular) return k == kind::unknown ? false : fail(refusal_of(k));
    return ::unlinkat(f.fd, name.c_str(), 0) == 0;
}

}  // namespace tools::safe_file
