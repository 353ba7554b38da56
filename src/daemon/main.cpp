// tovren-daemon: the process.
//
//   tovren-daemon          watch the network interface in the foreground
//   tovren-daemon -d       the same, detached (syslog identity "tovren-daemon")
//   tovren-daemon -debug   start the system once, stop it when Enter is pressed
//
// Any other command line runs the watch in the foreground. The watch starts the daemon
// object when its interface comes up with an address, stops it when the interface goes
// down or loses its address, and restarts it when the address changes or the driver comes
// back after it was gone. SIGINT, SIGTERM and SIGHUP, honoured after the first successful
// start, stop it and end the process with status 0.
//
// Status 255 before anything starts: another daemon holds the same driver, or the start-up
// file found is unusable (a value that does not read, no interface_name).

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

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

// After a failed start the listener, watchdog, IPC and I/O threads of the half-started
// object still run: destructors would pull their objects away from under them. Leave at
// once with the log flushed instead.
[[noreturn]] void exit_after_failed_init() {
    RV_LOG(3, "daemon init error!\n");
    std::fflush(nullptr);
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
        std::exit(255);
    }
    interfaceName = settings.interface_name;
}

// Before anything reaches the driver or a file (see driver_hold.h); kept until the end.
void hold_the_driver() {
    const std::string name = driver_hold::name();
    if (driver_hold::take(name) >= 0) return;
    if (errno == EADDRINUSE)
        RV_LOG(3, "another tovren-daemon already runs on this driver (%s): not started\n", name.c_str());
    else
        RV_LOG(3, "the hold on the driver (%s) could not be taken: %s\n", name.c_str(), std::strerror(errno));
    std::fflush(nullptr);
    std::exit(255);
}

void start_daemon() {
    if (!_daemon->init()) exit_after_failed_init();
    if (!process_signals::install_stop_handlers()) RV_LOG(3, "stop signal handlers not installed\n");
}

int runningLoop() {
    while (keep_going_ != 0) {
        switch (network_watch::checkNetwork(interfaceName, watch_state)) {
        case network_watch::became_up:
            start_daemon();
            break;
        case network_watch::became_down:
            _daemon->destroy();
            break;
        case network_watch::address_changed:
            _daemon->destroy();
            start_daemon();
            break;
        case network_watch::unchanged:
            break;
        case network_watch::probe_failed:
            RV_LOG(3, "daemon network error!\n");
            break;
        }
        process_signals::sleep_unless_stopped(tools::limits::network_watch_period);
        if (const int sig = process_signals::stop_signal()) {
            RV_LOG(5, "%s caught\n", process_signals::stop_signal_name(sig));
            _daemon->destroy();
            keep_going_ = 0;
        } else if (_daemon->takeDriverReturn() && watch_state.wasUp_) {
            // A driver that went and came back has lost the streams, rate and sizes the
            // start gave it: the start runs again, as after the link went down and up.
            _daemon->destroy();
            start_daemon();
        }
    }
    return 0;
}

// The process ends through exit: the daemon object goes first, while everything it
// refers to still exists.
[[noreturn]] void end_process(int status) {
    _daemon.reset();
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
    ::closelog();
    std::exit(0);
}

[[noreturn]] void debug_run() {
    auto debug_daemon = ALSA_daemon::create();
    if (!debug_daemon->init()) exit_after_failed_init();
    RV_LOG(5, "press enter to stop...\n");
    std::getchar();
    debug_daemon->destroy();
    debug_daemon.reset();
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    tools::memory::configure_allocator();
    process_signals::install_crash_handler();
    // Standard output piped to a reader that has gone (a pager or tee ended by the same
    // Ctrl-C): its records are lost, but the process must not end there, in mid-shut-down.
    // Spawned programs get the default action back.
    ::signal(SIGPIPE, SIG_IGN);
    hold_the_driver();
    interfaceName = "eth0";
    read_interface_name();

    if (argc == 2 && std::strcmp(argv[1], "-d") == 0) daemonize();
    if (argc == 2 && std::strcmp(argv[1], "-debug") == 0) debug_run();

    _daemon = ALSA_daemon::create();
    runningLoop();
    end_process(0);
}
