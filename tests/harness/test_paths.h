#pragma once
// Absolute paths (scripts, programs, folders) the build hands a test program. They reach it
// through one generated unit per program (tovren_test_paths in cmake/tovren.cmake), not as
// compile definitions: a checkout's folder on every compile line would key the compiler cache
// to that folder, so a clone anywhere else would rebuild everything.
// Each name is a macro the build defines as a call of path(): a const char* at run time.

namespace tovren_test {

struct path_entry {
    const char* name;
    const char* value;
};

// The value the build gave name; a name it did not give ends the program, naming it.
const char* path(const char* name);

}  // namespace tovren_test

// One entry of the generated unit. Entries of every unit linked into the program land in one
// section, so the lookup needs no start-up order (a test may read a path in a static's
// initialiser).
#define TOVREN_TEST_PATH(name, value)                                                      \
    [[gnu::used, gnu::section("tovren_test_paths")]] static const ::tovren_test::path_entry \
        tovren_test_path_##name{#name, value};
