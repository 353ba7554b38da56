#pragma once
// The sources collection, and the channel names (outputs of the stream io) that label
// every source's channels.

#include <memory>
#include <string>
#include <vector>

#include "Ravenna/device/NMOS/NMOSBaseResource.h"
#include "Ravenna/device/NMOS/NMOSSource.h"

namespace device {
namespace NMOS {

class NMOSSources : public NMOSCollection<NMOSSource> {
public:
    static const std::string m_sType;  // "sources"

    explicit NMOSSources(const NMOSHostInformation& host_information);
    ~NMOSSources() override;

    const std::vector<std::string>& GetSourceNames() const { return m_vSourceNames; }
    const std::string& GetSourceIoId() const { return m_sSourceIoId; }

protected:
    NMOSResourceSet DoUpdate(const rapidjson::PoolValue& state) override;
    // One output of the stream io renamed, in any form the device publishes: "$.ios[<n>]" or
    // "$.ios[?(@.id=="<io>")][0]", then ".outs[<k>]" or ".outs[?(@.id==<k>)][0]", with the
    // channel's object or ".name" and the name alone. The sources relabel at once.
    bool DoUpdate(const std::string& path, const rapidjson::PoolValue& value) override;
    const std::string& GetType() const override { return m_sType; }
    std::unique_ptr<NMOSSource> DoCreateItem(const std::string& id) const override;

private:
    std::vector<std::string> m_vSourceNames;
    std::string m_sSourceIoId;
    int m_nSourceIoPosition = -1;  // the stream io's place in "ios"
};

}  // namespace NMOS
}  // namespace device
