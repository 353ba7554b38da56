// Files of the daemon's own folders with real files: a FIFO, a hard link or a symbolic
// link at the name read, at the name replaced, at its temporary name or at its backup's
// name never makes a call wait, never leads outside the folder and is never written
// through; reads stop at their limit; a file kept aside replaces nothing.

#include "tools/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ends_in_time.h"

namespace {

namespace fs = std::filesystem;
namespace sf = tools::safe_file;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A fresh folder holding "store" (the folder the calls use) and "outside" (what links name).
struct folders {
    fs::path root, store, outside;
    folders() {
        std::string name = (fs::temp_directory_path() / "tovren-safe-file-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
        root = name;
        store = root / "store";
        outside = root / "outside";
        fs::create_directories(store);
        fs::create_directories(outside);
    }
    ~folders() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

enum class thing { fifo, hard_link, symbolic_link };
const char* name_of(thing t) {
    return t == thing::fifo ? "FIFO" : t == thing::hard_link ? "hard link" : "symbolic link";
}

// Puts the thing at name; a link names victim, a file outside the folder.
void make(thing t, const fs::path& name, const fs::path& victim) {
    switch (t) {
        case thing::fifo: ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); break;
        case thing::hard_link: fs::create_hard_link(victim, name); break;
        case thing::symbolic_link: fs::create_symlink(victim, name); break;
    }
}

TEST(SafeFile, NamesFromOutsideStayInTheirFolder) {
    folders f;
    write_file(f.root / "secret", "secret");
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "../secret", "a/b", "/etc/passwd",
                                                             std::string("ok\0../x", 7)}) {
        EXPECT_FALSE(sf::plain_name(name)) << name;
        std::string text;
        errno = 0;
        EXPECT_FALSE(sf::read(f.store, name, text, 1024)) << name;
        EXPECT_EQ(errno, EINVAL) << name;
        EXPECT_FALSE(sf::replace(f.store, name, "x", {})) << name;
    }
    EXPECT_EQ(read_file(f.root / "secret"), "secret");
    EXPECT_TRUE(sf::plain_name("config.json"));
    EXPECT_TRUE(sf::plain_name("..hidden"));
}

TEST(SafeFile, ReadsStopAtTheirLimit) {
    folders f;
    write_file(f.store / "a", std::string(100, 'x'));
    std::string text = "unchanged";
    errno = 0;
    EXPECT_FALSE(sf::read(f.store, "a", text, 99));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(text, "unchanged");
    ASSERT_TRUE(sf::read(f.store, "a", text, 100));
    EXPECT_EQ(text, std::string(100, 'x'));
    write_file(f.store / "empty", "");
    ASSERT_TRUE(sf::read(f.store, "empty", text, 100));
    EXPECT_EQ(text, "");
    errno = 0;
    EXPECT_FALSE(sf::read(f.store, "missing", text, 100));
    EXPECT_EQ(errno, ENOENT);
}

// What stands at the name read: a FIFO and a symbolic link are refused at once (the link's
// target is never read), a hard link is a regular file of the folder and is read.
TEST(SafeFile, ReadNeverWaitsNorFollows) {
    const struct {
        thing at;
        bool read;
        int error;
    } cases[] = {{thing::fifo, false, EINVAL}, {thing::symbolic_link, false, ELOOP}, {thing::hard_link, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.at));
        folders f;
        write_file(f.outside / "victim", "outside");
        make(c.at, f.store / "x.sdp", f.outside / "victim");
        bool ok = false;
        int error = 0;
        std::string text;
        EXPECT_TRUE(test::ends_in_time([&] {
            ok = sf::read(f.store, "x.sdp", text, 1024);
            error = errno;
        }, {f.store / "x.sdp"}));
        EXPECT_EQ(ok, c.read);
        if (ok)
            EXPECT_EQ(text, "outside");
        else
            EXPECT_EQ(error, c.error);
    }
}

// Whatever stands at the temporary name or at the backup's name, a replace neither waits
// nor writes through it: the file a link names keeps its text and mode. The temporary name
// is ours and is taken back; the backup's name takes the previous file (a link standing
// there is replaced, never followed).
TEST(SafeFile, ReplaceNeverWaitsNorWritesThrough) {
    for (const char* at : {"config.json", "config.json.tmp", "config.json.bak", "config.json.bak.tmp"}) {
        for (thing t : {thing::fifo, thing::hard_link, thing::symbolic_link}) {
            SCOPED_TRACE(std::string(name_of(t)) + " at " + at);
            folders f;
            write_file(f.outside / "victim", "outside");
            fs::permissions(f.outside / "victim", fs::perms(0600));
            const bool main = std::string(at) == "config.json";
            if (!main) write_file(f.store / "config.json", "previous");
            make(t, f.store / at, f.outside / "victim");
            sf::replace_options options;
            options.backup = "config.json.bak";
            bool ok = false;
            EXPECT_TRUE(test::ends_in_time([&] { ok = sf::replace(f.store, "config.json", "new", options); },
                                     {f.store / at}));
            ASSERT_TRUE(ok) << std::strerror(errno);
            EXPECT_EQ(read_file(f.store / "config.json"), "new");
            EXPECT_EQ(mode_of(f.store / "config.json"), 0644u);
            EXPECT_EQ(read_file(f.outside / "victim"), "outside");
            EXPECT_EQ(mode_of(f.outside / "victim"), 0600u);
            EXPECT_FALSE(fs::exists(fs::symlink_status(f.store / "config.json.tmp")));
            EXPECT_FALSE(fs::exists(fs::symlink_status(f.store / "config.json.bak.tmp")));
            if (!main) {
                EXPECT_EQ(read_file(f.store / "config.json.bak"), "previous");
            } else if (t == thing::hard_link) {
                // The previous file was the victim's second name: the backup is a third one.
                EXPECT_EQ(read_file(f.store / "config.json.bak"), "outside");
            } else {
                // No regular file to keep: the backup name is not made.
                EXPECT_FALSE(fs::exists(fs::symlink_status(f.store / "config.json.bak")));
            }
        }
    }
}

// A file kept aside takes the first name that names nothing; nothing is ever replaced, and
// only a regular file is moved.
TEST(SafeFile, MoveAsideReplacesNothing) {
    folders f;
    write_file(f.store / "config.json.unreadable-1", "older");
    fs::create_symlink(f.outside / "victim", f.store / "config.json.unreadable-2");
    write_file(f.store / "config.json", std::string("bad\0\xff}", 6));
    std::string aside;
    ASSERT_TRUE(sf::move_aside(f.store, "config.json", "unreadable", aside));
    EXPECT_EQ(aside, "config.json.unreadable-3");
    EXPECT_EQ(read_file(f.store / aside), std::string("bad\0\xff}", 6));
    EXPECT_EQ(read_file(f.store / "config.json.unreadable-1"), "older");
    EXPECT_TRUE(fs::is_symlink(f.store / "config.json.unreadable-2"));
    EXPECT_FALSE(fs::exists(f.store / "config.json"));

    ASSERT_EQ(::mkfifo((f.store / "fifo").c_str(), 0600), 0);
    errno = 0;
    EXPECT_FALSE(sf::move_aside(f.store, "fifo", "unreadable", aside));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(fs::is_fifo(f.store / "fifo"));
}

}  // namespace
