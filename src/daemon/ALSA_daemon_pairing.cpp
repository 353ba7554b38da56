// Pairing with the DAC, the watchdog and the player's requests.
//
// Threads: browse results arrive on the avahi thread and RTSP-client changes under the
// device mutex; both only copy their arguments and post to the pairing worker. Player
// requests run on the FIFO IPC server thread, the watchdog on its own thread, and my DAC
// client's slots on that client's threads (or on whichever thread called the client when
// a request to the DAC failed). Lock rules are in the header's pairing section.
#include "daemon/ALSA_daemon.h"

#include <net/if.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/memory.h"
#include "tools/spawn.h"

namespace limits = tools::limits;

namespace {

// Player requests and the daemon's notices to the player.
enum : unsigned {
    player_select_DAC = 0,
    player_selected_DAC = 1,
    player_DAC_name = 18,
    player_create_sinks = 32,
    player_logo_3 = 48,
    player_logo_4 = 49,
    player_logo_0 = 50,
    notice_DAC_connected = 16,
    notice_DAC_lost = 17,
    notice_other_source = 33,
    notice_own_source = 34,
};

constexpr unsigned daemon_ipc_id = 2;
constexpr unsigned player_ipc_id = 1;
// The DAC's web server; an RTSP client's own port is not where its DAC listens.
constexpr const char* DAC_port = "80";
constexpr unsigned short DAC_port_number = 80;

// Whether a browsed service's instance name is one of the family's devices.
bool is_family_device(const std::string& name) {
    for (const char* prefix : {"Zefran_", "Tavik_", "Quen_"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

CKORVADeviceClient::EKORVALogoType logo(std::int32_t type) {
    return static_cast<CKORVADeviceClient::EKORVALogoType>(type);
}

// Runs fn, logging what it throws: no exception ends a pairing thread.
template <typename F>
void guarded(const char* where, F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        RV_LOG(3, "%s: %s\n", where, e.what());
    } catch (...) {
        RV_LOG(3, "%s: unknown exception\n", where);
    }
}

// A count raised under lock for a scope: lowered under it on the way out, the last one out
// waking the waiters (the notice under the lock: a waiter may free the object once it sees 0).
struct lowered_on_exit {
    std::mutex& lock;
    unsigned& count;
    std::condition_variable& idle;
    ~lowered_on_exit() {
        std::lock_guard<std::mutex> held(lock);
        if (--count == 0) idle.notify_all();
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Volume listener

void ALSA_daemon::KORVAVolumeControlListenerImpl::SelectedGainChanged(int gain) {
    RV_LOG(7, "SelectedGainChanged to %d\n", gain);
    daemon_->korva_master_output_volume_changed(gain);  // paired mode only
}

void ALSA_daemon::KORVAVolumeControlListenerImpl::SelectedMuteChanged(bool mute) {
    RV_LOG(7, mute ? "Selected mute MUTED\n" : "Selected mute UNMUTED\n");
    daemon_->korva_master_output_switch_changed(mute);  // paired mode only
}

void ALSA_daemon::KORVAVolumeControlListenerImpl::MainGainChanged(int) {}
void ALSA_daemon::KORVAVolumeControlListenerImpl::MainMuteChanged(bool) {}

void ALSA_daemon::KORVAVolumeControlListenerImpl::HeadphoneGainChanged(int gain) {
    RV_LOG(7, "HeadphoneGainChanged to %d\n", gain);
}

void ALSA_daemon::KORVAVolumeControlListenerImpl::HeadphoneMuteChanged(bool mute) {
    RV_LOG(7, mute ? "Headphone MUTED\n" : "Headphone UNMUTED\n");
}

void ALSA_daemon::KORVAVolumeControlListenerImpl::VolumeControlChanged(bool headphone) {
    RV_LOG(7, headphone ? "VolumeControlChanged to headphone\n" : "VolumeControlChanged to main output\n");
}

// ---------------------------------------------------------------------------------------
// The worker

void ALSA_daemon::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    worker_tasks_.push_back(std::move(task));
    if (worker_stopping_) return;  // parked: released with the object, never run
    if (!worker_thread_.joinable()) {
        try {
            worker_thread_ = std::thread([this] { worker_loop(); });
        } catch (const std::system_error& e) {
            // Left queued, never run: released with the object, not on this thread.
            RV_LOG(3, "ALSA_daemon pairing worker: cannot start (%s)\n", e.what());
            return;
        }
    }
    worker_wake_.notify_one();
}

void ALSA_daemon::worker_loop() {
    std::unique_lock<std::mutex> lock(worker_mutex_);
    for (;;) {
        worker_wake_.wait(lock, [this] { return worker_stopping_ || !worker_tasks_.empty(); });
        if (worker_stopping_) return;
        std::function<void()> task = std::move(worker_tasks_.front());
        worker_tasks_.pop_front();
        lock.unlock();
        guarded("ALSA_daemon pairing worker", task);
        task = nullptr;  // what it held (a dropped client) goes here, off the client's threads
        lock.lock();
    }
}

void ALSA_daemon::queue_selected_volume(std::optional<int> gain, std::optional<bool> mute) {
    bool queue;
    {
        std::lock_guard<std::mutex> lock(worker_mutex_);
        if (gain) pending_gain_ = gain;
        if (mute) pending_mute_ = mute;
        queue = !volume_change_queued_;
        volume_change_queued_ = true;
    }
    if (!queue) return;  // the change queued takes these values too
    post([this] {
        std::optional<int> g;
        std::optional<bool> m;
        {
            std::lock_guard<std::mutex> lock(worker_mutex_);
            g = std::exchange(pending_gain_, std::nullopt);
            m = std::exchange(pending_mute_, std::nullopt);
            volume_change_queued_ = false;
        }
        if (g) volume_control_.set_selected_gain(*g);
        if (m) volume_control_.set_selected_mute(*m);
    });
}

void ALSA_daemon::allow_channel_switches() {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    channel_switches_allowed_ = true;
}

void ALSA_daemon::hold_channel_switches() {
    std::unique_lock<std::mutex> lock(worker_mutex_);
    channel_switches_allowed_ = false;
    channel_switch_done_.wait(lock, [this] { return channel_switches_running_ == 0; });
}

void ALSA_daemon::shut_down_pairing() {
    close_player_ipc();
    {
        // The IPC gives up joining its server thread after a while; a selection still
        // waiting on a DAC there would go on with a freed object.
        std::unique_lock<std::mutex> lock(pairing_mutex_);
        ipc_idle_.wait(lock, [this] { return player_calls_in_flight_ == 0; });
    }
    stop_watchdog();
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(worker_mutex_);
        worker_stopping_ = true;
        worker = std::move(worker_thread_);
    }
    worker_wake_.notify_all();
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
    if (worker.joinable()) worker.detach();
    // Last: the player, the watchdog and the worker may each have made a client until now.
    std::shared_ptr<CKORVADeviceClient> client;
    {
        std::lock_guard<std::mutex> lock(pairing_mutex_);
        client = take_my_client_locked();
    }
    client.reset();  // joins its threads; its slots are disconnected
}

// ---------------------------------------------------------------------------------------
// My DAC client

std::shared_ptr<CKORVADeviceClient> ALSA_daemon::my_client() {
    std::lock_guard<std::mutex> lock(pairing_mutex_);
    return my_DAC_client_;
}

std::shared_ptr<CKORVADeviceClient> ALSA_daemon::take_my_client_locked() {
    my_client_lost_slot_.disconnect();
    my_client_name_slot_.disconnect();
    return std::move(my_DAC_client_);
}

std::shared_ptr<CKORVADeviceClient> ALSA_daemon::create_my_KORVADeviceClient(std::string address, int index) {
    if (address.empty()) return nullptr;
    auto client = std::make_shared<CKORVADeviceClient>(address, DAC_port);
    if (!client->Start()) return nullptr;  // released here: a client that did not start has no listener
    std::lock_guard<std::mutex> lock(pairing_mutex_);
    selected_DAC_index_ = index;
    // The slots know their client: a late report of a client already replaced is ignored.
    const CKORVADeviceClient* from = client.get();
    my_client_name_slot_.disconnect();
    my_client_lost_slot_.disconnect();
    my_client_name_slot_ = client->signalMainSourceName.connect([this](const std::string& name) {
        guarded("ALSA_daemon::MainSourceNameChanged", [&] { MainSourceNameChanged(name); });
    });
    my_client_lost_slot_ = client->signalConnectionLost.connect(
        [this, from] { guarded("ALSA_daemon::ConnectionLost", [&] { connection_lost(from); }); });
    return client;
}

void ALSA_daemon::destroy_my_KORVADeviceClient() {
    std::shared_ptr<CKORVADeviceClient> client;
    {
        std::lock_guard<std::mutex> lock(pairing_mutex_);
        client = take_my_client_locked();
    }
    // Released without the lock: its destruction joins its threads, which may be waiting
    // for the lock in a slot.
}

std::shared_ptr<CKORVADeviceClient> ALSA_daemon::replace_my_client(const std::string& address, int index) {
    destroy_my_KORVADeviceClient();
    auto client = create_my_KORVADeviceClient(address, index);
    std::shared_ptr<CKORVADeviceClient> replaced;
    {
        std::lock_guard<std::mutex> lock(pairing_mutex_);
        replaced = std::move(my_DAC_client_);  // none unless a caller outside the change lock made one
        my_DAC_client_ = client;
    }
    return client;
}

void ALSA_daemon::ConnectionLost() { connection_lost(nullptr); }

void ALSA_daemon::connection_lost(const CKORVADeviceClient* from) {
    std::shared_ptr<CKORVADeviceClient> dropped;
    std::int64_t index;
    {
        std::lock_guard<std::mutex> lock(pairing_mutex_);
        if (from != nullptr && my_DAC_client_.get() != from) return;
        index = selected_DAC_index_;
        if (index < 0 || static_cast<std::size_t>(index) >= DAC_list_.size() || !DAC_list_[index].present) return;
        RV_LOG(4, "Connection with Corvalink lost ! Notify players...\n");
        DAC_list_[index].present = false;
        dropped = take_my_client_locked();
    }
    notify_player(notice_DAC_lost, index);
    // This may run on the lost client's own listener thread, which its release would join:
    // the worker lets go of it (the watchdog may still hold it as its last-seen client).
    // Moved, not copied: this frame must hold no reference once the worker may have let go.
    if (dropped) post([dropped = std::move(dropped)]() mutable { dropped.reset(); });
}

void ALSA_daemon::MainSourceNameChanged(const std::string& name) {
    std::string own;
    {
        std::lock_guard<std::mutex> lock(pairing_mutex_);
        if (ipc_handle_ == nullptr) return;
        own = pairing_source_name_;
    }
    notify_player(name == own ? notice_own_source : notice_other_source, nullptr, 0);
}

// ---------------------------------------------------------------------------------------
// The DAC browse

void ALSA_daemon::resolved(int interface, const char* name, const char* type, const char* host, const char* address,
                           unsigned short port, const std::vector<std::string>& txt) {
    (void)type, (void)host, (void)txt;
    if (name == nullptr) return;
    // The avahi thread holds its poll lock here: the work (device mutex, DAC requests)
    // runs on the worker with copies.
    post([this, interface, n = std::string(name), a = std::string(address ? address : ""), port] {
        resolved_on_worker(interface, n, a, port);
    });
}

void ALSA_daemon::removed(int, const char*, const char*) {}

void ALSA_daemon::resolved_on_worker(int interface, const std::string& name, const std::string& address,
                                     unsigned short port) {
    std::string interface_name;
    {
        std::lock_guard<std::mutex> lock(pairing_mutex_);
        interface_name = pairing_interface_name_;
    }
    const int own_index = interface_name.empty() ? 0 : static_cast<int>(::if_nametoindex(interface_name.c_str()));
    // Any service on the LAN comes here (outside paired mode every "_http._tcp" one).
    if (own_index != interface)
        RV_LOG_LIMITED(4,
                       "Resolved: %s on a non unselected interface (interface_index = %d is not equal to ifindex = "
                       "%d)\nThis can be changed in the config file using interface_name keyword)\n",
                       name.c_str(), own_index, interface);
    RV_LOG_LIMITED(5, "Resolved: %s\n", name.c_str());

    if (!paired_mode_) {
        // Another device of the family on the network: the channel counts come from the
        // driver from now on. Other services (a printer) and later devices change nothing,
        // and the switch restarts every session: it is made once. One queued and not yet
        // started serves every resolve before it.
        if (!is_family_device(name) || !fixed_channel_counts_) return;
        if (!channel_switch_queued_) {
            channel_switch_queued_ = true;
            post([this] {
                channel_switch_queued_ = false;
                fixed_channel_counts_ = false;
                {
                    std::lock_guard<std::mutex> lock(worker_mutex_);
                    if (!channel_switches_allowed_) return;  // the next start reads the driver's counts
                    ++channel_switches_running_;
                }
                const lowered_on_exit running{worker_mutex_, channel_switches_running_, channel_switch_done_};
                if (auto device = held_ALSA_device()) device->vdi_on_channels_changed();
            });
        }
        return;
    }

    std::size_t index;
    {
        std::lock_guard<std::mutex> lock(pairing_mutex_);
        auto found = std::find_if(DAC_list_.begin(), DAC_list_.end(),
                                  [&](const KORVADevice& d) { return d.name == name; });
        if (found != DAC_list_.end()) {
            index = static_cast<std::size_t>(found - DAC_list_.begin());
            // The selected DAC, connected, heard again where it was: nothing to do (a new
            // client would only repeat the connection it has).
            if (found->present && found->address == address && my_DAC_client_ &&
                selected_DAC_index_ == static_cast<std::int64_t>(index))
                return;
            found->present = true;
            found->address = address;
            RV_LOG(7, "FOUND into vector at index %u\n", unsigned(index));
        } else if (DAC_list_.size() >= limits::daemon_dac_list_max) {
            if (!DAC_list_full_logged_)
                RV_LOG(4, "DAC list full (%u entries): %s and later new names are not added\n",
                       unsigned(DAC_list_.size()), name.c_str());
            DAC_list_full_logged_ = true;
            return;
        } else {
            index = DAC_list_.size();
            DAC_list_.push_back(KORVADevice{name, address, port, true});
            RV_LOG(7, "ADD into vector at index %u\n", unsigned(index));
        }
    }

    const std::string serial = vdc_get_serial_number();
    {
        std::lock_guard<std::mutex> change(client_change_mutex_);
        const char* made;
        if (name.find(serial) != std::string::npos) {
            made = "KORVA and ZUDURUVAROD are paired\n";
        } else if (!my_client()) {
            made = "A KORVA is found connected to it\n";
        } else {
            made = nullptr;  // my DAC client stays
        }
        if (made != nullptr) {
            const bool started = replace_my_client(address, static_cast<int>(index)) != nullptr;
            RV_LOG(6, "%s", made);
            if (!started) {
                RV_LOG(4, "Connection to Corvalink failed\n");
                return;
            }
        }
    }
    notify_player(notice_DAC_connected, static_cast<std::int64_t>(index));
}

// ---------------------------------------------------------------------------------------
// RTSP clients of the source: the volume fan-out

void ALSA_daemon::vdc_source_rtsp_client_Added(unsigned address, unsigned short) {
    if (!paired_mode_) return;
    // Called under the device mutex: registering waits on the DAC.
    post([this, address] {
        volume_control_.register_device(address, DAC_port_number);
        // The driver gets the selected output's state at once.
        volume_listener_.SelectedMuteChanged(volume_control_.get_selected_mute());
        volume_listener_.SelectedGainChanged(volume_control_.get_selected_gain());
    });
}

void ALSA_daemon::vdc_source_rtsp_client_Removed(unsigned address, unsigned short) {
    if (!paired_mode_) return;
    post([this, address] { volume_control_.unregister_device(address, DAC_port_number); });
}

// ---------------------------------------------------------------------------------------
// The player

int ALSA_daemon::open_player_ipc() {
    {
        std::lock_guard<std::mutex> lock(pairing_mutex_);
        pairing_source_name_ = source_name_in_effect_;
        pairing_interface_name_ = interface_name_;
        if (ipc_handle_ != nullptr) return 0;
    }
    VXAL_IPC_HANDLE handle = nullptr;
    const int rc = VXAL_IPC_init(daemon_ipc_id, player_ipc_id, &ALSA_daemon::IPC_IOCTL_Callback, this, &handle);
    if (rc < 0) return rc;
    std::lock_guard<std::mutex> lock(pairing_mutex_);
    ipc_handle_ = handle;
    return rc;
}

void ALSA_daemon::close_player_ipc() {
    VXAL_IPC_HANDLE handle;
    {
        std::unique_lock<std::mutex> lock(pairing_mutex_);
        handle = std::exchange(ipc_handle_, nullptr);
        if (handle == nullptr) return;
        // Senders that read the handle before it was cleared finish first (each within
        // the IPC's answer budget); later ones find no handle and send nothing.
        ipc_idle_.wait(lock, [this] { return ipc_in_flight_ == 0; });
    }
    VXAL_IPC_destroy(handle);
}

void ALSA_daemon::notify_player(unsigned msg, std::int64_t index) {
    std::uint8_t block[limits::daemon_player_index_block] = {};
    const std::uint16_t value = static_cast<std::uint16_t>(index);
    std::memcpy(block, &value, sizeof value);
    notify_player(msg, block, sizeof block);
}

void ALSA_daemon::notify_player(unsigned msg, const void* data, unsigned size) {
    VXAL_IPC_HANDLE handle;
    {
        std::lock_guard<std::mutex> lock(pairing_mutex_);
        handle = ipc_handle_;
        if (handle == nullptr) return;
        ++ipc_in_flight_;
    }
    const lowered_on_exit in_flight{pairing_mutex_, ipc_in_flight_, ipc_idle_};
    VXAL_IPC_SendIOCTL(handle, msg, data, size, nullptr, nullptr, nullptr);  // the result is not used
}

int ALSA_daemon::IPC_IOCTL_Callback(void* context, unsigned msgId, const void* in, unsigned in_size, void* out,
                                    unsigned* out_size) {
    if (context == nullptr) return -4;
    auto* self = static_cast<ALSA_daemon*>(context);
    {
        std::lock_guard<std::mutex> lock(self->pairing_mutex_);
        ++self->player_calls_in_flight_;
    }
    const lowered_on_exit in_flight{self->pairing_mutex_, self->player_calls_in_flight_, self->ipc_idle_};
    int result = -1;
    guarded("ALSA_daemon::player_Callback",
            [&] { result = self->player_Callback(msgId, in, in_size, out, out_size); });
    return result;
}

std::shared_ptr<CKORVADeviceClient> ALSA_daemon::usable_client(std::string* source_name) {
    std::lock_guard<std::mutex> lock(pairing_mutex_);
    const std::int64_t index = selected_DAC_index_;
    if (!my_DAC_client_ || index < 0 || static_cast<std::size_t>(index) >= DAC_list_.size() ||
        !DAC_list_[index].present)
        return nullptr;
    if (source_name != nullptr) *source_name = pairing_source_name_;
    return my_DAC_client_;
}

int ALSA_daemon::select_DAC(std::uint16_t index) {
    std::string address;
    {
        std::lock_guard<std::mutex> lock(pairing_mutex_);
        if (index >= DAC_list_.size()) return -1;
        RV_LOG(6, "VX_ALSA_d_SetTarget_KORVA deviceId available\n");
        if (!DAC_list_[index].present) return -3;
        address = DAC_list_[index].address;
    }
    std::lock_guard<std::mutex> change(client_change_mutex_);
    replace_my_client(address, index);
    return 0;
}

int ALSA_daemon::player_Callback(unsigned msgId, const void* in, unsigned in_size, void* out, unsigned* out_size) {
    const unsigned room = out_size != nullptr ? *out_size : 0;
    if (out_size != nullptr) *out_size = 0;
    // The index of requests 0 and 18; a shorter request carries none.
    auto index_of = [&](std::uint16_t& index) {
        if (in == nullptr || in_size < sizeof index) return false;
        std::memcpy(&index, in, sizeof index);
        return true;
    };

    switch (msgId) {
        case player_select_DAC: {
            std::uint16_t index;
            if (!index_of(index)) return -1;
            return select_DAC(index);
        }
        case player_selected_DAC: {
            std::int64_t index;
            {
                std::lock_guard<std::mutex> lock(pairing_mutex_);
                index = selected_DAC_index_;
            }
            if (index < 0) return -2;
            if (out == nullptr || room < limits::daemon_player_index_block) return -1;
            std::memset(out, 0, limits::daemon_player_index_block);
            const std::uint16_t value = static_cast<std::uint16_t>(index);
            std::memcpy(out, &value, sizeof value);
            *out_size = limits::daemon_player_index_block;
            return 0;
        }
        case player_DAC_name: {
            std::uint16_t index;
            if (!index_of(index)) return -1;
            std::string name;
            {
                std::lock_guard<std::mutex> lock(pairing_mutex_);
                if (index >= DAC_list_.size()) return -1;
                name = DAC_list_[index].name;
            }
            if (out == nullptr || room < limits::daemon_player_dac_name_answer) return -1;
            std::memset(out, 0, limits::daemon_player_dac_name_answer);
            std::memcpy(out, name.data(), std::min(name.size(), limits::daemon_player_dac_name_max));
            *out_size = limits::daemon_player_dac_name_answer;
            return 0;
        }
        case player_create_sinks: {
            std::string source;
            auto client = usable_client(&source);
            if (!client) return -3;
            client->CreateSessionSinksOfSourceName(source);  // its result is not used
            return 0;
        }
        case player_logo_3:
        case player_logo_4:
        case player_logo_0: {
            auto client = usable_client();
            if (!client) return -3;
            client->slotSetZUDURUvarod_LogoType(logo(msgId == player_logo_3 ? 3 : msgId == player_logo_4 ? 4 : 0));
            return 0;
        }
        default:
            RV_LOG(4, "VXPTP_IPC_IOCTL_Callback: MsgId = %u not catched\n", msgId);
            return -1;
    }
}

// ---------------------------------------------------------------------------------------
// The watchdog

bool ALSA_daemon::start_watchdog(int& error) {
    {
        std::lock_guard<std::mutex> lock(pairing_mutex_);
        pairing_source_name_ = source_name_in_effect_;
        pairing_interface_name_ = interface_name_;
    }
    if (watchdog_thread_.joinable()) stop_watchdog();
    {
        std::lock_guard<std::mutex> lock(watchdog_mutex_);
        watchdog_running_ = true;
    }
    try {
        watchdog_thread_ = std::thread([this] { watch_dog_thread(); });
    } catch (const std::system_error& e) {
        watchdog_running_ = false;
        error = e.code().value();
        return false;
    }
    return true;
}

void ALSA_daemon::stop_watchdog() {
    {
        std::lock_guard<std::mutex> lock(watchdog_mutex_);
        watchdog_running_ = false;
    }
    watchdog_wake_.notify_all();
    if (watchdog_thread_.joinable() && watchdog_thread_.get_id() != std::this_thread::get_id())
        watchdog_thread_.join();
}

void ALSA_daemon::watch_dog_thread() {
    RV_LOG(7, "ALSA_daemon::watch_dog_thread() running\n");
    // Read once: start-up wrote it before the thread started and rewrites it only after
    // the thread was joined.
    const std::string watched = watched_process_name_;
    std::shared_ptr<CKORVADeviceClient> last_seen;  // keeps a dropped client until the next pass
    bool process_running = false;
    std::unique_lock<std::mutex> lock(watchdog_mutex_);
    while (watchdog_running_) {
        lock.unlock();
        if (paired_mode_)
            guarded("ALSA_daemon::watch_dog_thread", [&] { watchdog_pass(watched, last_seen, process_running); });
        // What a burst of peers made the daemon allocate and then freed goes back here.
        tools::memory::trim_if_due();
        lock.lock();
        watchdog_wake_.wait_for(lock, limits::daemon_watchdog_period, [this] { return !watchdog_running_; });
    }
    lock.unlock();
    RV_LOG(7, "ALSA_daemon::watch_dog_thread() stopping\n");
}

void ALSA_daemon::watchdog_pass(const std::string& watched, std::shared_ptr<CKORVADeviceClient>& last_seen,
                                bool& process_running) {
    // The heartbeat, the logo and the process check go to the client last seen.
    const auto mine = my_client();
    if (mine != last_seen) {
        last_seen = mine;  // a dropped client is released here, on this thread
        if (mine) mine->slotSetZUDURUvarod_HeartbeatCheck(true);
    }
    if (last_seen) {
        last_seen->slotZUDURUvarod_Heartbeat();
        if (!watched.empty()) {
            // pidof exits 0 when a process of that name runs. No shell: the name comes from
            // the start-up file and goes to pidof as one argument.
            if (tools::spawn_and_wait({"pidof", watched}, true) != 0) {
                last_seen->slotSetZUDURUvarod_LogoType(logo(2));
                process_running = false;
            } else {
                if (!process_running) last_seen->slotSetZUDURUvarod_LogoType(logo(4));
                process_running = true;
            }
        }
    }
    watchdog_reconnect();
}

void ALSA_daemon::watchdog_reconnect() {
    // A resolve or a player selection making the client now: this pass leaves it to them.
    std::unique_lock<std::mutex> change(client_change_mutex_, std::try_to_lock);
    if (!change.owns_lock()) return;
    std::string address;
    std::int64_t index;
    {
        std::lock_guard<std::mutex> lock(pairing_mutex_);
        index = selected_DAC_index_;
        if (my_DAC_client_ || index < 0 || static_cast<std::size_t>(index) >= DAC_list_.size()) return;
        address = DAC_list_[index].address;
    }
    RV_LOG(6, "Try to reconnect to Corvalink\n");
    if (!replace_my_client(address, static_cast<int>(index))) {
        RV_LOG(4, "Reconnection to Corvalink retry failed !\n");
        return;
    }
    RV_LOG(6, "Reconnection to Corvalink succeedded. Notify players...\n");
    {
        std::lock_guard<std::mutex> lock(pairing_mutex_);
        DAC_list_[index].present = true;
    }
    change.unlock();
    notify_player(notice_DAC_connected, index);
}
