/*
 * Turns the calls a device makes on a test bridge into text and keeps them in lists under one
 * mutex, so a test can read copies while the device goes on calling. JSON becomes text on arrival,
 * so later changes to a document do not alter what was recorded. Bridges made by the factory also
 * enter a process-wide list of weak pointers, which does not keep them alive.
 */
#include "Ravenna/device/support/recording_bridge.h"

#include "tools/json.h"

namespace test {

recording_bridge::recording_bridge(::device::bridge_callback& cb, std::string t) : callback(cb), tag(std::move(t)) {}

recording_bridge::~recording_bridge() {
    // Runs before the members are destroyed, so the hook can still read the records.
    if (on_destroy) on_destroy();
}

void recording_bridge::note(std::string event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
}

bool recording_bridge::init_start() {
    note("init_start");
    return true;
}

void recording_bridge::publish(const std::string& channel, const std::shared_ptr<const ::device::Document>& document) {
    std::string text = rapidjson::ConstValueRef(*document).ToString();
    std::lock_guard<std::mutex> lock(mutex_);
    // Pushes directly because note() would lock the same non-recursive mutex again. One lock
    // covers both lists, so a reader never sees the event without its publication once both calls
    // are done.
    events_.push_back("publish " + channel);
    publications_.push_back({channel, std::move(text)});
}

bool recording_bridge::set_state(const std::string& path, const ::device::Value& value) {
    std::string text = rapidjson::ConstValueRef(value).ToString();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("set_state " + path);
    set_states_.push_back(path + " " + text);
    return set_state_answer;
}

void recording_bridge::get_state(::device::Value& state, ::device::Allocator& allocator) const {
    note("get_state");
    rapidjson::ValueRef list = rapidjson::ValueRef{state}("_bridges", allocator);
    // The first bridge creates the array and later ones append to it.
    if (!list->IsArray()) list->SetArray();
    list->PushBack(rapidjson::FixedString(tag, allocator), allocator);
}

void recording_bridge::store_state(::device::Value& state, ::device::Allocator& allocator) const {
    note("store_state");
    rapidjson::ValueRef list = rapidjson::ValueRef{state}("_bridges_saved", allocator);
    if (!list->IsArray()) list->SetArray();
    list->PushBack(rapidjson::FixedString(tag, allocator), allocator);
}

std::vector<std::string> recording_bridge::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<recording_bridge::publication> recording_bridge::publications() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return publications_;
}

std::vector<std::string> recording_bridge::set_states() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_states_;
}

void recording_bridge::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    publications_.clear();
    set_states_.clear();
}

void recording_bridge::register_as(const std::string& name) {
    ::device::bridge_interface_factory::register_creation_function(
        name, [name](::device::bridge_callback& cb) -> std::shared_ptr<::device::bridge_interface> {
            auto bridge = std::make_shared<recording_bridge>(cb, name);
            created().push_back(bridge);
            return bridge;
        });
}

std::vector<std::weak_ptr<recording_bridge>>& recording_bridge::created() {
    // clear() leaves this list alone, so bridges from earlier tests stay in it as expired entries.
    static std::vector<std::weak_ptr<recording_bridge>> list;
    return list;
}

std::shared_ptr<recording_bridge> recording_bridge::last_created() {
    // Null when none was made or the newest is already destroyed.
    return created().empty() ? nullptr : created().back().lock();
}

}  // namespace test
