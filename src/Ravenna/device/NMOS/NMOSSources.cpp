#include "Ravenna/device/NMOS/NMOSSources.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "tools/pattern.h"

namespace device {
namespace NMOS {

const std::string NMOSSources::m_sType = "sources";

NMOSSources::NMOSSources(const NMOSHostInformation& host_information) : NMOSCollection(host_information) {}

NMOSSources::~NMOSSources() = default;

NMOSResourceSet NMOSSources::DoUpdate(const rapidjson::PoolValue& state) {
    NMOSResourceSet changed;
    if (!state.IsObject()) return changed;
    if (state.HasMember("ios")) {
        if (const rapidjson::PoolValue* io = Utils::FindStreamIo(state["ios"])) {
            m_nSourceIoPosition = int(io - state["ios"].Begin());
            const rapidjson::ConstValueRef stream_io(*io);
            Utils::ReadString(stream_io["id"], m_sSourceIoId);
            std::vector<std::string> names;
            if (io->HasMember("outs") && (*io)["outs"].IsArray()) {
                for (const auto& out : (*io)["outs"].GetArray()) {
                    // An output without a name keeps the one it had.
                    std::string name = names.size() < m_vSourceNames.size() ? m_vSourceNames[names.size()] : "";
                    Utils::ReadString(rapidjson::ConstValueRef(out)["name"], name);
                    names.push_back(name);
                }
            }
            m_vSourceNames.swap(names);
        }
    }
    if (state.HasMember("sessions") && state["sessions"].IsObject() && state["sessions"].HasMember("sources") &&
        state["sessions"]["sources"].IsArray()) {
        for (const auto& element : state["sessions"]["sources"].GetArray()) {
            const std::string key = rapidjson::ConstValueRef(element)["id"].ToString();
            if (Stale(key)) continue;
            auto it = find(key);
            const bool created = it == m_Items.end();
            if (created) it = CreateItem(key);
            if ((*it)->Update(element) || created) Collect(changed, **it);
        }
    }
    // Sources not in this state are relabelled here; that is a change to publish like any
    // other, so it takes the change rule.
    for (auto& source : m_Items) {
        if (source->UpdateSourceNames()) {
            source->MarkChanged();
            Collect(changed, *source);
        }
    }
    return changed;
}

bool NMOSSources::DoUpdate(const std::string& path, const rapidjson::PoolValue& value) {
    // Every form a channel rename takes: the io by position or by id (either quote), the
    // channel by index or by id, the channel's object or its name alone.
    static const tools::pattern by_position(R"re(\$\.ios\[([0-9]+)\]\.outs\[([0-9]+)\](\.name)?)re");
    static const tools::pattern by_index(R"re(\$\.ios\[\?\(@\.id==["']([^"']+)["']\)\]\[0\]\.outs\[([0-9]+)\](\.name)?)re");
    static const tools::pattern by_id(
        R"re(\$\.ios\[\?\(@\.id==["']([^"']+)["']\)\]\[0\]\.outs\[\?\(@\.id==([0-9]+)\)\]\[0\](\.name)?)re");
    std::vector<std::string> match;
    bool io_matches = false;
    if (by_position.match(path, &match)) {
        io_matches = match[1] == std::to_string(m_nSourceIoPosition) && m_nSourceIoPosition >= 0;
    } else if (by_index.match(path, &match) || by_id.match(path, &match)) {
        io_matches = match[1] == m_sSourceIoId;
    } else {
        return false;
    }
    if (!io_matches) return false;
    const std::string& digits = match[2];
    errno = 0;
    const unsigned long long k = std::strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || k > UINT32_MAX || k >= m_vSourceNames.size()) return false;
    std::string name;
    const bool name_only = match.size() > 3 && !match[3].empty();
    if (!Utils::ReadString(name_only ? rapidjson::ConstValueRef(value) : rapidjson::ConstValueRef(value)["name"], name))
        return false;
    if (m_vSourceNames[std::size_t(k)] == name) return false;
    m_vSourceNames[std::size_t(k)] = name;
    // The sources that carry the channel show its new label now, each with a new version.
    for (auto& source : m_Items)
        if (source->UpdateSourceNames()) source->MarkChanged();
    return true;
}

std::unique_ptr<NMOSSource> NMOSSources::DoCreateItem(const std::string& id) const {
    return std::make_unique<NMOSSource>(m_HostInformation, id, m_vSourceNames);
}

}  // namespace NMOS
}  // namespace device
