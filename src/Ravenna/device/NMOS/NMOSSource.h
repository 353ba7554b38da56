#pragma once
// One audio source per session source of the device model. Its channels are the distinct
// device channels of the session's first stream, in ascending index order, labelled with
// the names of the stream io's outputs ("J+1" past them).
//
// A source with no channel is not valid as an audio source: it is neither served nor
// registered until its stream lists one.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Ravenna/device/NMOS/NMOSBaseResource.h"

namespace device {
namespace NMOS {

class NMOSSource : public NMOSBaseResource {
public:
    static const std::string m_sType;  // "source"

    // key: the compact JSON text of the session's "id"; source_names: the collection's
    // list, which outlives the source.
    NMOSSource(const NMOSHostInformation& host_information, const std::string& key,
               const std::vector<std::string>& source_names);
    ~NMOSSource() override;

    // Relabels the channels from the current name list; no version change of its own.
    bool UpdateSourceNames();

    const std::map<std::int32_t, std::string>& GetChannelLabels() const { return m_ChannelLabels; }

protected:
    using NMOSBaseResource::DoUpdate;
    bool DoUpdate(const rapidjson::PoolValue& session_source) override;
    void DoGet(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const override;
    void DoGetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const override;
    const std::string& DoGetType() const override { return m_sType; }
    bool DoIsAvailable() const override { return !m_ChannelLabels.empty(); }

private:
    const std::vector<std::string>& m_SourceNames;
    std::map<std::int32_t, std::string> m_ChannelLabels;
    bool m_bNoChannelsReported = false;
};

}  // namespace NMOS
}  // namespace device
