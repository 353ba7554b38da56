/*
 * Keeps the NMOS view of one session source: its label and a map from channel index to channel
 * label, taken from the first stream's "map". DoUpdate rebuilds that map from a published source,
 * UpdateSourceNames refreshes the labels in place from the name list, and DoGet writes them out as
 * the channels of the resource.
 */
#include "Ravenna/device/NMOS/NMOSSource.h"

#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "tools/log.h"

namespace device {
namespace NMOS {

const std::string NMOSSource::m_sType = "source";

NMOSSource::NMOSSource(const NMOSHostInformation& host_information, const std::string& key,
                       const std::vector<std::string>& source_names)
    : NMOSBaseResource(host_information), m_SourceNames(source_names) {
    SetId(key);
    SetNMOSId(CreateNMOSId(host_information.GetNodeId() + "Source " + key));
    SetDescription("Velmora Ravenna Audio Source");
}

NMOSSource::~NMOSSource() = default;

bool NMOSSource::DoUpdate(const rapidjson::PoolValue& session_source) {
    bool changed = false;
    if (session_source.IsObject() && session_source.HasMember("name")) {
        // Starts from the present label, so a "name" that ReadString leaves unread changes
        // nothing.
        std::string name = GetLabel();
        Utils::ReadString(session_source["name"], name);
        changed |= SetLabel(name);
    }
    // A source without "streams" or a stream without "map" keeps its channels (reported
    // by the access).
    const rapidjson::ConstValueRef streams = rapidjson::ConstValueRef(session_source)["streams"];
    if (!streams.IsMissing()) {
        if (streams->IsArray() && !streams->Empty()) {
            const rapidjson::ConstValueRef map = rapidjson::ConstValueRef(streams.get()[0])["map"];
            if (map->IsArray()) {
                // Built aside and swapped in only when different, so an unchanged list is not
                // reported as a change. An empty "map" array does clear the channels. An index
                // listed twice gives one entry.
                std::map<std::int32_t, std::string> labels;
                bool unmatched = false;
                for (const auto& entry : map->GetArray()) {
                    // An entry that is not an integer counts as index 0 and so takes the first
                    // name.
                    const std::int32_t j = entry.IsInt() ? entry.GetInt() : 0;
                    if (j >= 0 && std::size_t(j) < m_SourceNames.size()) {
                        labels[j] = m_SourceNames[std::size_t(j)];
                    } else {
                        // The fallback label is the one-based number: with 8 names, index 8
                        // becomes "9". Widening to 64 bits first keeps the addition from
                        // overflowing at the largest index.
                        labels[j] = std::to_string(std::int64_t(j) + 1);
                        unmatched = true;
                    }
                }
                // Once per update, however long the map.
                if (unmatched) RV_LOG(6, "No matching channel label.\n");
                if (labels != m_ChannelLabels) {
                    RV_LOG(6, "Channel labels changed.\n");
                    m_ChannelLabels.swap(labels);
                    changed = true;
                }
            }
        }
    }
    if (m_ChannelLabels.empty()) {
        if (!m_bNoChannelsReported)
            RV_LOG(4, "NMOS source %s has no channel: not served until its stream lists one.\n", GetId().c_str());
        m_bNoChannelsReported = true;
    } else {
        // Rearms the report, so losing the channels again is logged once more.
        m_bNoChannelsReported = false;
    }
    return changed;
}

bool NMOSSource::UpdateSourceNames() {
    bool changed = false;
    for (auto& entry : m_ChannelLabels) {
        // Indexes outside the name list keep their numeric label; one that the list has since come
        // to cover gets its name here.
        if (entry.first < 0 || std::size_t(entry.first) >= m_SourceNames.size()) continue;
        const std::string& name = m_SourceNames[std::size_t(entry.first)];
        if (entry.second != name) {
            entry.second = name;
            changed = true;
        }
    }
    return changed;
}

void NMOSSource::DoGet(rapidjson::PoolValue& object, rapidjson::PoolAllocator& a) const {
    using rapidjson::PoolValue;
    object.AddMember("caps", PoolValue(rapidjson::kObjectType), a);
    object.AddMember("clock_name", "clk1", a);
    object.AddMember("device_id", Utils::CopyString(GetHostInformation().GetDeviceId(), a), a);
    object.AddMember("parents", PoolValue(rapidjson::kArrayType), a);
    PoolValue channels(rapidjson::kArrayType);
    // Channels come out in ascending index order, without the index itself: a map of [5, 0] gives
    // two channels, index 0 first.
    for (const auto& entry : m_ChannelLabels) {
        PoolValue channel(rapidjson::kObjectType);
        channel.AddMember("label", Utils::CopyString(entry.second, a), a);
        channels.PushBack(channel, a);
    }
    object.AddMember("channels", channels, a);
    object.AddMember("format", "urn:x-nmos:format:audio", a);
}

void NMOSSource::DoGetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& a) const {
    object.AddMember("type", Utils::CopyString(m_sType, a), a);
}

}  // namespace NMOS
}  // namespace device
