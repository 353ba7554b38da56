#pragma once
// Word splitting shared by the SDP line objects (internal to the module).

#include <string>
#include <vector>

#include <boost/tokenizer.hpp>

namespace sdp::detail {

// Cuts value at every character of separators; runs count as one and no word is empty,
// so leading and trailing separators vanish. Other characters (tabs too) stay in the word.
inline std::vector<std::string> words(const std::string& value, const char* separators) {
    boost::char_separator<char> sep(separators, "", boost::drop_empty_tokens);
    boost::tokenizer<boost::char_separator<char>> tok(value, sep);
    return std::vector<std::string>(tok.begin(), tok.end());
}

}  // namespace sdp::detail
