#pragma once
// Checks NMOS documents against the AMWA IS-04 schemas with an independent validator
// (/usr/bin/python3, python3-jsonschema, Draft 4, format checking). The schema folder is
// fixed at configure time; a missing folder or checker is a failure, never a skip.

#include <map>
#include <string>
#include <vector>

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

// The IS-04 schema folder this build was configured with.
std::string schema_folder();
// The IS-05 (Connection API) schema folder, for validate(cases, folder).
std::string is05_schema_folder();

schema_run validate(const std::vector<schema_case>& cases);
// The same against another schema folder (later API versions, or a check of the checker).
schema_run validate(const std::vector<schema_case>& cases, const std::string& folder);

}  // namespace nmos
}  // namespace test
