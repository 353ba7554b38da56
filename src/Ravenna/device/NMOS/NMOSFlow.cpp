/*
 * Describes the audio a session source sends, as a flow resource. The constructor fixes the ids,
 * which are made from the node's id and the session id; updates then take the label, the codec of
 * the first stream and whether there are channels. The codec becomes a media type, a bit depth and
 * a coded flag that change together, and DoGet writes them out. The sample rate is not read here
 * but set from outside.
 */
#include "Ravenna/device/NMOS/NMOSFlow.h"

#include <map>
#include <utility>

#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "tools/log.h"

namespace device {
namespace NMOS {

const std::string NMOSFlow::m_sType = "flow";

namespace {

const std::map<std::string, std::pair<std::string, std::int32_t>>& codecToMediaType() {
    static const std::map<std::string, std::pair<std::string, std::int32_t>> table = {
        {"L16", {"audio/L16", 16}},
        {"L24", {"audio/L24", 24}},
    };
    return table;
}

// Longest media subtype name a registry has to take (restricted-name of the media type rules).
constexpr std::size_t kMaxSubtypeLength = 127;

// A codec usable as a coded-audio media subtype: letters, digits and "!#$&-^_.+" (media
// type names), and not "L" + digits, which would claim raw PCM of an unknown depth.
bool coded_subtype(const std::string& codec) {
    // The length is checked without the "audio/" that is put in front later.
    if (codec.empty() || codec.size() > kMaxSubtypeLength) return false;
    for (unsigned char c : codec) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        c == '!' || c == '#' || c == '$' || c == '&' || c == '-' || c == '^' || c == '_' ||
                        c == '.' || c == '+';
        if (!ok) return false;
    }
    // "L20" is refused here, while "L" alone or "L16x" passes. L16 and L24 do not get this far,
    // because the caller looks in the table first.
    if (codec[0] == 'L' && codec.size() > 1 && codec.find_first_not_of("0123456789", 1) == std::string::npos)
        return false;
    return true;
}

}  // namespace

// The words "Flow " and "Source " keep the two ids apart although both are made from the same node
// and session id. The node's id must be known before a flow is made, as the flow's own id is not
// made again later.
NMOSFlow::NMOSFlow(const NMOSHostInformation& host_information, const std::string& id, std::int32_t sample_rate)
    : NMOSBaseResource(host_information), m_nSampleRate(sample_rate) {
    SetId(id);
    SetNMOSId(CreateNMOSId(host_information.GetNodeId() + "Flow " + id));
    SetDescription("Velmora Ravenna Audio Flow");
    SetSourceId(id);
}

NMOSFlow::~NMOSFlow() = default;

void NMOSFlow::SetSourceId(const std::string& id) {
    m_sSourceId = CreateNMOSId(GetHostInformation().GetNodeId() + "Source " + id);
}

bool NMOSFlow::UpdateMediaInformation(const std::string& codec) {
    std::string media_type;
    std::int32_t bit_depth = 0;
    bool coded = false;
    const auto& table = codecToMediaType();
    // The table goes first, as coded_subtype would refuse the raw codecs it holds.
    auto row = table.find(codec);
    if (row != table.end()) {
        media_type = row->second.first;
        bit_depth = row->second.second;
    } else if (coded_subtype(codec)) {
        // A codec "DSD64" gives "audio/DSD64"; the depth stays 0 and the coded flag makes DoGet
        // leave it out.
        media_type = "audio/" + codec;
        coded = true;
    } else {
        RV_LOG(4, "NMOS flow %s: codec \"%s\" has no audio media type; flow left as it was.\n", GetId().c_str(),
               codec.c_str());
        return false;
    }
    if (media_type == m_sMediaType && bit_depth == m_nBitDepth && coded == m_bCoded) return false;
    m_sMediaType = media_type;
    m_nBitDepth = bit_depth;
    m_bCoded = coded;
    return true;
}

bool NMOSFlow::DoUpdate(const rapidjson::PoolValue& session_source) {
    bool changed = false;
    if (session_source.IsObject() && session_source.HasMember("name")) {
        std::string name = GetLabel();
        Utils::ReadString(session_source["name"], name);
        changed |= SetLabel(name);
    }
    // Without "streams" or "codec" (reported by the access) the media information stays.
    const rapidjson::ConstValueRef streams = rapidjson::ConstValueRef(session_source)["streams"];
    // The first stream alone decides the codec; an empty list keeps the earlier media information.
    if (streams->IsArray() && !streams->Empty()) {
        std::string codec;
        if (Utils::ReadString(rapidjson::ConstValueRef(streams.get()[0])["codec"], codec))
            changed |= UpdateMediaInformation(codec);
    }
    // The member starts as false, so a flow stays unavailable until an update reports channels. A
    // failed read changes nothing.
    bool has_channels = m_bHasChannels;
    if (Utils::ReadHasChannels(session_source, has_channels) && has_channels != m_bHasChannels) {
        m_bHasChannels = has_channels;
        changed = true;
    }
    return changed;
}

void NMOSFlow::DoGet(rapidjson::PoolValue& object, rapidjson::PoolAllocator& a) const {
    using rapidjson::PoolValue;
    object.AddMember("device_id", Utils::CopyString(GetHostInformation().GetDeviceId(), a), a);
    object.AddMember("parents", PoolValue(rapidjson::kArrayType), a);
    object.AddMember("source_id", Utils::CopyString(m_sSourceId, a), a);
    object.AddMember("format", "urn:x-nmos:format:audio", a);
    PoolValue rate(rapidjson::kObjectType);
    // The denominator is left out because IS-04 takes it as 1: 48000 here means 48000/1.
    rate.AddMember("numerator", m_nSampleRate, a);
    object.AddMember("sample_rate", rate, a);
    if (!m_bCoded) object.AddMember("bit_depth", m_nBitDepth, a);
    object.AddMember("media_type", Utils::CopyString(m_sMediaType, a), a);
}

void NMOSFlow::DoGetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& a) const {
    object.AddMember("type", Utils::CopyString(m_sType, a), a);
}

}  // namespace NMOS
}  // namespace device
