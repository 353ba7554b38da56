/*
 * Turns the JSON "activation" object of a PATCH into a checked ActivationRequest, takes that into
 * a StagedActivation, and writes the staged record back out as JSON. Check::Activation comes
 * first, since StageActivation checks nothing itself; ActivationDocument then renders whatever was
 * staged. Both the check and the staging work out the due time through DueTai, each from its own
 * reading of the TAI clock. Apart from these, the code words the device's state codes as reasons
 * and offers small shape checks for ids, addresses and member names. The functions keep no state
 * between calls beyond constant tables, and a refused value leaves the caller's output as it was.
 */
#include "Ravenna/device/NMOS/NMOSActivation.h"

#include <cstring>

#include "Ravenna/device/device_helpers.h"
#include "device/value_checks.h"

namespace device {
namespace NMOS {

namespace {

constexpr std::int64_t nanoseconds_per_second = 1000000000;

// Unsigned decimal digits only, at most max.
bool read_digits(const std::string& text, std::int64_t max, std::int64_t& out) {
    // Without this test an empty part, as in ":5" or "5:", would read as 0.
    if (text.empty()) return false;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        // Tests before multiplying, so v never passes max and cannot overflow. With max 15 and v
        // 1, digit 5 passes, as (15 - 5) / 10 is 1, and digit 6 fails, as (15 - 6) / 10 is 0.
        // Leading zeros pass, however many there are.
        if (v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

// Takes the length explicitly, so a NUL inside the JSON string stays in the text and cannot make a
// longer value compare equal to a known word. The value must already be known to be a string.
std::string text_of(const rapidjson::PoolValue& v) { return std::string(v.GetString(), v.GetStringLength()); }

}  // namespace

bool ParseTaiTime(const std::string& text, Timestamp& out) {
    // Splits at the first colon; a second one lands in the nanoseconds part and fails there as a
    // non-digit.
    const auto colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::int64_t seconds = 0, nanoseconds = 0;
    // Half the 64-bit range, so that the sum of two such second counts still fits.
    if (!read_digits(text.substr(0, colon), INT64_MAX / 2, seconds)) return false;
    // The part after the colon is a count, not a decimal fraction: "5:25" is 5 s and 25 ns.
    if (!read_digits(text.substr(colon + 1), nanoseconds_per_second - 1, nanoseconds)) return false;
    // Written only once both parts have been read, so out is unchanged on failure.
    out.seconds = seconds;
    out.nanoseconds = nanoseconds;
    return true;
}

const char* ActivationRequest::ModeText() const {
    switch (mode) {
        case Immediate: return "activate_immediate";
        case Absolute: return "activate_scheduled_absolute";
        case Relative: return "activate_scheduled_relative";
        default: return "";
    }
}

// Received at 100:0, a relative 5:0 falls due at 105:0, an absolute 105:0 at 105:0, and an
// absolute 90:0 at 100:0. The result is therefore not before now_tai for a request that
// ParseTaiTime filled.
Timestamp ActivationRequest::DueTai(const Timestamp& now_tai) const {
    if (mode == Relative) return add(now_tai, requested);
    if (mode == Absolute) return nanoseconds_between(now_tai, requested) > 0 ? requested : now_tai;
    return now_tai;
}

bool StageActivation(const ActivationRequest& activation, StagedActivation& staged, bool& pending) {
    switch (activation.mode) {
        case ActivationRequest::Cancel:
            pending = false;
            // Resets the whole record, so the document shows null for all three members
            // afterwards.
            staged = StagedActivation();
            return false;
        case ActivationRequest::Absolute:
        case ActivationRequest::Relative:
            pending = true;
            staged.mode = activation.ModeText();
            staged.requested_time = activation.requested;
            staged.requested_set = true;
            // The clock is read here, so a relative delay counts from staging and not from the
            // earlier check. An absolute time already past still becomes pending, due at this
            // reading.
            staged.activation_time = activation.DueTai(tai_now());
            return false;
        case ActivationRequest::Immediate:
            pending = false;
            staged.mode = activation.ModeText();
            staged.requested_time = Timestamp();
            staged.requested_set = false;
            return true;
        // Staged parameters without an activation: neither the record nor the pending flag is
        // touched.
        case ActivationRequest::Absent:
            break;
    }
    return false;
}

void ActivationDocument(const StagedActivation& activation, rapidjson::PoolValue& object,
                        rapidjson::PoolAllocator& a, bool time_first) {
    object.SetObject();
    // These start as JSON null, and one that is not filled below is still added, so the object has
    // all three members whatever is staged.
    rapidjson::PoolValue mode, requested, at;
    if (!activation.mode.empty()) mode.SetString(activation.mode.c_str(), rapidjson::SizeType(activation.mode.size()), a);
    if (activation.requested_set) {
        const std::string text = to_string(activation.requested_time);
        // The allocator makes the value copy the characters; text is gone at the end of this
        // block.
        requested.SetString(text.c_str(), rapidjson::SizeType(text.size()), a);
    }
    // A zero timestamp stands for no due time here, whereas requested_time has its own flag
    // because zero is a valid request.
    if (activation.activation_time != Timestamp()) {
        const std::string text = to_string(activation.activation_time);
        at.SetString(text.c_str(), rapidjson::SizeType(text.size()), a);
    }
    if (time_first) object.AddMember("activation_time", at, a);
    object.AddMember("mode", mode, a);
    object.AddMember("requested_time", requested, a);
    if (!time_first) object.AddMember("activation_time", at, a);
}

namespace {

// A code has meaning only within its table: -99 is in both, with different texts. Keep codes
// unique within a table, as the lookup lets the last match win.
struct state_reason {
    int code;
    const char* text;
};
const state_reason sink_reasons[] = {
    {-1, "the RTSP server answered no reply or an error status"},
    {-10, "no usable SDP over RTSP"},
    {-19, "the stream's sample rate is not the device's"},
    {-20, "the sink's map does not take the stream's channel count"},
    {-21, "the stream's clock is not the device's"},
    {-22, "the SDP has no rtpmap for its payload type"},
    {-23, "the SDP has no connection line"},
    {-24, "the stream's encoding is one the driver does not carry"},
    {-30, "the sink's outputs are used by another sink"},
    {-93, "no SDP over HTTP"},
    {-94, "the RTSP server has no such session now"},
    {-95, "a unicast stream to another address"},
    {-96, "the RTSP request failed"},
    {-97, "the SDP does not read"},
    {-98, "the driver refused the stream"},
    {-99, "no media in the SDP"},
    {-101, "the sink has no map"},
    {-103, "the sink's map names outputs that do not exist"},
    {-109, "an unusable UDP port"},
};
const state_reason source_reasons[] = {
    {-99, "the stream could not be set up"},
    {-100, "the source's map does not fit the io's inputs"},
    {-102, "the source's map is empty"},
    {-104, "another source sends to the same destination and port"},
    {-105, "a used port has no destination"},
};

}  // namespace

// A code not in the chosen table keeps the general text, with its number still shown. For example,
// -99 gives "no media in the SDP (state code -99)" for a sink.
std::string StateCodeReason(int code, bool sink) {
    std::string text = "the device could not carry out the change";
    if (sink) {
        for (const state_reason& r : sink_reasons)
            if (r.code == code) text = r.text;
    } else {
        for (const state_reason& r : source_reasons)
            if (r.code == code) text = r.text;
    }
    return text + " (state code " + std::to_string(code) + ")";
}

// Each side has its own codes: -104 is a constraint for a source but not for a sink.
bool StateCodeIsConstraint(int code, bool sink) {
    // What the constraints say a PATCH may carry: the stream's address and port.
    return sink ? code == -95 || code == -109 : code == -104 || code == -105;
}

namespace Check {

bool Activation(const rapidjson::PoolValue& value, ActivationRequest& out, std::string& why) {
    static const char* const members[] = {"mode", "requested_time", "activation_time", nullptr};
    if (!value.IsObject()) {
        why = "\"activation\" must be an object";
        return false;
    }
    if (!OnlyMembers(value, members, "\"activation\"", why)) return false;
    // The node alone sets the activation time: one sent back with what staged shows is
    // passed over (a copy made while an activation is pending then meets the lock).
    auto at = value.FindMember("activation_time");
    Timestamp ignored;
    if (at != value.MemberEnd() && !at->value.IsNull() &&
        (!at->value.IsString() || !ParseTaiTime(text_of(at->value), ignored))) {
        why = "\"activation\".\"activation_time\" must be null or \"<seconds>:<nanoseconds>\"";
        return false;
    }
    auto mode = value.FindMember("mode");
    if (mode == value.MemberEnd()) {
        why = "\"activation\" needs \"mode\"";
        return false;
    }
    // Starts as Absent, which doubles as the mark of a mode that was not recognised: a wrong word
    // or a wrong JSON type both leave it so and are refused below.
    ActivationRequest request;
    if (mode->value.IsNull()) {
        request.mode = ActivationRequest::Cancel;
    } else if (mode->value.IsString()) {
        const std::string text = text_of(mode->value);
        if (text == "activate_immediate")
            request.mode = ActivationRequest::Immediate;
        else if (text == "activate_scheduled_absolute")
            request.mode = ActivationRequest::Absolute;
        else if (text == "activate_scheduled_relative")
            request.mode = ActivationRequest::Relative;
    }
    if (request.mode == ActivationRequest::Absent) {
        why = "\"activation\".\"mode\" must be null, \"activate_immediate\", \"activate_scheduled_absolute\" or "
              "\"activate_scheduled_relative\"";
        return false;
    }
    auto requested = value.FindMember("requested_time");
    // A null requested_time counts as not given.
    const bool has_time = requested != value.MemberEnd() && !requested->value.IsNull();
    if (has_time &&
        (!requested->value.IsString() || !ParseTaiTime(text_of(requested->value), request.requested))) {
        why = "\"activation\".\"requested_time\" must be null or \"<seconds>:<nanoseconds>\"";
        return false;
    }
    // One comparison catches both mismatches: a scheduled mode without a time, and a time with an
    // immediate or null mode. Even "0:0" counts as a time.
    if (request.Scheduled() != has_time) {
        why = request.Scheduled() ? "a scheduled activation needs a \"requested_time\""
                                  : "\"requested_time\" goes only with a scheduled \"mode\"";
        return false;
    }
    if (request.Scheduled()) {
        const Timestamp now = tai_now();
        // One clock reading serves both arguments, so a relative time is measured as exactly its
        // own delay and a past absolute one as 0. The limit, 316224000 s, is about 3.2e17 ns and
        // fits 64 bits; a time exactly at it passes.
        if (nanoseconds_between(now, request.DueTai(now)) > max_schedule_ahead_seconds * nanoseconds_per_second) {
            why = "\"activation\".\"requested_time\" lies too far ahead";
            return false;
        }
    }
    out = request;
    return true;
}

bool IsUuid(const rapidjson::PoolValue& value) {
    // 32 hex digits and 4 dashes; the length is settled first so that the fixed indexes below stay
    // inside the string.
    if (!value.IsString() || value.GetStringLength() != 36) return false;
    const char* s = value.GetString();
    for (unsigned i = 0; i < 36; ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Version 1 to 5 and the RFC 4122 variant, as the schemas' pattern asks.
    return s[14] >= '1' && s[14] <= '5' && std::strchr("89ab", s[19]) != nullptr;
}

bool IsIPv4(const std::string& text) {
    // Only the verdict is wanted; the parsed address is dropped.
    std::uint32_t ip = 0;
    return device::checks::ipv4(text, ip);
}

// Stops at the first unknown member, so why names just that one. The value must already be known
// to be an object.
bool OnlyMembers(const rapidjson::PoolValue& object, const char* const* names, const char* where, std::string& why) {
    for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m) {
        const std::string name = text_of(m->name);
        bool known = false;
        for (const char* const* n = names; *n && !known; ++n) known = name == *n;
        if (!known) {
            // Peers choose the name: only a short, printable piece of it is echoed.
            std::string shown = name.substr(0, 40);
            for (char& c : shown)
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
            why = std::string(where) + " has no member \"" + shown + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace Check
}  // namespace NMOS
}  // namespace device
