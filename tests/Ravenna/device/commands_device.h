#pragma once
// The device-layer test device with its command, rename, rate and save hooks recorded
// (nothing is really shut down, rebooted or saved) and an identity name in its model.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Ravenna/device/support/rv_test_device.h"

namespace test {

class commands_device : public rv_device {
public:
    using rv_device::rv_device;

    void command_shutdown() override { note("shutdown"); }
    void command_reboot() override { note("reboot"); }
    void command_reboot_rescue() override { note("reboot_rescue"); }
    void command_restart_app() override { note("restart"); }
    void update_ios_ins_name(const std::string& io, unsigned index, const std::string& name) override {
        note("ins " + io + " " + std::to_string(index) + " " + name);
    }
    void update_ios_outs_name(const std::string& io, unsigned index, const std::string& name) override {
        note("outs " + io + " " + std::to_string(index) + " " + name);
    }
    bool configure_sample_rate(unsigned rate) override {
        note("rate " + std::to_string(rate));
        return rv_device::configure_sample_rate(rate);
    }
    bool save_configuration(const std::string& path) const override {
        note("save " + path);
        return save_answer;
    }

    // "identity": {"name": name} with room for capacity characters.
    void set_identity_name(const std::string& name, unsigned capacity = 64) {
        boost::lock_guard lock(mutex_);
        auto& a = state_.GetAllocator();
        rapidjson::ValueRef{state_}("identity", a)("name", a).SetStringRaw(
            name.c_str(), rapidjson::SizeType(name.size()), &a, capacity);
    }
    std::string identity() const { return identity_name_text(); }

    // The hooks called since the last take, in order.
    std::vector<std::string> take_hooks() {
        std::lock_guard<std::mutex> lock(hooks_mutex_);
        return std::exchange(hooks_, {});
    }

    bool save_answer = true;
    // Told of every hook call as well (set before the device is shared with other threads).
    std::function<void(const std::string&)> on_hook;

private:
    std::string identity_name_text() const {
        boost::lock_guard lock(mutex_);
        auto identity = state_.FindMember("identity");
        if (identity == state_.MemberEnd()) return std::string();
        return rapidjson::ConstValueRef(identity->value)["name"].get().GetString();
    }
    void note(std::string hook) const {
        if (on_hook) on_hook(hook);
        std::lock_guard<std::mutex> lock(hooks_mutex_);
        hooks_.push_back(std::move(hook));
    }

    mutable std::mutex hooks_mutex_;
    mutable std::vector<std::string> hooks_;
};

}  // namespace test
