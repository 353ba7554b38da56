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

}  // namespace Utils
}  // namespace NMOS
}  // namespace device
