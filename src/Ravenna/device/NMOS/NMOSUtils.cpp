/*
 * Supplies the JSON helpers the resource documents share: finding the stream io, copying and
 * reading strings, parsing integers, and listing the allowed ports and interface addresses. The
 * readers report failure through their result and write the output argument only on success, so a
 * caller can preset a default or keep an older value.
 */
#include "Ravenna/device/NMOS/NMOSUtils.h"

#include <cstdint>

#include "Ravenna/device/NMOS/NMOSHostInformation.h"

namespace device {
namespace NMOS {
namespace Utils {

namespace Constraints {

std::vector<int> GetPossiblePorts() { return {5000, 5002, 5004, 5006, 5008, 5010}; }

void GetInterfaceAddresses(rapidjson::PoolValue& array, rapidjson::PoolAllocator& allocator,
                           const NMOSHostInformation& host_information) {
    const unsigned count = host_information.GetInterfaceCount();
    for (unsigned i = 0; i < count; ++i) array.PushBack(CopyString(host_information.GetAddress(i), allocator), allocator);
}

}  // namespace Constraints

// The result points into the caller's array and is valid only as long as that array is unchanged;
// NMOSSources also subtracts Begin() from it to get the io's position.
const rapidjson::PoolValue* FindStreamIo(const rapidjson::PoolValue& ios) {
    if (!ios.IsArray()) return nullptr;
    for (const auto& io : ios.GetArray()) {
        std::string name;
        if (!ReadString(rapidjson::ConstValueRef(io)["name"], name)) continue;
        if (name == "Stream" || name == "Audio Device") return &io;
    }
    return nullptr;
}

bool ReadHasChannels(const rapidjson::PoolValue& session_source, bool& has_channels) {
    const rapidjson::ConstValueRef streams = rapidjson::ConstValueRef(session_source)["streams"];
    if (!streams->IsArray() || streams->Empty()) return false;
    const rapidjson::ConstValueRef map = rapidjson::ConstValueRef(streams.get()[0])["map"];
    if (!map->IsArray()) return false;
    has_channels = !map->Empty();
    return true;
}

rapidjson::PoolValue CopyString(const std::string& text, rapidjson::PoolAllocator& allocator) {
    rapidjson::PoolValue v(rapidjson::kStringType);
    // The size is passed explicitly, so a NUL inside the text does not cut it short.
    rapidjson::ValueRef{v}.SetString(text.data(), rapidjson::SizeType(text.size()), allocator);
    return v;
}

bool ParseInt32(const std::string& text, int& out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    std::int64_t n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        n = n * 10 + (text[i] - '0');
        // Stopping here keeps n far from 64-bit overflow however long the text is. One more than
        // INT32_MAX is let through so that "-2147483648" parses; the same digits without the minus
        // fail the range test below.
        if (n > std::int64_t(INT32_MAX) + 1) return false;
    }
    if (negative) n = -n;
    if (n < INT32_MIN || n > INT32_MAX) return false;
    out = int(n);
    return true;
}

bool ReadString(rapidjson::ConstValueRef value, std::string& out) {
    if (!value->IsString()) return false;
    out.assign(value->GetString(), value->GetStringLength());
    return true;
}

std::string Shown(const std::string& text) {
    std::string shown = text.substr(0, 40);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    return "\"" + shown + "\"";
}

}  // namespace Utils
}  // namespace NMOS
}  // namespace device
