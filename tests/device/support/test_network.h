#pragma once
// A network whose PTP facts are set by the test; it counts its configuration messages.

#include <atomic>
#include <string>
#include <vector>

#include "device/standard_network.h"

namespace test {

class test_network : public ::device::standard_network {
public:
    void init(std::weak_ptr<::device::device>) override {}
    void configure(const ::device::Value& message) override {
        boost::lock_guard lock(mutex_);
        ++configures;
        paths.push_back(rapidjson::ConstValueRef(message)["path"].ToString());
        if (!clock_domain_after_configure.empty()) clock_domain = clock_domain_after_configure;
    }
    void store_state(::device::Value& state, ::device::Allocator& allocator, bool) const override {
        rapidjson::ValueRef{state}("network", allocator)("PTP", allocator)("domain", allocator).get().SetUint(domain);
    }
    std::string PTP_clock_domain() const override {
        boost::lock_guard lock(mutex_);
        return clock_domain;
    }
    std::uint8_t PTP_domain() const override { return domain; }
    std::uint64_t PTP_GMID() const override { return gmid; }
    std::uint8_t stream_qos() const override { return 46; }

    std::string clock_domain = "PTPv2 0";
    std::string clock_domain_after_configure;  // when set, configure switches to it
    std::uint8_t domain = 0;
    std::uint64_t gmid = 0;
    int configures = 0;
    std::vector<std::string> paths;  // JSON texts of the "path" of each configure
};

}  // namespace test
