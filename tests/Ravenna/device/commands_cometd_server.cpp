// The device-layer test device with recorded command hooks behind the real Bayeux handler
// on a real server at 127.0.0.1, for the official-client tests of the request channels.
// Prints "PORT <n>" once listening and "HOOK <hook>" for every hook the device calls.
// Standard input, each answered by "DONE <line>": "frame <n>" and "rate <hz>" set what
// the driver reports, "suspend" and "resume" raise and lower the publish-suspend counter;
// end of input stops.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "Ravenna/device/commands_device.h"
#include "cometd/handler_impl.h"
#include "device/support/cometd_test_server.h"
#include "httprtsp/io_service_helper.h"

namespace {

// Frame size and rate read by the queries on I/O threads while standard input changes them.
class server_device : public test::commands_device {
public:
    using commands_device::commands_device;
    unsigned get_frame_size() const override { return live_frame; }
    unsigned get_sampling_rate() const override { return live_rate; }
    void suspend() { ++publish_suspend_counter_; }
    void resume() { --publish_suspend_counter_; }

    std::atomic<unsigned> live_frame{64};
    std::atomic<unsigned> live_rate{48000};
};

std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(out_mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    httprtsp::io_service_helper pool(2);
    auto handler = std::make_shared<cometd::handler_impl>();
    auto device = std::make_shared<server_device>(handler, std::make_shared<test::rv_network>(), pool.io_service_,
                                                  "/tmp/tovren-commands-test.json");
    device->ios = {{"1", "Main", 2, 2, 0}};
    device->on_hook = [](const std::string& hook) { say("HOOK " + hook); };
    device->set_nmos(false);
    device->set_identity_name("Studio");
    device->init_data();
    device->init_start();
    test::cometd_test_server server(pool, handler, device);
    server.read_input([&](const std::string& line) {
        if (line.rfind("frame ", 0) == 0) device->live_frame = unsigned(std::stoul(line.substr(6)));
        if (line.rfind("rate ", 0) == 0) device->live_rate = unsigned(std::stoul(line.substr(5)));
        if (line == "suspend") device->suspend();
        if (line == "resume") device->resume();
        say("DONE " + line);
    });
    device->destroy_stop();
    server.stop();
    pool.stop();
    device->destroy_data();
    return 0;
}
