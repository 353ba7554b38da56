#pragma once
// One audio flow per session source: rate, bit depth and media type of what the source
// sends. L16 and L24 are raw audio ("audio/L16", 16 bits); any other codec the device
// writes (the DSD codecs) is coded audio, "audio/" + the codec, without a bit depth.
// Like its source, a flow whose stream lists no channel is neither served nor registered.

#include <cstdint>
#include <string>

#include "Ravenna/device/NMOS/NMOSBaseResource.h"

namespace device {
namespace NMOS {

class NMOSFlow : public NMOSBaseResource {
public:
    static const std::string m_sType;  // "flow"

    NMOSFlow(const NMOSHostInformation& host_information, const std::string& id, std::int32_t sample_rate);
    ~NMOSFlow() override;

    void SetSampleRate(std::int32_t rate) { m_nSampleRate = rate; }
    // Stores the NMOS id of the session's source.
    void SetSourceId(const std::string& id);
    // True when the media type or the bit depth changed; an unusable codec changes nothing.
    bool UpdateMediaInformation(const std::string& codec);

    const std::string& GetSourceId() const { return m_sSourceId; }
    std::int32_t GetSampleRate() const { return m_nSampleRate; }
    std::int32_t GetBitDepth() const { return m_nBitDepth; }
    const std::string& GetMediaType() const { return m_sMediaType; }

protected:
    using NMOSBaseResource::DoUpdate;
    bool DoUpdate(const rapidjson::PoolValue& session_source) override;
    void DoGet(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const override;
    void DoGetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const override;
    const std::string& DoGetType() const override { return m_sType; }
    bool DoIsAvailable() const override { return m_bHasChannels; }

private:
    std::string m_sSourceId;
    std::int32_t m_nSampleRate;
    std::int32_t m_nBitDepth = 0;
    std::string m_sMediaType;
    bool m_bCoded = false;  // coded audio: no bit depth
    bool m_bHasChannels = false;
};

}  // namespace NMOS
}  // namespace device
