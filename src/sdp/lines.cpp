/*
 * Converts origin, time, bandwidth and media lines between text and objects. Reading cuts the
 * value into views held in a local array, then copies the words into the object's strings or
 * converts them to numbers; only the conversions can reject a value. Constructors, parse() and
 * to_string() mostly wrap the detail functions, which append to a caller's string so that a whole
 * document can grow in one buffer.
 */
#include "sdp/lines.h"

#include <charconv>

#include "sdp/text.h"

namespace sdp {

namespace {

using detail::word_cursor;
using std::string_view;

// The first n words of value cut at blanks, missing ones empty.
template <std::size_t n>
void first_words(string_view value, string_view (&out)[n]) {
    word_cursor words(value, ' ');
    for (auto& w : out)
        if (!words.next(w)) break;
}

// The largest 64-bit value has 20 digits, so the 24-byte buffer cannot run out and the result
// needs no error check. to_chars writes no terminator; r.ptr marks the end.
void append_number(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

void detail::read_origin(origin& o, string_view value) {
    string_view w[6];
    first_words(value, w);
    o.username.assign(w[0]);
    o.session_id.assign(w[1]);
    o.session_version.assign(w[2]);
    o.net_type.assign(w[3]);
    o.addr_type.assign(w[4]);
    o.unicast_address.assign(w[5]);
}

void detail::read_time(time_description& t, string_view value) {
    string_view w[2];
    first_words(value, w);
    // An absent start converts the empty text, which throws like any bad number.
    t.start = number<std::uint64_t>(w[0]);
    // The empty test must come before the conversion, which would throw: "5" reads as start 5,
    // stop 0.
    t.stop = w[1].empty() ? 0 : number<std::uint64_t>(w[1]);
}

void detail::read_bandwidth(bandwidth& b, string_view value) {
    string_view w[2];
    word_cursor words(value, ':');
    for (auto& x : w)
        if (!words.next(x)) break;
    b.type.assign(w[0]);
    // Without a colon w[1] stays empty and this throws, after type has already been set.
    b.value = number<std::uint64_t>(w[1]);
}

void detail::read_media(media_description& m, string_view value) {
    string_view w[4];
    first_words(value, w);
    m.media.assign(w[0]);
    m.port.assign(w[1]);
    m.protocol.assign(w[2]);
    m.format.assign(w[3]);
}

origin::origin(const std::string& value) { detail::read_origin(*this, value); }

std::string origin::to_string() const {
    std::string out;
    detail::append(out, *this);
    return out;
}

void detail::append(std::string& out, const origin& o) {
    out.append(o.username).append(1, ' ').append(o.session_id).append(1, ' ').append(o.session_version);
    out.append(1, ' ').append(o.net_type).append(1, ' ').append(o.addr_type).append(1, ' ');
    out.append(o.unicast_address);
}

time_description time_description::parse(const std::string& value) {
    time_description t;
    detail::read_time(t, value);
    return t;
}

std::string time_description::to_string() const {
    std::string out;
    detail::append(out, *this);
    return out;
}

void detail::append(std::string& out, const time_description& t) {
    append_number(out, t.start);
    out += ' ';
    append_number(out, t.stop);
}

bandwidth::bandwidth(const std::string& value_text) { detail::read_bandwidth(*this, value_text); }

std::string bandwidth::to_string() const { return type + ':' + std::to_string(value); }

media_description::media_description(const std::string& value) { detail::read_media(*this, value); }

std::string media_description::to_string() const {
    std::string out;
    detail::append(out, *this);
    return out;
}

// Unlike the origin and time overloads, this one writes its own "m=" prefix and line ends, because
// it emits several lines. The attributes come last.
void detail::append(std::string& out, const media_description& m) {
    out.append("m=").append(m.media).append(1, ' ').append(m.port).append(1, ' ').append(m.protocol);
    out.append(1, ' ').append(m.format).append("\r\n");
    if (!m.information.empty()) out.append("i=").append(m.information).append("\r\n");
    if (m.connection) {
        out.append("c=");
        append(out, *m.connection);
        out.append("\r\n");
    }
    append(out, m.attributes);
}

void detail::append(std::string& out, const attribute_list& attributes) {
    for (const auto& a : attributes) {
        // A null entry is skipped whole, before "a=" is written, so it leaves no bare prefix
        // behind.
        if (!a) continue;
        out.append("a=");
        a->append_to(out);
        out.append("\r\n");
    }
}

}  // namespace sdp
