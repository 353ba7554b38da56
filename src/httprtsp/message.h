#pragma once
// In-memory HTTP/RTSP messages. Header names are stored lower-cased and written sorted
// by name; bodies are shared byte vectors that reach the socket without a copy.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace httprtsp {

class message {
public:
    using header_map = std::multimap<std::string, std::string>;
    using buffers = std::vector<boost::asio::const_buffer>;

    virtual ~message() = default;

    virtual buffers to_buffers() const = 0;
    virtual std::string to_string() const = 0;
    virtual bool keep_alive() const { return true; }
    // Body bytes this message puts on the wire (a message may send part of its vector).
    virtual std::size_t body_size() const { return body ? body->size() : 0; }
    // A message may hold its buffers from this index on until the ones before them are in
    // the socket; fill_held is then called once, on the writing thread, to fill them. When
    // it returns false they are not sent and the connection ends (the peer sees a cut).
    virtual std::size_t held_from() const { return static_cast<std::size_t>(-1); }
    virtual bool fill_held() const { return true; }
    // A message whose bytes are the first size bytes of an open file instead of buffers
    // (its to_buffers is then empty); the socket takes them from the file's pages. The
    // file stays open as long as the message.
    struct wire_file {
        int fd = -1;
        std::size_t size = 0;
    };
    virtual wire_file from_file() const { return {}; }

    // Adds after any entries of that name; never replaces.
    void add_header(const std::string& name, const std::string& value);
    header_map::const_iterator find_header(const std::string& name) const;
    void erase_header(const std::string& name);

    // Shares the vector as the body and sets the one "content-length" entry.
    void content(std::shared_ptr<std::vector<char>> data);
    void content(const std::string& text);
    // First Content-Length entry: optional sign and decimal digits fitting 32 bits;
    // 0 without an entry; boost::bad_lexical_cast for anything else.
    int content_length() const;
    void clear_content();

    static std::string lower(const std::string& text);

    std::shared_ptr<std::vector<char>> body;
    std::string protocol;
    header_map headers;

protected:
    void header_buffers(buffers& out) const;
    std::string headers_text() const;
    std::string body_text() const;
};

}  // namespace httprtsp
