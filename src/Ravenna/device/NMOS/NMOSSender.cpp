#include "Ravenna/device/NMOS/NMOSSender.h"

#include <algorithm>
#include <cstdint>

#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "Ravenna/device/bridge_interface.h"
#include "Ravenna/device/device_helpers.h"
#include "device/fields.h"

namespace device {
namespace NMOS {

namespace {

const char* const kAuto = "auto";
const int kConfigurationMessageAllocatorId = 0x7050001;

// Parameter sets have two legs; documents show no more legs than the node has interfaces.
unsigned DocumentLegs(const NMOSHostInformation& host) {
    return std::min<unsigned>(host.GetInterfaceCount(), 2);
}

const rapidjson::PoolValue* Member(const rapidjson::PoolValue& object, const char* name) {
    auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// What a PATCH may stage as an address: a dotted-quad IPv4 address or "auto".
bool IsAddressValue(const rapidjson::PoolValue& v) {
    if (!v.IsString()) return false;
    const std::string text(v.GetString(), v.GetStringLength());
    std::uint32_t ip = 0;
    return text == kAuto || ConvertIP_Strict(text, ip);
}

// What a PATCH may stage as a port: an integer 1 to 65535 or "auto".
bool IsPortValue(const rapidjson::PoolValue& v) {
    if (v.IsInt()) return v.GetInt() >= 1 && v.GetInt() <= 65535;
    return v.IsString() && std::string(v.GetString(), v.GetStringLength()) == kAuto;
}

// Every present address and port of one "transport_params" element is usable, so nothing
// unusable is staged and later sent with the address.
bool IsUsableElement(const rapidjson::PoolValue& element) {
    for (const char* name : {"destination_ip", "source_ip"})
        if (const auto* v = Member(element, name))
            if (!IsAddressValue(*v)) return false;
    for (const char* name : {"destination_port", "source_port"})
        if (const auto* v = Member(element, name))
            if (!IsPortValue(*v)) return false;
    return true;
}

rapidjson::PoolValue TimeValue(const Timestamp& t, rapidjson::PoolAllocator& allocator) {
    if (t == Timestamp()) return rapidjson::PoolValue();
    return Utils::CopyString(to_string(t), allocator);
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
    m_Active.activation_time = utc_now();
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
    const rapidjson::ConstValueRef streams = rapidjson::ConstValueRef(source)["streams"];
    // The device always writes an array whose first element is an object; anything else
    // keeps the legs.
    if (!streams->IsArray() || streams->Empty() || !streams.get()[0].IsObject()) return changed;
    const rapidjson::PoolValue& stream = streams.get()[0];
    const char* const members[2] = {fields::address, fields::address_sec};
    for (unsigned leg = 0; leg < 2; ++leg) {
        // An empty text is no address: the leg keeps everything, its rtp flag included.
        const auto* address = Member(stream, members[leg]);
        if (!address || !address->IsString() || address->GetStringLength() == 0) continue;
        const bool leg_changed =
            UpdateConnectionData(leg, std::string(address->GetString(), address->GetStringLength()), m_Active);
        NMOSSenderTransportParams& params = m_Active.transport_params[leg];
        if (!params.rtp_enabled) {
            params.rtp_enabled = true;
            changed = true;
        } else {
            changed |= leg_changed;
        }
    }
    return changed;
}

bool NMOSSender::UpdateConnectionData(unsigned leg, const std::string& address, NMOSSenderConnectionData& data) {
    if (address.empty() || leg >= data.transport_params.size()) return false;
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;) {
        const auto colon = address.find(':', start);
        pieces.push_back(address.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    const std::string& host = pieces[0];
    const std::string port = pieces.size() == 2 ? pieces[1] : "5004";

    NMOSSenderTransportParams& params = data.transport_params[leg];
    bool changed = false;
    if (host != params.destination_ip) {
        params.destination_ip = host;
        data.activation_time = utc_now();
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

void NMOSSender::DoGet(rapidjson::PoolValue& object, rapidjson::PoolAllocator& a) const {
    using rapidjson::PoolValue;
    const NMOSHostInformation& host = GetHostInformation();
    object.AddMember("flow_id", Utils::CopyString(m_sFlowId, a), a);
    object.AddMember("transport", "urn:x-nmos:transport:rtp.mcast", a);
    object.AddMember("device_id", Utils::CopyString(host.GetDeviceId(), a), a);
    object.AddMember("manifest_href", Utils::CopyString(m_sManifestHref, a), a);
    PoolValue bindings(rapidjson::kArrayType);
    const unsigned count = host.GetInterfaceCount();
    for (unsigned i = 0; i < count; ++i) bindings.PushBack(Utils::CopyString(host.GetInterfaceName(i), a), a);
    object.AddMember("interface_bindings", bindings, a);
    PoolValue subscription(rapidjson::kObjectType);
    subscription.AddMember("receiver_id", PoolValue(), a);
    subscription.AddMember("active", false, a);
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
        leg.AddMember("destination_ip", PoolValue(rapidjson::kObjectType), a);
        leg.AddMember("destination_port", PortEnum(a), a);
        leg.AddMember("rtp_enabled", PoolValue(rapidjson::kObjectType), a);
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
    GetConnectionData(m_Active, value, allocator);
    return ConnectionSuccess;
}

ConnectionResponse NMOSSender::GetTransportfile(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator) const {
    value.SetObject();
    value.AddMember("location", Utils::CopyString(m_sManifestHref, allocator), allocator);
    return ConnectionRedirect;
}

void NMOSSender::GetConnectionData(const NMOSSenderConnectionData& data, rapidjson::PoolValue& value,
                                   rapidjson::PoolAllocator& a) const {
    using rapidjson::PoolValue;
    value.SetObject();
    PoolValue activation(rapidjson::kObjectType);
    activation.AddMember("activation_time", TimeValue(data.activation_time, a), a);
    PoolValue mode;
    Utils::SetStringValueIf(mode, data.mode, a);
    activation.AddMember("mode", mode, a);
    activation.AddMember("requested_time", TimeValue(data.requested_time, a), a);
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
    take_port(Member(element, "destination_port"), params.destination_port);
    if (const auto* v = Member(element, "rtp_enabled")) params.rtp_enabled = rapidjson::ConstValueRef(*v).GetBool();
    if (const auto* v = Member(element, "source_ip"))
        if (v->IsString()) params.source_ip.assign(v->GetString(), v->GetStringLength());
    take_port(Member(element, "source_port"), params.source_port);
}

void NMOSSender::ResetStagedConnectionData() {
    m_Staged.mode.clear();
    m_Staged.requested_time = Timestamp();
    m_Staged.activation_time = Timestamp();
}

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

ConnectionResponse NMOSSender::StagePatch(const rapidjson::PoolValue& body,
                                          std::unique_ptr<rapidjson::PoolDocument>& message,
                                          rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator) {
    message.reset();
    if ((body.IsObject() && body.ObjectEmpty()) || (body.IsArray() && body.Empty())) {
        Answer(response, allocator);
        return ConnectionSuccess;
    }
    auto refuse = [&] {
        Answer(response, allocator);
        return ConnectionBadRequest;
    };
    if (!body.IsObject()) return refuse();
    const rapidjson::PoolValue* activation = Member(body, "activation");
    const rapidjson::PoolValue* master_enable = Member(body, "master_enable");
    const rapidjson::PoolValue* receiver_id = Member(body, "receiver_id");
    const rapidjson::PoolValue* transport_params = Member(body, "transport_params");

    // Members of another type, and addresses or ports that could not be sent, refuse the
    // whole body before anything is staged.
    if (activation && !activation->IsObject() && !activation->IsNull()) return refuse();
    if (transport_params && !transport_params->IsArray() && !transport_params->IsNull()) return refuse();
    const unsigned k = transport_params && transport_params->IsArray() ? transport_params->Size() : 0;
    const unsigned taken = std::min(k, 2u);
    for (unsigned i = 0; i < taken; ++i) {
        const rapidjson::PoolValue& element = (*transport_params)[i];
        if (!element.IsNull() && (!element.IsObject() || !IsUsableElement(element))) return refuse();
        // The leg's destination goes to the device: "auto" stands for the active address,
        // and a leg that has none has nothing to send (the text "auto" is no destination).
        std::string ip = m_Staged.transport_params[i].destination_ip;
        if (element.IsObject())
            if (const auto* v = Member(element, "destination_ip")) ip.assign(v->GetString(), v->GetStringLength());
        if (ip == kAuto) ip = m_Active.transport_params[i].destination_ip;
        if (ip == kAuto || ip.empty()) return refuse();
    }

    const bool took_master_enable = master_enable && master_enable->IsBool();
    if (took_master_enable) m_Staged.master_enable = master_enable->GetBool();
    if (receiver_id) {
        m_Staged.receiver_id.clear();
        Utils::ReadString(*receiver_id, m_Staged.receiver_id);
    }
    if (activation) {
        const rapidjson::ConstValueRef object(*activation);
        m_Staged.mode.clear();
        Utils::ReadString(object["mode"], m_Staged.mode);
        const rapidjson::ConstValueRef requested = object["requested_time"];
        // A text that is no time stamp throws here, with the members above staged.
        if (requested->IsString())
            m_Staged.requested_time = from_string(std::string(requested->GetString(), requested->GetStringLength()));
    }
    for (unsigned i = 0; i < taken; ++i) ParseTransportParams((*transport_params)[i], i);

    if (!receiver_id && !activation && !transport_params && !took_master_enable) return refuse();

    // "enabled" goes only with a "master_enable" of this PATCH: the staged flag is false on
    // every new sender, and sending it would switch off a running source whose controller
    // only moves its destination.
    const NMOSSenderConnectionData& staged = m_Staged;
    const NMOSSenderConnectionData& active = m_Active;
    message = ConfigurationMessage([&](rapidjson::PoolValue& value, rapidjson::PoolAllocator& a) {
        if (took_master_enable) value.AddMember(rapidjson::StringRef("enabled"), staged.master_enable, a);
        rapidjson::PoolValue stream(rapidjson::kObjectType);
        const char* const address_members[2] = {fields::address, fields::address_sec};
        const char* const user_defined_members[2] = {fields::address_user_defined, fields::address_user_defined_sec};
        for (unsigned b = 0; b < taken; ++b) {
            const NMOSSenderTransportParams& leg = staged.transport_params[b];
            std::string address =
                leg.destination_ip == kAuto ? active.transport_params[b].destination_ip : leg.destination_ip;
            if (leg.destination_port != kAuto) address += ":" + leg.destination_port;
            stream.AddMember(rapidjson::StringRef(address_members[b]), Utils::CopyString(address, a), a);
            stream.AddMember(rapidjson::StringRef(user_defined_members[b]), true, a);
        }
        rapidjson::PoolValue streams(rapidjson::kArrayType);
        streams.PushBack(stream, a);
        value.AddMember(rapidjson::StringRef(fields::streams), streams, a);
    });
    return ConnectionSuccess;
}

void NMOSSender::ActivatePatch(rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator) {
    m_Active.mode = m_Staged.mode;
    m_Staged.requested_time = Timestamp();
    m_Staged.activation_time = utc_now();
    Answer(response, allocator);
}

ConnectionResponse NMOSSender::DoPatch(const rapidjson::PoolValue& body, bridge_callback& callback,
                                       rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator) {
    std::unique_ptr<rapidjson::PoolDocument> message;
    const ConnectionResponse result = StagePatch(body, message, response, allocator);
    if (!message) return result;
    callback.bridge_configure(*message);
    ActivatePatch(response, allocator);
    return ConnectionSuccess;
}

}  // namespace NMOS
}  // namespace device
