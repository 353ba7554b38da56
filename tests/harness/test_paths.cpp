#include "harness/test_paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The linker's bounds of the section the entries land in (weak: a program with none).
extern "C" {
[[gnu::weak]] extern const tovren_test::path_entry __start_tovren_test_paths[];
[[gnu::weak]] extern const tovren_test::path_entry __stop_tovren_test_paths[];
}

namespace tovren_test {

const char* path(const char* name) {
    for (const path_entry* e = __start_tovren_test_paths; e && e != __stop_tovren_test_paths; ++e) {
        if (std::strcmp(e->name, name) == 0) return e->value;
    }
    std::fprintf(stderr, "test path %s: not given to this program by the build\n", name);
    std::abort();
}

}  // namespace tovren_test
