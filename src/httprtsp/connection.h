#pragma once
// One TCP connection carrying HTTP/RTSP messages both ways (and WebSocket frames after an
// upgrade): arriving requests go to the request handler, arriving replies complete the
// oldest request still waiting, and outgoing messages are written one at a time.
//
// Locking: the connection's recursive lock (lock_) guards the socket's open state and
// its closing, the queues, the recorded endpoints, the mode and the hold/closing flags.
// It is taken after any lock of a caller and is never held while a handler, a reply
// callback or a promise runs, so they may take locks of their own that other code holds
// while calling into the connection.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <sys/uio.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/future.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "httprtsp/message_format.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "tools/limits.h"
#include "tools/lock_rank.h"

namespace httprtsp {

// A connection's lock (recursive): rank 12 of src/THREADS.md, checked in debug builds.
using connection_mutex = tools::ranked_mutex<boost::recursive_mutex, tools::lock_rank::connection>;

class connection;
class request_queue;

// What a server requires of a message its peer is sending: a head complete within a
// deadline, a body that never pauses too long and keeps a minimum average rate; and of
// an idle HTTP keep-alive connection, that it is used again within a deadline.
struct read_deadlines {
    std::chrono::milliseconds header = tools::limits::http_header_deadline;
    std::chrono::milliseconds body_idle = tools::limits::http_body_idle_deadline;
    std::chrono::milliseconds body_grace = tools::limits::http_body_rate_grace;
    std::size_t body_min_rate = tools::limits::http_body_min_rate;  // bytes a second
    std::chrono::milliseconds idle = tools::limits::http_idle_deadline;
};

// Every HTTP/RTSP endpoint. An empty request tells the endpoint that the connection
// stopped because of an error or a shutdown; a plain close() does not tell it.
class request_handler_base {
public:
    request_handler_base() = default;
    request_handler_base(const request_handler_base&) = delete;
    request_handler_base& operator=(const request_handler_base&) = delete;
    virtual ~request_handler_base() = default;
    virtual void handle_request(std::shared_ptr<connection> connection, std::shared_ptr<const request> request) = 0;
    // The reply to a request refused before it reached the endpoint: while it was read
    // (413: its body is too long; of the request only the head is known, and the
    // connection ends after the reply), or by the router (400, 501); empty for the stock
    // reply of that status.
    virtual std::shared_ptr<reply> refusal(const request& head, int status);
};

class connection : public std::enable_shared_from_this<connection> {
public:
    enum connection_mode { http_rtsp_mode = 0, websocket_mode = 1 };
    using reply_callback = std::function<void(std::shared_ptr<const reply>)>;

    // What a sender waits on for one reply. A discarded placeholder still takes its
    // place in the reply order, but its reply is dropped: a request that was given up
    // or sent again must not have its late reply paired with a later request.
    struct reply_placeholder {
        boost::promise<std::shared_ptr<reply>> promise;
        reply_callback callback;
        std::atomic<bool> discard{false};
        // Claimed by the one outcome that completes it (its reply, a stop or giving
        // up), which may race on two threads; the others find it claimed.
        std::atomic<bool> settled{false};
    };

    connection(unsigned port_id, std::shared_ptr<boost::asio::io_service> loop,
               std::shared_ptr<request_handler_base> handler);
    virtual ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Records the endpoints when asked, then starts reading; false when recording fails.
    bool start(bool record_endpoints);

    // Queues a message; boost::system::system_error (ECONNRESET) on a closed connection.
    virtual void send_message(std::shared_ptr<const message> msg);
    // As above; written runs (without the lock) once the message is on the wire. It is
    // dropped unrun when the connection stops first.
    void send_message(std::shared_ptr<const message> msg, std::function<void()> written);
    // For a sender that finishes its own state once the message is out: when nothing is
    // queued before it and the socket takes all of it here, on the calling thread, true and
    // no completion follows (later is not called): none is posted. Otherwise false, and
    // later() gives the completion, as written above; it is called under the lock.
    virtual bool send_message_at_once(std::shared_ptr<const message> msg,
                                      const std::function<std::function<void()>()>& later);

    // Blocks until the reply; empty when none comes (stop, request_timed_out). Never call
    // it on the only thread that runs the connection's event loop.
    std::shared_ptr<reply> issue_request(std::shared_ptr<const request> req);
    void issue_request(std::shared_ptr<const request> req, const reply_callback& callback);
    // Waits up to tries times (any number when negative) for wait_ms, sending the request
    // again between the waits. Replies to the repeated sends are dropped.
    std::shared_ptr<reply> issue_request_experimental(std::shared_ptr<const request> req, long long wait_ms,
                                                      long long tries);
    // Blocks until the outbound queue is empty, at most about 3 s.
    void wait_all_messages_sent();

    // While a reply's body is still being queued piece by piece, the connection's later
    // requests wait (read bytes are kept), so that replies leave in request order.
    void hold_requests();
    void release_requests();

    // While one lives, what its thread sends on the connection answers the HEAD being
    // handled when head is set: the reply goes without its body. For a handler that answers
    // a request on another thread than the one that read it (or read it in a batch).
    class head_answer_scope {
    public:
        head_answer_scope(const connection& c, const request& req);
        ~head_answer_scope();
        head_answer_scope(const head_answer_scope&) = delete;
        head_answer_scope& operator=(const head_answer_scope&) = delete;

    private:
        const connection* saved_;
    };

    void close();
    void stop(const boost::system::error_code& ec);
    bool closed() const;
    // The outgoing side's connect steps, under the lock like every other change of the
    // socket's open state: closed() may be asked on another thread meanwhile.
    void open_socket(const boost::asio::ip::tcp& protocol, boost::system::error_code& ec);
    void close_socket();
    // Blocks until no read or write of the connection is pending (their completion
    // handlers included), at most timeout; true when none is.
    bool wait_idle(std::chrono::milliseconds timeout) const;

    // Bodies arriving on this connection are charged to the budget (a server's, shared
    // by its connections); set before start.
    void set_body_budget(std::shared_ptr<body_budget> budget);
    // No body longer than bytes is read (0: the general limit); a longer one fails the
    // connection. Set before start.
    void set_max_body(std::size_t bytes);
    // Requests that do not go first may wait in the queue (a server's); set before start.
    void set_request_queue(std::weak_ptr<request_queue> queue);

    void set_connection_mode(connection_mode mode, const std::string& path);
    connection_mode mode() const;
    std::string websocket_path() const;

    static bool is_websocket_upgrade_request(std::shared_ptr<const request> req);
    static std::shared_ptr<reply> websocket_reply(std::shared_ptr<const request> req);

    std::string local_addr_to_string() const;
    std::string remote_addr_to_string() const;
    // The peer's IPv4 address (first octet most significant) and port; 0 until start.
    std::uint32_t remote_address() const;
    std::uint16_t remote_port() const;

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    int pending_operations() const { return pending_operations_.load(); }
    // Last time bytes were read or written (or the connection started).
    std::chrono::steady_clock::time_point last_activity() const;
    // Whether a whole request has ever arrived on the connection.
    bool completed_a_request() const { return completed_request_.load(); }
    // Whether an RTSP request has ever arrived on it (set before the request is handed on).
    bool spoke_rtsp() const { return rtsp_.load(); }
    // An open WebSocket, or a request handed to the handler whose reply has not been
    // queued yet (a held long poll): a peer waits on it, however quiet it is.
    bool serving() const;
    // Stops the connection (ETIMEDOUT, the handler is told) when the message it is
    // reading is overdue, or when it is an idle HTTP keep-alive connection past the idle
    // deadline; true when it did. Called by a server's timer.
    bool check_deadlines(std::chrono::steady_clock::time_point now, const read_deadlines& deadlines);

    const unsigned port_id;
    std::atomic<bool> used_by_cometd{false};
    std::atomic<bool> request_timed_out{false};

private:
    friend class request_queue;

    struct outbound {
        std::shared_ptr<const message> msg;
        std::function<void()> written;
        std::size_t bytes;
    };
    // Uncounts one pending read or write however its completion handler ends.
    class CAutoDecrementAtDestroy {
    public:
        explicit CAutoDecrementAtDestroy(connection& c) : c_(c) {}
        ~CAutoDecrementAtDestroy();
    private:
        connection& c_;
    };

    void start_read();
    // Under the lock: queues msg (send_message's work); with at_once, true when it went out
    // in full here and left the queue again.
    bool enqueue(std::shared_ptr<const message> msg, std::function<void()> written, bool at_once);
    bool start_write(bool at_once = false);
    bool write_some(bool at_once = false);
    bool copy_file_rest();
    void handle_writable(const boost::system::error_code& ec);
    void handle_first_bytes(const boost::system::error_code& ec, std::size_t first);
    void handle_read(const boost::system::error_code& ec, const char* data, std::size_t bytes);
    std::size_t feed(const char* data, std::size_t size);
    void dispatch_and_read(const char* data, std::size_t size);
    void handle_write(const boost::system::error_code& ec);
    void handle_request(std::shared_ptr<request> req);
    void dispatch_request(const std::shared_ptr<request>& req);
    // A request the queue held: handled now, then the bytes read after it.
    void handle_deferred(std::shared_ptr<request> req);
    void handle_reply(std::shared_ptr<reply> rep);
    void handle_parse_failure(const std::shared_ptr<message>& partial, int status, const char* rest,
                              std::size_t rest_size);
    void close_after_drain();
    // Ends the connection once its queue is out: at once, or after a refusal of a request
    // still arriving or a WebSocket ended for the peer's fault by lingering first (the
    // sending side shut, what comes read and dropped, within tools::limits::http_linger_time
    // and http_linger_max_bytes).
    void finish_closing(const boost::system::error_code& ec);
    void handle_linger(const boost::system::error_code& ec);
    void send_answer(std::shared_ptr<const message> answer);
    void end_websocket(std::shared_ptr<const message> close_frame, bool closed_by_peer);
    boost::system::error_code end_error() const;
    void register_request(std::shared_ptr<const request> req, std::shared_ptr<reply_placeholder> p);
    void clean_canceled_request(std::shared_ptr<reply_placeholder> p);
    static void complete(reply_placeholder& p, std::shared_ptr<reply> rep);
    void touch();
    void note_progress(const message_format& format, bool completed);
    // Under the lock: gives the format the budget and the way to end this connection
    // when the budget gives its body's room to another peer.
    void attach_budget(message_format& format);

    std::shared_ptr<boost::asio::io_service> loop_;
    boost::asio::ip::tcp::socket socket_;
    std::uint32_t local_address_ = 0, remote_address_ = 0;
    std::uint16_t local_port_ = 0, remote_port_ = 0;
    std::shared_ptr<request_handler_base> handler_;
    connection_mode mode_ = http_rtsp_mode;
    std::string websocket_path_;
    std::shared_ptr<message_format> format_;
    // Where a waiting read puts the first bytes that come (a request line and a few short
    // headers fit); the rest goes to the reading thread's buffer.
    std::array<char, 512> first_bytes_;
    std::list<std::shared_ptr<reply_placeholder>> waiting_replies_;
    std::list<outbound> outbound_queue_;
    std::size_t queued_bytes_ = 0;
    std::vector<iovec> write_left_;  // what the message being written still has to send
    std::size_t write_first_ = 0;    // its first entry not yet sent in full
    std::size_t write_held_ = 0;     // its first entry held until fill_held (size: none)
    int file_fd_ = -1;               // the file its bytes come from after the buffers, if any
    std::size_t file_sent_ = 0, file_size_ = 0;
    std::unique_ptr<char[]> write_copy_;  // the file's rest when it cannot go by sendfile
    bool read_paused_ = false;  // reading waits for the outbound queue to drain
    bool requests_held_ = false;
    bool read_held_ = false;    // reading (and held_bytes_) wait for release_requests
    std::string held_bytes_;    // bytes read after the request that set the hold
    bool deferred_ = false;     // a request waits in queue_: reading waits as for a hold
    std::weak_ptr<request_queue> queue_;
    bool closing_ = false;      // no more reading; closed once the queue is written
    bool last_queued_ = false;  // a message that ends the connection is queued: none goes after it
    bool linger_on_close_ = false;  // that close lingers (a refusal of a request being read, a WebSocket we end)
    std::size_t linger_bytes_ = 0;  // bytes dropped while lingering
    std::atomic<bool> lingering_{false};
    std::atomic<std::int64_t> linger_until_{0};
    // What that close tells the handler: nothing (zero) after an HTTP refusal; the end of
    // a WebSocket session, like a peer's close of its socket.
    boost::system::error_code end_error_;
    std::shared_ptr<body_budget> budget_;
    std::size_t max_body_ = 0;
    // Rank 12 in src/THREADS.md.
    mutable connection_mutex lock_;
    mutable std::condition_variable_any idle_;  // pending_operations_ fell to 0 (under lock_)
    std::atomic<int> pending_operations_{0};
    std::atomic<std::int64_t> last_activity_;
    // Written by the read path, read by a server's deadline check.
    std::atomic<bool> completed_request_{false};
    std::atomic<bool> rtsp_{false};       // an RTSP request arrived: never idle-closed
    std::atomic<int> unanswered_{0};      // requests handed to the handler, not yet answered
    std::atomic<message_format::phase> reading_phase_{message_format::phase::idle};
    std::atomic<std::int64_t> phase_since_{0};
    std::atomic<std::int64_t> last_read_{0};
    std::atomic<std::size_t> body_bytes_{0};
};

}  // namespace httprtsp
