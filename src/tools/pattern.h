#pragma once
// Regular expressions over the C library's POSIX matcher (extended syntax). It keeps its
// state on the heap, so a long text from a peer cannot exhaust the stack (std::regex
// recurses once per character), and it needs no library beyond the C library.
//
// "." and negated bracket expressions never match a line feed (REG_NEWLINE); unlike
// ECMAScript's ".", they do match a carriage return. Patterns are the program's own
// constants: one that does not compile is logged and matches nothing.

#include <regex.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tools {

class pattern {
public:
    explicit pattern(const char* extended);
    ~pattern();
    pattern(const pattern&) = delete;
    pattern& operator=(const pattern&) = delete;

    // groups (when given) receive the whole match first, then each parenthesised group in
    // order; a group that took no part is empty.
    // True when the whole text matches.
    bool match(const char* text, std::size_t length, std::vector<std::string>* groups = nullptr) const;
    bool match(const std::string& text, std::vector<std::string>* groups = nullptr) const {
        return match(text.data(), text.size(), groups);
    }
    // True when some part of the text matches (the leftmost, longest one is reported).
    bool search(const char* text, std::size_t length, std::vector<std::string>* groups = nullptr) const;
    bool search(const std::string& text, std::vector<std::string>* groups = nullptr) const {
        return search(text.data(), text.size(), groups);
    }

private:
    bool run(const char* text, std::size_t length, bool whole, std::vector<std::string>* groups) const;

    regex_t compiled_{};
    bool valid_ = false;
};

}  // namespace tools
