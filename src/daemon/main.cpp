// tovren-daemon: the process.
//
//   tovren-daemon          watch the network interface in the foreground
//   tovren-daemon -d       the same, detached (syslog identity "tovren-daemon")
//   tovren-daemon -debug   start the system once, stop it when Enter is pressed
//   tovren-daemon -h       the usage (also --help), status 0
//
// Any other command line prints the usage to standard error and ends with status 2,
// before anything is touched. The watch starts the daemon object when its interface comes
// up with an address, stops it when the interface goes down or loses its address, and
// restarts it when the address changes or the driver comes back after it was gone.
// SIGINT, SIGTERM and SIGHUP stop it, at any moment from before the driver is first
// reached to the end of the shut-down, and end the process with status 0.
//
// Status 255 before anything starts: another process holds the same driver, or the
// start-up file found is unusable (a value that does not read, no interface_name); and
// when the first start fails. Once a start has succeeded the process never ends on its
// own: a later start that fails (the driver went again while the daemon started) is
// logged, undone, and tried again after a growing, bounded wait until the driver answers.

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "Ravenna/device/bridge_interface.h"
#include "daemon/ALSA_daemon.h"
#include "daemon/driver_hold.h"
#include "daemon/network_watch.h"
#include "daemon/process_signals.h"
#include "daemon/startup_file.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/memory.h"

namespace {

std::shared_ptr<ALSA_daemon> _daemon;
std::string interfaceName;
int keep_going_ = 1;
network_watch::state watch_state;

constexpr char usage_text[] =
    "usage: tovren-daemon [-d | -debug | -h]\n"
    "  (none)   watch the network interface of the start-up file in the foreground\n"
    "  -d       the same, detached from the terminal (log to syslog)\n"
    "  -debug   start once, stop when Enter is pressed\n"
    "  -h, --help  this text\n";

enum class run_mode { watch, detached, debug };

// Read before anything else: a mistyped argument must not start a daemon on a driver.
run_mode mode_of(int argc, char** argv) {
    if (argc == 1) return run_mode::watch;
    if (argc == 2) {
        const std::string_view arg = argv[1];
        if (arg == "-d") return run_mode::detached;
        if (arg == "-debug") return run_mode::debug;
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, stdout);
            std::exit(0);
        }
    }
    std::fputs(usage_text, stderr);
    std::exit(2);
}

// After a failed start the listener, watchdog, IPC and I/O threads of the half-started
// object still run: destructors would pull their objects away from under them. Leave at
// once with the log flushed instead.
[[noreturn]] void exit_after_failed_init() {
    RV_LOG(3, "daemon init error!\n");
    std::fflush(nullptr);
    driver_hold::release();
    ::_exit(255);
}

// Only interface_name is used here, but the whole file is checked: the daemon object
// reads it again at each start, and a file it cannot use must stop the process now, with
// its reason, not leave it watching for ever.
void read_interface_name() {
    daemon_startup_settings settings;
    if (!read_startup_file(settings, default_startup_file_paths(), startup_notes::problems_only)) {
        RV_LOG(4, "config file not found!\n");
        return;
    }
    if (!startup_settings_usable(settings)) {
        std::fflush(nullptr);
        driver_hold::release();
        std::exit(255);
    }
    interfaceName = settings.interface_name;
}

int g_hold_fd = -1;

// Before anything reaches the driver (see driver_hold.h); kept until the end.
void hold_the_driver() {
    const std::string name = driver_hold::name();
    std::string why;
    const std::string folder = driver_hold::folder(why);
    driver_hold::holder who;
    if (!folder.empty()) g_hold_fd = driver_hold::take(folder, name, who, why);
    if (g_hold_fd >= 0) return;
    if (folder.empty() || errno != EWOULDBLOCK)
        RV_LOG(3, "the hold on the driver (%s) could not be taken: %s: not started\n", name.c_str(), why.c_str());
    else if (who.pid == 0)
        RV_LOG(3, "the driver is held by another process (%s/%s, no process id in it): not started\n",
               folder.c_str(), name.c_str());
    else if (who.is_daemon)
        RV_LOG(3, "another tovren-daemon already runs on this driver (pid %d, %s/%s): not started\n", int(who.pid),
               folder.c_str(), name.c_str());
    else
        RV_LOG(3, "the driver is held by process %d, not a tovren-daemon (%s/%s): not started\n", int(who.pid),
               folder.c_str(), name.c_str());
    std::fflush(nullptr);
    std::exit(255);
}

// Stops the daemon object for a stop signal; true when one was recorded.
bool stop_requested() {
    const int sig = process_signals::stop_signal();
    if (sig == 0) return false;
    RV_LOG(5, "%s caught\n", process_signals::stop_signal_name(sig));
    _daemon->destroy();
    keep_going_ = 0;
    return true;
}

// Main thread only: a start has succeeded; a failed later start waits for its next try.
bool started_once = false;
bool start_pending = false;
std::chrono::milliseconds start_retry_wait{0};
std::chrono::steady_clock::time_point next_start_try;

void start_daemon() {
    if (_daemon->init()) {
        started_once = true;
        start_pending = false;
        start_retry_wait = std::chrono::milliseconds(0);
        return;
    }
    if (!started_once) exit_after_failed_init();
    namespace lim = tools::limits;
    start_retry_wait = start_retry_wait.count() == 0 ? lim::daemon_restart_retry_first
                                                      : std::min(start_retry_wait * 2, lim::daemon_restart_retry_max);
    RV_LOG(3, "daemon init error! the daemon waits for the driver and starts again in %lld ms\n",
           static_cast<long long>(start_retry_wait.count()));
    // The half-made start goes, as at any loss of the driver: nothing of it keeps running.
    _daemon->destroy();
    start_pending = true;
    next_start_try = std::chrono::steady_clock::now() + start_retry_wait;
}

void stop_daemon() {
    start_pending = false;
    _daemon->destroy();
}

// Until the next round of the watch, or a driver's return: a driver that comes back (its
// answer, its socket, its greeting) restarts the device at once, not at the next round.
// Nothing is polled while the driver is there: the link wakes this thread when it notices
// a loss or a return (the device's tick looks at the driver every 2 s). Only while the
// driver is lost is its socket looked for, often. True when a stop signal came.
bool wait_for_next_round() {
    namespace lim = tools::limits;
    const auto round_end = std::chrono::steady_clock::now() + lim::network_watch_period;
    for (;;) {
        if (stop_requested()) return true;
        if (watch_state.wasUp_ && _daemon->driverReturnPending()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= round_end) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(round_end - now);
        const bool lost = watch_state.wasUp_ && _daemon->driverLost();
        if (lost) left = std::min(left, lim::driver_return_probe_period);
        process_signals::sleep_unless_stopped_or_woken(left, _daemon->ownerWakeFd());
        if (watch_state.wasUp_ && _daemon->driverLost()) _daemon->checkDriverSocket();
    }
}

int runningLoop() {
    while (keep_going_ != 0) {
        // A signal that came while nothing ran (or during a start) is acted on before the
        // next start: nothing more reaches the driver than the shut-down.
        if (stop_requested()) break;
        switch (network_watch::checkNetwork(interfaceName, watch_state)) {
        case network_watch::became_up:
            start_daemon();
            break;
        case network_watch::became_down:
            stop_daemon();
            break;
        case network_watch::address_changed:
            stop_daemon();
            start_daemon();
            break;
        case network_watch::unchanged:
            break;
        case network_watch::probe_failed:
            RV_LOG(3, "daemon network error!\n");
            break;
        }
        if (wait_for_next_round()) break;
        if (stop_requested()) break;
        if (_daemon->take_driver_return() && watch_state.wasUp_) {
            // A driver that went and came back has lost the streams, rate and sizes the
            // start gave it: the start runs again, as after the link went down and up. What
            // the network's peers hold of the device (the NMOS registry's registrations)
            // goes over to the new one instead of being withdrawn and made again.
            {
                device::bridge_rebuild_scope rebuild;
                stop_daemon();
            }
            start_daemon();
        } else if (start_pending && watch_state.wasUp_ && std::chrono::steady_clock::now() >= next_start_try) {
            start_daemon();
        }
    }
    return 0;
}

// The process ends through exit: the daemon object goes first, while everything it
// refers to still exists.
[[noreturn]] void end_process(int status) {
    _daemon.reset();
    driver_hold::release();
    std::exit(status);
}

[[noreturn]] void daemonize() {
    const pid_t pid = ::fork();
    if (pid < 0) std::exit(1);
    if (pid > 0) {
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::umask(0);
    ::openlog("tovren-daemon", LOG_PID | LOG_NOWAIT, LOG_USER);
    driver_hold::note_holder(g_hold_fd);  // the child holds it now
    if (::setsid() < 0) {
        RV_LOG(3, "Could not generate session ID for child process\n");
        std::exit(1);
    }
    if (::chdir("/") < 0) {
        RV_LOG(3, "Could not change working directory to /\n");
        std::exit(1);
    }
    // Standard input, output and error on /dev/null: left closed, the next descriptors
    // opened (netlink sockets first) would be 0 to 2, and every log record and printf
    // would land in a socket, a FIFO or the configuration file.
    std::fflush(nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) {
        if (null_fd >= 0 && null_fd != fd) ::dup2(null_fd, fd);
    }
    if (null_fd > 2) ::close(null_fd);
    if (null_fd < 0) {
        ::close(0);
        ::close(1);
        ::close(2);
    }
    _daemon = ALSA_daemon::create();
    runningLoop();
    _daemon.reset();
    driver_hold::release();
    ::closelog();
    std::exit(0);
}

[[noreturn]] void debug_run() {
    auto debug_daemon = ALSA_daemon::create();
    if (process_signals::stop_signal() == 0) {
        if (!debug_daemon->init()) exit_after_failed_init();
        RV_LOG(5, "press enter to stop...\n");
        if (process_signals::wait_readable_unless_stopped(STDIN_FILENO)) std::getchar();
    }
    if (const int sig = process_signals::stop_signal()) RV_LOG(5, "%s caught\n", process_signals::stop_signal_name(sig));
    debug_daemon->destroy();
    debug_daemon.reset();
    driver_hold::release();
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const run_mode mode = mode_of(argc, argv);
    tools::memory::configure_allocator();
    process_signals::install_crash_handler();
    // Standard output piped to a reader that has gone (a pager or tee ended by the same
    // Ctrl-C): its records are lost, but the process must not end there, in mid-shut-down.
    // Spawned programs get the default action back.
    ::signal(SIGPIPE, SIG_IGN);
    // Before anything reaches the driver: a stop signal from here on ends with the
    // shut-down, never by the default action between the driver's start and its stop.
    if (!process_signals::install_stop_handlers()) RV_LOG(3, "stop signal handlers not installed\n");
    hold_the_driver();
    interfaceName = "eth0";
    read_interface_name();

    if (mode == run_mode::detached) daemonize();
    if (mode == run_mode::debug) debug_run();

    _daemon = ALSA_daemon::create();
    runningLoop();
    end_process(0);
}
