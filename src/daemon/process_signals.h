#pragma once
// The process's two signal handlers.
//
// SIGSEGV: crash_handler writes "Error: signal <n>:" and the stack to standard error and
// ends the process with status 255. It runs on the faulting thread, possibly inside malloc
// or with standard output's lock held, so it uses only write(2), backtrace_symbols_fd and
// _exit; prepare_crash_handler calls backtrace once beforehand, so that the handler loads
// nothing (the first backtrace loads the unwinder, which allocates).
//
// SIGINT: the handler only records the signal and wakes the watch loop's sleep through a
// pipe; the loop then logs, shuts down and ends on the main thread. The signal may land
// on any thread, so the pipe, not the interrupted sleep, is what wakes the main thread.

#include <chrono>

namespace process_signals {

void prepare_crash_handler();
void crash_handler(int sig);
// prepare_crash_handler, then crash_handler for SIGSEGV.
void install_crash_handler();

// Installs the SIGINT handler (again: harmless). false when its wake pipe cannot be made.
bool install_sigint_handler();
// Sleeps for period, or less once SIGINT has been recorded (also when it came before).
void sleep_unless_interrupted(std::chrono::milliseconds period);
// Whether SIGINT has been recorded since the handler was installed.
bool sigint_caught();

}  // namespace process_signals
