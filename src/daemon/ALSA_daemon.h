#pragma once
// The daemon object: the driver-side half of the device. It owns the driver link, reads
// the start-up file, answers the ALSA device's driver operations (vdc_), answers the
// driver's own requests (rate and DSD changes, master volume and switch) and restarts the
// device's sessions at a new rate with a playout delay to match.
//
// Threads: the ALSA device calls the vdc_ operations on the I/O pool under its device
// mutex; the driver's requests, and the rate changes they ask for, run on the link's
// listener thread; start-up and shut-down run on the main thread. Every driver request
// goes through the link, which serialises each request with its answer (and only that, so
// a rate change holding the device mutex on the listener thread never waits for another
// request's caller). The object's own locks: rate_change_mutex_ serialises whole rate
// changes (see there); the pairing code's pairing_mutex_ and client_change_mutex_, and the
// watchdog's and the worker's, are described where they are declared; their order is in
// src/THREADS.md. The pairing code runs on three threads of its own: the player's IPC,
// the watchdog and the pairing worker. Values that more than one thread reads are
// atomics written before the device exists.
//
// The paired-DAC state that the DAC browse, the watchdog and the player requests share
// (DAC list, selected index, my DAC client) is the pairing code's, under pairing_mutex_
// (client_change_mutex_ around a change of my DAC client); this object only holds those
// fields.
//
// The copy of the driver's rate and audio mode is atomic: the vdc_ operations read it on
// any thread; rate changes and the device's 2 s check (on the I/O pool, without the device
// mutex) write it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Ravenna/device/ALSA/ALSA_Palund.h"
#include "Ravenna/device/ALSA/ALSA_device_callback.h"
#include "VXAL/VXAL_IPC/VXAL_IPC.h"
#include "daemon/VX_ALSA_messaging.h"
#include "daemon/korva_device_client.h"
#include "daemon/korva_volume_control.h"
#include "daemon/startup_file.h"
#include "tools/lock_rank.h"
#include "zeroconf/service.h"

namespace device {
class ALSA_device;
}

// A paired DAC seen by the DNS-SD browse.
struct KORVADevice {
    std::string name;     // DNS-SD instance name
    std::string address;  // IPv4 address text
    std::uint16_t port = 0;
    bool present = false;
};

class ALSA_daemon : public device::ALSA_device_callback,
                    public VX_ALSA_messaging,
                    public zeroconf::browser_listener,
                    public std::enable_shared_from_this<ALSA_daemon> {
public:
    // errCode of the answers to the driver's requests.
    static constexpr std::int32_t err_wrong_size = -315;
    static constexpr std::int32_t err_no_value = -318;
    static constexpr std::int32_t err_rate_change_failed = -88;
    // Host names "ZUDURUVAROD-<serial>" carry the serial number.
    static constexpr const char* serial_host_prefix = "ZUDURUVAROD";

    // Receives the volume control's reports of the paired DACs; the pairing code gives it
    // its actions.
    class KORVAVolumeControlListenerImpl : public KORVAVolumeControl::Listener {
    public:
        explicit KORVAVolumeControlListenerImpl(ALSA_daemon* daemon) : daemon_(daemon) {}
        void SelectedGainChanged(int gain) override;
        void SelectedMuteChanged(bool mute) override;
        void MainGainChanged(int gain) override;
        void MainMuteChanged(bool mute) override;
        void HeadphoneGainChanged(int gain) override;
        void HeadphoneMuteChanged(bool mute) override;
        void VolumeControlChanged(bool headphone) override;

    private:
        ALSA_daemon* daemon_;
    };

    // The daemon object, owned by a shared pointer whose weak self pointer init hands to the
    // DNS-SD browse: always make it here.
    static std::shared_ptr<ALSA_daemon> create();

    // Start-up and shut-down of the whole system, on the main thread only. init is true
    // when every step that can fail succeeded; a failed init undoes nothing. destroy may
    // run on a stopped object. The rate in effect when a started object is destroyed is
    // set again by the next init; the start-up file's rate applies only while none is kept.
    // The DAC list, the selection, my DAC client and the volume registrations survive both.
    bool init();
    void destroy();
    // takeDriverReturn for the owner of the start: a driver that came back (or was
    // replaced) keeps the rate in effect until then for the next init, before anything
    // follows the new driver's own rate.
    bool take_driver_return();

    ALSA_daemon();
    // Releases the fields only; destroy (or stopMessaging) must have run before.
    ~ALSA_daemon() override;
    ALSA_daemon(const ALSA_daemon&) = delete;
    ALSA_daemon& operator=(const ALSA_daemon&) = delete;

    // Reads the start-up file (the first of paths that opens). The interface, device name,
    // source name prefix and watched process name are kept in the daemon and keep their
    // values when a later file lacks the key; paired mode follows config_pathname. The
    // other values are returned for the start-up that reads them.
    daemon_startup_settings read_startup_file(const std::vector<std::string>& paths = default_startup_file_paths());

    // One driver message each; true when the link and the driver succeeded, else one
    // warning ("ALSA_daemon::<op>() err %d" or "... msgReply err %d") and false.
    bool start_alsa();
    bool stop_alsa();
    bool reset_alsa();
    bool start_io();
    bool stop_io();
    bool set_interface_name(const char* name);
    // Send the value only; the caller stores it once accepted (store_frame_sizes).
    bool set_tic_frame_size_at_1fs(unsigned long frames);
    bool set_max_tic_frame_size(unsigned long frames);
    // The frame sizes that vdc_get_frame_size works from, as accepted by the driver.
    void store_frame_sizes(unsigned tic_frame_size_at_1fs, unsigned max_tic_frame_size);
    // The driver's frames per tick at a rate: the frames at 1FS times the rate's
    // multiplier (1 up to 48000, 2 up to 96000, 4, 8, ... 512 below 24576001, else 1),
    // at most the largest frames per tick.
    static unsigned frame_size_at(unsigned rate, unsigned tic_frame_size_at_1fs, unsigned max_tic_frame_size);

    // Sends the playout delay that suits the current rate: 0 outside paired mode, else
    // min(0.3 r, n x 16384 - 0.01 r) for the rate r (capped at 384000) and its base-rate
    // multiple n.
    bool set_playout_delay();
    // The delay set_playout_delay sends for a rate in paired mode.
    static unsigned paired_playout_delay(unsigned rate);

    // In paired mode only: the paired DAC's selected volume, and its mute (switch 0).
    void korva_master_output_volume_changed(int volume);
    void korva_master_output_switch_changed(bool muted);

    // device::ALSA_device_callback
    std::string vdc_get_serial_number() const override;
    std::string vdc_get_device_name() override;
    std::string vdc_get_host_name() const override;
    void vdc_get_channels(unsigned* inputs, unsigned* outputs) const override;
    bool vdc_is_sampling_rate_supported(unsigned rate) override;
    // The daemon's copy of the driver's rate and audio mode: what descriptions, codec rules
    // and frame sizes are made from, served without a driver round trip. Read from the
    // driver at set-up, at every rate change (the driver's, the device's, the start-up
    // file's), after the driver's return (the whole start runs again) and when the device's
    // tick finds the driver elsewhere. Before the first successful read a call asks the
    // driver (the defaults 44100 and PCM while it does not answer).
    unsigned vdc_get_sampling_rate() const override;
    // Stops the driver's ALSA side, sets the rate (PCM) or the DSD mode (dsd_index 1, 2,
    // 4), sends the playout delay, restarts the device's sessions at the rate and starts
    // the ALSA side again. Holds the device from the registry for the whole change.
    bool vdc_set_sampling_rate(unsigned rate, unsigned dsd_index) override;
    VelmoraRAVENNACommon::eAudioMode vdc_get_audio_mode() const override;
    // From the copy of the rate: no driver round trip.
    unsigned vdc_get_frame_size() const override;
    // Reads the rate and the audio mode from the driver into the copy; false when a read
    // failed (that value of the copy stays).
    bool refresh_driver_values();
    // The device's 2 s tick: first whether the driver is still the one greeted
    // (checkDriverSocket), then its rate and mode against the copy. On a difference
    // (one log line) the copy takes the driver's values and the sessions are restarted at
    // them, so every description, announcement and stream record follows. Skipped while a
    // rate change runs, which reads them itself.
    void vdc_check_driver_values() override;
    // Test seam: runs inside the check, between its reading of the driver and its act.
    std::function<void()> driver_check_hook;
    // The link has not lost the driver, and the driver answered the tick's last check.
    bool vdc_driver_answers() const override;
    std::vector<unsigned long> vdc_take_late_streams() override;
    void vdc_io_changed() override;
    bool vdc_add_RTPStream(CRTP_stream_info& info, unsigned long& handle) override;
    bool vdc_remove_RTPStream(unsigned long handle) override;
    bool vdc_update_RTPStream_name(unsigned long handle, std::string& name) override;
    bool vdc_get_RTPStream_status(unsigned long handle, CRTP_stream_status& status) override;
    void vdc_source_rtsp_client_Added(unsigned address, unsigned short port) override;
    void vdc_source_rtsp_client_Removed(unsigned address, unsigned short port) override;
    bool vdc_set_PTPConfig(TPTPConfig& config) override;
    bool vdc_get_PTPConfig(TPTPConfig& config) override;
    bool vdc_get_PTPStatus(TPTPStatus& status) override;

    // zeroconf::browser_listener: the paired DACs' browse results (pairing).
    void resolved(int interface, const char* name, const char* type, const char* host, const char* address,
                  unsigned short port, const std::vector<std::string>& txt) override;
    void removed(int interface, const char* name, const char* type) override;

    // ---- Pairing: the DAC list, the selected DAC, my DAC client, the watchdog and the
    // player's requests.
    // The FIFO IPC's callback: -4 without a context, else player_Callback on the daemon.
    static int IPC_IOCTL_Callback(void* context, unsigned msgId, const void* in, unsigned in_size, void* out,
                                  unsigned* out_size);
    int player_Callback(unsigned msgId, const void* in, unsigned in_size, void* out, unsigned* out_size);
    // A started client of the DAC at address (port "80") with the selection moved to
    // index, or null (empty address, or the client did not start).
    std::shared_ptr<CKORVADeviceClient> create_my_KORVADeviceClient(std::string address, int index);
    // Drops my DAC client; the selected index stays.
    void destroy_my_KORVADeviceClient();
    // My DAC client's slots.
    void ConnectionLost();
    void MainSourceNameChanged(const std::string& name);
    // Start-up's hooks into pairing. start_watchdog: false with the thread error in error.
    // stop_watchdog: clears the running flag and joins a started thread (within one 1 s
    // period). open_player_ipc: VXAL_IPC_init's result (negative on failure), the handle
    // kept on success. close_player_ipc: clears the handle, waits for requests in flight
    // through it, then closes it; nothing when closed.
    bool start_watchdog(int& error);
    void stop_watchdog();
    int open_player_ipc();
    void close_player_ipc();

    bool paired_mode() const { return paired_mode_; }
    const std::string& interface_name() const { return interface_name_; }
    KORVAVolumeControl& volume_control() { return volume_control_; }
    // Cleared once another device shows on the network (pairing); while set the channel
    // counts are 8 and 8 without asking the driver.
    void set_fixed_channel_counts(bool fixed) { fixed_channel_counts_ = fixed; }

    // The ALSA device of registry slot 0, held: the registry's entry may go meanwhile
    // (the network went down), the device stays until the holder lets go. Null when none.
    static std::shared_ptr<device::ALSA_device> held_ALSA_device();

protected:
    // Answers each driver request on the listener thread, after carrying it out.
    int onReceiveMessage(VX_ALSA_msg* request) override;

private:
    // One request with its answer; the answer's data is freed by the holder.
    struct answer;
    int exchange(std::int32_t id, const void* data, std::uint32_t size, answer& reply) const;
    // A request whose answer carries nothing: logs "ALSA_daemon::<op>() err %d" or
    // "ALSA_daemon::<op>() msgReply err %d".
    bool command(const char* op, std::int32_t id, const void* data = nullptr, std::uint32_t size = 0) const;
    // "ALSA_daemon::<op>() err <rc>", unless the link already said the driver is gone.
    void log_link_failure(const char* op, int rc) const;
    bool set_sampling_rate_with(device::ALSA_device& device, unsigned rate, unsigned mode);
    // The device's sessions restarted at the driver's rate (with its playout delay), when
    // the driver got there without the daemon's change.
    void follow_driver(unsigned rate);
    // A driver came back: the device's sessions set up no stream until the start that
    // follows (device_base::hold_streams).
    void hold_streams_for_return();
    std::int32_t driver_rate_request(const VX_ALSA_msg& request);

    // ---- Pairing (private): the pairing code's own members go in this section.
    //
    // Locks: pairing_mutex_ guards DAC_list_, selected_DAC_index_, my_DAC_client_ with its
    // slot connections, ipc_handle_ with ipc_in_flight_, and the settings copied for the
    // pairing threads. It is held only for short steps: never while calling a client (a
    // client call may emit signalConnectionLost on the calling thread, whose slot takes
    // it), releasing a client (joins its threads), sending to the player or spawning.
    // client_change_mutex_ serialises the making of my DAC client (resolve, player
    // selection, watchdog reconnection), which waits on the DAC; order: client_change_mutex_,
    // then pairing_mutex_. worker_mutex_ and watchdog_mutex_ guard their own queue and wake-up
    // only and are taken alone.
    void watch_dog_thread();
    // One pass: heartbeat, logo and process check on the last-seen client, then the
    // reconnection of a selected DAC without a client.
    void watchdog_pass(const std::string& watched, std::shared_ptr<CKORVADeviceClient>& last_seen,
                       bool& process_running);
    void watchdog_reconnect();
    // The resolve of one DAC browse result, on the worker.
    void resolved_on_worker(int interface, const std::string& name, const std::string& address,
                            unsigned short port);
    // from: the client whose signal reported the loss (null: whichever is mine).
    void connection_lost(const CKORVADeviceClient* from);
    // Replaces my DAC client by a new one of the DAC at address (selected as index).
    std::shared_ptr<CKORVADeviceClient> replace_my_client(const std::string& address, int index);
    // Takes my DAC client out under the lock with its slots disconnected.
    std::shared_ptr<CKORVADeviceClient> take_my_client_locked();
    std::shared_ptr<CKORVADeviceClient> my_client();
    // Player notices 16 and 17 (8 bytes: u16 index, 6 zero bytes), 33 and 34 (none):
    // nothing when the IPC is closed; the send runs outside the lock, counted in flight.
    void notify_player(unsigned msg, std::int64_t index);
    void notify_player(unsigned msg, const void* data, unsigned size);
    // A selection request (0) with its index.
    int select_DAC(std::uint16_t index);
    // My DAC client when a DAC is selected and present (player requests 32, 48 to 50).
    std::shared_ptr<CKORVADeviceClient> usable_client(std::string* source_name = nullptr);
    // The one worker thread for browse results and RTSP-client changes: nothing of that
    // blocks the avahi thread or a holder of the device mutex. Started by the first post;
    // after shut_down_pairing a post only parks the task (released with the object).
    void post(std::function<void()> task);
    void worker_loop();
    // Called by the destructor: closes the IPC and waits for the player's requests in
    // flight, stops the watchdog and the worker, then releases my DAC client off its own
    // threads.
    void shut_down_pairing();

    // pairing_mutex_ guards the pairing state (DAC list, selected index, my DAC client and its
    // slots, the IPC handle and the calls in flight), never held for a call out;
    // client_change_mutex_ makes one change of my DAC client at a time and is held while the
    // client is made (pairing_mutex_ and the client's own locks inside it). Ranks 3 (change)
    // and 14 (pairing) in src/THREADS.md.
    mutable std::mutex pairing_mutex_;
    std::mutex client_change_mutex_;
    // My DAC client's two slots (ConnectionLost, MainSourceNameChanged).
    boost::signals2::connection my_client_lost_slot_, my_client_name_slot_;
    // With pairing_mutex_: ipc_in_flight_ or player_calls_in_flight_ fell to 0.
    std::condition_variable ipc_idle_;
    unsigned ipc_in_flight_ = 0;
    // Player requests being answered (the object's end waits for them).
    unsigned player_calls_in_flight_ = 0;
    bool DAC_list_full_logged_ = false;
    std::string pairing_source_name_;    // source_name_in_effect_ as start-up left it
    std::string pairing_interface_name_;  // interface_name_ as start-up left it

    // Guards the watchdog's wake-up only; nothing inside; rank 14 in src/THREADS.md.
    std::mutex watchdog_mutex_;
    std::condition_variable watchdog_wake_;

    // Guards the worker's tasks and stop and the fields marked below; held for no task and
    // no call out, nothing inside; rank 14 in src/THREADS.md.
    std::mutex worker_mutex_;
    std::condition_variable worker_wake_;
    std::deque<std::function<void()>> worker_tasks_;
    std::thread worker_thread_;
    bool worker_stopping_ = false;
    // On the worker only: a channel-count switch is queued and has not started yet.
    bool channel_switch_queued_ = false;
    // With worker_mutex_: a switch may start (until destroy, and again from the next init),
    // and the switches running (with channel_switch_done_ when that falls to 0).
    bool channel_switches_allowed_ = true;
    unsigned channel_switches_running_ = 0;
    std::condition_variable channel_switch_done_;
    // destroy, before the device stops: no switch starts from now on, and one running is
    // waited for. A switch restarts every session and holds the device, which must stop
    // and go with the core on this thread, not be restarted behind it or end on the worker.
    void hold_channel_switches();
    void allow_channel_switches();
    // The driver's master volume and switch for the DACs (requests 23 and 24): the DACs
    // are reached on the worker, in order after the registrations queued before, so that
    // the driver's listener never waits on a DAC (a registering DAC that stalls holds the
    // volume control for as long as its start takes). Values that come while a change is
    // queued join it: the latest of each is sent. With worker_mutex_.
    void queue_selected_volume(std::optional<int> gain, std::optional<bool> mute);
    std::optional<int> pending_gain_;
    std::optional<bool> pending_mute_;
    bool volume_change_queued_ = false;

    // ---- Start-up (private): the start-up code's own members go in this section.
    ALSA_Palund palund_;
    // The DNS-SD browse of init: false when it fails init (paired mode only).
    bool start_dac_browse();
    // A start-up file without web_app_port leaves the port to the system: say which it took.
    static void log_chosen_web_port();

    KORVAVolumeControlListenerImpl volume_listener_;
    // The copy of the driver's values: rate in the low 32 bits, audio mode above, so that
    // a reader never pairs one change's rate with another's mode.
    static std::uint64_t pack(unsigned rate, unsigned mode) { return std::uint64_t(mode) << 32 | rate; }
    bool read_driver_rate(unsigned& rate) const;
    bool read_driver_mode(VelmoraRAVENNACommon::eAudioMode& mode) const;
    mutable std::atomic<std::uint64_t> driver_values_;
    mutable std::atomic<bool> driver_values_known_{false};
    // Serialises the rate changes (vdc_set_sampling_rate, the tick's following of the
    // driver) from their check of the driver to the restarted sessions. Taken before the
    // device mutex, never inside it; the tick only tries it (a change running reads the
    // driver itself).
    // Rank 4 in src/THREADS.md.
    tools::ranked_mutex<std::mutex, tools::lock_rank::rate_change> rate_change_mutex_;
    // Set by the driver's greeting (a driver started afresh, at its default rate), cleared
    // by the next start: the tick does not follow that default meanwhile.
    std::atomic<bool> driver_greeted_{false};
    // Main thread: a start succeeded and no destroy has run since; the rate and mode in
    // effect when the last started daemon was stopped (the driver left, the address
    // changed), which the next start sets again. The start-up file's rate applies while
    // none is kept, at the process's first start.
    bool started_ = false;
    std::optional<std::uint64_t> kept_driver_values_;
    bool kept_at_return_ = false;  // main thread: kept by take_driver_return for this stop
    // Rate changes running and begun: the tick's check leaves the copy to them.
    std::atomic<unsigned> rate_changes_running_{0};
    std::atomic<std::uint64_t> rate_changes_begun_{0};
    struct rate_change_scope;
    // Whether the tick's last read of the driver was answered.
    std::atomic<bool> driver_check_answered_{true};

    std::atomic<unsigned> tic_frame_size_at_1fs_;
    std::atomic<unsigned> max_tic_frame_size_;
    std::string interface_name_;
    std::string device_name_;
    std::atomic<bool> paired_mode_{false};
    KORVAVolumeControl volume_control_;
    std::string source_name_prefix_;
    // The prefix as this start uses it: the configured one, or the host name the zone
    // took in its place (the configured empty prefix stays, for the next start).
    std::string source_name_in_effect_;
    std::thread watchdog_thread_;
    std::atomic<bool> watchdog_running_{false};
    std::string watched_process_name_;
    // Pairing state (DAC list, selected index, my DAC client): guarded by the pairing lock.
    std::shared_ptr<CKORVADeviceClient> my_DAC_client_;
    VXAL_IPC_HANDLE ipc_handle_ = nullptr;
    std::shared_ptr<zeroconf::browser> DAC_browse_;
    std::vector<KORVADevice> DAC_list_;
    std::int64_t selected_DAC_index_ = -1;
    std::atomic<bool> fixed_channel_counts_{true};
};
