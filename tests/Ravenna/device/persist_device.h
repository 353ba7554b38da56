#pragma once
// The test device of the configuration-file tests: the device layer's own sinks, sources
// and SDP store, the layer's network, and a record of what a load does in which order.
// Files go to a fresh directory of each test under the build directory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/support/rv_test_device.h"

namespace test {

class persist_device : public rv_device {
public:
    using rv_device::rv_device;

    std::shared_ptr<::device::standard_session_source> create_session_source(bool auto_unicast,
                                                                          std::uint32_t id) override {
        event("create source " + std::to_string(id));
        return ::device::device_base::create_session_source(auto_unicast, id);
    }
    std::shared_ptr<::device::standard_session_sink> create_session_sink(std::uint32_t id) override {
        event("create sink");
        return ::device::device_base::create_session_sink(id);
    }
    bool device_specific_write_SDP_to_storage(const std::string& name, const std::string& sdp) const override {
        return ::device::device_base::device_specific_write_SDP_to_storage(name, sdp);
    }
    bool device_specific_read_SDP_from_storage(const std::string& name, std::string& sdp) const override {
        return ::device::device_base::device_specific_read_SDP_from_storage(name, sdp);
    }
    void configure(const ::device::Value& message) override {
        event("configure " + std::string(rapidjson::ConstValueRef(message)["path"].get().GetString()));
        ::device::device_base::configure(message);
    }
    bool device_specific_load_configuration(const ::device::Document& document) override {
        event(std::string("hook ") + (document.IsObject() ? "object" : document.IsArray() ? "array" : "other"));
        if (throw_in_hook) throw std::runtime_error("hook refuses");
        return true;
    }
    bool device_specific_save_configuration(::device::Value& value, ::device::Allocator& allocator,
                                            bool for_state) const override {
        if (for_state) return true;
        if (!save_answer) return false;
        if (!extra.empty()) rapidjson::ValueRef(value).AddMemberRef("extra", extra, allocator);
        return true;
    }
    bool device_specific_set_sampling_rate(unsigned r) override {
        event("rate " + std::to_string(r));
        return rv_device::device_specific_set_sampling_rate(r);
    }

    // Straight into the source table under that id.
    std::shared_ptr<::device::standard_session_source> new_source(std::uint32_t id) {
        boost::lock_guard lock(mutex_);
        auto s = ::device::device_base::create_session_source(false, id);
        if (s) sources_[s->session_id()] = s;
        return s;
    }
    void configure_text(const std::string& text) {
        ::device::Document message(-1);
        message.Parse(text.c_str());
        boost::lock_guard lock(mutex_);
        configure(message);
    }
    // The retry timer's period; set before the first failed save.
    void set_save_retry_period(std::chrono::milliseconds period) { save_retry_period_ = period; }
    std::vector<std::string> take_events() {
        boost::lock_guard lock(mutex_);
        return std::exchange(events, {});
    }
    void event(const std::string& e) {
        boost::lock_guard lock(mutex_);
        if (record) events.push_back(e);
    }

    bool throw_in_hook = false;
    bool save_answer = true;
    bool record = true;
    std::string extra;  // saved as "extra" when not empty
    std::vector<std::string> events;
};

// A fresh, empty directory for the running test under the build directory.
inline std::filesystem::path test_directory() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    const std::filesystem::path dir = std::filesystem::path(PERSIST_TMP_ROOT) / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    return dir;
}

}  // namespace test
