#pragma once
// A plug-in bridge that records what the device does to it (init_start, publish,
// set_state, get_state, store_state) and answers set_state as told. register_as puts its
// creation function into the bridge factory; every bridge made through it is kept in
// created() for the test to inspect.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Ravenna/device/bridge_interface.h"

namespace test {

class recording_bridge : public ::device::bridge_interface {
public:
    struct publication {
        std::string channel;
        std::string text;  // compact JSON
    };

    recording_bridge(::device::bridge_callback& callback, std::string tag);
    ~recording_bridge() override;

    bool init_start() override;
    void publish(const std::string& channel, const std::shared_ptr<const ::device::Document>& document) override;
    // Records "path value-text"; answers set_state_answer.
    bool set_state(const std::string& path, const ::device::Value& value) override;
    // Appends tag to the state's "_bridges" array, so the order of bridges shows.
    void get_state(::device::Value& state, ::device::Allocator& allocator) const override;
    // Appends tag to the saved "_bridges_saved" array.
    void store_state(::device::Value& state, ::device::Allocator& allocator) const override;

    // Event names in order: "init_start", "publish <channel>", "set_state <path>",
    // "get_state", "store_state".
    std::vector<std::string> events() const;
    std::vector<publication> publications() const;
    std::vector<std::string> set_states() const;  // "path value"
    void clear();

    ::device::bridge_callback& callback;
    const std::string tag;
    bool set_state_answer = false;
    // Runs in the destructor (the device releases its bridges at tear-down).
    std::function<void()> on_destroy;

    // The factory entry: name -> a new recording bridge tagged with name.
    static void register_as(const std::string& name);
    // Every bridge made through a registered entry, oldest first (weak: the device owns).
    static std::vector<std::weak_ptr<recording_bridge>>& created();
    static std::shared_ptr<recording_bridge> last_created();

private:
    void note(std::string event) const;

    mutable std::mutex mutex_;
    mutable std::vector<std::string> events_;
    std::vector<publication> publications_;
    std::vector<std::string> set_states_;
};

}  // namespace test
