#pragma once
// The test device of the device layer making the layer's own sources (session_source_base)
// instead of the stand-in ones. Shared by the source tests.

#include <cstdint>
#include <memory>

#include "Ravenna/device/session_source_base.h"
#include "Ravenna/device/support/rv_test_device.h"

namespace test {

class source_device : public rv_device {
public:
    using rv_device::rv_device;

    std::shared_ptr<::device::standard_session_source> create_session_source(bool auto_unicast,
                                                                          std::uint32_t id) override {
        return ::device::device_base::create_session_source(auto_unicast, id);
    }
    // Created and entered in the source table, as a creation message does.
    std::shared_ptr<::device::session_source_base> new_source(std::uint32_t id) {
        boost::lock_guard lock(mutex_);
        auto s = std::dynamic_pointer_cast<::device::session_source_base>(create_session_source(false, id));
        if (s) sources_[s->session_id()] = s;
        return s;
    }
    // A top-level "ttl" member of the device's state object.
    void set_state_ttl(int ttl) {
        boost::lock_guard lock(mutex_);
        rapidjson::ValueRef{state_}("ttl", state_.GetAllocator()).get().SetInt(ttl);
    }
};

}  // namespace test
