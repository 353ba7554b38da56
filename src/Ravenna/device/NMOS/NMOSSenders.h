#pragma once
// The senders collection: one sender per session source of the device model, keyed by the
// compact JSON text of the source's "id".

#include <memory>
#include <string>

#include "Ravenna/device/NMOS/NMOSBaseResource.h"
#include "Ravenna/device/NMOS/NMOSSender.h"

namespace device {
namespace NMOS {

class NMOSSenders : public NMOSCollection<NMOSSender> {
public:
    static const std::string m_sType;  // "senders"

    explicit NMOSSenders(const NMOSHostInformation& host_information);
    ~NMOSSenders() override;

protected:
    // Creates a sender for every new source of "sessions"."sources" and updates each;
    // gives the senders created or changed. Senders of sources missing from the list stay.
    NMOSResourceSet DoUpdate(const rapidjson::PoolValue& state) override;
    using NMOSCollectionBase::DoUpdate;
    const std::string& GetType() const override { return m_sType; }
    std::unique_ptr<NMOSSender> DoCreateItem(const std::string& id) const override;
};

}  // namespace NMOS
}  // namespace device
