#pragma once
// The senders collection: one sender per session source of the device model, keyed by the
// compact JSON text of the source's "id".

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "Ravenna/device/NMOS/NMOSBaseResource.h"
#include "Ravenna/device/NMOS/NMOSSender.h"

namespace device {
namespace NMOS {

class NMOSSenders : public NMOSCollection<NMOSSender> {
public:
    static const std::string m_sType;  // "senders"

    explicit NMOSSenders(const NMOSHostInformation& host_information);
    ~NMOSSenders() override;

    // The receiver ids kept with the saved configuration, by internal id. Each goes to the
    // sender made for its source, once.
    typedef std::map<std::string, std::string> SavedConnections;
    void SetSavedConnections(SavedConnections connections) { m_SavedConnections = std::move(connections); }
    // Those not yet given to a sender.
    const SavedConnections& GetSavedConnections() const { return m_SavedConnections; }

protected:
    // Creates a sender for every new source of "sessions"."sources" and updates each;
    // gives the senders created or changed. Senders of sources missing from the list stay.
    NMOSResourceSet DoUpdate(const rapidjson::PoolValue& state) override;
    using NMOSCollectionBase::DoUpdate;
    const std::string& GetType() const override { return m_sType; }
    std::unique_ptr<NMOSSender> DoCreateItem(const std::string& id) const override;
    // The node switched off: the senders go, their receiver ids are kept for the next ones.
    void DoEraseAll() override;

private:
    mutable SavedConnections m_SavedConnections;
};

}  // namespace NMOS
}  // namespace device
