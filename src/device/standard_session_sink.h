#pragma once
// A stream the device receives: what the device core needs of every sink (its id, state,
// configuration and model object). The sink framework and the device layer fill it in.
//
// Lock: the device mutex guards every field; the device holds it when it calls configure,
// store_state and stop.

#include <cstdint>
#include <string>

#include "device/json_types.h"

namespace device {

class standard_device;

class standard_session_sink {
public:
    explicit standard_session_sink(standard_device& device) : device_(device) {}
    virtual ~standard_session_sink() = default;
    standard_session_sink(const standard_session_sink&) = delete;
    standard_session_sink& operator=(const standard_session_sink&) = delete;

    virtual void start() = 0;
    virtual void stop() {}
    // Applies {"path", "value"}: the creation form ("$.sessions.sinks"), this sink's own
    // path, or the empty message {"path": "", "value": {}}. May throw.
    virtual void configure(const Value& message) = 0;
    virtual void publish_state() = 0;
    // Appends this sink's members to object.
    virtual void store_state(Value& object, Allocator& allocator, bool for_save) const = 0;
    virtual bool dont_save() const { return false; }

    std::uint32_t session_id() const { return id_; }
    std::int32_t session_state() const { return state_code_; }
    const std::string& session_name() const { return name_; }

protected:
    standard_device& device_;
    std::uint32_t id_ = 0;  // set by the derived sink's constructor
    std::int32_t state_code_ = 0;
    std::string name_;
};

}  // namespace device
