#pragma once
// The test device with the device layer's own sinks (session_sink_base) in place of the
// stand-in ones, the sink settings of the device model set directly, a fixed playout
// delay hook on demand, and the creation of a sink through configuration messages.

#include <memory>
#include <string>
#include <vector>

#include "Ravenna/device/session_sink_base.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "device/fields.h"

namespace test {

class sink_test_device : public rv_device {
public:
    using rv_device::rv_device;

    std::shared_ptr<::device::standard_session_sink> create_session_sink(std::uint32_t id) override {
        return ::device::device_base::create_session_sink(id);
    }
    bool get_fixed_sink_playout_delay(unsigned& delay) override {
        if (fixed_playout_delay == 0) return false;
        delay = fixed_playout_delay;
        return true;
    }
    bool is_RTCP_enabled() override { return RTCP_enabled; }

    void set_sink_options(bool safety_auto, std::int32_t safety_at_1FS, bool SSM) {
        boost::lock_guard lock(mutex_);
        sinks_safety_playout_delay_auto_ = safety_auto;
        sinks_safety_playout_delay_at_1FS_ = safety_at_1FS;
        sinks_SSM_ = SSM;
    }

    std::shared_ptr<::device::session_sink_base> real_sink(std::uint32_t id) const {
        boost::lock_guard lock(mutex_);
        auto it = sinks_.find(id);
        return it == sinks_.end() ? nullptr : std::dynamic_pointer_cast<::device::session_sink_base>(it->second);
    }

    // Creates sink `id` on io "io0" with the map (none when empty) and the delay, then gives
    // it the SDP text as its manual source, which resolves and starts it at once.
    std::shared_ptr<::device::session_sink_base> create_sink(std::uint32_t id, const std::string& sdp,
                                                               const std::vector<int>& map, unsigned delay = 0,
                                                               bool ignore_refclk_GMID = false) {
        std::string map_text;
        for (int m : map) map_text += (map_text.empty() ? "" : ",") + std::to_string(m);
        configure_text("{\"path\":\"$.sessions.sinks[?(@.id==0)][0]\",\"value\":{\"fixed_id\":" + std::to_string(id) +
                       ",\"name\":\"rx" + std::to_string(id) + "\",\"io\":\"io0\",\"delay\":" + std::to_string(delay) +
                       (map.empty() ? std::string() : ",\"map\":[" + map_text + "]") + "}}");
        ::device::Document message(-1);
        message.SetObject();
        auto& a = message.GetAllocator();
        rapidjson::ValueRef root(message);
        root.AddMemberRef(::device::fields::path, "$.sessions.sinks[?(@.id==" + std::to_string(id) + ")][0]", a);
        rapidjson::ValueRef value = root(::device::fields::value, a);
        value->SetObject();
        value.AddMemberRef(::device::fields::source, "manual://", a).AddMemberRef(::device::fields::manual_SDP, sdp, a);
        rapidjson::ValueRef stream = value(::device::fields::streams, a)(0, a);
        stream->SetObject();
        stream.AddMemberRef(::device::fields::ignore_refclk_GMID, ignore_refclk_GMID, a);
        {
            boost::lock_guard lock(mutex_);
            configure(message);
        }
        return real_sink(id);
    }

    void configure_text(const std::string& text) {
        ::device::Document message(-1);
        message.Parse(text.c_str());
        boost::lock_guard lock(mutex_);
        configure(message);
    }

    unsigned fixed_playout_delay = 0;
    bool RTCP_enabled = false;
};

}  // namespace test
