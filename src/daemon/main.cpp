// tovren-daemon: the process.
//
//   tovren-daemon          watch the network interface in the foreground
//   tovren-daemon -d       the same, detached (syslog identity "tovren-daemon")
//   tovren-daemon -debug   start the system once, stop it when Enter is pressed
//
// Any other command line runs the watch in the foreground. The watch starts the daemon
// object when its interface comes up with an address, stops it when the interface goes
// down or loses its address, and restarts it when the address changes. SIGINT, honoured
// after the first successful start, stops it and ends the process with status 0.

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "daemon/ALSA_daemon.h"
#include "daemon/network_watch.h"
#include "daemon/process_signals.h"
#include "tools/limits.h"
#include "tools/log.h"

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

// Only interface_name is used here; the daemon object reads the whole file at each start.
// Each entry is "key=value"; the value is the first word of the rest of its own line, so
// an empty value never takes the next line's entry.
void read_interface_name() {
    std::ifstream in("velmora_ravenna_daemon.conf");
    if (!in.is_open()) in.open("/etc/velmora_ravenna_daemon.conf");
    if (!in.is_open()) {
        RV_LOG(4, "config file not found!\n");
        return;
    }
    std::string key, rest;
    while (std::getline(in, key, '=') && std::getline(in, rest)) {
        key.erase(0, key.find_first_not_of("\n\r\t"));
        std::istringstream words(rest);
        std::string value;
        words >> value;
        if (key == "interface_name") interfaceName = value;
    }
}

void start_daemon() {
    if (!_daemon->init()) exit_after_failed_init();
    if (!process_signals::install_sigint_handler()) RV_LOG(3, "SIGINT handler not installed\n");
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
        process_signals::sleep_unless_interrupted(tools::limits::network_watch_period);
        if (process_signals::sigint_caught()) {
            RV_LOG(5, "SIGINT caught\n");
            _daemon->destroy();
            keep_going_ = 0;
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
    process_signals::install_crash_handler();
    // Standard output piped to a reader that has gone (a pager or tee ended by the same
    // Ctrl-C): its records are lost, but the process must not end there, in mid-shut-down.
    // Spawned programs get the default action back.
    ::signal(SIGPIPE, SIG_IGN);
    interfaceName = "eth0";
    read_interface_name();

    if (argc == 2 && std::strcmp(argv[1], "-d") == 0) daemonize();
    if (argc == 2 && std::strcmp(argv[1], "-debug") == 0) debug_run();

    _daemon = ALSA_daemon::create();
    runningLoop();
    end_process(0);
}
