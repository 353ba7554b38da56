#include "sdp/session_description.h"

#include <stdexcept>

#include <boost/tokenizer.hpp>

namespace sdp {

session_description_ptr session_description::parse(const std::string& text) {
    auto doc = std::make_shared<session_description>();
    media_description* section = nullptr;  // the media context, once an m= line was seen

    // Only LF ends a line; a CR before it stays in the line and is cut from the value below.
    boost::char_separator<char> lf("\n", "", boost::drop_empty_tokens);
    // Empty lines and NUL padding at the end (SAP payloads, HTTP bodies) are not lines.
    std::size_t size = text.size();
    while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r' || text[size - 1] == '\0')) --size;
    // NULs before the first line end of that tail stay with the last line, as they would
    // when the text is written back; only a tail without any line end is all padding.
    std::size_t value_end = size;
    while (value_end < text.size() && text[value_end] == '\0') ++value_end;
    if (value_end < text.size()) size = value_end;
    boost::tokenizer<boost::char_separator<char>> lines(text.begin(), text.begin() + size, lf);
    std::size_t number = 0;
    for (const std::string& line : lines) {
        ++number;
        if (line.size() < 2) throw std::out_of_range("sdp: line " + std::to_string(number) + " too short");
        std::size_t end = line.size();
        while (end > 2 && line[end - 1] == '\r') --end;
        if (end == 2) throw std::out_of_range("sdp: line " + std::to_string(number) + " has no value");
        const std::string value = line.substr(2, end - 2);

        if (line[1] != '=') continue;
        switch (line[0]) {
            case 'o':
                doc->origin = std::make_shared<sdp::origin>(value);
                break;
            case 's':
                doc->name = value;
                break;
            case 'i':
                (section ? section->information : doc->information) = value;
                break;
            case 'c':
                (section ? section->connection : doc->connection) = std::make_shared<sdp::connection>(value);
                break;
            case 'b':
                (section ? section->bandwidths : doc->bandwidths).emplace_back(value);
                break;
            case 't':
                doc->times.push_back(time_description::parse(value));
                break;
            case 'a':
                (section ? section->attributes : doc->attributes).push_back(attribute::parse(value));
                break;
            case 'm':
                doc->media.push_back(std::make_shared<media_description>(value));
                section = doc->media.back().get();
                break;
            default:  // v= is not examined; u=, e=, r=, p=, z=, k= and the rest are not kept
                break;
        }
    }
    return doc;
}

std::string session_description::to_string() const {
    std::string out = "v=0\r\n";
    if (origin) out += "o=" + origin->to_string() + "\r\n";
    if (!name.empty()) out += "s=" + name + "\r\n";
    if (!information.empty()) out += "i=" + information + "\r\n";
    if (connection) out += "c=" + connection->to_string() + "\r\n";
    for (const auto& t : times) out += "t=" + t.to_string() + "\r\n";
    for (const auto& a : attributes)
        if (a) out += "a=" + a->to_string() + "\r\n";
    for (const auto& m : media)
        if (m) out += m->to_string();
    return out;
}

bool session_description::compare(const session_description_ptr& other, bool ignore_origin,
                                  bool ignore_connection) const {
    if (!other) return false;
    // Copies share the line objects; only the copies' own pointers are dropped.
    session_description mine(*this);
    session_description theirs(*other);
    if (ignore_origin) {
        mine.origin.reset();
        theirs.origin.reset();
    }
    if (ignore_connection) {
        mine.connection.reset();
        theirs.connection.reset();
    }
    return mine.to_string() == theirs.to_string();
}

}  // namespace sdp
