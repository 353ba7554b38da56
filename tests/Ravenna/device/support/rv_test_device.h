#pragma once
// A device of the RAVENNA layer whose driver hooks are answered by the test: it keeps a
// byte copy of every stream record it is given, hands out increasing 64-bit handles, can
// refuse the Nth add or remove, returns scripted stream status per handle per tick and
// scripted PTP records with a result per hook, and has a set of supported rates, a frame
// size and a configurable io. Its stand-in sessions run a stream through the hooks as the
// device layer's sessions do. Shared by every device-layer test.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Ravenna/device/device_base.h"
#include "Ravenna/device/device_layer_sessions.h"
#include "device/support/recording_cometd.h"
#include "device/support/test_network.h"

namespace test {

class rv_device;

// A network that records its init and its ticks (and can be told to throw on a tick).
class rv_network : public test_network {
public:
    void init(std::weak_ptr<::device::device> owner) override;
    void on_timer() override;

    std::weak_ptr<::device::device> owner;
    int inits = 0;
    std::atomic<int> ticks{0};
    bool throw_on_timer = false;
};

// A received stream: start adds it to the driver, each tick reads its status, stop removes it.
class rv_sink : public ::device::device_layer_sink {
public:
    rv_sink(rv_device& device, std::uint32_t id);
    ~rv_sink() override;

    void start() override;
    void stop() override;
    // Takes "name" when given.
    void configure(const ::device::Value& message) override;
    // {"path": this sink's path, "value": {"id", "name", "state"}} on "/ravenna/settings".
    void publish_state() override;
    void store_state(::device::Value& object, ::device::Allocator& allocator, bool) const override;
    void restart(bool only_if_receiving) override;
    void PTP_changed() override;
    // State 3 while the driver reports the stream received, else 2; publishes the status on
    // "/ravenna/status" when the device has one for it.
    void RTPStream_status_update() override;

    unsigned long handle() const { return handle_; }
    void set_state(std::int32_t code) { state_code_ = code; }

    int starts = 0, stops = 0, PTP_changes = 0;
    std::atomic<int> status_updates{0};
    std::vector<bool> restarts;
    bool throw_on_start = false;
    bool throw_on_PTP_changed = false;
    CRTP_stream_status last_status{};

private:
    rv_device& rv_;
    unsigned long handle_ = 0;
};

class rv_source : public ::device::device_layer_source {
public:
    rv_source(rv_device& device, std::uint32_t id, bool auto_unicast);
    ~rv_source() override;

    void start() override;
    void stop() override;
    void configure(const ::device::Value& message) override;
    void store_state(::device::Value& object, ::device::Allocator& allocator, bool) const override;
    std::string get_sdp(unsigned, bool) const override { return std::string(); }
    void publish_state() const override;
    void restart(bool only_if_started) override;
    void PTP_changed() override;

    unsigned long handle() const { return handle_; }

    int starts = 0, stops = 0, PTP_changes = 0;
    std::vector<bool> restarts;
    bool throw_on_start = false;
    bool throw_on_PTP_changed = false;

private:
    rv_device& rv_;
    unsigned long handle_ = 0;
};

class rv_device : public ::device::device_base {
public:
    struct io_spec {
        std::string id, name;
        unsigned ins = 2, outs = 2;
        int status = 0;  // each in's and out's "state"."_status"
    };

    explicit rv_device(std::shared_ptr<cometd::handler> handler = std::make_shared<recording_handler>(),
                       std::shared_ptr<rv_network> network = std::make_shared<rv_network>(),
                       std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>(),
                       std::string configuration_path = "", std::string device_id = "",
                       std::string SDP_directory = ::device::device_base::default_SDP_directory);
    // Over any network (the device layer's own, for instance); net() is then unusable.
    rv_device(std::shared_ptr<cometd::handler> handler, std::shared_ptr<::device::standard_network> network,
              std::shared_ptr<boost::asio::io_service> loop, std::string configuration_path = "",
              std::string device_id = "", std::string SDP_directory = ::device::device_base::default_SDP_directory);
    ~rv_device() override;

    std::shared_ptr<recording_handler> recorder() const { return recorder_; }
    rv_network& net() const { return *net_; }

    // Sessions.
    std::shared_ptr<::device::standard_session_source> create_session_source(bool auto_unicast,
                                                                          std::uint32_t id) override;
    std::shared_ptr<::device::standard_session_sink> create_session_sink(std::uint32_t id) override;
    bool device_specific_write_SDP_to_storage(const std::string& name, const std::string& sdp) const override;
    bool device_specific_read_SDP_from_storage(const std::string& name, std::string& sdp) const override;
    // Straight into the tables (no message, no publication).
    std::shared_ptr<rv_sink> add_sink(std::uint32_t id);
    std::shared_ptr<rv_source> add_source(std::uint32_t id);
    std::shared_ptr<rv_sink> sink(std::uint32_t id) const;
    std::shared_ptr<rv_source> source(std::uint32_t id) const;

    // Hooks.
    void fill_ios_ins_and_outs(::device::Value& ios, ::device::Allocator& allocator) override;
    bool add_RTPStream(CRTP_stream_info& record, unsigned long& handle) override;
    bool remove_RTPStream(unsigned long handle) override;
    bool update_RTPStream_name(unsigned long handle, std::string& name) override;
    bool get_RTPStream_status(unsigned long handle, CRTP_stream_status& status) override;
    bool driver_answers() const override { return answers; }
    // Hands out `unclaimed` once.
    std::vector<unsigned long> take_unclaimed_streams() override;
    void on_sink_started() override { trace_event("on_sink_started"); }
    void on_sink_stopped() override { trace_event("on_sink_stopped"); }
    bool device_specific_get_PTP_status(::device::CPTPStatus& status) const override;
    bool device_specific_get_PTP_master_info(::device::CPTPMasterInfo& info) const override;
    bool device_specific_set_PTP_master_info(const ::device::CPTPMasterInfo& info) override;
    bool device_specific_get_PTP_configuration(::device::CPTPConfig& config) const override;
    // Takes the record and, when the registry has a membership object, joins the PTP group.
    bool device_specific_set_PTP_configuration(const ::device::CPTPConfig& config) override;
    bool is_sampling_rate_supported(unsigned rate) override { return supported_rates.count(rate) != 0; }
    bool device_specific_set_sampling_rate(unsigned rate) override;
    std::string get_factory_device_name() const override { return "Test Device"; }
    unsigned get_sampling_rate() const override { return rate; }
    unsigned get_frame_size() const override { return frame_size; }

    // Appends to trace (with "*" when the device mutex is not held, if checked).
    void trace_event(const std::string& event) const;
    std::vector<std::string> take_trace();

    // The ios document and its allocator.
    std::string ios_text() const;
    std::size_t ios_allocator_size() const { return const_cast<::device::Document&>(ios_).GetAllocator().Size(); }
    bool ios_frozen() const { return const_cast<::device::Document&>(ios_).GetAllocator().m_bAllocationProhibited; }
    void set_nmos(bool on) { nmos_ = on; }
    // A further bridge after the ones init_data made.
    void add_bridge(std::shared_ptr<::device::bridge_interface> bridge) {
        boost::lock_guard lock(mutex_);
        bridges_.push_back(std::move(bridge));
    }
    void set_loading(bool on) { loading_ = on; }
    // The device's identity, as the product's device carries it from its start: a node's ids
    // come from the serial, and a node makes nothing before it has them.
    void set_identity(const std::string& serial, const std::string& name);
    void set_SSRC_counter(std::uint16_t value) { SSRC_counter_ = value; }
    bool timer_stopped() const { return timer_->stopped(); }
    // A bulk change in progress for the guard's lifetime.
    std::unique_ptr<publication_pause> pause() { return std::make_unique<publication_pause>(*this); }
    bool device_mutex_held() const;

    // --- what the hooks answer ---------------------------------------------------
    std::vector<io_spec> ios{{"io0", "Main", 2, 2, 0}};
    std::set<unsigned> supported_rates{44100, 48000, 88200, 96000};
    unsigned rate = 48000;
    unsigned frame_size = 64;
    bool set_rate_answer = true;
    bool set_rate_throws = false;
    unsigned reported_rate = 0;  // when set, the rate the device runs at after a change
    int refuse_add_at = 0;       // the Nth add_RTPStream (1-based) is refused; 0: none
    int refuse_remove_at = 0;
    bool refuse_adds = false;  // every add_RTPStream is refused while set
    bool answers = true;       // driver_answers
    std::vector<unsigned long> unclaimed;  // streams the driver made for no session
    // Status per handle: each tick takes the front; the last one stays. None: false.
    std::map<unsigned long, std::deque<CRTP_stream_status>> status_script;
    unsigned long throw_status_for = 0;  // get_RTPStream_status throws for this handle
    std::chrono::microseconds hook_latency{0};
    // Called first by add_RTPStream (on the caller's thread, with what it holds): a driver
    // that takes its time.
    std::function<void()> add_hook;
    ::device::CPTPStatus PTP_status{};
    ::device::CPTPMasterInfo PTP_master{};
    ::device::CPTPConfig PTP_config{};
    // Answers of get status, get master, set master, get configuration, set configuration.
    std::array<bool, 5> PTP_answers{{true, true, true, true, true}};
    bool check_mutex = false;   // trace_event notes a missing device mutex (slow: a thread per event)
    bool record_trace = true;

    // --- what the hooks saw --------------------------------------------------------
    std::map<unsigned long, std::vector<std::uint8_t>> streams;  // handle -> record bytes
    int adds = 0, removes = 0;
    std::atomic<int> status_reads{0};
    unsigned long next_handle = 0x100000000ul;  // beyond 32 bits on purpose
    std::vector<std::string> renames;
    mutable std::map<std::string, std::string> sdp_store;

private:
    std::shared_ptr<recording_handler> recorder_;
    std::shared_ptr<rv_network> net_;
    mutable std::mutex trace_mutex_;
    mutable std::vector<std::string> trace_;
};

}  // namespace test
