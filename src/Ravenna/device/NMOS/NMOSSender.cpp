#include "Ravenna/device/NMOS/NMOSSender.h"

#include <algorithm>
#include <cstdint>

#include "Ravenna/device/NMOS/NMOSPatchCheck.h"
#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "Ravenna/device/bridge_interface.h"
#include "Ravenna/device/device_helpers.h"
#include "tools/log.h"
#include "device/fields.h"
#include "device/stream_destination.h"
#include "device/value_checks.h"

namespace device {
namespace NMOS {

namespace {

const char* const kAuto = "auto";
// "auto" or a dotted-quad IPv4 address without leading zeros that may be a destination
// (what DestinationFault takes): no 0.0.0.0, loopback, link-local, 224.0.0.0/24, class E or
// broadcast; the device's own addresses are excluded in GetConstraints.
const char* const kOctet = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])";
const char* const kExcluded = "(?!0\\.0\\.0\\.0$)(?!127\\.)(?!169\\.254\\.)(?!224\\.0\\.0\\.)(?!2(4[0-9]|5[0-5])\\.)";
const int kConfigurationMessageAllocatorId = 0x7050001;

// Parameter sets have two legs; documents show no more legs than the node has interfaces.
unsigned DocumentLegs(const NMOSHostInformation& host) {
    return std::min<unsigned>(host.GetInterfaceCount(), 2);
}

const rapidjson::PoolValue* Member(const rapidjson::PoolValue& object, const char* name) {
    auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// The network of interface i as address and mask; false when its mask is unknown or
// leaves no host part (a /31 or /32 has no broadcast or network address to refuse).
bool InterfaceNetwork(const NMOSHostInformation& host, unsigned i, std::uint32_t& own, std::uint32_t& mask) {
    own = mask = 0;
    if (i >= host.GetInterfaceCount()) return false;
    ConvertIP_Strict(host.GetAddress(i), own);
    std::uint32_t m = 0;
    if (!device::checks::ipv4(host.GetNetmask(i), m) || m == 0 || (~m & (~m + 1)) != 0 || ~m < 3) return false;
    mask = m;
    return true;
}

// Why text cannot be this node's destination (empty: it can): the one address grammar and
// destination rules of every edge, against each of the node's own addresses; the directed
// broadcast and the network address of an interface's subnet reach no receiver either.
std::string DestinationFault(const std::string& text, const NMOSHostInformation& host) {
    std::uint32_t address = 0;
    if (!device::checks::ipv4(text, address)) return "";  // the caller says what is wrong
    for (unsigned i = 0; i < std::max(1u, host.GetInterfaceCount()); ++i) {
        std::uint32_t own = 0, mask = 0;
        const bool subnet = InterfaceNetwork(host, i, own, mask);
        const std::string fault = device::checks::sender_destination_fault(text, own, mask);
        if (!fault.empty()) return fault;
        if (subnet && address == (own & mask)) return text + " is the network address of the device's network";
    }
    return "";
}

// Dotted text of address.
std::string DottedQuad(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool IsMulticast(const std::string& text) {
    std::uint32_t address = 0;
    return device::checks::ipv4(text, address) && (address >> 28) == 0xE;
}

// The pattern of a destination: an address DestinationFault takes. "auto" is still taken
// in a PATCH, but a constraint that offered it would tell a controller it may leave the
// destination to the sender, which IS-05 asks a sender not to offer.
std::string AddressPattern(const NMOSHostInformation& host) {
    std::string own;
    auto exclude = [&own](const std::string& address) {
        std::string escaped;
        for (char c : address) escaped += c == '.' ? std::string("\\.") : std::string(1, c);
        own += "(?!" + escaped + "$)";
    };
    for (unsigned i = 0; i < host.GetInterfaceCount(); ++i) {
        exclude(host.GetAddress(i));
        std::uint32_t address = 0, mask = 0;
        if (!InterfaceNetwork(host, i, address, mask)) continue;
        exclude(DottedQuad(address & mask));
        exclude(DottedQuad((address & mask) | ~mask));
    }
    const std::string octet = kOctet;
    return "^" + std::string(kExcluded) + own + "(" + octet + "\\.){3}" + octet + "$";
}

rapidjson::PoolValue PortEnum(rapidjson::PoolAllocator& allocator) {
    rapidjson::PoolValue ports(rapidjson::kArrayType);
    for (int port : Utils::Constraints::GetPossiblePorts()) ports.PushBack(port, allocator);
    rapidjson::PoolValue constraint(rapidjson::kObjectType);
    constraint.AddMember("enum", ports, allocator);
    return constraint;
}

}  // namespace

const std::string NMOSSender::m_sType = "sender";

NMOSSender::NMOSSender(const NMOSHostInformation& host_information, const std::string& id)
    : NMOSBaseResource(host_information) {
    m_Active.activation_time = tai_now();
    m_SubQueries = {
        {"constraints/", [this](rapidjson::PoolValue& v, rapidjson::PoolAllocator& a) { return GetConstraints(v, a); }},
        {"staged/", [this](rapidjson::PoolValue& v, rapidjson::PoolAllocator& a) { return GetStaged(v, a); }},
        {"active/", [this](rapidjson::PoolValue& v, rapidjson::PoolAllocator& a) { return GetActive(v, a); }},
        {"transportfile/", [this](rapidjson::PoolValue& v, rapidjson::PoolAllocator& a) { return GetTransportfile(v, a); }},
    };
    SetId(id);
    SetNMOSId(CreateNMOSId(host_information.GetNodeId() + "Sender " + id));
    SetDescription("Velmora Ravenna Audio Sender");
    SetFlowId(id);
    m_sManifestHref = "http://" + host_information.GetAddress() + ":" + std::to_string(host_information.GetPort()) +
                      "/by-id/" + id;
}

NMOSSender::~NMOSSender() = default;

void NMOSSender::SetFlowId(const std::string& id) {
    m_sFlowId = CreateNMOSId(GetHostInformation().GetNodeId() + "Flow " + id);
}

bool NMOSSender::DoUpdate(const rapidjson::PoolValue& source) {
    bool changed = false;
    if (!source.IsObject()) return false;
    if (const auto* name = Member(source, "name")) {
        std::string label = GetLabel();
        Utils::ReadString(*name, label);
        changed |= SetLabel(label);
    }
    if (const auto* enabled = Member(source, "enabled")) {
        const bool flag = rapidjson::ConstValueRef(*enabled).GetBool();
        if (flag != m_Active.master_enable) {
            m_Active.master_enable = flag;
            changed = true;
        }
    }
    bool has_channels = m_bHasChannels;
    if (Utils::ReadHasChannels(source, has_channels) && has_channels != m_bHasChannels) {
        m_bHasChannels = has_channels;
        changed = true;
    }
    // A negative state code is a source that failed to set up its stream: nothing is sent.
    const rapidjson::ConstValueRef code = rapidjson::ConstValueRef(source)[fields::state][fields::code];
    if (code->IsInt()) m_nStateCode = code->GetInt();
    if (code->IsInt() && (code->GetInt() >= 0) != m_bStreaming) {
        m_bStreaming = code->GetInt() >= 0;
        changed = true;
    }
    struct mirror {
        NMOSSender& sender;
        ~mirror() { sender.MirrorActive(); }
    } staged_follows{*this};
    const rapidjson::ConstValueRef streams = rapidjson::ConstValueRef(source)["streams"];
    // The device always writes an array whose first element is an object; anything else
    // keeps the legs.
    if (!streams->IsArray() || streams->Empty() || !streams.get()[0].IsObject()) return changed;
    const rapidjson::PoolValue& stream = streams.get()[0];
    const char* const members[2] = {fields::address, fields::address_sec};
    // The manifest (the source's SDP) is written from the stream's codec, TTL, payload
    // type, channel count, packet time and reference clock, its destinations (the legs
    // below) and the ports it sends on: any change of them is a new manifest, hence a new
    // version.
    {
        std::string manifest;
        for (const char* name : {fields::codec, fields::ttl, fields::payload_type, "frameSize",
                                 fields::refclk_ptp_traceable}) {
            if (const auto* v = Member(stream, name))
                manifest += std::string(name) + "=" + rapidjson::ConstValueRef(*v).ToString() + ";";
        }
        if (const auto* map = Member(stream, fields::map))
            if (map->IsArray()) manifest += "channels=" + std::to_string(map->Size()) + ";";
        if (const auto* ports = Member(source, "output_interfaces"))
            manifest += "ports=" + rapidjson::ConstValueRef(*ports).ToString() + ";";
        if (manifest != m_sManifestValues) {
            m_sManifestValues = manifest;
            changed = true;
        }
    }
    // The source's own values, should an activation have to be undone.
    if (const auto* enabled = Member(source, "enabled")) {
        m_bDeviceKnown = true;
        ++m_nSourceUpdates;
        m_bDeviceEnabled = rapidjson::ConstValueRef(*enabled).GetBool();
        const char* const user_defined[2] = {fields::address_user_defined, fields::address_user_defined_sec};
        for (unsigned leg = 0; leg < 2; ++leg) {
            const auto* address = Member(stream, members[leg]);
            m_sDeviceAddress[leg].clear();
            if (address && address->IsString()) m_sDeviceAddress[leg].assign(address->GetString(), address->GetStringLength());
            const auto* flag = Member(stream, user_defined[leg]);
            m_bDeviceUserDefined[leg] = flag && rapidjson::ConstValueRef(*flag).GetBool();
        }
    }
    for (unsigned leg = 0; leg < 2; ++leg) {
        // An empty text is no address: the leg keeps everything, its rtp flag included.
        const auto* address = Member(stream, members[leg]);
        if (!address || !address->IsString() || address->GetStringLength() == 0) continue;
        const bool leg_changed =
            UpdateConnectionData(leg, std::string(address->GetString(), address->GetStringLength()), m_Active);
        NMOSSenderTransportParams& params = m_Active.transport_params[leg];
        if (!params.rtp_enabled) {
            // Staged shows a leg as off only while it really sends nothing.
            params.rtp_enabled = m_Staged.transport_params[leg].rtp_enabled = true;
            changed = true;
        } else {
            changed |= leg_changed;
        }
    }
    return changed;
}

bool NMOSSender::UpdateConnectionData(unsigned leg, const std::string& address, NMOSSenderConnectionData& data) {
    if (address.empty() || leg >= data.transport_params.size()) return false;
    // The source's destination as its stream and SDP read it; a text that names none keeps the leg.
    device::stream_destination destination;
    if (!device::stream_destination::read_stored(address, destination) || destination.none()) return false;
    const std::string host = destination.host();
    const std::string port = destination.port_text();

    NMOSSenderTransportParams& params = data.transport_params[leg];
    bool changed = false;
    if (host != params.destination_ip) {
        params.destination_ip = host;
        data.activation_time = tai_now();
        changed = true;
    }
    if (port != params.destination_port) {
        params.destination_port = port;
        params.source_port = port;
        changed = true;
    }
    // A leg past the node's interfaces has no address of its own to send from.
    if (leg < GetHostInformation().GetInterfaceCount()) {
        const std::string source_ip = GetHostInformation().GetAddress(leg);
        if (source_ip != params.source_ip) {
            params.source_ip = source_ip;
            changed = true;
        }
    }
    return changed;
}

void NMOSSender::MirrorActive() {
    if (m_bEnableStaged || m_nLegsStaged || m_bPending) return;
    m_Staged.master_enable = m_Active.master_enable;
    m_Staged.transport_params = m_Active.transport_params;
}

bool NMOSSender::IsMulticast() const { return ::device::NMOS::IsMulticast(m_Active.transport_params[0].destination_ip); }

void NMOSSender::DoGet(rapidjson::PoolValue& object, rapidjson::PoolAllocator& a) const {
    using rapidjson::PoolValue;
    const NMOSHostInformation& host = GetHostInformation();
    object.AddMember("flow_id", Utils::CopyString(m_sFlowId, a), a);
    // A sender whose destination is one host sends unicast.
    const std::string& destination = m_Active.transport_params[0].destination_ip;
    std::uint32_t address = 0;
    const bool unicast = device::checks::ipv4(destination, address) && !IsMulticast();
    object.AddMember("transport", unicast ? "urn:x-nmos:transport:rtp.ucast" : "urn:x-nmos:transport:rtp.mcast", a);
    object.AddMember("device_id", Utils::CopyString(host.GetDeviceId(), a), a);
    object.AddMember("manifest_href", Utils::CopyString(m_sManifestHref, a), a);
    PoolValue bindings(rapidjson::kArrayType);
    const unsigned count = host.GetInterfaceCount();
    for (unsigned i = 0; i < count; ++i) bindings.PushBack(Utils::CopyString(host.GetInterfaceName(i), a), a);
    object.AddMember("interface_bindings", bindings, a);
    PoolValue subscription(rapidjson::kObjectType);
    // Only a unicast sender pushes to one receiver, and only while it sends; a multicast or
    // parked one names none (IS-05 active keeps the id it was given).
    rapidjson::PoolValue receiver_id;
    if (unicast && IsSending()) Utils::SetStringValueIf(receiver_id, m_Active.receiver_id, a);
    subscription.AddMember("receiver_id", receiver_id, a);
    subscription.AddMember("active", IsSending(), a);
    object.AddMember("subscription", subscription, a);
}

void NMOSSender::DoGetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& a) const {
    object.AddMember("type", Utils::CopyString(m_sType, a), a);
}

ConnectionResponse NMOSSender::DoGetConnection(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator,
                                               const std::string& sub) const {
    if (sub.empty()) {
        value.SetArray();
        for (const auto& query : m_SubQueries) value.PushBack(rapidjson::StringRef(query.name), allocator);
        return ConnectionSuccess;
    }
    const std::string name = sub + "/";
    for (const auto& query : m_SubQueries)
        if (name == query.name) return query.handler(value, allocator);
    return ConnectionNotFound;
}

ConnectionResponse NMOSSender::GetConstraints(rapidjson::PoolValue& value, rapidjson::PoolAllocator& a) const {
    using rapidjson::PoolValue;
    value.SetArray();
    const unsigned count = GetHostInformation().GetInterfaceCount();
    for (unsigned i = 0; i < count; ++i) {
        PoolValue leg(rapidjson::kObjectType);
        // Exactly what a PATCH takes (CheckPatch).
        PoolValue destination_ip(rapidjson::kObjectType);
        destination_ip.AddMember("pattern", Utils::CopyString(AddressPattern(GetHostInformation()), a), a);
        leg.AddMember("destination_ip", destination_ip, a);
        leg.AddMember("destination_port", PortEnum(a), a);
        // False only restates a leg that sends nothing.
        PoolValue on(rapidjson::kArrayType);
        on.PushBack(true, a);
        if (i < m_Active.transport_params.size() && !m_Active.transport_params[i].rtp_enabled &&
            !m_Staged.transport_params[i].rtp_enabled)
            on.PushBack(false, a);
        PoolValue rtp_enabled(rapidjson::kObjectType);
        rtp_enabled.AddMember("enum", on, a);
        leg.AddMember("rtp_enabled", rtp_enabled, a);
        PoolValue addresses(rapidjson::kArrayType);
        Utils::Constraints::GetInterfaceAddresses(addresses, a, GetHostInformation());
        PoolValue source_ip(rapidjson::kObjectType);
        source_ip.AddMember("enum", addresses, a);
        leg.AddMember("source_ip", source_ip, a);
        leg.AddMember("source_port", PortEnum(a), a);
        value.PushBack(leg, a);
    }
    return ConnectionSuccess;
}

ConnectionResponse NMOSSender::GetStaged(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator) const {
    GetConnectionData(m_Staged, value, allocator);
    return ConnectionSuccess;
}

ConnectionResponse NMOSSender::GetActive(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator) const {
    if (m_bStreaming) {
        GetConnectionData(m_Active, value, allocator);
    } else {
        // A source whose stream failed sends nothing: shown as switched off.
        NMOSSenderConnectionData shown = m_Active;
        shown.master_enable = false;
        GetConnectionData(shown, value, allocator);
    }
    return ConnectionSuccess;
}

ConnectionResponse NMOSSender::GetTransportfile(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator) const {
    // No transport file while nothing is sent; the manifest href answers 404 then too.
    if (!IsSending()) return ConnectionNotFound;
    value.SetObject();
    value.AddMember("location", Utils::CopyString(m_sManifestHref, allocator), allocator);
    return ConnectionRedirect;
}

void NMOSSender::GetConnectionData(const NMOSSenderConnectionData& data, rapidjson::PoolValue& value,
                                   rapidjson::PoolAllocator& a) const {
    using rapidjson::PoolValue;
    value.SetObject();
    PoolValue activation;
    ActivationDocument(data, activation, a, true);
    value.AddMember("activation", activation, a);
    value.AddMember("master_enable", data.master_enable, a);
    PoolValue receiver_id;
    Utils::SetStringValueIf(receiver_id, data.receiver_id, a);
    value.AddMember("receiver_id", receiver_id, a);
    PoolValue legs(rapidjson::kArrayType);
    const unsigned count = DocumentLegs(GetHostInformation());
    for (unsigned i = 0; i < count; ++i) {
        const NMOSSenderTransportParams& params = data.transport_params[i];
        PoolValue leg(rapidjson::kObjectType), member;
        Utils::SetIntValueIf(member, params.destination_port, a);
        leg.AddMember("destination_port", member, a);
        Utils::SetIntValueIf(member, params.source_port, a);
        leg.AddMember("source_port", member, a);
        Utils::SetStringValueIf(member, params.source_ip, a);
        leg.AddMember("source_ip", member, a);
        Utils::SetStringValueIf(member, params.destination_ip, a);
        leg.AddMember("destination_ip", member, a);
        leg.AddMember("rtp_enabled", params.rtp_enabled, a);
        legs.PushBack(leg, a);
    }
    value.AddMember("transport_params", legs, a);
}

void NMOSSender::ParseTransportParams(const rapidjson::PoolValue& element, unsigned leg) {
    if (!element.IsObject() || leg >= m_Staged.transport_params.size()) return;
    NMOSSenderTransportParams& params = m_Staged.transport_params[leg];
    auto take_port = [](const rapidjson::PoolValue* v, std::string& port) {
        if (!v) return;
        if (v->IsInt())
            port = std::to_string(v->GetInt());
        else if (v->IsString())
            port.assign(v->GetString(), v->GetStringLength());
    };
    if (const auto* v = Member(element, "destination_ip"))
        if (v->IsString()) params.destination_ip.assign(v->GetString(), v->GetStringLength());
    // A destination makes the leg send once activated.
    if (params.destination_ip != kAuto) params.rtp_enabled = true;
    take_port(Member(element, "destination_port"), params.destination_port);
    if (const auto* v = Member(element, "rtp_enabled")) params.rtp_enabled = rapidjson::ConstValueRef(*v).GetBool();
    if (const auto* v = Member(element, "source_ip"))
        if (v->IsString()) params.source_ip.assign(v->GetString(), v->GetStringLength());
    take_port(Member(element, "source_port"), params.source_port);
}

void NMOSSender::ResetStagedConnectionData() { static_cast<StagedActivation&>(m_Staged) = StagedActivation(); }

std::unique_ptr<rapidjson::PoolDocument> NMOSSender::ConfigurationMessage(const MessageWriter& writer) const {
    auto message = std::make_unique<rapidjson::PoolDocument>(kConfigurationMessageAllocatorId);
    rapidjson::PoolAllocator& a = message->GetAllocator();
    message->SetObject();
    message->AddMember(rapidjson::StringRef(fields::path),
                       Utils::CopyString("$.sessions.sources[?(@.id==" + GetId() + ")][0]", a), a);
    rapidjson::PoolValue value(rapidjson::kObjectType);
    writer(value, a);
    message->AddMember(rapidjson::StringRef(fields::value), value, a);
    return message;
}

void NMOSSender::Configure(bridge_callback& callback, const MessageWriter& writer) const {
    callback.bridge_configure(*ConfigurationMessage(writer));
}

void NMOSSender::Answer(rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator) {
    GetConnectionData(m_Staged, response, allocator);
    ResetStagedConnectionData();
}

bool NMOSSender::CheckPatch(const rapidjson::PoolValue& body, std::string& why, ActivationRequest& activation) const {
    // What GetConstraints offers.
    static const LegMember leg_members[] = {{"destination_ip", LegRule::Destination},
                                            {"source_ip", LegRule::AnyInterfaceAddress},
                                            {"destination_port", LegRule::Port},
                                            {"source_port", LegRule::Port},
                                            {"rtp_enabled", LegRule::RtpEnabled}};
    const NMOSHostInformation& host = GetHostInformation();
    PatchRules rules;
    rules.resource = "sender";
    rules.peer_id = "receiver_id";
    rules.legs = DocumentLegs(host);
    rules.host = &host;
    rules.leg_members = leg_members;
    rules.leg_member_count = sizeof leg_members / sizeof leg_members[0];
    // False only restates a leg that sends nothing ("master_enable" switches the sender off).
    for (unsigned i = 0; i < 2; ++i)
        rules.rtp_off[i] = !m_Active.transport_params[i].rtp_enabled && !m_Staged.transport_params[i].rtp_enabled;
    rules.destination_fault = [&host](const std::string& address) { return DestinationFault(address, host); };
    rules.leg_check = [this, &rules](unsigned i, const rapidjson::PoolValue& element, const std::string& leg,
                                     std::string& why) {
        const bool sends = !rules.rtp_off[i];
        const auto* enabled = Member(element, "rtp_enabled");
        // The leg's destination goes to the device: "auto" stands for the active address,
        // and a leg that has none has nothing to send (the text "auto" is no destination).
        std::string ip = m_Staged.transport_params[i].destination_ip;
        if (const auto* v = Member(element, "destination_ip")) ip.assign(v->GetString(), v->GetStringLength());
        if (ip == kAuto) ip = m_Active.transport_params[i].destination_ip;
        const bool no_destination = ip == kAuto || ip.empty();
        if (enabled && !enabled->GetBool() && !no_destination) {
            why = leg + " is given a destination: \"rtp_enabled\" must be true";
            return false;
        }
        // A leg that sends nothing, left out ({}) or restated as staged shows it ("rtp_enabled"
        // false, "auto" throughout), is left as it is.
        bool restated = element.ObjectEmpty() || (enabled && !enabled->GetBool());
        for (auto m = element.MemberBegin(); m != element.MemberEnd() && restated; ++m)
            restated = std::string(m->name.GetString(), m->name.GetStringLength()) == "rtp_enabled" ||
                       (m->value.IsString() && std::string(m->value.GetString(), m->value.GetStringLength()) == kAuto);
        if (no_destination && !sends && restated) return true;
        if (no_destination) {
            why = leg + " has no destination address yet: give \"destination_ip\"";
            return false;
        }
        return true;
    };
    PatchRequest request;
    if (!Check::Patch(body, rules, request, why)) return false;
    activation = request.activation;
    return true;
}

NMOSSender::StagedPatch NMOSSender::StagePatch(const rapidjson::PoolValue& body, rapidjson::PoolValue& response,
                                               rapidjson::PoolAllocator& allocator) {
    StagedPatch staged;
    staged.answered = true;
    if (body.IsObject() && body.ObjectEmpty()) {
        GetConnectionData(m_Staged, response, allocator);
        return staged;
    }
    if (!CheckPatch(body, staged.why, staged.activation)) {
        RV_LOG_LIMITED(4, "NMOS sender %s: PATCH refused: %s\n", GetId().c_str(), staged.why.c_str());
        GetConnectionData(m_Staged, response, allocator);
        staged.result = ConnectionBadRequest;
        return staged;
    }
    if (LockedByPending(staged.activation, m_bPending)) {
        staged.why = "an activation is pending: only a cancellation (\"mode\": null) is taken";
        GetConnectionData(m_Staged, response, allocator);
        staged.result = ConnectionLocked;
        return staged;
    }
    // Checked whole: staged from here on (kept aside, should the device refuse it).
    m_StagedBefore = m_Staged;
    m_bEnableStagedBefore = m_bEnableStaged;
    m_nLegsStagedBefore = m_nLegsStaged;
    m_bPendingBefore = m_bPending;
    if (const auto* v = Member(body, "master_enable")) {
        m_Staged.master_enable = v->GetBool();
        m_bEnableStaged = true;
    }
    if (const auto* v = Member(body, "receiver_id")) {
        m_Staged.receiver_id.clear();
        Utils::ReadString(*v, m_Staged.receiver_id);
    }
    if (const auto* params = Member(body, "transport_params")) {
        for (unsigned i = 0; i < params->Size(); ++i) ParseTransportParams((*params)[i], i);
        m_nLegsStaged = std::max(m_nLegsStaged, std::min(params->Size(), 2u));
    }
    staged.changed = true;
    // An activation applies the whole staged set again, changed or not.
    if (staged.activation.mode == ActivationRequest::Immediate || staged.activation.Scheduled()) {
        m_bEnableStaged = true;
        m_nLegsStaged = 2;
    }
    if (!StageActivation(staged.activation, m_Staged, m_bPending)) {
        // Nothing activated now: the staged document, with a pending activation shown.
        GetConnectionData(m_Staged, response, allocator);
        return staged;
    }
    if (m_bEnableStaged || m_nLegsStaged) staged.message = ActivationMessage();
    staged.answered = false;
    return staged;
}

std::unique_ptr<rapidjson::PoolDocument> NMOSSender::ActivationMessage() const {
    // "enabled" goes only with a staged "master_enable": the staged flag is false on every
    // new sender, and sending it would switch off a running source whose controller only
    // moves its destination.
    const bool send_enable = m_bEnableStaged;
    const unsigned taken = m_nLegsStaged;
    const NMOSSenderConnectionData& staged = m_Staged;
    return ConfigurationMessage([&](rapidjson::PoolValue& value, rapidjson::PoolAllocator& a) {
        if (send_enable) value.AddMember(rapidjson::StringRef("enabled"), staged.master_enable, a);
        rapidjson::PoolValue stream(rapidjson::kObjectType);
        const char* const address_members[2] = {fields::address, fields::address_sec};
        const char* const user_defined_members[2] = {fields::address_user_defined, fields::address_user_defined_sec};
        for (unsigned b = 0; b < taken; ++b) {
            std::string address, port;
            // A leg without a destination sends nothing and keeps the device's (empty) address.
            if (!StagedDestination(b, address, port)) continue;
            // The model's own form: a port only where it is not the default one.
            if (port != std::to_string(device::checks::default_rtp_port)) address += ":" + port;
            stream.AddMember(rapidjson::StringRef(address_members[b]), Utils::CopyString(address, a), a);
            stream.AddMember(rapidjson::StringRef(user_defined_members[b]), true, a);
        }
        rapidjson::PoolValue streams(rapidjson::kArrayType);
        streams.PushBack(stream, a);
        value.AddMember(rapidjson::StringRef(fields::streams), streams, a);
    });
}

bool NMOSSender::StagedDestination(unsigned leg, std::string& ip, std::string& port) const {
    if (leg >= m_nLegsStaged || leg >= 2) return false;
    const NMOSSenderTransportParams& staged = m_Staged.transport_params[leg];
    ip = staged.destination_ip == kAuto ? m_Active.transport_params[leg].destination_ip : staged.destination_ip;
    if (ip == kAuto || ip.empty()) return false;
    port = staged.destination_port == kAuto ? std::to_string(device::checks::default_rtp_port) : staged.destination_port;
    return true;
}

bool NMOSSender::OutcomePending() const {
    // 0: not set up yet; 1 while enabled: a unicast destination's address being looked up.
    return m_nStateCode == 0 || (m_nStateCode == 1 && m_Active.master_enable);
}

std::unique_ptr<rapidjson::PoolDocument> NMOSSender::UndoMessage() const {
    if (!m_bDeviceKnown) return nullptr;
    // The members the activation's message writes, with the source's values.
    const bool send_enable = m_bEnableStaged;
    const unsigned taken = m_nLegsStaged;
    return ConfigurationMessage([&](rapidjson::PoolValue& value, rapidjson::PoolAllocator& a) {
        if (send_enable) value.AddMember(rapidjson::StringRef("enabled"), m_bDeviceEnabled, a);
        rapidjson::PoolValue stream(rapidjson::kObjectType);
        const char* const address_members[2] = {fields::address, fields::address_sec};
        const char* const user_defined_members[2] = {fields::address_user_defined, fields::address_user_defined_sec};
        for (unsigned b = 0; b < taken && b < 2; ++b) {
            if (m_sDeviceAddress[b].empty()) continue;
            stream.AddMember(rapidjson::StringRef(address_members[b]), Utils::CopyString(m_sDeviceAddress[b], a), a);
            stream.AddMember(rapidjson::StringRef(user_defined_members[b]), m_bDeviceUserDefined[b], a);
        }
        rapidjson::PoolValue streams(rapidjson::kArrayType);
        streams.PushBack(stream, a);
        value.AddMember(rapidjson::StringRef(fields::streams), streams, a);
    });
}

bool NMOSSender::SourceHolds(const rapidjson::PoolValue& message) const {
    if (!m_bDeviceKnown || !message.IsObject()) return false;
    const auto* value = Member(message, fields::value);
    if (!value || !value->IsObject()) return false;
    if (const auto* enabled = Member(*value, "enabled"))
        if (!enabled->IsBool() || enabled->GetBool() != m_bDeviceEnabled) return false;
    const auto* streams = Member(*value, fields::streams);
    if (!streams) return true;
    if (!streams->IsArray() || streams->Empty() || !(*streams)[0].IsObject()) return false;
    const char* const members[2] = {fields::address, fields::address_sec};
    for (unsigned leg = 0; leg < 2; ++leg) {
        const auto* given = Member((*streams)[0], members[leg]);
        if (!given) continue;
        if (!given->IsString()) return false;
        const std::string text(given->GetString(), given->GetStringLength());
        // One destination however it is written ("a.b.c.d" is "a.b.c.d:5004").
        device::stream_destination wanted, held;
        if (device::stream_destination::read_stored(text, wanted) &&
            device::stream_destination::read_stored(m_sDeviceAddress[leg], held)) {
            if (wanted != held) return false;
        } else if (text != m_sDeviceAddress[leg]) {
            return false;
        }
    }
    return true;
}

void NMOSSender::Activate() {
    // IS-05 times are TAI.
    m_Active.activation_time = tai_now();
    m_Active.mode = m_Staged.mode;
    m_Active.receiver_id = m_Staged.receiver_id;
    m_Active.requested_time = m_Staged.requested_time;
    m_Active.requested_set = m_Staged.requested_set;
    m_bEnableStaged = false;
    m_nLegsStaged = 0;
    m_bPending = false;
    // Staged says what the device now does (its publication is in active by now).
    MirrorActive();
}

void NMOSSender::ActivatePatch(rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator) {
    Activate();
    m_Staged.activation_time = m_Active.activation_time;
    Answer(response, allocator);
}

void NMOSSender::UndoStaging() {
    m_Staged = m_StagedBefore;
    m_bEnableStaged = m_bEnableStagedBefore;
    m_nLegsStaged = m_nLegsStagedBefore;
    m_bPending = m_bPendingBefore;
}

void NMOSSender::ActivateScheduled() {
    Activate();
    ResetStagedConnectionData();
}

void NMOSSender::AbandonScheduled() {
    m_bPending = false;
    ResetStagedConnectionData();
}

ConnectionResponse NMOSSender::DoPatch(const rapidjson::PoolValue& body, bridge_callback& callback,
                                       rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator) {
    StagedPatch staged = StagePatch(body, response, allocator);
    if (staged.answered) return staged.result;
    try {
        if (staged.message) callback.bridge_configure(*staged.message);
    } catch (...) {
        UndoStaging();
        throw;
    }
    ActivatePatch(response, allocator);
    return ConnectionSuccess;
}

}  // namespace NMOS
}  // namespace device
