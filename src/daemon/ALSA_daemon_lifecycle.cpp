// Start-up and shut-down of the whole system. Both run on the main thread only (the
// network watch and its SIGINT handling), many times on the same object: every address
// change takes everything down and builds it again.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "daemon/ALSA_daemon.h"
#include "httprtsp/server.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/resolver.h"
#include "zeroconf/client.h"

namespace limits = tools::limits;

namespace {

constexpr const char* dac_browse_type = "_http._tcp";
constexpr const char* dac_browse_subtype = "_velmora_korva";

// The DSD index a rate change takes for an audio mode (0: PCM).
unsigned dsd_index_of_mode(unsigned mode) {
    switch (mode) {
        case VelmoraRAVENNACommon::eAudioMode_DSD64: return 1;
        case VelmoraRAVENNACommon::eAudioMode_DSD128: return 2;
        case VelmoraRAVENNACommon::eAudioMode_DSD256: return 4;
        default: return 0;
    }
}

// Opens path as a directory; 0, or the errno of the failure.
int open_directory_error(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return errno;
    ::closedir(dir);
    return 0;
}

// The executable's directory, or empty (logged) when its link cannot be read.
std::string executable_directory() {
    std::vector<char> target(limits::daemon_exe_path_max + 1, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", target.data(), limits::daemon_exe_path_max);
    if (n < 0) {
        RV_LOG(4, "Process path readlink error\n");
        return {};
    }
    const std::string path(target.data(), std::size_t(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The web path beside the executable: its "webapp/advanced", else the development tree's
// package when that folder is missing; any other failure keeps the first.
std::string default_web_path(const std::string& folder) {
    const std::string advanced = folder + "/webapp/advanced";
    const int error = open_directory_error(advanced);
    if (error == 0) return advanced;
    if (error == ENOENT || error == ENOTDIR) return folder + "/../../ZRL/zarn/webapp/package";
    RV_LOG(4, "Webapp path check opendir error\n");
    return advanced;
}

}  // namespace

std::shared_ptr<ALSA_daemon> ALSA_daemon::create() { return std::make_shared<ALSA_daemon>(); }

bool ALSA_daemon::init() {
    paired_mode_ = false;
    started_ = false;
    if (!startMessaging()) return false;  // the link logs why
    driver_greeted_ = false;  // this start sets the rate, whatever a returned driver runs
    refresh_driver_values();  // a driver that came back may run anything

    const std::string own_default = default_web_path(executable_directory());
    // The reader's own default for a missing web_app_path is the same path decided without
    // the logging above; this start-up's decision wins.
    const std::string reader_default = default_web_app_path();
    const daemon_startup_settings settings = read_startup_file();
    paired_mode_ = false;  // set below, once the driver's ALSA side runs
    // The process checked the file it found; this one may differ (changed since, or the one
    // in "/" under "-d"): nothing of a file that is not usable is used.
    if (!startup_settings_usable(settings)) return false;
    std::string web_path = settings.web_app_path;
    if (settings.from_file && web_path == reader_default) web_path = own_default;

    if (const int error = open_directory_error(web_path)) {
        RV_LOG(4,
               "Webapp path not found (error %d). The following scenario is possible:\n"
               "1.The file /webapp/advanced/index.html next to the executable is not present\n"
               "2.web_app_path specify in the config file is incorrect (absolute path needed)\n"
               "3.Zarn build incompleted (dev machine)\n",
               error);
    }

    if (!start_alsa()) {
        RV_LOG(4, "ALSA failed to start\n");
        return false;
    }
    reset_alsa();  // an old driver may refuse it; the start above is what counts
    paired_mode_ = settings.config_pathname.empty();

    if (!palund_.Init(paired_mode_, *this, settings.config_pathname, web_path, interface_name_,
                      settings.web_app_port)) {
        RV_LOG(4, "Palund Init failed\n");
        return false;
    }
    if (settings.web_app_port.empty()) log_chosen_web_port();
    if (!set_interface_name(interface_name_.c_str())) {
        RV_LOG(4, "Set interface name failed\n");
        return false;
    }
    // Stored only once accepted: vdc_get_frame_size must describe what the driver runs.
    if (!set_tic_frame_size_at_1fs(settings.tic_frame_size_at_1fs)) {
        RV_LOG(4, "Set TIC @ 1FS failed\n");
        return false;
    }
    store_frame_sizes(settings.tic_frame_size_at_1fs, max_tic_frame_size_);
    if (!set_max_tic_frame_size(settings.max_tic_frame_size)) {
        RV_LOG(4, "Set max TIC frame size failed\n");
        return false;
    }
    store_frame_sizes(tic_frame_size_at_1fs_, settings.max_tic_frame_size);

    {
        // Held for these steps only: the device must go with the core at destroy.
        const std::shared_ptr<device::ALSA_device> device = held_ALSA_device();
        if (!device) {
            RV_LOG(4, "ALSA device not available\n");
            return false;
        }
        // The rate in effect before this start (a rate set over the API survives the
        // driver's return); the start-up file's at the process's first start. A refusal
        // leaves the driver's rate.
        if (kept_driver_values_) {
            const unsigned rate = unsigned(*kept_driver_values_ & 0xFFFFFFFFu);
            const unsigned mode = unsigned(*kept_driver_values_ >> 32);
            RV_LOG(6, "the rate in effect before this start is set again: %u Hz (audio mode %u)\n", rate, mode);
            vdc_set_sampling_rate(rate, dsd_index_of_mode(mode));
        } else {
            vdc_set_sampling_rate(settings.default_sample_rate, 0);
        }
        if (paired_mode_) {
            // A copy: an empty prefix becomes the host name for this start only, so a later
            // start follows a renamed host. The name the zone got is the prefix in effect
            // (the DAC's sink, the player's notices) until then.
            std::string zone_name = source_name_prefix_;
            device->vdi_set_zone(device::eZone_Main, zone_name);
            source_name_in_effect_ = zone_name;
        }
        device->vdi_start();
    }
    if (!set_playout_delay())
        RV_LOG(4, "ALSA driver playout delay not supported. A Driver update is requested. \n");

    int thread_error = 0;
    if (!start_watchdog(thread_error)) {
        RV_LOG(4, "watch_dog_thread pthread_create() failure. Error = %d\n", thread_error);
        return false;
    }

    allow_channel_switches();
    if (!start_dac_browse()) return false;

    if (settings.enable_ipc) {
        const int rc = open_player_ipc();
        if (rc < 0) {
            RV_LOG(4, "VXAL_IPC_init return MsgId = %d\n", rc);
            return false;
        }
    }

    RV_LOG(6, "ALSA_daemon::init() succeeded\n");
    started_ = true;
    return true;
}

void ALSA_daemon::log_chosen_web_port() {
    try {
        const auto port = tools::resolver::get<httprtsp::server>(0)->local_endpoint().port();
        RV_LOG(6, "web_app_port not set: the web server listens on port %u\n", unsigned(port));
    } catch (const std::exception& e) {
        RV_LOG(4, "web_app_port not set: the web server's port is unknown (%s)\n", e.what());
    }
}

bool ALSA_daemon::start_dac_browse() {
    const bool paired = paired_mode_;
    std::shared_ptr<zeroconf::client> client;
    try {
        client = tools::resolver::get<zeroconf::client>(0);
    } catch (const std::exception&) {
    }
    if (!client) {
        RV_LOG(4, "ZeroConf client is not available\n");
        // Outside paired mode the browse only watches for other devices: start without it.
        return !paired;
    }
    // The browse keeps its listener alive until destroy releases it on this thread.
    const std::shared_ptr<ALSA_daemon> self = weak_from_this().lock();
    try {
        if (!self) throw std::runtime_error("the daemon is not owned through create");
        DAC_browse_ = client->create_browser("", dac_browse_type, paired ? dac_browse_subtype : "", self, false);
    } catch (const std::exception&) {
        DAC_browse_.reset();
    }
    if (!DAC_browse_) {
        RV_LOG(4, "ZeroConf browser is not available\n");
        return !paired;
    }
    return true;
}

bool ALSA_daemon::take_driver_return() {
    // Under the rate changes' lock: the tick follows no new driver before this is kept.
    std::lock_guard serial(rate_change_mutex_);
    if (!takeDriverReturn()) return false;
    // Nothing set up with the driver before its start.
    hold_streams_for_return();
    if (started_ && driver_values_known_) {
        kept_driver_values_ = driver_values_.load();
        kept_at_return_ = true;
    }
    return true;
}

void ALSA_daemon::destroy() {
    RV_LOG(7, "ALSA_daemon::destroy() called\n");
    // What ran until now, not what a half-made start read from a returned driver.
    if (started_ && driver_values_known_ && !kept_at_return_) kept_driver_values_ = driver_values_.load();
    kept_at_return_ = false;
    started_ = false;
    close_player_ipc();
    hold_channel_switches();
    // A driver that went took its ALSA side with it; the one there now hears only from the
    // next start.
    if (!greetedDriverGone()) stop_alsa();
    if (const std::shared_ptr<device::ALSA_device> device = held_ALSA_device()) device->vdi_stop();
    // Here, on the main thread: releasing a browse on its avahi thread would deadlock on
    // the poll lock, and once it is gone no result reaches the daemon.
    DAC_browse_.reset();
    palund_.Destroy();
    stopMessaging();
    stop_watchdog();
    RV_LOG(7, "ALSA_daemon::destroy() succeeded\n");
}
