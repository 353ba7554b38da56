#pragma once
// The device as a resource sees it through bridge_callback: every configuration message is
// recorded as compact JSON; on_configure may act as the device would (throw as a refusal,
// or publish the change back).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Ravenna/device/bridge_interface.h"
#include "Ravenna/device/NMOS/support/fake_host.h"
#include "tools/json.h"

namespace test {
namespace nmos {

struct recording_callback : ::device::bridge_callback {
    fake_host_information host;
    std::vector<std::string> messages;
    std::function<void(const ::device::Value&)> on_configure;

    void bridge_publish(const std::string&, const std::shared_ptr<const ::device::Document>&, bool) override {}
    void bridge_configure(const ::device::Value& message) override {
        messages.push_back(rapidjson::ConstValueRef(message).ToString());
        if (on_configure) on_configure(message);
    }
    bool bridge_configure_if(const ::device::Value& message, const std::function<bool()>& holds) override {
        if (!holds()) return false;
        bridge_configure(message);
        return true;
    }
    std::shared_ptr<zeroconf::client> get_zeroconf() override { return nullptr; }
    const ::device::host_information& get_host_information() const override { return host; }
    void bridge_publish_all(::device::bridge_interface&) override {}
};

}  // namespace nmos
}  // namespace test
