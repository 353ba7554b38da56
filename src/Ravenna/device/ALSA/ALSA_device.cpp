/*
 * Joins the generic device base to the audio driver, which is reached through callback_. The base
 * asks for streams, PTP, rates and channels and gets the driver's answers; the vdi_ calls bring
 * requests and changes in the other direction. Streams are held from construction on: init_data
 * fills the identity, sets PTP defaults, registers the names and loads the configuration, and
 * vdi_start then releases the streams. Around a tick, before_tick collects driver answers that
 * serve the first matching question on that thread, and after_tick drops them. The JSON members
 * state_ and ios_ are used here under mutex_.
 */
#include "Ravenna/device/ALSA/ALSA_device.h"

#include <unistd.h>

#include <exception>
#include <fstream>
#include <stdexcept>

#include "Ravenna/device/ALSA/ALSA_sessions.h"
#include "Ravenna/device/device_helpers.h"
#include "device/adservice.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/resolver.h"
#include "zeroconf/client.h"

namespace device {

namespace {

constexpr std::uint8_t PTP_default_domain = 0;
constexpr std::uint8_t PTP_default_DSCP = 46;  // EF, as AES67 recommends for PTP
// The error of a configuration change that is applied but not yet in the file.
constexpr const char* applied_not_saved = "Applied but not saved: ";

}  // namespace

// Gives the folder of a link's target: a target of /opt/app/bin/daemon yields /opt/app/bin. The
// result is empty when the link can't be read, when the target has no slash, and when its only
// slash is the first character.
std::string ALSA_device::link_folder(const std::string& link) {
    char path[tools::limits::proc_path_buffer] = {};
    // readlink does not terminate: one byte is kept for the zero, so a path that fills the
    // buffer is cut instead of running into whatever follows it.
    const ssize_t length = ::readlink(link.c_str(), path, sizeof(path) - 1);
    if (length < 0) {
        RV_LOG(4, "Process path readlink error\n");
        return std::string();
    }
    path[length] = '\0';
    std::string text(path, std::size_t(length));
    const std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

ALSA_device::ALSA_device(bool paired_dac_mode, ALSA_device_callback& callback, std::string config_path, std::string id,
                         std::shared_ptr<cometd::handler> handler, std::shared_ptr<boost::asio::io_service> io_service,
                         std::shared_ptr<httprtsp::file_request_handler> web_handler,
                         std::shared_ptr<standard_network> network)
    : device_base(std::move(config_path), std::move(id), std::move(handler), std::move(io_service),
                  std::move(web_handler), std::move(network)),
      callback_(callback),
      paired_dac_mode_(paired_dac_mode) {
    // The web server may route requests to the device before init_data has loaded the
    // saved configuration (its DNS-SD registrations come first).
    await_configuration_load();
    // The loaded sessions wait for vdi_start: the driver learns its interface, frame sizes
    // and rate after the load, and every stream record depends on them.
    hold_streams(true);
}

// Both steps run here and not in the base destructor, because by then the ALSA_device part is gone
// and virtual calls would no longer reach its overrides. Stopping comes before the data is
// destroyed.
ALSA_device::~ALSA_device() {
    destroy_stop();
    destroy_data();
}

// The order matters: the identity is filled before the name is registered, and the PTP defaults
// are set before the configuration is loaded, so that they can't overwrite what the load brings.
void ALSA_device::init_data() {
    std::string name;
    {
        boost::lock_guard lock(mutex_);
        Allocator& a = state_.GetAllocator();
        if (!state_.IsObject()) state_.SetObject();
        rapidjson::ValueRef identity = rapidjson::ValueRef(state_)("identity", a);
        identity->SetObject();
        identity.AddMemberRef("vendor", vendor, a)
            .AddMemberRef("serial", callback_.vdc_get_serial_number(), a)
            .AddMemberRef("product", product, a);
        const std::string wanted = callback_.vdc_get_device_name();
        // Fixed room of 32: a longer name is cut (and reported by the JSON layer).
        identity("name", a).SetStringRaw(wanted.c_str(), rapidjson::SizeType(wanted.size()), &a, name_capacity);
        identity.AddMemberRef("vendor_uid", vendor_uid, a);
        // Read back from the document and not taken from wanted, so the registered name is the
        // same, possibly cut, text as in the identity. It is copied because it is used after the
        // mutex is released.
        const Value& stored = identity["name"].get();
        name.assign(stored.GetString(), stored.GetStringLength());
    }

    CPTPConfig PTP;
    PTP.ui8Domain = PTP_default_domain;
    PTP.ui8DSCP = PTP_default_DSCP;
    device_specific_set_PTP_configuration(PTP);

    device_base::init_data();
    {
        boost::lock_guard lock(mutex_);
        device_state_ = 1;
    }

    const std::string vendor_id = vendor_id_text();
    RV_LOG(7, "Vendor ID (%s)\n", vendor_id.c_str());

    // Queued, not waited for: the daemon probes while the configuration loads.
    try {
        for (const auto& service : tools::resolver::get_all<adservice>()) {
            if (!service) continue;
            service->register_vendor_id(vendor_id, vendor_subtype, {});
            service->register_name(name, {});
        }
    } catch (const std::runtime_error& e) {
        RV_LOG(3, "runtime error %s\n", e.what());
        throw;
    } catch (const std::exception& e) {
        RV_LOG(3, "exception while %s\n", e.what());
        throw;
    }

    RV_LOG(7, "Config file to load is %s\n", configuration_path_.c_str());
    // An empty path goes straight to the defaults without a load attempt, and so does a load that
    // fails. configuration_loaded follows in either case.
    if (configuration_path_.empty() || !load_configuration(configuration_path_, true, false)) {
        default_configuration();
    }
    configuration_loaded();

    read_firmware_version();
}

// Asks the driver once for the PTP configuration, the PTP status and each sink stream, and keeps
// the answers in tick_. The failures are kept as well: the read flags let a getter return false
// without asking the driver again.
void ALSA_device::before_tick() {
    // A tick never lets an exception out: the next one tries again.
    try {
        callback_.vdc_check_driver_values();
    } catch (const std::exception& e) {
        RV_LOG(3, "driver check failed: %s\n", e.what());
    }
    tick_ = tick_answers{};
    tick_.ptp_config_asked = true;
    tick_.ptp_config_read = callback_.vdc_get_PTPConfig(tick_.ptp_config);
    tick_.ptp_status_asked = true;
    tick_.ptp_status_read = callback_.vdc_get_PTPStatus(tick_.ptp_status);
    for (unsigned long handle : sink_stream_handles()) {
        // A handle that is listed more than once is asked for only the first time.
        if (tick_.streams.count(handle) != 0) continue;
        CRTP_stream_status status{};
        const bool read = callback_.vdc_get_RTPStream_status(handle, status);
        tick_.streams[handle] = {read, status};
    }
    // Recorded last, when all the answers are in place. after_tick clears it first, before it
    // throws them away.
    tick_thread_ = std::this_thread::get_id();
}

void ALSA_device::after_tick() {
    tick_thread_ = std::thread::id{};
    tick_ = tick_answers{};
}

void ALSA_device::read_firmware_version() {
    const std::string folder = link_folder("/proc/self/exe");
    // With the program in /opt/app/bin this opens /opt/app/VERSION, one level above its folder.
    std::ifstream file(folder + "/../VERSION");
    if (!file) {
        RV_LOG(4, "VERSION file load failed\n");
        return;
    }
    std::string first, second;
    // Only the second line is used. A file with fewer than two lines, or with an empty second one,
    // leaves _firmware_version unset.
    if (!std::getline(file, first) || !std::getline(file, second) || second.empty()) return;
    boost::lock_guard lock(mutex_);
    Allocator& a = state_.GetAllocator();
    rapidjson::ValueRef{state_}("_firmware_version", a)
        .SetStringRaw(second.c_str(), rapidjson::SizeType(second.size()), &a);
}

std::string ALSA_device::vendor_id_text() const {
    return std::string(vendor) + " " + product + " (on " + callback_.vdc_get_host_name() + ")";
}

// Applies the message through the base class first and saves afterwards; an exception from the
// base therefore skips the save.
void ALSA_device::configure(const Value& message) {
    device_base::configure(message);
    if (save_configuration(configuration_path_)) return;
    // The change stays applied and its save pending (tried again until it lands): the asker
    // is told exactly that (REST 500, CometD error reply), so that a retried create does not
    // make a second session. A newer save that succeeded meanwhile carried this change too.
    const std::string reason = unsaved_reason();
    if (!reason.empty()) throw std::runtime_error(applied_not_saved + reason);
}

std::shared_ptr<standard_session_source> ALSA_device::create_session_source(bool auto_unicast, std::uint32_t id) {
    boost::lock_guard lock(mutex_);
    // get_valid_id answers 0 when there is no id to give; the caller then gets null and no session
    // is made. The same holds for sinks below.
    const std::uint32_t free_id = get_valid_id(id);
    if (free_id == 0) return nullptr;
    auto source = std::make_shared<ALSA_session_source>(*this, free_id, auto_unicast);
    source->init();
    return source;
}

std::shared_ptr<standard_session_sink> ALSA_device::create_session_sink(std::uint32_t id) {
    boost::lock_guard lock(mutex_);
    const std::uint32_t free_id = get_valid_id(id);
    if (free_id == 0) return nullptr;
    return std::make_shared<ALSA_session_sink>(*this, free_id);
}

bool ALSA_device::configure_sample_rate(unsigned rate) {
    return callback_.vdc_set_sampling_rate(rate, VelmoraRAVENNACommon::eAudioMode_PCM);
}

// Appends one io entry to the array, with a numbered channel list for each side. For a driver with
// 2 outputs, ins holds "ALSA Output 1" and "ALSA Output 2"; a count of 0 leaves an empty array,
// not a missing member.
void ALSA_device::fill_ios_ins_and_outs(Value& ios, Allocator& a) {
    boost::lock_guard lock(mutex_);
    unsigned inputs = 0, outputs = 0;
    callback_.vdc_get_channels(&inputs, &outputs);
    if (!ios.IsArray()) ios.SetArray();
    Value io(rapidjson::kObjectType);
    rapidjson::ValueRef r(io);
    r.AddMemberRef("name", io_id, a).AddMemberRef("id", io_id, a);
    // The device's inputs are what the driver plays out, and the other way round.
    const struct {
        const char* member;
        const char* prefix;
        unsigned count;
    } sides[] = {{"ins", "ALSA Output ", outputs}, {"outs", "ALSA Input ", inputs}};
    for (const auto& side : sides) {
        rapidjson::ValueRef list = r(side.member, a);
        list->SetArray();
        for (unsigned k = 1; k <= side.count; ++k) {
            Value channel(rapidjson::kObjectType);
            rapidjson::ValueRef c(channel);
            const std::string name = side.prefix + std::to_string(k);
            c("name", a).SetStringRaw(name.c_str(), rapidjson::SizeType(name.size()), &a,
                                      tools::limits::io_channel_name_capacity);
            c("state", a)("_status", a).get().SetInt(1);
            // PushBack takes the value over, so the channel has to be complete before this point.
            // The same goes for io after the loop.
            list->PushBack(channel, a);
        }
    }
    ios.PushBack(io, a);
}

// Reads nothing back: the _frame_size_at_1FS member written by the save below is derived from the
// driver each time, so a stored value has no effect here.
bool ALSA_device::device_specific_load_configuration(const Document& /*document*/) { return true; }

bool ALSA_device::device_specific_save_configuration(Value& value, Allocator& a, bool /*for_state*/) const {
    boost::lock_guard lock(mutex_);
    if (!value.IsObject()) return false;
    rapidjson::ValueRef{value}("_frame_size_at_1FS", a).get().SetUint(frame_size_at_1FS());
    return true;
}

// Scales the current frame size down to the base rate by integer division. With a frame size of
// 256 and a rate factor of 4 the result is 64.
unsigned ALSA_device::frame_size_at_1FS() const {
    return callback_.vdc_get_frame_size() / ConvertSamplingRate2nFS(callback_.vdc_get_sampling_rate());
}

// vdc_io_changed is called only when the driver accepted the change, here and in the remove and
// rename calls below; a refused call goes back as false without a notice.
bool ALSA_device::add_RTPStream(CRTP_stream_info& record, unsigned long& handle) {
    const bool added = callback_.vdc_add_RTPStream(record, handle);
    if (added) callback_.vdc_io_changed();
    return added;
}

bool ALSA_device::remove_RTPStream(unsigned long handle) {
    const bool removed = callback_.vdc_remove_RTPStream(handle);
    if (removed) callback_.vdc_io_changed();
    return removed;
}

bool ALSA_device::update_RTPStream_name(unsigned long handle, std::string& name) {
    const bool updated = callback_.vdc_update_RTPStream_name(handle, name);
    if (updated) callback_.vdc_io_changed();
    return updated;
}

// On the tick thread the answer from before_tick is handed out once and erased. A second question
// for the same handle in that tick, or one for a handle not collected, goes to the driver.
bool ALSA_device::get_RTPStream_status(unsigned long handle, CRTP_stream_status& status) {
    if (on_tick_thread()) {
        auto asked = tick_.streams.find(handle);
        if (asked != tick_.streams.end()) {
            status = asked->second.second;
            const bool read = asked->second.first;
            tick_.streams.erase(asked);
            return read;
        }
    }
    return callback_.vdc_get_RTPStream_status(handle, status);
}

void ALSA_device::on_source_rtsp_client_Added(unsigned id, unsigned short port) {
    callback_.vdc_source_rtsp_client_Added(id, port);
}

void ALSA_device::on_source_rtsp_client_Removed(unsigned id, unsigned short port) {
    callback_.vdc_source_rtsp_client_Removed(id, port);
}

bool ALSA_device::device_specific_get_PTP_status(CPTPStatus& status) const {
    TPTPStatus driver{};
    if (on_tick_thread() && tick_.ptp_status_asked) {
        // Clearing the flag uses the collected answer up, even when it was a failure. The next
        // call in the same tick asks the driver directly.
        tick_.ptp_status_asked = false;
        if (!tick_.ptp_status_read) return false;
        driver = tick_.ptp_status;
    } else if (!callback_.vdc_get_PTPStatus(driver)) {
        return false;
    }
    status.ui64GMID = driver.ui64GMID;
    // Shifts the driver's states 0, 1 and 2 to lock status 1, 2 and 3, which leaves 0 for a state
    // that is not known here.
    switch (driver.i32PTPState) {
        case 0: status.i32LockStatus = 1; break;
        case 1: status.i32LockStatus = 2; break;
        case 2: status.i32LockStatus = 3; break;
        default: status.i32LockStatus = 0; break;
    }
    status.i32Jitter = driver.i32Jitter;
    status.i32State[0] = 8;
    return true;
}

bool ALSA_device::device_specific_get_PTP_master_info(CPTPMasterInfo& /*info*/) const { return false; }

bool ALSA_device::device_specific_set_PTP_master_info(const CPTPMasterInfo& /*info*/) { return false; }

// Works like the status getter above: one collected answer per tick, then the driver. Only the
// domain and DSCP are filled in; on failure config is left untouched.
bool ALSA_device::device_specific_get_PTP_configuration(CPTPConfig& config) const {
    TPTPConfig driver{};
    if (on_tick_thread() && tick_.ptp_config_asked) {
        tick_.ptp_config_asked = false;
        if (!tick_.ptp_config_read) return false;
        driver = tick_.ptp_config;
    } else if (!callback_.vdc_get_PTPConfig(driver)) {
        return false;
    }
    config.ui8Domain = driver.ui8Domain;
    config.ui8DSCP = driver.ui8DSCP;
    return true;
}

bool ALSA_device::device_specific_set_PTP_configuration(const CPTPConfig& config) {
    TPTPConfig driver{config.ui8Domain, config.ui8DSCP};
    const bool set = callback_.vdc_set_PTPConfig(driver);
    // The IGMP side follows only after the driver has taken the domain, so a refused change
    // doesn't leave the two on different domains.
    if (set) update_IGMP_PTP_domain(config.ui8Domain);
    return set;
}

bool ALSA_device::is_sampling_rate_supported(unsigned rate) { return callback_.vdc_is_sampling_rate_supported(rate); }

// Does not pass the rate to the driver, which configure_sample_rate does; here only the ios are
// updated.
bool ALSA_device::device_specific_set_sampling_rate(unsigned /*rate*/) {
    update_ios(false);
    return true;
}

std::string ALSA_device::get_factory_device_name() const {
    return const_cast<ALSA_device_callback&>(callback_).vdc_get_device_name();
}

unsigned ALSA_device::get_sampling_rate() const { return callback_.vdc_get_sampling_rate(); }

unsigned ALSA_device::get_frame_size() const { return callback_.vdc_get_frame_size(); }

VelmoraRAVENNACommon::eAudioMode ALSA_device::get_audio_mode() const { return callback_.vdc_get_audio_mode(); }

std::shared_ptr<zeroconf::client> ALSA_device::get_zeroconf_client() const {
    // Tested first, so that a missing client gives null instead of a lookup for an item that isn't
    // registered.
    if (!tools::resolver::manager::is_item<zeroconf::client>(0)) return nullptr;
    return tools::resolver::get<zeroconf::client>(0);
}

bool ALSA_device::vdi_start() {
    boost::lock_guard lock(mutex_);
    // Sessions that run are left alone: a second start would set every stream up again.
    if (!streams_held()) return true;
    // The hold is lifted and the start window opened before the sessions are started. The hold
    // flag also marks the sessions as running, which is what makes a repeated vdi_start return
    // early.
    hold_streams(false);
    open_sink_start_window();
    start_sources_and_sinks();
    return true;
}

bool ALSA_device::vdi_stop() {
    // Sets the hold again, so that a later vdi_start gets past its early return and starts the
    // sessions anew.
    hold_streams(true);
    stop_sources_and_sinks(true);
    return true;
}

bool ALSA_device::vdi_set_sampling_rate(unsigned rate) {
    {
        boost::lock_guard lock(mutex_);
        // Without an io there is no rate to compare or change, and the call still counts as a
        // success.
        if (!ios_.IsArray() || ios_.Empty()) return true;
        const Value& io = ios_[0];
        // Stays 0 when the first io has no configuration object or no unsigned sampleRate, so any
        // real rate then counts as a change. With 48000 stored, a call with 48000 returns without
        // a save, while 96000 is set and saved.
        unsigned current = 0;
        auto configuration = io.FindMember("configuration");
        if (configuration != io.MemberEnd() && configuration->value.IsObject()) {
            auto sample_rate = configuration->value.FindMember("sampleRate");
            if (sample_rate != configuration->value.MemberEnd() && sample_rate->value.IsUint())
                current = sample_rate->value.GetUint();
        }
        if (rate == current) return true;
        set_sample_rate(rate);
    }
    RV_LOG(7, "vdi_set_sampling_rate %u\n", rate);
    // Saved with the device free: the save takes the mutex only for its snapshot.
    if (!save_configuration(configuration_path_)) RV_LOG(3, "vdi_set_sampling_rate: configuration not saved\n");
    return true;
}

// Both delays are two driver frames: a frame size of 64 gives 128.
unsigned ALSA_device::vdi_get_input_delay() { return 2 * callback_.vdc_get_frame_size(); }

unsigned ALSA_device::vdi_get_output_delay() { return 2 * callback_.vdc_get_frame_size(); }

void ALSA_device::vdi_on_channels_changed() {
    boost::lock_guard lock(mutex_);
    // The ios are updated before any session is told, so each io_changed runs after that update.
    // Entries of another session type are passed over by the casts.
    update_ios(false);
    for (auto& entry : sources_)
        if (auto source = std::dynamic_pointer_cast<session_source_base>(entry.second)) source->io_changed(true);
    for (auto& entry : sinks_)
        if (auto sink = std::dynamic_pointer_cast<session_sink_base>(entry.second)) sink->io_changed(true, false);
}

void ALSA_device::vdi_on_frame_size_changed() {
    boost::lock_guard lock(mutex_);
    // Publishes a change message with a path and a value, such as
    // {"path":"$","value":{"_frame_size_at_1FS":64}}. The value holds just the one member that
    // changed, not the whole settings.
    auto document = std::make_shared<Document>(-1);
    Allocator& a = document->GetAllocator();
    document->SetObject();
    rapidjson::ValueRef root(*document);
    root.AddMemberRef("path", "$", a);
    root("value", a)->SetObject();
    root["value"]("_frame_size_at_1FS", a).get().SetUint(frame_size_at_1FS());
    publish(channels::settings_channel, document, true);
}

}  // namespace device
