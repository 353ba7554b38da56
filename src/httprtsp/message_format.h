#pragma once
// Incremental readers and writers of the connection's wire formats: HTTP/RTSP
// messages and, after an upgrade, WebSocket frames. Everything a peer can make a reader
// hold is bounded by the limits in tools/limits.h; exceeding one is a parse failure.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/logic/tribool.hpp>

#include "httprtsp/body_budget.h"
#include "httprtsp/message.h"

namespace httprtsp {

class message_format {
public:
    message_format() = default;
    message_format(const message_format&) = delete;
    message_format& operator=(const message_format&) = delete;
    virtual ~message_format();
    // Forgets the message and starts over at the beginning of a new one.
    virtual void reset() = 0;
    // The scatter list one write sends; it points into the message.
    virtual message::buffers format(std::shared_ptr<const message> msg) = 0;
    // false: invalid; true: complete; indeterminate: more bytes needed.
    // After true or false the caller takes msg and calls reset().
    virtual boost::logic::tribool consume(char c) = 0;
    // The same over the first bytes of data (size > 0): sets used to how many it took (at
    // least one) and answers as consume does for the last of them. A format that reads
    // a run of bytes as a whole (a payload) takes the run at once; the others one byte.
    virtual boost::logic::tribool consume_some(const char* data, std::size_t size, std::size_t& used);
    // Where the reader stands, for the deadlines of a server: between messages, in a
    // message's head, or in its body (with the body bytes read so far).
    enum class phase { idle, head, body };
    virtual phase reading_phase() const = 0;
    std::size_t body_received() const { return msg && msg->body ? msg->body->size() : 0; }

    std::shared_ptr<message> msg;  // message under construction
    std::string upload_target;
    // Charged for the room of a body under construction; none on client connections.
    std::shared_ptr<body_budget> budget;
    std::uint32_t budget_address = 0;  // the peer whose share is charged
    // The longest body read; 0: the general limit (limits::http_max_body).
    std::size_t max_body = 0;
    // Ends the connection when the budget gives the body's room to another peer.
    std::function<void()> evict;
    // The status that answers the last failure: 400, or 503 when the budget ran out.
    int failure_status = 400;
    // Set when the headers of a request asking "Expect: 100-continue" have been read and
    // its body is still to come; cleared by reset().
    bool continue_expected = false;
    // A frame the connection writes itself instead of giving anything to the handler (a
    // WebSocket pong or close). Set by consume: with an indeterminate result reading goes
    // on (a ping between two fragments of a message); with false it is written in place
    // of an HTTP refusal and the connection ends once it is out. Cleared by reset().
    std::shared_ptr<const message> answer;
    // With false: the peer ended the session in order (a WebSocket close), no fault.
    bool closed_by_peer = false;

protected:
    // Makes room in msg's body for at least one more byte, at most up to at_most bytes,
    // charging the budget for it; false (failure_status 503) when the budget is spent.
    bool make_room(std::size_t at_most);
    // Gives back what the body under construction was charged.
    void release_room();

private:
    std::shared_ptr<body_budget::claim> claim_;  // what the body under construction holds
};

class httprtsp_message_format : public message_format {
public:
    enum state_type {
        message_start = 0,
        start_line = 1,
        start_line_lf = 2,
        line_start = 3,
        folded_value = 4,
        field_name = 5,
        before_value = 6,
        field_value = 7,
        header_lf = 8,
        blank_line_lf = 9,
        sized_body = 10,
        chunk_size_line = 11,
        chunk_body = 12,
        last_chunk = 13
    };

    httprtsp_message_format() = default;

    void reset() override;
    message::buffers format(std::shared_ptr<const message> msg) override;
    boost::logic::tribool consume(char c) override;
    phase reading_phase() const override;

    static bool is_char(int c);
    static bool is_ctl(int c);
    static bool is_tspecial(int c);
    static bool is_digit(int c);
    // The version a refusal of a request in this protocol is written in: the request's own
    // when we speak it, else ours of its family.
    static std::string answer_version(const std::string& protocol);

private:
    static bool is_token(int c);
    bool interpret_start_line();
    static bool well_formed_version(const std::string& protocol);
    static bool supported_version(const std::string& protocol);
    void add_field();
    boost::logic::tribool end_of_headers();
    boost::logic::tribool read_chunk_size();
    // Counts one byte of a chunked body's framing; false (413) past the body's limit.
    bool count_framing();
    bool is_upload() const;
    std::size_t body_limit() const;

    int state_ = message_start;
    std::int32_t remaining_ = 0;
    bool chunked_ = false;
    std::string line_;
    std::string name_;
    std::string value_;
    bool request_ = false;           // the message under construction is a request
    bool folding_ = false;           // the current line continues the last header
    bool chunk_cr_ = false;          // the CR after a chunk's data has been read
    std::size_t chunk_framing_ = 0;  // chunk-size lines and line ends of the body so far
    message::header_map::iterator last_header_;
    std::size_t header_bytes_ = 0;   // bytes of the header section so far
    std::size_t trailer_bytes_ = 0;  // bytes of trailer lines so far
    bool trailer_line_ = false;      // the current trailer line holds text
    unsigned empty_lines_ = 0;       // empty lines before the start line
    bool empty_line_cr_ = false;     // the CR of such a line has been read
};

// A frame the connection writes on a WebSocket by itself: a pong or a close, header and
// payload whole and unmasked (we are the server). Once a close is out the connection ends.
class websocket_frame : public message {
public:
    enum opcode_type : unsigned char { close_frame = 0x8, ping_frame = 0x9, pong_frame = 0xa };
    websocket_frame(opcode_type opcode, const std::string& payload);  // payload of 125 bytes at most
    // A close carrying the code (none when 0).
    static std::shared_ptr<websocket_frame> closing(std::uint16_t code);

    buffers to_buffers() const override;
    std::string to_string() const override;
    bool keep_alive() const override { return opcode_ != close_frame; }
    opcode_type opcode() const { return opcode_; }

private:
    opcode_type opcode_;
};

// A text message the server sends on a WebSocket: header and payload in one buffer, made
// once and without an HTTP reply around them. The payload follows head_room bytes kept
// free at the buffer's start; the header is written into the end of that room.
class websocket_text : public message {
public:
    static constexpr std::size_t head_room = 10;  // the longest header, 64-bit length
    // framed: head_room bytes of room, then the payload.
    explicit websocket_text(std::string framed);

    buffers to_buffers() const override;
    std::string to_string() const override;
    std::size_t body_size() const override { return bytes_.size() - start_; }

private:
    std::string bytes_;
    std::size_t start_ = 0;
};

// Close codes of the WebSocket protocol this server sends.
namespace websocket_close {
constexpr std::uint16_t protocol_error = 1002;
constexpr std::uint16_t invalid_data = 1007;      // a text that is not UTF-8
constexpr std::uint16_t policy_violation = 1008;  // a message the endpoint refused
constexpr std::uint16_t too_big = 1009;
constexpr std::uint16_t internal_error = 1011;
constexpr std::uint16_t try_again_later = 1013;   // the server's body budget is spent
// Whether a peer may send the code in a close frame: the defined ones, and the ranges of
// registered and private codes; never those meant only for reporting (1005, 1006, 1015).
bool valid_on_wire(std::uint16_t code);
}  // namespace websocket_close

// The server's side of a WebSocket after the upgrade. Reads masked client frames, answers
// pings and closes through `answer`, reassembles fragmented text messages up to
// limits::websocket_max_message, and gives each complete UTF-8 message to the handler as
// a request body. Every other frame is a protocol failure that ends the connection with a
// close frame, and nothing of it reaches the handler.
class websocket_message_format : public message_format {
public:
    enum state_type {
        frame_start = 0,
        frame_length = 1,
        frame_extended_length = 2,
        frame_masking_key = 3,
        frame_payload = 4
    };

    websocket_message_format();

    void reset() override;
    // Writes a message's body as one text frame, inserting the header in front of the body
    // itself: format a message only once, and never share its body with another message.
    // A websocket_frame goes as it is; a refusal (a reply of status 400 or more) becomes
    // a close frame, never an HTTP page inside a text frame.
    message::buffers format(std::shared_ptr<const message> msg) override;
    boost::logic::tribool consume(char c) override;
    // A text payload is unmasked and appended in whole runs, not byte by byte.
    boost::logic::tribool consume_some(const char* data, std::size_t size, std::size_t& used) override;
    phase reading_phase() const override {
        return state_ == frame_start && !in_message_ ? phase::idle : phase::body;
    }
    // Whether writing the message ends the session (a close frame, a refusal).
    static bool ends_session(const message& m);

private:
    bool is_control() const { return (opcode_ & 0x8) != 0; }
    boost::logic::tribool end_of_length(std::uint64_t length);
    boost::logic::tribool end_of_frame();
    boost::logic::tribool close_received();
    boost::logic::tribool fail(std::uint16_t code, const char* why);

    int state_ = frame_start;
    bool fin_ = false;
    unsigned char opcode_ = 0;
    unsigned char short_length_ = 0;
    std::uint64_t extended_length_ = 0;
    int extended_length_count_ = 0;
    unsigned char masking_key_[4] = {};
    int masking_key_count_ = 0;
    std::uint64_t remaining_ = 0;
    std::uint64_t frame_position_ = 0;  // payload bytes of this frame read so far
    bool in_message_ = false;           // a fragmented text message waits for continuations
    std::string control_;               // a control frame's payload (at most 125 bytes)
};

// Start-line field separators: HT, SP and NUL.
extern const std::string delimiters;

}  // namespace httprtsp
