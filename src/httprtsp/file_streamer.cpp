// Streams a file's body on a connection a few runs ahead of the socket: the runs, framed
// as they go on the wire (pieces of a mapped file, or bytes read into place), and the
// streamer that reads the next run once one has been written, under its own lock.

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "httprtsp/chunk.h"
#include "httprtsp/connection.h"
#include "httprtsp/file_request_internal.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace httprtsp {

namespace limits = tools::limits;

namespace detail {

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

namespace {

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

}  // namespace

void stream(const std::shared_ptr<connection>& conn, std::shared_ptr<open_file> file,
            std::shared_ptr<const message> head, bool chunked, bool without_last_chunk) {
    std::make_shared<file_streamer>(conn, std::move(file), std::move(head), chunked, without_last_chunk)->start();
}

}  // namespace detail
}  // namespace httprtsp
