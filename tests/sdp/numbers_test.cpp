// The reader's numbers must be exactly what Boost's lexical_cast made of the same text
// (the rules the module always applied), now read without copies through from_chars.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <typeinfo>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "sdp/text.h"

namespace {

// The reference: lexical_cast, except for 16 bits, where Boost's own conversion overflows
// an int on long digit strings; there the rule is read through 32 bits.
template <class T>
bool reference(const std::string& text, T& out) {
    // Reports failure through the result instead of throwing, so refused texts can be compared as
    // well as accepted ones.
    return boost::conversion::try_lexical_convert(text, out);
}

template <>
bool reference<std::uint16_t>(const std::string& text, std::uint16_t& out) {
    const bool sign = !text.empty() && (text[0] == '-' || text[0] == '+');
    const std::string digits = text.substr(sign ? 1 : 0);
    // Only one sign was cut off above. Without this check the 32-bit conversion would take a
    // second one and accept "++1".
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    std::uint32_t magnitude;
    // The order matters: magnitude is set only once the conversion has succeeded. "4294967296"
    // fails the conversion, "65536" the range check.
    if (!boost::conversion::try_lexical_convert(digits, magnitude) || magnitude > 0xffffu) return false;
    // A minus wraps modulo 2^16: "-1" gives 65535, "-65535" gives 1, and "-0" gives 0x10000, which
    // the cast cuts to 0.
    out = static_cast<std::uint16_t>(text[0] == '-' ? 0x10000u - magnitude : magnitude);
    return true;
}

template <class T>
bool same(T a, T b) {
    return a == b;
}

// Comparing bytes tells -0 from +0, which == would not. NaNs count as equal whatever their bits,
// since == would fail even for identical ones.
template <>
bool same<float>(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

template <class T>
void expect_same(const std::string& text) {
    T mine{}, theirs{};
    const bool ok = sdp::detail::read_number(text, mine);
    const bool ref = reference<T>(text, theirs);
    EXPECT_EQ(ok, ref) << typeid(T).name() << " '" << text << "'";
    // Values are compared only when both readers accept the text; after a refusal just the refusal
    // itself has to agree.
    if (ok && ref) {
        EXPECT_TRUE(same(mine, theirs)) << typeid(T).name() << " '" << text << "' " << +mine << " vs " << +theirs;
    }
}

template <class T>
void expect_same_everywhere(const char* const* table, std::size_t rows) {
    for (std::size_t i = 0; i < rows; ++i) expect_same<T>(table[i]);
    // Random texts mostly of digits, with the characters the rules treat specially.
    std::mt19937 gen(20261214);
    // 40 of the 48 characters are digits, so many texts get far enough to be numbers. Lengths up
    // to 24 go past the 20 digits of 2^64 - 1 and reach overflow.
    const char alphabet[] = "0123456789012345678901234567890123456789+-.eE xa";
    // sizeof counts the closing NUL, so the last usable index is sizeof - 2, here 47.
    std::uniform_int_distribution<int> length(0, 24), pick(0, sizeof alphabet - 2);
    for (int i = 0; i < 50000; ++i) {
        std::string text(static_cast<std::size_t>(length(gen)), ' ');
        for (auto& c : text) c = alphabet[pick(gen)];
        expect_same<T>(text);
    }
}

// Holds no expected results, as the reference supplies them. One table serves three widths, so a
// row may pass in one and overflow in another: "65536" is refused at 16 bits but read at 32 and
// 64. Leading zeros must not count towards overflow.
const char* const integers[] = {
    "", "0", "1", "+1", "-1", "-0", "+", "-", "--1", "+-1", "01", "0000000000000000000000000096", " 1", "1 ",
    "1.0", "1e3", "0x10", "65535", "65536", "-65535", "-65536", "4294967295", "4294967296", "-4294967295",
    "-4294967296", "18446744073709551615", "18446744073709551616", "-18446744073709551615",
    "99999999999999999999999", "0000000000000000000000000018446744073709551615", "1a", "a1", "\t1",
};

// Covers incomplete exponents, spellings of infinity and NaN, and both ends of the range:
// 3.4028235e38 rounds to the largest finite float, 3.4028236e38 lies beyond it.
const char* const floats[] = {
    "", "0", "1", "0.125", "0.250", ".5", "1.", ".", "0.33", "0.333", "0.6666666667", "+1", "-1", "-0", "1e3", "1E-3",
    "1e", "1e+", "1e-", "1.5e+2", "inf", "-inf", "INF", "infinity", "nan", "NaN", "nan(1)", "1e50", "-1e50", "1e-50",
    "3.4028235e38", "3.4028236e38", "340282356779733661637539395458142568448", "0.000000000000000000000000000000000000000000001",
    "1 ", " 1", "1ms", "0x1p3", "1..2", "--1", "+.5", "4",
};

TEST(Numbers, UnsignedReadLikeLexicalCast) {
    expect_same_everywhere<std::uint16_t>(integers, std::size(integers));
    expect_same_everywhere<std::uint32_t>(integers, std::size(integers));
    expect_same_everywhere<std::uint64_t>(integers, std::size(integers));
}

TEST(Numbers, FloatsReadLikeLexicalCast) { expect_same_everywhere<float>(floats, std::size(floats)); }

// A run of separators cuts once, but one at either end leaves an empty field: " a" gives "" and
// "a", and "" still gives one field. The clock text gives 12: "ptp", "IEEE1588", "2008", eight
// octets and the domain.
TEST(Numbers, FieldsAndWordsCutLikeBoost) {
    struct {
        const char* value;
        const char* set;
        std::size_t count;
        const char* first;
        const char* last;
    } cases[] = {
        {"", " ", 1, "", ""},
        {"a", " ", 1, "a", "a"},
        {" a", " ", 2, "", "a"},
        {"a ", " ", 2, "a", ""},
        {"a  \t b", "\t ", 2, "a", "b"},
        {"  ", " ", 2, "", ""},
        {"ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-01:0", "\t -:=", 12, "ptp", "0"},
    };
    for (const auto& c : cases) {
        sdp::detail::fields f(c.value, c.set);
        // Must stop the test on a mismatch, because the indexes below rely on the count.
        ASSERT_EQ(f.size(), c.count) << c.value;
        EXPECT_EQ(f[0], c.first) << c.value;
        EXPECT_EQ(f[f.size() - 1], c.last) << c.value;
    }
    // Beyond the held fields the count goes on.
    sdp::detail::fields many("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", " ");
    EXPECT_EQ(many.size(), 18u);

    // Unlike fields, the cursor skips blanks at both ends and yields no empty words. It cuts at
    // one character only, so the tab stays inside "a\tb".
    sdp::detail::word_cursor words("  a\tb  c ", ' ');
    std::string_view w;
    ASSERT_TRUE(words.next(w));
    EXPECT_EQ(w, "a\tb");
    ASSERT_TRUE(words.next(w));
    EXPECT_EQ(w, "c");
    EXPECT_FALSE(words.next(w));
}

}  // namespace
