/*
 * Puts the device core on one network interface. Init turns the interface name into an index and
 * an IPv4 address, hands both to palund_base::init together with a context, and adds the tone test
 * route once that has succeeded. The two create functions are the overrides that supply the ALSA
 * network and the ALSA device; the device needs the context and config_path_, so both are ready
 * before init is called. Destroy works in the opposite order, route first and core last.
 */
#include "Ravenna/device/ALSA/ALSA_Palund.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/ALSA/ALSA_sessions.h"
#include "Ravenna/device/ALSA/command_tone_test.h"
#include "cometd/base.h"
#include "device/device.h"
#include "device/standard_network.h"
#include "httprtsp/file_request_handler.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "tools/log.h"
#include "tools/resolver.h"

namespace {
using tools::resolver::manager;
using tools::resolver::singleton_item;
}  // namespace

// Runs whether or not Destroy was called before, so palund_base::destroy has to bear a second
// call.
ALSA_Palund::~ALSA_Palund() {
    palund_base::destroy();
}

bool ALSA_Palund::Init(bool paired_dac_mode, device::ALSA_device_callback& callback, const std::string& config_path,
                       const std::string& web_app_path, const std::string& interface_name, std::string port) {
    const std::string address = getIPAddressForBSDInterface(interface_name);
    const unsigned index = ::if_nametoindex(interface_name.c_str());
    // if_nametoindex returns 0 for an unknown name. Both lookups are checked before config_path_
    // is set or the core is started, so a wrong name leaves the object as it was.
    if (index == 0 || address.empty()) {
        RV_LOG(3, "ALSA_Palund::Init: unable to get the serverIP or interface index from interface %s\n",
               interface_name.c_str());
        return false;
    }
    config_path_ = config_path;
    std::printf("Configuration file: %s\n", config_path.c_str());
    std::printf("WebApp folder: %s\n", web_app_path.c_str());

    ALSA_device_context context{callback, paired_dac_mode};
    CNetworkInterfaceInfo nic;
    nic.index = static_cast<std::int32_t>(index);
    nic.address = address;
    nic.port = std::move(port);
    const bool ok = palund_base::init(&context, web_app_path, {nic}, httprtsp::loop_threads_for_cores(), true, true);
    if (ok) {
        // The handler is put in slot 0 first because the add_handler call below fetches it from
        // there.
        manager::set_item<command_tone_test>(new singleton_item<command_tone_test>(std::make_shared<command_tone_test>()),
                                             0);
        tools::resolver::get<httprtsp::request_handler>(0)->add_handler("/commands/tone_test",
                                                                          tools::resolver::get<command_tone_test>(0));
    } else {
        RV_LOG(3, "palunde_base:init failed!\n");
    }
    return ok;
}

void ALSA_Palund::Destroy() {
    try {
        // After a failed Init there may be no request handler, hence the test. The route goes
        // before the item it points to, and an exception here is only logged so that the core is
        // still torn down below.
        if (manager::is_item<httprtsp::request_handler>(0))
            tools::resolver::get<httprtsp::request_handler>(0)->remove_handler("/commands/tone_test");
        manager::remove_item<command_tone_test>();
    } catch (const std::exception& e) {
        RV_LOG(3, "unhandle exception while remove_handler %s\n", e.what());
    }
    palund_base::destroy();
}

device::ALSA_device* ALSA_Palund::GetALSADevice() const {
    try {
        if (!tools::resolver::manager::is_item<device::device>(0)) return nullptr;
        // The cast gives null when slot 0 holds another kind of device, and a lookup that throws
        // ends as null too, so callers have one case to check.
        return dynamic_cast<device::ALSA_device*>(tools::resolver::get<device::device>(0).get());
    } catch (...) {
        return nullptr;
    }
}

std::string ALSA_Palund::getIPAddressForBSDInterface(std::string interface_name) {
    if (interface_name.empty()) return {};
    // The socket carries no traffic; it is only the descriptor that the SIOCGIFADDR request needs.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    ifreq request{};
    request.ifr_addr.sa_family = AF_INET;
    // Copies at most IFNAMSIZ - 1 bytes into the zeroed structure, so the name stays terminated
    // even when it is cut.
    std::strncpy(request.ifr_name, interface_name.c_str(), IFNAMSIZ - 1);
    const int rc = ::ioctl(fd, SIOCGIFADDR, &request);
    ::close(fd);
    if (rc != 0) return {};
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
    if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) return {};
    return text;
}

std::shared_ptr<device::standard_network> ALSA_Palund::create_network(void*) {
    return std::make_shared<device::ALSA_network>();
}

std::shared_ptr<device::device> ALSA_Palund::create_device(void* context) {
    if (!context) return nullptr;
    // The cast from void* is unchecked: the pointer must be the ALSA_device_context that Init
    // passed.
    auto& ctx = *static_cast<ALSA_device_context*>(context);
    auto cometd_handler = tools::resolver::get<cometd::handler>(0);
    auto loop = tools::resolver::get<boost::asio::io_service>(0);
    auto web = tools::resolver::get<httprtsp::file_request_handler>(0);
    auto network = tools::resolver::get<device::standard_network>(0);
    return std::make_shared<device::ALSA_device>(ctx.paired_dac_mode, ctx.callback, config_path_, device_id_,
                                                 cometd_handler, loop, web, network);
}
