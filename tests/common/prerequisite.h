#pragma once
// Tests that need root (port 80, namespaces, mounts) skip where it is missing, so that a
// developer's run says so; under TOVREN_REQUIRE_NETNS=1 (the CI) a missing prerequisite
// fails the test instead, as netns.sh does for the harness tests.

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace test {

inline bool netns_required() {
    const char* required = std::getenv("TOVREN_REQUIRE_NETNS");
    return required != nullptr && std::strcmp(required, "1") == 0;
}

}  // namespace test

// In a test body or SetUp: unless have holds, skips the test with why, or fails it under
// TOVREN_REQUIRE_NETNS=1.
#define TOVREN_REQUIRE(have, why)                                                   \
    do {                                                                            \
        if (!(have)) {                                                              \
            if (::test::netns_required()) GTEST_FAIL() << (why) << " (TOVREN_REQUIRE_NETNS=1)"; \
            GTEST_SKIP() << (why);                                                  \
        }                                                                           \
    } while (0)
