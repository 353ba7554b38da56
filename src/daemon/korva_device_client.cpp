/*
 * Keeps a cached picture of the DAC's two outputs and its display, and turns setter calls into
 * path and value documents for the device. Changes arrive through the mirror's settings signal in
 * slotSet, which updates the caches and raises the owner's signals for gain, mute, source and
 * headphone selection. In the other direction a setter compares its value with the cache and hands
 * a document to the mirror's slotConfigure when they differ. Questions about sinks read a
 * configuration document obtained from the mirror for each call. The caches are atomics, except
 * for the display text, which has a mutex.
 */
#include "daemon/korva_device_client.h"

#include <functional>
#include <iostream>
#include <mutex>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "daemon/peer_json.h"

namespace {

using ravenna::json_document;
using ravenna::json_value;

constexpr int message_allocator = 0xd200011;
constexpr int config_allocator = 0xd200012;

// The DAC's volume control acts on the headphones with this channel bitfield.
constexpr std::int64_t headphone_bitfield = 196608;
constexpr std::int32_t main_module = 6;
constexpr std::int32_t headphone_module = 7;
constexpr unsigned main_io = 6;
constexpr unsigned headphone_io = 7;
// The routing module that feeds an output from the network sinks.
constexpr std::int32_t network_routing_module = 1;
const char* const session_prefix = "ravenna_session:";
const char* const display_path = "$._user_interface.ZUDURUvarod";

using ravenna::peer_json::integer_of;
using ravenna::peer_json::member;
using ravenna::peer_json::text_of;

// Selects a module by its id, not by its position: id 6 gives "$._modules[?(@.id==6)][0]".
std::string module_path(std::int32_t id) { return "$._modules[?(@.id==" + std::to_string(id) + ")][0]"; }

// A sink's "io": decimal text; anything else throws boost::bad_lexical_cast.
unsigned io_of(const json_value& sink) {
    // A missing "io" becomes an empty string, which lexical_cast rejects too, so callers walking
    // the sinks need a catch around the walk.
    const json_value* io = member(sink, "io");
    return boost::lexical_cast<unsigned>(io ? text_of(*io) : std::string());
}

std::string short_source(const json_value& sink) {
    const json_value* s = member(sink, "source");
    std::string text = s ? text_of(*s) : std::string();
    // The 16 is the length of session_prefix and must change with it. "ravenna_session:Hall" gives
    // "Hall"; a text without the prefix comes back whole.
    if (text.compare(0, 16, session_prefix) == 0) text.erase(0, 16);
    return text;
}

}  // namespace

// Holds the mirror, the caches and the conversion in both directions. It keeps a plain pointer to
// its owner and references to the owner's signals, so it must not be used after the owner is gone.
class CKORVADeviceClient::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(CKORVADeviceClient* owner, const std::string& host, const std::string& port)
        : mirror(host, port), owner_(owner) {}
    // The owner's destructor has already called Stop by the time this runs, so Stop must bear
    // being called more than once.
    virtual ~Impl() { Stop(); }

    bool Start() {
        // Connected before the mirror starts, so that its first document already reaches slotSet.
        // Assigning to a scoped_connection drops the earlier connection, so a repeated Start does
        // not deliver everything twice.
        settings_ = mirror.signalSettings.connect([this](CRavennaDeviceClient::document_ptr d) { slotSet(d); });
        lost_ = mirror.signalConnectionLost.connect([this] { owner_->signalConnectionLost(); });
        return mirror.Start();
    }
    void Stop() {
        // Disconnected before the mirror stops, so that a signal it raises while stopping no
        // longer reaches the owner.
        settings_.disconnect();
        lost_.disconnect();
        mirror.Stop();
    }

    // One output's caches and signals.
    struct output {
        std::int32_t module;
        unsigned io;
        std::atomic<std::int32_t> gain{-1};
        std::atomic<std::int32_t> mute{-1};  // non-zero: muted (so -1 counts as muted)
        // Module id that feeds this output, -1 until a report names one. Source names from the
        // sinks are signalled only while it equals network_routing_module.
        std::atomic<std::int32_t> routing{-1};
        boost::signals2::signal<void(std::int32_t)>& signal_gain;
        boost::signals2::signal<void(bool)>& signal_mute;
        boost::signals2::signal<void(const std::string&)>& signal_source;
    };

    // Sends the gain in tenths: 12 goes out as attenuation 120. When that comes back,
    // report_output computes 120 / 10 = 12, finds the cache equal and raises no signal for a
    // change made here.
    void set_gain(output& o, std::int32_t g) {
        if (o.gain.exchange(g) == g) return;  // the cache is set before sending
        send(module_path(o.module), "attenuation", json_value(static_cast<std::int64_t>(g) * 10));
    }
    void set_mute(output& o, bool b) {
        // The old state is compared as a bool, so from the initial -1 a request to unmute is sent,
        // while a request to mute only turns the cache into 1.
        const std::int32_t old = o.mute.exchange(b ? 1 : 0);
        if ((old != 0) == b) return;
        send(module_path(o.module), "Mute", json_value(b));
    }

    // Wraps one setting as a path and an object with a single key, for example path
    // "$._modules[?(@.id==6)][0]" with value {"attenuation":120}. The other keys at that path are
    // not mentioned.
    void send(const std::string& path, const char* key, json_value&& v) {
        json_document m(message_allocator);
        auto& a = m.GetAllocator();
        rapidjson::ValueRef root(m.SetObject());
        root.AddMemberRef("path", path, a);
        json_value value(rapidjson::kObjectType);
        rapidjson::ValueRef(value).AddMemberRef(key, v, a);
        root.AddMemberRef("value", value, a);
        mirror.slotConfigure(m);
    }
    // Same document shape as send. A JSON string that owns its text needs an allocator, and that
    // exists only once the document is made here, so the plain text is passed in.
    void send_text(const std::string& path, const char* key, const std::string& text) {
        json_document m(message_allocator);
        auto& a = m.GetAllocator();
        rapidjson::ValueRef root(m.SetObject());
        root.AddMemberRef("path", path, a);
        json_value value(rapidjson::kObjectType);
        rapidjson::ValueRef(value).AddMemberRef(key, text, a);
        root.AddMemberRef("value", value, a);
        mirror.slotConfigure(m);
    }

    void slotSet(const CRavennaDeviceClient::document_ptr& data);
    void report_output(output& o, const std::string& p, const json_value& v);

    // The mirrored sinks array (null when the mirror has no model yet).
    json_document sinks_config() {
        json_document d(config_allocator);
        mirror.slotGetConfig(d);
        return d;
    }
    // The result points into d, so callers keep the document in a local variable for as long as
    // they walk the sinks. Null covers a missing "sessions", a missing "sinks" and a "sinks" that
    // is no array.
    static const json_value* sinks_of(const json_document& d) {
        const json_value* s = member(d, "sessions");
        s = s ? member(*s, "sinks") : nullptr;
        return s && s->IsArray() ? s : nullptr;
    }
    std::string GetSessionSinkSourceName(unsigned io);
    void DestroySessionSinksByIOId(unsigned io);
    void DestroySessionSinksBySourceName(const std::string& name);
    bool IsSessionSourceAlreadyUsedBySink(const std::string& name);
    void destroy_sinks(const std::function<bool(const json_value&)>& which);

    CRavennaDeviceClient mirror;
    // Must stay declared before main_ and headphone_: members are initialised in declaration
    // order, and those two bind their signal references through this pointer.
    CKORVADeviceClient* const owner_;
    output main_{main_module, main_io, {-1}, {-1}, {-1}, owner_->signalMainGain, owner_->signalMainMute,
                 owner_->signalMainSourceName};
    output headphone_{headphone_module, headphone_io, {-1}, {-1}, {-1}, owner_->signalHeadphoneGain,
                      owner_->signalHeadphoneMute, owner_->signalHeadphoneSourceName};
    std::atomic<std::int32_t> heartbeat{0};
    // Rank 15 in src/THREADS.md.
    std::mutex text_lock;  // guards player_text only
    // The text the DAC last reported, not the text last sent.
    std::string player_text;
    std::atomic<std::int32_t> text_colour{-1};
    std::atomic<std::int32_t> logo_type{-1};
    // Starts as true, and heartbeat_check as false, so setting those same values before any report
    // sends nothing.
    std::atomic<bool> logo_blink{true};
    std::atomic<bool> heartbeat_check{false};
    std::atomic<bool> headphone_selected{false};

private:
    boost::signals2::scoped_connection settings_;
    boost::signals2::scoped_connection lost_;
};

// Applies one change, value v at path p, to one output. Parts the change does not contain leave
// their caches alone. Gain, mute and routing signal only on a difference; source names have no
// cache and are signalled whenever a suitable sinks array arrives.
void CKORVADeviceClient::Impl::report_output(output& o, const std::string& p, const json_value& v) {
    const json_value* m = rapidjson::getSubValue2(p, v, module_path(o.module));
    if (m && m->IsObject()) {
        if (const json_value* a = member(*m, "attenuation")) {
            // The division drops the last digit towards zero: 125 gives 12 and -125 gives -12. A
            // step from 120 to 125 therefore raises no signal.
            const auto g = static_cast<std::int32_t>(integer_of(*a) / 10);
            if (g != o.gain.load()) {
                // Stored before the signal, so a handler that reads the gain sees the new one, and
                // a handler that sets the same gain again sends nothing.
                o.gain = g;
                o.signal_gain(g);
            }
        }
        if (const json_value* mute = member(*m, "Mute")) {
            const bool b = rapidjson::ConstValueRef(*mute).GetBool() || mute->IsTrue();
            if (b != (o.mute.load() != 0)) {
                o.mute = b ? 1 : 0;
                o.signal_mute(b);
            }
        }
        const json_value* routing = member(*m, "routing");
        // Only the first routing entry decides what feeds the output.
        if (routing && routing->IsArray() && !routing->Empty()) {
            const json_value* map = member((*routing)[0], "output_map");
            const json_value* id = map && map->IsObject() ? member(*map, "module_id") : nullptr;
            if (id) {
                const auto r = static_cast<std::int32_t>(integer_of(*id));
                if (r != o.routing.load()) {
                    o.routing = r;
                    // The empty name tells listeners that the previous source no longer holds. If
                    // the new module is the network one and this change also carries the sinks,
                    // the real name follows below.
                    o.signal_source(std::string());
                }
            }
        }
    }
    // Tested after the routing update above, so a document with both routing and sinks is judged
    // by its own routing.
    if (o.routing.load() != network_routing_module) return;
    const json_value* sinks = rapidjson::getSubValue2(p, v, "$.sessions.sinks");
    if (!sinks || !sinks->IsArray() || sinks->Empty()) return;
    try {
        for (const auto& s : sinks->GetArray()) {
            // The walk goes on after a match, so several sinks on one output signal one after
            // another. The name is passed with any session prefix still on it.
            if (io_of(s) != o.io) continue;
            const json_value* source = member(s, "source");
            o.signal_source(source ? text_of(*source) : std::string());
        }
    } catch (const std::exception&) {
        // a sink the walk cannot read ends it
    }
}

// Entry point for every document from the mirror's settings signal. One without both "path" and
// "value" is dropped; otherwise each part below looks for its own piece, so one large document can
// update everything at once.
void CKORVADeviceClient::Impl::slotSet(const CRavennaDeviceClient::document_ptr& data) {
    if (!data || !data->IsObject()) return;
    const json_value* pv = member(*data, "path");
    const json_value* vv = member(*data, "value");
    if (!pv || !vv) return;
    const std::string p = text_of(*pv);
    const json_value& v = *vv;

    const json_value* ui = rapidjson::getSubValue2(p, v, "$._user_interface");
    if (const json_value* bits = ui ? member(*ui, "volume_channels_bitfield") : nullptr) {
        // Only this exact bitfield means headphones; null or any other number means not selected.
        // The exchange below makes sure that the signal is raised on a change alone.
        const bool selected = !bits->IsNull() && integer_of(*bits) == headphone_bitfield;
        if (headphone_selected.exchange(selected) != selected) owner_->signalHeadphoneSelected(selected);
    }
    report_output(main_, p, v);
    report_output(headphone_, p, v);
    // The display values are cached without raising a signal; their use is to let the display
    // setters skip what the DAC already shows.
    const json_value* display = rapidjson::getSubValue2(p, v, display_path);
    if (display && display->IsObject()) {
        if (const json_value* t = member(*display, "text")) {
            std::lock_guard<std::mutex> l(text_lock);
            player_text = text_of(*t);
        }
        if (const json_value* c = member(*display, "text_color")) text_colour = static_cast<std::int32_t>(integer_of(*c));
        if (const json_value* c = member(*display, "logo_type")) logo_type = static_cast<std::int32_t>(integer_of(*c));
        if (const json_value* c = member(*display, "logo_blink")) logo_blink = rapidjson::ConstValueRef(*c).GetBool() || c->IsTrue();
        if (const json_value* c = member(*display, "heartbeat_check"))
            heartbeat_check = rapidjson::ConstValueRef(*c).GetBool() || c->IsTrue();
    }
}

// Gives the source of the first sink on that output, prefix removed: io "6" with
// "ravenna_session:Hall" gives "Hall" for 6. An empty result can mean no model, no such sink, a
// sink without a source, or an unreadable "io" met before the match.
std::string CKORVADeviceClient::Impl::GetSessionSinkSourceName(unsigned io) {
    auto d = sinks_config();
    const json_value* sinks = sinks_of(d);
    if (!sinks) return std::string();
    try {
        for (const auto& s : sinks->GetArray())
            if (io_of(s) == io) return short_source(s);
    } catch (const std::exception&) {
    }
    return std::string();
}

void CKORVADeviceClient::Impl::destroy_sinks(const std::function<bool(const json_value&)>& which) {
    auto d = sinks_config();
    const json_value* sinks = sinks_of(d);
    if (!sinks) return;
    // Paths are collected first and sent afterwards. If a sink cannot be read, the collection ends
    // there, but the sinks already chosen are still removed.
    std::vector<std::string> paths;
    try {
        for (const auto& s : sinks->GetArray()) {
            if (!which(s)) continue;
            const json_value* id = member(s, "id");
            // Addressed by id, since an index would shift as earlier sinks disappear. A sink
            // without an id is taken as 0.
            paths.push_back("$.sessions.sinks[?(@.id==" + std::to_string(id ? integer_of(*id) : 0) + ")][0]");
        }
    } catch (const std::exception&) {
    }
    for (const auto& path : paths) {
        json_document m(message_allocator);
        auto& a = m.GetAllocator();
        rapidjson::ValueRef root(m.SetObject());
        root.AddMemberRef("path", path, a);
        // The null value, in place of an object with settings, asks for the removal of the sink at
        // that path.
        root.AddMemberRef("value", json_value(), a);
        mirror.slotConfigure(m);
    }
}

void CKORVADeviceClient::Impl::DestroySessionSinksByIOId(unsigned io) {
    destroy_sinks([io](const json_value& s) { return io_of(s) == io; });
}

void CKORVADeviceClient::Impl::DestroySessionSinksBySourceName(const std::string& name) {
    // Compared without the session prefix, so the name "Hall" matches a sink whose source is
    // "ravenna_session:Hall".
    destroy_sinks([&name](const json_value& s) { return short_source(s) == name; });
}

// Looks at the sinks of every output, again with the prefix removed. Without a model the answer is
// false.
bool CKORVADeviceClient::Impl::IsSessionSourceAlreadyUsedBySink(const std::string& name) {
    auto d = sinks_config();
    const json_value* sinks = sinks_of(d);
    if (!sinks) return false;
    try {
        for (const auto& s : sinks->GetArray())
            if (short_source(s) == name) return true;
    } catch (const std::exception&) {
    }
    return false;
}

// --- CKORVADeviceClient ---------------------------------------------------------

CKORVADeviceClient::CKORVADeviceClient(const std::string& host, const std::string& port)
    : impl_(std::make_shared<Impl>(this, host, port)) {}

CKORVADeviceClient::~CKORVADeviceClient() {
    std::cerr << "~CKORVADeviceClient()" << std::endl;
    // Stopped and released while the owner's signals still exist, because the implementation holds
    // references to them.
    Stop();
    impl_.reset();
}

bool CKORVADeviceClient::Start() { return impl_->Start(); }
void CKORVADeviceClient::Stop() { impl_->Stop(); }

// The getters answer from the caches without asking the DAC. Before a first report or setter call
// the gains are -1 and both mutes read as true.
std::int32_t CKORVADeviceClient::GetMainGain() const { return impl_->main_.gain; }
std::int32_t CKORVADeviceClient::GetHeadphoneGain() const { return impl_->headphone_.gain; }
bool CKORVADeviceClient::GetMainMute() const { return impl_->main_.mute != 0; }
bool CKORVADeviceClient::GetHeadphoneMute() const { return impl_->headphone_.mute != 0; }
bool CKORVADeviceClient::IsHeadphoneSelected() const { return impl_->headphone_selected; }

void CKORVADeviceClient::slotSetMainGain(std::int32_t gain) { impl_->set_gain(impl_->main_, gain); }
void CKORVADeviceClient::slotSetHeadphoneGain(std::int32_t gain) { impl_->set_gain(impl_->headphone_, gain); }
void CKORVADeviceClient::slotSetMainMute(bool mute) { impl_->set_mute(impl_->main_, mute); }
void CKORVADeviceClient::slotSetHeadphoneMute(bool mute) { impl_->set_mute(impl_->headphone_, mute); }

// The display setters compare with what the DAC reported: until it echoes a change, the
// same value goes again on every call.
void CKORVADeviceClient::slotSetZUDURUvarod_Text(const std::string& text) {
    {
        // Held for the comparison only. Sending under it would make slotSet wait for the request,
        // and would deadlock if the change were reported back on this same thread, as the mutex is
        // not recursive.
        std::lock_guard<std::mutex> l(impl_->text_lock);
        if (text == impl_->player_text) return;
    }
    impl_->send_text(display_path, "text", text);
}

void CKORVADeviceClient::slotSetZUDURUvarod_TextColor(std::uint32_t colour) {
    // The cache is signed, so the colour is converted the same way for the comparison: 0xFF00FF00
    // compares as -16711936. The message itself carries the unsigned number.
    if (static_cast<std::int32_t>(colour) == impl_->text_colour.load()) return;
    impl_->send(display_path, "text_color", json_value(colour));
}

void CKORVADeviceClient::slotSetZUDURUvarod_LogoType(EKORVALogoType type) {
    if (static_cast<std::int32_t>(type) == impl_->logo_type.load()) return;
    impl_->send(display_path, "logo_type", json_value(static_cast<int>(type)));
}

void CKORVADeviceClient::slotSetZUDURUvarod_LogoBlink(bool blink) {
    if (blink == impl_->logo_blink.load()) return;
    impl_->send(display_path, "logo_blink", json_value(blink));
}

void CKORVADeviceClient::slotSetZUDURUvarod_HeartbeatCheck(bool on) {
    if (on == impl_->heartbeat_check.load()) return;
    impl_->send(display_path, "heartbeat_check", json_value(on));
}

void CKORVADeviceClient::slotZUDURUvarod_Heartbeat() {
    // fetch_add returns the old number, so the first beat is 0 and concurrent calls get different
    // ones. Past 2147483647 the atomic wraps to negative, and the cast to unsigned carries on with
    // 2147483648.
    const auto n = impl_->heartbeat.fetch_add(1);
    impl_->send(display_path, "heartbeat", json_value(static_cast<unsigned>(n)));
}

void CKORVADeviceClient::slotShutdown() { impl_->mirror.slotSendCommand("shutdown"); }

// Reports the first sink on the main output. False leaves out untouched; true with an empty out
// means that the sink exists but names no source.
bool CKORVADeviceClient::GetMainSourceName(std::string& out) {
    auto d = impl_->sinks_config();
    const json_value* sinks = Impl::sinks_of(d);
    if (!sinks) return false;
    try {
        for (const auto& s : sinks->GetArray()) {
            if (io_of(s) != main_io) continue;
            const json_value* source = member(s, "source");
            out = source ? text_of(*source) : std::string();  // the prefix is kept here
            return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

// Makes the named source play on the main output: clears the sinks in the way, routes the output
// to the network module, then writes sink 0. True means that the source was already there or that
// the requests were handed to the mirror, not that the DAC accepted them.
bool CKORVADeviceClient::CreateSessionSinksOfSourceName(const std::string& name) {
    std::string current;
    if (GetMainSourceName(current) && current == name) return true;
    // Both removals must come before the new sink is written, since that sink has this very io and
    // would be removed by the first of them.
    impl_->DestroySessionSinksByIOId(main_io);
    impl_->DestroySessionSinksBySourceName(name);
    {
        json_document m(message_allocator);
        auto& a = m.GetAllocator();
        rapidjson::ValueRef root(m.SetObject());
        // Writes the same field that report_output reads as routing. Once the DAC reports module 1
        // here, source names for the main output are signalled.
        root.AddMemberRef("path", module_path(main_module) + ".routing[0].output_map", a);
        json_value value(rapidjson::kObjectType);
        rapidjson::ValueRef(value)
            .AddMemberRef("module_id", network_routing_module, a)
            .AddMemberRef("offset", 0, a)
            .AddMemberRef("from_input", false, a);
        root.AddMemberRef("value", value, a);
        impl_->mirror.slotConfigure(m);
    }
    json_document m(message_allocator);
    auto& a = m.GetAllocator();
    rapidjson::ValueRef root(m.SetObject());
    // The new sink always takes id 0 and has one stream with an empty map. Its "io" goes out as
    // the decimal text "6", the form io_of reads.
    root.AddMemberRef("path", std::string("$.sessions.sinks[?(@.id==0)][0]"), a);
    json_value value(rapidjson::kObjectType);
    json_value stream(rapidjson::kObjectType);
    rapidjson::ValueRef(stream).AddMemberRef("map", json_value(rapidjson::kArrayType), a);
    json_value streams(rapidjson::kArrayType);
    streams.PushBack(stream, a);
    rapidjson::ValueRef(value)
        .AddMemberRef("name", std::string(), a)
        .AddMemberRef("io", std::to_string(main_io), a)
        .AddMemberRef("source", name, a)
        .AddMemberRef("delay", 0, a)
        .AddMemberRef("streams", streams, a);
    root.AddMemberRef("value", value, a);
    impl_->mirror.slotConfigure(m);
    return true;
}

bool CKORVADeviceClient::IsDeviceAddress(const std::string& host, const std::string& port) const {
    return impl_->mirror.IsDeviceAddress(host, port);
}

std::string CKORVADeviceClient::GetAddressAndPort() const { return impl_->mirror.GetAddressAndPort(); }

// The reference points into the implementation, so it is valid only as long as this client exists.
CRavennaDeviceClient& CKORVADeviceClient::Mirror() { return impl_->mirror; }
