#pragma once
// The origin (o=), time (t=), bandwidth (b=) and media (m=) line objects of a session
// description. Values are the text after the line type, without line end.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdp/attribute.h"
#include "sdp/connection.h"

namespace sdp {

class origin {
public:
    origin() = default;
    // Six words in order; missing ones stay empty, extra ones are ignored. Never throws.
    explicit origin(const std::string& value);
    // The six fields joined by single blanks, empty ones included.
    std::string to_string() const;

    // Held as text: session id and version are not converted.
    std::string username;
    std::string session_id;
    std::string session_version;
    std::string net_type;
    std::string addr_type;
    std::string unicast_address;
};

class time_description {
public:
    // Throws boost::bad_lexical_cast when the start is missing or a number does not read;
    // a missing stop is 0.
    static time_description parse(const std::string& value);
    std::string to_string() const;

    std::uint64_t start = 0;
    std::uint64_t stop = 0;
};

class bandwidth {
public:
    bandwidth() = default;
    // "type:value"; throws boost::bad_lexical_cast when the value is missing or does not read.
    explicit bandwidth(const std::string& value);
    std::string to_string() const;

    std::string type;  // AS, CT, ...
    // 64 bits: video senders announce rates beyond 2^32 - 1 (b=TIAS:6000000000), and one
    // such line must not make a peer's whole description unreadable.
    std::uint64_t value = 0;
};

class media_description {
public:
    media_description() = default;
    // Media, port, protocol and the first format; later formats are dropped. Never throws.
    explicit media_description(const std::string& value);
    // The whole section (m=, i=, c=, a= lines), each line ended by CR LF; no b= lines.
    std::string to_string() const;

    std::string media;     // audio
    std::string port;      // text: a "/count" suffix stays
    std::string protocol;  // RTP/AVP
    std::string format;    // first format only
    std::string information;
    std::shared_ptr<sdp::connection> connection;  // only from the section's own c= line
    std::vector<sdp::bandwidth> bandwidths;
    attribute_list attributes;
};

namespace detail {
// The document reader's and writer's paths: fields filled from views of the text, and
// lines appended to one output text.
void read_origin(origin& o, std::string_view value);
void read_time(time_description& t, std::string_view value);  // throws boost::bad_lexical_cast
void read_bandwidth(bandwidth& b, std::string_view value);    // throws boost::bad_lexical_cast
void read_media(media_description& m, std::string_view value);
void append(std::string& out, const origin& o);
void append(std::string& out, const time_description& t);
void append(std::string& out, const media_description& m);
void append(std::string& out, const attribute_list& attributes);  // "a=" lines
}  // namespace detail

}  // namespace sdp
