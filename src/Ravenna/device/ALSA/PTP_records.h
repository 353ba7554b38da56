#pragma once
// PTP records that travel between the daemon and the kernel audio driver byte for byte
// (host byte order, no padding).

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// Answer to "get PTP configuration", data of "set PTP configuration".
struct TPTPConfig {
    std::uint8_t ui8Domain;
    std::uint8_t ui8DSCP;
};

// Answer to "get PTP status". The driver reports state 0, 1 or 2.
struct TPTPStatus {
    std::int32_t i32PTPState;
    std::uint64_t ui64GMID;  // unaligned on the wire: read it through this packed record
    std::int32_t i32Jitter;
};

#pragma pack(pop)

static_assert(sizeof(TPTPConfig) == 2, "driver PTP configuration is 2 bytes");
static_assert(sizeof(TPTPStatus) == 16, "driver PTP status is 16 bytes");
static_assert(offsetof(TPTPStatus, ui64GMID) == 4 && offsetof(TPTPStatus, i32Jitter) == 12,
              "driver PTP status layout");
