#include "sdp/attribute.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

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

using fields = std::vector<std::string>;

// Split at any character of set, runs of separators counting as one. A separator at either
// end still yields an empty first or last field, and "" yields one empty field.
fields split(const std::string& value, const char* set) {
    fields out;
    boost::algorithm::split(out, value, boost::algorithm::is_any_of(set), boost::algorithm::token_compress_on);
    return out;
}

// The whole field must be the number; anything else throws bad_lexical_cast.
template <class T>
T number(const std::string& field) {
    return boost::lexical_cast<T>(field);
}

// Boost's 16-bit conversion multiplies in int and overflows on long digit strings, so
// 16-bit fields go through 32 bits with the same rule: optional sign, digits only, at
// most 65535, and a leading "-" negates modulo 2^16.
template <>
std::uint16_t number<std::uint16_t>(const std::string& field) {
    const bool sign = !field.empty() && (field[0] == '-' || field[0] == '+');
    const std::string digits = field.substr(sign ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        throw boost::bad_lexical_cast(typeid(std::string), typeid(std::uint16_t));
    const auto magnitude = boost::lexical_cast<std::uint32_t>(digits);
    if (magnitude > 0xffffu) throw boost::bad_lexical_cast(typeid(std::string), typeid(std::uint16_t));
    const auto v = static_cast<std::uint16_t>(magnitude);
    return field[0] == '-' ? static_cast<std::uint16_t>(0x10000u - v) : v;
}

// A value whose shape is wrong in a way the conversions would not catch.
struct bad_value : std::runtime_error {
    bad_value() : std::runtime_error("bad value") {}
};

std::string format_float(float f) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*g", 9, static_cast<double>(f));
    return buf;
}

// A rule returns the typed attribute, or nullptr after logging why the value was rejected.
using rule = attribute_ptr (*)(const std::string& value);

attribute_ptr read_rtpmap(const std::string& value) {
    fields f = split(value, "\t ");
    if (f.size() < 2) throw bad_value();
    fields parts = split(f[1], "/");
    if (parts.size() < 2) throw bad_value();
    auto pt = number<std::uint16_t>(f[0]);
    std::uint16_t channels = parts.size() >= 3 ? number<std::uint16_t>(parts[2]) : rtpmap_attribute::no_channels;
    return std::make_shared<rtpmap_attribute>(pt, parts[0], parts[1], channels);
}

attribute_ptr read_sync_time(const std::string& value) {
    return std::make_shared<sync_time_attribute>(number<std::uint64_t>(value) & 0xffffffffu);
}

attribute_ptr read_framecount(const std::string& value) {
    fields f = split(value, "\t -");
    auto min = number<std::uint64_t>(f[0]);
    auto max = f.size() >= 2 ? number<std::uint64_t>(f[1]) : min;
    return std::make_shared<framecount_attribute>(min, max);
}

attribute_ptr read_midi_pre(const std::string& value) {
    fields parts = split(value, ";");
    if (parts.size() != 2) {
        RV_LOG(3, "midi-pre attribute invalid: %s\n", value.c_str());
        return nullptr;
    }
    fields head = split(parts[0], " ");
    if (head.size() > 2) {
        RV_LOG(3, "2. midi-pre attribute invalid: %s\n", value.c_str());
        return nullptr;
    }
    std::uint16_t port = midi_pre_attribute::no_port;
    std::uint32_t id;
    if (head.size() == 1) {
        id = number<std::uint32_t>(head[0]);
    } else {
        port = static_cast<std::uint16_t>(number<std::uint32_t>(head[0]) & 0xffffu);
        id = number<std::uint32_t>(head[1]);
    }
    std::vector<std::uint32_t> list;
    for (const auto& field : split(parts[1], " ")) list.push_back(number<std::uint32_t>(field));
    return std::make_shared<midi_pre_attribute>(port, id, list);
}

attribute_ptr read_midi_pre2(const std::string& value) {
    fields f = split(value, "; ");
    if (f.size() < 2) {
        RV_LOG(3, "midi-pre2 attribute invalid: %s\n", value.c_str());
        return nullptr;
    }
    auto port = number<std::uint16_t>(f[0]);
    std::vector<midi_pre2_attribute::entry> pairs;
    for (std::size_t i = 1; i < f.size(); ++i) {
        fields p = split(f[i], ",");
        if (p.size() == 2)
            pairs.emplace_back(number<std::uint32_t>(p[0]), number<std::uint32_t>(p[1]));
        else
            pairs.push_back(midi_pre2_attribute::bad_entry);
    }
    return std::make_shared<midi_pre2_attribute>(port, pairs);
}

attribute_ptr read_palign(const std::string& value) {
    return std::make_shared<palign_attribute>(number<std::uint32_t>(split(value, "\t ")[0]));
}

attribute_ptr read_ptime(const std::string& value) {
    return std::make_shared<AES67_ptime_attribute>(number<float>(split(value, "\t ")[0]));
}

attribute_ptr read_maxptime(const std::string& value) {
    return std::make_shared<AES67_maxptime_attribute>(number<float>(split(value, "\t ")[0]));
}

attribute_ptr read_mediaclk(const std::string& value) {
    fields f = split(value, "\t =");
    if (f.size() < 2) {
        RV_LOG(3, "mediaclk attribute invalid: %s\n", value.c_str());
        return nullptr;
    }
    // The clock source word (direct in practice) and any rate after the offset are not used.
    return std::make_shared<AES67_mediaclk_attribute>(number<std::uint64_t>(f[1]));
}

// One octet of a grandmaster identity, read like scanf's %x (leading blanks, sign and "0x"
// allowed, no digit gives 0) but with a defined result for every field; only the low
// 8 bits count, so a wide field cannot spill into its neighbours.
std::uint64_t gmid_octet(const std::string& field) {
    return std::strtoull(field.c_str(), nullptr, 16) & 0xffu;
}

attribute_ptr read_ts_refclk(const std::string& value) {
    fields f = split(value, "\t -:=");
    const std::size_t n = f.size();
    // "ptp=traceable", and RFC 7273's form with the PTP version first
    // ("ptp=IEEE1588-2008:traceable"; the version is not examined).
    if ((n == 2 || n == 4) && f[0] == "ptp" && f[n - 1] == "traceable")
        return std::make_shared<AES67_ts_refclk_attribute>(true, 0, 0);
    if (n <= 10) {
        RV_LOG(3, "ts-refclk attribute invalid: %s\n", value.c_str());
        return nullptr;
    }
    // Fields 1..3 (clock source and standard) are not examined.
    std::uint64_t gmid = 0;
    for (std::size_t i = 0; i < 8; ++i) gmid |= gmid_octet(f[3 + i]) << (8 * i);
    std::uint32_t domain;
    if (n == 11) {
        domain = 0;  // RFC 7273 lets the domain out; it is then the default domain 0
    } else if (n == 12) {
        domain = number<std::uint32_t>(f[11]);
    } else if (n == 14 && f[11] == "domain" && f[12] == "nmbr") {
        domain = number<std::uint32_t>(f[13]);
    } else {
        RV_LOG(3, "ts-refclk attribute invalid: %s\n", value.c_str());
        return nullptr;
    }
    return std::make_shared<AES67_ts_refclk_attribute>(false, domain, gmid);
}

attribute_ptr read_asio_clock(const std::string& value) {
    return std::make_shared<ASIO_clock_attribute>(number<std::uint16_t>(value));
}

attribute_ptr read_group(const std::string& value) {
    fields f = split(value, "\t ");
    if (f.size() == 3 && f[0] == "DUP") return std::make_shared<group_attribute>(f[1], f[2]);
    RV_LOG(3, "group attribute invalid or not supported: %s\n", value.c_str());
    return nullptr;
}

attribute_ptr read_source_filter(const std::string& value) {
    fields f;
    for (auto& field : split(value, "\t "))
        if (!field.empty()) f.push_back(std::move(field));
    if (f.size() == 5) {
        auto sf = std::make_shared<source_filter_attribute>(f[0], f[1], f[2], f[3], f[4]);
        if (sf->valid()) return sf;
    }
    RV_LOG(3, "source-filter attribute invalid or not supported: %s\n", value.c_str());
    return nullptr;
}

struct typed_name {
    const std::string& name;
    rule read;
};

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
    std::string v = value();
    // An unreadable value was read after a colon; dropping the colon of an empty one would
    // turn "ptime:" into the valid value-less attribute "ptime" on the next read.
    if (v.empty() && valid()) return name();
    std::string out;
    out.reserve(name().size() + 1 + v.size());
    out += name();
    out += ':';
    out += v;
    return out;
}

attribute_ptr attribute::parse(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::make_shared<basic_attribute>(text, std::string(), true);
    const std::string name = text.substr(0, colon);
    const std::string value = text.substr(colon + 1);

    for (const auto& t : typed_names) {
        if (t.name != name) continue;
        try {
            if (auto typed = t.read(value)) return typed;
        } catch (const std::exception&) {
            RV_LOG(3, "exception: %s attribute invalid: %s\n", name.c_str(), value.c_str());
        } catch (...) {
            RV_LOG(3, "exception: %s attribute invalid: %s\n", name.c_str(), value.c_str());
        }
        // Kept so that the line is written back exactly as read.
        return std::make_shared<basic_attribute>(name, value, false);
    }
    return std::make_shared<basic_attribute>(name, value, true);
}

bool attribute::is(const std::string& name, std::shared_ptr<attribute> attr) {
    return attr && attr->name() == name;
}

bool attribute::is_valid(const std::string& name, std::shared_ptr<attribute> attr) {
    return attr && attr->valid() && attr->name() == name;
}

// --- generic -------------------------------------------------------------------

basic_attribute::basic_attribute(const std::string& name, const std::string& value, bool valid)
    : attribute(valid), name_(name), value_(value) {}

// --- typed ---------------------------------------------------------------------

rtpmap_attribute::rtpmap_attribute(std::uint16_t payload_type_, const std::string& encoding_,
                                   const std::string& clock_rate_, std::uint16_t channels_)
    : attribute(true), payload_type(payload_type_), encoding(encoding_), clock_rate(clock_rate_), channels(channels_) {}

const std::string& rtpmap_attribute::name() const { return rtpmap_string; }

std::string rtpmap_attribute::value() const {
    std::string v = std::to_string(payload_type) + ' ' + encoding + '/' + clock_rate;
    if (channels != 0 && channels != no_channels) v += '/' + std::to_string(channels);
    return v;
}

bool rtpmap_attribute::is_payload_type(short payload_type, std::shared_ptr<attribute> attr) {
    if (!is_valid(rtpmap_string, attr)) return false;
    // Only the reader and this class use the name, so a valid "rtpmap" is this class.
    auto map = std::dynamic_pointer_cast<rtpmap_attribute>(attr);
    return map && map->payload_type == static_cast<std::uint16_t>(payload_type);
}

sync_time_attribute::sync_time_attribute(std::uint64_t sync_time_) : attribute(true), sync_time(sync_time_) {}
const std::string& sync_time_attribute::name() const { return sync_time_string; }
std::string sync_time_attribute::value() const { return std::to_string(sync_time); }

framecount_attribute::framecount_attribute(std::uint64_t min_frames_, std::uint64_t max_frames_)
    : attribute(true), min_frames(min_frames_), max_frames(max_frames_) {}
const std::string& framecount_attribute::name() const { return framecount_string; }
std::string framecount_attribute::value() const {
    std::string v = std::to_string(min_frames);
    if (max_frames != min_frames) v += '-' + std::to_string(max_frames);
    return v;
}

midi_pre_attribute::midi_pre_attribute(std::uint16_t port_, std::uint32_t id_, const std::vector<std::uint32_t>& list_)
    : attribute(true), port(port_), id(id_), list(list_) {}
const std::string& midi_pre_attribute::name() const { return midi_pre_string; }
std::string midi_pre_attribute::value() const {
    std::string v = std::to_string(port) + ' ' + std::to_string(id) + ';';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) v += ' ';
        v += std::to_string(list[i]);
    }
    return v;
}

midi_pre2_attribute::midi_pre2_attribute(std::uint16_t port_, const std::vector<entry>& pairs_)
    : attribute(true), port(port_), pairs(pairs_) {}
const std::string& midi_pre2_attribute::name() const { return midi_pre2_string; }
std::string midi_pre2_attribute::value() const {
    std::string v = std::to_string(port) + ' ';
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i) v += ';';
        if (pairs[i].first != bad_entry.first)
            v += std::to_string(pairs[i].first) + ',' + std::to_string(pairs[i].second);
    }
    return v;
}

palign_attribute::palign_attribute(std::uint32_t alignment_) : attribute(true), alignment(alignment_) {}
const std::string& palign_attribute::name() const { return palign_string; }
std::string palign_attribute::value() const { return std::to_string(alignment); }

AES67_ptime_attribute::AES67_ptime_attribute(float ptime_) : attribute(true), ptime(ptime_) {}
const std::string& AES67_ptime_attribute::name() const { return AES67_ptime_string; }
std::string AES67_ptime_attribute::value() const { return format_float(ptime); }

AES67_maxptime_attribute::AES67_maxptime_attribute(float maxptime_) : attribute(true), maxptime(maxptime_) {}
const std::string& AES67_maxptime_attribute::name() const { return AES67_maxptime_string; }
std::string AES67_maxptime_attribute::value() const { return format_float(maxptime); }

AES67_mediaclk_attribute::AES67_mediaclk_attribute(std::uint64_t offset_) : attribute(true), offset(offset_) {}
const std::string& AES67_mediaclk_attribute::name() const { return AES67_mediaclk_string; }
std::string AES67_mediaclk_attribute::value() const { return "direct=" + std::to_string(offset); }

AES67_ts_refclk_attribute::AES67_ts_refclk_attribute(bool traceable_, std::uint32_t domain_, std::uint64_t gmid_)
    : attribute(true), traceable(traceable_), domain(domain_), gmid(gmid_) {}
const std::string& AES67_ts_refclk_attribute::name() const { return AES67_ts_refclk_string; }
std::string AES67_ts_refclk_attribute::value() const {
    if (traceable) return "ptp=traceable";
    unsigned o[8];
    for (int i = 0; i < 8; ++i) o[i] = static_cast<unsigned>((gmid >> (8 * i)) & 0xffu);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X", o[0], o[1], o[2], o[3], o[4], o[5],
                  o[6], o[7]);
    return std::string("ptp=IEEE1588-2008:") + buf + ':' + std::to_string(domain);
}

ASIO_clock_attribute::ASIO_clock_attribute(std::uint16_t asio_clock_) : attribute(true), asio_clock(asio_clock_) {}
const std::string& ASIO_clock_attribute::name() const { return ASIO_clock_string; }
std::string ASIO_clock_attribute::value() const { return std::to_string(asio_clock); }

group_attribute::group_attribute(const std::string& first_mid_, const std::string& second_mid_)
    : attribute(true), first_mid(first_mid_), second_mid(second_mid_) {}
const std::string& group_attribute::name() const { return group_string; }
std::string group_attribute::value() const { return "DUP " + first_mid + ' ' + second_mid; }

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
std::string source_filter_attribute::value() const {
    return ' ' + mode + ' ' + net_type + ' ' + addr_type + ' ' + dest_address + ' ' + src_address;
}

}  // namespace sdp
