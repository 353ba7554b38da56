// The write path: messages queued in order and written one at a time by gathered writes
// straight on the socket (a file's pages by sendfile), at once on the sender's thread when
// the socket takes them; the completion moves on to the next message or ends the connection.
#include "httprtsp/connection.h"

#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <typeinfo>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "httprtsp/connection_internal.h"
#include "tools/log.h"

namespace httprtsp {

using namespace connection_detail;

namespace {

// Whether a write that raises SIGPIPE leaves the process running: the signal is blocked
// in this thread (the I/O pool's threads block it) or ignored. Asked once per thread; the
// disposition is set once at start-up.
bool sigpipe_harmless() {
    thread_local int known = -1;
    if (known < 0) {
        sigset_t mask;
        struct sigaction action {};
        known = (pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0 && sigismember(&mask, SIGPIPE) == 1) ||
                (sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN);
    }
    return known == 1;
}

std::size_t queued_size(const message& m) {
    std::size_t n = 64 + m.body_size();
    for (const auto& h : m.headers) n += h.first.size() + h.second.size() + 4;
    return n;
}

}  // namespace

void connection::send_message(std::shared_ptr<const message> msg) { send_message(std::move(msg), nullptr); }

void connection::send_message(std::shared_ptr<const message> msg, std::function<void()> written) {
    lock_type l(lock_);
    // Without a continuation a message that the socket takes whole is finished here, on the
    // sender's thread: no completion is posted (which would wake another loop thread).
    const bool at_once = !written;
    enqueue(std::move(msg), std::move(written), at_once);
}

bool connection::send_message_at_once(std::shared_ptr<const message> msg,
                                      const std::function<std::function<void()>()>& later) {
    lock_type l(lock_);
    if (enqueue(std::move(msg), nullptr, true)) return true;
    // Still queued (its write may have failed already: the completion posted for that
    // waits for this lock, and drops what is set here unrun).
    outbound_queue_.back().written = later();
    return false;
}

bool connection::enqueue(std::shared_ptr<const message> msg, std::function<void()> written, bool at_once) {
    // A closing connection takes nothing more: behind its last message (a refusal, a close
    // frame) a write would fail on the shut sending side and reset the connection before
    // the peer has read that message.
    if (!socket_.is_open() || closing_ || last_queued_)
        throw boost::system::system_error(boost::system::error_code(ECONNRESET, boost::system::system_category()));
    const message& sent = *msg;
    if (answering_head == this && unanswered_ == 1 && typeid(sent) == typeid(reply)) {
        // The one reply awaited on this connection answers the HEAD being handled.
        const auto& whole = static_cast<const reply&>(*msg);
        if (!whole.answers_head && whole.body && !whole.body->empty()) {
            auto head = std::make_shared<reply>(whole);
            head->answers_head = true;
            msg = std::move(head);
        }
    }
    if (unanswered_ > 0 && dynamic_cast<const reply*>(msg.get())) --unanswered_;
    // Only a message after which the connection goes on as before: handle_write has
    // nothing else to do for it.
    at_once = at_once && !closing_ && !read_paused_ && msg->keep_alive() &&
              !(mode_ == websocket_mode && websocket_message_format::ends_session(*msg));
    if (!msg->keep_alive() || (mode_ == websocket_mode && websocket_message_format::ends_session(*msg)))
        last_queued_ = true;
    const std::size_t bytes = queued_size(*msg);
    outbound_queue_.push_back({std::move(msg), std::move(written), bytes});
    queued_bytes_ += bytes;
    if (outbound_queue_.size() != 1) return false;
    if (!start_write(at_once)) return false;
    queued_bytes_ -= bytes;
    outbound_queue_.pop_front();
    if (--pending_operations_ == 0) idle_.notify_all();
    touch();
    return true;
}

bool connection::start_write(bool at_once) {
    // Under the lock, with the message to write at the head of the queue.
    ++pending_operations_;
    const auto& msg = outbound_queue_.front().msg;
    auto buffers = format_->format(msg);
    // Only the message's own buffers can be held; another format's are its own.
    const std::size_t held = mode_ == http_rtsp_mode ? msg->held_from() : buffers.size();
    write_left_.clear();
    write_left_.reserve(buffers.size());
    write_held_ = static_cast<std::size_t>(-1);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        if (i == held) write_held_ = write_left_.size();
        if (buffers[i].size()) write_left_.push_back({const_cast<void*>(buffers[i].data()), buffers[i].size()});
    }
    write_held_ = std::min(write_held_, write_left_.size());
    write_first_ = 0;
    const auto file = mode_ == http_rtsp_mode ? msg->from_file() : message::wire_file{};
    file_fd_ = file.size ? file.fd : -1;
    file_sent_ = 0;
    file_size_ = file.size;
    return write_some(at_once);
}

// Under the lock, for the pending write. Every buffer of the message goes to one gathered
// write while the socket takes it (a generic stream write stops at 16 buffers or 64 KiB a
// call, which split a file's run of chunks into several); waits for room when it is full,
// as soon as a write is taken only in part (the next would fail).
// Buffers the message holds are filled once those before them are in the socket, and go
// in the same segment (the bytes before them are sent with MSG_MORE). A message kept in a
// file goes by sendfile, which hands the socket the file's pages instead of a copy.
// The completion is posted, never run here: the caller holds the lock and may be queueing
// from inside another message's completion. With at_once, a message out in full without
// an error is reported instead (true) and nothing is posted: the caller finishes it.
bool connection::write_some(bool at_once) {
    boost::system::error_code ec;
    const int socket = socket_.native_handle();
    for (;;) {
        ssize_t sent = 0;
        bool short_send = false;
        if (write_first_ < write_left_.size()) {
            if (write_first_ == write_held_) {
                write_held_ = write_left_.size();
                if (!outbound_queue_.front().msg->fill_held()) {
                    ec.assign(EIO, boost::system::system_category());
                    break;
                }
            }
            const std::size_t end = write_first_ < write_held_ ? write_held_ : write_left_.size();
            msghdr m{};
            m.msg_iov = write_left_.data() + write_first_;
            m.msg_iovlen = std::min<std::size_t>(end - write_first_, IOV_MAX);
            const int more = end < write_left_.size() || file_fd_ >= 0 ? MSG_MORE : 0;
            std::size_t asked = 0;
            for (std::size_t i = 0; i < m.msg_iovlen; ++i) asked += m.msg_iov[i].iov_len;
            sent = ::sendmsg(socket, &m, MSG_NOSIGNAL | MSG_DONTWAIT | more);
            // Taken in part: the socket's buffer is full, and a second try would only fail.
            short_send = sent >= 0 && static_cast<std::size_t>(sent) < asked;
            if (sent > 0) {
                std::size_t done = static_cast<std::size_t>(sent);
                while (done > 0) {
                    iovec& v = write_left_[write_first_];
                    const std::size_t take = std::min(done, v.iov_len);
                    v.iov_base = static_cast<char*>(v.iov_base) + take;
                    v.iov_len -= take;
                    done -= take;
                    if (v.iov_len == 0) ++write_first_;
                }
            }
        } else if (file_fd_ >= 0 && file_sent_ < file_size_) {
            // sendfile has no MSG_NOSIGNAL: a peer gone raises SIGPIPE in the writing thread.
            // Where that would end the process, the rest is copied and sent as bytes.
            if (!sigpipe_harmless()) {
                if (!copy_file_rest()) {
                    ec.assign(EIO, boost::system::system_category());
                    break;
                }
                continue;
            }
            off_t offset = static_cast<off_t>(file_sent_);
            const std::size_t asked = file_size_ - file_sent_;
            sent = ::sendfile(socket, file_fd_, &offset, asked);
            if (sent == 0) {
                ec.assign(EIO, boost::system::system_category());  // the file is shorter than it said
                break;
            }
            short_send = sent > 0 && static_cast<std::size_t>(sent) < asked;
            if (sent > 0) file_sent_ += static_cast<std::size_t>(sent);
        } else {
            break;
        }
        const bool more_to_send = write_first_ < write_left_.size() || (file_fd_ >= 0 && file_sent_ < file_size_);
        if (sent < 0 || (short_send && more_to_send)) {
            if (sent < 0 && errno == EINTR) continue;
            if (short_send || errno == EAGAIN || errno == EWOULDBLOCK) {
                auto self = shared_from_this();
                socket_.async_wait(boost::asio::ip::tcp::socket::wait_write,
                                   [self](const boost::system::error_code& e) { self->handle_writable(e); });
                return false;
            }
            ec.assign(errno, boost::system::system_category());
            break;
        }
    }
    write_left_.clear();
    write_copy_.reset();
    file_fd_ = -1;
    if (at_once && !ec) return true;
    auto self = shared_from_this();
    boost::asio::post(*loop_, [self, ec] { self->handle_write(ec); });
    return false;
}

// Under the lock: the rest of a message kept in a file, read into bytes that the gathered
// write sends; false when the file cannot be read in full.
bool connection::copy_file_rest() {
    const std::size_t size = file_size_ - file_sent_;
    write_copy_.reset(new char[size]);
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = ::pread(file_fd_, write_copy_.get() + got, size - got, static_cast<off_t>(file_sent_ + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    write_left_.assign(1, iovec{write_copy_.get(), size});
    write_first_ = 0;
    write_held_ = 1;
    file_fd_ = -1;
    return true;
}

void connection::handle_writable(const boost::system::error_code& ec) {
    if (!ec) {
        lock_type l(lock_);
        if (socket_.is_open()) {
            write_some();
            return;
        }
    }
    handle_write(ec ? ec : boost::asio::error::operation_aborted);
}

void connection::handle_write(const boost::system::error_code& ec) {
    CAutoDecrementAtDestroy guard(*this);
    if (ec) {
        RV_LOG_CAT("connection_category", 8, "write error %s", ec.message().c_str());
        stop(ec);
        // The write is over: its message and what a continuation holds (which may hold
        // this connection) go now.
        lock_type l(lock_);
        outbound_queue_.clear();
        queued_bytes_ = 0;
        return;
    }
    touch();
    std::function<void()> written;
    bool close_now = false, resume_read = false;
    {
        lock_type l(lock_);
        if (outbound_queue_.empty()) return;
        const message& sent = *outbound_queue_.front().msg;
        if (!sent.keep_alive() || (mode_ == websocket_mode && websocket_message_format::ends_session(sent))) {
            outbound_queue_.clear();
            queued_bytes_ = 0;
            close_now = true;
        } else {
            written = std::move(outbound_queue_.front().written);
            queued_bytes_ -= outbound_queue_.front().bytes;
            outbound_queue_.pop_front();
            if (!outbound_queue_.empty() && socket_.is_open()) start_write();
            if (outbound_queue_.empty() && closing_) close_now = true;
            if (read_paused_ && queued_bytes_ <= limits::http_max_queued_bytes / 2 && socket_.is_open() &&
                !closing_) {
                read_paused_ = false;
                resume_read = true;
            }
        }
    }
    if (close_now)
        finish_closing(end_error());
    else if (resume_read)
        start_read();
    if (written) {
        try {
            written();
        } catch (const std::exception& e) {
            RV_LOG_CAT(cat, 3, "exception after a write: %s", e.what());
        } catch (...) {
            RV_LOG_CAT(cat, 3, "non-standard exception after a write");
        }
    }
}

void connection::wait_all_messages_sent() {
    if (closed()) return;
    for (int i = 0; i < limits::connection_drain_polls; ++i) {
        {
            lock_type l(lock_);
            if (outbound_queue_.empty()) return;
        }
        std::this_thread::sleep_for(limits::connection_drain_poll_interval);
    }
    lock_type l(lock_);
    if (!outbound_queue_.empty()) RV_LOG(3, "still %i messages\n", static_cast<int>(outbound_queue_.size()));
}

}  // namespace httprtsp
