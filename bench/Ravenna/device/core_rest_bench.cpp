// The assembled device core (ALSA_Palund) with 64 sources and 64 sinks under bounded wrk
// runs of its REST routes: "/API/get_device_status" for the whole state ("$") and for one
// deep path, and "/commands/get_device_status". Prints wrk's requests/s and latency, and
// how long the device mutex kept a probe thread waiting meanwhile (every 1 ms it takes and
// releases the mutex, as the device timer would): mean and max wait.
//
// Needs an avahi daemon and an interface with an IPv4 address, e.g. host "a" of a netns
// fixture:  tests/harness/netns.sh up bench single
//           tests/harness/netns.sh run bench a build/bench/Ravenna/device/bench_core_rest veth0 9090 10
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/lock_guard.hpp>

#include "Ravenna/device/ALSA/ALSA_Palund.h"
#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/ALSA/table_callback.h"
#include "tools/spawn.h"

namespace {

// Each session uses two channels, so session i takes 2i and 2i+1; the last one, 63, takes 126 and
// 127, which is why the callback is given 128 inputs and outputs.
constexpr unsigned session_count = 64;

// Samples the wait for a mutex on its own thread from construction until finish(). The totals are
// plain integers written by that thread, so they may be read only after finish() has joined it.
// The mutex is held by reference and must outlive the probe.
struct mutex_probe {
    explicit mutex_probe(::device::device_mutex_type& m) : mutex(m), thread([this] { run(); }) {}
    ~mutex_probe() { finish(); }
    // May be called twice: run_wrk() calls it to read the totals and the destructor calls it
    // again, when the thread is no longer joinable.
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    void run() {
        while (!stop) {
            const auto t0 = std::chrono::steady_clock::now();
            { boost::lock_guard lock(mutex); }
            // The lock is already released here, so an uncontended take and release is included.
            // The cast drops fractions, so a wait below 1 us counts as 0.
            const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - t0).count();
            total_us += waited;
            // The type is spelled out because count() need not return long long, and std::max
            // cannot deduce one type from two.
            max_us = std::max<long long>(max_us, waited);
            ++samples;
            // The pause comes after each wait, so a 5 ms wait gives one sample, not five; the mean
            // is per probe, not per unit of time.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ::device::device_mutex_type& mutex;
    std::atomic<bool> stop{false};
    long long total_us = 0, max_us = 0, samples = 0;
    // Declared last so that it is initialised last: run() starts at once and needs stop and the
    // totals already set.
    std::thread thread;
};

void run_wrk(device::ALSA_device& dev, const std::string& label, const std::string& url, const std::string& script,
             int seconds) {
    std::printf("== %s\n", label.c_str());
    // wrk is a separate process with its own output, so the label must leave this process's buffer
    // first to appear above wrk's figures.
    std::fflush(stdout);
    // 32 connections over two threads are 16 each; wrk reports responses slower than 5 s as
    // timeouts.
    std::vector<std::string> cmd{"wrk", "-t2", "-c32", "-d" + std::to_string(seconds) + "s", "--latency",
                                 "--timeout", "5s"};
    if (!script.empty()) {
        cmd.push_back("-s");
        cmd.push_back(script);
    }
    cmd.push_back(url);
    // Started just before wrk and finished right after it, so the samples cover little beyond the
    // load itself.
    mutex_probe probe(dev.device_mutex());
    const int rc = tools::spawn_and_wait(cmd);
    probe.finish();
    std::printf("device mutex: %lld probes, mean wait %.1f us, max wait %lld us (wrk status %d)\n\n", probe.samples,
                probe.samples ? double(probe.total_us) / double(probe.samples) : 0.0, probe.max_us, rc);
}

// The body goes into a single-quoted Lua string, so JSON's double quotes need no escaping, but the
// body must hold no single quote, backslash or newline.
std::string body_script(const std::string& dir, const std::string& name, const std::string& body) {
    const std::string path = dir + "/" + name + ".lua";
    // The temporary stream is destroyed at the end of this statement, so the file is complete when
    // its path is returned.
    std::ofstream(path) << "wrk.method = \"GET\"\nwrk.body = '" << body
                        << "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_core_rest <interface> <port> [seconds]\n");
        return 2;
    }
    const std::string nic = argv[1], port = argv[2];
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
    char dir_template[] = "/tmp/core_rest_bench_XXXXXX";
    const std::string dir = mkdtemp(dir_template);

    // Declared before core, so it is destroyed after the core that received it in Init().
    test::table_callback cb;
    cb.inputs = cb.outputs = 2 * session_count;
    ALSA_Palund core;
    if (!core.Init(false, cb, dir + "/config.json", dir, nic, port)) {
        std::fprintf(stderr, "the core did not start on %s\n", nic.c_str());
        return 1;
    }
    device::ALSA_device* dev = core.GetALSADevice();
    for (unsigned i = 0; i < session_count; ++i) {
        dev->KORVA_create_source("tx" + std::to_string(i), 2 * i, 2, false);
        device::Document message(-1);
        // For i = 5 the value is {"name":"rx5","io":"Audio Device","map":[10,11]}.
        message.Parse(R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"name":"rx)" + std::to_string(i) +
                      R"(","io":"Audio Device","map":[)" + std::to_string(2 * i) + "," + std::to_string(2 * i + 1) +
                      "]}}");
        try {
            dev->configure(message);
        } catch (const std::exception& e) {
            // A refused sink is reported and the loop goes on, so the counts printed below tell
            // how many sessions the figures really stand for.
            std::fprintf(stderr, "sink %u: %s\n", i, e.what());
        }
    }
    std::printf("device: %zu sources, %zu sinks\n\n", dev->sources().size(), dev->sinks().size());

    const std::string base = "http://" + ALSA_Palund::getIPAddressForBSDInterface(nic) + ":" + port;
    run_wrk(*dev, "/API/get_device_status $", base + "/API/get_device_status",
            body_script(dir, "whole", R"({"path":"$"})"), seconds);
    run_wrk(*dev, "/API/get_device_status deep path", base + "/API/get_device_status",
            body_script(dir, "deep", R"({"path":"$.sessions.sources[0].name"})"), seconds);
    // The empty script name leaves out -s, so wrk sends plain GET requests without a body.
    run_wrk(*dev, "/commands/get_device_status", base + "/commands/get_device_status", "", seconds);
    core.Destroy();
    // The directory holds the configuration path given to Init() as well as the wrk scripts, so it
    // goes only after Destroy().
    tools::spawn_and_wait({"rm", "-rf", dir});
    return 0;
}
