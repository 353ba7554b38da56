// A receiver as IS-04 shows it: the sink followed through its publications, the resource
// document and the target PUT, and the configuration messages the device is sent. The IS-05
// side is in NMOSReceiverConnection.cpp.
#include "Ravenna/device/NMOS/NMOSReceiver.h"

#include <algorithm>
#include <stdexcept>

#include "Ravenna/device/NMOS/NMOSReceiverInternal.h"
#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "Ravenna/device/bridge_interface.h"
#include "sdp/connection.h"
#include "tools/log.h"

namespace device {
namespace NMOS {

using namespace receiver_detail;

namespace {

using rapidjson::ConstValueRef;

// The sink takes multicast and unicast streams: IS-04 names that plain RTP, and a target
// may be a sender of any of the RTP transports.
const char* const transport_rtp = "urn:x-nmos:transport:rtp";
const char* const transport_rtp_kinds[] = {"urn:x-nmos:transport:rtp", "urn:x-nmos:transport:rtp.mcast",
                                           "urn:x-nmos:transport:rtp.ucast"};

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
    // Active shows no stream until the sink is seen playing one.
    m_Active.master_enable = false;
    for (auto& leg : m_Active.transport_params) reset(leg, false);
}

NMOSReceiver::~NMOSReceiver() = default;

unsigned NMOSReceiver::LegCount() const { return std::min(2u, GetHostInformation().GetInterfaceCount()); }

// --- sink tracking ---------------------------------------------------------------------

bool NMOSReceiver::DoUpdate(const PoolValue& sink) {
    const std::string shown_before = Shown();
    if (const PoolValue* name = find(sink, "name")) {
        std::string label = GetLabel();
        Utils::ReadString(*name, label);
        SetLabel(label);
    }
    const PoolValue* source = find(sink, "source");
    const PoolValue* state = find(sink, "state");
    const PoolValue* manual_SDP = find(sink, "manual_SDP");
    if (!source || !state || !manual_SDP) return Shown() != shown_before;
    const ConstValueRef code = ConstValueRef(*state)["code"];
    if (code->IsInt()) m_nStateCode = code->GetInt();
    m_bDeviceKnown = true;
    ++m_nSinkUpdates;
    m_sDeviceSource = text_of(*source);
    m_sDeviceManualSDP = text_of(*manual_SDP);
    m_bReceiving = code->IsInt() && code->GetInt() == 3;
    // A stream set up with the driver, packets or not.
    m_bPlaying = code->IsInt() && (code->GetInt() == 2 || code->GetInt() == 3);

    // The channel count the sink's map takes (a transport file must carry as many).
    if (const PoolValue* streams = find(sink, "streams"))
        if (streams->IsArray() && !streams->Empty())
            if (const PoolValue* map = find((*streams)[0], "map"))
                if (map->IsArray()) m_nMapChannels = map->Size();

    // The SDP it plays: a manual source's text as given, any other the description it
    // resolved (as the sink writes it).
    const bool manual = begins_with(m_sDeviceSource, "manual://");
    m_sPlayedFile.clear();
    if (manual) {
        m_sPlayedFile = m_sDeviceManualSDP;
    } else if (const PoolValue* played = find(*state, "sdp")) {
        if (const PoolValue* text = find(*played, "sdp")) m_sPlayedFile = text_of(*text);
    }

    // The saved connection is this receiver's once the sink is seen playing its file; a
    // sink seen playing anything else has moved on from it.
    if (m_bPlaying && !m_sRestoredFile.empty()) {
        if (manual && m_sDeviceManualSDP == m_sRestoredFile) {
            m_sActivatedFile = m_sRestoredFile;
            m_sActivatedSender = m_sRestoredSenderId;
        }
        m_sRestoredFile.clear();
        m_sRestoredSenderId.clear();
    }
    Follow();

    for (auto& leg : m_PlayedLegs) reset(leg, false);
    // An idle sink has no SDP (no "interfaces"): looked up without a report.
    const PoolValue* description = find(*state, "sdp");
    const PoolValue* interfaces = description ? find(*description, "interfaces") : nullptr;
    for (unsigned i = 0; i < LegCount(); ++i) {
        if (!interfaces || !interfaces->IsArray() || i >= interfaces->Size()) {
            if (m_bPlaying && interfaces)
                RV_LOG_LIMITED(4, "NMOS receiver %s: the sink's SDP lists no interface %u.\n", GetId().c_str(), i);
            continue;
        }
        const ConstValueRef entry((*interfaces)[i]);
        std::string port;
        // An interface the sink does not receive on (no port) keeps the reset leg: a
        // used leg without a port would be shown with a null port.
        if (!Utils::ReadString(entry["port"], port) || port.empty()) continue;
        NMOSReceiverTransportParams& leg = m_PlayedLegs[i];
        std::string address;
        // A unicast stream comes to the interface's own address: no group.
        if (Utils::ReadString(entry["address"], address) &&
            is_multicast(sdp::connection::address_without_ttl(address)))
            leg.multicast_ip = sdp::connection::address_without_ttl(address);
        leg.interface_ip = GetHostInformation().GetAddress(i);
        leg.rtp_enabled = true;
        leg.destination_port = first_port(port);
        Utils::ReadString(entry["source"], leg.source_ip);
    }
    ShowSink();

    // Nothing staged since the last activation: staged shows the file that plays, its legs
    // as the file gives them.
    if (m_bPlaying && !m_sPlayedFile.empty() && m_sPlayedFile != m_Staged.transport_file && !m_bFileStaged &&
        !m_bPending) {
        m_Staged.transport_file = m_sPlayedFile;
        m_Staged.sender_id = m_Active.sender_id;
        std::shared_ptr<sdp::session_description> file;
        try {
            file = sdp::session_description::parse(m_sPlayedFile);
        } catch (const std::exception&) {
            file.reset();
        }
        LegsFromSDP(file.get(), m_Staged.transport_params);
    }
    return Shown() != shown_before;
}

void NMOSReceiver::Follow() {
    const bool manual = begins_with(m_sDeviceSource, "manual://");
    m_bFollowingFile = manual && !m_sActivatedFile.empty() && m_sDeviceManualSDP == m_sActivatedFile;
    m_bFollowing = m_bFollowingFile || (!m_sManifestHref.empty() && m_sDeviceSource == m_sManifestHref);
}

std::string NMOSReceiver::ConnectedSender() const {
    if (!m_sManifestHref.empty() && m_sDeviceSource == m_sManifestHref) return m_sSubscriptionSenderId;
    if (m_bFollowingFile) return m_sActivatedSender;
    return std::string();
}

void NMOSReceiver::ShowSink() {
    if (!m_bDeviceKnown) return;
    m_Active.sender_id = ConnectedSender();
    m_Active.master_enable = m_bPlaying;
    m_Active.transport_file = m_bPlaying ? m_sPlayedFile : std::string();
    for (unsigned i = 0; i < 2; ++i) {
        if (m_bPlaying)
            m_Active.transport_params[i] = m_PlayedLegs[i];
        else
            reset(m_Active.transport_params[i], false);
    }
}

std::string NMOSReceiver::Shown() const {
    std::string shown = GetLabel() + '\n' + m_Active.sender_id + '\n' + (m_Active.master_enable ? "1" : "0") + '\n' +
                        m_Active.transport_file + '\n';
    for (unsigned i = 0; i < LegCount(); ++i) {
        const NMOSReceiverTransportParams& leg = m_Active.transport_params[i];
        shown += leg.source_ip + ' ' + leg.multicast_ip + ' ' + leg.interface_ip + ' ' + leg.destination_port + ' ' +
                 (leg.rtp_enabled ? "1" : "0") + '\n';
    }
    return shown;
}

// --- IS-04 ------------------------------------------------------------------------------

void NMOSReceiver::DoGet(PoolValue& object, PoolAllocator& a) const {
    const NMOSHostInformation& host = GetHostInformation();
    object.AddMember("transport", rapidjson::StringRef(transport_rtp), a);
    object.AddMember("device_id", Utils::CopyString(host.GetDeviceId(), a), a);
    PoolValue bindings(rapidjson::kArrayType);
    for (unsigned i = 0; i < host.GetInterfaceCount(); ++i)
        bindings.PushBack(Utils::CopyString(host.GetInterfaceName(i), a), a);
    object.AddMember("interface_bindings", bindings, a);
    PoolValue subscription(rapidjson::kObjectType);
    // What the active parameters say: the sender of the stream the sink plays (null when
    // it is of no sender connected here), active while the sink plays a stream.
    subscription.AddMember("sender_id", text_or_null(m_Active.sender_id, a), a);
    subscription.AddMember("active", m_Active.master_enable, a);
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
    // {} unsubscribes: as master_enable false, activated at once.
    const bool off = body.MemberCount() == 0;
    std::string id_text, href_text;
    if (!off) {
        const PoolValue* transport = find(body, "transport");
        const PoolValue* href = find(body, "manifest_href");
        const PoolValue* id = find(body, "id");
        if (!transport || !href || !id) return PutRefused;
        if (!transport->IsString() ||
            std::none_of(std::begin(transport_rtp_kinds), std::end(transport_rtp_kinds),
                         [&](const char* kind) { return text_of(*transport) == kind; }))
            return PutRefused;
        if (!href->IsString() || !id->IsString()) return PutRefused;
        href_text = text_of(*href);
        id_text = text_of(*id);
        // Any other scheme would pick another resolver of the sink (a stored file, a manual
        // SDP, a DNS-SD name): only a manifest fetched over HTTP is taken.
        if (!begins_with(href_text, "http://")) return PutRefused;
    }
    m_PutBefore.sender_id = m_sSubscriptionSenderId;
    m_PutBefore.href = m_sManifestHref;
    m_PutBefore.activated_file = m_sActivatedFile;
    m_PutBefore.activated_sender = m_sActivatedSender;
    m_PutBefore.staged = m_Staged;
    m_PutBefore.active = m_Active;
    m_PutBefore.file_staged = m_bFileStaged;
    m_PutBefore.pending = m_bPending;
    m_PutBefore.switched_off = m_bSwitchedOff;
    m_PutBefore.restored_file = m_sRestoredFile;
    m_PutBefore.restored_sender = m_sRestoredSenderId;

    // Staged and activated now; a scheduled activation waiting is superseded.
    static_cast<StagedActivation&>(m_Staged) = StagedActivation();
    m_bPending = false;
    m_bFileStaged = false;
    m_Staged.sender_id = id_text;
    m_Staged.master_enable = !off;
    m_Active.mode = "activate_immediate";
    m_Active.requested_time = Timestamp();
    m_Active.requested_set = false;
    m_Active.activation_time = tai_now();
    // A new connection: none of the transport files given before is kept.
    m_sActivatedFile.clear();
    m_sActivatedSender.clear();
    m_sRestoredFile.clear();
    m_sRestoredSenderId.clear();
    m_bFollowingFile = false;
    m_bSwitchedOff = off;
    if (off) {
        m_sSubscriptionSenderId.clear();
        m_sManifestHref.clear();
        m_bFollowing = false;
        message = MakeConfiguration([](PoolValue& value, PoolAllocator& a) {
            value.AddMember("source", "", a);
            value.AddMember("manual_SDP", "", a);
        });
        // The sink is switched off: nothing of a stream is shown.
        m_Active.sender_id.clear();
        m_Active.master_enable = false;
        m_Active.transport_file.clear();
        for (auto& leg : m_Active.transport_params) reset(leg, false);
        return PutChanged;
    }
    // The sender's transport file is the one the sink fetches; staged shows it once it plays.
    m_Staged.transport_file.clear();
    for (auto& leg : m_Staged.transport_params) reset(leg, true);
    m_sSubscriptionSenderId = id_text;
    m_sManifestHref = href_text;
    const bool has_href = m_bDeviceKnown && m_sDeviceSource == href_text;
    m_bFollowing = has_href;
    if (!has_href || !m_bPlaying) {
        // The same href again is fetched again: the manual SDP given back with it (unchanged)
        // makes the sink resolve its source anew.
        const std::string manual_text = has_href ? m_sDeviceManualSDP : std::string();
        message = MakeConfiguration([&](PoolValue& value, PoolAllocator& a) {
            value.AddMember("source", Utils::CopyString(href_text, a), a);
            if (has_href) value.AddMember("manual_SDP", Utils::CopyString(manual_text, a), a);
        });
    }
    ShowSink();
    return PutChanged;
}

void NMOSReceiver::UnstagePut() {
    // So that the same target sent again is tried again, from where it was.
    m_sSubscriptionSenderId = m_PutBefore.sender_id;
    m_sManifestHref = m_PutBefore.href;
    m_sActivatedFile = m_PutBefore.activated_file;
    m_sActivatedSender = m_PutBefore.activated_sender;
    m_Staged = m_PutBefore.staged;
    m_Active = m_PutBefore.active;
    m_bFileStaged = m_PutBefore.file_staged;
    m_bPending = m_PutBefore.pending;
    m_bSwitchedOff = m_PutBefore.switched_off;
    m_sRestoredFile = m_PutBefore.restored_file;
    m_sRestoredSenderId = m_PutBefore.restored_sender;
    Follow();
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

}  // namespace NMOS
}  // namespace device
