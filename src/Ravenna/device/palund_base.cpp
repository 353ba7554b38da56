#include "Ravenna/device/palund_base.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/device_base.h"
#include "Ravenna/device/rest_api.h"
#include "cometd/handler_impl.h"
#include "device/adservice.h"
#include "device/device.h"
#include "device/standard_network.h"
#include "httprtsp/file_request_handler.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "sap/services.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/resolver.h"
#include "zeroconf/client.h"

namespace {

using tools::resolver::manager;
using tools::resolver::singleton_creator0;
using tools::resolver::singleton_item;

template <class T>
void hold(std::shared_ptr<T> object, std::uint32_t slot) {
    manager::set_item<T>(new singleton_item<T>(std::move(object)), slot);
}

// Drops ref here once it is the only reference, or after device_release_wait (the last
// holder then ends the object).
template <class T>
void release_when_last(std::shared_ptr<T> ref) {
    namespace lim = tools::limits;
    const auto until = std::chrono::steady_clock::now() + lim::device_release_wait;
    while (ref.use_count() > 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(lim::device_release_poll);
    if (ref.use_count() > 1) RV_LOG(4, "palund_base::destroy: the device is still held elsewhere; it ends there\n");
    ref.reset();
}

// The device's own loop: its tick and the requests that wait for the driver (a configure,
// a command), off the web loop. Two, so that a configure does not wait out a tick whose
// driver is stalled (each of its requests waits up to the link's bound).
constexpr unsigned device_loop_threads = 2;

std::string host_name() {
    char name[tools::limits::network_hostname_buffer] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

bool palund_base::init(void* context, const std::string& web_app_path,
                       const std::vector<CNetworkInterfaceInfo>& interfaces, unsigned io_threads, bool sap,
                       bool browse_devices) {
    if (initialised_) destroy();
    initialising_ = true;
    try {
        RV_LOG(6, "Host name: %s\n", (host_name() + ".local.").c_str());
        for (const auto& nic : interfaces)
            RV_LOG(6, "Address: %s:%s, %i\n", nic.address.c_str(), nic.port.c_str(), static_cast<int>(nic.index));
        RV_LOG(6, "WebApp path: %s\n", web_app_path.c_str());

        // Every DNS-SD client first: the servers' advertisement services need them.
        for (std::uint32_t i = 0; i < interfaces.size(); ++i)
            hold(std::shared_ptr<zeroconf::client>(zeroconf::client::instance(interfaces[i].index)), i);

        if (!manager::is_item<httprtsp::io_service_helper>(0)) {
            RV_LOG(6, "Web loop threads: %u\n", io_threads);
            hold(std::make_shared<httprtsp::io_service_helper>(io_threads), 0);
        }
        // What waits for the driver runs here, never on the web loop.
        device_loop_ = std::make_shared<httprtsp::io_service_helper>(device_loop_threads);
        auto loop = tools::resolver::get<httprtsp::io_service_helper>(0)->io_service_;
        hold(loop, 0);
        tools::resolver::add_singleton_creator<httprtsp::request_handler>(0);
        auto router = tools::resolver::get<httprtsp::request_handler>(0);

        for (std::uint32_t i = 0; i < interfaces.size(); ++i) {
            const CNetworkInterfaceInfo& nic = interfaces[i];
            // A status read or a configuration does not wait behind a round of descriptions.
            httprtsp::server_limits limits;
            limits.order.first_paths = {"/API", "/commands"};
            hold(std::make_shared<httprtsp::server>(nic.address, nic.port, router, loop, i, limits), i);
            hold(std::make_shared<CIGMP>(nic.address, nic.port), i);
            if (sap) {
                hold(std::make_shared<sap::service_browser>(loop, nic.address, tools::limits::sap_group,
                                                            tools::limits::sap_port, tools::limits::sap_interval_ms,
                                                            true),
                     i);
                hold(std::make_shared<sap::service_publisher>(loop, nic.address, tools::limits::sap_group,
                                                              tools::limits::sap_port, tools::limits::sap_interval_ms),
                     i);
            }
            hold(device::adservice::create(tools::resolver::get<httprtsp::server>(i),
                                           tools::resolver::get<zeroconf::client>(i), browse_devices),
                 i);
        }

        if (!manager::is_item<cometd::handler>(0)) hold<cometd::handler>(std::make_shared<cometd::handler_impl>(), 0);
        manager::set_item<httprtsp::file_request_handler>(
            new singleton_creator0<httprtsp::file_request_handler>(
                tools::resolver::simple_creator1<httprtsp::file_request_handler, std::string>(web_app_path)),
            0);

        hold(create_network(context), 0);
        hold(create_device(context), 0);

        auto cometd_handler = tools::resolver::get<cometd::handler>(0);
        auto dev = tools::resolver::get<device::device>(0);
        if (!dev) throw std::runtime_error("no device was made");
        cometd_handler->add(dev);
        // CometD settings and commands wait for the driver there, as their REST forms do.
        cometd_handler->set_work_loop(device_loop_->io_service_);
        hold(std::make_shared<get_device_status_handler>(), 0);
        hold(std::make_shared<api_handler>(device_loop_->io_service_), 0);
        // An RTSP request that would wait for the device mutex waits there too, and so do the
        // sinks' resolvers' deliveries (a set-up they start waits for the driver).
        if (auto sessions = std::dynamic_pointer_cast<device::standard_device>(dev))
            sessions->use_work_loop(device_loop_->io_service_);
        // All at once: until then the router answers 503 "starting"; the root alone would
        // send the others' requests to the static files (404).
        router->add_handlers({{"/cometd", cometd_handler},
                              {"/", dev},
                              {"/commands/get_device_status", tools::resolver::get<get_device_status_handler>(0)},
                              {"/API", tools::resolver::get<api_handler>(0)}});

        if (auto with_ticks = std::dynamic_pointer_cast<device::device_base>(dev))
            with_ticks->run_ticks_on(device_loop_->io_service_);
        dev->init_data();
        dev->init_start();
    } catch (const std::runtime_error& e) {
        RV_LOG(3, "runtime error while palund_base::Init: %s\n", e.what());
        return false;
    } catch (const std::exception& e) {
        RV_LOG(3, "exception while palund_base::Init: %s\n", e.what());
        return false;
    } catch (...) {
        RV_LOG(3, "unhandle exception while palund_base::Init\n");
        return false;
    }
    initialising_ = false;
    initialised_ = true;
    return true;
}

bool palund_base::destroy() {
    if (initialised_) {
        try {
            auto dev = std::dynamic_pointer_cast<device::device_base>(tools::resolver::get<device::device>(0));
            if (dev) dev->save_configuration(config_path_);
        } catch (const std::exception& e) {
            RV_LOG(3, "unhandle exception while save_configuration %s\n", e.what());
        }
    } else if (!initialising_) {
        return true;  // nothing was built
    }
    destroy_steps();
    initialised_ = false;
    initialising_ = false;
    return true;
}

void palund_base::destroy_steps() {
    try {
        auto router = tools::resolver::get<httprtsp::request_handler>(0);
        // Every route goes; the requests that still come until the servers stop are told
        // 503 "shutting down" (a 404 would tell a client its resource is gone).
        router->shut_down();
        tools::resolver::get<cometd::handler>(0)->remove(tools::resolver::get<device::device>(0));
        tools::resolver::get<cometd::handler>(0)->set_work_loop(nullptr);
    } catch (const std::exception& e) {
        RV_LOG(3, "unhandle exception while remove_handler %s\n", e.what());
    }
    // The device's timers stop here, while the event loop still runs, and the device ends
    // on this thread if it can. Work on the loop (a rename registering its name with
    // DNS-SD) may hold it for a while; a last release there after the loop stopped would
    // otherwise stop the timers on a loop that no longer runs them, each stop waiting out
    // its whole bound.
    std::shared_ptr<device::device> device;
    try {
        if (manager::is_item<device::device>(0)) device = tools::resolver::get<device::device>(0);
        if (device) device->destroy_stop();
        manager::remove_item<device::device>();
    } catch (const std::exception& e) {
        RV_LOG(3, "unhandle exception while palund_base::destroy: remove_handler %s\n", e.what());
    }
    // Its REST work still queued goes unrun (the servers answer nothing more); one running
    // ends first.
    if (device_loop_) {
        try {
            device_loop_->stop();
        } catch (...) {
            RV_LOG(3, "unhandle exception while palund_base::destroy: device loop stop\n");
        }
        device_loop_.reset();
    }
    release_when_last(std::move(device));
    try {
        for (const auto& server : tools::resolver::get_all<httprtsp::server>()) server->stop();
    } catch (...) {
        RV_LOG(3, "unhandle exception while palund_base::destroy: httprtsp::server stop\n");
    }
    manager::remove_item<sap::service_browser>();
    manager::remove_item<sap::service_publisher>();
    try {
        tools::resolver::get<httprtsp::io_service_helper>(0)->stop();
    } catch (...) {
        RV_LOG(3, "unhandle exception while palund_base::destroy: httprtsp::io_service_helper stop\n");
    }
    RV_LOG(6, "palund_base::destroy: resolver::remove<device::standard_network>()\n");
    manager::remove_item<device::standard_network>();
    RV_LOG(6, "palund_base::destroy: resolver::remove<device::adservice>()\n");
    manager::remove_item<device::adservice>();
    RV_LOG(6, "palund_base::destroy: multiple resolver::remove\n");
    manager::remove_item<httprtsp::file_request_handler>();
    manager::remove_item<cometd::handler>();
    manager::remove_item<CIGMP>();
    manager::remove_item<httprtsp::server>();
    manager::remove_item<httprtsp::request_handler>();
    manager::remove_item<zeroconf::client>();
    manager::remove_item<boost::asio::io_service>();
    manager::remove_item<httprtsp::io_service_helper>();
}
