/*
 * Records what the sink framework asks of a sink, while the framework itself does the configuring.
 * A test adds a sink, sends it JSON through configure_sink, and then looks at the counters, the
 * published codes or the stored state. Lookups in the sink table hold the device mutex.
 */
#include "device/support/sink_device.h"

#include <thread>

#include <stdexcept>

namespace test {

framework_sink::framework_sink(::device::standard_device& device, std::uint32_t id) : standard_session_sink(device) {
    id_ = id;
}

void framework_sink::start() {
    ++starts;
    started_on = std::this_thread::get_id();
    state_code_ = start_state;
    // The refusal code replaces start_state before description_refused() runs. An empty
    // refused_name refuses nothing, not even a description whose own name is empty.
    if (sdp_ && !refused_name.empty() && sdp_->name == refused_name) {
        state_code_ = -19;
        description_refused();
    }
}

void framework_sink::publish_state() { published_codes.push_back(state_code_); }

sink_device::sink_device(unsigned ports) { port_count_ = ports; }

std::shared_ptr<::device::standard_session_sink> sink_device::create_session_sink(std::uint32_t id) {
    // The sink carries the granted id, not the requested one; a grant of 0 yields no sink.
    std::uint32_t granted = get_valid_id(id);
    if (granted == 0) return nullptr;
    return std::make_shared<framework_sink>(*this, granted);
}

bool sink_device::device_specific_read_SDP_from_storage(const std::string& name, std::string& sdp) const {
    // Noted before the check, so refused names show up too: "a/b" is refused, while "a..b" goes on
    // to the base store.
    store_reads.push_back(name);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
    return test_device::device_specific_read_SDP_from_storage(name, sdp);
}

std::shared_ptr<framework_sink> sink_device::add_framework_sink(std::uint32_t id) {
    boost::lock_guard lock(mutex_);
    auto s = std::make_shared<framework_sink>(*this, id);
    // Replaces a sink already held under this id; get_valid_id is not consulted.
    sinks_[id] = s;
    return s;
}

std::shared_ptr<framework_sink> sink_device::fsink(std::uint32_t id) const {
    boost::lock_guard lock(mutex_);
    auto it = sinks_.find(id);
    return it == sinks_.end() ? nullptr : std::dynamic_pointer_cast<framework_sink>(it->second);
}

std::string sink_device::sink_state_text(std::uint32_t id) const {
    boost::lock_guard lock(mutex_);
    auto it = sinks_.find(id);
    if (it == sinks_.end()) return "";
    ::device::Document doc(-1);
    doc.SetObject();
    it->second->store_state(doc, doc.GetAllocator(), false);
    return rapidjson::ConstValueRef(doc).ToString();
}

void sink_device::configure_sink(std::uint32_t id, const std::string& json) {
    ::device::Document doc(-1);
    // Parsing comes before the lock and the lookup, so a malformed message throws without reaching
    // any sink.
    doc.Parse(json);
    if (doc.HasParseError()) throw std::invalid_argument("bad test message: " + json);
    boost::lock_guard lock(mutex_);
    auto it = sinks_.find(id);
    if (it == sinks_.end()) throw std::invalid_argument("no sink " + std::to_string(id));
    it->second->configure(doc);
}

}  // namespace test
