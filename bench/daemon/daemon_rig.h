/*
 * Sets up a daemon, a simulated driver and a device in one process, and takes them down in a fixed
 * order. The caller runs start first and with_device second, since the device needs the folder and
 * the driver link that start creates; false from either means the rig is not usable. Configuration
 * goes in through the device and its effect is read back from the driver model, which both the rig
 * and the endpoint hold. The driver address is passed in the environment and the server, loop and
 * device are registered in slot 0 through static calls, so use one rig at a time.
 */
#pragma once
// The daemon object over the in-process simulated driver with a real ALSA device in
// registry slot 0 and started unicast sinks: the rig shared by the daemon benchmarks.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "daemon/ALSA_daemon.h"
#include "daemon/driver_sim/driver_endpoint.h"
#include "daemon/driver_sim/driver_model.h"
#include "device/fields.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

#include "support/null_handler.h"

namespace bench {

// Unicast to 127.0.0.1: a started sink takes no multicast membership.
constexpr const char* daemon_rig_sdp =
    "v=0\r\no=- 5 0 IN IP4 127.0.0.1\r\ns=Loop\r\nt=0 0\r\na=clock-domain:PTPv2 0\r\n"
    "m=audio 5004 RTP/AVP 98\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:98 L24/48000/2\r\na=framecount:48\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:traceable\r\na=mediaclk:direct=0\r\n";

struct daemon_rig {
    std::shared_ptr<driver_sim::model> driver = std::make_shared<driver_sim::model>();
    std::unique_ptr<driver_sim::endpoint> sim;
    std::shared_ptr<ALSA_daemon> daemon = ALSA_daemon::create();
    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>();
    // Keeps loop->run() from returning while no handler is queued; set only when the loop has a
    // thread.
    std::unique_ptr<boost::asio::io_service::work> work;
    std::thread runner;
    std::shared_ptr<httprtsp::server> port0;
    std::shared_ptr<device::ALSA_device> dev;
    std::string dir;

    daemon_rig() = default;
    // The runner thread captures this, so a copied rig could not stand on its own.
    daemon_rig(const daemon_rig&) = delete;
    daemon_rig& operator=(const daemon_rig&) = delete;

    // A folder /tmp/<dir_prefix>_XXXXXX, the driver's endpoint and the daemon's link to it.
    bool start(const std::string& dir_prefix) {
        // mkdtemp replaces the X characters in place, so it needs a writable string. dir is set
        // only after success, which tells the destructor whether there is a folder to remove.
        std::string pattern = "/tmp/" + dir_prefix + "_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return false;
        dir = pattern;
        // The port is known only once the endpoint exists, and the variable has to be set before
        // messaging is started.
        sim = std::make_unique<driver_sim::endpoint>(driver);
        ::setenv("TOVREN_DRIVER", ("usersock:" + std::to_string(sim->port())).c_str(), 1);
        return daemon->startMessaging();
    }

    // The device with sinks started, the driver's channel counts fitting them. With
    // run_loop the device's loop runs on its own thread; without, nothing posted runs.
    bool with_device(unsigned sinks, bool run_loop) {
        using tools::resolver::manager;
        using tools::resolver::singleton_item;
        // Two channels for each sink and two to spare: 16 sinks give 34 channels, of which the
        // last sink uses 30 and 31. Without sinks the count is still 2.
        driver->set_channels(2 * sinks + 2, 2 * sinks + 2);
        daemon->set_fixed_channel_counts(false);  // as after the first resolve: the driver's counts
        if (run_loop) {
            // Created before the thread starts, because run() returns at once on a loop that has
            // nothing to do.
            work = std::make_unique<boost::asio::io_service::work>(*loop);
            runner = std::thread([this] { loop->run(); });
        }
        port0 = std::make_shared<httprtsp::server>("127.0.0.1", "0", std::make_shared<httprtsp::request_handler>(),
                                                   loop, 0);
        // The server and the loop are registered before the device is created and initialised; the
        // device itself follows after init_data.
        manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(port0), 0);
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop), 0);
        dev = std::make_shared<device::ALSA_device>(false, *daemon, dir + "/device.json", "",
                                                    std::make_shared<bench::null_handler>(), loop, nullptr,
                                                    std::make_shared<test::rv_network>());
        dev->init_data();
        manager::set_item<device::device>(new singleton_item<device::device>(dev), 0);
        for (unsigned id = 1; id <= sinks; ++id)
            if (!add_sink(id)) return false;
        return true;
    }

    // The device is taken out of the registry, stopped and released while its loop can still run.
    // Then the loop ends, and after it the server and the driver link. The steps also cope with a
    // rig whose start or with_device failed halfway, since dev, runner, port0 and dir are tested
    // first.
    ~daemon_rig() {
        using tools::resolver::manager;
        manager::remove_item<device::device>();
        if (dev) {
            dev->destroy_stop();
            dev->destroy_data();
            dev.reset();
        }
        if (runner.joinable()) {
            work.reset();
            // Dropping the work object alone would leave run() waiting for pending handlers; stop
            // makes it return. The join is required, as destroying a joinable std::thread ends the
            // process.
            loop->stop();
            runner.join();
        }
        if (port0) port0->stop();
        manager::remove_item<httprtsp::server>();
        manager::remove_item<boost::asio::io_service>();
        daemon->stopMessaging();
        daemon.reset();
        // With an error code remove_all reports a file system failure there instead of throwing
        // from the destructor.
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }

    // Sink id (1-based) on driver channels 2 id - 2 and 2 id - 1; true once the driver holds
    // its stream.
    bool add_sink(unsigned id) {
        const std::string sid = std::to_string(id);
        device::Document message(-1);
        // The first message addresses sink 0 and names the wanted id in fixed_id; the second
        // addresses the sink by that id and gives it its source. For id 3 this is fixed_id 3, name
        // rx3 and map [4,5].
        const std::string text =
            "{\"path\":\"$.sessions.sinks[?(@.id==0)][0]\",\"value\":{\"fixed_id\":" + sid + ",\"name\":\"rx" + sid +
            "\",\"io\":\"Audio Device\",\"map\":[" + std::to_string(2 * id - 2) + "," + std::to_string(2 * id - 1) +
            "]}}";
        message.Parse(text.c_str());
        dev->configure(message);
        device::Document source(-1);
        source.SetObject();
        auto& a = source.GetAllocator();
        rapidjson::ValueRef root(source);
        root.AddMemberRef(device::fields::path, "$.sessions.sinks[?(@.id==" + sid + ")][0]", a);
        rapidjson::ValueRef value = root(device::fields::value, a);
        value->SetObject();
        value.AddMemberRef(device::fields::source, "manual://", a)
            .AddMemberRef(device::fields::manual_SDP, daemon_rig_sdp, a);
        rapidjson::ValueRef stream = value(device::fields::streams, a)(0, a);
        stream->SetObject();
        stream.AddMemberRef(device::fields::ignore_refclk_GMID, true, a);
        dev->configure(source);
        // The comparison works only when ids are added in order from 1 without a gap: after sink 3
        // the driver must hold exactly 3 streams.
        return driver->streams().size() == id;
    }
};

}  // namespace bench
