/*
 * Turns the text of one SDP attribute into an object and writes it back. detail::parse_attribute
 * splits at the first colon, finds the name in typed_names and lets the matching reader build a
 * typed object from the value. When a reader returns nullptr or throws, the original name and
 * value are kept in a basic_attribute marked invalid, so a malformed line still survives a round
 * trip. Writing goes the other way: append_to puts the name and colon in front of what the class's
 * append_value adds, and value() of the typed classes is built from that same append_value.
 */
#include "sdp/attribute.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "sdp/text.h"
#include "tools/log.h"

namespace sdp {

// Names of the typed attributes; name() hands out references to these.
const std::string rtpmap_string = "rtpmap";
const std::string sync_time_string = "sync-time";
const std::string framecount_string = "framecount";
const std::string midi_pre_string = "midi-pre";
const std::string midi_pre2_string = "midi-pre2";
const std::string palign_string = "palign";
const std::string AES67_ptime_string = "ptime";
const std::string AES67_maxptime_string = "maxptime";
const std::string AES67_mediaclk_string = "mediaclk";
const std::string AES67_ts_refclk_string = "ts-refclk";
const std::string ASIO_clock_string = "ASIO-clock";
const std::string group_string = "group";
const std::string source_filter_string = "source-filter";

namespace {

using detail::field_cursor;
using detail::fields;
using detail::number;
using std::string_view;

// A value whose shape is wrong in a way the conversions would not catch.
struct bad_value : std::runtime_error {
    // Thrown by a reader and caught in parse_attribute, which logs the attribute's name and value,
    // not this message.
    bad_value() : std::runtime_error("bad value") {}
};

// "%.*g" with precision 9 of the float widened to double, as the C locale writes it: a
// process locale with a decimal comma must not change what peers read.
void append_float(std::string& out, float f) {
    // Nine significant digits are enough for any finite float to read back as the same float:
    // 0.125 gives "0.125". The longest such text is far below 48 characters, so the conversion has
    // no error to check.
    char buf[48];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(f), std::chars_format::general, 9);
    out.append(buf, r.ptr);
}

std::string text_of(string_view v) { return std::string(v.data(), v.size()); }

// The format must hold exactly one %s, which receives the value.
void log_rejected(const char* format, string_view value) {
    // A string_view need not end in a zero byte, so %s needs this terminated copy.
    const std::string text = text_of(value);
    RV_LOG(3, format, text.c_str());
}

// A rule returns the typed attribute, or nullptr after logging why the value was rejected.
using rule = attribute_ptr (*)(string_view value);

// "96 L24/48000/2" gives payload type 96, encoding "L24", clock rate "48000" and 2 channels. The
// rate stays text, so it is written back as it was read.
attribute_ptr read_rtpmap(string_view value) {
    fields f(value, "\t ");
    if (f.size() < 2) throw bad_value();
    fields parts(f[1], "/");
    if (parts.size() < 2) throw bad_value();
    auto pt = number<std::uint16_t>(f[0]);
    // A missing channel count gets its own marker, distinct from a count of 0, although
    // append_value leaves the count out for both.
    std::uint16_t channels = parts.size() >= 3 ? number<std::uint16_t>(parts[2]) : rtpmap_attribute::no_channels;
    return std::make_shared<rtpmap_attribute>(pt, text_of(parts[0]), text_of(parts[1]), channels);
}

attribute_ptr read_sync_time(string_view value) {
    // Read as 64 bits and then cut to the low 32, so a larger count wraps instead of being
    // limited: 4294967301 becomes 5.
    return std::make_shared<sync_time_attribute>(number<std::uint64_t>(value) & 0xffffffffu);
}

attribute_ptr read_framecount(string_view value) {
    // The minus sign is a separator here, so "48-96" gives 48 and 96, while "48" alone serves as
    // both minimum and maximum.
    fields f(value, "\t -");
    auto min = number<std::uint64_t>(f[0]);
    auto max = f.size() >= 2 ? number<std::uint64_t>(f[1]) : min;
    return std::make_shared<framecount_attribute>(min, max);
}

// The form is "port id;number number ...": "5004 7;96 97" gives port 5004, id 7 and the list 96,
// 97. With one number before the semicolon, that number is the id and the port becomes no_port.
attribute_ptr read_midi_pre(string_view value) {
    fields parts(value, ";");
    if (parts.size() != 2) {
        log_rejected("midi-pre attribute invalid: %s\n", value);
        return nullptr;
    }
    fields head(parts[0], " ");
    if (head.size() > 2) {
        log_rejected("2. midi-pre attribute invalid: %s\n", value);
        return nullptr;
    }
    std::uint16_t port = midi_pre_attribute::no_port;
    std::uint32_t id;
    if (head.size() == 1) {
        id = number<std::uint32_t>(head[0]);
    } else {
        // Keeps the low 16 bits of a wider number: 70000 becomes 4464.
        port = static_cast<std::uint16_t>(number<std::uint32_t>(head[0]) & 0xffffu);
        id = number<std::uint32_t>(head[1]);
    }
    std::vector<std::uint32_t> list;
    field_cursor entries(parts[1], " ");
    // One entry that fails to convert throws, which rejects the whole attribute, not just that
    // entry.
    for (string_view entry; entries.next(entry);) list.push_back(number<std::uint32_t>(entry));
    return std::make_shared<midi_pre_attribute>(port, id, list);
}

attribute_ptr read_midi_pre2(string_view value) {
    // Semicolon and space are equal separators, so "5004 1,2;3,4" yields "5004", "1,2" and "3,4":
    // first the port, then the pairs.
    field_cursor f(value, "; ");
    string_view first, entry;
    f.next(first);
    // At least one entry must follow the port; the entry read by this test is the first one the
    // loop below handles.
    if (!f.next(entry)) {
        log_rejected("midi-pre2 attribute invalid: %s\n", value);
        return nullptr;
    }
    auto port = number<std::uint16_t>(first);
    std::vector<midi_pre2_attribute::entry> pairs;
    do {
        // An entry without exactly two parts becomes bad_entry, so the pairs after it keep their
        // positions. A two-part entry whose numbers fail to convert throws instead and rejects the
        // attribute.
        fields p(entry, ",");
        if (p.size() == 2)
            pairs.emplace_back(number<std::uint32_t>(p[0]), number<std::uint32_t>(p[1]));
        else
            pairs.push_back(midi_pre2_attribute::bad_entry);
    } while (f.next(entry));
    return std::make_shared<midi_pre2_attribute>(port, pairs);
}

// The first field of a split at tab and space.
string_view first_field(string_view value) {
    // Stays empty if the cursor yields nothing. The result points into the caller's text and must
    // not outlive it.
    string_view f;
    field_cursor(value, "\t ").next(f);
    return f;
}

attribute_ptr read_palign(string_view value) {
    return std::make_shared<palign_attribute>(number<std::uint32_t>(first_field(value)));
}

// A plain decimal ("1", "0.125", "1.08843537"; at most 18 digits) as num / den.
bool decimal_ratio(string_view text, std::uint64_t& num, std::uint64_t& den) {
    // Digits are gathered into num as if there were no point, and den grows tenfold for each digit
    // after it: "0.125" gives 125 / 1000. Both outputs may be half written when the result is
    // false.
    num = 0;
    den = 1;
    unsigned digits = 0;
    bool point = false;
    for (char c : text) {
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        // Eighteen digits keep num and den at or below 10^18, which fits 64 bits. Leading zeros
        // count too, and a second point ends up here and fails as a non-digit.
        if (c < '0' || c > '9' || ++digits > 18) return false;
        num = num * 10 + unsigned(c - '0');
        if (point) den *= 10;
    }
    // Refuses an empty text and a lone point; "5." passes as 5 / 1.
    return digits != 0;
}

attribute_ptr read_ptime(string_view value) {
    const string_view text = first_field(value);
    // Converted first, so a text that is no number is rejected before the exact form is tried.
    const float ptime = number<float>(text);
    std::uint64_t num = 0, den = 1;
    if (decimal_ratio(text, num, den)) {
        // Only a plain decimal is kept as written: one that needs an exponent goes through
        // the float, whose text reads back as itself (the exponent form is no plain decimal).
        std::string exact = exact_ratio_text(num, den);
        // "0.00001" is a plain decimal, but exact_ratio_text gives it an exponent, so it is stored
        // as the float alone.
        if (exact.find('e') == std::string::npos)
            return std::make_shared<AES67_ptime_attribute>(ptime, std::move(exact));
    }
    return std::make_shared<AES67_ptime_attribute>(ptime);
}

attribute_ptr read_maxptime(string_view value) {
    return std::make_shared<AES67_maxptime_attribute>(number<float>(first_field(value)));
}

attribute_ptr read_mediaclk(string_view value) {
    fields f(value, "\t =");
    // "direct=0 rate=48000" splits into "direct", "0", "rate" and "48000"; the second field is the
    // offset, so two fields are the least that will do.
    if (f.size() < 2) {
        log_rejected("mediaclk attribute invalid: %s\n", value);
        return nullptr;
    }
    // The clock source word (direct in practice) and any rate after the offset are not used.
    return std::make_shared<AES67_mediaclk_attribute>(number<std::uint64_t>(f[1]));
}

// Gives -1 for anything but a hex digit, so callers must test the result before combining it into
// a number.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One octet of a grandmaster identity, read like scanf's %x (leading blanks, sign and "0x"
// allowed, no digit gives 0) but with a defined result for every field; only the low
// 8 bits count, so a wide field cannot spill into its neighbours.
std::uint64_t gmid_octet(string_view field) {
    // Two hex digits, the form every peer writes.
    if (field.size() == 2 && hex_digit(field[0]) >= 0 && hex_digit(field[1]) >= 0)
        return static_cast<std::uint64_t>(hex_digit(field[0]) * 16 + hex_digit(field[1]));
    // "1FF" gives FF. A number too wide for 64 bits saturates to all ones, which also leaves FF
    // after the mask.
    return std::strtoull(text_of(field).c_str(), nullptr, 16) & 0xffu;
}

// The form every AES67 device writes, "ptp=IEEE1588-YYYY:XX-XX-XX-XX-XX-XX-XX-XX:D", read in
// one pass; the same fields and numbers as the general split below, which reads any other.
bool read_usual_ts_refclk(string_view value, std::uint64_t& gmid, std::uint32_t& domain) {
    // The head has 13 characters, so the year starts at 13, its colon is at 17, the octets start
    // at 18 and the domain at 42. Octet i sits at 18 + 3 * i, and the colon at 41 takes the place
    // of a ninth separator.
    constexpr string_view head = "ptp=IEEE1588-";
    constexpr std::size_t year = head.size(), octets = year + 5, tail = octets + 8 * 3;
    // The length must exceed tail, which guarantees at least one domain character and makes the
    // fixed positions read below valid.
    if (value.size() <= tail || value.substr(0, year) != head || value[year + 4] != ':' || value[tail - 1] != ':')
        return false;
    for (std::size_t i = year; i < year + 4; ++i)
        if (value[i] < '0' || value[i] > '9') return false;
    // Written before the remaining checks are done, so gmid means nothing to the caller when the
    // result is false.
    gmid = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t at = octets + 3 * i;
        const int high = hex_digit(value[at]), low = hex_digit(value[at + 1]);
        if (high < 0 || low < 0 || (i < 7 && value[at + 2] != '-')) return false;
        // The first octet written lands in the lowest byte: a text starting "01-02-03" gives a
        // value ending in 030201. The general split and append_value use the same order, and the
        // three must change together.
        gmid |= static_cast<std::uint64_t>(high * 16 + low) << (8 * i);
    }
    const string_view number_text = value.substr(tail);
    for (char c : number_text)
        if (c < '0' || c > '9') return false;
    domain = number<std::uint32_t>(number_text);
    return true;
}

attribute_ptr read_ts_refclk(string_view value) {
    // Left unset on purpose: they are read only after read_usual_ts_refclk has returned true.
    std::uint64_t usual_gmid;
    std::uint32_t usual_domain;
    if (read_usual_ts_refclk(value, usual_gmid, usual_domain))
        return std::make_shared<AES67_ts_refclk_attribute>(false, usual_domain, usual_gmid);
    fields f(value, "\t -:=");
    const std::size_t n = f.size();
    // "ptp=traceable", and RFC 7273's form with the PTP version first
    // ("ptp=IEEE1588-2008:traceable"; the version is not examined).
    if ((n == 2 || n == 4) && f[0] == "ptp" && f[n - 1] == "traceable")
        return std::make_shared<AES67_ts_refclk_attribute>(true, 0, 0);
    // The eight octets are fields 3 to 10, so eleven fields are the least that makes the indexing
    // below valid.
    if (n <= 10) {
        log_rejected("ts-refclk attribute invalid: %s\n", value);
        return nullptr;
    }
    // Fields 1..3 (clock source and standard) are not examined.
    std::uint64_t gmid = 0;
    for (std::size_t i = 0; i < 8; ++i) gmid |= gmid_octet(f[3 + i]) << (8 * i);
    std::uint32_t domain;
    // The field count tells the endings apart: 11 without a domain, 12 with a bare number, 14 with
    // "domain-nmbr=" before it, since its minus and equals signs also split. An omitted domain is
    // written back as ":0".
    if (n == 11) {
        domain = 0;  // RFC 7273 lets the domain out; it is then the default domain 0
    } else if (n == 12) {
        domain = number<std::uint32_t>(f[11]);
    } else if (n == 14 && f[11] == "domain" && f[12] == "nmbr") {
        domain = number<std::uint32_t>(f[13]);
    } else {
        log_rejected("ts-refclk attribute invalid: %s\n", value);
        return nullptr;
    }
    return std::make_shared<AES67_ts_refclk_attribute>(false, domain, gmid);
}

attribute_ptr read_asio_clock(string_view value) {
    return std::make_shared<ASIO_clock_attribute>(number<std::uint16_t>(value));
}

attribute_ptr read_group(string_view value) {
    fields f(value, "\t ");
    // Exactly two ids after DUP are taken. Other group kinds, or a third id, keep their text in an
    // invalid basic_attribute.
    if (f.size() == 3 && f[0] == "DUP") return std::make_shared<group_attribute>(text_of(f[1]), text_of(f[2]));
    log_rejected("group attribute invalid or not supported: %s\n", value);
    return nullptr;
}

attribute_ptr read_source_filter(string_view value) {
    // Empty fields dropped, so the blank that customarily follows the colon is accepted.
    string_view f[5];
    // Counts past five while storing only the first five, so a sixth field makes the count wrong
    // and the line is rejected instead of being cut short.
    std::size_t n = 0;
    field_cursor cursor(value, "\t ");
    for (string_view field; cursor.next(field);) {
        if (field.empty()) continue;
        if (n < 5) f[n] = field;
        ++n;
    }
    if (n == 5) {
        auto sf = std::make_shared<source_filter_attribute>(text_of(f[0]), text_of(f[1]), text_of(f[2]),
                                                            text_of(f[3]), text_of(f[4]));
        // The constructor decides validity from mode, network type and address type; the two
        // addresses are not checked.
        if (sf->valid()) return sf;
    }
    log_rejected("source-filter attribute invalid or not supported: %s\n", value);
    return nullptr;
}

// Ties a name to its reader. The name is a reference to the constant that name() also returns, so
// lookup and output cannot drift apart.
struct typed_name {
    const std::string& name;
    rule read;
};

// A new typed attribute needs an entry here; without one its lines parse as valid basic_attribute
// objects. Names are distinct, so the order of entries does not affect the result.
const typed_name typed_names[] = {
    {rtpmap_string, read_rtpmap},
    {sync_time_string, read_sync_time},
    {framecount_string, read_framecount},
    {midi_pre_string, read_midi_pre},
    {midi_pre2_string, read_midi_pre2},
    {palign_string, read_palign},
    {AES67_ptime_string, read_ptime},
    {AES67_maxptime_string, read_maxptime},
    {AES67_mediaclk_string, read_mediaclk},
    {AES67_ts_refclk_string, read_ts_refclk},
    {ASIO_clock_string, read_asio_clock},
    {group_string, read_group},
    {source_filter_string, read_source_filter},
};

}  // namespace

// --- attribute ---------------------------------------------------------------

std::string attribute::to_string() const {
    std::string out;
    append_to(out);
    return out;
}

void attribute::append_to(std::string& out) const {
    out += name();
    // Remembers where the colon goes, so that it can be taken back if the value turns out empty.
    // The string may already hold earlier text, so positions count from here and not from the
    // start.
    const std::size_t colon = out.size();
    out += ':';
    append_value(out);
    // An unreadable value was read after a colon; dropping the colon of an empty one would
    // turn "ptime:" into the valid value-less attribute "ptime" on the next read.
    if (out.size() == colon + 1 && valid()) out.resize(colon);
}

attribute_ptr attribute::parse(const std::string& text) { return detail::parse_attribute(text); }

attribute_ptr detail::parse_attribute(std::string_view text) {
    // Only the first colon separates, so a value may hold more of them, as ts-refclk does.
    const auto colon = text.find(':');
    // Without a colon the typed names are not consulted: a bare "ptime" becomes a valid
    // basic_attribute. Code that finds an attribute valid by name must therefore still check its
    // class.
    if (colon == std::string_view::npos) return std::make_shared<basic_attribute>(text_of(text), std::string(), true);
    const string_view name = text.substr(0, colon);
    const string_view value = text.substr(colon + 1);

    // Names match case-sensitively. The length test must come first: it rules out an empty name
    // before its first character is looked at.
    for (const auto& t : typed_names) {
        // The length and the first letter tell most names apart before a comparison.
        if (t.name.size() != name.size() || t.name[0] != name[0] || t.name != name) continue;
        // No conversion error leaves this function; nullptr, meaning the reader has already logged
        // the reason, and an exception, logged here, both lead to the invalid attribute below.
        try {
            if (auto typed = t.read(value)) return typed;
        } catch (...) {
            const std::string v = text_of(value);
            RV_LOG(3, "exception: %s attribute invalid: %s\n", t.name.c_str(), v.c_str());
        }
        // Kept so that the line is written back exactly as read.
        return std::make_shared<basic_attribute>(text_of(name), text_of(value), false);
    }
    // Unknown names count as valid, since nothing is known here about what their values should
    // look like.
    return std::make_shared<basic_attribute>(text_of(name), text_of(value), true);
}

// A null attribute gives false, so callers may pass the result of a failed search. Invalid
// attributes match here but not in is_valid.
bool attribute::is(const std::string& name, std::shared_ptr<attribute> attr) {
    return attr && attr->name() == name;
}

bool attribute::is_valid(const std::string& name, std::shared_ptr<attribute> attr) {
    return attr && attr->valid() && attr->name() == name;
}

// --- generic -------------------------------------------------------------------

basic_attribute::basic_attribute(const std::string& name, const std::string& value, bool valid)
    : attribute(valid), name_(name), value_(value) {}

basic_attribute::basic_attribute(std::string&& name, std::string&& value, bool valid)
    : attribute(valid), name_(std::move(name)), value_(std::move(value)) {}

// --- typed ---------------------------------------------------------------------

namespace {

void append_number(std::string& out, std::uint64_t v) {
    // The largest 64-bit number has 20 digits, so the conversion always fits.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

template <class A>
std::string value_of(const A& a, void (A::*append)(std::string&) const) {
    std::string v;
    (a.*append)(v);
    return v;
}

}  // namespace

// Defines value() of a typed class through its append_value, so the two cannot disagree. It must
// follow a class whose append_value has this signature.
#define SDP_VALUE_FROM_APPEND(cls) \
    std::string cls::value() const { return value_of(*this, &cls::append_value); }

rtpmap_attribute::rtpmap_attribute(std::uint16_t payload_type_, const std::string& encoding_,
                                   const std::string& clock_rate_, std::uint16_t channels_)
    : attribute(true), payload_type(payload_type_), encoding(encoding_), clock_rate(clock_rate_), channels(channels_) {}
const std::string& rtpmap_attribute::name() const { return rtpmap_string; }
void rtpmap_attribute::append_value(std::string& out) const {
    append_number(out, payload_type);
    out.append(1, ' ').append(encoding).append(1, '/').append(clock_rate);
    if (channels != 0 && channels != no_channels) {
        out += '/';
        append_number(out, channels);
    }
}
SDP_VALUE_FROM_APPEND(rtpmap_attribute)

bool rtpmap_attribute::is_payload_type(short payload_type, std::shared_ptr<attribute> attr) {
    // An rtpmap that failed to parse is a basic_attribute under the same name, and this test drops
    // it.
    if (!is_valid(rtpmap_string, attr)) return false;
    // Only the reader and this class use the name, so a valid "rtpmap" is this class.
    auto map = std::dynamic_pointer_cast<rtpmap_attribute>(attr);
    // The null test is needed: a bare "rtpmap" without a colon is a valid basic_attribute, for
    // which the cast gives nullptr. The conversion to unsigned turns a negative argument into a
    // large number, -1 into 65535.
    return map && map->payload_type == static_cast<std::uint16_t>(payload_type);
}

sync_time_attribute::sync_time_attribute(std::uint64_t sync_time_) : attribute(true), sync_time(sync_time_) {}
const std::string& sync_time_attribute::name() const { return sync_time_string; }
void sync_time_attribute::append_value(std::string& out) const { append_number(out, sync_time); }
SDP_VALUE_FROM_APPEND(sync_time_attribute)

framecount_attribute::framecount_attribute(std::uint64_t min_frames_, std::uint64_t max_frames_)
    : attribute(true), min_frames(min_frames_), max_frames(max_frames_) {}
const std::string& framecount_attribute::name() const { return framecount_string; }
void framecount_attribute::append_value(std::string& out) const {
    append_number(out, min_frames);
    // Equal bounds are written once, so "48-48" comes back as "48".
    if (max_frames != min_frames) {
        out += '-';
        append_number(out, max_frames);
    }
}
SDP_VALUE_FROM_APPEND(framecount_attribute)

midi_pre_attribute::midi_pre_attribute(std::uint16_t port_, std::uint32_t id_, const std::vector<std::uint32_t>& list_)
    : attribute(true), port(port_), id(id_), list(list_) {}
const std::string& midi_pre_attribute::name() const { return midi_pre_string; }
void midi_pre_attribute::append_value(std::string& out) const {
    append_number(out, port);
    out += ' ';
    append_number(out, id);
    out += ';';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ' ';
        append_number(out, list[i]);
    }
}
SDP_VALUE_FROM_APPEND(midi_pre_attribute)

midi_pre2_attribute::midi_pre2_attribute(std::uint16_t port_, const std::vector<entry>& pairs_)
    : attribute(true), port(port_), pairs(pairs_) {}
const std::string& midi_pre2_attribute::name() const { return midi_pre2_string; }
void midi_pre2_attribute::append_value(std::string& out) const {
    append_number(out, port);
    out += ' ';
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // The separator is written for a bad entry too, leaving an empty place: "5004 1,2;x;3,4"
        // comes back as "5004 1,2;;3,4". On the next read that empty place has no pair in it
        // either.
        if (i) out += ';';
        // A bad entry is recognised by its first number alone.
        if (pairs[i].first != bad_entry.first) {
            append_number(out, pairs[i].first);
            out += ',';
            append_number(out, pairs[i].second);
        }
    }
}
SDP_VALUE_FROM_APPEND(midi_pre2_attribute)

palign_attribute::palign_attribute(std::uint32_t alignment_) : attribute(true), alignment(alignment_) {}
const std::string& palign_attribute::name() const { return palign_string; }
void palign_attribute::append_value(std::string& out) const { append_number(out, alignment); }
SDP_VALUE_FROM_APPEND(palign_attribute)

AES67_ptime_attribute::AES67_ptime_attribute(float ptime_) : attribute(true), ptime(ptime_) {}
// 48 samples at 48000 Hz give "1", at 44100 Hz "1.08843537". The product is widened to 64 bits
// before multiplying, so no sample count overflows. A rate of 0 gives a duration of 0 and no exact
// text.
AES67_ptime_attribute::AES67_ptime_attribute(std::uint32_t samples, std::uint32_t rate)
    : attribute(true),
      ptime(rate ? static_cast<float>(samples * 1000.0 / rate) : 0.0f),
      exact_(rate ? exact_ratio_text(std::uint64_t(samples) * 1000u, rate) : std::string()) {}
AES67_ptime_attribute::AES67_ptime_attribute(float ptime_, std::string exact)
    : attribute(true), ptime(ptime_), exact_(std::move(exact)) {}
const std::string& AES67_ptime_attribute::name() const { return AES67_ptime_string; }
void AES67_ptime_attribute::append_value(std::string& out) const {
    // The exact text wins when there is one, because a float cannot hold most decimal fractions
    // exactly.
    if (exact_.empty())
        append_float(out, ptime);
    else
        out += exact_;
}

// Writes num / den with up to nine significant digits using integer arithmetic, avoiding the error
// of a detour through floating point. For 48000 / 44100, e is 0, the scaled quotient is 108843537
// with a remainder below half, and the text is "1.08843537".
std::string exact_ratio_text(std::uint64_t num, std::uint64_t den) {
    constexpr int digits = 9;
    if (num == 0 || den == 0) return "0";
    // A whole number of at most nine digits is written as itself (the usual 1 ms).
    if (num % den == 0 && num / den < 1000000000u) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, num / den);
        return std::string(buf, r.ptr);
    }
    using wide = unsigned __int128;
    auto power = [](int k) {
        wide p = 1;
        while (k-- > 0) p *= 10;
        return p;
    };
    // e: the decimal exponent of the ratio (10^e <= num/den < 10^(e+1)).
    int e = 0;
    if (num >= den) {
        while (wide(num) >= wide(den) * power(e + 1)) ++e;
    } else {
        // For 125 / 1000 this stops at once with e = -1, since 1250 is no longer below 1000.
        e = -1;
        while (wide(num) * power(-e) < wide(den)) --e;
    }
    // "%g" writes an exponent outside these; no duration of a packet comes near them.
    auto with_exponent = [&] {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%.*g", digits, double(num) / double(den));
        return std::string(buf);
    };
    // Past this point e is -4 to 8, which the shift and the size of the text buffer rely on.
    if (e < -4 || e >= digits) return with_exponent();
    // q: the ratio's first nine digits; the rest decides the rounding.
    const int shift = digits - 1 - e;  // 0 to 12 here
    // A 64-bit number times at most 10^12 stays below 2^104, so the 128-bit product cannot
    // overflow.
    const wide n = wide(num) * power(shift);
    auto q = static_cast<std::uint64_t>(n / den);  // below 10^9 + 1
    const wide r = n % den;
    // Rounds to nearest, and a tie to the even digit: 0.1234567875 becomes 0.123456788, and
    // 0.1234567885 becomes 0.123456788 as well.
    if (2 * r > den || (2 * r == den && (q & 1))) ++q;
    // Rounding can carry into a tenth digit: 0.9999999996 gives 10^9, which becomes 10^8 with e
    // raised from -1 to 0, and the text is "1". The raised e may now be 9, hence the second range
    // check.
    if (q == 1000000000u) {
        q /= 10;
        ++e;
        if (e >= digits) return with_exponent();
    }
    // The nine digits, then the point placed by e, trailing zeros (and a bare point) cut.
    char d[digits];
    // Filled from the last digit back. Here q has exactly nine digits, so none of the places is
    // padding.
    for (int i = digits - 1; i >= 0; --i, q /= 10) d[i] = static_cast<char>('0' + q % 10);
    // The longest case is "0.", three zeros and nine digits, 14 characters in all.
    char text[2 + 4 + digits];
    std::size_t size = 0;
    if (e >= 0) {
        // The first e + 1 digits stand before the point; with e = 8 that is all nine, and nothing
        // follows it.
        std::memcpy(text, d, std::size_t(e + 1));
        size = std::size_t(e + 1);
        text[size++] = '.';
        std::memcpy(text + size, d + e + 1, std::size_t(digits - 1 - e));
        size += std::size_t(digits - 1 - e);
    } else {
        text[size++] = '0';
        text[size++] = '.';
        for (int i = 0; i < -e - 1; ++i) text[size++] = '0';
        std::memcpy(text + size, d, digits);
        size += digits;
    }
    while (text[size - 1] == '0') --size;
    // The point is always in the text, so the trimming above stops there and cannot eat zeros of
    // the whole part: "100.000000" shrinks to "100." and then to "100".
    if (text[size - 1] == '.') --size;
    return std::string(text, size);
}
SDP_VALUE_FROM_APPEND(AES67_ptime_attribute)

AES67_maxptime_attribute::AES67_maxptime_attribute(float maxptime_) : attribute(true), maxptime(maxptime_) {}
const std::string& AES67_maxptime_attribute::name() const { return AES67_maxptime_string; }
void AES67_maxptime_attribute::append_value(std::string& out) const { append_float(out, maxptime); }
SDP_VALUE_FROM_APPEND(AES67_maxptime_attribute)

AES67_mediaclk_attribute::AES67_mediaclk_attribute(std::uint64_t offset_) : attribute(true), offset(offset_) {}
const std::string& AES67_mediaclk_attribute::name() const { return AES67_mediaclk_string; }
void AES67_mediaclk_attribute::append_value(std::string& out) const {
    // The word is fixed: the one that was read is not stored.
    out.append("direct=");
    append_number(out, offset);
}
SDP_VALUE_FROM_APPEND(AES67_mediaclk_attribute)

AES67_ts_refclk_attribute::AES67_ts_refclk_attribute(bool traceable_, std::uint32_t domain_, std::uint64_t gmid_)
    : attribute(true), traceable(traceable_), domain(domain_), gmid(gmid_) {}
const std::string& AES67_ts_refclk_attribute::name() const { return AES67_ts_refclk_string; }
void AES67_ts_refclk_attribute::append_value(std::string& out) const {
    // Domain and gmid are ignored in this case. The longer form with the PTP version also comes
    // back as this short one.
    if (traceable) {
        out.append("ptp=traceable");
        return;
    }
    // The octets from the least significant byte up, as "%02X" separated by "-".
    static const char digits[] = "0123456789ABCDEF";
    // Eight pairs of digits and seven separators make 23 characters with no terminating zero, so
    // the append below must pass the length.
    char buf[23];
    for (int i = 0; i < 8; ++i) {
        const unsigned o = static_cast<unsigned>((gmid >> (8 * i)) & 0xffu);
        buf[3 * i] = digits[o >> 4];
        buf[3 * i + 1] = digits[o & 0xfu];
        if (i < 7) buf[3 * i + 2] = '-';
    }
    out.append("ptp=IEEE1588-2008:").append(buf, sizeof buf).append(1, ':');
    append_number(out, domain);
}
SDP_VALUE_FROM_APPEND(AES67_ts_refclk_attribute)

ASIO_clock_attribute::ASIO_clock_attribute(std::uint16_t asio_clock_) : attribute(true), asio_clock(asio_clock_) {}
const std::string& ASIO_clock_attribute::name() const { return ASIO_clock_string; }
void ASIO_clock_attribute::append_value(std::string& out) const { append_number(out, asio_clock); }
SDP_VALUE_FROM_APPEND(ASIO_clock_attribute)

group_attribute::group_attribute(const std::string& first_mid_, const std::string& second_mid_)
    : attribute(true), first_mid(first_mid_), second_mid(second_mid_) {}
const std::string& group_attribute::name() const { return group_string; }
void group_attribute::append_value(std::string& out) const {
    out.append("DUP ").append(first_mid).append(1, ' ').append(second_mid);
}
SDP_VALUE_FROM_APPEND(group_attribute)

source_filter_attribute::source_filter_attribute(const std::string& mode_, const std::string& net_type_,
                                                 const std::string& addr_type_, const std::string& dest_address_,
                                                 const std::string& src_address_)
    : attribute(mode_ == "incl" && net_type_ == "IN" && addr_type_ == "IP4"),
      mode(mode_),
      net_type(net_type_),
      addr_type(addr_type_),
      dest_address(dest_address_),
      src_address(src_address_) {}
const std::string& source_filter_attribute::name() const { return source_filter_string; }
void source_filter_attribute::append_value(std::string& out) const {
    // The leading blank puts a space after the colon that append_to writes; read_source_filter
    // skips the empty field it causes.
    out.append(1, ' ').append(mode).append(1, ' ').append(net_type).append(1, ' ').append(addr_type);
    out.append(1, ' ').append(dest_address).append(1, ' ').append(src_address);
}
SDP_VALUE_FROM_APPEND(source_filter_attribute)

#undef SDP_VALUE_FROM_APPEND

}  // namespace sdp
