/*
 * Turns the published list of session sources into senders and carries each sender's receiver id
 * across a switch-off. DoEraseAll stores the ids by internal id, and DoCreateItem gives them back
 * when the same source gets a sender again.
 */
#include "Ravenna/device/NMOS/NMOSSenders.h"

namespace device {
namespace NMOS {

const std::string NMOSSenders::m_sType = "senders";

NMOSSenders::NMOSSenders(const NMOSHostInformation& host_information) : NMOSCollection(host_information) {}

NMOSSenders::~NMOSSenders() = default;

NMOSResourceSet NMOSSenders::DoUpdate(const rapidjson::PoolValue& state) {
    NMOSResourceSet changed;
    UpdateFromSessions(state, "sources", changed);
    return changed;
}

std::unique_ptr<NMOSSender> NMOSSenders::DoCreateItem(const std::string& id) const {
    auto sender = std::make_unique<NMOSSender>(m_HostInformation, id);
    auto saved = m_SavedConnections.find(id);
    if (saved != m_SavedConnections.end()) {
        sender->RestoreConnection(saved->second);
        m_SavedConnections.erase(saved);
    }
    return sender;
}

void NMOSSenders::DoEraseAll() {
    // Must run before the base class drops the senders, since the ids are read from them. Empty
    // ids are not stored.
    for (const auto& sender : *this)
        if (!sender->KeptReceiverId().empty()) m_SavedConnections[sender->GetId()] = sender->KeptReceiverId();
    NMOSCollection<NMOSSender>::DoEraseAll();
}

}  // namespace NMOS
}  // namespace device
