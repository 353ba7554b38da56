/*
 * Turns a request and a status code into the message sent back. The constructor takes the protocol
 * and first headers from the request, status() records the code and can fill in a stock page, and
 * to_buffers() lays the result out for writing. Status lines and pages come from one table,
 * expanded once into strings that last as long as the program, because the buffers point at them
 * instead of copying. keep_alive() reads the headers back to tell whether the connection stays
 * open.
 */
#include "httprtsp/reply.h"

#include <map>

#include "httprtsp/header.h"

namespace httprtsp {

const std::string text_html = "text/html";

namespace {

// heading is read only when title is set, so a row has both or neither.
struct status_row {
    const char* line;
    const char* title;    // nullptr: no page of its own
    const char* heading;
};

// The 500 row must stay and keep its page: both lookups below fall back to at(500), which throws
// when the entry is missing.
const std::map<int, status_row>& status_table() {
    static const std::map<int, status_row> table = {
        {101, {"101 Switching Protocols", nullptr, nullptr}},
        {200, {"200 OK", nullptr, nullptr}},
        {201, {"201 Created", "Created", "201 Created"}},
        {202, {"202 Accepted", "Accepted", "202 Accepted"}},
        {204, {"204 No Content", "No Content", "204 Content"}},
        {300, {"300 Multiple Choices", "Multiple Choices", "300 Multiple Choices"}},
        {301, {"301 Moved Permanently", "Moved Permanently", "301 Moved Permanently"}},
        {302, {"302 Found", "Found", "302 Found"}},
        {303, {"303 See Other", "See other", "303 See Other"}},
        {304, {"304 Not Modified", "Not Modified", "304 Not Modified"}},
        {307, {"307 Temporary Redirect", "Temporary Redirect", "307 Temporary Redirect"}},
        {400, {"400 Bad Request", "Bad Request", "400 Bad Request"}},
        {401, {"401 Unauthorized", "Unauthorized", "401 Unauthorized"}},
        {403, {"403 Forbidden", "Forbidden", "403 Forbidden"}},
        {404, {"404 Not Found", "Not Found", "404 Not Found"}},
        {405, {"405 Method Not Allowed", "Method Not Allowed", "405 Method Not Allowed"}},
        {409, {"409 Conflict", "Conflict", "409 Conflict"}},
        {413, {"413 Payload Too Large", "Payload Too Large", "413 Payload Too Large"}},
        {423, {"423 Locked", "Locked", "423 Locked"}},
        {454, {"454 Session Not Found", nullptr, nullptr}},
        {455, {"455 Method Not Valid In This State", nullptr, nullptr}},
        {461, {"461 Unsupported Transport", nullptr, nullptr}},
        {500, {"500 Internal Server Error", "Internal Server Error", "500 Internal Server Error"}},
        {501, {"501 Not Implemented", "Not Implemented", "501 Not Implemented"}},
        {502, {"502 Bad Gateway", "Bad Gateway", "502 Bad Gateway"}},
        {503, {"503 Service Unavailable", "Service Unavailable", "503 Service Unavailable"}},
        {505, {"505 Version Not Supported", "Version Not Supported", "505 Version Not Supported"}},
    };
    return table;
}

struct texts {
    std::map<int, std::string> lines;
    std::map<int, std::string> pages;
    // 404 yields the line "404 Not Found" and a page titled "Not Found"; 454 has no title and
    // yields a line only.
    texts() {
        for (const auto& [code, row] : status_table()) {
            lines[code] = row.line;
            if (row.title)
                pages[code] = std::string("<html><head><title>") + row.title + "</title></head><body><h1>" +
                              row.heading + "</h1></body></html>";
        }
    }
};

// Built on the first call and constant afterwards, so threads can read it without a lock.
const texts& tables() {
    static const texts t;
    return t;
}

bool begins_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool iequals(const std::string& a, const std::string& b) { return message::lower(a) == message::lower(b); }

}  // namespace

namespace status_strings {
// A reply whose status() was never called still has code 0 and so goes out as "500 Internal Server
// Error".
const std::string& to_string(reply::status_type code) {
    const auto& lines = tables().lines;
    auto it = lines.find(code);
    return it != lines.end() ? it->second : lines.at(500);
}
}  // namespace status_strings

namespace stock_replies {
const std::string empty;

const std::string& to_string(reply::status_type code) {
    // These two have no page; without this test a plain 200 would carry the 500 page.
    if (code == reply::switching_protocols || code == reply::ok) return empty;
    const auto& pages = tables().pages;
    auto it = pages.find(code);
    return it != pages.end() ? it->second : pages.at(500);
}
}  // namespace stock_replies

bool reply::close_requested(const request& req) { return has_token(req, "connection", header::close, true); }

// Each entry of the header is a comma-separated list of tokens ("close", "TE, close").
bool has_token(const request& req, const std::string& name, const std::string& token, bool ignore_case) {
    auto range = req.headers.equal_range(message::lower(name));
    for (auto it = range.first; it != range.second; ++it) {
        const std::string& v = it->second;
        // For "TE, close" (9 characters) the items are [0,2) and [3,9), the second trimmed to
        // start at 4; start then becomes 10 and the loop ends.
        for (std::size_t start = 0; start <= v.size();) {
            std::size_t end = v.find(',', start);
            if (end == std::string::npos) end = v.size();
            std::size_t a = start, b = end;
            while (a < b && (v[a] == ' ' || v[a] == '\t')) ++a;
            while (b > a && (v[b - 1] == ' ' || v[b - 1] == '\t')) --b;
            const std::string item = v.substr(a, b - a);
            if (ignore_case ? iequals(item, token) : item == token) return true;
            start = end + 1;
        }
    }
    return false;
}

reply::reply(const request& req) {
    protocol = req.protocol;
    if (begins_with(protocol, "RTSP/")) {
        // Every RTSP answer names the request it answers, refusals included.
        auto cseq = req.find_header(header::rtsp_cseq);
        if (cseq != req.headers.end()) add_header(header::rtsp_cseq, cseq->second);
        return;
    }
    // Set before the version test below, so that a HEAD over HTTP/1.0 is answered without a body
    // too.
    answers_head = req.method == "HEAD" && begins_with(protocol, "HTTP/");
    // An HTTP/1.0 reply gets no Connection header here, and keep_alive() then answers false unless
    // a handler adds one.
    if (!begins_with(protocol, "HTTP/1.1")) return;
    // A client that sent "close" is told so, and the connection closes once this reply
    // is written: saying Keep-Alive to it would promise what neither side means to keep.
    add_header(header::connection, close_requested(req) ? header::close : header::keep_alive);
}

// Needs the protocol set beforehand: for RTSP only the code is recorded, whatever stock says.
void reply::status(status_type code, bool stock) {
    status_code = code;
    if (!stock || !begins_with(protocol, "HTTP/")) return;
    add_header(header::content_type, text_html);
    content(stock_replies::to_string(code));
}

// The buffers refer to this reply's own strings, so it must stay alive and unchanged until the
// write is done.
message::buffers reply::to_buffers() const {
    buffers out;
    out.reserve(6 + 4 * headers.size());
    out.emplace_back(boost::asio::buffer(protocol));
    out.emplace_back(boost::asio::buffer(misc_strings::space));
    out.emplace_back(boost::asio::buffer(status_strings::to_string(static_cast<status_type>(status_code))));
    out.emplace_back(boost::asio::buffer(misc_strings::crlf));
    header_buffers(out);
    // Dropped only after header_buffers() has seen the whole reply, which keeps Content-Length.
    // Without a body there is no such buffer, and pop_back() would cut into the headers.
    if (answers_head && body) out.pop_back();  // the body's buffer, always the last
    return out;
}

std::string reply::to_string() const {
    return "httprtsp::reply[status: " + std::to_string(status_code) + ", protocol: " + protocol + ", header: [" +
           headers_text() + "], body: " + body_text() + "]";
}

bool reply::keep_alive() const {
    if (!begins_with(protocol, "HTTP/")) return begins_with(protocol, "RTSP/");
    auto range = headers.equal_range("connection");
    // The first entry equal to either value decides. To force a close, erase the present entry
    // before adding "close", as the request handler does at shutdown; an entry such as "Upgrade"
    // matches neither and leaves the choice to the protocol.
    for (auto it = range.first; it != range.second; ++it) {
        if (iequals(it->second, header::keep_alive)) return true;
        if (iequals(it->second, header::close)) return false;
    }
    return protocol == "HTTP/1.1";
}

}  // namespace httprtsp
