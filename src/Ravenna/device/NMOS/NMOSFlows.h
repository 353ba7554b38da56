#pragma once
// The flows collection; it follows the device's sample rate (the stream io's
// "configuration"."sampleRate") and hands it to every flow.

#include <cstdint>
#include <memory>
#include <string>

#include "Ravenna/device/NMOS/NMOSBaseResource.h"
#include "Ravenna/device/NMOS/NMOSFlow.h"

namespace device {
namespace NMOS {

class NMOSFlows : public NMOSCollection<NMOSFlow> {
public:
    static const std::string m_sType;  // "flows"

    explicit NMOSFlows(const NMOSHostInformation& host_information);
    ~NMOSFlows() override;

    // Reads the stream io's id and rate from the "ios" array; true when the rate changed.
    bool UpdateSampleRate(const rapidjson::PoolValue& ios);

    std::int32_t GetSampleRate() const { return m_nSampleRate; }
    const std::string& GetStreamIoId() const { return m_sStreamIoId; }

protected:
    NMOSResourceSet DoUpdate(const rapidjson::PoolValue& state) override;
    // A publication holding the stream io (the whole "ios" array) may change the rate.
    bool DoUpdate(const std::string& path, const rapidjson::PoolValue& value) override;
    const std::string& GetType() const override { return m_sType; }
    std::unique_ptr<NMOSFlow> DoCreateItem(const std::string& id) const override;

private:
    // Every flow takes the collection rate, as a change of its own.
    void ApplySampleRate();

    std::int32_t m_nSampleRate = 0;
    std::string m_sStreamIoId;
};

}  // namespace NMOS
}  // namespace device
