#pragma once
// Runs a program without a shell and waits for it. The child starts with no descriptor
// beyond 0, 1 and 2 (a listening socket must never outlive the daemon in a child), every
// signal at its default and none blocked; the caller's signal handling is untouched while
// it waits (unlike system(), which ignores SIGINT and SIGQUIT in the whole process).

#include <string>
#include <vector>

namespace tools {

// argv[0] is searched on PATH. The result is the child's exit code, 128 + the signal that
// ended it, or -1 when it could not be started (argv empty, no such program, no process).
int spawn_and_wait(const std::vector<std::string>& argv, bool stdout_to_null = false);

}  // namespace tools
