#include "sdp/lines.h"

#include <boost/lexical_cast.hpp>

#include "sdp/words.h"

namespace sdp {

namespace {

const std::string& word_or_empty(const std::vector<std::string>& w, std::size_t i) {
    static const std::string empty;
    return i < w.size() ? w[i] : empty;
}

}  // namespace

origin::origin(const std::string& value) {
    auto w = detail::words(value, " ");
    username = word_or_empty(w, 0);
    session_id = word_or_empty(w, 1);
    session_version = word_or_empty(w, 2);
    net_type = word_or_empty(w, 3);
    addr_type = word_or_empty(w, 4);
    unicast_address = word_or_empty(w, 5);
}

std::string origin::to_string() const {
    return username + ' ' + session_id + ' ' + session_version + ' ' + net_type + ' ' + addr_type + ' ' +
           unicast_address;
}

time_description time_description::parse(const std::string& value) {
    auto w = detail::words(value, " ");
    time_description t;
    // An absent start converts the empty text, which throws like any bad number.
    t.start = boost::lexical_cast<std::uint64_t>(word_or_empty(w, 0));
    if (w.size() > 1) t.stop = boost::lexical_cast<std::uint64_t>(w[1]);
    return t;
}

std::string time_description::to_string() const { return std::to_string(start) + ' ' + std::to_string(stop); }

bandwidth::bandwidth(const std::string& value_text) {
    auto w = detail::words(value_text, ":");
    type = word_or_empty(w, 0);
    value = boost::lexical_cast<std::uint64_t>(word_or_empty(w, 1));
}

std::string bandwidth::to_string() const { return type + ':' + std::to_string(value); }

media_description::media_description(const std::string& value) {
    auto w = detail::words(value, " ");
    media = word_or_empty(w, 0);
    port = word_or_empty(w, 1);
    protocol = word_or_empty(w, 2);
    format = word_or_empty(w, 3);
}

std::string media_description::to_string() const {
    std::string out = "m=" + media + ' ' + port + ' ' + protocol + ' ' + format + "\r\n";
    if (!information.empty()) out += "i=" + information + "\r\n";
    if (connection) out += "c=" + connection->to_string() + "\r\n";
    for (const auto& a : attributes)
        if (a) out += "a=" + a->to_string() + "\r\n";
    return out;
}

}  // namespace sdp
