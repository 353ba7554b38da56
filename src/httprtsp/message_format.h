#pragma once
// Byte-at-a-time readers and writers of the connection's wire formats: HTTP/RTSP
// messages and, after an upgrade, WebSocket frames. Everything a peer can make a reader
// hold is bounded by the limits in tools/limits.h; exceeding one is a parse failure.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/logic/tribool.hpp>

#include "httprtsp/message.h"

namespace httprtsp {

class message_format {
public:
    virtual ~message_format() = default;
    // Forgets the message and starts over at the beginning of a new one.
    virtual void reset() = 0;
    // The scatter list one write sends; it points into the message.
    virtual message::buffers format(std::shared_ptr<const message> msg) = 0;
    // false: invalid; true: complete; indeterminate: more bytes needed.
    // After true or false the caller takes msg and calls reset().
    virtual boost::logic::tribool consume(char c) = 0;

    std::shared_ptr<message> msg;  // message under construction
    std::string upload_target;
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

    static bool is_char(int c);
    static bool is_ctl(int c);
    static bool is_tspecial(int c);
    static bool is_digit(int c);

private:
    static bool is_token(int c);
    bool interpret_start_line();
    boost::logic::tribool end_of_headers();
    boost::logic::tribool read_chunk_size();
    bool is_upload() const;

    int state_ = message_start;
    std::int32_t remaining_ = 0;
    bool chunked_ = false;
    std::string line_;
    std::string name_;
    std::string value_;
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
