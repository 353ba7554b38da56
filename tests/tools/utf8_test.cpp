// The UTF-8 check and the JSON parse's refusal of text that is not UTF-8.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/json.h"
#include "tools/limits.h"
#include "tools/utf8.h"

namespace {

struct shape {
    const char* what;
    std::string bytes;       // raw, as they stand in the text
    std::size_t invalid_at;  // npos: valid
};

constexpr std::size_t ok = std::string::npos;

// The byte shapes every edge is tried with, each between "a" and "b".
const std::vector<shape>& shapes() {
    static const std::vector<shape> table = {
        {"ASCII", "x", ok},
        {"two bytes (U+00E9)", "\xC3\xA9", ok},
        {"three bytes (U+20AC)", "\xE2\x82\xAC", ok},
        {"last before the surrogates (U+D7FF)", "\xED\x9F\xBF", ok},
        {"first after the surrogates (U+E000)", "\xEE\x80\x80", ok},
        {"four bytes (U+1F600)", "\xF0\x9F\x98\x80", ok},
        {"highest (U+10FFFF)", "\xF4\x8F\xBF\xBF", ok},
        {"NUL", std::string(1, '\0'), ok},
        {"lone low surrogate (U+DC00)", "\xED\xB0\x80", 1},
        {"lone high surrogate (U+D800)", "\xED\xA0\x80", 1},
        {"CESU-8 pair (U+1F600)", "\xED\xA0\xBD\xED\xB8\x80", 1},
        {"overlong '.' (C0 AE)", "\xC0\xAE", 1},
        {"overlong NUL (C0 80)", "\xC0\x80", 1},
        {"overlong C1", "\xC1\xBF", 1},
        {"overlong three bytes (E0 80 AE)", "\xE0\x80\xAE", 1},
        {"overlong four bytes (F0 80 80 AE)", "\xF0\x80\x80\xAE", 1},
        {"above U+10FFFF (F4 90 80 80)", "\xF4\x90\x80\x80", 1},
        {"F5 lead", "\xF5\x80\x80\x80", 1},
        {"FF", "\xFF", 1},
        {"FE", "\xFE", 1},
        {"lone continuation", "\x80", 1},
        {"two bytes cut", "\xC3", 1},
        {"three bytes cut", "\xE2\x82", 1},
        {"four bytes cut", "\xF0\x9F\x98", 1},
        {"cut, then ASCII inside", "\xE2" "b\x82", 1},
    };
    return table;
}

TEST(Utf8, ShapesBetweenAsciiLetters) {
    for (const auto& s : shapes()) {
        const std::string text = "a" + s.bytes + "b";
        const std::size_t expected = s.invalid_at == ok ? text.size() : s.invalid_at;
        EXPECT_EQ(tools::utf8_invalid_at(text.data(), text.size()), expected) << s.what;
        EXPECT_EQ(tools::valid_utf8(text), s.invalid_at == ok) << s.what;
    }
    EXPECT_TRUE(tools::valid_utf8(std::string()));
    // A sequence cut by the end of the text, not by another byte.
    EXPECT_EQ(tools::utf8_invalid_at("ab\xE2\x82", 4), 2u);
}

// JSON text of one string member holding the shape: raw bytes, or (for the surrogates) the
// escapes a client would send.
std::string json_with(const std::string& inner) { return "{\"path\":\"$.identity.name\",\"value\":\"a" + inner + "b\"}"; }

TEST(Utf8, JsonParseRefusesEveryInvalidShapeAndNamesTheMember) {
    for (const auto& s : shapes()) {
        if (s.bytes.find('\0') != std::string::npos) continue;  // raw NUL is no JSON text at all
        rapidjson::PoolDocument d(1);
        d.Parse(json_with(s.bytes));
        if (s.invalid_at == ok) {
            EXPECT_FALSE(d.HasParseError()) << s.what;
            EXPECT_TRUE(d.m_sInvalidText.empty()) << s.what;
            continue;
        }
        EXPECT_EQ(d.GetParseError(), rapidjson::kParseErrorStringInvalidEncoding) << s.what;
        EXPECT_EQ(d.m_sInvalidText, "$.value") << s.what;
        EXPECT_TRUE(d.IsNull()) << s.what;
    }
}

TEST(Utf8, JsonEscapes) {
    struct escaped {
        const char* text;
        bool accepted;
    } cases[] = {
        {"\\udc00", false},          // lone low surrogate
        {"\\udfff", false},          //
        {"\\ud800", false},          // lone high surrogate
        {"\\ud800x", false},         //
        {"\\ud800\\u0041", false},   // high surrogate, then no low one
        {"\\udc00\\ud800", false},   // a pair the wrong way round
        {"\\ud83d\\ude00", true},    // U+1F600 as a pair
        {"\\u00e9\\u20ac", true},    //
        {"\\u0000", true},           // NUL is a character; C-string edges refuse it
    };
    for (const auto& c : cases) {
        rapidjson::PoolDocument d(1);
        d.Parse(json_with(c.text));
        EXPECT_EQ(!d.HasParseError(), c.accepted) << c.text;
    }
    rapidjson::PoolDocument d(1);
    d.Parse(json_with("\\u0000"));
    ASSERT_TRUE(d["value"].IsString());
    EXPECT_EQ(std::string(d["value"].GetString(), d["value"].GetStringLength()), std::string("a\0b", 3));
}

TEST(Utf8, JsonNamesWhereInDeepAndKeyedPlaces) {
    struct where {
        const char* text;
        const char* path;
    } cases[] = {
        {R"({"a":[1,"x",{"b":"\udc00"}]})", "$.a[2].b"},
        {R"({"a":{"\udc00":1}})", "$.a.?"},
        {R"(["ok","\ud800\udc00","\udc00"])", "$[2]"},
        {R"("\udc00")", "$"},
    };
    for (const auto& c : cases) {
        rapidjson::PoolDocument d(1);
        d.Parse(c.text);
        EXPECT_TRUE(d.HasParseError()) << c.text;
        EXPECT_EQ(d.m_sInvalidText, c.path) << c.text;
    }
    // A long member name is cut in the path, and not inside a character.
    std::string name;
    for (int i = 0; i < 100; ++i) name += "\xC3\xA9";
    rapidjson::PoolDocument d(1);
    d.Parse("{\"" + name + "\":\"\\udc00\"}");
    EXPECT_TRUE(tools::valid_utf8(d.m_sInvalidText));
    EXPECT_LT(d.m_sInvalidText.size(), name.size());
    EXPECT_EQ(d.m_sInvalidText.substr(d.m_sInvalidText.size() - 3), "...");
}

TEST(Utf8, KeptDocumentDropsOnlyTheInvalidValues) {
    rapidjson::PoolDocument d(1);
    d.m_bKeepInvalidText = true;
    d.Parse(R"({"identity":{"name":"a\udc00b","keep":"yes"},"list":["x","\udc00","y"],"\udc00":3,"n":1})");
    ASSERT_FALSE(d.HasParseError());
    EXPECT_EQ(rapidjson::InvalidTextPath(d), "$.identity.name");
    std::vector<std::string> reported;
    EXPECT_EQ(rapidjson::DropInvalidText(d, [&](const std::string& p) { reported.push_back(p); }), 3u);
    EXPECT_EQ(reported, (std::vector<std::string>{"$.identity.name", "$.list[1]", "$.?"}));
    EXPECT_EQ(rapidjson::ConstValueRef(d).ToString(), R"({"identity":{"keep":"yes"},"list":["x",null,"y"],"n":1})");
    EXPECT_TRUE(rapidjson::InvalidTextPath(d).empty());
}

TEST(Utf8, FixedStringIsCutBeforeAWholeCharacter) {
    rapidjson::PoolDocument d(1);
    d.SetObject();
    rapidjson::ValueRef root(d);
    root("name", d.GetAllocator()).SetStringRaw("ab", 2, &d.GetAllocator(), 4);
    rapidjson::ValueRef(d)["name"].UpdateString("ab\xE2\x82\xAC");  // 5 bytes into room for 4
    EXPECT_EQ(std::string(d["name"].GetString()), "ab");
    rapidjson::PoolValue v;
    rapidjson::ValueRef(v).SetStringRaw("x\xC3\xA9", 3, &d.GetAllocator(), 2);
    EXPECT_EQ(std::string(v.GetString()), "x");
}

// A refusal's quote: whole up to the limit; longer, cut at a character boundary at or before
// the limit and followed by an ellipsis.
TEST(Utf8, QuotedPrefixIsWholeUpToItsLimitAndCutBeforeAWholeCharacter) {
    const std::string ellipsis = "\xE2\x80\xA6";
    struct {
        std::string text;
        std::size_t limit;
        std::string quoted;
    } cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd" + ellipsis},
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"abc\xC3\xA9", 4, "abc" + ellipsis},
        {"a\xE2\x82\xAC\xE2\x82\xAC", 5, "a\xE2\x82\xAC" + ellipsis},
        {"\xF0\x9F\x8E\xB5x", 3, ellipsis},
        {"xyz", 0, ellipsis},
    };
    for (const auto& c : cases) EXPECT_EQ(tools::quoted_prefix(c.text, c.limit), c.quoted) << c.text;
    const std::string long_text(100000, 'q');
    EXPECT_EQ(tools::quoted_prefix(long_text), std::string(tools::limits::refusal_quote_max, 'q') + ellipsis);
}

}  // namespace
