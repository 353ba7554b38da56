#pragma once
// Checks NMOS documents against the AMWA IS-04 schemas with an independent validator
// (/usr/bin/python3, python3-jsonschema, Draft 4, format checking). The schema folders are
// fixed at configure time and stay outside the repository: a test that needs a missing
// one says so with TOVREN_REQUIRE_NMOS_SCHEMAS; a missing checker is a failure.

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test {
namespace nmos {

struct schema_case {
    std::string name;      // unique within one run
    std::string schema;    // file name in the schema folder, e.g. "node.json"
    std::string document;  // compact JSON text
};

struct schema_run {
    bool ran = false;    // false: the checker could not run (see error)
    std::string error;   // the checker's own failure, with its output
    std::map<std::string, std::string> verdicts;  // case name -> "ok" or the reasons
};

// The IS-04 schema folder this build was configured with, or TOVREN_NMOS_SCHEMAS.
std::string schema_folder();
// The IS-05 (Connection API) schema folder, for validate(cases, folder), or
// TOVREN_NMOS_IS05_SCHEMAS.
std::string is05_schema_folder();

// Whether folder is a directory (the schemas are files in it).
bool schemas_present(const std::string& folder);
// Where the schemas must be there (TOVREN_REQUIRE_SCHEMAS=1: the CI has them).
inline bool schemas_required() {
    const char* required = std::getenv("TOVREN_REQUIRE_SCHEMAS");
    return required != nullptr && std::strcmp(required, "1") == 0;
}

schema_run validate(const std::vector<schema_case>& cases);
// The same against another schema folder (later API versions, or a check of the checker).
schema_run validate(const std::vector<schema_case>& cases, const std::string& folder);

}  // namespace nmos
}  // namespace test

// In a test body, SetUp or a void helper: without the schema folder, skips the test naming
// the folder (the checks made before stand), or fails it where the schemas are required.
#define TOVREN_REQUIRE_NMOS_SCHEMAS(folder)                                                            \
    do {                                                                                               \
        const std::string tovren_schema_folder_ = (folder);                                            \
        if (!::test::nmos::schemas_present(tovren_schema_folder_)) {                                   \
            if (::test::nmos::schemas_required())                                                      \
                GTEST_FAIL() << "NMOS schemas missing: no folder " << tovren_schema_folder_            \
                             << " (TOVREN_REQUIRE_SCHEMAS=1)";                                         \
            GTEST_SKIP() << "NMOS schemas missing: no folder " << tovren_schema_folder_                \
                         << " (README, \"What it needs\")";                                             \
        }                                                                                              \
    } while (0)
