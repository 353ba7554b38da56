#pragma once
// The device of the RAVENNA layer: the framework device plus the "ios" document, the
// sample rate, the 2 s device timer that polls the driver, the PTP group membership, the
// SSRC generator and the plug-in bridges. It stays abstract: a concrete device supplies
// the driver hooks (stream records, stream status, PTP records, rates, frame size, ios).
// Hooks with a default are part of the contract: callers call them whether or not a
// concrete device overrides them.
//
// Start-up: init_data (network told of the device, ios built, bridges made by name), the
// concrete device's configuration load, then init_start (request channels, each bridge
// started and given the whole state, first tick 2 s later). Tear-down: destroy_stop (timer
// stopped, then bridges released), destroy_data (PTP group left, sessions dropped).
//
// Locks: the framework's recursive device mutex guards the ios document, the sessions,
// the PTP group text, the bridge list, the loading and name flags and the save snapshot
// counter; it is taken first, a CIGMP's, the network's, SAP's and the DNS-SD lock only
// inside it. save_mutex_ serialises the writing half of saves (comparison, file
// replacement) and guards the number of the snapshot last written, the pending failure
// (reason and snapshot) and the main file that failed to load; it is taken after the
// device mutex (inside it, or once it is released), and its holder never takes the device
// mutex. publish takes only bridge_list_mutex_ (innermost), to copy the bridge list.
// destroy_stop and the destructor wait for a running tick (the device tick, the save
// retry), so they must not be called with the device mutex held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "Ravenna/device/PTP_types.h"
#include "Ravenna/device/RTP_stream_info.h"
#include "Ravenna/device/bridge_interface.h"
#include "Ravenna/device/host_information.h"
#include "Ravenna/device/setup_retry.h"
#include "boost_helpers/deadline_timer.h"
#include "device/standard_device.h"
#include "tools/limits.h"

namespace device {

// At a start, a sink waits this long at most for an earlier-made sink on its outputs to hear
// from its source (session_sink_base::earlier_answer_awaited): an HTTP or RTSP source
// answers or fails within its request's deadline, and twice that leaves room for the DNS-SD
// browse before it. Not a SAP interval (30 s): a later sink would stay silent that long at
// every start while the earlier one's session is announced by nobody.
constexpr std::chrono::milliseconds sink_start_earlier_answer_wait = 2 * tools::limits::sink_sdp_request_timeout;

class device_base : public standard_device, public bridge_callback, protected host_information {
public:
    // Where stored SDP texts live unless the constructor is told otherwise.
    static constexpr const char* default_SDP_directory = "/mnt/config_vol/sdp/";

    // An empty device_id becomes "0". io_service runs the device timer and must not be null.
    // An empty configuration_path keeps no configuration file.
    device_base(std::string configuration_path, std::string device_id, std::shared_ptr<cometd::handler> handler,
                std::shared_ptr<boost::asio::io_service> io_service,
                std::shared_ptr<httprtsp::file_request_handler> web_handler,
                std::shared_ptr<standard_network> network, std::string SDP_directory = default_SDP_directory);
    ~device_base() override;

    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request) override;
    // Needs the device held by a shared pointer (std::bad_weak_ptr otherwise).
    void init_data() override;
    void init_start() override;
    void destroy_stop() override;
    void destroy_data() override;

    // To every bridge, always; then to CometD unless publication is suspended.
    void publish(const std::string& channel, const std::shared_ptr<const Document>& document,
                 bool to_sender) override;
    void publish_all() override;
    void store_state(Value& state, Allocator& allocator) const override;

    // The queries "sessionSinkDelays", "sessionSourceCodecs" and "frameSize" and the
    // commands "shutdown", "reboot", "reboot_rescue", "restart" and "save"; everything else
    // goes to the framework. Answers go to the asking client alone.
    void handle_message(std::shared_ptr<cometd::client_interface> client, const cometd::json_value& message) override;
    std::string known_commands() const override;
    std::string known_queries() const override;
    // Routes a message by its path, first test that matches: the device name, an io's
    // input or output name, an io's "configured" flag, the io sample rate,
    // "$.frame_size_at_1FS" (dropped), else the framework and the bridges. A refused value
    // or a path nothing takes throws device::refused, with nothing changed.
    void configure(const Value& message) override;
    // Configuration file (saved in device_persistence.cpp, loaded in device_load.cpp). A save
    // writes the compact text only when it differs from the file's; false when the device hook
    // refused or the write failed (both existing copies are then untouched). While a load
    // runs, and for an empty path, it writes nothing and gives true. A failed save of the
    // configuration path is pending (unsaved_reason) and is tried again by every later save
    // and by a timer (from init_start to destroy_stop), until one succeeds.
    virtual bool save_configuration(const std::string& path) const;
    // Why the newest state is not in the configuration file; empty when it is (no pending
    // failure, or a later save of a state at least as new succeeded).
    std::string unsaved_reason() const;
    // Applies path (else its ".bak") through configure; false when neither holds a
    // configuration, and always for an empty path. A main file that fails to load never
    // becomes the backup: the next save replaces it without moving it there.
    virtual bool load_configuration(const std::string& path, bool skip_rate, bool keep_sessions);
    // true: the file is JSON of a configuration's shape (an object whose "sessions" is an
    // object, and whose known members have their types).
    bool read_configuration_to_json(const std::string& path, Document& document) const;
    bool write_configuration_from_json(const std::string& path, const Value& value) const;
    // Whether a stored list describes the current sessions (each element matching another).
    bool is_session_sources_equal(const Value& sources);
    bool is_session_sinks_equal(const Value& sinks);
    // true: content holds the whole, non-empty file, a regular file opened without
    // following a link (else false, errno telling why; 0 for an empty file).
    virtual bool device_specific_read_configuration_from_storage(const std::string& path, std::string& content) const;
    // Replaces the file keeping the previous one as its ".bak"; false leaves both as they
    // were, errno telling why. Either name holding anything but a regular file (a symbolic
    // link, a folder, a FIFO) is refused and left as it is. Called with save_mutex_ held.
    virtual bool device_specific_write_configuration_to_storage(const std::string& path,
                                                                const std::string& content) const;
    // The SDP store: one file per plain name (not empty, ".", ".." nor holding "/") in the
    // SDP directory; any other name is refused as a missing one.
    bool device_specific_read_SDP_from_storage(const std::string& name, std::string& sdp) const override;
    bool device_specific_write_SDP_to_storage(const std::string& name, const std::string& sdp) const override;
    virtual bool device_specific_delete_all_SDP() const;
    const std::string& SDP_directory() const { return SDP_directory_; }

    void restart_sources(bool flag) override;
    void restart_sinks(bool flag) override;
    // A session_sink_base with the requested id when it is free, else the next free id;
    // null when no id is left. The caller enters it in the sink table.
    std::shared_ptr<standard_session_sink> create_session_sink(std::uint32_t id) override;
    // A session_source_base with the requested id when it is free, else the next free id,
    // after its init(); null when no id is left. The caller enters it in the source table.
    std::shared_ptr<standard_session_source> create_session_source(bool auto_unicast, std::uint32_t id) override;
    virtual void get_filtered_state(std::shared_ptr<const Document>& out) const;
    virtual bool default_configuration();
    // The rate of a configuration message; false when the device or its driver refused it.
    virtual bool configure_sample_rate(unsigned rate) { return set_sample_rate(rate); }
    virtual void command_shutdown() {}
    virtual void command_reboot() {}
    virtual void command_reboot_rescue() {}
    virtual void command_restart_app() {}

    // Appends the io objects ("id", "name", "ins", "outs") to the new, empty array.
    virtual void fill_ios_ins_and_outs(Value& ios, Allocator& allocator) = 0;
    virtual void update_ios_ins_name(const std::string& /*io_id*/, unsigned /*index*/, const std::string& /*name*/) {}
    virtual void update_ios_outs_name(const std::string& /*io_id*/, unsigned /*index*/, const std::string& /*name*/) {}
    virtual bool device_specific_load_configuration(const Document& /*document*/) { return true; }
    // May add members to value; false makes a save give up.
    virtual bool device_specific_save_configuration(Value& /*value*/, Allocator& /*allocator*/,
                                                    bool /*for_state*/) const {
        return true;
    }
    virtual bool get_fixed_sink_playout_delay(unsigned& /*delay*/) { return false; }
    virtual bool get_fixed_source_playout_delay(unsigned& /*delay*/) { return false; }

    // The driver's streams. true: the stream exists and handle holds its driver handle.
    virtual bool add_RTPStream(CRTP_stream_info& record, unsigned long& handle) = 0;
    virtual bool remove_RTPStream(unsigned long handle) = 0;
    virtual bool update_RTPStream_name(unsigned long handle, std::string& name) = 0;
    // true: status is filled.
    virtual bool get_RTPStream_status(unsigned long /*handle*/, CRTP_stream_status& /*status*/) { return false; }
    // Whether the driver answers requests now: the device timer sets failed streams up
    // again only then.
    virtual bool driver_answers() const { return true; }
    // Handles of streams the driver made that no session was told of (it answered after
    // the daemon had given up waiting), each given once. The device timer removes those
    // no session holds.
    virtual std::vector<unsigned long> take_unclaimed_streams() { return {}; }
    virtual void on_auto_sample_rate() {}
    virtual void on_source_rtsp_client_Added(unsigned /*id*/, unsigned short /*port*/) {}
    virtual void on_source_rtsp_client_Removed(unsigned /*id*/, unsigned short /*port*/) {}
    virtual void on_sink_started() {}
    virtual void on_sink_stopped() {}

    // The driver's PTP. Each true means the record was filled, or the settings taken.
    virtual bool device_specific_get_PTP_status(CPTPStatus& status) const = 0;
    virtual bool device_specific_get_PTP_master_info(CPTPMasterInfo& info) const = 0;
    virtual bool device_specific_set_PTP_master_info(const CPTPMasterInfo& info) = 0;
    virtual bool device_specific_get_PTP_configuration(CPTPConfig& config) const = 0;
    // An implementation calls update_IGMP_PTP_domain after a successful change.
    virtual bool device_specific_set_PTP_configuration(const CPTPConfig& config) = 0;
    // Every source, then every sink, checks its PTP values again.
    virtual void on_PTP_changed();
    // An interface entry changed: sinks waiting to resolve their source again ask soon.
    void on_network_changed();
    virtual void on_stream_dscp_updated() { restart_sources(true); }

    virtual bool is_sampling_rate_supported(unsigned rate) = 0;
    // true: the device now runs at the new rate and get_sampling_rate reports it.
    virtual bool device_specific_set_sampling_rate(unsigned rate) = 0;
    virtual bool is_RTCP_enabled() { return false; }
    virtual std::string get_factory_device_name() const = 0;

    // bridge_callback
    void bridge_publish(const std::string& channel, const std::shared_ptr<const Document>& document,
                        bool to_sender) override;
    void bridge_configure(const Value& message) override;
    bool bridge_configure_if(const Value& message, const std::function<bool()>& holds) override;
    std::shared_ptr<zeroconf::client> get_zeroconf() override;
    const host_information& get_host_information() const override { return *this; }
    void bridge_publish_all(bridge_interface& bridge) override;

    // host_information: one endpoint per HTTP/RTSP server, in registry slot order.
    unsigned get_endpoint_count() const override;
    std::string get_endpoint_address(unsigned index) const override;
    std::uint16_t get_endpoint_port(unsigned index) const override;
    std::string get_endpoint_mac_address(unsigned index) const override;
    std::string get_endpoint_name(unsigned index) const override;
    std::string get_endpoint_domain(unsigned index) const override;

    virtual unsigned get_sampling_rate() const = 0;
    // The driver's frame size in samples at the current rate.
    virtual unsigned get_frame_size() const = 0;

    // Rebuilds and freezes the ios document; publishes it when asked and not loading.
    void update_ios(bool publish);
    // False when the device refused the rate (it runs on at the old one).
    bool set_sample_rate(unsigned rate);
    // The rates the ios advertise as capabilities, in their order.
    std::vector<unsigned> supported_sample_rates() const;
    // Every sink, then every source; a session that throws is logged and the rest go on.
    void start_sources_and_sinks();
    void stop_sources_and_sinks(bool republish_sdp);
    // While held, a session that starts validates and waits without a stream (state 1),
    // and is set up by the start that ends the hold: a device whose driver is told its
    // interface, frame sizes and rate after the sessions are loaded holds them until then,
    // so that each stream is set up once, with what it depends on. Not held by default.
    void hold_streams(bool held) { streams_held_ = held; }
    bool streams_held() const { return streams_held_; }
    // Opens the start window, for the start that ends a hold: until an earlier-made sink's
    // source has answered, or the bound (sink_start_earlier_answer_wait) has passed, a later-made
    // sink that maps one of its outputs waits for it instead of setting up a stream that
    // the earlier one would then take (session_sink_base::earlier_answer_awaited). The
    // device mutex guards it.
    void open_sink_start_window(std::chrono::milliseconds bound = sink_start_earlier_answer_wait);
    bool sink_start_window_open() const;
    // Joins the PTP group (every domain uses 224.0.1.129) on the membership object of
    // slot 0; false, with the group not recorded, when the join fails.
    bool update_IGMP_PTP_domain(unsigned char domain) const;
    // 16-bit counter << 16 | last two octets of interface 0's address.
    std::uint32_t generate_SSRC();
    // {"path": "$", "value": device state}.
    std::shared_ptr<Document> get_state() const;
    void timer_callback();
    // The tick and the save retry run on loop from now on instead of the device's event
    // loop (the web loop): a tick waits for the driver. Before init_start.
    void run_ticks_on(std::shared_ptr<boost::asio::io_service> loop);
    // The start of each device tick, before the device mutex is taken and before the
    // driver is asked about any stream.
    virtual void before_tick() {}
    // The end of each device tick (also when it threw), without the device mutex.
    virtual void after_tick() {}
    // Every stream handle of the sinks, taken under the device mutex.
    std::vector<unsigned long> sink_stream_handles() const;
    void RTPStream_status_update();
    // Sinks (-98), then sources (-99), whose stream could not be set up and whose back-off
    // has passed are started again while the driver answers; a retry that fails again ends
    // this tick's retries.
    void retry_failed_setups();
    // Of the streams the driver reported made late (taken at the tick's start), those that
    // belong to no session are removed.
    void remove_unclaimed_streams(const std::vector<unsigned long>& unclaimed);
    // Whether retry_failed_setups would ask the driver now.
    bool setup_retry_due(setup_retry::clock::time_point now) const;

    // The device's own state object (identity and other device-level members); the caller
    // holds the device mutex.
    const Value& state_object() const { return state_; }
    const std::string& configuration_path() const { return configuration_path_; }
    const std::string& device_id() const { return device_id_; }
    // The joined PTP group, empty before the first successful join.
    std::string PTP_group() const;
    std::vector<std::shared_ptr<bridge_interface>> bridges() const;
    bool loading() const override {
        boost::lock_guard lock(mutex_);
        return loading_;
    }
    bool name_set() const { return name_set_; }
    // The start window: from await_configuration_load until configuration_loaded, changes
    // from outside (configure, the "save" command) throw device::unavailable and nothing is
    // saved, so that nothing acknowledged is lost to the load and the not-yet-loaded
    // defaults never replace the file. A load's own changes pass.
    static constexpr const char* starting_reason = "starting: the saved configuration is not loaded yet";
    // From destroy_stop on, changes from outside throw device::unavailable with this reason.
    static constexpr const char* stopping_reason = "stopping: the device takes no more changes";
    void configuration_loaded();
    bool awaiting_configuration_load() const;
    // Throws device::unavailable inside the start window: a status read would answer the
    // defaults as if they were the device.
    void check_state_loaded() const;
    // The status read: check_state_loaded, then get_filtered_state, under the device mutex
    // when it is free. While another thread holds it (a stream set-up waiting for the
    // driver, say) the state comes from the copy made before that hold when no change ended
    // since; otherwise it waits for the mutex.
    void read_state(std::shared_ptr<const Document>& out) const;
    // The SDP copy and the status copy (see standard_device).
    void refresh_read_copies() override;

protected:
    void rename_io_channel(bool ins, const std::string& io_id, unsigned index, const Value& message,
                           const Value& value);
    // Writes the names set over the API into a freshly built ios document.
    void apply_io_names(Value& ios) const;
    // Refuses a bridge setting of the wrong type, range or capacity; true when the path
    // names one (or a place above one).
    bool check_bridge_settings(const std::string& path, const Value& value) const;

    // Suspends CometD publication for a bulk change: raised at construction, lowered at
    // destruction whatever happened between; the last one ends with one whole-state
    // publication. Construct it with the device mutex held.
    class publication_pause {
    public:
        explicit publication_pause(device_base& d);
        ~publication_pause();
        publication_pause(const publication_pause&) = delete;
        publication_pause& operator=(const publication_pause&) = delete;

    private:
        device_base& d_;
    };

    // The stored sessions of a load, sources (stored ids) then sinks (their stored ids where free).
    void recreate_sessions(const Value& sessions);
    // A save's outcome for snapshot ticket; the caller holds save_mutex_. Give the save's result.
    bool save_succeeded(const std::string& path, std::uint64_t ticket) const;
    bool save_failed(const std::string& path, std::uint64_t ticket, const std::string& reason) const;
    // The retry timer's tick: saves again while a failure is pending.
    void retry_save();
    // Opens the start window (see configuration_loaded); a device that loads a saved
    // configuration at its start calls it before it can be reached.
    void await_configuration_load();
    // Throws device::unavailable inside the start window, unless a load applies the change.
    void check_accepting_changes() const;

    std::atomic<std::uint16_t> SSRC_counter_{0};
    std::string configuration_path_;
    std::string SDP_directory_;
    // One writer of the file at a time and the save tickets; rank 14 in src/THREADS.md,
    // nothing of the device inside.
    mutable std::mutex save_mutex_;
    mutable std::uint64_t save_snapshots_ = 0;  // device mutex
    mutable std::uint64_t save_written_ = 0;    // save_mutex_
    mutable std::string unsaved_reason_;        // save_mutex_; empty: nothing pending
    mutable std::uint64_t unsaved_ticket_ = 0;  // save_mutex_; the failed snapshot
    mutable std::string unloaded_main_;         // save_mutex_; a main file that failed to load
    // Set before init_start (tests shorten it).
    std::chrono::milliseconds save_retry_period_ = tools::limits::configuration_save_retry_period;
    std::unique_ptr<boost_helper::deadline_timer> save_retry_timer_;
    std::string device_id_;
    mutable std::string PTP_group_;
    bool name_set_ = false;
    bool loading_ = false;
    bool awaiting_load_ = false;  // device mutex
    std::atomic<bool> streams_held_{false};
    std::chrono::steady_clock::time_point sink_start_window_end_{};  // device mutex
    // The input and output names set over the API (device mutex): the ios document is
    // rebuilt from the driver's view (rate, channels), so they are applied again each time,
    // and saved with their io.
    struct io_channel_key {
        std::string io;
        bool ins;
        unsigned index;
        bool operator<(const io_channel_key& o) const {
            return std::tie(io, ins, index) < std::tie(o.io, o.ins, o.index);
        }
    };
    std::map<io_channel_key, std::string> io_names_;
    // Changed under the device mutex and bridge_list_mutex_; read under either (publish
    // copies it under the latter alone, from any thread, holding nothing else of the device).
    // Rank 14 in src/THREADS.md: the bridges are called with it released.
    mutable std::mutex bridge_list_mutex_;
    std::vector<std::shared_ptr<bridge_interface>> bridges_;
    // The bridges' saved parts taken when destroy_stop released them (device mutex): saves
    // after that write them in the bridges' place.
    std::unique_ptr<Document> detached_bridges_;
    bool stopping_ = false;  // device mutex; set by destroy_stop
    std::unique_ptr<boost_helper::deadline_timer> timer_;
    std::shared_ptr<boost::asio::io_service> tick_loop_;  // kept while its timers are on it
    // The last status read's state and the count of changes it was made at; under
    // copies_mutex_.
    mutable std::shared_ptr<const Document> state_copy_;
    mutable std::uint64_t state_copy_changes_ = 0;
};

}  // namespace device
