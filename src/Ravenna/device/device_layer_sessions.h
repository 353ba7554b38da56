#pragma once
// What the device layer asks of its own sinks and sources beyond the framework: restarts,
// the re-check after a PTP change and, for sinks, the status poll of the device timer.
// The device layer's session classes implement these; sessions of another kind in the
// tables are left alone by the device's bulk operations.
//
// Lock: the device calls every operation with the device mutex held.

#include <cstdint>

#include "device/standard_device.h"
#include "device/standard_session_sink.h"
#include "device/standard_session_source.h"

namespace device {

class device_layer_sink : public standard_session_sink {
public:
    using standard_session_sink::standard_session_sink;

    // When only_if_receiving is false or the sink receives: stop, then start.
    virtual void restart(bool only_if_receiving) = 0;
    virtual void PTP_changed() = 0;
    // One tick of the device timer: reads the stream status from the driver.
    virtual void RTPStream_status_update() = 0;
};

class device_layer_source : public standard_session_source {
public:
    using standard_session_source::standard_session_source;

    // When only_if_started is false or the source is started: stop, then start.
    virtual void restart(bool only_if_started) = 0;
    virtual void PTP_changed() = 0;
};

}  // namespace device
