#include "daemon/ALSA_daemon.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/device_helpers.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/resolver.h"

namespace limits = tools::limits;

// Owns the data copy of one answer.
struct ALSA_daemon::answer {
    VX_ALSA_msg msg{};
    answer() = default;
    answer(const answer&) = delete;
    answer& operator=(const answer&) = delete;
    ~answer() { std::free(msg.data); }

    // The first sizeof(T) data bytes, when the answer carries exactly that many.
    template <typename T>
    bool exactly(T& out) const {
        if (msg.data == nullptr || msg.dataSize != sizeof(T)) return false;
        std::memcpy(&out, msg.data, sizeof(T));
        return true;
    }
    // The first sizeof(T) data bytes, when the answer carries at least that many.
    template <typename T>
    bool at_least(T& out) const {
        if (msg.data == nullptr || msg.dataSize < sizeof(T)) return false;
        std::memcpy(&out, msg.data, sizeof(T));
        return true;
    }
};

namespace {

// The driver names the DSD rates by the DSD bit rate; the device then runs at 352800.
constexpr unsigned dsd64_rate = 2822400, dsd128_rate = 5644800, dsd256_rate = 11289600;
constexpr unsigned dsd_device_rate = 352800;

VelmoraRAVENNACommon::eAudioMode mode_of_dsd_index(unsigned dsd_index) {
    switch (dsd_index) {
        case 1: return VelmoraRAVENNACommon::eAudioMode_DSD64;
        case 2: return VelmoraRAVENNACommon::eAudioMode_DSD128;
        case 4: return VelmoraRAVENNACommon::eAudioMode_DSD256;
        default: return VelmoraRAVENNACommon::eAudioMode_PCM;
    }
}

std::string system_host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// The frame-size multiplier of a rate: 1 up to 48 kHz, then doubling per doubled band.
unsigned frame_size_multiplier(unsigned rate) {
    if (rate < 48001) return 1;
    if (rate <= 96000) return 2;
    if (rate < 192001) return 4;
    if (rate < 384001) return 8;
    if (rate < 768001) return 16;
    if (rate < 1536001) return 32;
    if (rate < 3072001) return 64;
    if (rate < 6144001) return 128;
    if (rate < 12288001) return 256;
    if (rate < 24576001) return 512;
    return 1;
}

// Warned about once per process: an old driver answers the PTP status in another size.
std::atomic<bool> ptp_size_warned{false};

}  // namespace

// ---------------------------------------------------------------------------------------

ALSA_daemon::ALSA_daemon()
    : volume_listener_(this),
      driver_values_(pack(limits::daemon_default_sample_rate, VelmoraRAVENNACommon::eAudioMode_PCM)),
      tic_frame_size_at_1fs_(limits::daemon_tic_frame_size_default),
      max_tic_frame_size_(limits::daemon_max_tic_frame_size_default),
      volume_control_(volume_listener_) {
    DAC_list_.reserve(limits::daemon_dac_list_room);
}

ALSA_daemon::~ALSA_daemon() {
    shut_down_pairing();  // the player IPC, the watchdog, the pairing worker and my DAC client
    // The watchdog is joined by destroy; a thread still joinable here would end the process.
    if (watchdog_thread_.joinable()) watchdog_thread_.detach();
}

daemon_startup_settings ALSA_daemon::read_startup_file(const std::vector<std::string>& paths) {
    daemon_startup_settings settings;
    settings.interface_name = interface_name_;
    settings.device_name = device_name_;
    settings.source_name_prefix = source_name_prefix_;
    settings.watchdog_process_name = watched_process_name_;
    ::read_startup_file(settings, paths);
    interface_name_ = settings.interface_name;
    device_name_ = settings.device_name;
    source_name_prefix_ = settings.source_name_prefix;
    source_name_in_effect_ = source_name_prefix_;
    watched_process_name_ = settings.watchdog_process_name;
    paired_mode_ = settings.config_pathname.empty();
    {
        // The pairing threads (and the serial number asked for on them) read the copy: an
        // address change runs destroy and init back to back while their work is queued.
        std::lock_guard<std::mutex> lock(pairing_mutex_);
        pairing_interface_name_ = interface_name_;
    }
    return settings;
}

// ---------------------------------------------------------------------------------------
// Requests

int ALSA_daemon::exchange(std::int32_t id, const void* data, std::uint32_t size, answer& reply) const {
    VX_ALSA_msg request{};
    request.id = id;
    request.dataSize = size;
    request.data = const_cast<void*>(data);
    return sendMessage(&request, &reply.msg);
}

void ALSA_daemon::log_link_failure(const char* op, int rc) const {
    // A driver that is gone was logged once by the link; its every poll failing is not news.
    if (!driverLost()) RV_LOG(4, "ALSA_daemon::%s() err %d\n", op, rc);
}

bool ALSA_daemon::command(const char* op, std::int32_t id, const void* data, std::uint32_t size) const {
    answer reply;
    const int rc = exchange(id, data, size, reply);
    if (rc != 0) {
        log_link_failure(op, rc);
        return false;
    }
    if (reply.msg.errCode != 0) {
        RV_LOG(4, "ALSA_daemon::%s() msgReply err %d\n", op, reply.msg.errCode);
        return false;
    }
    return true;
}

bool ALSA_daemon::start_alsa() { return command("start_alsa", VX_ALSA_Msg_StartALSA); }
bool ALSA_daemon::stop_alsa() { return command("stop_alsa", VX_ALSA_Msg_StopALSA); }
bool ALSA_daemon::reset_alsa() { return command("reset_alsa", VX_ALSA_Msg_ResetALSA); }
bool ALSA_daemon::start_io() { return command("start_io", VX_ALSA_Msg_StartIO); }
bool ALSA_daemon::stop_io() { return command("stop_io", VX_ALSA_Msg_StopIO); }

bool ALSA_daemon::set_interface_name(const char* name) {
    const std::size_t length = name ? std::strlen(name) : 0;
    const char empty = '\0';
    return command("set_interface_name", VX_ALSA_Msg_SetInterfaceName, name ? name : &empty,
                   static_cast<std::uint32_t>(std::min<std::size_t>(length + 1, UINT32_MAX)));
}

bool ALSA_daemon::set_tic_frame_size_at_1fs(unsigned long frames) {
    const std::uint64_t value = frames;
    return command("set_tic_frame_size_at_1fs", VX_ALSA_Msg_SetTICFrameSizeAt1FS, &value, sizeof value);
}

bool ALSA_daemon::set_max_tic_frame_size(unsigned long frames) {
    const std::uint64_t value = frames;
    return command("set_max_tic_frame_size", VX_ALSA_Msg_SetMaxTICFrameSize, &value, sizeof value);
}

void ALSA_daemon::store_frame_sizes(unsigned tic_frame_size_at_1fs, unsigned max_tic_frame_size) {
    tic_frame_size_at_1fs_ = tic_frame_size_at_1fs;
    max_tic_frame_size_ = max_tic_frame_size;
}

// ---------------------------------------------------------------------------------------
// Driver bridge operations

bool ALSA_daemon::read_driver_rate(unsigned& rate) const {
    answer reply;
    const int rc = exchange(VX_ALSA_Msg_GetSampleRate, nullptr, 0, reply);
    if (rc != 0) {
        log_link_failure("vdc_get_sampling_rate", rc);
        return false;
    }
    if (reply.msg.errCode != 0) {
        RV_LOG(4, "vdc_get_sampling_rate error %d\n", reply.msg.errCode);
        return false;
    }
    std::uint32_t value = 0;
    if (!reply.at_least(value)) return false;
    rate = value;
    return true;
}

bool ALSA_daemon::read_driver_mode(VelmoraRAVENNACommon::eAudioMode& mode) const {
    answer reply;
    const std::uint32_t zero = 0;
    const int rc = exchange(VX_ALSA_Msg_GetAudioMode, &zero, sizeof zero, reply);
    if (rc != 0) {
        log_link_failure("vdc_get_audio_mode", rc);
        return false;
    }
    if (reply.msg.errCode != 0) {
        RV_LOG(4, "vdc_get_audio_mode error %d\n", reply.msg.errCode);
        return false;
    }
    std::uint32_t value = 0;
    if (!reply.at_least(value)) return false;
    switch (value) {
        case VelmoraRAVENNACommon::eAudioMode_DSD64:
        case VelmoraRAVENNACommon::eAudioMode_DSD128:
        case VelmoraRAVENNACommon::eAudioMode_DSD256: mode = static_cast<VelmoraRAVENNACommon::eAudioMode>(value); break;
        default: mode = VelmoraRAVENNACommon::eAudioMode_PCM; break;
    }
    return true;
}

bool ALSA_daemon::refresh_driver_values() {
    const std::uint64_t held = driver_values_;
    unsigned rate = unsigned(held & 0xFFFFFFFFu);
    auto mode = static_cast<VelmoraRAVENNACommon::eAudioMode>(held >> 32);
    // Both are asked, whatever the first answers.
    const bool rate_read = read_driver_rate(rate);
    const bool mode_read = read_driver_mode(mode);
    driver_values_ = pack(rate, unsigned(mode));
    const bool read = rate_read && mode_read;
    if (read) driver_values_known_ = true;
    return read;
}

unsigned ALSA_daemon::vdc_get_sampling_rate() const {
    if (!driver_values_known_) const_cast<ALSA_daemon*>(this)->refresh_driver_values();
    return unsigned(driver_values_ & 0xFFFFFFFFu);
}

VelmoraRAVENNACommon::eAudioMode ALSA_daemon::vdc_get_audio_mode() const {
    if (!driver_values_known_) const_cast<ALSA_daemon*>(this)->refresh_driver_values();
    return static_cast<VelmoraRAVENNACommon::eAudioMode>(driver_values_ >> 32);
}

bool ALSA_daemon::vdc_is_sampling_rate_supported(unsigned rate) {
    return VelmoraRAVENNACommon::IsSamplingRateSupported(rate);
}

unsigned ALSA_daemon::frame_size_at(unsigned rate, unsigned tic_frame_size_at_1fs, unsigned max_tic_frame_size) {
    const unsigned long scaled = static_cast<unsigned long>(frame_size_multiplier(rate)) * tic_frame_size_at_1fs;
    return static_cast<unsigned>(std::min<unsigned long>(scaled, max_tic_frame_size));
}

unsigned ALSA_daemon::vdc_get_frame_size() const {
    return frame_size_at(vdc_get_sampling_rate(), tic_frame_size_at_1fs_, max_tic_frame_size_);
}

bool ALSA_daemon::vdc_driver_answers() const { return !driverLost() && driver_check_answered_; }

std::vector<unsigned long> ALSA_daemon::vdc_take_late_streams() {
    std::vector<unsigned long> handles;
    for (std::uint64_t h : takeLateStreams()) handles.push_back((unsigned long)h);
    return handles;
}

void ALSA_daemon::vdc_io_changed() {}

bool ALSA_daemon::vdc_add_RTPStream(CRTP_stream_info& info, unsigned long& handle) {
    // A driver that came back (or replaced the greeted one) is set up by the start that
    // follows at once, streams last; until then it gets none.
    if (greetedDriverGone()) {
        RV_LOG_LIMITED(6, "vdc_add_RTPStream: not while the driver greeted is gone; the next start sets it up\n");
        return false;
    }
    const unsigned epoch = driverEpoch();
    answer reply;
    const int rc = exchange(VX_ALSA_Msg_AddRTPStream, &info, sizeof info, reply);
    if (rc != 0) {
        log_link_failure("vdc_add_RTPStream", rc);
        return false;
    }
    if (reply.msg.errCode != 0) {
        RV_LOG(4, "vdc_add_RTPStream error %d\n", reply.msg.errCode);
        return false;
    }
    std::uint64_t driver_handle = 0;
    if (!reply.exactly(driver_handle)) {
        RV_LOG(4, "vdc_add_RTPStream wrong reply size: %d\n", int(reply.msg.dataSize));
        return false;
    }
    static_assert(sizeof(unsigned long) == sizeof(std::uint64_t), "stream handles are 64-bit end to end");
    handle = driver_handle;
    noteStreamAdded(driver_handle, epoch);
    return true;
}

bool ALSA_daemon::vdc_remove_RTPStream(unsigned long handle) {
    RV_LOG_LIMITED(7, "vdc_remove_RTPStream\n");
    // A stream of a driver that went went with it: the driver there now never gave the
    // handle and is not asked about it.
    if (!streamOfThisDriver(handle)) return true;
    answer reply;
    const std::uint64_t value = handle;
    const int rc = exchange(VX_ALSA_Msg_RemoveRTPStream, &value, sizeof value, reply);
    if (rc != 0) {
        log_link_failure("vdc_remove_RTPStream", rc);
        return !streamOfThisDriver(handle);  // refused because the driver went, with it
    }
    if (reply.msg.errCode != 0) {
        RV_LOG(4, "vdc_remove_RTPStream error %d\n", reply.msg.errCode);
        return false;
    }
    noteStreamRemoved(handle);
    return true;
}

bool ALSA_daemon::vdc_update_RTPStream_name(unsigned long, std::string&) { return true; }

bool ALSA_daemon::vdc_get_RTPStream_status(unsigned long handle, CRTP_stream_status& status) {
    std::memset(&status, 0, sizeof status);
    if (!streamOfThisDriver(handle)) return false;  // its driver went (see vdc_remove_RTPStream)
    answer reply;
    const std::uint64_t value = handle;
    const int rc = exchange(VX_ALSA_Msg_GetRTPStreamStatus, &value, sizeof value, reply);
    if (rc != 0) {
        log_link_failure("vdc_get_RTPStream_status", rc);
        return false;
    }
    if (reply.msg.errCode != 0 || !reply.at_least(status)) {
        RV_LOG(4, "vdc_get_RTPStream_status error %d\n", reply.msg.errCode);
        std::memset(&status, 0, sizeof status);
        return false;
    }
    return true;
}

bool ALSA_daemon::vdc_set_PTPConfig(TPTPConfig& config) {
    return command("vdc_set_PTPConfig", VX_ALSA_Msg_SetPTPConfig, &config, sizeof config);
}

bool ALSA_daemon::vdc_get_PTPConfig(TPTPConfig& config) {
    std::memset(&config, 0, sizeof config);
    answer reply;
    const int rc = exchange(VX_ALSA_Msg_GetPTPConfig, nullptr, 0, reply);
    if (rc != 0) {
        log_link_failure("vdc_get_PTPConfig", rc);
        return false;
    }
    if (reply.msg.errCode != 0 || !reply.at_least(config)) {
        RV_LOG(4, "vdc_get_PTPConfig error %d\n", reply.msg.errCode);
        std::memset(&config, 0, sizeof config);
        return false;
    }
    return true;
}

bool ALSA_daemon::vdc_get_PTPStatus(TPTPStatus& status) {
    std::memset(&status, 0, sizeof status);
    answer reply;
    const int rc = exchange(VX_ALSA_Msg_GetPTPStatus, nullptr, 0, reply);
    if (rc != 0) {
        log_link_failure("vdc_get_PTPStatus", rc);
        return false;
    }
    // The size first: an old driver's record, error answers without data included.
    if (!reply.exactly(status)) {
        if (!ptp_size_warned.exchange(true))
            RV_LOG(4, "vdc_get_PTPStatus struct size missmatch. A Driver update is requested.\n");
        std::memset(&status, 0, sizeof status);
        return false;
    }
    if (reply.msg.errCode != 0) {
        RV_LOG(4, "vdc_get_PTPStatus error %d\n", reply.msg.errCode);
        std::memset(&status, 0, sizeof status);
        return false;
    }
    return true;
}

void ALSA_daemon::vdc_get_channels(unsigned* inputs, unsigned* outputs) const {
    unsigned in = 8, out = 8;
    if (!fixed_channel_counts_) {
        bool ask_outputs = true;
        {
            answer reply;
            const int rc = exchange(VX_ALSA_Msg_GetNumberOfInputs, nullptr, 0, reply);
            std::uint32_t count = 0;
            if (rc != 0) {
                if (!driverLost()) RV_LOG(4, "vdc_get_channels error (VX_ALSA_Msg_GetNumberOfInputs)%d\n", rc);
                ask_outputs = false;
            } else if (reply.msg.errCode != 0 || !reply.exactly(count)) {
                RV_LOG(4, "vdc_get_channels error (VX_ALSA_Msg_GetNumberOfInputs)%d\n", reply.msg.errCode);
            } else {
                in = count;
            }
        }
        if (ask_outputs) {
            answer reply;
            const std::uint32_t eight = 8;
            const int rc = exchange(VX_ALSA_Msg_GetNumberOfOutputs, &eight, sizeof eight, reply);
            std::uint32_t count = 0;
            if (rc != 0) {
                if (!driverLost()) RV_LOG(4, "vdc_get_channels (VX_ALSA_Msg_GetNumberOfOutputs) error %d\n", rc);
            } else if (reply.msg.errCode != 0 || !reply.exactly(count)) {
                RV_LOG(4, "vdc_get_channels (VX_ALSA_Msg_GetNumberOfOutputs) error %d\n", reply.msg.errCode);
            } else {
                out = count;
            }
        }
    }
    if (inputs) *inputs = in;
    if (outputs) *outputs = out;
}

std::string ALSA_daemon::vdc_get_host_name() const {
    std::string name = system_host_name();
    name = name.substr(0, name.find('.'));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (name.size() > limits::daemon_host_name_max) name.resize(limits::daemon_host_name_max);
    return name;
}

std::string ALSA_daemon::vdc_get_device_name() {
    if (device_name_.empty()) device_name_ = "ALSA (on " + vdc_get_host_name() + ")";
    RV_LOG(5, "vdc_get_device_name (%s)\n", device_name_.c_str());
    return device_name_;
}

std::string ALSA_daemon::vdc_get_serial_number() const {
    const std::string host = system_host_name();
    std::vector<std::string> parts;
    boost::split(parts, host, boost::is_any_of("-"), boost::token_compress_on);
    if (parts.size() == 2 && parts[0] == serial_host_prefix) return parts[1];

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string interface_name;
    {
        std::lock_guard<std::mutex> lock(pairing_mutex_);
        interface_name = pairing_interface_name_;
    }
    struct ifreq request {};
    std::strncpy(request.ifr_name, interface_name.c_str(), IFNAMSIZ - 1);
    std::string serial;
    if (::ioctl(fd, SIOCGIFHWADDR, &request) < 0) {
        RV_LOG(4, "Get serial failure (ioctl)\n");
    } else {
        std::uint64_t number = 0;
        for (int i = 0; i < 6; ++i)
            number = (number << 8) | static_cast<std::uint8_t>(request.ifr_hwaddr.sa_data[i]);
        serial = std::to_string(number);
    }
    ::close(fd);
    return serial;
}

// ---------------------------------------------------------------------------------------
// Rate changes and the playout delay

std::shared_ptr<device::ALSA_device> ALSA_daemon::held_ALSA_device() {
    try {
        return std::dynamic_pointer_cast<device::ALSA_device>(tools::resolver::get<device::device>(0));
    } catch (const std::exception&) {
        return nullptr;
    }
}

struct ALSA_daemon::rate_change_scope {
    ALSA_daemon& d;
    explicit rate_change_scope(ALSA_daemon& daemon) : d(daemon) {
        ++d.rate_changes_running_;
        ++d.rate_changes_begun_;
    }
    ~rate_change_scope() { --d.rate_changes_running_; }
    rate_change_scope(const rate_change_scope&) = delete;
    rate_change_scope& operator=(const rate_change_scope&) = delete;
};

bool ALSA_daemon::vdc_set_sampling_rate(unsigned rate, unsigned dsd_index) {
    RV_LOG(6, "vdc_set_sampling_rate(%u)\n", rate);
    std::lock_guard serial(rate_change_mutex_);
    rate_change_scope scope(*this);
    const VelmoraRAVENNACommon::eAudioMode mode = mode_of_dsd_index(dsd_index);
    // What the driver runs now, not the copy: a change may have come past the daemon.
    const std::uint64_t held = driver_values_;
    const bool held_known = driver_values_known_;
    refresh_driver_values();
    const unsigned current_rate = vdc_get_sampling_rate();
    const VelmoraRAVENNACommon::eAudioMode current_mode = vdc_get_audio_mode();
    if (current_rate == rate && current_mode == mode) {
        RV_LOG(6, "vdc_set_sampling_rate sampling rate already set");
        // Already there, but not as the sessions were told: they follow the driver now.
        if (held_known && held != driver_values_) follow_driver(rate);
        return true;
    }
    // Held for the whole change: a shut-down on the main thread may drop the registry's
    // entry meanwhile, and the sessions are restarted through the device below.
    const std::shared_ptr<device::ALSA_device> device = held_ALSA_device();
    if (!device) return false;
    return set_sampling_rate_with(*device, rate, mode);
}

bool ALSA_daemon::set_sampling_rate_with(device::ALSA_device& device, unsigned rate, unsigned mode) {
    if (!stop_alsa()) return false;

    answer reply;
    int rc;
    if (mode != VelmoraRAVENNACommon::eAudioMode_PCM) {
        const std::uint32_t value = mode;
        rc = exchange(VX_ALSA_Msg_SetAudioMode, &value, sizeof value, reply);
    } else {
        const std::uint32_t value = rate;
        rc = exchange(VX_ALSA_Msg_SetSampleRate, &value, sizeof value, reply);
    }
    if (rc != 0) {
        log_link_failure("vdc_set_sampling_rate", rc);
        start_alsa();
        return false;
    }
    if (reply.msg.errCode != 0) {
        RV_LOG(4, "vdc_set_sampling_rate error %d\n", reply.msg.errCode);
        start_alsa();
        return false;
    }

    // The sessions restart below from the driver's new values; a failed change above left
    // the copy alone, and the tick finds out whether the driver moved all the same.
    refresh_driver_values();
    set_playout_delay();  // a failure is logged there; the change goes on
    device.vdi_stop();
    device.vdi_set_sampling_rate(rate);
    device.vdi_start();
    return start_alsa();
}

void ALSA_daemon::vdc_check_driver_values() {
    // First, before the tick asks the driver about any stream: a driver replaced since the
    // last tick never hears of the streams of the one that went, and no session sets one up
    // with it before the start that follows.
    if (checkDriverSocket()) {
        hold_streams_for_return();
        return;  // the start that follows reads it
    }
    const std::uint64_t begun = rate_changes_begun_;
    if (rate_changes_running_ != 0) return;
    // A driver that greeted the daemon has started afresh at its own default: the start that
    // follows sets the rate in effect again, which must not follow that default meanwhile.
    if (driver_greeted_) return;
    unsigned rate = 0;
    VelmoraRAVENNACommon::eAudioMode mode = VelmoraRAVENNACommon::eAudioMode_PCM;
    const bool answered = read_driver_rate(rate) && read_driver_mode(mode);
    driver_check_answered_ = answered;
    if (!answered) return;  // gone or refusing: logged there
    // The check and the act are one step against rate changes: one that began since the
    // read reads the driver itself, and none begins until this one has acted.
    std::unique_lock serial(rate_change_mutex_, std::try_to_lock);
    if (!serial.owns_lock() || rate_changes_running_ != 0 || rate_changes_begun_ != begun) return;
    // A driver that came back or was replaced runs its own default: the start that follows
    // sets the rate in effect again. Also once the watch took the return and the stop is
    // under way: the sessions are not restarted on that driver meanwhile.
    if (driverReturnPending() || greetedDriverGone()) return;
    if (driver_check_hook) driver_check_hook();
    const std::uint64_t held = driver_values_;
    if (held == pack(rate, unsigned(mode))) {
        driver_values_known_ = true;
        return;
    }
    rate_change_scope scope(*this);
    RV_LOG(4, "the driver runs at %u Hz (audio mode %u), the daemon had %u Hz (audio mode %u): sessions follow the driver\n",
           rate, unsigned(mode), unsigned(held & 0xFFFFFFFFu), unsigned(held >> 32));
    driver_values_ = pack(rate, unsigned(mode));
    driver_values_known_ = true;
    follow_driver(rate);
}

void ALSA_daemon::hold_streams_for_return() {
    if (const std::shared_ptr<device::ALSA_device> device = held_ALSA_device()) device->hold_streams(true);
}

void ALSA_daemon::follow_driver(unsigned rate) {
    const std::shared_ptr<device::ALSA_device> device = held_ALSA_device();
    if (!device) return;
    set_playout_delay();
    device->vdi_stop();
    device->vdi_set_sampling_rate(rate);
    device->vdi_start();
}

unsigned ALSA_daemon::paired_playout_delay(unsigned rate) {
    const unsigned r = std::min(rate, limits::daemon_playout_rate_cap);
    const unsigned n = ConvertSamplingRate2nFS(r);
    const double share = limits::daemon_playout_delay_share * r;
    const double ring = double(n) * limits::daemon_playout_ring_frames - limits::daemon_playout_ring_margin_share * r;
    return static_cast<unsigned>(std::min(static_cast<long long>(share), static_cast<long long>(ring)));
}

bool ALSA_daemon::set_playout_delay() {
    const std::uint32_t delay = paired_mode_ ? paired_playout_delay(vdc_get_sampling_rate()) : 0;
    RV_LOG(6, "ALSA_daemon::set_playout_delay() to %u\n", delay);
    return command("set_playout_delay", VX_ALSA_Msg_SetPlayoutDelay, &delay, sizeof delay);
}

void ALSA_daemon::korva_master_output_volume_changed(int volume) {
    if (!paired_mode_) return;
    const std::int32_t value = volume;
    command("korva_master_output_volume_changed", VX_ALSA_Msg_SetMasterOutputVolume, &value, sizeof value);
}

void ALSA_daemon::korva_master_output_switch_changed(bool muted) {
    if (!paired_mode_) return;
    const std::uint32_t on = muted ? 0 : 1;
    command("korva_master_output_switch_changed", VX_ALSA_Msg_SetMasterOutputSwitch, &on, sizeof on);
}

// ---------------------------------------------------------------------------------------
// The driver's own requests

std::int32_t ALSA_daemon::driver_rate_request(const VX_ALSA_msg& request) {
    if (request.data == nullptr) return err_no_value;
    if (request.dataSize != sizeof(std::uint32_t)) return err_wrong_size;
    std::uint32_t value = 0;
    std::memcpy(&value, request.data, sizeof value);
    bool done;
    switch (value) {
        case 0:
            RV_LOG(4, "Daemon: received VX_ALSA_Msg_SetSampleRate with value 0\n");
            return err_no_value;
        case dsd64_rate: done = vdc_set_sampling_rate(dsd_device_rate, 1); break;
        case dsd128_rate: done = vdc_set_sampling_rate(dsd_device_rate, 2); break;
        case dsd256_rate: done = vdc_set_sampling_rate(dsd_device_rate, 4); break;
        default: done = vdc_set_sampling_rate(value, 0); break;
    }
    return done ? 0 : err_rate_change_failed;
}

int ALSA_daemon::onReceiveMessage(VX_ALSA_msg* request) {
    if (request == nullptr) return -2;
    VX_ALSA_msg reply{};
    reply.id = request->id;
    std::uint32_t out = 0;  // data of the answers to 25 and 26

    // A four-byte value, or the errCode that refuses the request.
    auto value4 = [&](auto& v) -> std::int32_t {
        if (request->data == nullptr) return err_no_value;
        if (request->dataSize != sizeof v) return err_wrong_size;
        std::memcpy(&v, request->data, sizeof v);
        return 0;
    };

    switch (request->id) {
        case VX_ALSA_Msg_SetSampleRate: reply.errCode = driver_rate_request(*request); break;
        case VX_ALSA_Msg_SetMasterOutputVolume: {
            std::int32_t volume = 0;
            reply.errCode = value4(volume);
            if (reply.errCode == 0) {
                RV_LOG(7, "Daemon: received VX_ALSA_Msg_SetMasterOutputVolume with value %d\n", volume);
                if (paired_mode_) queue_selected_volume(volume, std::nullopt);
            }
            break;
        }
        case VX_ALSA_Msg_SetMasterOutputSwitch: {
            std::uint32_t on = 0;
            reply.errCode = value4(on);
            if (reply.errCode == 0 && paired_mode_) queue_selected_volume(std::nullopt, on == 0);
            break;
        }
        case VX_ALSA_Msg_GetMasterOutputVolume: {
            const std::int32_t gain = paired_mode_ ? volume_control_.get_selected_gain() : 0;
            std::memcpy(&out, &gain, sizeof out);
            reply.dataSize = sizeof out;
            reply.data = &out;
            break;
        }
        case VX_ALSA_Msg_GetMasterOutputSwitch:
            out = paired_mode_ && volume_control_.get_selected_mute() ? 0 : 1;
            reply.dataSize = sizeof out;
            reply.data = &out;
            break;
        case VX_ALSA_Msg_Hello:
            driver_greeted_ = true;
            noteDriverReturn();
            break;
        default: break;
    }
    return replyMessage(&reply);
}
