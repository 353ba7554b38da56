#include "httprtsp/file_request_handler.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "httprtsp/chunk.h"
#include "httprtsp/command.h"
#include "httprtsp/header.h"
#include "httprtsp/uri.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace httprtsp {

namespace fs = boost::filesystem;
namespace limits = tools::limits;

namespace {

bool begins_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A reply to HEAD keeps the headers of the reply to GET, its length included, without the body.
void without_body_for_head(const request& req, reply& r) {
    if (req.method == command::head && r.body) r.clear_content();
}

void answer(const std::shared_ptr<connection>& conn, const request& req, reply::status_type code) {
    auto r = std::make_shared<reply>(req);
    r->status(code, true);
    without_body_for_head(req, *r);
    conn->send_message(r);
}

// An open file and what one fstat said of it; closed with its last holder.
struct open_file {
    int fd = -1;
    struct stat st {};
    open_file() = default;
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
    ~open_file() {
        if (fd >= 0) ::close(fd);
    }
};

// One open and one fstat per request; null when nothing can be opened there. Not blocking,
// so that a FIFO in the root cannot hold the I/O thread until a writer comes.
std::shared_ptr<open_file> open_path(const std::string& path) {
    auto f = std::make_shared<open_file>();
    f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f->fd < 0 || ::fstat(f->fd, &f->st) != 0) return nullptr;
    return f;
}

// What opening a path beneath the root's descriptor found.
enum class beneath { opened, missing, unsure };

// Opens path (beginning with "/") below the root with the kernel refusing every step out
// of it: one system call where resolving and checking the path in user space takes one
// per component. unsure where the kernel cannot tell (no such call, or a symlink it does
// not follow beneath a root, such as an absolute one): the caller checks the slow way.
beneath open_beneath(int root_fd, const std::string& path, std::shared_ptr<open_file>& file) {
    static std::atomic<bool> unsupported{false};
    if (root_fd < 0 || unsupported.load(std::memory_order_relaxed)) return beneath::unsure;
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, root_fd, path.c_str() + 1, &how, sizeof how);
    if (fd < 0) {
        if (errno == ENOSYS) unsupported = true;
        return errno == ENOENT || errno == ENOTDIR ? beneath::missing : beneath::unsure;
    }
    auto f = std::make_shared<open_file>();
    f->fd = static_cast<int>(fd);
    if (::fstat(f->fd, &f->st) != 0) return beneath::missing;
    file = std::move(f);
    return beneath::opened;
}

// A whole file mapped for sending: runs point into the page cache, so a transfer holds
// no copy of the file and its bytes are copied once, into the socket. Never read here: a
// file cut short meanwhile makes the socket write fail, never this process. Its last
// page is not sent from the mapping, though: a file cut short inside that page shows
// zeros past its new end there, and no fault.
struct file_map {
    const void* at = MAP_FAILED;
    std::size_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    file_map() = default;
    file_map(const file_map&) = delete;
    file_map& operator=(const file_map&) = delete;
    ~file_map() {
        if (at != MAP_FAILED) ::munmap(const_cast<void*>(at), size);
    }
};

// The files mapped last, kept mapped: unmapping flushes the process's address translations
// on every CPU it ran on, which costs more than the whole transfer. A mapping shows the
// file's current bytes (a shared mapping of its pages), so it is reused for the same file
// of the same size; a file replaced by rename is another file, one that changed size is
// mapped afresh. The least recently used go beyond file_maps_kept files or file_maps_bytes.
class file_maps {
public:
    // Null when the file cannot be mapped (the caller reads it instead).
    static std::shared_ptr<const file_map> get(int fd, const struct stat& st) {
        const std::size_t size = static_cast<std::size_t>(st.st_size);
        auto& c = cache();
        {
            std::lock_guard<std::mutex> l(c.lock);
            for (auto it = c.kept.begin(); it != c.kept.end(); ++it) {
                if ((*it)->dev != st.st_dev || (*it)->ino != st.st_ino || (*it)->size != size) continue;
                auto found = *it;
                c.kept.splice(c.kept.begin(), c.kept, it);
                return found;
            }
        }
        auto m = std::make_shared<file_map>();
        m->at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (m->at == MAP_FAILED) return nullptr;
        m->size = size;
        m->dev = st.st_dev;
        m->ino = st.st_ino;
        std::list<std::shared_ptr<const file_map>> dropped;  // unmapped without the lock
        std::lock_guard<std::mutex> l(c.lock);
        for (auto it = c.kept.begin(); it != c.kept.end();) {
            if ((*it)->dev == m->dev && (*it)->ino == m->ino) {
                auto next = std::next(it);
                dropped.splice(dropped.end(), c.kept, it);
                it = next;
            } else {
                ++it;
            }
        }
        c.kept.push_front(m);
        std::size_t bytes = 0, count = 0;
        for (auto it = c.kept.begin(); it != c.kept.end();) {
            bytes += (*it)->size;
            if (++count > limits::file_maps_kept || bytes > limits::file_maps_bytes) {
                dropped.splice(dropped.end(), c.kept, it, c.kept.end());
                break;
            }
            ++it;
        }
        return m;
    }

private:
    struct kept_maps {
        // Guards kept; held for no file operation; rank 15 in src/THREADS.md.
        std::mutex lock;
        std::list<std::shared_ptr<const file_map>> kept;  // most recently used first
    };
    static kept_maps& cache() {
        static kept_maps* c = new kept_maps;  // never destroyed: runs may still hold maps at exit
        return *c;
    }
};

// The modification text of a file; the last one is kept per thread, since formatting a
// date builds a locale and a facet.
std::string modification_text(std::time_t mtime) {
    thread_local std::time_t last_time = -1;
    thread_local std::string last_text;
    if (mtime != last_time || last_text.empty()) {
        last_text = header::http_date(boost::posix_time::from_time_t(mtime));
        last_time = mtime;
    }
    return last_text;
}

// Writes a chunk's size line ("%zx\r\n") at out; its length.
std::size_t size_line(char* out, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    char reversed[2 * sizeof size];
    std::size_t n = 0;
    do {
        reversed[n++] = digits[size & 0xf];
        size >>= 4;
    } while (size);
    for (std::size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    out[n] = '\r';
    out[n + 1] = '\n';
    return n + 2;
}

// Fills the buffers from the file at offset; false on an error or an end that comes too
// soon (the file shrank since its fstat).
bool read_exactly(int fd, std::uintmax_t offset, std::vector<iovec> iov) {
    std::size_t first = 0;
    while (first < iov.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
        const ssize_t got = ::preadv(fd, iov.data() + first, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        offset += static_cast<std::uintmax_t>(got);
        std::size_t left = static_cast<std::size_t>(got);
        while (left > 0 && first < iov.size()) {
            const std::size_t take = std::min(left, iov[first].iov_len);
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
            iov[first].iov_len -= take;
            left -= take;
            if (iov[first].iov_len == 0) ++first;
        }
    }
    return true;
}

// A run of a file's body, framed as it goes on the wire and written in one go: the reply
// header when it is the first run, then chunks of at most one piece each (and the
// terminating chunk when it ends the body), or the bare bytes of an identity-coded body,
// whose last run ends the connection. The framing (and a small file's bytes, read into
// place) is in bytes; a mapped file's pieces are in its mapping, but for its last page,
// which is read into bytes once the mapped pieces are in the socket: read then, a file
// cut short since is found short there, so that the zeros a mapped page shows past the
// file's new end never complete a body.
class body_run : public message {
public:
    explicit body_run(bool keep_alive) : keep_alive_(keep_alive) {}
    buffers to_buffers() const override { return pieces; }
    std::string to_string() const override { return "file body run of " + std::to_string(length); }
    bool keep_alive() const override { return keep_alive_; }
    std::size_t body_size() const override { return length; }
    std::size_t held_from() const override { return held_file ? held_piece : pieces.size(); }
    bool fill_held() const override {
        if (read_exactly(held_file->fd, held_offset, held)) return true;
        RV_LOG(3, "read error on a served file: the transfer is cut off\n");
        return false;
    }

    std::unique_ptr<char[]> bytes;
    std::shared_ptr<const file_map> map;
    buffers pieces;
    std::size_t length = 0;
    // The last page's places in bytes, read from held_offset in the file when held_piece
    // is reached; no file when nothing is held.
    std::shared_ptr<open_file> held_file;
    std::uintmax_t held_offset = 0;
    std::vector<iovec> held;
    std::size_t held_piece = 0;

private:
    bool keep_alive_;
};

// The header of an identity-coded body must not close the connection before the body.
class body_head : public reply {
public:
    explicit body_head(const request& req) : reply(req) {}
    bool keep_alive() const override { return true; }
};

// Reads the next run when an earlier one has been written, so that at most a few runs
// per file wait in the connection's queue. Until the last run is queued the connection's
// later requests wait, so that their replies cannot come between runs.
class file_streamer : public std::enable_shared_from_this<file_streamer> {
public:
    file_streamer(std::shared_ptr<connection> conn, std::shared_ptr<open_file> file, std::shared_ptr<const message> head,
                  bool chunked, bool without_last_chunk)
        : conn_(std::move(conn)), file_(std::move(file)), head_(std::move(head)),
          remaining_(static_cast<std::uintmax_t>(file_->st.st_size)),
          chunked_(chunked),
          without_last_chunk_(without_last_chunk) {
        if (remaining_ >= limits::file_map_min_size && remaining_ <= limits::file_map_max_size) {
            map_ = file_maps::get(file_->fd, file_->st);
            mapped_end_ = last_page_start(remaining_);
        }
        // A body goes with the header in its first run: the header's text is copied once.
        if (head_ && remaining_ > 0) {
            for (const auto& b : head_->to_buffers())
                head_text_.append(static_cast<const char*>(b.data()), b.size());
            head_keep_alive_ = head_->keep_alive();
            head_.reset();
        }
    }

    ~file_streamer() {
        try {
            release();
        } catch (...) {
        }
    }

    void start() {
        std::lock_guard<std::mutex> l(lock_);
        if (remaining_ == 0) {
            finish();
            return;
        }
        for (int i = 0; i < runs_ahead && remaining_ > 0 && !failed_; ++i) send_run();
        if (remaining_ > 0 && !failed_) {
            holding_ = true;
            conn_->hold_requests();
        }
    }

private:
    // Where the last page of a file of size bytes starts: a multiple of the page size and
    // so of the piece size.
    static std::uintmax_t last_page_start(std::uintmax_t size) {
        static const std::uintmax_t page = [] {
            const long p = ::sysconf(_SC_PAGESIZE);
            return p > 0 && p % static_cast<long>(limits::file_piece_size) == 0 ? static_cast<std::uintmax_t>(p)
                                                                                : limits::file_piece_size;
        }();
        return size == 0 ? 0 : (size - 1) / page * page;
    }

    // Under the lock.
    void send_run() {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uintmax_t>(remaining_, map_ ? limits::file_mapped_run_size : file_run_size));
        const bool last = remaining_ == n;
        // The last run of an identity-coded body ends the connection; so does the last run
        // of a chunked one whose header says close, unless more chunks are to follow.
        auto run =
            std::make_shared<body_run>(!last || (chunked_ && (head_keep_alive_ || without_last_chunk_)));
        run->map = map_;
        const bool mapped = map_ != nullptr;
        // The run framed first, then (unless mapped) the file read into its pieces' places
        // with one read.
        const std::size_t pieces = chunked_ ? (n + limits::file_piece_size - 1) / limits::file_piece_size : 1;
        // The first from_map bytes of a mapped run are sent from the mapping; the rest of it
        // is the file's last page, read into bytes when its turn comes.
        const std::size_t from_map =
            mapped ? static_cast<std::size_t>(std::min<std::uintmax_t>(n, mapped_end_ - std::min(mapped_end_, offset_)))
                   : 0;
        run->bytes.reset(
            new char[head_text_.size() + n - from_map + pieces * (2 * sizeof(std::size_t) + 4) + 5]);
        char* const out = run->bytes.get();
        std::size_t length = head_text_.size();
        std::size_t framed = 0;  // start of the framing not yet listed
        std::memcpy(out, head_text_.data(), head_text_.size());
        head_text_.clear();
        head_text_.shrink_to_fit();
        std::vector<iovec> iov;
        if (!mapped) iov.reserve(pieces);
        for (std::size_t done = 0; done < n;) {
            // Chunks never straddle from_map: it is a multiple of the piece size.
            const std::size_t piece = chunked_        ? std::min(n - done, limits::file_piece_size)
                                      : done < from_map ? from_map - done
                                                        : n - done;
            if (chunked_) length += size_line(out + length, piece);
            if (done < from_map) {
                if (length > framed) run->pieces.push_back(boost::asio::buffer(out + framed, length - framed));
                run->pieces.push_back(boost::asio::buffer(static_cast<const char*>(map_->at) + offset_ + done, piece));
                framed = length;
            } else if (mapped) {
                if (!run->held_file) {
                    // The framing before the page goes with it, in one piece.
                    run->held_file = file_;
                    run->held_offset = offset_ + done;
                    run->held_piece = run->pieces.size();
                }
                run->held.push_back({out + length, piece});
                length += piece;
            } else {
                iov.push_back({out + length, piece});
                length += piece;
            }
            if (chunked_) {
                out[length++] = '\r';
                out[length++] = '\n';
            }
            done += piece;
        }
        if (last && chunked_ && !without_last_chunk_) {
            std::memcpy(out + length, "0\r\n\r\n", 5);
            length += 5;
        }
        if (length > framed) run->pieces.push_back(boost::asio::buffer(out + framed, length - framed));
        run->length = length + from_map;
        if (!mapped && !read_exactly(file_->fd, offset_, iov)) {
            // The reply header may be out already: end the connection without the last
            // chunk (or short of Content-Length) so that the client sees a broken transfer.
            RV_LOG(3, "read error on a served file: the transfer is cut off\n");
            failed_ = true;
            conn_->close();
            release();
            return;
        }
        offset_ += n;
        remaining_ -= n;
        if (last) {
            conn_->send_message(run);
            release();
            return;
        }
        auto self = shared_from_this();
        conn_->send_message(run, [self] { self->written(); });
    }

    void written() {
        std::lock_guard<std::mutex> l(lock_);
        if (remaining_ == 0 || failed_) return;
        try {
            send_run();
        } catch (const std::exception& e) {
            failed_ = true;  // the connection closed meanwhile
            RV_LOG(7, "file transfer ended: %s\n", e.what());
            release();
        }
    }

    void release() {
        if (!holding_) return;
        holding_ = false;
        conn_->release_requests();
    }

    // An empty file: the header alone, then the terminating chunk.
    void finish() {
        if (head_ && chunked_ && !without_last_chunk_ && !head_->keep_alive()) {
            // A header that ends the connection takes the terminating chunk along.
            std::string text;
            for (const auto& b : head_->to_buffers()) text.append(static_cast<const char*>(b.data()), b.size());
            text += "0\r\n\r\n";
            auto run = std::make_shared<body_run>(false);
            run->bytes.reset(new char[text.size()]);
            std::memcpy(run->bytes.get(), text.data(), text.size());
            run->pieces.push_back(boost::asio::buffer(run->bytes.get(), text.size()));
            run->length = text.size();
            head_.reset();
            conn_->send_message(run);
            return;
        }
        if (head_) conn_->send_message(head_);
        head_.reset();
        if (chunked_ && !without_last_chunk_) conn_->send_message(std::make_shared<chunk>());
    }

    // Pieces of a file that is not mapped (too small or too large) read and written at once
    // (a 32 KiB run is 8 chunks in one write), and how many runs of a file may wait in the queue.
    static constexpr std::size_t file_run_size = 8 * limits::file_piece_size;
    static constexpr int runs_ahead = 2;

    std::shared_ptr<connection> conn_;
    std::shared_ptr<open_file> file_;
    std::shared_ptr<const message> head_;  // sent alone before an empty body
    std::string head_text_;                 // sent with the first run of a body
    bool head_keep_alive_ = true;
    std::uintmax_t remaining_;
    std::uintmax_t offset_ = 0;  // where the next run starts in the file
    std::shared_ptr<const file_map> map_;  // runs point into it instead of a copy when set
    std::uintmax_t mapped_end_ = 0;        // the last page, from here on, is read instead
    bool chunked_;
    bool without_last_chunk_;
    bool failed_ = false;
    bool holding_ = false;  // the connection's later requests wait for this transfer
    // Guards the transfer's position and hold; the connection's lock is taken inside it (a run
    // is sent under it), so it is never taken under a connection's lock; rank 11 in
    // src/THREADS.md.
    std::mutex lock_;
};

void stream(const std::shared_ptr<connection>& conn, std::shared_ptr<open_file> file,
            std::shared_ptr<const message> head, bool chunked, bool without_last_chunk) {
    std::make_shared<file_streamer>(conn, std::move(file), std::move(head), chunked, without_last_chunk)->start();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A request path with its %-escapes decoded ("+" stays itself in a path); false for a
// malformed escape or an escaped NUL, which the file system would cut the name at.
bool decode_path(const std::string& text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (text.size() - i < 3) return false;
        const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

// The root after every symlink; empty when it cannot be resolved.
std::string canonical_root(const std::string& root) {
    boost::system::error_code ec;
    const fs::path real = fs::canonical(root, ec);
    return ec ? std::string() : real.string();
}

// True when the file that path names (after every symlink) lies inside real_root.
// realpath reads each link once instead of stat'ing every component as canonical does.
bool inside(const std::string& real_root, const std::string& path) {
    if (real_root.empty()) return false;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return true;  // nothing there: answered 404 later
    const fs::path real(resolved.get());
    const fs::path root(real_root);
    auto r = root.begin();
    auto p = real.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == real.end() || *p != *r) return false;
    return true;
}

// The whole reply to a GET of a file as it goes on the wire, header and framed body, kept
// for the next request: in memory when small, else in a sealed memory file whose pages the
// socket takes by sendfile without a copy (and without reading the file again).
class ready_reply : public message {
public:
    ready_reply(std::unique_ptr<char[]> bytes, std::size_t size, bool keep_alive)
        : bytes_(std::move(bytes)), size_(size), keep_alive_(keep_alive) {}
    ~ready_reply() override {
        if (fd_ >= 0) ::close(fd_);
    }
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
    void to_memory_file() {
        const int fd = ::memfd_create("kept-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0) return;
        for (std::size_t done = 0; done < size_;) {
            const ssize_t n = ::pwrite(fd, bytes_.get() + done, size_ - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd);
                return;
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
            ::close(fd);
            return;
        }
        fd_ = fd;
        bytes_.reset();
    }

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
                                              bool keep_alive) {
    const std::size_t pieces = (size + limits::file_piece_size - 1) / limits::file_piece_size;
    const std::size_t room = head.size() + size + (chunked ? pieces * (2 * sizeof(std::size_t) + 4) + 5 : 0);
    std::unique_ptr<char[]> bytes(new char[room]);
    char* const out = bytes.get();
    std::memcpy(out, head.data(), head.size());
    std::size_t length = head.size();
    std::vector<iovec> iov;
    if (chunked) {
        iov.reserve(pieces);
        for (std::size_t done = 0; done < size;) {
            const std::size_t piece = std::min(size - done, limits::file_piece_size);
            length += size_line(out + length, piece);
            iov.push_back({out + length, piece});
            length += piece;
            out[length++] = '\r';
            out[length++] = '\n';
            done += piece;
        }
        std::memcpy(out + length, "0\r\n\r\n", 5);
        length += 5;
    } else {
        iov.push_back({out + length, size});
        length += size;
    }
    if (!read_exactly(fd, 0, std::move(iov))) return nullptr;
    auto r = std::make_shared<ready_reply>(std::move(bytes), length, keep_alive);
    if (length >= limits::ready_reply_file_size) r->to_memory_file();
    return r;
}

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

// Whether the file's last change is at least settle old by the wall clock its times use.
bool settled(const struct stat& st, std::chrono::milliseconds settle) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const auto at = [](const timespec& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    return at(now) - std::max(at(st.st_mtim), at(st.st_ctim)) >= settle;
}

}  // namespace

namespace detail {

// Replies kept per request path and the form of their header, each with the file it was
// made from; least recently used first to go.
class ready_replies {
public:
    using clock = std::chrono::steady_clock;

    explicit ready_replies(std::chrono::milliseconds max_age) : max_age_(max_age) {}

    // The kept reply when the stat shows its file unchanged and it is not max_age old; a
    // stale one is dropped.
    std::shared_ptr<const message> find(const std::string& key, const struct stat& st) {
        std::shared_ptr<const ready_reply> stale;  // freed without the lock
        const auto now = clock::now();
        std::lock_guard<std::mutex> l(lock_);
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        if (!it->second->file.shown_by(st) || now - it->second->made >= max_age_) {
            const auto e = it->second;
            bytes_ -= e->reply->size();
            stale = std::move(e->reply);
            index_.erase(it);
            order_.erase(e);
            return nullptr;
        }
        order_.splice(order_.begin(), order_, it->second);
        return it->second->reply;
    }

    void keep(const std::string& key, const struct stat& st, std::shared_ptr<const ready_reply> r) {
        std::list<entry> dropped;  // freed without the lock
        std::lock_guard<std::mutex> l(lock_);
        auto it = index_.find(key);
        if (it != index_.end()) {
            dropped.splice(dropped.end(), order_, it->second);
            bytes_ -= dropped.back().reply->size();
            index_.erase(it);
        }
        bytes_ += r->size();
        order_.push_front({key, file_identity(st), clock::now(), std::move(r)});
        index_.emplace(key, order_.begin());
        while (!order_.empty() && (order_.size() > limits::ready_replies_kept || bytes_ > limits::ready_replies_bytes)) {
            auto last = std::prev(order_.end());
            bytes_ -= last->reply->size();
            index_.erase(last->key);
            dropped.splice(dropped.end(), order_, last);
        }
    }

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

namespace {

// What a kept reply is looked up by: the form of its header (which depends on the
// protocol and on whether the request asks to close) and the path; empty when the
// request's reply is not kept.
const std::string& ready_key(const request& req, const std::string& path) {
    thread_local std::string key;
    key.clear();
    char form = 0;
    if (req.protocol == "HTTP/1.1")
        form = reply::close_requested(req) ? 'c' : 'k';
    else if (req.protocol == "HTTP/1.0")
        form = '0';
    if (form) {
        key.push_back(form);
        key += path;
    }
    return key;
}

// Where a reply may be kept: the cache, the key, how old the file must be.
struct keeping {
    detail::ready_replies* replies = nullptr;
    const std::string* key = nullptr;
    std::chrono::milliseconds settle{0};
};

void send_open_file(const std::shared_ptr<connection>& conn, const request& req, std::shared_ptr<open_file> file,
                    const std::string& file_path, bool without_last_chunk, const keeping& keep = {}) {
    if (!file || !S_ISREG(file->st.st_mode)) return answer(conn, req, reply::not_found);
    const std::uintmax_t size = static_cast<std::uintmax_t>(file->st.st_size);
    const std::string modified = modification_text(file->st.st_mtime);
    std::string extension = fs::path(file_path).extension().string();
    if (extension.size() > 1) extension.erase(0, 1);
    const std::string type = mime_types::extension_to_type(extension);

    auto since = req.find_header("If-Modified-Since");
    if (since != req.headers.end() && since->second == modified) {
        auto r = std::make_shared<reply>(req);
        r->add_header(header::content_type, type);
        r->status(reply::not_modified, false);
        conn->send_message(r);
        return;
    }
    // Chunked coding is not allowed towards HTTP/1.0: a length and a close instead.
    const bool chunked = req.protocol != "HTTP/1.0";
    const bool head_only = req.method == command::head;
    std::shared_ptr<reply> r =
        chunked || size == 0 || head_only ? std::make_shared<reply>(req) : std::make_shared<body_head>(req);
    r->status(reply::ok, false);
    r->add_header(header::content_type, type);
    r->add_header("Last-Modified", modified);
    r->add_header("Cache-Control", "max-age=120");
    if (chunked)
        r->add_header(header::transfer_encoding, "chunked");
    else
        r->add_header(header::content_length, std::to_string(size));
    if (head_only) {
        // The header a GET gets, without its body (nor the terminating chunk).
        conn->send_message(r);
        return;
    }
    if (keep.replies && !keep.key->empty() && !without_last_chunk && size > 0 && size <= limits::ready_reply_max_size &&
        settled(file->st, keep.settle)) {
        std::string head;
        for (const auto& b : r->to_buffers()) head.append(static_cast<const char*>(b.data()), b.size());
        if (auto ready = make_ready_reply(head, file->fd, static_cast<std::size_t>(size), chunked,
                                          chunked && r->keep_alive())) {
            keep.replies->keep(*keep.key, file->st, ready);
            conn->send_message(ready);
            return;
        }
    }
    // The header leaves with the first run of the body.
    stream(conn, std::move(file), std::move(r), chunked, chunked ? without_last_chunk : true);
}

}  // namespace

// A descriptor of the root folder for lookups beneath it, and which folder it is.
struct file_request_handler::root_directory {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    root_directory() = default;
    root_directory(const root_directory&) = delete;
    root_directory& operator=(const root_directory&) = delete;
    ~root_directory() {
        if (fd >= 0) ::close(fd);
    }
};

file_request_handler::file_request_handler(const std::string& root, std::chrono::milliseconds settle,
                                           std::chrono::milliseconds max_age)
    : root_(root),
      real_root_(canonical_root(root)),
      settle_(settle),
      ready_(new detail::ready_replies(max_age)) {
    current_root();
}

file_request_handler::~file_request_handler() = default;

std::shared_ptr<const file_request_handler::root_directory> file_request_handler::current_root() {
    if (real_root_.empty()) return nullptr;
    // One stat per request: a descriptor follows the folder it was opened on, so a root
    // replaced by rename would otherwise go on serving the old folder's files.
    struct stat now {};
    if (::stat(real_root_.c_str(), &now) != 0) return nullptr;
    std::lock_guard<std::mutex> l(root_lock_);
    if (root_dir_ && root_dir_->dev == now.st_dev && root_dir_->ino == now.st_ino) return root_dir_;
    auto dir = std::make_shared<root_directory>();
    dir->fd = ::open(real_root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat opened {};
    if (dir->fd < 0 || ::fstat(dir->fd, &opened) != 0) {
        root_dir_.reset();
        return nullptr;
    }
    // What was opened, which a later stat compares with, even if the folder moved meanwhile.
    dir->dev = opened.st_dev;
    dir->ino = opened.st_ino;
    root_dir_ = std::move(dir);
    return root_dir_;
}

void file_request_handler::handle_request(std::shared_ptr<connection> conn, std::shared_ptr<const request> req) {
    if (!req) return;
    if (!begins_with(req->protocol, "HTTP/")) return answer(conn, *req, reply::bad_request);
    const bool head_only = req->method == command::head;
    if (req->method != command::get && !head_only) return answer(conn, *req, reply::forbidden);
    const std::string target_path = uri(req->uri).path;
    // The root is a plain text prefix: the decoded path must start with "/" and have no
    // ".." segment, and what it names must not lead out of the root through a symlink.
    std::string path;
    if (!decode_path(target_path, path) || path.empty() || path[0] != '/')
        return answer(conn, *req, reply::bad_request);
    for (std::size_t start = 0; start != std::string::npos;) {
        auto end = path.find('/', start);
        if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
            return answer(conn, *req, reply::bad_request);
        start = end == std::string::npos ? end : end + 1;
    }
    // A folder named with its final "/" is served by its index page.
    if (path.back() == '/') path += "index.html";
    // A kept reply goes again when a stat of its path finds the same file unchanged: it was
    // made from a file opened beneath the root, which is what the path names now.
    static const std::string if_modified_since = "if-modified-since";
    const std::string& key = ready_key(*req, path);
    if (!head_only && !key.empty() && !real_root_.empty() && req->headers.find(if_modified_since) == req->headers.end()) {
        thread_local std::string now_at;
        now_at.assign(real_root_).append(path);
        struct stat st {};
        if (::stat(now_at.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (auto kept = ready_->find(key, st)) {
                conn->send_message(kept);
                return;
            }
        }
    }
    const std::string full = root_ + path;
    std::shared_ptr<open_file> file;
    const auto root = current_root();
    if (open_beneath(root ? root->fd : -1, path, file) == beneath::unsure) {
        // The root is resolved once; a root that did not exist then is resolved per request.
        if (!inside(real_root_.empty() ? canonical_root(root_) : real_root_, full)) {
            RV_LOG(4, "refused %s: it leads out of the web root\n", target_path.c_str());
            return answer(conn, *req, reply::forbidden);
        }
        file = open_path(full);
    }
    if (file && S_ISDIR(file->st.st_mode)) {
        auto r = std::make_shared<reply>(*req);
        r->status(reply::moved_permanently, true);
        r->add_header(header::location, target_path + "/index.html");
        without_body_for_head(*req, *r);
        conn->send_message(r);
        return;
    }
    if (head_only) return send_open_file(conn, *req, std::move(file), full, false);
    send_open_file(conn, *req, std::move(file), full, false, keeping{ready_.get(), &key, settle_});
}

void file_request_handler::send_file(std::shared_ptr<connection> conn, std::shared_ptr<const request> req,
                                     const std::string& file_path, bool without_last_chunk) {
    send_open_file(conn, *req, open_path(file_path), file_path, without_last_chunk);
}

void file_request_handler::append_file(std::shared_ptr<connection> conn, const std::string& file_path,
                                       bool without_last_chunk) {
    auto file = open_path(file_path);
    if (!file || !S_ISREG(file->st.st_mode)) {
        if (!without_last_chunk) conn->send_message(std::make_shared<chunk>());
        return;
    }
    stream(conn, std::move(file), nullptr, true, without_last_chunk);
}

// --- multipart form uploads ---------------------------------------------------------

void post_multipart_form_handler::handle_request(std::shared_ptr<connection> conn,
                                                 std::shared_ptr<const request> req) {
    if (!req) return;
    if (!begins_with(req->protocol, "HTTP/")) return answer(conn, *req, reply::bad_request);
    if (req->method != command::post) return answer(conn, *req, reply::forbidden);
    static const std::string form = "multipart/form-data; boundary=";
    auto ct = req->find_header(header::content_type);
    if (ct == req->headers.end() || !begins_with(ct->second, form)) return answer(conn, *req, reply::not_implemented);
    const std::string delimiter = "--" + ct->second.substr(form.size());
    const std::string body = req->body ? std::string(req->body->begin(), req->body->end()) : std::string();

    std::size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        if (body.compare(pos, 2, "--") == 0) break;
        if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
        const std::size_t next = body.find(delimiter, pos);
        const std::size_t part_end = next == std::string::npos ? body.size() : next;
        std::map<std::string, std::string> headers;
        std::size_t line_start = pos;
        for (;;) {
            const std::size_t eol = body.find("\r\n", line_start);
            if (eol == std::string::npos || eol >= part_end) break;
            const std::string line = body.substr(line_start, eol - line_start);
            if (line.empty()) {
                line_start = eol + 2;
                break;
            }
            const auto sep = line.find(": ");
            if (sep == std::string::npos) break;
            headers[line.substr(0, sep)] = line.substr(sep + 2);
            line_start = eol + 2;
        }
        std::size_t data_end = part_end;
        if (data_end >= line_start + 2 && body.compare(data_end - 2, 2, "\r\n") == 0) data_end -= 2;
        if (data_end > line_start) {
            std::vector<char> data(body.begin() + static_cast<std::ptrdiff_t>(line_start),
                                   body.begin() + static_cast<std::ptrdiff_t>(data_end));
            handle_upload(conn, req, headers, data);
        }
        pos = next;
    }
}

void post_multipart_form_handler::handle_upload(std::shared_ptr<connection> conn, std::shared_ptr<const request> req,
                                                std::map<std::string, std::string>&, std::vector<char>&) {
    answer(conn, *req, reply::ok);
}

}  // namespace httprtsp
