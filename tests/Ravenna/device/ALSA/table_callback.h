/*
 * Plays the daemon for a device under test. Queries are answered from public fields, which a test
 * sets directly, while calls that change something append one line of text to a log read back
 * through calls() and count(). An accepted sampling rate or PTP configuration is also written to
 * its field, so later queries return it. The mutex covers the log alone, so set the fields while
 * no other thread is calling in.
 */
#pragma once
// The daemon's side of the ALSA device for tests: answers from a table the test fills and
// records every call that changes something ("set_PTPConfig 0 46", "set_sampling_rate
// 96000 0", "add", "remove 7", "io_changed", ...).

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Ravenna/device/ALSA/ALSA_device_callback.h"

namespace test {

class table_callback : public ::device::ALSA_device_callback {
public:
    std::string serial = "SN-0001";
    std::string device_name = "Tovren studio";
    std::string host_name = "studio1";
    unsigned inputs = 8, outputs = 8;
    std::set<unsigned> rates = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
    unsigned rate = 48000;
    VelmoraRAVENNACommon::eAudioMode mode = VelmoraRAVENNACommon::eAudioMode_PCM;
    unsigned frame_size = 64;
    // Governs both directions: when false, a set is logged but PTP_config keeps its value, and a
    // get leaves the caller's struct untouched.
    bool PTP_config_result = true;
    bool PTP_status_result = true;
    TPTPConfig PTP_config{0, 0};
    TPTPStatus PTP_status{};
    bool add_result = true;
    // Handed out by the next accepted add and then incremented: 1, 2, 3. A refused add uses up no
    // handle.
    unsigned long next_handle = 1;

    // Returns a copy made under the lock, so a test can walk it while other threads go on logging.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    // Compares whole entries: "remove 7" does not count "remove 70".
    int count(const std::string& call) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& c : calls_) n += c == call;
        return n;
    }

    std::string vdc_get_serial_number() const override { return serial; }
    std::string vdc_get_device_name() override { return device_name; }
    std::string vdc_get_host_name() const override { return host_name; }
    void vdc_get_channels(unsigned* in, unsigned* out) const override {
        *in = inputs;
        *out = outputs;
    }
    bool vdc_is_sampling_rate_supported(unsigned r) override { return rates.count(r) != 0; }
    unsigned vdc_get_sampling_rate() const override { return rate; }
    // Logged before the check, so refused rates show up too. With the default table, 96000 becomes
    // the current rate, while 44000 returns false and leaves 48000. dsd_index is only logged.
    bool vdc_set_sampling_rate(unsigned r, unsigned dsd_index) override {
        note("set_sampling_rate " + std::to_string(r) + " " + std::to_string(dsd_index));
        if (!rates.count(r)) return false;
        rate = r;
        return true;
    }
    VelmoraRAVENNACommon::eAudioMode vdc_get_audio_mode() const override { return mode; }
    unsigned vdc_get_frame_size() const override { return frame_size; }
    void vdc_io_changed() override { note("io_changed"); }
    bool vdc_add_RTPStream(CRTP_stream_info&, unsigned long& handle) override {
        note("add");
        if (!add_result) return false;
        handle = next_handle++;
        return true;
    }
    // Accepts any handle, even one never handed out or already removed; a test checks the log
    // instead.
    bool vdc_remove_RTPStream(unsigned long handle) override {
        note("remove " + std::to_string(handle));
        return true;
    }
    bool vdc_update_RTPStream_name(unsigned long handle, std::string& name) override {
        note("rename " + std::to_string(handle) + " " + name);
        return true;
    }
    bool vdc_get_RTPStream_status(unsigned long, CRTP_stream_status&) override { return false; }
    // The address is logged as a decimal number, not dotted: 0x7F000001 reads 2130706433.
    void vdc_source_rtsp_client_Added(unsigned address, unsigned short port) override {
        note("rtsp_added " + std::to_string(address) + " " + std::to_string(port));
    }
    void vdc_source_rtsp_client_Removed(unsigned address, unsigned short port) override {
        note("rtsp_removed " + std::to_string(address) + " " + std::to_string(port));
    }
    bool vdc_set_PTPConfig(TPTPConfig& config) override {
        note("set_PTPConfig " + std::to_string(config.ui8Domain) + " " + std::to_string(config.ui8DSCP));
        if (PTP_config_result) PTP_config = config;
        return PTP_config_result;
    }
    bool vdc_get_PTPConfig(TPTPConfig& config) override {
        if (PTP_config_result) config = PTP_config;
        return PTP_config_result;
    }
    bool vdc_get_PTPStatus(TPTPStatus& status) override {
        if (PTP_status_result) status = PTP_status;
        return PTP_status_result;
    }

private:
    // Takes the mutex itself, and std::mutex is not recursive, so never call it with mutex_ held.
    void note(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace test
