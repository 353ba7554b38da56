/*
 * Makes receivers from session sinks and carries connections across an erase: DoEraseAll stores
 * them by id, and DoCreateItem restores one to the next receiver with that id.
 */
#include "Ravenna/device/NMOS/NMOSReceivers.h"

namespace device {
namespace NMOS {

const std::string NMOSReceivers::m_sType = "receivers";

NMOSReceivers::NMOSReceivers(const NMOSHostInformation& host_information) : NMOSCollection(host_information) {}

NMOSReceivers::~NMOSReceivers() = default;

NMOSResourceSet NMOSReceivers::DoUpdate(const rapidjson::PoolValue& state) {
    NMOSResourceSet changed;
    UpdateFromSessions(state, "sinks", changed);
    return changed;
}

std::unique_ptr<NMOSReceiver> NMOSReceivers::DoCreateItem(const std::string& id) const {
    auto receiver = std::make_unique<NMOSReceiver>(m_HostInformation, id);
    auto saved = m_SavedConnections.find(id);
    if (saved != m_SavedConnections.end()) {
        receiver->RestoreConnection(saved->second.first, saved->second.second);
        // Erased only after the restore has read its strings; the map is mutable so this const
        // method can.
        m_SavedConnections.erase(saved);
    }
    return receiver;
}

void NMOSReceivers::DoEraseAll() {
    for (const auto& receiver : *this) {
        std::string sender_id, file;
        receiver->KeptConnection(sender_id, file);
        // With either part empty nothing is written, so an earlier entry under that id stays.
        if (!sender_id.empty() && !file.empty()) m_SavedConnections[receiver->GetId()] = {sender_id, file};
    }
    // Last, because the loop reads the receivers.
    NMOSCollection<NMOSReceiver>::DoEraseAll();
}

}  // namespace NMOS
}  // namespace device
