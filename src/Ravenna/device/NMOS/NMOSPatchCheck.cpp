/*
 * Checks the JSON body of a PATCH against a table of rules and reports the first fault as text.
 * Check::Patch goes through the top-level members in a fixed order, handing a transport file to
 * CheckTransportFile and the leg array to CheckLegs, which runs CheckLegMember for each member
 * present and then the caller's leg_check. Each step returns false with the reason in why, and
 * that ends the whole check. Members left out are passed over, so a partial PATCH is valid. The
 * check itself writes only to out and why, so the caller does the staging after a true result.
 */
#include "Ravenna/device/NMOS/NMOSPatchCheck.h"

#include <cstdint>
#include <vector>

#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "device/value_checks.h"

namespace device {
namespace NMOS {

namespace {

const char* const kAuto = "auto";

// Null means absent or not an object; a member present with a JSON null still gives a pointer, so
// callers can tell the two apart.
const rapidjson::PoolValue* Member(const rapidjson::PoolValue& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// A string's text; empty for any other value.
std::string TextOf(const rapidjson::PoolValue& value) {
    return value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : std::string();
}

bool IsAuto(const rapidjson::PoolValue& value) { return value.IsString() && TextOf(value) == kAuto; }

// Fills out only once the whole object has passed. Empty but non-null data still sets has_file,
// which is why the flag exists beside file_text.
bool CheckTransportFile(const rapidjson::PoolValue& v, PatchRequest& out, std::string& why) {
    static const char* const file_members[] = {"data", "type", nullptr};
    if (!v.IsObject()) {
        why = "\"transport_file\" must be an object";
        return false;
    }
    if (!Check::OnlyMembers(v, file_members, "\"transport_file\"", why)) return false;
    const rapidjson::PoolValue* data = Member(v, "data");
    const rapidjson::PoolValue* type = Member(v, "type");
    // An absent member counts as null here, so {} passes and stages no file, while "data" given
    // without "type" is refused.
    const bool data_null = !data || data->IsNull(), type_null = !type || type->IsNull();
    if ((!data_null && !data->IsString()) || (!type_null && !type->IsString()) || data_null != type_null) {
        why = "\"transport_file\" needs \"data\" and \"type\", both strings or both null";
        return false;
    }
    if (!type_null && TextOf(*type) != TransportFileType) {
        why = "\"transport_file\".\"type\" must be \"application/sdp\"";
        return false;
    }
    // Null data stages no file.
    if (!data_null) {
        out.file_text = TextOf(*data);
        out.has_file = true;
    }
    return true;
}

// One member of leg i, present as v.
bool CheckLegMember(const LegMember& member, const rapidjson::PoolValue& v, unsigned i, const PatchRules& rules,
                    const std::string& leg, std::string& why) {
    const std::string name = std::string(".\"") + member.name + "\"";
    // Dereferenced whatever the rule, so rules.host must be set as soon as a leg can carry a
    // member.
    const NMOSHostInformation& host = *rules.host;
    switch (member.rule) {
        case LegRule::InterfaceAddress:
            if (!v.IsString() || (TextOf(v) != kAuto && TextOf(v) != host.GetAddress(i))) {
                why = leg + name + " must be \"auto\" or " + host.GetAddress(i);
                return false;
            }
            return true;
        case LegRule::AnyInterfaceAddress: {
            // A value that is no string becomes empty text here, which is refused like any text
            // that is not listed.
            const std::string text = TextOf(v);
            bool listed = text == kAuto;
            for (unsigned j = 0; j < host.GetInterfaceCount() && !listed; ++j) listed = text == host.GetAddress(j);
            if (!listed) {
                why = leg + name + " must be \"auto\" or one of the interfaces' addresses";
                return false;
            }
            return true;
        }
        case LegRule::Destination: {
            const std::string text = TextOf(v);
            if (text == kAuto) return true;
            std::uint32_t address = 0;
            if (!device::checks::ipv4(text, address)) {
                why = leg + name + " " + Utils::Shown(text) +
                      " must be \"auto\" or an IPv4 address (four decimal octets 0-255, no leading zeros)";
                return false;
            }
            // With no destination_fault set, any well-formed address passes.
            const std::string fault = rules.destination_fault ? rules.destination_fault(text) : std::string();
            if (!fault.empty()) {
                why = leg + name + ": " + fault;
                return false;
            }
            return true;
        }
        case LegRule::AddressOrNull:
        case LegRule::GroupOrNull: {
            if (v.IsNull()) return true;
            if (!v.IsString() || !Check::IsIPv4(TextOf(v))) {
                why = leg + name + " must be null or an IPv4 address";
                return false;
            }
            std::uint32_t group = 0;
            // The result can be ignored: IsIPv4 has already accepted the text, and only the
            // numeric form is wanted here.
            device::checks::ipv4(TextOf(v), group);
            if (member.rule == LegRule::GroupOrNull && ((group >> 28) != 0xE || (group >> 8) == 0xE00000u)) {
                why = leg + name + " must be null or a multicast group outside 224.0.0.0/24";
                return false;
            }
            return true;
        }
        case LegRule::Port:
            // The port must be a JSON integer: 5004 can pass, but the string "5004" and the number
            // 5004.0 cannot.
            if (!IsAuto(v) && (!v.IsInt() || !PermittedPort(v.GetInt()))) {
                why = leg + name + " must be \"auto\" or one of the constraints' ports";
                if (rules.ports_in_reason) why += " (" + PermittedPortsText() + ")";
                return false;
            }
            return true;
        case LegRule::RtpEnabled: {
            // rtp_off has two entries, so the index is tested first; on a leg beyond them false is
            // refused.
            const bool off_taken = i < 2 && rules.rtp_off[i];
            if (!v.IsBool() || (!v.GetBool() && !off_taken)) {
                why = leg + name + " must be true (\"master_enable\" switches the " + rules.resource + " off)";
                return false;
            }
            return true;
        }
    }
    return true;
}

bool CheckLegs(const rapidjson::PoolValue& params, const PatchRules& rules, std::string& why) {
    // The size must match exactly, which also keeps params[i] below within the array.
    if (!params.IsArray() || params.Size() != rules.legs) {
        why = "\"transport_params\" must be an array of " + std::to_string(rules.legs) + " leg(s)";
        return false;
    }
    // OnlyMembers takes a null-terminated list, so the names are gathered from the rules and
    // closed with a null pointer.
    std::vector<const char*> names;
    for (std::size_t m = 0; m < rules.leg_member_count; ++m)
        names.push_back(rules.leg_members[m].name);
    names.push_back(nullptr);
    for (unsigned i = 0; i < rules.legs; ++i) {
        const rapidjson::PoolValue& element = params[i];
        const std::string leg = "\"transport_params\"[" + std::to_string(i) + "]";
        if (!element.IsObject()) {
            why = leg + " must be an object";
            return false;
        }
        if (!Check::OnlyMembers(element, names.data(), leg.c_str(), why)) return false;
        // The loop follows the rules' order, not the body's, so the fault reported does not depend
        // on how the client ordered the members.
        for (std::size_t m = 0; m < rules.leg_member_count; ++m)
            if (const rapidjson::PoolValue* v = Member(element, rules.leg_members[m].name))
                if (!CheckLegMember(rules.leg_members[m], *v, i, rules, leg, why)) return false;
        // Runs last so that leg_check can rely on the listed members present having passed their
        // own rules.
        if (rules.leg_check && !rules.leg_check(i, element, leg, why)) return false;
    }
    return true;
}

}  // namespace

bool PermittedPort(int port) {
    // Every one even: the driver takes no odd RTP port, so none a PATCH or a transport file
    // brings reaches the driver to be refused there.
    for (int p : Utils::Constraints::GetPossiblePorts())
        if (p == port) return true;
    return false;
}

std::string PermittedPortsText() {
    std::string text;
    // The separator goes before every port but the first: 5004 and 5006 would give "5004, 5006".
    for (int p : Utils::Constraints::GetPossiblePorts()) text += (text.empty() ? "" : ", ") + std::to_string(p);
    return text;
}

namespace Check {

bool Patch(const rapidjson::PoolValue& body, const PatchRules& rules, PatchRequest& out, std::string& why) {
    // Clears what an earlier call left. After a refusal out may be partly filled, for instance
    // with an activation when a leg failed later, so it is to be used only on true.
    out = PatchRequest();
    if (!body.IsObject()) {
        why = "the body must be a JSON object";
        return false;
    }
    // Without transport_file the list ends one entry early, so a body naming that member is
    // refused as having an unknown one.
    const char* members[] = {rules.peer_id, "master_enable", "activation", "transport_params",
                             rules.transport_file ? "transport_file" : nullptr, nullptr};
    if (!OnlyMembers(body, members, "the body", why)) return false;
    if (const rapidjson::PoolValue* v = Member(body, rules.peer_id))
        if (!v->IsNull() && !IsUuid(*v)) {
            why = std::string("\"") + rules.peer_id + "\" must be null or a lower-case UUID";
            return false;
        }
    if (const rapidjson::PoolValue* v = Member(body, "master_enable"))
        if (!v->IsBool()) {
            why = "\"master_enable\" must be a boolean";
            return false;
        }
    if (const rapidjson::PoolValue* v = Member(body, "activation"))
        if (!Activation(*v, out.activation, why)) return false;
    if (rules.transport_file)
        if (const rapidjson::PoolValue* v = Member(body, "transport_file"))
            if (!CheckTransportFile(*v, out, why)) return false;
    // Without "transport_params" no leg is looked at and leg_check does not run.
    if (const rapidjson::PoolValue* params = Member(body, "transport_params"))
        if (!CheckLegs(*params, rules, why)) return false;
    return true;
}

}  // namespace Check
}  // namespace NMOS
}  // namespace device
