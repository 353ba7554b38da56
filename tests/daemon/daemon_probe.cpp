// daemon_probe: a daemon object for tests driven from outside the process.
//
//   daemon_probe [--startup <file>] [--serve]
//
// Reads the start-up file when given, then prints its identity, one "probe:key=value" line
// each: host, device, serial, paired. With --serve it also opens the driver link (TOVREN_DRIVER names the
// simulator), prints "serving" and answers the driver's requests until a line or the end
// arrives on standard input; the exit code is then 0, or 2 when the link did not open.

#include <cstdio>
#include <iostream>
#include <string>

#include "daemon/ALSA_daemon.h"

int main(int argc, char** argv) {
    std::string startup;
    bool serve = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--startup" && i + 1 < argc) startup = argv[++i];
        else if (arg == "--serve") serve = true;
        else {
            std::fprintf(stderr, "usage: daemon_probe [--startup <file>] [--serve]\n");
            return 1;
        }
    }
    auto daemon = std::make_shared<ALSA_daemon>();
    if (!startup.empty()) daemon->read_startup_file({startup});
    // Each value is taken before any is printed: the log records go to the same output.
    const std::string host = daemon->vdc_get_host_name();
    const std::string device = daemon->vdc_get_device_name();
    const std::string serial = daemon->vdc_get_serial_number();
    std::cout << "\nprobe:host=" << host << "\n"
              << "probe:device=" << device << "\n"
              << "probe:serial=" << serial << "\n"
              << "probe:paired=" << (daemon->paired_mode() ? 1 : 0) << std::endl;
    if (!serve) return 0;
    if (!daemon->startMessaging()) return 2;
    std::cout << "serving" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    daemon->stopMessaging();
    return 0;
}
