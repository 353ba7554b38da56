# The tests whose subject is the C library's allocator: under the sanitizers their own
# allocator stands in its place, so these also build where the tests are off
# (TOVREN_ALLOCATOR_TESTS, the C library's allocator build of scripts/test).
tovren_gtest(test_tools_memory SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_test.cpp DEPS tools
  LABELS allocator)
