#pragma once
// Byte-at-a-time readers and writers of the connection's wire formats: HTTP/RTSP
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
    // Ends the connection when the budget gives the body's room to another peer.
    std::function<void()> evict;
    // The status that answers the last failure: 400, or 503 when the budget ran out.
    int failure_status = 400;
    // Set when the headers of a request asking "Expect: 100-continue" have been read and
    // its body is still to come; cleared by reset().
    bool continue_expected = false;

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
    bool is_upload() const;

    int state_ = message_start;
    std::int32_t remaining_ = 0;
    bool chunked_ = false;
    std::string line_;
    std::string name_;
    std::string value_;
    bool request_ = false;           // the message under construction is a request
    bool folding_ = false;           // the current line continues the last header
    bool chunk_cr_ = false;          // the CR after a chunk's data has been read
    message::header_map::iterator last_header_;
    std::size_t header_bytes_ = 0;   // bytes of the header section so far
    std::size_t trailer_bytes_ = 0;  // bytes of trailer lines so far
    bool trailer_line_ = false;      // the current trailer line holds text
};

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
    // Inserts the frame header in front of the body itself: format a message only once,
    // and never share its body with another message.
    message::buffers format(std::shared_ptr<const message> msg) override;
    boost::logic::tribool consume(char c) override;
    phase reading_phase() const override { return state_ == frame_start ? phase::idle : phase::body; }

private:
    boost::logic::tribool end_of_length(std::uint64_t length);

    int state_ = frame_start;
    unsigned char first_byte_ = 0;
    unsigned char short_length_ = 0;
    std::uint64_t extended_length_ = 0;
    int extended_length_count_ = 0;
    bool masked_ = false;
    unsigned char masking_key_[4] = {};
    int masking_key_count_ = 0;
    std::uint64_t remaining_ = 0;
};

// Start-line field separators: HT, SP and NUL.
extern const std::string delimiters;

}  // namespace httprtsp
