/*
 * Keeps one sample rate for all flows and makes the flows from the session sources. A whole state
 * sets the stream io's id and rate first and then updates the flows; a later publication by path
 * can change the rate only once that id is known.
 */
#include "Ravenna/device/NMOS/NMOSFlows.h"

#include "Ravenna/device/NMOS/NMOSUtils.h"

namespace device {
namespace NMOS {

const std::string NMOSFlows::m_sType = "flows";

namespace {

std::int32_t sample_rate_of(const rapidjson::PoolValue& io) {
    const rapidjson::PoolValue& rate = rapidjson::ConstValueRef(io)["configuration"]["sampleRate"];
    // A rate that is missing or not an integer counts as 0.
    return rate.IsInt() ? rate.GetInt() : 0;
}

}  // namespace

NMOSFlows::NMOSFlows(const NMOSHostInformation& host_information) : NMOSCollection(host_information) {}

NMOSFlows::~NMOSFlows() = default;

bool NMOSFlows::UpdateSampleRate(const rapidjson::PoolValue& ios) {
    const rapidjson::PoolValue* io = Utils::FindStreamIo(ios);
    if (!io) return false;
    // Stored before the rate is compared, so that updates by path can find the io even when the
    // rate stays the same.
    Utils::ReadString(rapidjson::ConstValueRef(*io)["id"], m_sStreamIoId);
    const std::int32_t rate = sample_rate_of(*io);
    if (rate == m_nSampleRate) return false;
    m_nSampleRate = rate;
    return true;
}

void NMOSFlows::ApplySampleRate() {
    for (auto& flow : m_Items) {
        flow->SetSampleRate(m_nSampleRate);
        flow->MarkChanged();
    }
}

NMOSResourceSet NMOSFlows::DoUpdate(const rapidjson::PoolValue& state) {
    NMOSResourceSet changed;
    if (!state.IsObject() || !state.HasMember("ios") || !state.HasMember("sessions")) return changed;
    // The rate comes before the sessions, so a flow created from them starts with the new one
    // through DoCreateItem.
    if (UpdateSampleRate(state["ios"])) {
        ApplySampleRate();
        for (auto& flow : m_Items) Collect(changed, *flow);
    }
    UpdateFromSessions(state, "sources", changed);
    return changed;
}

bool NMOSFlows::DoUpdate(const std::string& path, const rapidjson::PoolValue& value) {
    if (m_sStreamIoId.empty()) return false;
    // For the id "7" the query is $.ios[?(@.id=="7")]; a publication without that io leaves the
    // rate alone.
    const rapidjson::PoolValue* io = rapidjson::getSubValue2(path, value, "$.ios[?(@.id==\"" + m_sStreamIoId + "\")]");
    if (!io) return false;
    const std::int32_t rate = sample_rate_of(*io);
    if (rate == m_nSampleRate) return false;
    m_nSampleRate = rate;
    ApplySampleRate();
    return true;
}

std::unique_ptr<NMOSFlow> NMOSFlows::DoCreateItem(const std::string& id) const {
    return std::make_unique<NMOSFlow>(m_HostInformation, id, m_nSampleRate);
}

}  // namespace NMOS
}  // namespace device
