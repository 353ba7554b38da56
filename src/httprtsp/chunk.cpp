/*
 * Lays out one HTTP chunk as a list of buffers without copying the body. The buffers point into
 * size_line and body, so the chunk must stay alive and unchanged until they are written.
 */
#include "httprtsp/chunk.h"

#include <cstdio>

#include "httprtsp/header.h"

namespace httprtsp {

message::buffers chunk::to_buffers() const {
    if (body) {
        // Two hex digits for each byte of size_t, plus the terminating zero.
        char hex[2 * sizeof(std::size_t) + 1];
        std::snprintf(hex, sizeof hex, "%zx", body->size());
        size_line = hex;
    } else {
        // Without a body this is the last chunk; the crlf added below ends its empty trailer.
        size_line = "0\r\n";
    }
    buffers out;
    out.emplace_back(boost::asio::buffer(size_line));
    out.emplace_back(boost::asio::buffer(misc_strings::crlf));
    if (body) {
        out.emplace_back(boost::asio::buffer(body->data(), body->size()));
        out.emplace_back(boost::asio::buffer(misc_strings::crlf));
    }
    return out;
}

std::string chunk::to_string() const {
    if (!body) return "httprtsp::chunk[length: 0]";
    return "httprtsp::chunk[length: " + std::to_string(body->size()) + ", content: " + body_text() + "]";
}

}  // namespace httprtsp
