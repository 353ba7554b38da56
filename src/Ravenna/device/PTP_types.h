#pragma once
// The PTP records the device exchanges with its driver hooks: plain values, zero when
// built, copied whole.

#include <cstdint>

namespace device {

// PTP domain and the DSCP of the PTP packets.
struct CPTPConfig {
    std::uint8_t ui8Domain = 0;
    std::uint8_t ui8DSCP = 0;
};

// Master settings of the device's own PTP clock.
struct CPTPMasterInfo {
    std::uint8_t ui8Manual = 0;  // used as bool
    std::uint8_t ui8Prio1 = 0;
    std::uint8_t ui8Class = 0;
    std::uint8_t ui8Accuracy = 0;
    std::uint8_t ui8Prio2 = 0;
    std::uint64_t ui64GMID = 0;
    std::uint8_t ui8SlaveOnly = 0;  // used as bool
    std::int8_t i8DelayMechanism = 0;
    std::int8_t i8Announce = 0;
    std::int8_t i8Sync = 0;
};

// What the device's PTP follows, as the driver reports it; ports 0 and 1.
struct CPTPStatus {
    std::uint64_t ui64GMID = 0;
    std::int32_t i32LockStatus = 0;
    std::int32_t i32Jitter = 0;
    std::int32_t i32State[2] = {0, 0};
    std::uint64_t ui64PortGMID[2] = {0, 0};
};

}  // namespace device
