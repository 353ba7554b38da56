#pragma once
// The replies to small files kept whole, header and framed body, per request path and
// header form, and sent again while a stat finds their file unchanged, for a bounded time;
// the cache's own lock guards them. Private to this module.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "httprtsp/message.h"

namespace httprtsp {
namespace detail {

// The whole reply to a GET of a file as it goes on the wire, header and framed body, kept
// for the next request: in memory when small, else in a sealed memory file whose pages the
// socket takes by sendfile without a copy (and without reading the file again).
class ready_reply : public message {
public:
    ready_reply(std::unique_ptr<char[]> bytes, std::size_t size, bool keep_alive)
        : bytes_(std::move(bytes)), size_(size), keep_alive_(keep_alive) {}
    ~ready_reply() override;
    ready_reply(const ready_reply&) = delete;
    ready_reply& operator=(const ready_reply&) = delete;

    buffers to_buffers() const override {
        return fd_ >= 0 ? buffers{} : buffers{boost::asio::buffer(bytes_.get(), size_)};
    }
    std::string to_string() const override { return "kept file reply of " + std::to_string(size_); }
    bool keep_alive() const override { return keep_alive_; }
    std::size_t body_size() const override { return size_; }
    wire_file from_file() const override { return fd_ >= 0 ? wire_file{fd_, size_} : wire_file{}; }
    std::size_t size() const { return size_; }

    // Moves the bytes into a sealed memory file; they stay in memory when that fails.
    void to_memory_file();

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
    bool keep_alive_;
    int fd_ = -1;
};

// The reply to a file of size bytes: head, then the file in chunks of at most one piece and
// the terminating chunk, or the bare bytes (identity coding); null when the file cannot be
// read in full.
std::shared_ptr<ready_reply> make_ready_reply(const std::string& head, int fd, std::size_t size, bool chunked,
                                              bool keep_alive);

// Whether a stat shows the file a reply was made from, unchanged: any change of its bytes
// moves its change time, a replacement is another file.
struct file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    explicit file_identity(const struct stat& st)
        : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
    bool shown_by(const struct stat& st) const {
        return st.st_dev == dev && st.st_ino == ino && st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec &&
               st.st_mtim.tv_nsec == mtime.tv_nsec && st.st_ctim.tv_sec == ctime.tv_sec &&
               st.st_ctim.tv_nsec == ctime.tv_nsec;
    }
};

// Replies kept per request path and the form of their header, each with the file it was
// made from; least recently used first to go.
class ready_replies {
public:
    using clock = std::chrono::steady_clock;

    explicit ready_replies(std::chrono::milliseconds max_age) : max_age_(max_age) {}

    // The kept reply when the stat shows its file unchanged and it is not max_age old; a
    // stale one is dropped.
    std::shared_ptr<const message> find(const std::string& key, const struct stat& st);

    void keep(const std::string& key, const struct stat& st, std::shared_ptr<const ready_reply> r);

private:
    struct entry {
        std::string key;
        file_identity file;
        clock::time_point made;
        std::shared_ptr<const ready_reply> reply;
    };
    const std::chrono::milliseconds max_age_;
    // Guards the entries and their index; held for no file operation, nothing inside; rank 15
    // in src/THREADS.md.
    std::mutex lock_;
    std::list<entry> order_;  // most recently used first
    std::unordered_map<std::string, std::list<entry>::iterator> index_;
    std::size_t bytes_ = 0;
};

}  // namespace detail
}  // namespace httprtsp
