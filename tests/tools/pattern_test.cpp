// Regular expressions over the C library's matcher: whole-text and partial matches, groups,
// texts that are not zero-terminated, and a text too long for a recursive matcher.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/pattern.h"

namespace {

struct Case {
    const char* pattern;
    std::string text;
    bool whole;
    bool partial;
    std::vector<std::string> groups;  // of the whole match when there is one, else of the partial
};

TEST(Pattern, WholeAndPartialMatchesWithTheirGroups) {
    const Case cases[] = {
        {"\\$\\.ios\\[0\\]\\.ins\\[([0-9]+)\\]", "$.ios[0].ins[12]", true, true, {"$.ios[0].ins[12]", "12"}},
        {"\\$\\.ios\\[0\\]\\.ins\\[([0-9]+)\\]", "$.ios[0].ins[12].name", false, true, {"$.ios[0].ins[12]", "12"}},
        {"\\$\\.ios\\[0\\]\\.ins\\[([0-9]+)\\]", "$.ios[0].ins[x]", false, false, {}},
        // A group that takes no part is empty.
        {"/a(/?|/(.*))$", "/a", true, true, {"/a", "", ""}},
        {"/a(/?|/(.*))$", "/a/b/c", true, true, {"/a/b/c", "/b/c", "b/c"}},
        {"([^/]+)(/target)?/?", "id/target", true, true, {"id/target", "id", "/target"}},
        // "." stops at a line end, as in ECMAScript.
        {"/x/(.*)", "/x/a\nb", false, true, {"/x/a", "a"}},
        // Either quote.
        {"id==[\"'](.*)[\"']\\)", "id=='7')", true, true, {"id=='7')", "7"}},
    };
    for (const Case& c : cases) {
        tools::pattern p(c.pattern);
        std::vector<std::string> groups;
        EXPECT_EQ(p.match(c.text, &groups), c.whole) << c.pattern << " / " << c.text;
        if (c.whole) EXPECT_EQ(groups, c.groups) << c.pattern << " / " << c.text;
        groups.clear();
        EXPECT_EQ(p.search(c.text, &groups), c.partial) << c.pattern << " / " << c.text;
        if (!c.whole && c.partial) EXPECT_EQ(groups, c.groups) << c.pattern << " / " << c.text;
    }
}

TEST(Pattern, TheTextIsTheRangeGiven) {
    tools::pattern digits("[0-9]+");
    const char text[] = "123abc";
    EXPECT_TRUE(digits.match(text, 3));
    EXPECT_FALSE(digits.match(text, 4));
    EXPECT_FALSE(tools::pattern("a").search(text, 3)) << "read past the range";
    // A zero inside the range is a character like any other.
    const std::string with_zero("12\0" "3", 4);
    EXPECT_FALSE(digits.match(with_zero));
    EXPECT_TRUE(tools::pattern("3").search(with_zero)) << "stopped at the zero";
    EXPECT_TRUE(digits.match(nullptr, 0) == false);
}

TEST(Pattern, ALongTextFromAPeerDoesNotExhaustTheStack) {
    // std::regex recursed once per character: a text this long overflowed the stack.
    tools::pattern route("/x-nmos/node/(v1\\.0|v1\\.2)/devices(/?|/(.*))$");
    const std::string path = "/x-nmos/node/v1.2/devices/" + std::string(1 << 18, 'a');
    std::vector<std::string> groups;
    ASSERT_TRUE(route.match(path, &groups));
    EXPECT_EQ(groups[3].size(), std::size_t(1) << 18);
}

TEST(Pattern, OneThatDoesNotCompileMatchesNothing) {
    tools::pattern broken("([0-9]");
    EXPECT_FALSE(broken.match("(1"));
    EXPECT_FALSE(broken.search("(1"));
}

}  // namespace
