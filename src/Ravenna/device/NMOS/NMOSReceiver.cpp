#include "Ravenna/device/NMOS/NMOSReceiver.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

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

namespace {

using rapidjson::ConstValueRef;
using rapidjson::PoolAllocator;
using rapidjson::PoolValue;

// The sink takes multicast and unicast streams: IS-04 names that plain RTP, and a target
// may be a sender of any of the RTP transports.
const char* const transport_rtp = "urn:x-nmos:transport:rtp";
const char* const transport_rtp_kinds[] = {"urn:x-nmos:transport:rtp", "urn:x-nmos:transport:rtp.mcast",
                                           "urn:x-nmos:transport:rtp.ucast"};
// A multicast group the sink joins: 224.0.0.0/4 outside 224.0.0.0/24 (link-local control).
const char* const multicast_group_pattern =
    "^(?!224\\.0\\.0\\.)(22[4-9]|23[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$";
const char* const ipv4_pattern = "^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\.){3}(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])$";
const char* const transport_file_type = "application/sdp";
const char* const default_port = "5004";
// The ports the sink plays (multicast from 1024 on; unicast no higher than 32766).
constexpr unsigned min_sink_port = 1024;
constexpr int max_unicast_sink_port = 32766;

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

bool is_multicast(const std::string& address) {
    std::uint32_t ip = 0;
    return device::checks::ipv4(address, ip) && (ip >> 28) == 0xE;
}

// The first port of an m= line's "<port>[/<count>]".
std::string first_port(const std::string& port) { return port.substr(0, port.find('/')); }

// One leg's values a PATCH gives besides (or instead of) a transport file; empty: not given.
struct leg_override {
    std::string multicast_ip;
    std::string source_ip;
    std::string destination_port;
    // Given as null: any source (no filter), unicast (the group becomes the interface's
    // own address, in multicast_ip).
    bool no_source = false;
    bool no_multicast = false;
    bool any() const {
        return !multicast_ip.empty() || !source_ip.empty() || !destination_port.empty() || no_source || no_multicast;
    }
};

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto space = text.find(' ', start);
        const auto end = space == std::string::npos ? text.size() : space;
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces) out += (out.empty() ? "" : " ") + piece;
    return out;
}

// The transport file text with the legs' values put in: media section i takes leg i's
// port (m=), group or address (its own c=, or the session's when it is the only section)
// and source (a=source-filter, added when there is none). Every other line stays as sent.
std::string with_overrides(const std::string& text, const leg_override (&legs)[2]) {
    const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    // Sections: [first line, end) per media section; the session before the first.
    std::vector<std::size_t> first;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (begins_with(lines[i], "m=")) first.push_back(i);
    if (first.empty()) return text;
    const bool one_section = first.size() == 1;
    auto connection_text = [](const std::string& old_value, const std::string& address) {
        // "IN IP4 <address>[/ttl]": a group keeps the TTL it had, a host address takes none.
        std::vector<std::string> w = words(old_value);
        if (w.size() < 3) w = {"IN", "IP4", ""};
        const auto slash = w[2].find('/');
        const std::string ttl = slash == std::string::npos ? std::string() : w[2].substr(slash);
        w[2] = address + (is_multicast(address) ? (ttl.empty() ? std::string("/32") : ttl.substr(0, ttl.find('/', 1)))
                                                : std::string());
        return "c=" + joined(w);
    };
    std::vector<std::string> out;
    std::vector<std::vector<std::string>> inserted(lines.size() + 1);
    for (std::size_t section = 0; section < first.size() && section < 2; ++section) {
        const leg_override& leg = legs[section];
        if (!leg.any()) continue;
        const std::size_t begin = first[section];
        const std::size_t end = section + 1 < first.size() ? first[section + 1] : lines.size();
        if (!leg.destination_port.empty()) {
            std::vector<std::string> w = words(lines[begin].substr(2));
            if (w.size() >= 2) {
                w[1] = leg.destination_port;
                lines[begin] = "m=" + joined(w);
            }
        }
        std::string group;  // the section's destination after the change
        bool own_connection = false;
        for (std::size_t i = begin + 1; i < end; ++i)
            if (begins_with(lines[i], "c=")) {
                own_connection = true;
                if (!leg.multicast_ip.empty()) lines[i] = connection_text(lines[i].substr(2), leg.multicast_ip);
                const auto w = words(lines[i].substr(2));
                if (w.size() >= 3) group = sdp::connection::address_without_ttl(w[2]);
            }
        // One section: a session-level c= says the same and follows it.
        if (own_connection && one_section && !leg.multicast_ip.empty())
            for (std::size_t i = 0; i < first[0]; ++i)
                if (begins_with(lines[i], "c=")) lines[i] = connection_text(lines[i].substr(2), leg.multicast_ip);
        if (!own_connection)
            for (std::size_t i = 0; i < first[0]; ++i)
                if (begins_with(lines[i], "c=")) {
                    if (!leg.multicast_ip.empty()) {
                        if (one_section)
                            lines[i] = connection_text(lines[i].substr(2), leg.multicast_ip);
                        else
                            inserted[begin + 1].push_back(connection_text(lines[i].substr(2), leg.multicast_ip));
                    }
                    const auto w = words((one_section || leg.multicast_ip.empty()
                                              ? lines[i]
                                              : connection_text(lines[i].substr(2), leg.multicast_ip))
                                             .substr(2));
                    if (w.size() >= 3) group = sdp::connection::address_without_ttl(w[2]);
                }
        if (!own_connection && group.empty() && !leg.multicast_ip.empty()) {
            inserted[begin + 1].push_back(connection_text("", leg.multicast_ip));
            group = leg.multicast_ip;
        }
        // Any source: no filter, in the section nor (one section) at the session level.
        if (leg.no_source) {
            for (std::size_t i = one_section ? 0 : begin + 1; i < end; ++i)
                if (begins_with(lines[i], "a=source-filter:")) lines[i].clear();
        }
        // The filter follows the group; a new source makes one when there is none.
        bool filtered = false;
        for (std::size_t i = begin + 1; i < end; ++i)
            if (begins_with(lines[i], "a=source-filter:")) {
                std::vector<std::string> w = words(lines[i].substr(16));
                if (w.size() < 5) continue;
                filtered = true;
                if (!group.empty()) w[3] = group;
                if (!leg.source_ip.empty()) w.resize(4), w.push_back(leg.source_ip);
                lines[i] = "a=source-filter: " + joined(w);
            }
        if (!filtered && !leg.source_ip.empty() && !group.empty())
            inserted[end].push_back("a=source-filter: incl IN IP4 " + group + " " + leg.source_ip);
    }
    std::string result;
    for (std::size_t i = 0; i <= lines.size(); ++i) {
        for (const auto& line : inserted[i]) result += line + eol;
        // An emptied line was taken out (an SDP has no empty lines).
        if (i < lines.size() && !lines[i].empty()) result += lines[i] + eol;
    }
    return result;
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
    m_bFollowingFile = manual && !m_sActivatedFile.empty() && m_sDeviceManualSDP == m_sActivatedFile;
    m_bFollowing = m_bFollowingFile || (!m_sManifestHref.empty() && m_sDeviceSource == m_sManifestHref);

    for (auto& leg : m_PlayedLegs) reset(leg, false);
    // An idle sink has no SDP (no "interfaces"): looked up without a report.
    const PoolValue* description = find(*state, "sdp");
    const PoolValue* interfaces = description ? find(*description, "interfaces") : nullptr;
    for (unsigned i = 0; i < LegCount(); ++i) {
        if (!interfaces || !interfaces->IsArray() || i >= interfaces->Size()) {
            if (m_bPlaying && interfaces)
                RV_LOG(4, "NMOS receiver %s: the sink's SDP lists no interface %u.\n", GetId().c_str(), i);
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
    const bool manual = begins_with(m_sDeviceSource, "manual://");
    m_bFollowingFile = manual && !m_sActivatedFile.empty() && m_sDeviceManualSDP == m_sActivatedFile;
    m_bFollowing = m_bFollowingFile || (!m_sManifestHref.empty() && m_sDeviceSource == m_sManifestHref);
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
    // Exactly what a PATCH takes (CheckPatch): leg i on interface i only, the ports the
    // sink plays, RTP always on (master_enable switches the receiver off).
    value.SetArray();
    for (unsigned i = 0; i < LegCount(); ++i) {
        PoolValue addresses(rapidjson::kArrayType);
        addresses.PushBack(Utils::CopyString(GetHostInformation().GetAddress(i), a), a);
        PoolValue interface_ip(rapidjson::kObjectType);
        interface_ip.AddMember("enum", addresses, a);
        PoolValue destination_port(rapidjson::kObjectType);
        destination_port.AddMember("minimum", int(min_sink_port), a);
        // The highest port the sink plays whatever the stream (unicast: no higher).
        destination_port.AddMember("maximum", max_unicast_sink_port, a);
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
    if (!data.transport_file.empty()) type.SetString(rapidjson::StringRef(transport_file_type));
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
            const auto& connection = media.connection ? media.connection : sdp->connection;
            // A unicast stream comes to the interface's own address: no group.
            if (connection && is_multicast(connection->address_without_ttl()))
                leg.multicast_ip = connection->address_without_ttl();
            // The source a filter names is the stream's sender.
            for (const auto& attribute : media.attributes)
                if (const auto filter = std::dynamic_pointer_cast<sdp::source_filter_attribute>(attribute))
                    if (!filter->src_address.empty()) leg.source_ip = filter->src_address;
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
        const bool multicast = (ip >> 24) >= 224 && (ip >> 24) <= 239;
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
            port < int(min_sink_port) || port > 65535 || (!multicast && port > max_unicast_sink_port)) {
            why = section + "port \"" + media.port.substr(0, 12) + "\" is not one the sink plays";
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
    static const char* const members[] = {"sender_id", "master_enable", "activation", "transport_file",
                                          "transport_params", nullptr};
    static const char* const leg_members[] = {"interface_ip", "destination_port", "rtp_enabled", "source_ip",
                                              "multicast_ip", nullptr};
    if (!body.IsObject()) {
        why = "the body must be a JSON object";
        return false;
    }
    if (!Check::OnlyMembers(body, members, "the body", why)) return false;
    if (const PoolValue* v = find(body, "sender_id"))
        if (!v->IsNull() && !Check::IsUuid(*v)) {
            why = "\"sender_id\" must be null or a lower-case UUID";
            return false;
        }
    const PoolValue* enable = find(body, "master_enable");
    if (enable && !enable->IsBool()) {
        why = "\"master_enable\" must be a boolean";
        return false;
    }
    if (const PoolValue* v = find(body, "activation"))
        if (!Check::Activation(*v, activation, why)) return false;

    file_text.clear();
    bool have_file = false;
    if (const PoolValue* v = find(body, "transport_file")) {
        static const char* const file_members[] = {"data", "type", nullptr};
        if (!v->IsObject()) {
            why = "\"transport_file\" must be an object";
            return false;
        }
        if (!Check::OnlyMembers(*v, file_members, "\"transport_file\"", why)) return false;
        const PoolValue* data = find(*v, "data");
        const PoolValue* type = find(*v, "type");
        const bool data_null = !data || data->IsNull(), type_null = !type || type->IsNull();
        if ((!data_null && !data->IsString()) || (!type_null && !type->IsString()) || data_null != type_null) {
            why = "\"transport_file\" needs \"data\" and \"type\", both strings or both null";
            return false;
        }
        if (!type_null && text_of(*type) != transport_file_type) {
            why = "\"transport_file\".\"type\" must be \"application/sdp\"";
            return false;
        }
        // Null data stages no file.
        if (!data_null) {
            file_text = text_of(*data);
            have_file = true;
        }
    }

    // The transport parameters win over the file's values where both name one; given alone
    // they change the staged file's values in place.
    leg_override overrides[2];
    if (const PoolValue* params = find(body, "transport_params")) {
        if (!params->IsArray() || params->Size() != LegCount()) {
            why = "\"transport_params\" must be an array of " + std::to_string(LegCount()) + " leg(s)";
            return false;
        }
        for (unsigned i = 0; i < LegCount(); ++i) {
            const PoolValue& element = (*params)[i];
            const std::string leg = "\"transport_params\"[" + std::to_string(i) + "]";
            if (!element.IsObject()) {
                why = leg + " must be an object";
                return false;
            }
            if (!Check::OnlyMembers(element, leg_members, leg.c_str(), why)) return false;
            if (const PoolValue* v = find(element, "interface_ip"))
                if (!v->IsString() || (text_of(*v) != "auto" && text_of(*v) != GetHostInformation().GetAddress(i))) {
                    why = leg + ".\"interface_ip\" must be \"auto\" or " + GetHostInformation().GetAddress(i);
                    return false;
                }
            if (const PoolValue* v = find(element, "rtp_enabled"))
                if (!v->IsBool() || !v->GetBool()) {
                    why = leg + ".\"rtp_enabled\" must be true (\"master_enable\" switches the receiver off)";
                    return false;
                }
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
                if (!v->IsString() || !Check::IsIPv4(text_of(*v))) {
                    why = leg + ".\"" + name + "\" must be null or an IPv4 address";
                    return false;
                }
                std::uint32_t group = 0;
                device::checks::ipv4(text_of(*v), group);
                if (name[0] == 'm' && (!is_multicast(text_of(*v)) || (group >> 8) == 0xE00000u)) {
                    why = leg + ".\"multicast_ip\" must be null or a multicast group outside 224.0.0.0/24";
                    return false;
                }
                (name[0] == 's' ? overrides[i].source_ip : overrides[i].multicast_ip) = text_of(*v);
            }
            if (const PoolValue* v = find(element, "destination_port")) {
                const bool is_auto = v->IsString() && text_of(*v) == "auto";
                if (!is_auto && (!v->IsInt() || v->GetInt() < int(min_sink_port) || v->GetInt() > max_unicast_sink_port)) {
                    why = leg + ".\"destination_port\" must be \"auto\" or a port from " +
                          std::to_string(min_sink_port) + " to " + std::to_string(max_unicast_sink_port);
                    return false;
                }
                if (!is_auto) overrides[i].destination_port = std::to_string(v->GetInt());
            }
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
    } else if (overrides[0].any() || overrides[1].any()) {
        // Without a file only what staged shows may come back.
        for (unsigned i = 0; i < LegCount(); ++i) {
            const NMOSReceiverTransportParams& shown = m_Staged.transport_params[i];
            const leg_override& o = overrides[i];
            const PoolValue port = port_value(shown.destination_port);
            const bool restated = (o.source_ip.empty() || o.source_ip == shown.source_ip) &&
                                  (o.multicast_ip.empty() || o.multicast_ip == shown.multicast_ip) &&
                                  (!o.no_source || shown.source_ip.empty()) &&
                                  (!o.no_multicast || shown.multicast_ip.empty()) &&
                                  (o.destination_port.empty() ||
                                   (port.IsInt() && o.destination_port == std::to_string(port.GetInt())));
            if (!restated) {
                why = "no transport file is staged to take these parameters: send the sender's SDP as "
                      "\"transport_file\"";
                return false;
            }
        }
    }

    // Switched on again (or on at all) needs a stream to connect to.
    const bool enable_after = enable ? enable->GetBool() : m_Staged.master_enable;
    const bool activates = activation.mode == ActivationRequest::Immediate || activation.Scheduled();
    if (activates && enable_after && m_bSwitchedOff && !have_file && m_Staged.transport_file.empty()) {
        why = "nothing to connect: send the sender's SDP as \"transport_file\"";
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
        RV_LOG(4, "NMOS receiver %s: PATCH refused: %s\n", GetId().c_str(), staged.why.c_str());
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
    }
    if (!StageActivation(staged.activation, m_Staged, m_bPending)) {
        // Nothing activated now: the staged document, with a pending activation shown.
        GetConnectionData(m_Staged, response, a);
        return staged;
    }
    staged.message = ActivationMessage();
    staged.answered = false;
    return staged;
}

std::shared_ptr<rapidjson::PoolDocument> NMOSReceiver::ActivationMessage() const {
    // An activation applies the staged set again, changed or not.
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

void NMOSReceiver::Activate() {
    const bool sent_file = m_Staged.master_enable && !m_Staged.transport_file.empty();
    m_Active.master_enable = m_Staged.master_enable;
    m_Active.mode = m_Staged.mode;
    m_Active.requested_time = m_Staged.requested_time;
    m_Active.requested_set = m_Staged.requested_set;
    m_Active.activation_time = tai_now();
    m_bSwitchedOff = !m_Staged.master_enable;
    if (!m_Active.master_enable) {
        // The sink plays nothing: nothing of a stream is shown, no connection is kept.
        m_Active.sender_id.clear();
        m_Active.transport_file.clear();
        for (auto& leg : m_Active.transport_params) reset(leg, false);
        m_bFollowing = m_bFollowingFile = false;
        m_bReceiving = m_bPlaying = false;
        m_sActivatedFile.clear();
        m_sActivatedSender.clear();
        m_sRestoredFile.clear();
        m_sRestoredSenderId.clear();
        m_sManifestHref.clear();
        m_sSubscriptionSenderId.clear();
    } else if (sent_file) {
        // What the sink was given; its publications then show what it plays.
        for (unsigned i = 0; i < 2; ++i) m_Active.transport_params[i] = m_Staged.transport_params[i];
        m_Active.sender_id = m_Staged.sender_id;
        m_Active.transport_file = m_Staged.transport_file;
        m_sActivatedFile = m_Staged.transport_file;
        m_sActivatedSender = m_Staged.sender_id;
        m_sRestoredFile.clear();
        m_sRestoredSenderId.clear();
        m_sManifestHref.clear();
        m_sSubscriptionSenderId.clear();
    } else {
        // Nothing sent: the stream the sink has, now said to come from this sender when it
        // is this receiver's connection.
        if (m_bFollowingFile) {
            m_sActivatedSender = m_Staged.sender_id;
        } else if (m_bFollowing) {
            m_sSubscriptionSenderId = m_Staged.sender_id;
        }
        ShowSink();
    }
    m_bFileStaged = false;
    m_bPending = false;
}

ConnectionResponse NMOSReceiver::RefusePatch(PoolValue& response, PoolAllocator& a) {
    // The device refused it: nothing of the PATCH stays staged.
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

std::shared_ptr<rapidjson::PoolDocument> NMOSReceiver::ScheduledMessage() const { return ActivationMessage(); }

void NMOSReceiver::ActivateScheduled() {
    Activate();
    static_cast<StagedActivation&>(m_Staged) = StagedActivation();
}

void NMOSReceiver::AbandonScheduled() {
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
            RV_LOG(4, "NMOS receiver %s: the device refused the change: %s\n", GetId().c_str(), e.what());
            return RefusePatch(response, a);
        }
    }
    return ActivatePatch(response, a);
}

}  // namespace NMOS
}  // namespace device
