#pragma once
// The process's signal handlers.
//
// SIGSEGV: crash_handler writes "Error: signal <n>:" and the stack to standard error and,
// as records of the identity "tovren-daemon", to the system log (/dev/log), then ends the
// process with status 255. Under "-d" standard error is /dev/null, so the system log is
// the only trace a crash leaves. The handler runs on the faulting thread, possibly inside
// malloc or with standard output's lock held, so it uses only write(2), sendto(2),
// read(2), backtrace_symbols_fd and _exit. prepare_crash_handler makes everything it
// needs beforehand: the log socket and a pipe that turns the symbolised stack into lines,
// and one backtrace call (the first one loads the unwinder, which allocates).
//
// SIGINT, SIGTERM and SIGHUP: one stop handler only records the signal and wakes the
// watch loop's sleep through a pipe; the loop then logs, shuts down and ends on the main
// thread. A service manager stops with SIGTERM and a closed terminal sends SIGHUP: both
// take the same orderly shut-down as SIGINT, so the driver is told and its streams go.
// install_stop_handlers blocks them on the main thread before any other thread exists, so
// every thread inherits the block: a stop sent to the process waits, pending, until the
// main thread's next wait below, which unblocks them for its duration. The handler thus
// runs only inside that wait (never in another thread's call, never deferred by a
// runtime that postpones handlers landing outside blocking calls); a signal sent while
// the main thread works (a start) is acted on when it next waits, as before. Programs
// spawned get an empty mask (tools/spawn).

#include <chrono>

namespace process_signals {

void prepare_crash_handler();

// fd itself when above 2, else a close-on-exec copy above 2 with fd closed (daemon mode
// points 0-2 at /dev/null, and descriptors kept for the process's life must not sit there);
// -1 for -1, or with errno when no copy could be made.
int above_standard_streams(int fd);
void crash_handler(int sig);
// prepare_crash_handler, then crash_handler for SIGSEGV.
void install_crash_handler();

// Installs the stop handler for SIGINT, SIGTERM and SIGHUP (again: harmless) and blocks
// them on the calling thread; call it on the main thread before any other thread is made.
// false when its wake pipe cannot be made or a handler not installed.
bool install_stop_handlers();
// Sleeps for period, or less once a stop signal has been recorded (also when it came before).
void sleep_unless_stopped(std::chrono::milliseconds period);
// The same, also ended by fd (an eventfd or a pipe, non-blocking) becoming readable: then
// fd is drained and the result is true. fd -1 is sleep_unless_stopped.
bool sleep_unless_stopped_or_woken(std::chrono::milliseconds period, int fd);
// Waits until fd can be read (or has ended); false when a stop signal came first.
bool wait_readable_unless_stopped(int fd);
// The first stop signal recorded since the handlers were installed, 0 for none.
int stop_signal();
// "SIGINT", "SIGTERM" or "SIGHUP"; "signal" for any other number.
const char* stop_signal_name(int sig);

}  // namespace process_signals
