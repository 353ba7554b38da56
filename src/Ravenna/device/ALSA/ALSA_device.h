#pragma once
// The device this program runs: the RAVENNA device core completed by the kernel audio
// driver. Every hardware hook goes to the daemon through ALSA_device_callback; the daemon
// drives the device through ALSA_device_interface. The device also adds its identity,
// publishes itself on DNS-SD under its name and its vendor id, describes the sound card's
// channels in "ios", saves "_frame_size_at_1FS" with its configuration and, for a paired
// DAC, makes the fixed zone sources.
//
// Locks: the device core's recursive device mutex, taken first as everywhere in the device
// layer. fill_ios_ins_and_outs, device_specific_save_configuration and the vdi_ operations
// that change the model hold it throughout; the DNS-SD publication of init_data only
// queues the publications (they are confirmed in the background while the start goes on).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Ravenna/device/ALSA/ALSA_device_callback.h"
#include "Ravenna/device/device_base.h"

namespace zeroconf {
class client;
}

namespace device {

class ALSA_device : public device_base, public ALSA_device_interface {
public:
    static constexpr const char* vendor = "Velmora";
    static constexpr const char* product = "Tovren";
    static constexpr const char* vendor_uid = "5D3C1E7A-94B2-4F06-8A1D-2C7E9B40F513";
    static constexpr const char* io_id = "Audio Device";
    // The DNS-SD sub-type beside "_ravenna" under which the vendor id is published.
    static constexpr const char* vendor_subtype = "_velmora_ALSA";
    // Room of the identity's "name".
    static constexpr unsigned name_capacity = 32;

    ALSA_device(bool paired_dac_mode, ALSA_device_callback& callback, std::string config_path, std::string id,
                std::shared_ptr<cometd::handler> handler, std::shared_ptr<boost::asio::io_service> io_service,
                std::shared_ptr<httprtsp::file_request_handler> web_handler,
                std::shared_ptr<standard_network> network);
    ~ALSA_device() override;

    // Identity, PTP domain 0 / DSCP 46, the device core, ready state, DNS-SD (a failure
    // there is thrown on and ends the start-up), configuration or defaults, firmware version.
    void init_data() override;
    // The device core's tick starts with the driver check (vdc_check_driver_values, off the
    // device mutex), then asks the driver what the tick reads under the device mutex (PTP
    // configuration and status, every sink stream's status): a driver that is slow to
    // answer holds the tick's own thread, not the device mutex that requests need.
    void before_tick() override;
    void after_tick() override;
    // The device core's configure, then a save. A save that fails raises std::runtime_error
    // "Applied but not saved: <reason>": the change stays applied and its save pending.
    void configure(const Value& message) override;
    std::shared_ptr<standard_session_source> create_session_source(bool auto_unicast, std::uint32_t id) override;
    std::shared_ptr<standard_session_sink> create_session_sink(std::uint32_t id) override;
    // PCM at the new rate; false when the driver refused it.
    bool configure_sample_rate(unsigned rate) override;
    void fill_ios_ins_and_outs(Value& ios, Allocator& allocator) override;
    bool device_specific_load_configuration(const Document& document) override;
    bool device_specific_save_configuration(Value& value, Allocator& allocator, bool for_state) const override;
    bool add_RTPStream(CRTP_stream_info& record, unsigned long& handle) override;
    bool remove_RTPStream(unsigned long handle) override;
    bool update_RTPStream_name(unsigned long handle, std::string& name) override;
    bool get_RTPStream_status(unsigned long handle, CRTP_stream_status& status) override;
    bool driver_answers() const override { return callback_.vdc_driver_answers(); }
    std::vector<unsigned long> take_unclaimed_streams() override { return callback_.vdc_take_late_streams(); }
    void on_source_rtsp_client_Added(unsigned id, unsigned short port) override;
    void on_source_rtsp_client_Removed(unsigned id, unsigned short port) override;
    bool device_specific_get_PTP_status(CPTPStatus& status) const override;
    bool device_specific_get_PTP_master_info(CPTPMasterInfo& info) const override;
    bool device_specific_set_PTP_master_info(const CPTPMasterInfo& info) override;
    bool device_specific_get_PTP_configuration(CPTPConfig& config) const override;
    bool device_specific_set_PTP_configuration(const CPTPConfig& config) override;
    bool is_sampling_rate_supported(unsigned rate) override;
    bool device_specific_set_sampling_rate(unsigned rate) override;
    std::string get_factory_device_name() const override;
    unsigned get_sampling_rate() const override;
    unsigned get_frame_size() const override;

    VelmoraRAVENNACommon::eAudioMode get_audio_mode() const;
    // The DNS-SD client of registry slot 0 (null when none is registered).
    std::shared_ptr<zeroconf::client> get_zeroconf_client() const;
    // The driver's frame size at the base rate (44.1/48 kHz).
    unsigned frame_size_at_1FS() const;
    // "Velmora Tovren (on <host>)".
    std::string vendor_id_text() const;
    bool paired_dac_mode() const { return paired_dac_mode_; }
    // The folder (text before the last "/") of a symbolic link's target; empty when the
    // link cannot be read.
    static std::string link_folder(const std::string& link);

    // ALSA_device_interface
    bool vdi_start() override;
    bool vdi_stop() override;
    bool vdi_set_sampling_rate(unsigned rate) override;
    unsigned vdi_get_input_delay() override;
    unsigned vdi_get_output_delay() override;
    void vdi_on_channels_changed() override;
    void vdi_on_frame_size_changed() override;
    // Deletes every source, then makes the zone's sources; an empty name becomes the host
    // name (written back). false, with nothing made nor published, for an unknown zone.
    bool vdi_set_zone(EZone zone, std::string& name) override;

    // One zone source; nothing when the device has no free id.
    void KORVA_create_source(const std::string& name, unsigned first_channel, unsigned channel_count,
                             bool auto_unicast);
    // Every source deleted through configure (so each deletion is published and saved).
    void destroy_all_sources();

private:
    // Reads the installation's VERSION file beside the executable's folder.
    void read_firmware_version();

    ALSA_device_callback& callback_;
    const bool paired_dac_mode_;

    // The driver's answers asked for by the tick before it takes the device mutex; read only
    // by the thread in tick_thread_ (the tick's, until after_tick), once each.
    struct tick_answers {
        bool ptp_config_asked = false, ptp_config_read = false;
        TPTPConfig ptp_config{};
        bool ptp_status_asked = false, ptp_status_read = false;
        TPTPStatus ptp_status{};
        std::map<unsigned long, std::pair<bool, CRTP_stream_status>> streams;
    };
    bool on_tick_thread() const { return tick_thread_.load() == std::this_thread::get_id(); }
    mutable tick_answers tick_;
    std::atomic<std::thread::id> tick_thread_{};
};

}  // namespace device
