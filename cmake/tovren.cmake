# Project-wide compile settings and helper functions.

add_compile_options(-Wall -Wextra)
add_compile_definitions(BOOST_BIND_GLOBAL_PLACEHOLDERS BOOST_ASIO_NO_DEPRECATED_WARNINGS)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_SOURCE_DIR}/src/tools/rapidjson_config.h>")
# The daemon exports its symbols so that the crash handler's stack names its functions.
# Inline functions (templates, the boost and std instantiations) need no name there, and in
# a release build their entries made most of the table the loader maps and searches.
add_compile_options("$<$<AND:$<CONFIG:Release>,$<COMPILE_LANGUAGE:CXX>>:-fvisibility-inlines-hidden>")

# Sanitizer builds carry -O1 and line tables only: reports keep functions, files and lines,
# while -O2 with full debug info made every translation unit take about twice as long.
# Tests, benchmarks and fuzz drivers are compiled at -O0 there (see CMakeLists.txt).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TOVREN_LINE_TABLES -gline-tables-only)
else()
  set(TOVREN_LINE_TABLES -g1)
endif()

if(TOVREN_SANITIZE OR TOVREN_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -O1 ${TOVREN_LINE_TABLES})
  # GCC 12 reports false uninitialised reads inside library headers under ASan.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TOVREN_TSAN)
  if(TOVREN_SANITIZE OR TOVREN_FUZZ)
    message(FATAL_ERROR "TOVREN_TSAN cannot be combined with TOVREN_SANITIZE or TOVREN_FUZZ")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOVREN_TSAN needs clang (CC=clang CXX=clang++)")
  endif()
  # -O1 keeps stacks readable and the run fast enough; it comes after the build type's -O2.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 ${TOVREN_LINE_TABLES})
  add_link_options(-fsanitize=thread)
endif()

# The fuzzers' coverage: only the modules carry it (tovren_module), so one build can hold the
# fuzzers beside the tests (TOVREN_SANITIZE with TOVREN_FUZZ) without instrumenting the tests.
set(TOVREN_MODULE_OPTIONS "")
if(TOVREN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOVREN_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  set(TOVREN_MODULE_OPTIONS -fsanitize=fuzzer-no-link)
endif()

# tovren_module(<name> SOURCES <files...> DEPS <targets...>)
# One library per module; include paths are relative to src/ ("tools/log.h").
function(tovren_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  tovren_module_code(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# tovren_pch(<target> <header> <file>): the object target <target> compiles <header> into a
# precompiled header through cmake/pch_compile.sh, copied to <file> (a fixed path the users'
# objects depend on) by <target>_file; the caller adds the options and libraries to match.
function(tovren_pch target header file)
  add_library(${target} OBJECT ${header})
  set_source_files_properties(${header} PROPERTIES LANGUAGE CXX)
  set_target_properties(${target} PROPERTIES
    CXX_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/pch_compile.sh)
  add_custom_command(OUTPUT ${file}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:${target}> ${file}
    DEPENDS $<TARGET_OBJECTS:${target}> VERBATIM)
  add_custom_target(${target}_file DEPENDS ${file})
endfunction()

# The modules' precompiled header (clang; TOVREN_MODULE_PCH): one for the code of every
# module, made by tovren_module_pch_setup() before the modules' folders, with the options
# their files are compiled with (under the sanitizers -O1, position-independent, the
# fuzzers' coverage), so not the tests' one (-O0). Its defines are those every module file
# has: the project's and those of tools' dependencies (a file may add its own, never change
# one). Made by the same launcher as the tests' header, for the same reason.
set(TOVREN_MODULE_PCH_FILE ${CMAKE_BINARY_DIR}/tovren_module.pch)
function(tovren_module_pch_setup header)
  if(NOT TOVREN_MODULE_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  tovren_pch(tovren_module_pch ${header} ${TOVREN_MODULE_PCH_FILE})
  target_compile_options(tovren_module_pch PRIVATE ${TOVREN_MODULE_OPTIONS})
  target_link_libraries(tovren_module_pch PRIVATE Boost::thread Boost::system)
endfunction()

# tovren_module_code(<target>): a target of module code is compiled with the fuzzers'
# coverage and the modules' precompiled header (every source it has at the end of its folder
# depends on it).
function(tovren_module_code target)
  target_compile_options(${target} PRIVATE ${TOVREN_MODULE_OPTIONS})
  if(TARGET tovren_module_pch_file)
    add_dependencies(${target} tovren_module_pch_file)
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include-pch ${TOVREN_MODULE_PCH_FILE}>")
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tovren_module_pch_depends [[${target}]])")
  endif()
endfunction()
function(tovren_module_pch_depends target)
  get_target_property(sources ${target} SOURCES)
  set_property(SOURCE ${sources} APPEND PROPERTY OBJECT_DEPENDS ${TOVREN_MODULE_PCH_FILE})
endfunction()

# The tests' precompiled header (clang; TOVREN_TEST_PCH): one for every test program, made in
# tests/harness by tovren_test_pch_setup() and used by tovren_gtest. Its compiler launcher
# (cmake/pch_compile.sh) keeps the checkout's paths out of it, so the compiler cache hits
# across clones; the copy at a fixed path gives the test objects a file to depend on.
set(TOVREN_TEST_PCH_FILE ${CMAKE_BINARY_DIR}/tovren_test.pch)
function(tovren_test_pch_setup header)
  if(NOT TOVREN_TEST_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  tovren_pch(tovren_test_pch ${header} ${TOVREN_TEST_PCH_FILE})
  target_link_libraries(tovren_test_pch PRIVATE GTest::gtest GTest::gmock)
  # Compiled as the test programs' objects are: position-independent for an executable.
  set_target_properties(tovren_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(tovren_test_pch PRIVATE -fPIE)
endfunction()

# tovren_gtest(<name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>] [NO_PCH])
# A GoogleTest executable whose cases CTest discovers one by one. NO_PCH: a program compiled
# with options of its own that the shared precompiled header does not match.
function(tovren_gtest name)
  cmake_parse_arguments(T "NO_PCH" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(TARGET tovren_test_pch_file AND NOT T_NO_PCH)
    add_dependencies(${name} tovren_test_pch_file)
    target_compile_options(${name} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include-pch ${TOVREN_TEST_PCH_FILE}>")
    set_property(SOURCE ${T_SOURCES} APPEND PROPERTY OBJECT_DEPENDS ${TOVREN_TEST_PCH_FILE})
  endif()
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Every case is a process of its own: under AddressSanitizer a position-independent test
  # program spent about a seventh of its start relocating its sanitizer and coverage tables.
  # Linked at a fixed address, the loader has nothing to relocate; the objects and their
  # checks are the same.
  if(TOVREN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  set(props "")
  if(T_LABELS)
    set(props PROPERTIES LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# Network-namespace fixtures (see tests/harness/netns.sh).
set(TOVREN_NETNS ${CMAKE_SOURCE_DIR}/tests/harness/netns.sh)
set(TOVREN_NETNS_STATE ${CMAKE_BINARY_DIR}/netns-state)

# tovren_netns_fixture(<fixture> single|pair|dual): CTest set-up and clean-up of private hosts
# (dual: a two-port device host, see tests/harness/netns.sh).
# Tests that use it: FIXTURES_REQUIRED <fixture>, LABELS netns, and run through
# tovren_netns_test() so that they skip (77) when not root.
function(tovren_netns_fixture fix topology)
  add_test(NAME ${fix}_up COMMAND ${TOVREN_NETNS} up ${fix} ${topology})
  add_test(NAME ${fix}_down COMMAND ${TOVREN_NETNS} down ${fix})
  set_tests_properties(${fix}_up PROPERTIES FIXTURES_SETUP ${fix} LABELS netns SKIP_RETURN_CODE 77
    ENVIRONMENT "TOVREN_NETNS_STATE=${TOVREN_NETNS_STATE}")
  set_tests_properties(${fix}_down PROPERTIES FIXTURES_CLEANUP ${fix} LABELS netns
    ENVIRONMENT "TOVREN_NETNS_STATE=${TOVREN_NETNS_STATE}")
endfunction()

# tovren_netns_test(<name> <fixture> COMMAND <cmd...>): a test run on the build host that
# reaches the private hosts through netns.sh (env TOVREN_NETNS, TOVREN_NETNS_STATE, TOVREN_FIXTURE).
function(tovren_netns_test name fix)
  cmake_parse_arguments(N "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT N_TIMEOUT)
    set(N_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${N_COMMAND})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED ${fix} LABELS netns SKIP_RETURN_CODE 77
    TIMEOUT ${N_TIMEOUT}
    ENVIRONMENT "TOVREN_NETNS=${TOVREN_NETNS};TOVREN_NETNS_STATE=${TOVREN_NETNS_STATE};TOVREN_FIXTURE=${fix}")
endfunction()

# tovren_test_paths(<target> PRIVATE|PUBLIC NAME value...): absolute paths (scripts, programs,
# folders; generator expressions allowed) that the target's code reads as the macro NAME, a
# const char*. They go into one small generated unit (tests/harness/test_paths.h says why);
# PUBLIC hands the macros and the unit on to the target's users.
function(tovren_test_paths target scope)
  if(NOT TARGET tovren_test_paths)  # the lookup, for tests and benches alike
    add_library(tovren_test_paths STATIC ${CMAKE_SOURCE_DIR}/tests/harness/test_paths.cpp)
    target_include_directories(tovren_test_paths PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  endif()
  set(entries "")
  set(defs "")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name value)
    string(APPEND entries "TOVREN_TEST_PATH(${name}, \"${value}\")\n")
    list(APPEND defs "${name}=::tovren_test::path(\"${name}\")")
  endwhile()
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_test_paths.cpp)
  file(GENERATE OUTPUT ${unit}
    CONTENT "#include \"${CMAKE_SOURCE_DIR}/tests/harness/test_paths.h\"\n${entries}")
  # A library's users link the unit: nothing refers to it, so from an archive it would be dropped.
  get_target_property(type ${target} TYPE)
  if(scope STREQUAL "PUBLIC" OR type STREQUAL "STATIC_LIBRARY")
    target_sources(${target} INTERFACE ${unit})
  else()
    target_sources(${target} PRIVATE ${unit})
  endif()
  target_compile_definitions(${target} ${scope} ${defs})
  target_compile_options(${target} ${scope} "SHELL:-include ${CMAKE_SOURCE_DIR}/tests/harness/test_paths.h")
  target_link_libraries(${target} ${scope} tovren_test_paths)
endfunction()

# tovren_test_costs(<test> <seconds> ...): the longest tests carry their seconds on two cores,
# so CTest starts them first in a fresh build (it has no timings of its own yet) and none is
# left running alone at the end. Called in the folder that adds the tests.
function(tovren_test_costs)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args test cost)
    if(TEST ${test})
      set_tests_properties(${test} PROPERTIES COST ${cost})
    endif()
  endwhile()
endfunction()
