#include "Ravenna/device/NMOS/NMOSReceiver.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "Ravenna/device/bridge_interface.h"
#include "sdp/connection.h"
#include "tools/log.h"

namespace device {
namespace NMOS {

namespace {

using rapidjson::ConstValueRef;
using rapidjson::PoolAllocator;
using rapidjson::PoolValue;

const char* const transport_rtp_mcast = "urn:x-nmos:transport:rtp.mcast";
const char* const transport_file_type = "application/sdp";
const char* const default_port = "5004";

// A member found without a report; null when absent or when object is no object.
const PoolValue* find(const PoolValue& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    auto m = object.FindMember(name);
    return m == object.MemberEnd() ? nullptr : &m->value;
}

std::string text_of(const PoolValue& value) {
    return value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : std::string();
}

bool begins_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A set text as a string, an empty one as null.
PoolValue text_or_null(const std::string& text, PoolAllocator& a) {
    PoolValue v;
    Utils::SetStringValueIf(v, text, a);
    return v;
}

PoolValue time_or_null(const Timestamp& t, PoolAllocator& a) {
    return t == Timestamp() ? PoolValue() : Utils::CopyString(to_string(t), a);
}

// "auto" shows the default RTP port; a text that is no decimal number shows 0.
PoolValue port_value(const std::string& text) {
    if (text.empty()) return PoolValue();
    const std::string digits = text == "auto" ? std::string(default_port) : text;
    errno = 0;
    char* end = nullptr;
    const long long port = std::strtoll(digits.c_str(), &end, 10);
    if (end == digits.c_str() || *end != '\0' || errno == ERANGE || port < INT32_MIN || port > INT32_MAX)
        return PoolValue(0);
    return PoolValue(int(port));
}

void reset(NMOSReceiverTransportParams& leg, bool rtp_enabled) {
    leg.source_ip.clear();
    leg.multicast_ip.clear();
    leg.interface_ip = "auto";
    leg.destination_port = "auto";
    leg.rtp_enabled = rtp_enabled;
}

}  // namespace

const std::string NMOSReceiver::m_sType = "receiver";

NMOSReceiver::NMOSReceiver(const NMOSHostInformation& host_information, const std::string& id)
    : NMOSBaseResource(host_information),
      m_SubQueries{{"constraints/", &NMOSReceiver::GetConstraints},
                   {"staged/", &NMOSReceiver::GetStaged},
                   {"active/", &NMOSReceiver::GetActive}} {
    SetId(id);
    SetNMOSId(CreateNMOSId(host_information.GetNodeId() + "Receiver " + id));
    SetDescription("Velmora Zefran Ravenna Audio Receiver");
}

NMOSReceiver::~NMOSReceiver() = default;

unsigned NMOSReceiver::LegCount() const { return std::min(2u, GetHostInformation().GetInterfaceCount()); }

// --- sink tracking ---------------------------------------------------------------------

bool NMOSReceiver::DoUpdate(const PoolValue& sink) {
    bool changed = false;
    if (const PoolValue* name = find(sink, "name")) {
        std::string label = GetLabel();
        Utils::ReadString(*name, label);
        changed = SetLabel(label);
    }
    const PoolValue* source = find(sink, "source");
    const PoolValue* state = find(sink, "state");
    const PoolValue* manual_SDP = find(sink, "manual_SDP");
    if (!source || !state || !manual_SDP) return changed;

    const std::string source_text = text_of(*source);
    m_bFollowing = false;
    if (!m_sManifestHref.empty() && m_sManifestHref == source_text)
        m_bFollowing = true;
    else if (begins_with(source_text, "manual://"))
        m_bFollowing = !m_Staged.transport_file.empty() && m_Staged.transport_file == text_of(*manual_SDP);

    const ConstValueRef code = ConstValueRef(*state)["code"];
    const bool receiving = code->IsInt() && code->GetInt() == 3;

    if (m_bFollowing) {
        for (auto& leg : m_Active.transport_params) reset(leg, false);
        const ConstValueRef interfaces = ConstValueRef(*state)["sdp"]["interfaces"];
        for (unsigned i = 0; i < LegCount(); ++i) {
            if (!interfaces->IsArray() || i >= interfaces->Size()) {
                if (!interfaces.IsMissing())
                    RV_LOG(4, "NMOS receiver %s: the sink's SDP lists no interface %u.\n", GetId().c_str(), i);
                continue;
            }
            const ConstValueRef entry(interfaces.get()[i]);
            std::string port;
            // An interface the sink does not receive on (no port) keeps the reset leg: a
            // used leg without a port would be shown with a null port.
            if (!Utils::ReadString(entry["port"], port) || port.empty()) continue;
            NMOSReceiverTransportParams& leg = m_Active.transport_params[i];
            std::string address;
            if (Utils::ReadString(entry["address"], address))
                leg.multicast_ip = sdp::connection::address_without_ttl(address);
            leg.interface_ip = GetHostInformation().GetAddress(i);
            leg.rtp_enabled = true;
            leg.destination_port = port;
            Utils::ReadString(entry["source"], leg.source_ip);
        }
        if (receiving != m_bReceiving) {
            m_bReceiving = receiving;
            changed = true;
            if (m_bReceiving) {
                m_Active.sender_id = m_Staged.sender_id;
                // Connected by a target PUT (no sender staged): its sender stays the
                // subscription's.
                if (!m_Active.sender_id.empty()) m_sSubscriptionSenderId = m_Active.sender_id;
                m_Active.transport_file = m_Staged.transport_file;
                m_Active.requested_time = m_Staged.requested_time;
                m_Active.activation_time = utc_now();
                m_Active.mode = m_Staged.mode;
                m_Staged.mode.clear();
            }
        }
    } else if (receiving != m_bReceiving) {
        m_bReceiving = receiving;
        changed = true;
    }
    return changed;
}

// --- IS-04 ------------------------------------------------------------------------------

void NMOSReceiver::DoGet(PoolValue& object, PoolAllocator& a) const {
    const NMOSHostInformation& host = GetHostInformation();
    object.AddMember("transport", rapidjson::StringRef(transport_rtp_mcast), a);
    object.AddMember("device_id", Utils::CopyString(host.GetDeviceId(), a), a);
    PoolValue bindings(rapidjson::kArrayType);
    for (unsigned i = 0; i < host.GetInterfaceCount(); ++i)
        bindings.PushBack(Utils::CopyString(host.GetInterfaceName(i), a), a);
    object.AddMember("interface_bindings", bindings, a);
    PoolValue subscription(rapidjson::kObjectType);
    subscription.AddMember("sender_id", m_bFollowing ? text_or_null(m_sSubscriptionSenderId, a) : PoolValue(), a);
    subscription.AddMember("active", m_bReceiving, a);
    object.AddMember("subscription", subscription, a);
    object.AddMember("format", "urn:x-nmos:format:audio", a);
    PoolValue media_types(rapidjson::kArrayType);
    media_types.PushBack("audio/L24", a).PushBack("audio/L16", a);
    PoolValue caps(rapidjson::kObjectType);
    caps.AddMember("media_types", media_types, a);
    object.AddMember("caps", caps, a);
}

void NMOSReceiver::DoGetType(PoolValue& object, PoolAllocator& a) const {
    object.AddMember("type", Utils::CopyString(m_sType, a), a);
}

NMOSReceiver::PutResult NMOSReceiver::StagePut(const PoolValue& body,
                                               std::shared_ptr<rapidjson::PoolDocument>& message) {
    message.reset();
    if (!body.IsObject()) return PutRefused;
    m_sPreviousSenderId = m_sSubscriptionSenderId;
    m_sPreviousHref = m_sManifestHref;
    if (body.MemberCount() == 0) {
        // Unsubscribe: the sink stops playing what this receiver connected it to; a source
        // set on the device by other means is not this receiver's to clear.
        const bool changed = !m_sSubscriptionSenderId.empty() || !m_sManifestHref.empty() || m_bFollowing;
        if (m_bFollowing)
            message = MakeConfiguration([](PoolValue& value, PoolAllocator& a) {
                value.AddMember("source", Utils::CopyString(std::string(), a), a);
            });
        m_sSubscriptionSenderId.clear();
        m_sManifestHref.clear();
        return changed ? PutChanged : PutUnchanged;
    }
    const PoolValue* transport = find(body, "transport");
    const PoolValue* href = find(body, "manifest_href");
    const PoolValue* id = find(body, "id");
    if (!transport || !href || !id) return PutRefused;
    if (!transport->IsString() || text_of(*transport) != transport_rtp_mcast) return PutRefused;
    if (!href->IsString() || !id->IsString()) return PutRefused;
    const std::string href_text = text_of(*href);
    // Any other scheme would pick another resolver of the sink (a stored file, a manual
    // SDP, a DNS-SD name): only a manifest fetched over HTTP is taken.
    if (!begins_with(href_text, "http://")) return PutRefused;

    bool changed = false;
    const std::string id_text = text_of(*id);
    if (id_text != m_sSubscriptionSenderId) {
        m_sSubscriptionSenderId = id_text;
        changed = true;
    }
    if (href_text != m_sManifestHref) {
        m_sManifestHref = href_text;
        message = MakeConfiguration([&href_text](PoolValue& value, PoolAllocator& a) {
            value.AddMember("source", Utils::CopyString(href_text, a), a);
        });
        changed = true;
    }
    return changed ? PutChanged : PutUnchanged;
}

void NMOSReceiver::UnstagePut() {
    // So that the same target sent again is tried again.
    m_sSubscriptionSenderId = m_sPreviousSenderId;
    m_sManifestHref = m_sPreviousHref;
}

bool NMOSReceiver::DoPut(const PoolValue& body, bridge_callback& callback) {
    std::shared_ptr<rapidjson::PoolDocument> message;
    const bool changed = StagePut(body, message) == PutChanged;
    if (message) {
        try {
            callback.bridge_configure(*message);
        } catch (...) {
            UnstagePut();
            throw;
        }
    }
    return changed;
}

std::shared_ptr<rapidjson::PoolDocument> NMOSReceiver::MakeConfiguration(const ValueWriter& writer) const {
    auto message = std::make_shared<rapidjson::PoolDocument>(0x7000110);
    PoolAllocator& a = message->GetAllocator();
    message->SetObject();
    message->AddMember("path", Utils::CopyString("$.sessions.sinks[?(@.id==" + GetId() + ")][0]", a), a);
    PoolValue value(rapidjson::kObjectType);
    writer(value, a);
    message->AddMember("value", value, a);
    return message;
}

void NMOSReceiver::Configure(bridge_callback& callback, const ValueWriter& writer) const {
    const auto message = MakeConfiguration(writer);
    callback.bridge_configure(*message);
}

// --- IS-05 ------------------------------------------------------------------------------

ConnectionResponse NMOSReceiver::DoGetConnection(PoolValue& value, PoolAllocator& a, const std::string& sub) const {
    if (sub.empty()) {
        value.SetArray();
        for (const auto& q : m_SubQueries) value.PushBack(rapidjson::StringRef(q.name), a);
        return ConnectionSuccess;
    }
    const std::string name = sub + "/";
    for (const auto& q : m_SubQueries)
        if (name == q.name) return (this->*q.handler)(value, a);
    return ConnectionNotFound;
}

ConnectionResponse NMOSReceiver::GetConstraints(PoolValue& value, PoolAllocator& a) const {
    const NMOSHostInformation& host = GetHostInformation();
    value.SetArray();
    for (unsigned i = 0; i < host.GetInterfaceCount(); ++i) {
        PoolValue addresses(rapidjson::kArrayType);
        Utils::Constraints::GetInterfaceAddresses(addresses, a, host);
        PoolValue interface_ip(rapidjson::kObjectType);
        interface_ip.AddMember("enum", addresses, a);
        PoolValue ports(rapidjson::kArrayType);
        for (int port : Utils::Constraints::GetPossiblePorts()) ports.PushBack(port, a);
        PoolValue destination_port(rapidjson::kObjectType);
        destination_port.AddMember("enum", ports, a);
        PoolValue leg(rapidjson::kObjectType);
        leg.AddMember("interface_ip", interface_ip, a);
        leg.AddMember("destination_port", destination_port, a);
        leg.AddMember("rtp_enabled", PoolValue(rapidjson::kObjectType), a);
        leg.AddMember("source_ip", PoolValue(rapidjson::kObjectType), a);
        leg.AddMember("multicast_ip", PoolValue(rapidjson::kObjectType), a);
        value.PushBack(leg, a);
    }
    return ConnectionSuccess;
}

ConnectionResponse NMOSReceiver::GetStaged(PoolValue& value, PoolAllocator& a) const {
    value.SetObject();
    GetConnectionData(m_Staged, value, a);
    return ConnectionSuccess;
}

ConnectionResponse NMOSReceiver::GetActive(PoolValue& value, PoolAllocator& a) const {
    value.SetObject();
    GetConnectionData(m_Active, value, a);
    return ConnectionSuccess;
}

void NMOSReceiver::GetConnectionData(const NMOSReceiverConnectionData& data, PoolValue& value,
                                     PoolAllocator& a) const {
    value.AddMember("sender_id", text_or_null(data.sender_id, a), a);
    value.AddMember("master_enable", true, a);
    PoolValue activation(rapidjson::kObjectType);
    activation.AddMember("mode", text_or_null(data.mode, a), a);
    activation.AddMember("requested_time", time_or_null(data.requested_time, a), a);
    activation.AddMember("activation_time", time_or_null(data.activation_time, a), a);
    value.AddMember("activation", activation, a);
    PoolValue transport_file(rapidjson::kObjectType);
    transport_file.AddMember("data", text_or_null(data.transport_file, a), a);
    transport_file.AddMember("type", rapidjson::StringRef(transport_file_type), a);
    value.AddMember("transport_file", transport_file, a);
    PoolValue legs(rapidjson::kArrayType);
    for (unsigned i = 0; i < LegCount(); ++i) {
        const NMOSReceiverTransportParams& leg = data.transport_params[i];
        PoolValue object(rapidjson::kObjectType);
        object.AddMember("source_ip", text_or_null(leg.source_ip, a), a);
        object.AddMember("multicast_ip", text_or_null(leg.multicast_ip, a), a);
        object.AddMember("destination_port", port_value(leg.destination_port), a);
        object.AddMember("interface_ip", Utils::CopyString(GetHostInformation().GetAddress(i), a), a);
        object.AddMember("rtp_enabled", leg.rtp_enabled, a);
        legs.PushBack(object, a);
    }
    value.AddMember("transport_params", legs, a);
}

bool NMOSReceiver::ParseTransportParams(const PoolValue& element, NMOSReceiverTransportParams& leg) const {
    const PoolValue* port = find(element, "destination_port");
    if (!port) return true;
    if (port->IsString()) {
        if (text_of(*port) != "auto") return false;
        leg.destination_port = default_port;
        return true;
    }
    if (!port->IsInt()) return false;
    const std::vector<int> permitted = Utils::Constraints::GetPossiblePorts();
    if (std::find(permitted.begin(), permitted.end(), port->GetInt()) == permitted.end()) return false;
    leg.destination_port = std::to_string(port->GetInt());
    return true;
}

bool NMOSReceiver::GetStagedTransportParamsFromSDP(const std::shared_ptr<sdp::session_description>& sdp) {
    const unsigned count = GetHostInformation().GetInterfaceCount();
    const unsigned m = std::min(2u, count);
    for (unsigned i = 0; i < m; ++i) {
        NMOSReceiverTransportParams& leg = m_Staged.transport_params[i];
        reset(leg, true);
        if (!sdp || !sdp->origin) return false;
        leg.source_ip = sdp->origin->unicast_address;
        if (i < sdp->media.size() && sdp->media[i]) {
            const sdp::media_description& media = *sdp->media[i];
            leg.destination_port = media.port;
            const auto& connection = media.connection ? media.connection : sdp->connection;
            if (connection) leg.multicast_ip = connection->address_without_ttl();
            if (i < count) leg.interface_ip = GetHostInformation().GetAddress(i);
        }
    }
    return true;
}

NMOSReceiver::StagedPatch NMOSReceiver::StagePatch(const PoolValue& body, PoolValue& response, PoolAllocator& a) {
    StagedPatch staged;
    staged.answered = true;
    std::shared_ptr<rapidjson::PoolDocument>& message = staged.message;
    if ((body.IsObject() && body.MemberCount() == 0) || (body.IsArray() && body.Empty())) {
        GetConnectionData(m_Staged, response, a);
        return staged;
    }
    // A body is bad for good once a step refuses it; a missing "master_enable" only when
    // no later step takes a member.
    bool bad = !body.IsObject();
    bool enable_missing = false;
    bool taken = false;

    if (!bad) {
        if (const PoolValue* enable = find(body, "master_enable")) {
            // This receiver cannot be switched off: a false here is refused, never
            // answered as if it had been applied.
            if (ConstValueRef(*enable).GetBool())
                m_Staged.master_enable = true;
            else
                bad = true;
        } else {
            enable_missing = true;
        }

        if (const PoolValue* params = find(body, "transport_params")) {
            if (!params->IsArray()) {
                bad = true;
            } else {
                taken = true;
                for (unsigned i = 0; i < 2 && i < params->Size(); ++i) {
                    const PoolValue& element = (*params)[i];
                    if (!element.IsObject() || !ParseTransportParams(element, m_Staged.transport_params[i])) {
                        bad = true;
                        break;
                    }
                }
            }
        }

        if (const PoolValue* activation = find(body, "activation")) {
            if (activation->IsObject()) {
                taken = true;
                if (const PoolValue* requested = find(*activation, "requested_time")) {
                    if (requested->IsString()) {
                        try {
                            m_Staged.requested_time = from_string(text_of(*requested));
                        } catch (const std::runtime_error& e) {
                            RV_LOG(4, "Patch contained unparseable data: %s\n", e.what());
                            staged.result = ConnectionBadRequest;
                            return staged;
                        }
                    }
                }
                const PoolValue* mode = find(*activation, "mode");
                m_Staged.mode = mode ? text_of(*mode) : std::string();
            } else if (activation->IsNull()) {
                taken = true;
                m_Staged.mode.clear();
            } else {
                bad = true;
            }
        }

        if (const PoolValue* sender = find(body, "sender_id")) {
            taken = true;
            m_Staged.sender_id = text_of(*sender);
        }

        if (const PoolValue* file = find(body, "transport_file")) {
            if (file->IsObject()) {
                if (text_of(ConstValueRef(*file)["type"]) == transport_file_type) {
                    m_Staged.transport_file = text_of(ConstValueRef(*file)["data"]);
                    try {
                        if (!GetStagedTransportParamsFromSDP(sdp::session_description::parse(m_Staged.transport_file)))
                            m_Staged.transport_file.clear();
                        // A body already refused changes nothing in the device.
                        if (!bad) {
                            const std::string& sdp_text = m_Staged.transport_file;
                            message = MakeConfiguration([&sdp_text](PoolValue& value, PoolAllocator& va) {
                                value.AddMember("source", "manual://", va);
                                value.AddMember("manual_SDP", Utils::CopyString(sdp_text, va), va);
                            });
                        }
                        taken = true;
                    } catch (const std::exception&) {
                        RV_LOG(4, "Parse error when trying to parse SDP from NMOS\n");
                        bad = true;
                    }
                }
            } else if (!file->IsNull()) {
                bad = true;
            }
        }
    }

    if (bad || (enable_missing && !taken)) {
        message.reset();
        GetConnectionData(m_Staged, response, a);
        staged.result = ConnectionBadRequest;
        return staged;
    }
    staged.answered = false;
    return staged;
}

ConnectionResponse NMOSReceiver::RefusePatch(PoolValue& response, PoolAllocator& a) {
    GetConnectionData(m_Staged, response, a);
    return ConnectionBadRequest;
}

ConnectionResponse NMOSReceiver::ActivatePatch(PoolValue& response, PoolAllocator& a) {
    m_Active.mode = m_Staged.mode;
    for (unsigned i = 0; i < 2; ++i) m_Active.transport_params[i] = m_Staged.transport_params[i];
    m_Staged.activation_time = utc_now();
    m_Staged.requested_time = Timestamp();
    GetConnectionData(m_Staged, response, a);
    m_Staged.activation_time = Timestamp();
    m_Staged.mode.clear();
    return ConnectionSuccess;
}

ConnectionResponse NMOSReceiver::DoPatch(const PoolValue& body, bridge_callback& callback, PoolValue& response,
                                         PoolAllocator& a) {
    const StagedPatch staged = StagePatch(body, response, a);
    if (staged.answered) return staged.result;
    if (staged.message) {
        try {
            callback.bridge_configure(*staged.message);
        } catch (const std::exception&) {
            // The device refused the transport file.
            RV_LOG(4, "Parse error when trying to parse SDP from NMOS\n");
            return RefusePatch(response, a);
        }
    }
    return ActivatePatch(response, a);
}

}  // namespace NMOS
}  // namespace device
