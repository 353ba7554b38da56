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

// Field by field: the records have padding, so their bytes are not compared.
inline bool operator==(const CPTPConfig& a, const CPTPConfig& b) {
    return a.ui8Domain == b.ui8Domain && a.ui8DSCP == b.ui8DSCP;
}
inline bool operator!=(const CPTPConfig& a, const CPTPConfig& b) { return !(a == b); }

inline bool operator==(const CPTPMasterInfo& a, const CPTPMasterInfo& b) {
    return a.ui8Manual == b.ui8Manual && a.ui8Prio1 == b.ui8Prio1 && a.ui8Class == b.ui8Class &&
           a.ui8Accuracy == b.ui8Accuracy && a.ui8Prio2 == b.ui8Prio2 && a.ui64GMID == b.ui64GMID &&
           a.ui8SlaveOnly == b.ui8SlaveOnly && a.i8DelayMechanism == b.i8DelayMechanism &&
           a.i8Announce == b.i8Announce && a.i8Sync == b.i8Sync;
}
inline bool operator!=(const CPTPMasterInfo& a, const CPTPMasterInfo& b) { return !(a == b); }

inline bool operator==(const CPTPStatus& a, const CPTPStatus& b) {
    return a.ui64GMID == b.ui64GMID && a.i32LockStatus == b.i32LockStatus && a.i32Jitter == b.i32Jitter &&
           a.i32State[0] == b.i32State[0] && a.i32State[1] == b.i32State[1] &&
           a.ui64PortGMID[0] == b.ui64PortGMID[0] && a.ui64PortGMID[1] == b.ui64PortGMID[1];
}
inline bool operator!=(const CPTPStatus& a, const CPTPStatus& b) { return !(a == b); }

}  // namespace device
