// Start-up and shut-down of the whole system (ALSA_daemon init and destroy) over the
// in-process simulated driver, with 0, 16 and 64 sources and as many sinks in the device's
// configuration file: every address change of the interface runs both. Prints, per size,
// the mean and largest time of init and of destroy over the rounds; then, with 64 sources
// and 64 sinks, the resident memory after init once the device has been idle a while
// (project goal: at most 8 MB for the whole daemon; build without sanitizers to compare;
// the figure includes the simulated driver in this process and its call log).
//
// Needs an avahi daemon and an interface with an IPv4 address, e.g. host "a" of a netns
// fixture (as root):
//   tests/harness/netns.sh up bench pair
//   tests/harness/netns.sh run bench a build/bench/daemon/lifecycle_bench veth0 [rounds] [idle s]
//   tests/harness/netns.sh down bench
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "daemon/ALSA_daemon.h"
#include "daemon/driver_sim/driver_endpoint.h"
#include "daemon/driver_sim/driver_model.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char* web_port = "39391";

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            break;
        }
        status.ignore(4096, '\n');
    }
    return value;
}

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Fills the device of a started daemon up to n sources and n sinks (two channels each); the
// following destroy saves them into the configuration file.
bool add_sessions(unsigned from, unsigned n) {
    const std::shared_ptr<device::ALSA_device> dev = ALSA_daemon::held_ALSA_device();
    if (!dev) return false;
    for (unsigned i = from; i < n; ++i) {
        dev->KORVA_create_source("tx" + std::to_string(i), 2 * i, 2, false);
        device::Document message(-1);
        message.Parse(R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"name":"rx)" + std::to_string(i) +
                      R"(","io":"Audio Device","map":[)" + std::to_string(2 * i) + "," + std::to_string(2 * i + 1) +
                      "]}}");
        try {
            dev->configure(message);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sink %u: %s\n", i, e.what());
            return false;
        }
    }
    return dev->sources().size() == n && dev->sinks().size() == n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lifecycle_bench <interface> [rounds] [idle seconds]\n");
        return 2;
    }
    const std::string nic = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int idle_s = argc > 3 ? std::max(0, std::atoi(argv[3])) : 10;

    auto driver = std::make_shared<driver_sim::model>();
    driver->set_channels(128, 128);
    driver_sim::endpoint sim(driver);
    ::setenv("TOVREN_DRIVER", ("usersock:" + std::to_string(sim.port())).c_str(), 1);

    char dir_template[] = "/tmp/lifecycle_bench_XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    const std::string dir = dir_template;
    if (::chdir(dir.c_str()) != 0) return 1;
    std::ofstream("velmora_ravenna_daemon.conf") << "config_pathname=" << dir << "/config.json\nweb_app_path=" << dir
                                                 << "\ninterface_name=" << nic << "\nweb_app_port=" << web_port
                                                 << "\ndevice_name=lifecycle-bench\n";

    const std::shared_ptr<ALSA_daemon> daemon = ALSA_daemon::create();
    daemon->set_fixed_channel_counts(false);  // 128 channels each way from the driver
    unsigned sessions = 0;
    int status = 0;
    for (unsigned size : {0u, 16u, 64u}) {
        // Grow the saved configuration to this size.
        if (size > sessions) {
            if (!daemon->init() || !add_sessions(sessions, size)) {
                std::fprintf(stderr, "could not prepare %u sessions\n", size);
                daemon->destroy();
                status = 1;
                break;
            }
            daemon->destroy();
            sessions = size;
        }
        double init_total = 0, init_max = 0, destroy_total = 0, destroy_max = 0;
        for (int r = 0; r < rounds; ++r) {
            auto t0 = clock_type::now();
            const bool ok = daemon->init();
            const double init_ms = ms_since(t0);
            if (!ok) {
                std::fprintf(stderr, "init failed with %u sessions\n", size);
                status = 1;
            }
            t0 = clock_type::now();
            daemon->destroy();
            const double destroy_ms = ms_since(t0);
            init_total += init_ms;
            init_max = std::max(init_max, init_ms);
            destroy_total += destroy_ms;
            destroy_max = std::max(destroy_max, destroy_ms);
        }
        std::printf("\nRESULT sessions=%u+%u init_mean_ms=%.1f init_max_ms=%.1f destroy_mean_ms=%.1f destroy_max_ms=%.1f\n",
                    size, size, init_total / rounds, init_max, destroy_total / rounds, destroy_max);
        std::fflush(stdout);
    }
    if (status == 0 && daemon->init()) {
        std::this_thread::sleep_for(std::chrono::seconds(idle_s));
        const auto dev = ALSA_daemon::held_ALSA_device();
        std::printf("\nRESULT idle_rss_kb=%ld sources=%zu sinks=%zu idle_s=%d\n", resident_kb(),
                    dev ? dev->sources().size() : 0, dev ? dev->sinks().size() : 0, idle_s);
    }
    daemon->destroy();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
