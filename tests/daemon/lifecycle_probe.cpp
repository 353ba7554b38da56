// lifecycle_probe: one daemon object (made through ALSA_daemon::create) started and
// stopped on command, for tests driven from outside the process. It runs in the working
// directory's start-up file; TOVREN_DRIVER names the simulated driver.
//
// Commands, one a line on standard input; each answer is one "probe:" line on standard
// output (the daemon's log records go to the same output, before the answer):
//   init            probe:init=1|0
//   destroy         probe:destroyed
//   cycles N        N init/destroy pairs: probe:cycles=<inits that succeeded>
//   resources       probe:fds=<open descriptors> threads=<threads> registry=<type>:<n>,...
//   frame           probe:frame=<vdc_get_frame_size()>
//   sources N       N more two-channel sources on the started device: probe:sources=<count>
//   quit            ends (exit 0)
#include <dirent.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "daemon/ALSA_daemon.h"
#include "tools/resolver.h"

namespace {

// Entries of a /proc/self folder, "." and ".." and the listing's own descriptor left out.
int count_entries(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return -1;
    int n = 0;
    const std::string own = std::to_string(::dirfd(dir));
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == own) continue;
        ++n;
    }
    ::closedir(dir);
    return n;
}

// The registry's filled entries per type.
std::string registry_entries() {
    using tools::resolver::manager;
    std::map<std::string, int> counts;
    {
        std::lock_guard lock(manager::mutex_);
        for (const auto& kv : manager::item_map_) {
            int n = 0;
            for (const auto& entry : kv.second) n += entry ? 1 : 0;
            if (n > 0) counts[kv.first] = n;
        }
    }
    std::string out;
    for (const auto& kv : counts) out += (out.empty() ? "" : ",") + kv.first + ":" + std::to_string(kv.second);
    return out;
}

// One write of its own line: log records of other threads may come at any time.
void answer(const std::string& text) {
    std::fputs(("\nprobe:" + text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main() {
    const std::shared_ptr<ALSA_daemon> daemon = ALSA_daemon::create();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string cmd;
        words >> cmd;
        if (cmd == "init") {
            answer(std::string("init=") + (daemon->init() ? "1" : "0"));
        } else if (cmd == "destroy") {
            daemon->destroy();
            answer("destroyed");
        } else if (cmd == "cycles") {
            int n = 0, ok = 0;
            words >> n;
            for (int i = 0; i < n; ++i) {
                ok += daemon->init() ? 1 : 0;
                daemon->destroy();
            }
            answer("cycles=" + std::to_string(ok));
        } else if (cmd == "resources") {
            answer("fds=" + std::to_string(count_entries("/proc/self/fd")) +
                   " threads=" + std::to_string(count_entries("/proc/self/task")) + " registry=" + registry_entries());
        } else if (cmd == "frame") {
            answer("frame=" + std::to_string(daemon->vdc_get_frame_size()));
        } else if (cmd == "sources") {
            int n = 0;
            words >> n;
            const auto device = ALSA_daemon::held_ALSA_device();
            std::size_t count = 0;
            if (device) {
                const std::size_t first = device->sources().size();
                for (int i = 0; i < n; ++i) {
                    const std::size_t k = first + std::size_t(i);
                    device->KORVA_create_source("lc" + std::to_string(k), unsigned(k % 4) * 2, 2, false);
                }
                count = device->sources().size();
            }
            answer("sources=" + std::to_string(count));
        } else if (cmd == "quit") {
            break;
        } else {
            answer("unknown=" + cmd);
        }
    }
    return 0;
}
