// Source and flow resources against device states and per-source publications.

#include <gtest/gtest.h>

#include "Ravenna/device/NMOS/support/fixtures.h"
#include "common/log_capture.h"

namespace {

using device::NMOS::NMOSBaseResource;
using device::NMOS::NMOSFlow;
using device::NMOS::NMOSResourceSet;
using device::NMOS::NMOSSource;
using test::nmos::device_state;
using test::nmos::document_of;
using test::nmos::list_of;
using test::nmos::member_names;
using test::nmos::node_model;
using test::nmos::session_source;

const std::string kNodeId = "5544b9e7-c6b2-537e-886a-662e77d677e0";

// Counts overlapping hits, since each search resumes one character after the last one: "aa" in
// "aaa" is found at 0 and at 1, giving 2. The log lines and labels searched for here can't overlap
// themselves, so for them this is a plain count.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Gives each test a fresh model and a few helpers around it. A test edits a device_state, which
// json() turns into a parsed document, and apply() feeds it to the whole model. Calling Update on
// model.sources or model.flows directly drives just that one collection. The set returned by
// either route holds pointers to the changed resources, which is why tests look up &source(key) or
// &flow(key) in it.
struct Sessions : ::testing::Test {
    node_model model{1};
    // Keeps every parsed document alive until the test ends, because json() hands out references.
    // Holding them by unique_ptr leaves each document at its address when the vector grows, so a
    // reference from an earlier call stays good.
    std::vector<std::unique_ptr<rapidjson::PoolDocument>> docs;

    const rapidjson::PoolValue& json(const std::string& text) {
        docs.push_back(std::make_unique<rapidjson::PoolDocument>(0x7e40));
        return test::nmos::parse(*docs.back(), text);
    }
    NMOSResourceSet apply(const device_state& s) { return model.apply(json(s.json())); }
    // The key must already exist: GetResource gives nullptr for an unknown one and the result is
    // dereferenced unchecked. Tests that expect absence call GetResource themselves.
    NMOSSource& source(const std::string& key) { return static_cast<NMOSSource&>(*model.sources.GetResource(key)); }
    NMOSFlow& flow(const std::string& key) { return static_cast<NMOSFlow&>(*model.flows.GetResource(key)); }
    // The bridge's per-source item update: create when missing, then update.
    bool publish_source(const std::string& key, const std::string& value) {
        bool changed = model.sources.CreateResource(key)->Update(json(value));
        // Uses |= and not ||, so the flow is updated even when the source has already reported a
        // change. A short circuit would leave the flow on its old label and codec.
        changed |= model.flows.CreateResource(key)->Update(json(value));
        return changed;
    }
    // Flattens the labels into one string, such as "0=ALSA Input 1;1=ALSA Input 2;", so a single
    // comparison checks channel numbers, names, order and count.
    std::string labels(const std::string& key) {
        std::string out;
        for (const auto& e : source(key).GetChannelLabels()) out += std::to_string(e.first) + "=" + e.second + ";";
        return out;
    }
};

TEST_F(Sessions, ChannelLabelTable) {
    // A map entry is a zero-based output index, so 7 finds "ALSA Input 8". An index without an
    // output gets its number plus one as label: 8 gives "9" and -1 gives "0". Repeated entries
    // collapse and the result is in ascending order, so [3,1,1] yields channels 1 and 3.
    struct row {
        std::string map;
        std::string labels;
        std::size_t unmatched;
    } rows[] = {
        {"[0,1]", "0=ALSA Input 1;1=ALSA Input 2;", 0},
        {"[3,1,1]", "1=ALSA Input 2;3=ALSA Input 4;", 0},
        {"[9]", "9=10;", 1},
        {"[7,8]", "7=ALSA Input 8;8=9;", 1},
        {"[-1]", "-1=0;", 1},
        // One line for the update, not one per unmatched entry.
        {"[8,9,10,11]", "8=9;9=10;10=11;11=12;", 1},
    };
    for (const auto& r : rows) {
        // A new model per row, so that labels left by the previous map can't satisfy this one.
        node_model m(1);
        device_state s;
        s.sources = {{1, "S", "L24", r.map}};
        docs.push_back(std::make_unique<rapidjson::PoolDocument>(0x7e41));
        // Must exist before apply() so that it sees the update's messages; being local to the loop
        // body, it limits the count below to this row.
        test::syslog_capture logs;
        m.apply(test::nmos::parse(*docs.back(), s.json()));
        std::string got;
        auto& src = static_cast<NMOSSource&>(*m.sources.GetResource("1"));
        for (const auto& e : src.GetChannelLabels()) got += std::to_string(e.first) + "=" + e.second + ";";
        EXPECT_EQ(got, r.labels) << r.map;
        EXPECT_EQ(count_of(logs.text(), "No matching channel label.\n"), r.unmatched) << r.map;
    }
}

TEST_F(Sessions, SourceDocument) {
    device_state s;
    s.sources = {{12, "Source twelve", "L24", "[3,1,1]"}};
    apply(s);
    NMOSSource& src = source("12");
    // The third group starts with 5, the version digit of name-based UUIDs: the same inputs give
    // the same id on every run, so it can be compared with a literal.
    EXPECT_EQ(src.GetNMOSId(), "5b8782fe-ceb1-564c-968a-8fa206d31f48");
    const std::string text = document_of(src);
    EXPECT_EQ(member_names(text), (std::vector<std::string>{"description", "id", "version", "label", "tags", "caps",
                                                            "clock_name", "device_id", "parents", "channels",
                                                            "format"}));
    // Compares from the label onward, leaving out description, id and version at the front,
    // because the version differs between runs. If the document were shorter than the tail, the
    // subtraction would wrap around and substr would throw, which also fails the test.
    const std::string tail = "\"label\":\"Source twelve\",\"tags\":{},\"caps\":{},\"clock_name\":\"clk1\",\"device_id\":\"" +
                             model.node.GetDeviceId() +
                             "\",\"parents\":[],\"channels\":[{\"label\":\"ALSA Input 2\"},{\"label\":\"ALSA Input 4\"}],"
                             "\"format\":\"urn:x-nmos:format:audio\"}";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(src.GetDescription(), "Velmora Ravenna Audio Source");
}

TEST_F(Sessions, SourceLifeAndChanges) {
    device_state s;
    s.sources = {{12, "A", "L24", "[0,1]"}, {13, "B", "L24", "[2]"}};
    NMOSResourceSet first = apply(s);
    EXPECT_EQ(first.count(&source("12")), 1u);

    // Identical state: nothing changes.
    for (auto* r : {&source("12"), &source("13")}) r->SetRegistered(true);
    // Taken as a copy before the update, so that the comparison is with the old value and not with
    // the live resource.
    const std::string v12 = source("12").GetVersion();
    EXPECT_TRUE(model.sources.Update(json(s.json())).empty());
    EXPECT_EQ(source("12").GetVersion(), v12);

    // A full state no longer listing 13 leaves it in place.
    device_state without = s;
    without.sources = {s.sources[0]};
    model.sources.Update(json(without.json()));
    ASSERT_NE(model.sources.GetResource("13"), nullptr);

    // Output 2 renamed: 12 (listed, carries no channel 2) stays; 13 (not listed) is relabelled
    // and takes the change rule like any other change.
    without.outs[2] = "Mic left";
    const std::string v13 = source("13").GetVersion();
    // The state differs from the previous update only in the name of output 2, so anything
    // reported here comes from the rename alone.
    const NMOSResourceSet changed = model.sources.Update(json(without.json()));
    EXPECT_EQ(labels("13"), "2=Mic left;");
    EXPECT_EQ(changed.count(&source("13")), 1u);
    EXPECT_EQ(changed.count(&source("12")), 0u);
    // The change rule: a changed resource loses its registered flag and gets a new version. The
    // flag was set on both sources earlier, so 12 still having it shows that 12 was left alone.
    EXPECT_FALSE(source("13").GetRegistered());
    EXPECT_NE(source("13").GetVersion(), v13);
    EXPECT_TRUE(source("12").GetRegistered());

    // A listed source carrying the renamed output is rebuilt by its own update.
    device_state listed = s;
    listed.outs[2] = "Mic right";
    listed.sources[0].map = "[2]";
    model.sources.Update(json(listed.json()));
    // The new map replaces the old one as a whole: channels 0 and 1 are gone and only channel 2
    // remains.
    EXPECT_EQ(labels("12"), "2=Mic right;");

    // Erasing the item (a per-source null publication) removes it.
    model.sources.EraseItem("13");
    EXPECT_EQ(model.sources.GetResource("13"), nullptr);
}

TEST_F(Sessions, SourceWithoutStreamsKeepsChannels) {
    device_state s;
    // The default state supplies source 1 with channels 0 and 1 and codec L24, the values that
    // must survive the incomplete publications below.
    apply(s);
    source("1").SetRegistered(true);
    test::syslog_capture logs;
    // Reports a change because the name is still taken over, although the channels and codec can't
    // be read without streams.
    EXPECT_TRUE(publish_source("1", R"({"id":1,"name":"Renamed"})"));
    EXPECT_EQ(source("1").GetLabel(), "Renamed");
    EXPECT_EQ(labels("1"), "0=ALSA Input 1;1=ALSA Input 2;");
    EXPECT_EQ(flow("1").GetMediaType(), "audio/L24");
    EXPECT_NE(logs.text().find("member streams not found"), std::string::npos);
    // A stream without "map" or "codec" keeps them too.
    EXPECT_FALSE(publish_source("1", R"({"id":1,"name":"Renamed","streams":[{}]})"));
    EXPECT_EQ(labels("1"), "0=ALSA Input 1;1=ALSA Input 2;");
    EXPECT_EQ(flow("1").GetMediaType(), "audio/L24");
    EXPECT_NE(logs.text().find("member map not found"), std::string::npos);
    EXPECT_NE(logs.text().find("member codec not found"), std::string::npos);
}

TEST_F(Sessions, OutputPathUpdate) {
    device_state s;
    apply(s);  // io id "Audio Device", as the simulated driver's io is named
    rapidjson::PoolDocument v(0x7e42);
    v.Parse(R"({"id":1,"name":"Changed"})");
    EXPECT_TRUE(model.sources.Update(R"($.ios[?(@.id=="Audio Device")][0].outs[?(@.id==1)][0])", v));

    // A second model whose io id is "4", so the filters below have to match the id from the
    // applied state and not a fixed name.
    node_model m(1);
    device_state numeric = s;
    numeric.io_id = "4";
    docs.push_back(std::make_unique<rapidjson::PoolDocument>(0x7e43));
    m.apply(test::nmos::parse(*docs.back(), numeric.json()));
    // Rows run in order on one model, so the second finds the name the first has stored and
    // reports no change. The id 4294967297 is 2^32 + 1, which would turn into 1 if cut to 32 bits.
    struct row {
        std::string path;
        bool changed;
    } rows[] = {
        {R"($.ios[?(@.id=="4")][0].outs[?(@.id==1)][0])", true},
        {R"($.ios[?(@.id=="4")][0].outs[?(@.id==1)][0])", false},  // same name again
        {R"($.ios[?(@.id=="5")][0].outs[?(@.id==1)][0])", false},  // another io
        {R"($.ios[?(@.id=="4")][0].outs[?(@.id==8)][0])", false},  // beyond the list
        {R"($.ios[?(@.id=="4")][0].outs[?(@.id==4294967297)][0])", false},
        {R"($.ios[?(@.id=="4")][0].outs[?(@.id==1)][0].name)", false},  // an object is no name
        {R"($.ios[?(@.id==4)][0].outs[?(@.id==1)][0])", false},
    };
    for (const auto& r : rows) EXPECT_EQ(m.sources.Update(r.path, v), r.changed) << r.path;
    // The list of names is zero-based like the filter id, so output 1 is at index 1, the second
    // entry.
    EXPECT_EQ(m.sources.GetSourceNames()[1], "Changed");
    auto& src = static_cast<NMOSSource&>(*m.sources.GetResource("1"));
    EXPECT_EQ(src.GetChannelLabels().at(1), "Changed");

    // Every form of a rename reaches the labels at once, each with a new version.
    rapidjson::PoolDocument name(0x7e44);
    // The value has to fit the path: one ending in .name carries the bare string, one ending at
    // the output carries an object with a "name" member.
    struct form {
        std::string path;
        bool name_only;
    } forms[] = {
        {R"($.ios[0].outs[1])", false},
        {R"($.ios[0].outs[1].name)", true},
        {R"($.ios[?(@.id=="4")][0].outs[1])", false},
        {R"($.ios[?(@.id=='4')][0].outs[1].name)", true},
        {R"($.ios[?(@.id=='4')][0].outs[?(@.id==1)][0])", false},
        {R"($.ios[?(@.id=="4")][0].outs[?(@.id==1)][0].name)", true},
    };
    int n = 0;
    for (const auto& f : forms) {
        // A different label each round, since repeating the stored name would count as no change
        // and the update would return false.
        const std::string label = "Label " + std::to_string(++n);
        name.Parse((f.name_only ? "\"" + label + "\"" : R"({"name":")" + label + "\"}").c_str());
        const std::string version = src.GetVersion();
        EXPECT_TRUE(m.sources.Update(f.path, name)) << f.path;
        EXPECT_EQ(src.GetChannelLabels().at(1), label) << f.path;
        EXPECT_NE(src.GetVersion(), version) << f.path;
    }
    // Another io by position names no channel of the stream io.
    name.Parse(R"({"name":"Elsewhere"})");
    EXPECT_FALSE(m.sources.Update(R"($.ios[1].outs[1])", name));
    EXPECT_NE(src.GetChannelLabels().at(1), "Elsewhere");
}

TEST_F(Sessions, SourceWithoutChannelsIsNotServed) {
    device_state s;
    s.sources = {{1, "A", "L24", "[0]"}, {2, "Empty", "L24", "[]"}};
    test::syslog_capture logs;
    NMOSResourceSet changed = apply(s);
    // The resource exists, as source("2") can be dereferenced, but it is held back from the
    // reported changes, the lists and the unregistered set until it has a channel.
    EXPECT_EQ(changed.count(&source("2")), 0u);
    EXPECT_EQ(changed.count(&flow("2")), 0u);
    // Applies the same state again to show that the message is logged once and not on every
    // update.
    apply(s);
    EXPECT_EQ(count_of(logs.text(), "NMOS source 2 has no channel"), 1u);
    EXPECT_EQ(count_of(list_of(model.sources), "\"label\":\"Empty\""), 0u);
    EXPECT_EQ(count_of(list_of(model.flows), "\"label\":\"Empty\""), 0u);
    EXPECT_EQ(model.sources.GetUnregisteredResources().count(&source("2")), 0u);
    EXPECT_EQ(model.flows.GetUnregisteredResources().count(&flow("2")), 0u);

    // Channels arrive: served and registered from then on.
    s.sources[1].map = "[4]";
    // Gaining a channel makes the flow count as changed too, although its own name and codec are
    // the same as before.
    changed = apply(s);
    EXPECT_EQ(changed.count(&source("2")), 1u);
    EXPECT_EQ(changed.count(&flow("2")), 1u);
    EXPECT_EQ(count_of(test::nmos::list_of(model.sources), "\"label\":\"Empty\""), 1u);
    EXPECT_EQ(count_of(test::nmos::list_of(model.flows), "\"label\":\"Empty\""), 1u);
}

TEST_F(Sessions, FlowIdsAndDocument) {
    device_state s;
    s.sources = {{7, "Seven", "L24", "[0,1]"}};
    apply(s);
    NMOSFlow& f = flow("7");
    EXPECT_EQ(f.GetNMOSId(), "2180985a-0158-59ac-911b-fb8f7f08e5dc");
    EXPECT_EQ(f.GetSourceId(), "8ad83dc1-4de7-59f2-89eb-1b5e0f5ab4be");
    // The flow's source_id must equal the id of the source with the same key, otherwise the flow
    // would refer to a source that isn't served.
    EXPECT_EQ(f.GetSourceId(), source("7").GetNMOSId());
    const std::string text = document_of(f);
    EXPECT_EQ(member_names(text), (std::vector<std::string>{"description", "id", "version", "label", "tags",
                                                            "device_id", "parents", "source_id", "format",
                                                            "sample_rate", "bit_depth", "media_type"}));
    const std::string tail = "\"label\":\"Seven\",\"tags\":{},\"device_id\":\"" + model.node.GetDeviceId() +
                             "\",\"parents\":[],\"source_id\":\"8ad83dc1-4de7-59f2-89eb-1b5e0f5ab4be\","
                             "\"format\":\"urn:x-nmos:format:audio\",\"sample_rate\":{\"numerator\":48000},"
                             "\"bit_depth\":24,\"media_type\":\"audio/L24\"}";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(f.GetDescription(), "Velmora Ravenna Audio Flow");
}

TEST_F(Sessions, FlowMediaTable) {
    // Codec sequence applied to one flow: media type, bit depth (-1: none), change reported.
    struct row {
        std::string codec;
        std::string media_type;
        int bit_depth;
        bool changed;
    } rows[] = {
        {"L24", "audio/L24", 24, false},  // as created
        {"L16", "audio/L16", 16, true},
        {"L16", "audio/L16", 16, false},
        {"DSD64", "audio/DSD64", -1, true},  // coded audio: no stale L16 left behind
        {"DSD128_32", "audio/DSD128_32", -1, true},
        {"L32", "audio/DSD128_32", -1, false},  // not raw audio we know the depth of: kept
        {"", "audio/DSD128_32", -1, false},
        {"L24", "audio/L24", 24, true},
    };
    device_state s;
    apply(s);
    for (const auto& r : rows) {
        // Starts from the base state each time, so only the codec differs; the flow itself carries
        // its media type from row to row, which makes the order of the rows matter.
        device_state next = s;
        next.sources[0].codec = r.codec;
        const NMOSResourceSet changed = model.flows.Update(json(next.json()));
        EXPECT_EQ(changed.count(&flow("1")), r.changed ? 1u : 0u) << r.codec;
        const std::string text = document_of(flow("1"));
        EXPECT_EQ(flow("1").GetMediaType(), r.media_type) << r.codec;
        // For coded audio the member must be missing altogether, not present with a value of 0.
        if (r.bit_depth < 0)
            EXPECT_EQ(text.find("bit_depth"), std::string::npos) << text;
        else
            EXPECT_NE(text.find("\"bit_depth\":" + std::to_string(r.bit_depth)), std::string::npos) << text;
    }
    // A new flow with an unusable codec has no media type yet.
    EXPECT_TRUE(publish_source("9", test::nmos::session_source_json({9, "N", "L32", "[0]"})));
    EXPECT_EQ(flow("9").GetMediaType(), "");
    EXPECT_EQ(flow("9").GetBitDepth(), 0);
}

TEST_F(Sessions, FlowRenameKeepsCodec) {
    device_state s;
    apply(s);
    device_state renamed = s;
    renamed.sources[0].name = "New name";
    EXPECT_EQ(model.flows.Update(json(renamed.json())).count(&flow("1")), 1u);
    EXPECT_EQ(flow("1").GetLabel(), "New name");
    EXPECT_EQ(flow("1").GetMediaType(), "audio/L24");
}

TEST_F(Sessions, FlowRateFromWholeStates) {
    device_state s;
    s.sources = {{1, "A", "L24", "[0]"}, {2, "B", "L16", "[1]"}};
    apply(s);
    EXPECT_EQ(model.flows.GetSampleRate(), 48000);
    EXPECT_EQ(model.flows.GetStreamIoId(), "Audio Device");

    device_state same = s;
    // The same rate, names and codecs again must not renew any flow.
    EXPECT_TRUE(model.flows.Update(json(same.json())).empty());

    // A rate change renews every flow, also one whose session is not in the state.
    device_state faster = s;
    faster.sample_rate = 96000;
    faster.sources = {s.sources[0]};
    for (auto* f : {&flow("1"), &flow("2")}) f->SetRegistered(true);
    const std::string v2 = flow("2").GetVersion();
    const NMOSResourceSet changed = model.flows.Update(json(faster.json()));
    // Both flows count, although the state lists only session 1: the rate belongs to the
    // collection and is passed on to every flow it holds.
    EXPECT_EQ(changed.size(), 2u);
    for (auto* f : {&flow("1"), &flow("2")}) {
        EXPECT_NE(document_of(*f).find("\"sample_rate\":{\"numerator\":96000}"), std::string::npos);
        EXPECT_FALSE(f->GetRegistered());
    }
    EXPECT_NE(flow("2").GetVersion(), v2);

    // A new session gets a new flow even when nothing else changed.
    device_state more = faster;
    more.sources.push_back({3, "C", "L24", "[2]"});
    const NMOSResourceSet added = model.flows.Update(json(more.json()));
    // ASSERT stops the test here if the set is empty, because the next line dereferences begin().
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ((*added.begin())->GetId(), "3");

    // No "Stream" / "Audio Device" io: rate and io id stay.
    device_state other = more;
    other.io_name = "Something";
    other.io_id = "x";
    // A rate that differs from the stored 96000, so taking it from the wrong io would show up both
    // as a change and in GetSampleRate().
    other.sample_rate = 44100;
    EXPECT_TRUE(model.flows.Update(json(other.json())).empty());
    EXPECT_EQ(model.flows.GetSampleRate(), 96000);
    EXPECT_EQ(model.flows.GetStreamIoId(), "Audio Device");
}

TEST_F(Sessions, FlowRateIoLookup) {
    // The first io named "Stream" or "Audio Device", in array order.
    struct row {
        std::string ios;
        int rate;
    } rows[] = {
        {R"([{"id":"a","name":"Audio Device","configuration":{"sampleRate":44100}}])", 44100},
        {R"([{"id":"s","name":"Stream","configuration":{"sampleRate":88200}}])", 88200},
        {R"([{"id":"o","name":"Other","configuration":{"sampleRate":1}},)"
         R"({"id":"s","name":"Stream","configuration":{"sampleRate":96000}},)"
         R"({"id":"a","name":"Audio Device","configuration":{"sampleRate":48000}}])",
         96000},
        // An io without "name" is reported and passed over.
        {R"([{"id":"n","configuration":{"sampleRate":1}},)"
         R"({"id":"a","name":"Audio Device","configuration":{"sampleRate":44100}}])",
         44100},
    };
    for (const auto& r : rows) {
        // A separate collection per row, so a rate can't be left over from the row before.
        // UpdateSampleRate takes the ios array itself, not a whole state.
        device::NMOS::NMOSFlows flows(model.node);
        flows.UpdateSampleRate(json(r.ios));
        EXPECT_EQ(flows.GetSampleRate(), r.rate) << r.ios;
    }
}

TEST_F(Sessions, FlowRateFromPathUpdates) {
    rapidjson::PoolDocument ios(0x7e44);
    ios.Parse(R"([{"id":"Audio Device","name":"Audio Device","configuration":{"sampleRate":96000}}])");
    EXPECT_FALSE(model.flows.Update("$.ios", ios));  // no whole state seen yet

    device_state s;
    apply(s);
    for (auto& f : model.flows) f->SetRegistered(true);
    // The two refused paths carry the same array that "$.ios" delivers next. Had either been
    // accepted, the rate would already be 96000 and the "$.ios" update would report no change.
    EXPECT_FALSE(model.flows.Update("$.network", ios));
    EXPECT_FALSE(model.flows.Update("$.ios[0].configuration", ios));
    EXPECT_TRUE(model.flows.Update("$.ios", ios));
    EXPECT_FALSE(model.flows.Update("$.ios", ios));
    EXPECT_NE(document_of(flow("1")).find("\"numerator\":96000"), std::string::npos);
    EXPECT_FALSE(flow("1").GetRegistered());
    // Later flows are made with the new rate.
    publish_source("5", test::nmos::session_source_json({5, "Five", "L24", "[0]"}));
    // The publication for session 5 carries no rate of its own that is checked here; the flow is
    // expected to have the 96000 set through the path update.
    EXPECT_EQ(flow("5").GetSampleRate(), 96000);
}

}  // namespace
