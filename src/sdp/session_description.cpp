#include "sdp/session_description.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "tools/utf8.h"

namespace sdp {

namespace {
// Attribute lines of a session or media section: an AES67 section has six to eight.
constexpr std::size_t attributes_room = 8;
}  // namespace

session_description_ptr session_description::parse(const std::string& text) {
    auto doc = std::make_shared<session_description>();
    media_description* section = nullptr;  // the media context, once an m= line was seen

    // Empty lines and NUL padding at the end (SAP payloads, HTTP bodies) are not lines. The
    // text ends at the first LF of its tail of CRs, LFs and NULs: whatever stands before
    // that LF stays with the last line, as it would when the text is written and read
    // back. A tail without LF is NUL padding after an unterminated last line.
    std::size_t size = text.size();
    std::size_t tail = size;
    while (tail > 0 && (text[tail - 1] == '\n' || text[tail - 1] == '\r' || text[tail - 1] == '\0')) --tail;
    const std::size_t first_lf = text.find('\n', tail);
    if (tail == 0) {
        size = 0;  // nothing but line ends and padding
    } else if (first_lf != std::string::npos) {
        size = first_lf;
    } else {
        while (size > 0 && text[size - 1] == '\0') --size;
    }

    // A peer's description is stored, shown and announced again: it must be text.
    if (!tools::valid_utf8(text.data(), size)) throw std::invalid_argument("sdp: not valid UTF-8 text");

    // Only LF ends a line, and empty lines do not count; a CR before the LF stays in the
    // line and is cut from the value below. Lines and values are views of the text.
    const char* const end_of_text = text.data() + size;
    const char* next = text.data();
    std::size_t number = 0;
    while (next < end_of_text) {
        const void* lf = std::memchr(next, '\n', static_cast<std::size_t>(end_of_text - next));
        const char* line_end = lf ? static_cast<const char*>(lf) : end_of_text;
        const std::string_view line(next, static_cast<std::size_t>(line_end - next));
        next = line_end + (lf ? 1 : 0);
        if (line.empty()) continue;

        ++number;
        if (line.size() < 2) throw std::out_of_range("sdp: line " + std::to_string(number) + " too short");
        std::size_t end = line.size();
        while (end > 2 && line[end - 1] == '\r') --end;
        if (end == 2) throw std::out_of_range("sdp: line " + std::to_string(number) + " has no value");
        const std::string_view value = line.substr(2, end - 2);

        if (line[1] != '=') continue;
        switch (line[0]) {
            case 'o':
                doc->origin = std::make_shared<sdp::origin>();
                detail::read_origin(*doc->origin, value);
                break;
            case 's':
                doc->name.assign(value);
                break;
            case 'i':
                (section ? section->information : doc->information).assign(value);
                break;
            case 'c': {
                auto c = std::make_shared<sdp::connection>();
                detail::read_connection(*c, value);
                (section ? section->connection : doc->connection) = std::move(c);
                break;
            }
            case 'b': {
                bandwidth b;
                detail::read_bandwidth(b, value);
                (section ? section->bandwidths : doc->bandwidths).push_back(std::move(b));
                break;
            }
            case 't': {
                time_description t;
                detail::read_time(t, value);
                doc->times.push_back(t);
                break;
            }
            case 'a': {
                attribute_list& list = section ? section->attributes : doc->attributes;
                // Room for the usual count at once, instead of growing 1, 2, 4, 8.
                if (list.empty()) list.reserve(attributes_room);
                list.push_back(detail::parse_attribute(value));
                break;
            }
            case 'm': {
                auto m = std::make_shared<media_description>();
                detail::read_media(*m, value);
                if (doc->media.empty()) doc->media.reserve(2);  // one, or a redundant pair
                doc->media.push_back(std::move(m));
                section = doc->media.back().get();
                break;
            }
            default:  // v= is not examined; u=, e=, r=, p=, z=, k= and the rest are not kept
                break;
        }
    }
    return doc;
}

std::string session_description::to_string() const {
    std::string out;
    out.reserve(512);
    out.append("v=0\r\n");
    if (origin) {
        out.append("o=");
        detail::append(out, *origin);
        out.append("\r\n");
    }
    if (!name.empty()) out.append("s=").append(name).append("\r\n");
    if (!information.empty()) out.append("i=").append(information).append("\r\n");
    if (connection) {
        out.append("c=");
        detail::append(out, *connection);
        out.append("\r\n");
    }
    for (const auto& t : times) {
        out.append("t=");
        detail::append(out, t);
        out.append("\r\n");
    }
    detail::append(out, attributes);
    for (const auto& m : media)
        if (m) detail::append(out, *m);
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

std::shared_ptr<sdp::connection> session_description::media_connection(std::size_t index) const {
    if (index >= media.size() || !media[index]) return nullptr;
    return media[index]->connection ? media[index]->connection : connection;
}

}  // namespace sdp
