#pragma once
// What senders and receivers share when they take a PATCH of their staged parameters: the
// checks of the body's shape (the IS-05 v1.0 staged schema: member names and types, ids,
// addresses, the activation object), the activation it asks for, and IS-05's TAI clock.
//
// A PATCH is checked whole before anything of it is staged: each check gives false and a
// reason a controller can show, and the caller then answers 400 with nothing changed.

#include <cstdint>
#include <string>

#include "Ravenna/device/NMOS/NMOSBaseResource.h"
#include "Ravenna/device/NMOS/NMOSTime.h"
#include "tools/json.h"

namespace device {
namespace NMOS {

// TAI - UTC since 2017-01-01 (IS-05 times are TAI; the system clock is UTC).
constexpr std::int64_t tai_utc_offset_seconds = 37;
// The furthest a scheduled activation may lie ahead.
constexpr std::int64_t max_schedule_ahead_seconds = 10LL * 366 * 24 * 3600;

// The system clock as IS-05 time (TAI).
Timestamp tai_now();

// Strict "<seconds>:<nanoseconds>": digits only, nanoseconds below 10^9, seconds within
// 63 bits. False for anything else (never throws).
bool ParseTaiTime(const std::string& text, Timestamp& out);

// The activation a PATCH asks for.
struct ActivationRequest {
    enum Mode {
        Absent,     // no "activation" member: activated at once, as before IS-05 scheduling
        Cancel,     // "mode": null: a pending activation is cancelled, nothing activated
        Immediate,  // "activate_immediate"
        Absolute,   // "activate_scheduled_absolute", at requested (TAI)
        Relative,   // "activate_scheduled_relative", requested after receipt
    };
    Mode mode = Absent;
    Timestamp requested;

    bool Scheduled() const { return mode == Absolute || mode == Relative; }
    // The mode's IS-05 text; empty for Absent and Cancel.
    const char* ModeText() const;
    // Nanoseconds from now (UTC now_utc) until a scheduled activation is due; 0 when due.
    std::int64_t DelayNanoseconds(const Timestamp& now_utc) const;
};

// Takes an accepted PATCH's activation into the staged mode, requested time and pending
// flag. True when the PATCH activates now; false when it is answered at once with the
// staged document: a cancellation, a scheduled activation, or a change while one is pending.
bool StageActivation(const ActivationRequest& activation, std::string& mode, Timestamp& requested_time,
                     bool& pending);

// A PATCH staged by a sender or receiver (their StagePatch), Message being what the device
// must be sent when it activates now.
template <class Message>
struct StagedPatchOf {
    bool answered = false;  // response holds the answer to result
    ConnectionResponse result = ConnectionSuccess;
    std::string why;  // a refusal's reason
    ActivationRequest activation;
    Message message;
};

namespace Check {

// "activation" of a PATCH (present): the activation schema, plus: an immediate mode takes
// no requested time, a scheduled one needs it, a null mode takes none; a scheduled time
// no further ahead than max_schedule_ahead_seconds.
bool Activation(const rapidjson::PoolValue& value, ActivationRequest& out, std::string& why);

// Lower-case UUID text as the IS-04/IS-05 schemas write ids.
bool IsUuid(const rapidjson::PoolValue& value);
// A dotted-quad IPv4 address text.
bool IsIPv4(const std::string& text);
// Every member of object is named in names (nullptr-terminated); else why names it.
bool OnlyMembers(const rapidjson::PoolValue& object, const char* const* names, const char* where, std::string& why);

}  // namespace Check
}  // namespace NMOS
}  // namespace device
