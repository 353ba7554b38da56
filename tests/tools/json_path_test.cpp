// Path lookup of configuration messages and the path prefix cut.

#include <string>

#include <gtest/gtest.h>

#include "tools/json.h"

using rapidjson::getSubValue2;
using rapidjson::JsonPath;
using rapidjson::PoolDocument;
using rapidjson::PoolValue;

namespace {

// The sinks carry integer, text, absent and null ids so that filter rows can tell them apart. The
// element without an id stands before the one with a null id, so a filter on 0 that yields "null
// id" shows that an absent id does not match. In "list" each element is its index plus 10, so a
// result tells which index was parsed.
const char kModel[] = R"({
  "NMOS": {"api": {"enable": true, "port": 1936}},
  "network": {"a": 1, "X": {"a": "under X"}},
  "sessions": {"sinks": [
      {"id": 3, "name": "three"},
      {"id": 5, "name": "five"},
      {"id": 16, "name": "sixteen"},
      {"id": "abc", "name": "text id"},
      {"id": 4294967295, "name": "all ones"},
      {"name": "no id"},
      {"id": null, "name": "null id"}]},
  "list": [10, 11, 12, 13, 14, 15, 16, 17, 18],
  "dotted.name": 1,
  "nothing": null
})";

// The text of what path names below the whole model, or "(null)".
std::string at(const PoolValue& model, const std::string& base, const std::string& path) {
    // A lookup that finds nothing gives a null pointer, which becomes "(null)" here. A found JSON
    // null would print as "null" instead, so the two outcomes stay distinct.
    const PoolValue* v = getSubValue2(base, model, path);
    return v ? rapidjson::ConstValueRef(*v).ToString() : "(null)";
}

}  // namespace

TEST(JsonPath, LookupCases) {
    PoolDocument d(0x1);
    d.Parse(kModel);
    ASSERT_FALSE(d.HasParseError());
    struct Case {
        const char* path;
        const char* expected;
    };
    // Indexes follow C number prefixes: 010 is octal 8 and gives 18, 0x2 gives 12. An unquoted abc
    // operand matches no text id, and -1 matches the id 4294967295 although the same number in
    // decimal does not.
    const Case cases[] = {
        {"$", nullptr},  // the whole model: checked below
        {"$.NMOS.api.enable", "true"},
        {"$.NMOS.api", "{\"enable\":true,\"port\":1936}"},
        {"$.sessions.sinks[?(@.id==5)][0].name", "\"five\""},
        {"$.sessions.sinks[?(@.id==5)][0]", "{\"id\":5,\"name\":\"five\"}"},
        {"$.sessions.sinks[?(@.id==5)].name", "{\"id\":5,\"name\":\"five\"}"},  // token after operand skipped
        {"$.sessions.sinks[0].id", "{\"id\":3,\"name\":\"three\"}"},             // final id starts a filter
        {"$.sessions.sinks[?(@.id==0x10)][0].name", "\"sixteen\""},
        {"$.sessions.sinks[?(@.id=='abc')][0].name", "\"text id\""},
        {"$.sessions.sinks[?(@.id==\"abc\")][0].name", "\"text id\""},
        {"$.sessions.sinks[?(@.id==abc)][0]", "(null)"},
        {"$.sessions.sinks[?(@.id==4294967295)][0]", "(null)"},
        {"$.sessions.sinks[?(@.id==-1)][0].name", "\"all ones\""},
        {"$.sessions.sinks[?(@.id==0)][0].name", "\"null id\""},
        {"$.sessions.sinks[?(@.id==7)][0]", "(null)"},
        {"$.sessions[?(@.id==3)][0]", "(null)"},  // filter on an object
        {"$.list[010]", "18"},
        {"$.list[0x2]", "12"},
        {"$.list[ 2]", "12"},
        {"$.list[2 ]", "(null)"},
        {"$.list[-1]", "(null)"},
        {"$.list[9]", "(null)"},
        {"$.list[two]", "(null)"},
        {"$.list[1].x", "(null)"},
        {"$..NMOS...api", "{\"enable\":true,\"port\":1936}"},  // runs of delimiters
        {"$.dotted.name", "(null)"},
        {"$.nothing", "(null)"},
        {"$.nothing.more", "(null)"},
        {"$.missing", "(null)"},
        {"#.NMOS", "(null)"},
    };
    for (const auto& c : cases) {
        if (!c.expected) continue;
        EXPECT_EQ(at(d, "$", c.path), c.expected) << c.path;
    }
    // Compared by address: a path equal to its base yields the model itself, not a copy.
    EXPECT_EQ(getSubValue2("$", d, "$"), &static_cast<PoolValue&>(d));
}

TEST(JsonPath, BasePathCases) {
    PoolDocument msg(0x1);
    msg.Parse(R"({"api": {"enable": true}, "X": {"a": 2}})");
    ASSERT_FALSE(msg.HasParseError());
    EXPECT_EQ(at(msg, "$.NMOS", "$.NMOS.api.enable"), "true");
    EXPECT_EQ(at(msg, "$.NMOS.api", "$.NMOS"), "(null)");  // shorter than the base
    // Cutting "$.network" from "$.networkX.a" leaves "X.a", so the lookup finds member X of the
    // message although the path named another node.
    EXPECT_EQ(at(msg, "$.network", "$.networkX.a"), "2");   // plain prefix test
    EXPECT_EQ(at(msg, "$.network", "$.networkY.a"), "(null)");
    EXPECT_EQ(at(msg, "$.network", "$.other.a"), "(null)");
    EXPECT_EQ(getSubValue2("$.NMOS", msg, "$.NMOS"), &static_cast<PoolValue&>(msg));
    PoolValue null;
    // A null model gives no result even when path and base are equal, whereas the number below is
    // returned for the same pair.
    EXPECT_EQ(getSubValue2("$.a", null, "$.a"), nullptr);
    PoolValue number(5);
    EXPECT_EQ(at(number, "$.a", "$.a"), "5");
    EXPECT_EQ(at(number, "$.a", "$.a.b"), "(null)");
}

TEST(JsonPath, ModifiableResult) {
    PoolDocument d(0x1);
    d.Parse(kModel);
    PoolValue* v = getSubValue2("$", d, "$.sessions.sinks[?(@.id==5)][0].name");
    ASSERT_NE(v, nullptr);
    // "FIVE" is as long as "five", so it fits the fixed buffer that parsing gave the string.
    rapidjson::ValueRef(*v).UpdateString("FIVE");
    // Reads the same element by plain index, which shows that the pointer led into the document.
    EXPECT_EQ(at(d, "$", "$.sessions.sinks[1].name"), "\"FIVE\"");
}

TEST(JsonPath, PrefixCut) {
    EXPECT_EQ((JsonPath("$.sessions.sinks[?(@.id==3)][0]") - JsonPath("$.sessions.sinks")).str(), "[?(@.id==3)][0]");
    EXPECT_EQ((JsonPath("$.sessions.sinks") - JsonPath("$.sessions.sources")).str(), "");
    EXPECT_EQ((JsonPath("$.sessions.sinks") - JsonPath("$.sessions.sinks")).str(), "");
    // The prefix has to stand at the very start; "$.a" at offset 1 does not count.
    EXPECT_EQ((JsonPath("x$.a") - JsonPath("$.a")).str(), "");
    EXPECT_EQ((JsonPath("$.a") - JsonPath("$.a.b")).str(), "");
}
