#pragma once
// Reading tools of the SDP module (internal): fields and words as views of the text, and
// numbers under the rules of Boost's lexical_cast, without copies or allocations.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sdp::detail {

// A set of separator characters, tested in one step per character.
class char_set {
public:
    explicit char_set(std::string_view chars) {
        for (char c : chars) bits_[index(c)] |= bit(c);
    }
    bool has(char c) const { return (bits_[index(c)] & bit(c)) != 0; }

private:
    static unsigned index(char c) { return static_cast<unsigned char>(c) >> 6; }
    static std::uint64_t bit(char c) { return std::uint64_t(1) << (static_cast<unsigned char>(c) & 63u); }
    std::uint64_t bits_[4] = {};
};

// Walks the fields of a value split at any character of a set, a run of separators
// counting as one: a separator at either end yields an empty first or last field, and an
// empty value one empty field (Boost's split with token compression).
class field_cursor {
public:
    field_cursor(std::string_view value, std::string_view set) : value_(value), set_(set) {}

    // The next field; false after the last one.
    bool next(std::string_view& field) {
        if (done_) return false;
        std::size_t end = pos_;
        while (end < value_.size() && !set_.has(value_[end])) ++end;
        field = value_.substr(pos_, end - pos_);
        if (end == value_.size()) {
            done_ = true;
        } else {
            while (end < value_.size() && set_.has(value_[end])) ++end;
            pos_ = end;
        }
        return true;
    }

private:
    std::string_view value_;
    char_set set_;
    std::size_t pos_ = 0;
    bool done_ = false;
};

// The first fields of a value (as field_cursor cuts them) and the number of all of them.
struct fields {
    static constexpr std::size_t capacity = 16;

    fields(std::string_view value, std::string_view set) {
        field_cursor cursor(value, set);
        std::string_view f;
        while (cursor.next(f)) {
            if (count < capacity) held[count] = {f.data(), f.size()};
            ++count;
        }
    }
    std::size_t size() const { return count; }
    // Empty past the fields held.
    std::string_view operator[](std::size_t i) const {
        return i < count && i < capacity ? std::string_view(held[i].data, held[i].size) : std::string_view();
    }

private:
    // Left unset past count: filling sixteen views per value cost more than reading it.
    struct view {
        const char* data;
        std::size_t size;
    };
    view held[capacity];
    std::size_t count = 0;
};

// Walks the words of a value cut at one separator character; runs count as one and no
// word is empty, so separators at either end vanish (Boost's tokenizer dropping empty
// tokens). Other characters, tabs too, belong to the word.
class word_cursor {
public:
    word_cursor(std::string_view value, char separator) : value_(value), separator_(separator) {}

    bool next(std::string_view& word) {
        while (pos_ < value_.size() && value_[pos_] == separator_) ++pos_;
        if (pos_ == value_.size()) return false;
        const std::size_t begin = pos_;
        while (pos_ < value_.size() && value_[pos_] != separator_) ++pos_;
        word = value_.substr(begin, pos_ - begin);
        return true;
    }

private:
    std::string_view value_;
    char separator_;
    std::size_t pos_ = 0;
};

// Numbers as Boost's lexical_cast reads them; false where it throws bad_lexical_cast.
// Unsigned: an optional "+" or "-", then decimal digits only, within the type's range; a
// "-" negates modulo 2^N. Float: the whole text must be the number (no blank).
bool read_number(std::string_view text, std::uint16_t& out);
bool read_number(std::string_view text, std::uint32_t& out);
bool read_number(std::string_view text, std::uint64_t& out);
bool read_number(std::string_view text, float& out);

// The same, throwing boost::bad_lexical_cast where lexical_cast would.
template <class T>
T number(std::string_view text);

}  // namespace sdp::detail
