// Every document the node serves, from a table of device states, against the AMWA IS-04
// schemas through an independent validator.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "Ravenna/device/NMOS/support/fixtures.h"
#include "Ravenna/device/NMOS/support/schema_validator.h"

namespace {

using test::nmos::device_state;
using test::nmos::document_of;
using test::nmos::list_of;
using test::nmos::node_model;
using test::nmos::schema_case;

// Turns each device state of a table into a node model, writes out the resources the model serves,
// singly and as lists, and hands them as named cases to the schema checker. The checker answers on
// two levels: a flag with an error text says whether the check ran at all, and a verdict per case
// name says how a document fared, so the tests look at the flag first. The remaining tests pin how
// an absent schema folder is reported, by the macro and by the checker, and that spoiled documents
// are refused.
struct row {
    std::string what;
    // Given to both the node model and the device state, so that the two agree on the count.
    unsigned interfaces;
    int rate;
    std::vector<test::nmos::session_source> sources;
    std::string name;
};

// The first text of a row becomes the prefix of its case names and has to differ from row to row:
// verdicts are looked up by case name.
std::vector<row> rows() {
    return {
        {"one endpoint 48k L24", 1, 48000, {{1, "Source 1", "L24", "[0,1]"}}, "Studio 1"},
        {"two endpoints 96k L16", 2, 96000, {{1, "A", "L16", "[0,1,2,3]"}, {2, "B", "L24", "[4,5]"}}, "Studio 2"},
        {"utf8 names", 2, 48000, {{3, "Bühne \xe2\x99\xaa", "L24", "[7,9]"}}, "Régie Zürich \xe6\x97\xa5\xe6\x9c\xac"},
        {"DSD at 352800", 1, 352800, {{4, "DSD", "DSD64", "[0,1]"}, {5, "DSD128", "DSD128_32", "[2,3]"}}, "Studio 3"},
        {"no sources", 1, 44100, {}, "Empty"},
    };
}

TEST(NMOSSchemas, FolderIsPresent) {
    TOVREN_REQUIRE_NMOS_SCHEMAS(test::nmos::schema_folder());
    struct stat st {};
    // Looks for one concrete schema file. A folder that exists but lacks node.json gets past the
    // macro above and fails here.
    ASSERT_EQ(stat((test::nmos::schema_folder() + "/node.json").c_str(), &st), 0)
        << "IS-04 schemas not found in " << test::nmos::schema_folder();
}

// In googletest a skip or a fatal failure returns from the function it stands in. Kept in a
// function of its own, it ends this call and leaves the calling test running.
void require_schemas_in(const std::string& folder) { TOVREN_REQUIRE_NMOS_SCHEMAS(folder); }

// A test that needs a missing schema folder reports a skip naming it; where the schemas are
// required (the CI) it fails instead, naming it too.
TEST(NMOSSchemas, AMissingFolderIsASkipNamingIt) {
    struct requirement_case {
        const char* required;  // TOVREN_REQUIRE_SCHEMAS, nullptr: unset
        testing::TestPartResult::Type reported;
    };
    const std::string folder = test::nmos::schema_folder() + "/absent";
    const char* before = std::getenv("TOVREN_REQUIRE_SCHEMAS");
    // Copied before the loop, because setenv and unsetenv may invalidate the pointer getenv
    // returned. After the loop that pointer only tells whether the variable was set.
    const std::string kept = before ? before : "";
    for (const requirement_case& c : {requirement_case{nullptr, testing::TestPartResult::kSkip},
                                      requirement_case{"0", testing::TestPartResult::kSkip},
                                      requirement_case{"1", testing::TestPartResult::kFatalFailure}}) {
        if (c.required) ::setenv("TOVREN_REQUIRE_SCHEMAS", c.required, 1); else ::unsetenv("TOVREN_REQUIRE_SCHEMAS");
        testing::TestPartResultArray results;
        {
            // While this reporter lives, results reported on this thread land in the array and not
            // in the running test. The block ends its life before the assertions below, which
            // would otherwise be captured too.
            testing::ScopedFakeTestPartResultReporter reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            require_schemas_in(folder);
            require_schemas_in("/");  // a folder that is there: nothing reported
        }
        // Exactly one result covers both calls: the absent folder was reported once, and "/" not
        // at all.
        ASSERT_EQ(results.size(), 1) << (c.required ? c.required : "unset");
        EXPECT_EQ(results.GetTestPartResult(0).type(), c.reported) << (c.required ? c.required : "unset");
        EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("no folder " + folder), std::string::npos)
            << results.GetTestPartResult(0).message();
    }
    if (before) ::setenv("TOVREN_REQUIRE_SCHEMAS", kept.c_str(), 1); else ::unsetenv("TOVREN_REQUIRE_SCHEMAS");
}

// A folder without the schemas is the checker's failure, never a pass or a skip.
TEST(NMOSSchemas, MissingFolderFails) {
    // Calls the checker without the macro, so that the absent folder really reaches it.
    const auto run = test::nmos::validate({{"x", "node.json", "{}"}}, test::nmos::schema_folder() + "/absent");
    EXPECT_FALSE(run.ran);
    EXPECT_NE(run.error.find("schema folder missing"), std::string::npos) << run.error;
}

// Collects the cases of all rows, validates them in one call, then walks the cases and not the
// verdicts, so that a case the checker left out fails as well.
TEST(NMOSSchemas, EveryDocumentValidates) {
    TOVREN_REQUIRE_NMOS_SCHEMAS(test::nmos::schema_folder());
    std::vector<schema_case> cases;
    for (const auto& r : rows()) {
        node_model model(r.interfaces);
        device_state s;
        s.interfaces = r.interfaces;
        s.sample_rate = r.rate;
        s.sources = r.sources;
        s.name = r.name;
        rapidjson::PoolDocument doc(0x7e50);
        model.apply(test::nmos::parse(doc, s.json()));
        // A model that lost a source would serve fewer documents that could all be valid, so the
        // count is checked first.
        ASSERT_EQ(model.sources.size(), r.sources.size());

        const std::string node = document_of(model.node);
        cases.push_back({r.what + " node", "node.json", node});
        cases.push_back({r.what + " nodes", "nodes.json", "[" + node + "]"});
        cases.push_back({r.what + " device", "device.json", document_of(model.device())});
        cases.push_back({r.what + " devices", "devices.json", list_of(model.devices)});
        // The id keeps the cases of one row apart, as a row may have two sources.
        for (const auto& src : model.sources)
            cases.push_back({r.what + " source " + src->GetId(), "source.json", document_of(*src)});
        cases.push_back({r.what + " sources", "sources.json", list_of(model.sources)});
        for (const auto& f : model.flows) cases.push_back({r.what + " flow " + f->GetId(), "flow.json", document_of(*f)});
        cases.push_back({r.what + " flows", "flows.json", list_of(model.flows)});
    }
    const auto run = test::nmos::validate(cases);
    ASSERT_TRUE(run.ran) << run.error;
    for (const auto& c : cases) {
        auto it = run.verdicts.find(c.name);
        ASSERT_NE(it, run.verdicts.end()) << c.name;
        EXPECT_EQ(it->second, "ok") << c.name << "\n" << c.document;
    }
}

// Puts one flow through two schemas: a DSD64 source has to satisfy the coded audio schema and fail
// the raw one.
TEST(NMOSSchemas, DsdFlowIsCodedAudio) {
    TOVREN_REQUIRE_NMOS_SCHEMAS(test::nmos::schema_folder());
    node_model model(1);
    device_state s;
    s.sample_rate = 352800;
    s.sources = {{4, "DSD", "DSD64", "[0,1]"}};
    rapidjson::PoolDocument doc(0x7e51);
    model.apply(test::nmos::parse(doc, s.json()));
    const std::string flow = document_of(**model.flows.begin());
    const auto run = test::nmos::validate({{"coded", "flow_audio_coded.json", flow}, {"raw", "flow_audio_raw.json", flow}});
    ASSERT_TRUE(run.ran) << run.error;
    EXPECT_EQ(run.verdicts.at("coded"), "ok") << flow;
    EXPECT_NE(run.verdicts.at("raw"), "ok") << flow;
}

// The checker refuses what it must, so its "ok" means something: a bad id, a bad version,
// an empty media type, a non-URI href (format checking on), a source without channels.
TEST(NMOSSchemas, CheckerRefusesBrokenDocuments) {
    TOVREN_REQUIRE_NMOS_SCHEMAS(test::nmos::schema_folder());
    node_model model(1);
    device_state s;
    rapidjson::PoolDocument doc(0x7e52);
    model.apply(test::nmos::parse(doc, s.json()));
    const std::string node = document_of(model.node);
    const std::string flow = document_of(**model.flows.begin());
    const std::string source = document_of(**model.sources.begin());
    // Reports a failure when the text to spoil is not found: the document would stay valid and the
    // case would wrongly blame the checker.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const auto p = text.find(from);
        EXPECT_NE(p, std::string::npos) << from;
        return p == std::string::npos ? text : text.replace(p, from.size(), to);
    };
    // Each case spoils one thing. The version case puts "1:" in front of the existing text, so
    // "10:20" would become the three-piece "1:10:20". The last case cuts the source at its
    // channels and closes it with an empty list.
    const std::vector<schema_case> cases = {
        {"upper-case id", "node.json", replaced(node, model.node.GetNMOSId(), "5544B9E7-C6B2-537E-886A-662E77D677E0")},
        {"version with three pieces", "node.json", replaced(node, "\"version\":\"", "\"version\":\"1:")},
        {"href not a URI", "node.json", replaced(node, "\"href\":\"http://192.168.1.10:1936\"", "\"href\":\"http://exa mple:1\"")},
        {"empty media type", "flow.json", replaced(flow, "\"media_type\":\"audio/L24\"", "\"media_type\":\"\"")},
        {"no channels", "source.json",
         source.substr(0, source.find("\"channels\":[")) + "\"channels\":[],\"format\":\"urn:x-nmos:format:audio\"}"},
    };
    const auto run = test::nmos::validate(cases);
    ASSERT_TRUE(run.ran) << run.error;
    for (const auto& c : cases) EXPECT_NE(run.verdicts.at(c.name), "ok") << c.name << "\n" << c.document;
}

}  // namespace
