// The fixed path shapes give the same answers and the same number as the regular
// expressions they replaced, on the paths a peer may send: near misses at each part, a
// trailing rest, a zero inside the text, digits that are not ASCII.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/path_shape.h"
#include "tools/pattern.h"

namespace {

// One shape beside the expression it must agree with. The shape's strings are the text before the
// digits, the text after them and a tail that may be absent; an empty tail goes with an expression
// that has no second group.
struct Pair {
    tools::path_shape shape;
    const char* regex;
};

// The fourth and the last entry differ only in the tail, so a sinks path ending in ".streams[0]"
// fits the fourth and not the last.
const Pair pairs[] = {
    {{"$.ios[0].ins[", "]", ""}, "\\$\\.ios\\[0\\]\\.ins\\[([0-9]+)\\]"},
    {{"$.ios[0].outs[", "]", ""}, "\\$\\.ios\\[0\\]\\.outs\\[([0-9]+)\\]"},
    {{"$.sessions.sources[?(@.id==", ")][0]", ".streams[0]"},
     "\\$\\.sessions\\.sources\\[\\?\\(@\\.id==([0-9]+)\\)\\]\\[0\\](\\.streams\\[0\\])?"},
    {{"$.sessions.sinks[?(@.id==", ")][0]", ".streams[0]"},
     "\\$\\.sessions\\.sinks\\[\\?\\(@\\.id==([0-9]+)\\)\\]\\[0\\](\\.streams\\[0\\])?"},
    {{"[?(@.id==", ")][0]", ""}, "\\[\\?\\(@\\.id==([0-9]+)\\)\\]\\[0\\]"},
    {{"$.sessions.sinks[?(@.id==", ")][0]", ""}, "\\$\\.sessions\\.sinks\\[\\?\\(@\\.id==([0-9]+)\\)\\]\\[0\\]"},
};

// Each text is tried against each shape, so a hit for one serves as a near miss for another. The
// two strings built with a length hold a zero byte, where construction from a plain literal would
// stop: 32 is the 31 visible characters plus the zero after them, 31 includes the zero between
// "==" and ")".
const std::vector<std::string> texts = {
    "",
    "$",
    "$.ios[0].ins[12]",
    "$.ios[0].ins[0]",
    "$.ios[0].ins[]",
    "$.ios[0].ins[1x]",
    "$.ios[0].ins[12].name",
    "$.ios[0].ins[12]]",
    "$.ios[0].outs[007]",
    "$.ios[1].outs[3]",
    "$.ios[0].outs[-3]",
    "$.ios[0].outs[ 3]",
    "$.sessions.sources[?(@.id==1)][0]",
    "$.sessions.sources[?(@.id==4294967296)][0]",
    "$.sessions.sources[?(@.id==99999999999999999999999)][0]",
    "$.sessions.sources[?(@.id==0)][0].streams[0]",
    "$.sessions.sources[?(@.id==0)][0].streams[1]",
    "$.sessions.sources[?(@.id==0)][0].streams[0].ttl",
    "$.sessions.sources[?(@.id==0)][0].streams[0].streams[0]",
    "$.sessions.sources[?(@.id==0)][0].name",
    "$.sessions.sources[?(@.id==0)][0].",
    "$.sessions.sources[?(@.id==0)][0]x",
    "$.sessions.sources[?(@.id==0)][1]",
    "$.sessions.sources[?(@.id==)][0]",
    "$.sessions.sources[?(@.id=='3')][0]",
    "$.sessions.sources[?(@.id==3)]",
    "$.sessions.sources[?(@.id==3)][0",
    "$.sessions.sources[?(@.id==3 )][0]",
    "$.sessions.sources",
    "$.sessions.sinks[?(@.id==8)][0]",
    "$.sessions.sinks[?(@.id==8)][0].streams[0]",
    "$.sessions.sinksx[?(@.id==8)][0]",
    "$.Sessions.sinks[?(@.id==8)][0]",
    "[?(@.id==5)][0]",
    "[?(@.id==5)][0].streams[0]",
    "x[?(@.id==5)][0]",
    std::string("$.sessions.sinks[?(@.id==8)][0]\0", 32),
    std::string("$.sessions.sinks[?(@.id==\0)][0]", 31),
    "$.sessions.sinks[?(@.id==\xd9\xa3)][0]",  // ARABIC-INDIC DIGIT THREE
    "$.sessions.sinks[?(@.id==8)][0]\n",
    "\n$.sessions.sinks[?(@.id==8)][0]",
};

TEST(PathShape, AnswersAsTheRegularExpressionItReplaced) {
    for (const Pair& pair : pairs) {
        const tools::pattern regex(pair.regex);
        for (const std::string& text : texts) {
            std::vector<std::string> groups;
            // The expression supplies the expected answer, so a new text needs no hand-written
            // result.
            const bool expected = regex.match(text, &groups);
            // A value no run of digits can equal, so that a write on a mismatch shows.
            std::string digits = "unset", optional = "unset";
            ASSERT_EQ(pair.shape.match(text, &digits, &optional), expected) << pair.regex << " / " << text;
            EXPECT_EQ(pair.shape.match(text), expected) << pair.regex << " / " << text;
            if (!expected) {
                EXPECT_EQ(digits, "unset") << "written on a mismatch: " << text;
                continue;
            }
            // Group 0 is the whole text, so the digits are group 1. They are compared as text: 007
            // keeps its zeros.
            EXPECT_EQ(digits, groups[1]) << pair.regex << " / " << text;
            EXPECT_EQ(optional, groups.size() > 2 ? groups[2] : std::string()) << pair.regex << " / " << text;
        }
    }
}

TEST(PathShape, ReadsOnlyTheRangeGiven) {
    const tools::path_shape sink{"$.sessions.sinks[?(@.id==", ")][0]", ".streams[0]"};
    const char text[] = "$.sessions.sinks[?(@.id==12)][0].streams[0]";
    std::string digits;
    // Up to the first "[0]" after the id the text has 25 + 2 + 5 = 32 characters, and 43 with the
    // tail. So 32 ends just before the tail, 31 loses the last bracket, and 37 leaves ".stre",
    // which is neither an absent tail nor a whole one.
    EXPECT_TRUE(sink.match(text, 32, &digits));
    EXPECT_EQ(digits, "12");
    EXPECT_FALSE(sink.match(text, 31));
    EXPECT_FALSE(sink.match(text, 37)) << "an end cut short";
    EXPECT_TRUE(sink.match(text, sizeof text - 1));
    EXPECT_FALSE(sink.match(nullptr, 0));
}

}  // namespace
