// The kept replies to small files: how one is made (read once, framed whole, moved into a
// sealed memory file when large) and the cache that finds it again or lets it go.

#include "httprtsp/ready_replies.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "httprtsp/file_request_internal.h"
#include "tools/limits.h"

namespace httprtsp {

namespace limits = tools::limits;

namespace detail {

ready_reply::~ready_reply() {
    if (fd_ >= 0) ::close(fd_);
}

// The new descriptor stays local until every step has succeeded. fd_ decides whether to_buffers or
// from_file yields the reply, so it is set only when the file is complete, and bytes_ is released
// last.
void ready_reply::to_memory_file() {
    const int fd = ::memfd_create("kept-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return;
    // A short write just advances done and the loop continues from there; an interrupted call is
    // retried at the same offset.
    for (std::size_t done = 0; done < size_;) {
        const ssize_t n = ::pwrite(fd, bytes_.get() + done, size_ - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    // The seals fix both length and contents, and F_SEAL_SEAL keeps the set of seals itself from
    // changing. They must come after the writes, which F_SEAL_WRITE would refuse.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    bytes_.reset();
}

std::shared_ptr<ready_reply> make_ready_reply(const std::string& head, int fd, std::size_t size, bool chunked,
                                              bool keep_alive) {
    // Rounds up, so a final partial piece counts: a size one byte over two pieces gives 3.
    const std::size_t pieces = (size + limits::file_piece_size - 1) / limits::file_piece_size;
    // Upper bound for the framing: with an 8-byte size_t each piece is allowed 16 size digits plus
    // two CRLF pairs, 20 bytes, and the last chunk takes 5. The length actually used is counted
    // separately.
    const std::size_t room = head.size() + size + (chunked ? pieces * (2 * sizeof(std::size_t) + 4) + 5 : 0);
    std::unique_ptr<char[]> bytes(new char[room]);
    char* const out = bytes.get();
    std::memcpy(out, head.data(), head.size());
    std::size_t length = head.size();
    std::vector<iovec> iov;
    if (chunked) {
        iov.reserve(pieces);
        // Lays out the framing first and leaves a gap for each piece; iov collects the gaps so
        // that one read_exactly call can fill them all.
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
    // Done before the pointer is returned, while no other thread can be using the reply's buffer.
    if (length >= limits::ready_reply_file_size) r->to_memory_file();
    return r;
}

std::shared_ptr<const message> ready_replies::find(const std::string& key, const struct stat& st) {
    std::shared_ptr<const ready_reply> stale;  // freed without the lock
    const auto now = clock::now();
    std::lock_guard<std::mutex> l(lock_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // A hit does not renew made, so even a constantly requested reply is dropped once its age
    // reaches max_age_.
    if (!it->second->file.shown_by(st) || now - it->second->made >= max_age_) {
        const auto e = it->second;
        bytes_ -= e->reply->size();
        stale = std::move(e->reply);
        index_.erase(it);
        order_.erase(e);
        return nullptr;
    }
    // splice relinks the node without invalidating iterators, so the one stored in index_ stays
    // correct.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->reply;
}

void ready_replies::keep(const std::string& key, const struct stat& st, std::shared_ptr<const ready_reply> r) {
    std::list<entry> dropped;  // freed without the lock
    std::lock_guard<std::mutex> l(lock_);
    auto it = index_.find(key);
    if (it != index_.end()) {
        dropped.splice(dropped.end(), order_, it->second);
        bytes_ -= dropped.back().reply->size();
        index_.erase(it);
    }
    // The size is added before the next line moves r away.
    bytes_ += r->size();
    order_.push_front({key, file_identity(st), clock::now(), std::move(r)});
    index_.emplace(key, order_.begin());
    // Evicts from the back until both limits hold; a reply larger than the byte limit by itself
    // ends up evicting itself too.
    while (!order_.empty() && (order_.size() > limits::ready_replies_kept || bytes_ > limits::ready_replies_bytes)) {
        auto last = std::prev(order_.end());
        bytes_ -= last->reply->size();
        index_.erase(last->key);
        dropped.splice(dropped.end(), order_, last);
    }
}

}  // namespace detail
}  // namespace httprtsp
