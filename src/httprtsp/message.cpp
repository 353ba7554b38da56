/*
 * Keeps the headers and the body of a message and lists them as buffers for a write. Lower-casing
 * a name on every way into the map and on every lookup is what makes names match without regard to
 * case. Setting a body through content also replaces its length header, so the two agree.
 */
#include "httprtsp/message.h"

#include <algorithm>

#include <boost/lexical_cast.hpp>

#include "httprtsp/header.h"

namespace httprtsp {

// Changes ASCII letters only, whatever the locale is; other bytes pass as they are.
std::string message::lower(const std::string& text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void message::add_header(const std::string& name, const std::string& value) {
    headers.emplace(lower(name), value);  // equal keys keep insertion order
}

message::header_map::const_iterator message::find_header(const std::string& name) const {
    return headers.find(lower(name));
}

void message::erase_header(const std::string& name) { headers.erase(lower(name)); }

void message::content(std::shared_ptr<std::vector<char>> data) {
    body = std::move(data);
    erase_header(header::content_length);
    add_header(header::content_length, std::to_string(body->size()));
}

void message::content(const std::string& text) {
    content(std::make_shared<std::vector<char>>(text.begin(), text.end()));
}

int message::content_length() const {
    auto it = find_header(header::content_length);
    if (it == headers.end()) return 0;
    return boost::lexical_cast<int>(it->second);
}

// Needs a body to be set. The length header keeps its old value.
void message::clear_content() { body->clear(); }

// The buffers point into the map, the shared separators and the body, so the message must outlive
// the write and stay unchanged during it.
void message::header_buffers(buffers& out) const {
    for (const auto& h : headers) {
        out.emplace_back(boost::asio::buffer(h.first));
        out.emplace_back(boost::asio::buffer(misc_strings::name_value_separator));
        out.emplace_back(boost::asio::buffer(h.second));
        out.emplace_back(boost::asio::buffer(misc_strings::crlf));
    }
    out.emplace_back(boost::asio::buffer(misc_strings::crlf));
    if (body) out.emplace_back(boost::asio::buffer(body->data(), body->size()));
}

std::string message::headers_text() const {
    std::string text;
    for (const auto& h : headers) text += "[" + h.first + ", " + h.second + "]";
    return text;
}

std::string message::body_text() const { return body ? std::string(body->begin(), body->end()) : std::string(); }

}  // namespace httprtsp
