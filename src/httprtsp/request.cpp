/*
 * Holds a request's line and headers, lays them out as buffers for sending, and looks up named
 * parameters. A lookup cuts the query, then if needed a form body, into pieces and takes the first
 * piece with the wanted name.
 */
#include "httprtsp/request.h"

#include "httprtsp/header.h"

namespace httprtsp {

namespace {
// Pieces of text between separators, empty pieces dropped.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    // "a=1&&b=2" gives "a=1" and "b=2"; a text of separators alone gives no pieces.
    while (start <= text.size()) {
        auto end = text.find(sep, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The first match wins, and only the first "=" divides: "a=b=c" gives "b=c". "a=" gives an empty
// string, not null.
std::shared_ptr<std::string> lookup(const std::vector<std::string>& pieces, const std::string& name) {
    for (const auto& p : pieces) {
        auto eq = p.find('=');
        if (eq != std::string::npos && p.compare(0, eq, name) == 0 && eq == name.size())
            return std::make_shared<std::string>(p.substr(eq + 1));
    }
    return nullptr;
}
}  // namespace

request::request(const std::string& method_, const std::string& uri_, const std::string& protocol_)
    : method(method_), uri(uri_) {
    protocol = protocol_;
    if (protocol == "HTTP/1.1" || protocol.compare(0, 5, "RTSP/") == 0)
        add_header(header::connection, header::keep_alive);
}

// The buffers point into this request, which must outlive the write.
message::buffers request::to_buffers() const {
    buffers out;
    out.reserve(8 + 4 * headers.size());
    out.emplace_back(boost::asio::buffer(method));
    out.emplace_back(boost::asio::buffer(misc_strings::space));
    out.emplace_back(boost::asio::buffer(uri));
    out.emplace_back(boost::asio::buffer(misc_strings::space));
    out.emplace_back(boost::asio::buffer(protocol));
    out.emplace_back(boost::asio::buffer(misc_strings::crlf));
    header_buffers(out);
    return out;
}

std::string request::to_string() const {
    return "httprtsp::request[method: " + method + ", uri: " + uri + ", protocol: " + protocol + ", header: [" +
           headers_text() + "], body: " + body_text() + "]";
}

std::shared_ptr<std::string> request::parameter(const std::string& name) const {
    auto q = uri.find('?');
    // A query without the name does not end the search; the body is tried next.
    if (q != std::string::npos) {
        if (auto found = lookup(split(uri.substr(q + 1), '&'), name)) return found;
    }
    auto ct = find_header(header::content_type);
    if (ct == headers.end()) return nullptr;
    auto types = split(ct->second, ';');
    // A header of only ";" leaves no pieces, so empty() must come before front(). Parameters such
    // as "; charset=utf-8" are ignored.
    if (types.empty() || types.front() != "application/x-www-form-urlencoded") return nullptr;
    std::string text = body_text();
    return lookup(split(text, '\n'), name);
}

}  // namespace httprtsp
