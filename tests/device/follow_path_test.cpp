// The lookup of a setting inside a configuration message, and the channel-map converters.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/follow_path.h"

namespace {

std::string found(const std::string& target, const std::string& value_json, const std::string& path) {
    device::Document v(-1);
    v.Parse(value_json);
    EXPECT_FALSE(v.HasParseError()) << value_json;
    const device::Value* r = device::follow_path(target, v, path);
    return r ? rapidjson::ConstValueRef(*r).ToString() : std::string("(none)");
}

TEST(FollowPath, FindsASettingFromItsOwnPathOrAnAncestor) {
    const std::string sink5 = "$.sessions.sinks[?(@.id==5)][0]";
    struct row {
        std::string target, value, path, expected;
    } rows[] = {
        // The setting's own path: the value itself, a present null included.
        {"$.sessions.sinks_SSM", "true", "$.sessions.sinks_SSM", "true"},
        {"$.sessions.sinks_SSM", "null", "$.sessions.sinks_SSM", "null"},
        // Ancestors, step by step.
        {"$.sessions.sinks_SSM", R"({"sinks_SSM":false})", "$.sessions", "false"},
        {"$.sessions.sinks_SSM", R"({"sessions":{"sinks_SSM":1}})", "$", "1"},
        {"$.sessions.sinks_SSM", R"({"sessions":{"sinks_SSM":null}})", "$", "null"},
        {"$.identity.name", R"({"identity":{"name":"A"}})", "$", "\"A\""},
        // A filter is part of the message path, compared as text; index steps below it.
        {sink5 + ".streams[0].map", R"({"streams":[{"map":[0,1]}]})", sink5, "[0,1]"},
        {sink5 + ".streams[0].map", R"({"map":[0,1]})", sink5 + ".streams[0]", "[0,1]"},
        {sink5 + ".streams[1].map", R"({"streams":[{"map":[0,1]}]})", sink5, "(none)"},
        {"$.a[2]", R"({"a":[0,1,2]})", "$", "2"},
        {"$.a[3]", R"({"a":[0,1,2]})", "$", "(none)"},
        {"$.a[99999999999]", R"({"a":[0]})", "$", "(none)"},
        // A sibling whose name begins the same is not an ancestor.
        {"$.sessions.sinks_SSM", R"({"x":1})", "$.sessions.sinks", "(none)"},
        {"$.networkX", "{}", "$.network", "(none)"},
        // Missing members, wrong kinds, paths below or beside the target.
        {"$.sessions.sinks_SSM", R"({"other":1})", "$.sessions", "(none)"},
        {"$.sessions.sinks_SSM", "[1]", "$.sessions", "(none)"},
        {"$.sessions.sinks_SSM", "true", "$.sessions.sinks_SSM.x", "(none)"},
        {"$.identity.name", R"({"name":"A"})", "$.sessions", "(none)"},
        // Steps that are neither .name nor [digits].
        {"$.a[x]", R"({"a":[1]})", "$", "(none)"},
        {"$.a[]", R"({"a":[1]})", "$", "(none)"},
        {"$.a..b", R"({"a":{"":{"b":1}}})", "$", "(none)"},
        {"$.s[?(@.id==5)][0]", R"({"s":[{"id":5}]})", "$", "(none)"},
        // An empty message path reaches nothing.
        {"$.identity.name", R"({"identity":{"name":"A"}})", "", "(none)"},
    };
    for (auto& r : rows) EXPECT_EQ(found(r.target, r.value, r.path), r.expected) << r.target << " in " << r.path;
}

TEST(ChannelMaps, ConvertBetweenJsonArraysAndIntegers) {
    struct row {
        std::string json;
        std::vector<int> expected;
    } rows[] = {
        {"[1,null,-2]", {1, 0, -2}},
        {"[]", {}},
        {"[2147483647,-2147483648]", {2147483647, -2147483648}},
        {R"([1,"x",true,{}])", {1, 0, 0, 0}},
        {"{}", {}},
    };
    for (auto& r : rows) {
        device::Document d(-1);
        d.Parse(r.json);
        std::vector<int> numbers{9, 9};
        device::to_vector(numbers, d);
        EXPECT_EQ(numbers, r.expected) << r.json;
    }
}

TEST(ChannelMaps, ToArrayRefillsInPlaceAndGrowsByDoubling) {
    device::Document d(-1);
    d.Parse("[7,8,9]");
    device::to_array(d, d.GetAllocator(), {1, -1});
    EXPECT_EQ(rapidjson::ConstValueRef(d).ToString(), "[1,-1]");
    EXPECT_TRUE(d[1].IsInt());

    std::vector<int> many(17);
    for (int i = 0; i < 17; ++i) many[std::size_t(i)] = i;
    device::Document e(-1);
    e.SetArray();
    device::to_array(e, e.GetAllocator(), std::vector<int>(many.begin(), many.begin() + 16));
    EXPECT_EQ(e.Capacity(), 16u);
    device::to_array(e, e.GetAllocator(), many);
    EXPECT_EQ(e.Capacity(), 32u);
    EXPECT_EQ(e.Size(), 17u);

    device::Document f(-1);
    f.SetObject();  // not an array: becomes one
    device::to_array(f, f.GetAllocator(), {3});
    EXPECT_EQ(rapidjson::ConstValueRef(f).ToString(), "[3]");
}

}  // namespace
