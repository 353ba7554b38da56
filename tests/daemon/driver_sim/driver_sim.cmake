# The simulated kernel audio driver: a model library for tests and a program for daemon
# runs (scripts/run, CI). Included by the daemon's tests, and on its own by a build without
# tests, so that scripts/run needs none of the test tool-chain; the program lands in
# tests/daemon/ of the build either way.
add_library(driver_sim STATIC ${CMAKE_CURRENT_LIST_DIR}/driver_model.cpp ${CMAKE_CURRENT_LIST_DIR}/driver_endpoint.cpp)
target_include_directories(driver_sim PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(driver_sim PUBLIC Threads::Threads)
add_executable(tovren-driver-sim ${CMAKE_CURRENT_LIST_DIR}/driver_sim_main.cpp)
target_link_libraries(tovren-driver-sim PRIVATE driver_sim tools)
set_target_properties(tovren-driver-sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/daemon)
