// A receiver's IS-05 side: the constraints, staged and active documents, the transport
// file checked as the sink would take it, and a PATCH staged, activated at once or at its
// time, or refused. The IS-04 face and the sink tracking are in NMOSReceiver.cpp.
#include "Ravenna/device/NMOS/NMOSReceiver.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "Ravenna/device/NMOS/NMOSPatchCheck.h"
#include "Ravenna/device/NMOS/NMOSReceiverInternal.h"
#include "Ravenna/device/NMOS/NMOSReceiverTransportFile.h"
#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "Ravenna/device/bridge_interface.h"
#include "Ravenna/device/device_helpers.h"
#include "device/value_checks.h"
#include "sdp/attribute.h"
#include "sdp/connection.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace device {
namespace NMOS {

using namespace receiver_detail;
using transport_file::leg_override;
using transport_file::with_overrides;

namespace {

// A multicast group the sink joins: 224.0.0.0/4 outside 224.0.0.0/24 (link-local control).
const char* const multicast_group_pattern =
    "^(?!224\\.0\\.0\\.)(22[4-9]|23[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$";
const char* const ipv4_pattern = "^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\.){3}(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])$";
const char* const default_port = "5004";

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

}  // namespace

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
    // Exactly what a PATCH takes (CheckPatch): leg i on interface i only, the permitted
    // ports, RTP always on (master_enable switches the receiver off).
    value.SetArray();
    for (unsigned i = 0; i < LegCount(); ++i) {
        PoolValue addresses(rapidjson::kArrayType);
        addresses.PushBack(Utils::CopyString(GetHostInformation().GetAddress(i), a), a);
        PoolValue interface_ip(rapidjson::kObjectType);
        interface_ip.AddMember("enum", addresses, a);
        PoolValue ports(rapidjson::kArrayType);
        for (int port : Utils::Constraints::GetPossiblePorts()) ports.PushBack(port, a);
        PoolValue destination_port(rapidjson::kObjectType);
        destination_port.AddMember("enum", ports, a);
        PoolValue on(rapidjson::kArrayType);
        on.PushBack(true, a);
        PoolValue rtp_enabled(rapidjson::kObjectType);
        rtp_enabled.AddMember("enum", on, a);
        PoolValue leg(rapidjson::kObjectType);
        leg.AddMember("interface_ip", interface_ip, a);
        leg.AddMember("destination_port", destination_port, a);
        leg.AddMember("rtp_enabled", rtp_enabled, a);
        PoolValue source_ip(rapidjson::kObjectType);
        source_ip.AddMember("pattern", rapidjson::StringRef(ipv4_pattern), a);
        leg.AddMember("source_ip", source_ip, a);
        PoolValue multicast_ip(rapidjson::kObjectType);
        multicast_ip.AddMember("pattern", rapidjson::StringRef(multicast_group_pattern), a);
        leg.AddMember("multicast_ip", multicast_ip, a);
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
    value.AddMember("master_enable", data.master_enable, a);
    PoolValue activation;
    ActivationDocument(data, activation, a);
    value.AddMember("activation", activation, a);
    // Both texts or both null.
    PoolValue transport_file(rapidjson::kObjectType);
    transport_file.AddMember("data", text_or_null(data.transport_file, a), a);
    PoolValue type;
    if (!data.transport_file.empty()) type.SetString(rapidjson::StringRef(TransportFileType));
    transport_file.AddMember("type", type, a);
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

bool NMOSReceiver::LegsFromSDP(const sdp::session_description* sdp, NMOSReceiverTransportParams (&legs)[2]) const {
    const unsigned count = GetHostInformation().GetInterfaceCount();
    for (unsigned i = 0; i < LegCount(); ++i) {
        NMOSReceiverTransportParams& leg = legs[i];
        reset(leg, true);
        if (!sdp || !sdp->origin) return false;
        leg.source_ip = sdp->origin->unicast_address;
        if (i < sdp->media.size() && sdp->media[i]) {
            const sdp::media_description& media = *sdp->media[i];
            // "<port>/<count>" plays from its first port.
            leg.destination_port = first_port(media.port);
            const auto connection = sdp->media_connection(i);
            // A unicast stream comes to the interface's own address: no group.
            const bool multicast = connection && is_multicast(connection->address_without_ttl());
            if (multicast) leg.multicast_ip = connection->address_without_ttl();
            // The source a filter names is the stream's sender (the section's filter before
            // the session's); a multicast stream without one is taken from any source: null,
            // as the sink's active parameters show it.
            std::string filtered;
            for (const auto* list : {&sdp->attributes, &media.attributes})
                for (const auto& attribute : *list)
                    if (const auto filter = std::dynamic_pointer_cast<sdp::source_filter_attribute>(attribute))
                        if (!filter->src_address.empty()) filtered = filter->src_address;
            if (!filtered.empty())
                leg.source_ip = filtered;
            else if (multicast)
                leg.source_ip.clear();
            if (i < count) leg.interface_ip = GetHostInformation().GetAddress(i);
        }
    }
    return true;
}

bool NMOSReceiver::GetStagedTransportParamsFromSDP(const std::shared_ptr<sdp::session_description>& sdp) {
    return LegsFromSDP(sdp.get(), m_Staged.transport_params);
}

bool NMOSReceiver::CheckTransportFile(const std::string& text, std::shared_ptr<sdp::session_description>& sdp,
                                      NMOSReceiverTransportParams (&legs)[2], std::string& why) const {
    // The text as the sink's configuration takes it (length, UTF-8, no control characters
    // but line ends and tabs): refused now, never at an activation's due time.
    const std::size_t capacity = tools::limits::sink_manual_SDP_capacity;
    if (text.size() > capacity) {
        why = "the transport file is longer than " + std::to_string(capacity) + " bytes";
        return false;
    }
    try {
        const PoolValue value(rapidjson::StringRef(text.data(), rapidjson::SizeType(text.size())));
        device::checks::text(value, "the transport file", capacity, true);
    } catch (const device::refused& e) {
        why = e.what();
        return false;
    }
    try {
        sdp = sdp::session_description::parse(text);
    } catch (const std::exception&) {
        sdp.reset();
    }
    if (!sdp || !sdp->origin || sdp->media.empty()) {
        why = "the transport file is no SDP with an origin (o=) and a media section (m=)";
        return false;
    }
    // One media section per leg at most: a section past the legs would not be played
    // but shown as if it were.
    const unsigned leg_count = LegCount() ? LegCount() : 1;
    if (sdp->media.size() > leg_count) {
        why = "the transport file has " + std::to_string(sdp->media.size()) + " media sections; this receiver has " +
              std::to_string(leg_count) + " leg(s)";
        return false;
    }
    // The sink's own rules, for every section it plays.
    const unsigned sections = unsigned(sdp->media.size());
    for (unsigned m = 0; m < sections; ++m) {
        const std::string section = "media section " + std::to_string(m) + ": ";
        if (!sdp->media[m]) {
            why = section + "missing";
            return false;
        }
        const sdp::media_description& media = *sdp->media[m];
        std::shared_ptr<sdp::connection> connection = media.connection;
        if (!connection && m + 1 == sdp->media.size()) connection = sdp->connection;
        const std::string address = connection ? connection->address_without_ttl() : std::string();
        std::uint32_t ip = 0;
        if (!device::checks::ipv4(address, ip)) {
            why = section + "connection address (c=) " + Utils::Shown(address) +
                  " is no IPv4 address (four decimal octets 0-255, no leading zeros)";
            return false;
        }
        std::uint32_t own = 0;
        ConvertIP_Strict(GetHostInformation().GetAddress(m), own);
        const std::string fault = device::checks::receiver_address_fault(address, own);
        if (!fault.empty()) {
            why = section + fault;
            return false;
        }
        int port = 0;
        const std::string port_text = media.port.substr(0, media.port.find('/'));
        if (!Utils::ParseInt32(port_text, port) || port_text[0] == '+' || port_text[0] == '-' ||
            !PermittedPort(port)) {
            why = section + "port " + Utils::Shown(media.port.substr(0, 12)) +
                  " is not one of the constraints' ports (" + PermittedPortsText() + ")";
            return false;
        }
        int payload_type = -1;
        std::shared_ptr<sdp::rtpmap_attribute> rtpmap;
        if (Utils::ParseInt32(media.format, payload_type) && payload_type >= 0 && payload_type <= 127)
            for (const auto& attribute : media.attributes)
                if (sdp::rtpmap_attribute::is_payload_type(short(payload_type), attribute)) {
                    rtpmap = std::dynamic_pointer_cast<sdp::rtpmap_attribute>(attribute);
                    break;
                }
        if (!rtpmap) {
            why = section + "no rtpmap for its payload type";
            return false;
        }
        if (rtpmap->encoding != "L24" && rtpmap->encoding != "L16") {
            why = section + "codec is not L24 or L16";
            return false;
        }
        int rate = 0;
        if (!Utils::ParseInt32(rtpmap->clock_rate, rate) || rate <= 0 ||
            (m_nDeviceRate != 0 && std::uint32_t(rate) != m_nDeviceRate)) {
            why = section + "rate is not the device's " + std::to_string(m_nDeviceRate) + " Hz";
            return false;
        }
        const unsigned channels =
            rtpmap->channels == sdp::rtpmap_attribute::no_channels ? 1u : unsigned(rtpmap->channels);
        if (m_nMapChannels != 0 && channels != m_nMapChannels) {
            why = section + std::to_string(channels) + " channels; the sink's map takes " +
                  std::to_string(m_nMapChannels);
            return false;
        }
    }
    LegsFromSDP(sdp.get(), legs);
    return true;
}

bool NMOSReceiver::CheckPatch(const PoolValue& body, std::string& why, ActivationRequest& activation,
                              std::shared_ptr<sdp::session_description>& file, std::string& file_text) const {
    // Leg i on interface i only, the permitted ports, RTP always on (GetConstraints).
    static const LegMember leg_members[] = {{"interface_ip", LegRule::InterfaceAddress},
                                            {"rtp_enabled", LegRule::RtpEnabled},
                                            {"source_ip", LegRule::AddressOrNull},
                                            {"multicast_ip", LegRule::GroupOrNull},
                                            {"destination_port", LegRule::Port}};
    PatchRules rules;
    rules.resource = "receiver";
    rules.peer_id = "sender_id";
    rules.transport_file = true;
    rules.legs = LegCount();
    rules.host = &GetHostInformation();
    rules.leg_members = leg_members;
    rules.leg_member_count = sizeof leg_members / sizeof leg_members[0];
    rules.ports_in_reason = true;
    PatchRequest request;
    if (!Check::Patch(body, rules, request, why)) return false;
    activation = request.activation;
    file_text = request.file_text;
    bool have_file = request.has_file;
    const PoolValue* enable = find(body, "master_enable");

    // The transport parameters win over the file's values where both name one; given alone
    // they change the staged file's values in place.
    leg_override overrides[2];
    if (const PoolValue* params = find(body, "transport_params")) {
        for (unsigned i = 0; i < LegCount(); ++i) {
            const PoolValue& element = (*params)[i];
            for (const char* name : {"source_ip", "multicast_ip"}) {
                const PoolValue* v = find(element, name);
                if (!v) continue;
                // Null is a value too, and wins over the file like any other.
                if (v->IsNull()) {
                    if (name[0] == 's')
                        overrides[i].no_source = true;
                    else
                        overrides[i].no_multicast = true;
                    continue;
                }
                (name[0] == 's' ? overrides[i].source_ip : overrides[i].multicast_ip) = text_of(*v);
            }
            if (const PoolValue* v = find(element, "destination_port"))
                if (v->IsInt()) overrides[i].destination_port = std::to_string(v->GetInt());
        }
    }
    // The file the parameters go into: the body's, else the staged one.
    const std::string base = have_file ? file_text : m_Staged.transport_file;
    if (!base.empty() && (have_file || overrides[0].any() || overrides[1].any())) {
        NMOSReceiverTransportParams legs[2];
        if (!CheckTransportFile(base, file, legs, why)) return false;
        // What the file already says needs no change.
        for (unsigned i = 0; i < 2; ++i) {
            leg_override& o = overrides[i];
            if (o.no_source && legs[i].source_ip.empty()) o.no_source = false;
            if (o.no_multicast) {
                // Unicast: the stream comes to the interface's own address.
                if (legs[i].multicast_ip.empty()) {
                    o.no_multicast = false;
                } else if (o.multicast_ip.empty() && i < GetHostInformation().GetInterfaceCount()) {
                    o.multicast_ip = GetHostInformation().GetAddress(i);
                }
            }
            if (o.source_ip == legs[i].source_ip) o.source_ip.clear();
            if (o.multicast_ip == legs[i].multicast_ip) o.multicast_ip.clear();
            if (o.destination_port == legs[i].destination_port) o.destination_port.clear();
        }
        if (overrides[0].any() || overrides[1].any()) {
            file_text = with_overrides(base, overrides);
            if (!CheckTransportFile(file_text, file, legs, why)) return false;
            have_file = true;
        } else if (!have_file) {
            // The staged file restated: nothing new to stage.
            file.reset();
        } else {
            file_text = base;
        }
    }
    // Without a file the parameters are staged on their own (StagePatch); a file staged later
    // brings its own values.

    // Enabled needs a stream to connect to: the sink plays only what an SDP describes (a
    // target's href the sink follows is one).
    const bool enable_after = enable ? enable->GetBool() : m_Staged.master_enable;
    const bool activates = activation.mode == ActivationRequest::Immediate || activation.Scheduled();
    const bool follows_href = m_bFollowing && !m_bFollowingFile;
    if (activates && enable_after && !have_file && m_Staged.transport_file.empty() && !follows_href) {
        why = "\"transport_file\": none is staged; send the sender's SDP as \"transport_file\" to enable the "
              "receiver";
        return false;
    }
    return true;
}

NMOSReceiver::StagedPatch NMOSReceiver::StagePatch(const PoolValue& body, PoolValue& response, PoolAllocator& a) {
    StagedPatch staged;
    staged.answered = true;
    if (body.IsObject() && body.MemberCount() == 0) {
        GetConnectionData(m_Staged, response, a);
        return staged;
    }
    std::shared_ptr<sdp::session_description> file;
    std::string file_text;
    if (!CheckPatch(body, staged.why, staged.activation, file, file_text)) {
        RV_LOG_LIMITED(4, "NMOS receiver %s: PATCH refused: %s\n", GetId().c_str(), staged.why.c_str());
        GetConnectionData(m_Staged, response, a);
        staged.result = ConnectionBadRequest;
        return staged;
    }
    if (LockedByPending(staged.activation, m_bPending)) {
        staged.why = "an activation is pending: only a cancellation (\"mode\": null) is taken";
        GetConnectionData(m_Staged, response, a);
        staged.result = ConnectionLocked;
        return staged;
    }
    // Checked whole: staged from here on (kept aside, should the device refuse it).
    staged.changed = true;
    m_StagedBefore = m_Staged;
    m_bFileStagedBefore = m_bFileStaged;
    m_bPendingBefore = m_bPending;
    if (const PoolValue* v = find(body, "sender_id")) m_Staged.sender_id = text_of(*v);
    if (const PoolValue* v = find(body, "master_enable")) m_Staged.master_enable = v->GetBool();
    // The file staged shows, sent back, stages nothing new: staged keeps following the sink.
    if (file && file_text != m_Staged.transport_file) {
        m_Staged.transport_file = file_text;
        LegsFromSDP(file.get(), m_Staged.transport_params);
        // A source given as null is any source: the file's origin names none then.
        if (const PoolValue* params = find(body, "transport_params"))
            for (unsigned i = 0; i < params->Size() && i < 2; ++i)
                if (const PoolValue* v = find((*params)[i], "source_ip"))
                    if (v->IsNull()) m_Staged.transport_params[i].source_ip.clear();
        m_bFileStaged = true;
    } else if (!file && m_Staged.transport_file.empty()) {
        // No file to put them into: the parameters are staged as they stand (checked whole).
        if (const PoolValue* params = find(body, "transport_params"))
            for (unsigned i = 0; i < params->Size() && i < LegCount(); ++i) {
                const PoolValue& element = (*params)[i];
                NMOSReceiverTransportParams& leg = m_Staged.transport_params[i];
                if (const PoolValue* v = find(element, "destination_port"))
                    leg.destination_port = v->IsInt() ? std::to_string(v->GetInt()) : std::string("auto");
                if (const PoolValue* v = find(element, "source_ip")) leg.source_ip = text_of(*v);
                if (const PoolValue* v = find(element, "multicast_ip")) leg.multicast_ip = text_of(*v);
            }
    }
    if (!StageActivation(staged.activation, m_Staged, m_bPending)) {
        // Nothing activated now: the staged document, with a pending activation shown.
        GetConnectionData(m_Staged, response, a);
        return staged;
    }
    staged.message = ActivationMessage();
    staged.answered = false;
    if (staged.message) BeginActivation();
    return staged;
}

std::shared_ptr<rapidjson::PoolDocument> NMOSReceiver::ActivationMessage() const {
    // A change that changes nothing touches no stream: the sink already plays the staged
    // file (or, switched off, has no source at all).
    if (m_bDeviceKnown) {
        if (!m_Staged.master_enable && m_sDeviceSource.empty() && m_sDeviceManualSDP.empty()) return nullptr;
        if (m_Staged.master_enable && m_bPlaying && !m_Staged.transport_file.empty() &&
            m_sPlayedFile == m_Staged.transport_file)
            return nullptr;
    }
    if (!m_Staged.master_enable) {
        // Switched off: the sink's source is cleared, which stops it.
        return MakeConfiguration([](PoolValue& value, PoolAllocator& va) {
            value.AddMember("source", "", va);
            value.AddMember("manual_SDP", "", va);
        });
    }
    // Nothing to play (a target PUT's connection stays as it is).
    if (m_Staged.transport_file.empty()) return nullptr;
    const std::string& sdp_text = m_Staged.transport_file;
    return MakeConfiguration([&sdp_text](PoolValue& value, PoolAllocator& va) {
        value.AddMember("source", "manual://", va);
        value.AddMember("manual_SDP", Utils::CopyString(sdp_text, va), va);
    });
}

std::shared_ptr<rapidjson::PoolDocument> NMOSReceiver::UndoMessage() const {
    if (!m_bDeviceKnown) return nullptr;
    const std::string& source = m_sDeviceSource;
    const std::string& file = m_sDeviceManualSDP;
    return MakeConfiguration([&](PoolValue& value, PoolAllocator& va) {
        value.AddMember("source", Utils::CopyString(source, va), va);
        value.AddMember("manual_SDP", Utils::CopyString(file, va), va);
    });
}

bool NMOSReceiver::TakesTransportFile(const std::string& text, std::string& why) const {
    std::shared_ptr<sdp::session_description> sdp;
    NMOSReceiverTransportParams legs[2];
    return CheckTransportFile(text, sdp, legs, why);
}

bool NMOSReceiver::SinkHolds(const PoolValue& message) const {
    if (!m_bDeviceKnown || !message.IsObject()) return false;
    const auto value = message.FindMember("value");
    if (value == message.MemberEnd() || !value->value.IsObject()) return false;
    const struct {
        const char* name;
        const std::string& held;
    } members[] = {{"source", m_sDeviceSource}, {"manual_SDP", m_sDeviceManualSDP}};
    for (const auto& m : members) {
        const auto given = value->value.FindMember(m.name);
        if (given == value->value.MemberEnd()) continue;
        if (!given->value.IsString() ||
            m.held != std::string(given->value.GetString(), given->value.GetStringLength()))
            return false;
    }
    return true;
}

void NMOSReceiver::BeginActivation() {
    m_ActivationBefore.activated_file = m_sActivatedFile;
    m_ActivationBefore.activated_sender = m_sActivatedSender;
    m_ActivationBefore.restored_file = m_sRestoredFile;
    m_ActivationBefore.restored_sender = m_sRestoredSenderId;
    m_ActivationBefore.href = m_sManifestHref;
    m_ActivationBefore.subscription = m_sSubscriptionSenderId;
    m_ActivationBefore.sink_updates = m_nSinkUpdates;
    m_bActivating = true;
    // What the sink is given is this receiver's connection from now on: no other is kept.
    m_sRestoredFile.clear();
    m_sRestoredSenderId.clear();
    m_sManifestHref.clear();
    m_sSubscriptionSenderId.clear();
    if (m_Staged.master_enable && !m_Staged.transport_file.empty()) {
        m_sActivatedFile = m_Staged.transport_file;
        m_sActivatedSender = m_Staged.sender_id;
    } else {
        m_sActivatedFile.clear();
        m_sActivatedSender.clear();
    }
}

void NMOSReceiver::AbortActivation() {
    if (!m_bActivating) return;
    m_bActivating = false;
    m_sActivatedFile = m_ActivationBefore.activated_file;
    m_sActivatedSender = m_ActivationBefore.activated_sender;
    m_sRestoredFile = m_ActivationBefore.restored_file;
    m_sRestoredSenderId = m_ActivationBefore.restored_sender;
    m_sManifestHref = m_ActivationBefore.href;
    m_sSubscriptionSenderId = m_ActivationBefore.subscription;
    Follow();
}

void NMOSReceiver::Activate() {
    const bool sent = m_bActivating;
    const bool device_published = sent && m_nSinkUpdates != m_ActivationBefore.sink_updates;
    m_bActivating = false;
    m_Active.mode = m_Staged.mode;
    m_Active.requested_time = m_Staged.requested_time;
    m_Active.requested_set = m_Staged.requested_set;
    m_Active.activation_time = tai_now();
    m_bSwitchedOff = !m_Staged.master_enable;
    m_bFileStaged = false;
    m_bPending = false;
    if (device_published) {
        // The device published the sink since the message went (at once, on the sending
        // thread): the views are its last publication, which may already be a later change
        // of another face.
        Follow();
        ShowSink();
        return;
    }
    if (sent && !m_Staged.master_enable) {
        // The sink plays nothing: nothing of a stream is shown, no connection is kept.
        m_Active.master_enable = false;
        m_Active.sender_id.clear();
        m_Active.transport_file.clear();
        for (auto& leg : m_Active.transport_params) reset(leg, false);
        m_bFollowing = m_bFollowingFile = false;
        m_bReceiving = m_bPlaying = false;
    } else if (sent) {
        // What the sink was given, until its publications show what it plays.
        m_Active.master_enable = true;
        for (unsigned i = 0; i < 2; ++i) m_Active.transport_params[i] = m_Staged.transport_params[i];
        m_Active.sender_id = m_Staged.sender_id;
        m_Active.transport_file = m_Staged.transport_file;
    } else {
        // Nothing sent: the stream the sink has, now said to come from this sender when it
        // is this receiver's connection, or becomes it (the sink plays the staged file).
        const bool plays_staged = m_Staged.master_enable && m_bPlaying && !m_Staged.transport_file.empty() &&
                                  m_sPlayedFile == m_Staged.transport_file;
        if (m_bFollowingFile) {
            m_sActivatedSender = m_Staged.sender_id;
        } else if (m_bFollowing) {
            m_sSubscriptionSenderId = m_Staged.sender_id;
        } else if (plays_staged && begins_with(m_sDeviceSource, "manual://")) {
            m_sActivatedFile = m_Staged.transport_file;
            m_sActivatedSender = m_Staged.sender_id;
            m_sRestoredFile.clear();
            m_sRestoredSenderId.clear();
        } else if (plays_staged && begins_with(m_sDeviceSource, "http://")) {
            m_sManifestHref = m_sDeviceSource;
            m_sSubscriptionSenderId = m_Staged.sender_id;
        }
        Follow();
        ShowSink();
    }
}

ConnectionResponse NMOSReceiver::RefusePatch(PoolValue& response, PoolAllocator& a) {
    // The device refused it: nothing of the PATCH stays staged.
    AbortActivation();
    m_Staged = m_StagedBefore;
    m_bFileStaged = m_bFileStagedBefore;
    m_bPending = m_bPendingBefore;
    GetConnectionData(m_Staged, response, a);
    return ConnectionBadRequest;
}

ConnectionResponse NMOSReceiver::ActivatePatch(PoolValue& response, PoolAllocator& a) {
    Activate();
    m_Staged.activation_time = m_Active.activation_time;
    GetConnectionData(m_Staged, response, a);
    static_cast<StagedActivation&>(m_Staged) = StagedActivation();
    return ConnectionSuccess;
}

std::shared_ptr<rapidjson::PoolDocument> NMOSReceiver::ScheduledMessage() {
    auto message = ActivationMessage();
    if (message) BeginActivation();
    return message;
}

void NMOSReceiver::ActivateScheduled() {
    Activate();
    static_cast<StagedActivation&>(m_Staged) = StagedActivation();
}

void NMOSReceiver::AbandonScheduled() {
    AbortActivation();
    m_bPending = false;
    static_cast<StagedActivation&>(m_Staged) = StagedActivation();
}

ConnectionResponse NMOSReceiver::DoPatch(const PoolValue& body, bridge_callback& callback, PoolValue& response,
                                         PoolAllocator& a) {
    const StagedPatch staged = StagePatch(body, response, a);
    if (staged.answered) return staged.result;
    if (staged.message) {
        try {
            callback.bridge_configure(*staged.message);
        } catch (const std::exception& e) {
            RV_LOG_LIMITED(4, "NMOS receiver %s: the device refused the change: %s\n", GetId().c_str(), e.what());
            return RefusePatch(response, a);
        }
    }
    return ActivatePatch(response, a);
}

}  // namespace NMOS
}  // namespace device
