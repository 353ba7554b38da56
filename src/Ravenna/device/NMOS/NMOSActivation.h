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

// The furthest a scheduled activation may lie ahead.
constexpr std::int64_t max_schedule_ahead_seconds = 10LL * 366 * 24 * 3600;

// Strict "<seconds>:<nanoseconds>": digits only, nanoseconds below 10^9, seconds within
// 63 bits. False for anything else (never throws).
bool ParseTaiTime(const std::string& text, Timestamp& out);

// The activation a PATCH asks for.
struct ActivationRequest {
    enum Mode {
        Absent,     // no "activation" member: staged only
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
    // The TAI time a scheduled activation falls due, received at now_tai: a relative one
    // after its requested time, an absolute one at it (one in the past is due at once).
    Timestamp DueTai(const Timestamp& now_tai) const;
};

// The staged activation of a sender or receiver: mode, requested time and, while pending,
// the absolute TAI time it falls due. requested_set tells a relative "0:0" from none.
struct StagedActivation {
    std::string mode;
    Timestamp requested_time;
    bool requested_set = false;
    Timestamp activation_time;
};

// Takes an accepted PATCH's activation into staged and the pending flag (a PATCH that is
// not a cancellation never reaches here while one is pending: the resource is locked).
// True when the PATCH activates now; false when it is answered at once with the staged
// document: staged only, a cancellation or a scheduled activation.
bool StageActivation(const ActivationRequest& activation, StagedActivation& staged, bool& pending);

// True when a PATCH asking for activation must be refused as locked: one is pending and it
// is no cancellation.
inline bool LockedByPending(const ActivationRequest& activation, bool pending) {
    return pending && activation.mode != ActivationRequest::Cancel;
}

// The "activation" object of a parameter document: mode, requested_time, activation_time,
// or with time_first activation_time before the others.
void ActivationDocument(const StagedActivation& activation, rapidjson::PoolValue& object,
                        rapidjson::PoolAllocator& allocator, bool time_first = false);

// A session's state code before the device published one.
constexpr int no_state_code = -0x7FFFFFFF;

// Why the device could not carry out a change, from the state code it published for the
// session (sink: a sink's code, else a source's).
std::string StateCodeReason(int code, bool sink);
// Whether that code is the request's fault (a constraint it broke): 400, else 500.
bool StateCodeIsConstraint(int code, bool sink);

// A PATCH staged by a sender or receiver (their StagePatch), Message being what the device
// must be sent when it activates now.
template <class Message>
struct StagedPatchOf {
    bool answered = false;  // response holds the answer to result
    bool changed = false;   // the staged side changed (an accepted PATCH)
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
// Four decimal octets 0-255 without leading zeros.
bool IsIPv4(const std::string& text);
// Every member of object is named in names (nullptr-terminated); else why names it.
bool OnlyMembers(const rapidjson::PoolValue& object, const char* const* names, const char* where, std::string& why);

}  // namespace Check
}  // namespace NMOS
}  // namespace device
