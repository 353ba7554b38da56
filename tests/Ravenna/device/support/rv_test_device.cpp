/*
 * Provides a device whose driver, network and storage are plain members that a test sets and
 * reads. Sinks and sources open their stream through the device's add_RTPStream, keep the handle
 * it returns, publish their id, name and state, and give the handle back in stop. Switches and
 * counters decide which call is refused or throws. trace_event writes down the order of the calls
 * and can mark those made while the device mutex was held.
 */
#include "Ravenna/device/support/rv_test_device.h"

#include <cstdio>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "Ravenna/device/IGMP.h"
#include "device/fields.h"
#include "tools/json.h"
#include "tools/resolver.h"

namespace test {

namespace {

// {"path": "$.sessions.<table>[?(@.id==N)][0]<tail>", "value": value}
std::shared_ptr<::device::Document> session_document(const char* table, std::uint32_t id, const char* tail) {
    // Table "sinks", id 7 and tail ".status" give $.sessions.sinks[?(@.id==7)][0].status. snprintf
    // cuts a longer text instead of writing past the buffer. The caller adds the "value" member
    // itself.
    char path[96];
    std::snprintf(path, sizeof path, "$.sessions.%s[?(@.id==%u)][0]%s", table, unsigned(id), tail);
    auto doc = std::make_shared<::device::Document>(-1);
    doc->SetObject();
    rapidjson::ValueRef{*doc}.AddMemberRef(::device::fields::path, std::string(path), doc->GetAllocator());
    return doc;
}

}  // namespace

// --- network ----------------------------------------------------------------------

void rv_network::init(std::weak_ptr<::device::device> o) {
    // Held weakly, since the device holds the network: two shared pointers would keep each other
    // alive.
    owner = std::move(o);
    ++inits;
}

void rv_network::on_timer() {
    // Counted before the throw, so refused ticks count too.
    ++ticks;
    if (throw_on_timer) throw std::runtime_error("PTP poll refused");
}

// --- sink --------------------------------------------------------------------------

rv_sink::rv_sink(rv_device& device, std::uint32_t id) : device_layer_sink(device), rv_(device) { id_ = id; }

rv_sink::~rv_sink() = default;

void rv_sink::start() {
    // The count and the trace come before the throw, so a test sees the attempt even when it
    // fails.
    ++starts;
    rv_.trace_event("start sink " + std::to_string(id_));
    if (throw_on_start) throw std::runtime_error("sink refuses to start");
    // A handle of 0 means "no stream". Starting again while one is open therefore adds no second
    // stream and only publishes the state anew.
    if (handle_ == 0) {
        CRTP_stream_info record;
        // Only the id and the direction are filled in, which is enough here because add_RTPStream
        // does not validate the record.
        record.session_id = id_;
        record.is_source = 0;
        unsigned long h = 0;
        if (rv_.add_RTPStream(record, h)) {
            handle_ = h;
            rv_.on_sink_started();
        }
    }
    // State codes: 2 with a stream, -1 when the device refused it, 0 after stop, and 3 once the
    // status reports reception.
    state_code_ = handle_ ? 2 : -1;
    publish_state();
}

void rv_sink::stop() {
    ++stops;
    rv_.trace_event("stop sink " + std::to_string(id_));
    if (handle_ != 0) {
        rv_.remove_RTPStream(handle_);
        // Cleared whatever remove_RTPStream answered, so the removal is not tried again and the
        // next start opens a new stream.
        handle_ = 0;
        rv_.on_sink_stopped();
    }
    state_code_ = 0;
    publish_state();
}

void rv_sink::configure(const ::device::Value& message) {
    // Only the name is taken from a message; a value that is not a string leaves the old name in
    // place.
    const ::device::Value& name = rapidjson::ConstValueRef(message)["value"]["name"];
    if (name.IsString()) name_ = name.GetString();
}

void rv_sink::publish_state() {
    auto doc = session_document("sinks", id_, "");
    auto& a = doc->GetAllocator();
    // value refers to the member inside doc, so store_state fills the document in place before it
    // is published.
    rapidjson::ValueRef value = rapidjson::ValueRef{*doc}(::device::fields::value, a);
    store_state(value, a, false);
    rv_.publish(::device::channels::settings_channel, doc, true);
}

void rv_sink::store_state(::device::Value& object, ::device::Allocator& allocator, bool) const {
    rapidjson::ValueRef o(object);
    // Only a value that is not yet an object is reset, since SetObject would drop members already
    // present.
    if (!object.IsObject()) object.SetObject();
    o.AddMemberRef("id", unsigned(id_), allocator)
        .AddMemberRef("name", name_, allocator)
        .AddMemberRef("state", int(state_code_), allocator);
}

void rv_sink::restart(bool only_if_receiving) {
    // Each request is recorded, even one that leads to nothing. With only_if_receiving set, the
    // sink restarts only in state 3; in state 2 it keeps its stream and handle.
    restarts.push_back(only_if_receiving);
    rv_.trace_event("restart sink " + std::to_string(id_));
    if (!only_if_receiving || state_code_ == 3) {
        stop();
        start();
    }
}

void rv_sink::PTP_changed() {
    ++PTP_changes;
    rv_.trace_event("PTP_changed sink " + std::to_string(id_));
    if (throw_on_PTP_changed) throw std::runtime_error("sink PTP check failed");
}

void rv_sink::RTPStream_status_update() {
    ++status_updates;
    if (handle_ == 0) return;
    CRTP_stream_status status{};
    // Without an answer the last status and state stay as they are and nothing is published.
    if (!rv_.get_RTPStream_status(handle_, status)) return;
    last_status = status;
    // An exact comparison: status_received together with other bits gives 2, not 3.
    state_code_ = status.status == rtp_stream::status_received ? 3 : 2;
    // Goes to the ".status" part of the session on the status channel, apart from the settings
    // that publish_state sends.
    auto doc = session_document("sinks", id_, ".status");
    auto& a = doc->GetAllocator();
    rapidjson::ValueRef value = rapidjson::ValueRef{*doc}(::device::fields::value, a);
    value->SetObject();
    value.AddMemberRef("flags", unsigned(status.status), a).AddMemberRef("min_time", unsigned(status.min_time), a);
    rv_.publish(::device::channels::status_channel, doc, true);
}

// --- source ------------------------------------------------------------------------

rv_source::rv_source(rv_device& device, std::uint32_t id, bool auto_unicast)
    : device_layer_source(device, auto_unicast), rv_(device) {
    id_ = id;
}

rv_source::~rv_source() = default;

void rv_source::start() {
    ++starts;
    rv_.trace_event("start source " + std::to_string(id_));
    if (throw_on_start) throw std::runtime_error("source refuses to start");
    // Follows the same handle rule as the sink, but does not tell the device about the start.
    if (handle_ == 0) {
        CRTP_stream_info record;
        record.session_id = id_;
        record.is_source = 1;
        unsigned long h = 0;
        if (rv_.add_RTPStream(record, h)) handle_ = h;
    }
    state_code_ = handle_ ? 2 : -1;
    publish_state();
}

void rv_source::stop() {
    ++stops;
    rv_.trace_event("stop source " + std::to_string(id_));
    if (handle_ != 0) {
        rv_.remove_RTPStream(handle_);
        handle_ = 0;
    }
    state_code_ = 0;
    publish_state();
}

void rv_source::configure(const ::device::Value& message) {
    const ::device::Value& name = rapidjson::ConstValueRef(message)["value"]["name"];
    if (name.IsString()) name_ = name.GetString();
}

void rv_source::store_state(::device::Value& object, ::device::Allocator& allocator, bool) const {
    rapidjson::ValueRef o(object);
    if (!object.IsObject()) object.SetObject();
    o.AddMemberRef("id", unsigned(id_), allocator)
        .AddMemberRef("name", name_, allocator)
        .AddMemberRef("state", int(state_code_), allocator);
}

void rv_source::publish_state() const {
    auto doc = session_document("sources", id_, "");
    auto& a = doc->GetAllocator();
    rapidjson::ValueRef value = rapidjson::ValueRef{*doc}(::device::fields::value, a);
    store_state(value, a, false);
    rv_.publish(::device::channels::settings_channel, doc, true);
}

void rv_source::restart(bool only_if_started) {
    restarts.push_back(only_if_started);
    rv_.trace_event("restart source " + std::to_string(id_));
    // A source never reaches state 3, so for it "started" means state 2. A source that was refused
    // (-1) or stopped (0) ignores a conditional restart.
    if (!only_if_started || state_code_ == 2) {
        stop();
        start();
    }
}

void rv_source::PTP_changed() {
    ++PTP_changes;
    rv_.trace_event("PTP_changed source " + std::to_string(id_));
    if (throw_on_PTP_changed) throw std::runtime_error("source PTP check failed");
}

// --- device ------------------------------------------------------------------------

rv_device::rv_device(std::shared_ptr<cometd::handler> handler, std::shared_ptr<rv_network> network,
                     std::shared_ptr<boost::asio::io_service> loop, std::string configuration_path,
                     std::string device_id, std::string SDP_directory)
    : device_base(std::move(configuration_path), std::move(device_id), handler, std::move(loop), nullptr, network,
                  std::move(SDP_directory)),
      recorder_(std::dynamic_pointer_cast<recording_handler>(handler)),
      net_(std::move(network)) {}

// Accepts any standard network, so net_ keeps its default here. handler is passed to the base as a
// copy because recorder_ still needs it afterwards; the cast gives null for a handler of another
// type.
rv_device::rv_device(std::shared_ptr<cometd::handler> handler, std::shared_ptr<::device::standard_network> network,
                     std::shared_ptr<boost::asio::io_service> loop, std::string configuration_path,
                     std::string device_id, std::string SDP_directory)
    : device_base(std::move(configuration_path), std::move(device_id), handler, std::move(loop), nullptr,
                  std::move(network), std::move(SDP_directory)),
      recorder_(std::dynamic_pointer_cast<recording_handler>(handler)) {}

rv_device::~rv_device() {
    // Sessions go while the device's hooks still exist.
    timer_->stop();
    // Called here and not left to the base destructor, where virtual calls would no longer reach
    // the overrides of this class.
    destroy_data();
}

std::shared_ptr<::device::standard_session_source> rv_device::create_session_source(bool auto_unicast,
                                                                                 std::uint32_t id) {
    // The id granted may differ from the one asked for, so the session must use granted. Zero
    // means that no id was given, and the caller gets null.
    const std::uint32_t granted = get_valid_id(id);
    if (granted == 0) return nullptr;
    auto s = std::make_shared<rv_source>(*this, granted, auto_unicast);
    s->init();
    return s;
}

std::shared_ptr<::device::standard_session_sink> rv_device::create_session_sink(std::uint32_t id) {
    const std::uint32_t granted = get_valid_id(id);
    if (granted == 0) return nullptr;
    return std::make_shared<rv_sink>(*this, granted);
}

bool rv_device::device_specific_write_SDP_to_storage(const std::string& name, const std::string& sdp) const {
    sdp_store[name] = sdp;
    return true;
}

bool rv_device::device_specific_read_SDP_from_storage(const std::string& name, std::string& sdp) const {
    auto it = sdp_store.find(name);
    // sdp is left untouched when the name is unknown.
    if (it == sdp_store.end()) return false;
    sdp = it->second;
    return true;
}

// Puts a sink straight into the table: get_valid_id is not asked, a sink already under this id is
// replaced, and the new one is not started.
std::shared_ptr<rv_sink> rv_device::add_sink(std::uint32_t id) {
    boost::lock_guard lock(mutex_);
    auto s = std::make_shared<rv_sink>(*this, id);
    sinks_[id] = s;
    return s;
}

std::shared_ptr<rv_source> rv_device::add_source(std::uint32_t id) {
    boost::lock_guard lock(mutex_);
    auto s = std::make_shared<rv_source>(*this, id, false);
    sources_[id] = s;
    return s;
}

std::shared_ptr<rv_sink> rv_device::sink(std::uint32_t id) const {
    boost::lock_guard lock(mutex_);
    auto it = sinks_.find(id);
    // Null both for an unknown id and for a session that is not an rv_sink.
    return it == sinks_.end() ? nullptr : std::dynamic_pointer_cast<rv_sink>(it->second);
}

std::shared_ptr<rv_source> rv_device::source(std::uint32_t id) const {
    boost::lock_guard lock(mutex_);
    auto it = sources_.find(id);
    return it == sources_.end() ? nullptr : std::dynamic_pointer_cast<rv_source>(it->second);
}

void rv_device::fill_ios_ins_and_outs(::device::Value& array, ::device::Allocator& a) {
    for (const io_spec& spec : ios) {
        ::device::Value io(rapidjson::kObjectType);
        rapidjson::ValueRef r(io);
        r.AddMemberRef("id", spec.id, a).AddMemberRef("name", spec.name, a);
        for (const char* side : {"ins", "outs"}) {
            rapidjson::ValueRef list = r(side, a);
            list->SetArray();
            // Picks the count by the first letter: "ins" takes spec.ins, "outs" takes spec.outs.
            const unsigned n = side[0] == 'i' ? spec.ins : spec.outs;
            for (unsigned i = 0; i < n; ++i) {
                ::device::Value channel(rapidjson::kObjectType);
                rapidjson::ValueRef c(channel);
                // Numbering starts at 1: i = 0 on the side "ins" gives "ins 1".
                const std::string name = std::string(side) + " " + std::to_string(i + 1);
                c("name", a).SetStringRaw(name.c_str(), rapidjson::SizeType(name.size()), &a, 32);
                c("state", a)("_status", a).get().SetInt(spec.status);
                // RapidJSON moves the value into the array and leaves channel null, so all its
                // members must be set before this line. The same holds for io below.
                list->PushBack(channel, a);
            }
        }
        array.PushBack(io, a);
    }
}

bool rv_device::add_RTPStream(CRTP_stream_info& record, unsigned long& handle) {
    // Runs before anything is counted, so a hook can still change the switches that decide this
    // very call.
    if (add_hook) add_hook();
    ++adds;
    trace_event("add_RTPStream " + std::to_string(record.session_id));
    // adds counts refused attempts as well, so refuse_add_at picks out one attempt by its number,
    // while refuse_adds refuses them all. A refusal uses up no handle number and leaves handle
    // unchanged.
    if (adds == refuse_add_at || refuse_adds) return false;
    handle = next_handle++;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    // Keeps the record's bytes, so a test can look at them after the caller's record is gone.
    streams[handle].assign(bytes, bytes + sizeof record);
    return true;
}

std::vector<unsigned long> rv_device::take_unclaimed_streams() {
    std::vector<unsigned long> out;
    // The swap empties the member, so each stream is handed out once.
    out.swap(unclaimed);
    return out;
}

bool rv_device::remove_RTPStream(unsigned long handle) {
    ++removes;
    trace_event("remove_RTPStream");
    // A refused removal leaves the stream in the map; an unknown handle also answers false.
    if (removes == refuse_remove_at) return false;
    return streams.erase(handle) != 0;
}

bool rv_device::update_RTPStream_name(unsigned long handle, std::string& name) {
    if (!streams.count(handle)) return false;
    renames.push_back(name);
    return true;
}

bool rv_device::get_RTPStream_status(unsigned long handle, CRTP_stream_status& status) {
    ++status_reads;
    if (hook_latency.count() > 0) std::this_thread::sleep_for(hook_latency);
    // Zero switches the throw off.
    if (throw_status_for != 0 && handle == throw_status_for) throw std::runtime_error("driver link broken");
    auto it = status_script.find(handle);
    if (it == status_script.end() || it->second.empty()) return false;
    status = it->second.front();
    // Each read uses up one scripted status, but the last one stays: a script of A, B answers A,
    // B, B and so on. A missing or empty script answers false.
    if (it->second.size() > 1) it->second.pop_front();
    return true;
}

bool rv_device::device_specific_get_PTP_status(::device::CPTPStatus& status) const {
    // The five switches in PTP_answers belong, by index, to: 0 read status, 1 read master, 2 set
    // master, 3 read configuration, 4 set configuration. A false one makes its call fail and
    // leaves the target unchanged.
    if (PTP_answers[0]) status = PTP_status;
    return PTP_answers[0];
}

bool rv_device::device_specific_get_PTP_master_info(::device::CPTPMasterInfo& info) const {
    if (PTP_answers[1]) info = PTP_master;
    return PTP_answers[1];
}

bool rv_device::device_specific_set_PTP_master_info(const ::device::CPTPMasterInfo& info) {
    if (PTP_answers[2]) PTP_master = info;
    return PTP_answers[2];
}

bool rv_device::device_specific_get_PTP_configuration(::device::CPTPConfig& config) const {
    if (PTP_answers[3]) config = PTP_config;
    return PTP_answers[3];
}

bool rv_device::device_specific_set_PTP_configuration(const ::device::CPTPConfig& config) {
    if (!PTP_answers[4]) return false;
    PTP_config = config;
    // The domain is passed on only when a CIGMP item is registered, so tests without one can still
    // set a configuration.
    if (tools::resolver::manager::is_item<CIGMP>(0)) update_IGMP_PTP_domain(config.ui8Domain);
    return true;
}

bool rv_device::device_specific_set_sampling_rate(unsigned r) {
    trace_event("set_rate " + std::to_string(r));
    if (set_rate_throws) throw std::runtime_error("driver gone");
    if (!set_rate_answer) return false;
    // A non-zero reported_rate wins over the request: asked for 96000 with reported_rate at 48000,
    // the device answers true but runs at 48000. A refusal or a throw leaves rate alone.
    rate = reported_rate ? reported_rate : r;
    return true;
}

bool rv_device::device_mutex_held() const {
    // Another thread can take it unless someone (in these tests: the caller) holds it.
    return std::async(std::launch::async, [this] {
               // The caller's own thread cannot ask this: for the owner, try_lock succeeds on a
               // recursive mutex and is undefined on a plain one. A lock gained here is released
               // at once, and get() waits for the answer.
               if (!mutex_.try_lock()) return true;
               mutex_.unlock();
               return false;
           }).get();
}

void rv_device::trace_event(const std::string& event) const {
    if (!record_trace) return;
    std::string line = event;
    // A call made under the device mutex reads, for example, "stop sink 3 *". The test is made
    // before trace_mutex_ is taken, so that lock is held only for the push.
    if (check_mutex && !device_mutex_held()) line += " *";
    std::lock_guard<std::mutex> lock(trace_mutex_);
    trace_.push_back(std::move(line));
}

std::vector<std::string> rv_device::take_trace() {
    std::lock_guard<std::mutex> lock(trace_mutex_);
    // Returns the lines and leaves the trace empty, so the next call shows only what came after.
    return std::exchange(trace_, {});
}

std::string rv_device::ios_text() const {
    boost::lock_guard lock(mutex_);
    return rapidjson::ConstValueRef(ios_).ToString();
}

void rv_device::set_identity(const std::string& serial, const std::string& name) {
    boost::lock_guard lock(mutex_);
    ::device::Allocator& a = state_.GetAllocator();
    if (!state_.IsObject()) state_.SetObject();
    rapidjson::ValueRef identity = rapidjson::ValueRef(state_)("identity", a);
    // Drops any earlier identity as a whole, while the other members of state_ stay.
    identity->SetObject();
    identity.AddMemberRef("serial", serial, a).AddMemberRef("name", name, a);
}

}  // namespace test
