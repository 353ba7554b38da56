#pragma once
// RapidJSON configuration of the whole project, force-included before every C++ source
// (see cmake/tovren.cmake) so that it precedes any RapidJSON header.
//
// A broken RapidJSON precondition is reported (syslog and standard output) and the call
// goes on: the JSON layer never aborts the daemon.

// The guard besides #pragma once: a precompiled header carries this file's text, not its
// name, and the file read again after it must then add nothing.
#if defined(__cplusplus) && !defined(TOVREN_RAPIDJSON_CONFIG)

#define TOVREN_RAPIDJSON_CONFIG 1

namespace rapidjson {
// Defined in tools/json.cpp; writes one JSON error report naming the failed condition.
void AssertionReport(const char* condition, const char* file, int line) noexcept;
}  // namespace rapidjson

#define RAPIDJSON_ASSERT(x) \
    ((x) ? static_cast<void>(0) : ::rapidjson::AssertionReport(#x, __FILE__, __LINE__))

// RapidJSON 1.1.0's internal stack tests for room by adding to its top pointer, which is
// null until the first push; clang's sanitizer stops on that (GCC's does not). The stack
// is read here, once, with that one check off for its functions.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#include <rapidjson/internal/stack.h>
#pragma clang attribute pop
#endif

#endif  // __cplusplus && !TOVREN_RAPIDJSON_CONFIG
