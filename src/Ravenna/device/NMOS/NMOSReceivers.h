#pragma once
// The receivers of the node: one per session sink, keyed by the compact JSON text of the
// sink's "id". Receivers whose sinks leave a whole state stay; the bridge erases them on
// their sink's removal.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "Ravenna/device/NMOS/NMOSReceiver.h"

namespace device {
namespace NMOS {

class NMOSReceivers : public NMOSCollection<NMOSReceiver> {
public:
    static const std::string m_sType;  // "receivers"

    explicit NMOSReceivers(const NMOSHostInformation& host_information);
    ~NMOSReceivers() override;

    // The connections kept with the saved configuration, by internal id: {sender id,
    // transport file}. Each goes to the receiver made for its sink, once.
    typedef std::map<std::string, std::pair<std::string, std::string>> SavedConnections;
    void SetSavedConnections(SavedConnections connections) { m_SavedConnections = std::move(connections); }
    // Those not yet given to a receiver.
    const SavedConnections& GetSavedConnections() const { return m_SavedConnections; }

protected:
    using NMOSCollection<NMOSReceiver>::DoUpdate;
    // The whole device state: the receivers created or changed by "sessions"."sinks".
    NMOSResourceSet DoUpdate(const rapidjson::PoolValue& state) override;
    std::unique_ptr<NMOSReceiver> DoCreateItem(const std::string& id) const override;
    // The node switched off: the receivers go, their connections are kept for the next ones.
    void DoEraseAll() override;
    const std::string& GetType() const override { return m_sType; }

private:
    mutable SavedConnections m_SavedConnections;
};

}  // namespace NMOS
}  // namespace device
