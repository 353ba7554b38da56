#pragma once
// A stream the device sends: what the device core needs of every source (its id, name,
// state, SDP, configuration and model object). The source framework and the device layer
// fill it in.
//
// Lock: the device mutex guards every field; the device holds it when it calls configure,
// store_state and stop, and releases it before publish_sdp.

#include <cstdint>
#include <string>

#include "device/json_types.h"

namespace device {

class standard_device;

class standard_session_source {
public:
    standard_session_source(standard_device& device, bool auto_unicast)
        : device_(device), auto_unicast_(auto_unicast) {}
    virtual ~standard_session_source() = default;
    standard_session_source(const standard_session_source&) = delete;
    standard_session_source& operator=(const standard_session_source&) = delete;

    virtual void init() {}
    virtual void start() {}
    virtual void stop() {}
    // Applies {"path", "value"}: the creation form ("$.sessions.sources"), this source's
    // own path, or the empty message {"path": "", "value": {}}. May throw.
    virtual void configure(const Value& message) = 0;
    // Appends this source's members to object.
    virtual void store_state(Value& object, Allocator& allocator, bool for_save) const = 0;
    // The SDP text of one interface port.
    virtual std::string get_sdp(unsigned port, bool for_rtsp) const = 0;
    // Announces the current SDP again to whoever listens.
    virtual void publish_sdp() const {}
    virtual void publish_state() const = 0;

    std::uint32_t session_id() const { return id_; }
    std::int32_t session_state() const { return state_code_; }
    const std::string& session_name() const { return name_; }

protected:
    standard_device& device_;
    std::uint32_t id_ = 0;  // set by the derived source's constructor
    std::int32_t state_code_ = 0;
    std::string name_;
    bool auto_unicast_;
};

}  // namespace device
