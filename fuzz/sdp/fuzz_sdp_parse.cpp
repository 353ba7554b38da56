// Parse any text as SDP, write what parsed, and read that back.
// Only the exceptions the parser is documented to throw may escape parse.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/lexical_cast.hpp>

#include "sdp/session_description.h"
#include "tools/log.h"

// Unreadable attributes log an error each; keep the run quiet (dropped before they are
// formatted).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tools::set_log_level(tools::log_silent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sdp::session_description_ptr doc;
    try {
        doc = sdp::session_description::parse(text);
    } catch (const std::out_of_range&) {
        return 0;
    } catch (const boost::bad_lexical_cast&) {
        return 0;
    } catch (const std::invalid_argument&) {
        return 0;  // not valid UTF-8
    }
    const std::string written = doc->to_string();
    if (!doc->compare(doc, true, true) || !(*doc == *doc)) __builtin_trap();

    // What we write reads back and writes the same text again. Known exceptions, all from
    // input that is already broken: an attribute with neither name nor value ("a=:") is
    // written as an empty "a=" line; a stray CR kept at the end of a line is cut when the
    // written line is read; unreadable midi-pre2 entries leave separators that read back
    // as fewer entries. Even then a second round must be stable.
    bool stray_cr = false;
    for (std::size_t i = written.find('\r'); i != std::string::npos; i = written.find('\r', i + 1))
        stray_cr = stray_cr || written[i + 1] != '\n';
    sdp::session_description_ptr again;
    try {
        again = sdp::session_description::parse(written);
    } catch (const std::out_of_range&) {
        if (!stray_cr && written.find("\na=\r\n") == std::string::npos) __builtin_trap();
        return 0;
    }
    const std::string rewritten = again->to_string();
    if (rewritten != written && !stray_cr && written.find("\na=midi-pre2:") == std::string::npos) __builtin_trap();
    if (sdp::session_description::parse(rewritten)->to_string() != rewritten) __builtin_trap();
    return 0;
}
