#pragma once
// The IS-05 constraint lists of senders and receivers, and the small JSON helpers every
// resource document uses.

#include <string>
#include <vector>

#include "tools/json.h"

namespace device {
namespace NMOS {

class NMOSHostInformation;

namespace Utils {

namespace Constraints {

// The RTP ports a sender or receiver may use: 5000 to 5010, even numbers only.
std::vector<int> GetPossiblePorts();

// Appends the address of every device endpoint, endpoint 0 first, to array (the caller
// passes an empty array; it is neither made an array nor cleared here). A copy refused by
// an allocator in prohibited mode leaves an empty string.
void GetInterfaceAddresses(rapidjson::PoolValue& array, rapidjson::PoolAllocator& allocator,
                           const NMOSHostInformation& host_information);

}  // namespace Constraints

// The io whose outputs name the source channels and whose rate the flows report: the first
// entry of the "ios" array named "Stream" or "Audio Device"; null when there is none. An
// entry without a "name" is reported and skipped.
const rapidjson::PoolValue* FindStreamIo(const rapidjson::PoolValue& ios);

// Whether the first stream of a session source lists channels: true for a non-empty
// "map", false for an empty one. A source without "streams" or a stream without "map"
// (reported) leaves has_channels as it was and gives false.
bool ReadHasChannels(const rapidjson::PoolValue& session_source, bool& has_channels);

// A string value holding a copy of text; "" when the allocator refuses the copy (reported).
rapidjson::PoolValue CopyString(const std::string& text, rapidjson::PoolAllocator& allocator);

// The text of a string value. A missing member (already reported by the access) or a
// value of another type leaves out unchanged and gives false.
bool ReadString(rapidjson::ConstValueRef value, std::string& out);

// Members of the IS-05 parameter documents. SetStringValueIf: a copy of text, null when
// text is empty. SetIntValueIf, for ports stored as text: "auto" stays the string "auto",
// an empty text gives null, any other text the signed 32-bit decimal it holds (an optional
// sign, then digits only), or 0 when it holds none.
template <class Value, class Allocator>
void SetStringValueIf(Value& member, const std::string& text, Allocator& allocator) {
    if (text.empty())
        member.SetNull();
    else
        member = CopyString(text, allocator);
}

// A signed 32-bit decimal: an optional "+" or "-", then digits only. On false, out is
// untouched.
bool ParseInt32(const std::string& text, int& out);

template <class Value, class Allocator>
void SetIntValueIf(Value& member, const std::string& text, Allocator&) {
    if (text.empty()) {
        member.SetNull();
    } else if (text == "auto") {
        member.SetString(rapidjson::StringRef("auto"));
    } else {
        int n = 0;
        member.SetInt(ParseInt32(text, n) ? n : 0);
    }
}

// A peer's text as a refusal may quote it: at most 40 bytes, each outside printable ASCII
// shown as "?", in double quotes.
std::string Shown(const std::string& text);

}  // namespace Utils
}  // namespace NMOS
}  // namespace device
