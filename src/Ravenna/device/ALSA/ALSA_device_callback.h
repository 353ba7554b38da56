#pragma once
// The two faces between the ALSA device and the daemon that owns the kernel driver link:
// ALSA_device_callback is what the device asks of the driver and the host (the daemon
// implements it), ALSA_device_interface is what the daemon asks of the device.

#include <string>
#include <vector>

#include "Ravenna/device/ALSA/PTP_records.h"
#include "Ravenna/device/ALSA/VelmoraRAVENNACommon.h"
#include "Ravenna/device/RTP_stream_info.h"

namespace device {

// A paired DAC's zone: which fixed sources the device sends it. Values outside the ones
// named here make no source.
enum EZone : int {
    eZone_Main = 3,             // name: channels 0-7, auto-unicast
    eZone_Main_HP = 4,          // and name_HP: channels 8-15, auto-unicast
    eZone_Multicast = 7,        // MC_name: channels 0-7, multicast
    eZone_Multicast_HP = 8,     // and MC_name_HP: channels 8-15, multicast
};

class ALSA_device_callback {
public:
    virtual ~ALSA_device_callback() = default;

    virtual std::string vdc_get_serial_number() const = 0;
    virtual std::string vdc_get_device_name() = 0;
    virtual std::string vdc_get_host_name() const = 0;
    virtual void vdc_get_channels(unsigned* inputs, unsigned* outputs) const = 0;
    virtual bool vdc_is_sampling_rate_supported(unsigned rate) = 0;
    virtual unsigned vdc_get_sampling_rate() const = 0;
    virtual bool vdc_set_sampling_rate(unsigned rate, unsigned dsd_index) = 0;
    virtual VelmoraRAVENNACommon::eAudioMode vdc_get_audio_mode() const = 0;
    virtual unsigned vdc_get_frame_size() const = 0;
    virtual void vdc_io_changed() = 0;
    virtual bool vdc_add_RTPStream(CRTP_stream_info& info, unsigned long& handle) = 0;
    virtual bool vdc_remove_RTPStream(unsigned long handle) = 0;
    virtual bool vdc_update_RTPStream_name(unsigned long handle, std::string& name) = 0;
    virtual bool vdc_get_RTPStream_status(unsigned long handle, CRTP_stream_status& status) = 0;
    virtual void vdc_source_rtsp_client_Added(unsigned address, unsigned short port) = 0;
    virtual void vdc_source_rtsp_client_Removed(unsigned address, unsigned short port) = 0;
    virtual bool vdc_set_PTPConfig(TPTPConfig& config) = 0;
    virtual bool vdc_get_PTPConfig(TPTPConfig& config) = 0;
    virtual bool vdc_get_PTPStatus(TPTPStatus& status) = 0;
    // Called by the device at the start of each tick (every 2 s), without the device mutex
    // and before any stream's status is asked: the place to compare what the driver runs
    // with what the device was told, and whether it is still the same driver.
    virtual void vdc_check_driver_values() {}
    // Whether the driver answered its last check (true when nothing tells otherwise).
    virtual bool vdc_driver_answers() const { return true; }
    // Handles of streams the driver made after the daemon had given up waiting for its
    // answer, each given once.
    virtual std::vector<unsigned long> vdc_take_late_streams() { return {}; }
};

class ALSA_device_interface {
public:
    virtual ~ALSA_device_interface() = default;

    virtual bool vdi_start() = 0;
    virtual bool vdi_stop() = 0;
    virtual bool vdi_set_sampling_rate(unsigned rate) = 0;
    virtual unsigned vdi_get_input_delay() = 0;
    virtual unsigned vdi_get_output_delay() = 0;
    virtual void vdi_on_channels_changed() = 0;
    virtual void vdi_on_frame_size_changed() = 0;
    virtual bool vdi_set_zone(EZone zone, std::string& name) = 0;
};

}  // namespace device
