/*
 * Keeps a local mirror of a remote device's settings and relays commands, queries and settings to
 * it. Start opens two clients, asks for an update over one and hands that one to a listener;
 * Configure and Send use the other and return false until it exists. Answers and listener messages
 * both end in process, which updates the mirror and then raises the owner's signals. Sinks are
 * also kept as separate CSinkInfo records, which GetConfig writes over the sinks of the copied
 * configuration. Neither lock is held while a signal is raised, so a slot can read the mirror or
 * send.
 */
#include "daemon/ravenna_device_client.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>

#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/peer_json.h"
#include "device/fields.h"
#include "device/follow_path.h"
#include "httprtsp/io_service_helper.h"
#include "tools/limits.h"
#include "tools/path_shape.h"

namespace {

using ravenna::json_document;
using ravenna::json_value;

constexpr int mirror_allocator = 0xd200001;
constexpr int answer_allocator = 0xd200002;
constexpr int request_allocator = 0xd200003;

using ravenna::peer_json::integer_of;
using ravenna::peer_json::member;
using ravenna::peer_json::text_of;

// Id 7 gives "$.sessions.sinks[?(@.id==7)][0]". configure resolves fields against this text, so it
// has to keep the form that the sink shape in UpdateConfig matches.
std::string sink_path(std::uint32_t id) { return "$.sessions.sinks[?(@.id==" + std::to_string(id) + ")][0]"; }

}  // namespace

// --- CSinkInfo ---------------------------------------------------------------

const json_value* CSinkInfo::follow_path(const std::string& target, const json_value& value,
                                         const std::string& value_path) {
    return device::follow_path(target, value, value_path);
}

// path says where in the device's tree value sits, and each field is looked up by its full path
// relative to that. A null lookup leaves the field as it was, so one routine takes both a whole
// sink from UpdateSinks and a partial update whose path UpdateConfig has matched.
void CSinkInfo::configure(const std::string& path, const json_value& value) {
    const std::string base = sink_path(id_);
    if (const json_value* v = follow_path(base + ".io", value, path)) set_io(*v);
    if (const json_value* v = follow_path(base + ".name", value, path)) set_name(text_of(*v));
    if (const json_value* v = follow_path(base + ".streams[0].map", value, path)) set_map(*v);
    if (const json_value* v = follow_path(base + ".delay", value, path)) set_delay(*v);
    if (const json_value* v = follow_path(base + ".source", value, path)) set_source(*v);
    if (const json_value* v = follow_path(base + ".state.code", value, path)) set_code(*v);
}

void CSinkInfo::set_io(const json_value& value) { io_ = text_of(value); }
void CSinkInfo::set_source(const json_value& value) { source_ = text_of(value); }
void CSinkInfo::set_code(const json_value& value) { code_ = static_cast<std::int32_t>(integer_of(value)); }

// The delay is held in 16 bits, and larger or negative input wraps: the number 70000 is kept as
// 4464, and -1, as a number or as text, becomes 65535. Null also gives 65535; booleans, arrays and
// objects leave the earlier delay in place.
void CSinkInfo::set_delay(const json_value& value) {
    if (value.IsString()) {
        std::string text = text_of(value);
        bool negative = false;
        if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
            negative = text[0] == '-';
            text.erase(0, 1);
        }
        // Throws boost::bad_lexical_cast on anything but decimal digits.
        std::uint64_t n = boost::lexical_cast<std::uint64_t>(text);
        if (negative) n = 0 - n;
        delay_ = static_cast<std::uint16_t>(n);
    } else if (value.IsNumber()) {
        delay_ = static_cast<std::uint16_t>(static_cast<std::uint64_t>(integer_of(value)));
    } else if (value.IsNull()) {
        delay_ = 65535;
    }
}

// Cleared before the type test, so a value that is no array empties the map. Elements that are not
// numbers become 0 instead of being skipped, which keeps the later entries at their positions.
void CSinkInfo::set_map(const json_value& value) {
    map_.clear();
    if (!value.IsArray()) return;
    for (const auto& e : value.GetArray()) map_.push_back(static_cast<std::int32_t>(integer_of(e)));
}

// Writes the record in the layout configure reads, so map goes under the first entry of streams
// and code under state. object must already be a JSON object, and a has to be the allocator of the
// document it will join.
void CSinkInfo::store_state(json_value& object, rapidjson::PoolAllocator& a) const {
    rapidjson::ValueRef o(object);
    o.AddMemberRef("id", static_cast<unsigned>(id_), a);
    o.AddMemberRef("name", name_, a);
    o.AddMemberRef("io", io_, a);
    o.AddMemberRef("source", source_, a);
    o.AddMemberRef("delay", static_cast<unsigned>(delay_), a);
    json_value state(rapidjson::kObjectType);
    rapidjson::ValueRef(state).AddMemberRef("code", static_cast<int>(code_), a);
    o.AddMemberRef("state", state, a);
    json_value stream(rapidjson::kObjectType);
    json_value map(rapidjson::kArrayType);
    for (std::int32_t m : map_) map.PushBack(json_value(m), a);
    rapidjson::ValueRef(stream).AddMemberRef("stats", json_value(rapidjson::kObjectType), a);
    rapidjson::ValueRef(stream).AddMemberRef("map", map, a);
    json_value streams(rapidjson::kArrayType);
    streams.PushBack(stream, a);
    o.AddMemberRef("streams", streams, a);
}

// --- Impl --------------------------------------------------------------------

class CRavennaDeviceClient::Impl : public ravenna::listener_handler, public std::enable_shared_from_this<Impl> {
public:
    Impl(CRavennaDeviceClient* owner, std::string host, std::string port)
        : host_(std::move(host)), port_(std::move(port)), owner_(owner), pool_(tools::limits::dac_mirror_pool_threads) {}

    ~Impl() override {
        Stop();
        // The completions still queued hold their connection, which holds the loop: the
        // pool's destructor, right after this, drops them, so neither outlives the mirror.
        pool_.stop();
    }

    bool Start();
    void Stop();
    bool Configure(const json_value& value);
    bool SendCommand(const std::string& command) { return Send(device::channels::service_commands_channel, device::fields::command, command); }
    bool SendQuery(const std::string& query) { return Send(device::channels::service_query_channel, device::fields::query, query); }
    void GetConfig(json_document& document);

    void process(const std::string& channel, std::shared_ptr<const json_document> data) override;
    void error(std::int32_t code, const char* text) override;

    const std::string host_;
    const std::string port_;

private:
    bool Send(const char* channel, const char* field, const std::string& text);
    void process_answer(const json_value& answer);
    void UpdateConfig(const std::string& channel, const json_value& data);
    void UpdateSinks(const json_value& sinks);
    void UpdateOrCreateSink(std::uint32_t id, const std::string& path, const json_value& value);
    // Hands out a counted copy, so a client in use by Configure or Send stays alive when Stop or a
    // failed Start clears request_ meanwhile. Null means there is no started connection.
    std::shared_ptr<ravenna::client> request_client() {
        std::lock_guard<std::mutex> l(clients_lock_);
        return request_;
    }

    CRavennaDeviceClient* const owner_;
    httprtsp::io_service_helper pool_;
    // clients_lock_ guards the three pointers only (never held while talking to the
    // device); Start and Stop are not meant to run concurrently with each other.
    // Rank 14 in src/THREADS.md.
    std::mutex clients_lock_;
    std::shared_ptr<ravenna::client> request_;
    std::shared_ptr<ravenna::client> listening_;
    std::shared_ptr<ravenna::listener> listener_;
    // mirror_lock_ guards config_ and sinks_; taken inside the listener's handler lock,
    // never held while a signal is emitted.
    // Rank 14 in src/THREADS.md.
    std::recursive_mutex mirror_lock_;
    std::shared_ptr<json_document> config_;
    // Updates to a single sink land here and not in config_, whose own sinks array may therefore
    // be behind.
    std::map<std::uint32_t, std::shared_ptr<CSinkInfo>> sinks_;
};

// Can be called again: both clients are replaced, and the earlier listener is joined before the
// new one is made. Returns true after signalStarted and false after signalConnectionLost; on false
// both client pointers are null, so Configure and Send fail without trying the network.
bool CRavennaDeviceClient::Impl::Start() {
    std::shared_ptr<ravenna::client> request, listening;
    try {
        request = std::make_shared<ravenna::client>(host_, port_, std::make_shared<proxy_request_handler>(),
                                                    pool_.io_service_, tools::limits::dac_request_timeout_ms,
                                                    tools::limits::dac_request_retries);
        listening = std::make_shared<ravenna::client>(host_, port_, std::make_shared<proxy_request_handler>(),
                                                      pool_.io_service_, tools::limits::dac_request_timeout_ms,
                                                      tools::limits::dac_request_retries);
    } catch (const boost::system::system_error&) {
        request.reset();
        listening.reset();
    } catch (const std::system_error&) {
        request.reset();
        listening.reset();
    }
    if (!request || !listening) {
        {
            std::lock_guard<std::mutex> l(clients_lock_);
            request_.reset();
            listening_.reset();
        }
        std::cerr << "Cannot establish a connection with " << host_ << ":" << port_ << " starting offline" << std::endl;
        owner_->signalConnectionLost();
        return false;
    }
    {
        // Stored before the update exchange, because its answer raises signals, and a slot that
        // sends a command or query needs request_ to be set.
        std::lock_guard<std::mutex> l(clients_lock_);
        request_ = request;
        listening_ = listening;
    }
    // Whatever the device's data or a dropped connection raises from here on ends the
    // start as a lost connection: the callers (watchdog, player requests) run on threads
    // where an escaping exception would end the process.
    try {
        json_document message(request_allocator);
        rapidjson::ValueRef(message.SetObject()).AddMemberRef(device::fields::command, "update", message.GetAllocator());
        json_document answer(answer_allocator);
        if (listening->publish(device::channels::service_commands_channel, message, answer)) process_answer(answer);
        std::shared_ptr<ravenna::listener> old;
        {
            std::lock_guard<std::mutex> l(clients_lock_);
            // Moved out under the lock but destroyed after it: the join waits for the listener
            // thread, which may be in a slot that needs clients_lock_ through request_client.
            old = std::move(listener_);
        }
        old.reset();  // joins the earlier listener thread
        auto fresh = std::make_shared<ravenna::listener>(
            listening, std::vector<std::shared_ptr<ravenna::listener_handler>>{shared_from_this()});
        std::lock_guard<std::mutex> l(clients_lock_);
        listener_ = std::move(fresh);
    } catch (const std::exception& e) {
        std::cerr << "CRavennaDeviceClient::Impl::Start: exception! " << e.what() << std::endl;
        {
            std::lock_guard<std::mutex> l(clients_lock_);
            request_.reset();
            listening_.reset();
        }
        owner_->signalConnectionLost();
        return false;
    }
    owner_->signalStarted();
    return true;
}

// Takes each pointer out under the lock and works on it after release, so a slot still running can
// get through request_client. The listener goes first, because its thread uses the listening
// client, which is stopped last. The members are left null, so the second call, from ~Impl after
// the owner's destructor, finds nothing to do. Exceptions are caught here because both of those
// callers are destructors.
void CRavennaDeviceClient::Impl::Stop() {
    try {
        std::shared_ptr<ravenna::listener> listener;
        std::shared_ptr<ravenna::client> request, listening;
        {
            std::lock_guard<std::mutex> l(clients_lock_);
            listener = std::move(listener_);
        }
        listener.reset();  // interrupts and joins the listener thread
        {
            std::lock_guard<std::mutex> l(clients_lock_);
            request = std::move(request_);
        }
        if (request) request->stop();
        request.reset();
        {
            std::lock_guard<std::mutex> l(clients_lock_);
            listening = std::move(listening_);
        }
        if (listening) listening->stop();
    } catch (const std::exception&) {
        std::cerr << "CRavennaDeviceClient::Impl::Stop: exception! " << std::endl;
    }
}

// Sends value unchanged on the settings channel. The answer is not processed, unlike in Send, so
// the call itself does not change the mirror. A publish that returns false raises
// signalConnectionLost, while an exception gives false with no signal.
bool CRavennaDeviceClient::Impl::Configure(const json_value& value) {
    auto client = request_client();
    if (!client) return false;  // not started: fails as an unacknowledged message, silently
    try {
        json_document answer(answer_allocator);
        const bool ok = client->publish(device::channels::service_settings_channel, value, answer);
        if (!ok) owner_->signalConnectionLost();
        return ok;
    } catch (const std::exception&) {
        return false;
    }
}

// Sends an object with one member, field, holding text. An acknowledged answer runs through
// process_answer on the calling thread, so the mirror is updated and the signals are raised before
// Send returns. An exception in that step is caught here too and gives false.
bool CRavennaDeviceClient::Impl::Send(const char* channel, const char* field, const std::string& text) {
    auto client = request_client();
    if (!client) return false;
    try {
        json_document message(request_allocator);
        auto& a = message.GetAllocator();
        rapidjson::ValueRef m(message.SetObject());
        m(field, a).SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), a);
        json_document answer(answer_allocator);
        const bool ok = client->publish(channel, message, answer);
        if (ok)
            process_answer(answer);
        else
            owner_->signalConnectionLost();
        return ok;
    } catch (const std::exception&) {
        return false;
    }
}

// Takes one message or an array of them. Entries that are metamessages, are no objects, or lack
// channel or data are skipped one by one, so the rest of an array still gets through.
void CRavennaDeviceClient::Impl::process_answer(const json_value& answer) {
    auto each = [this](const json_value& message) {
        if (ravenna::listener::metamessage(message) || !message.IsObject()) return;
        const json_value* channel = member(message, "channel");
        const json_value* data = member(message, "data");
        if (!channel || !data) return;
        // A deep copy with its own allocator, since process passes it on by shared pointer and a
        // slot may hold it after answer is gone.
        auto copy = std::make_shared<json_document>(answer_allocator);
        copy->CopyFrom(*data, copy->GetAllocator());
        process(channel->IsString() ? text_of(*channel) : ravenna::rjsonToString(*channel), std::move(copy));
    };
    if (answer.IsArray()) {
        for (const auto& message : answer.GetArray()) each(message);
    } else {
        each(answer);
    }
}

// Reached from the listener, from process_answer and from Deliver, so it may run on several
// threads at once. The mirror is updated first, so a settings slot that calls GetConfig already
// sees the change. Data on a channel not named below raises no signal.
void CRavennaDeviceClient::Impl::process(const std::string& channel, std::shared_ptr<const json_document> data) {
    if (!data) return;
    UpdateConfig(channel, *data);  // releases the mirror lock before any signal
    if (!data->IsObject()) return;
    if (channel == device::channels::settings_channel)
        owner_->signalSettings(data);
    else if (channel == device::channels::query_channel)
        owner_->signalQuery(data);
    else if (channel == device::channels::status_channel)
        owner_->signalStatus(data);
    else if (channel == device::channels::meter_channel)
        owner_->signalMeter(data);
}

void CRavennaDeviceClient::Impl::error(std::int32_t code, const char* text) {
    std::cerr << "error: " << code << " = ";
    if (text)
        std::cerr << text << std::endl;
    else
        std::cerr.setstate(std::ios::badbit);
    if (code == 15 || code == 32) owner_->signalConnectionLost();
}

void CRavennaDeviceClient::Impl::UpdateOrCreateSink(std::uint32_t id, const std::string& path, const json_value& value) {
    auto& record = sinks_[id];
    if (!record) record = std::make_shared<CSinkInfo>(id);
    record->configure(path, value);
}

// Adds or refreshes the listed sinks and removes none; a sink leaves sinks_ through a null value
// in UpdateConfig. Each element gets the path of its own id, so configure reads it as a whole
// sink: {"id": 7, "name": "A"} names record 7. An element with no id goes to record 0.
void CRavennaDeviceClient::Impl::UpdateSinks(const json_value& sinks) {
    if (!sinks.IsArray()) return;
    for (const auto& s : sinks.GetArray()) {
        const json_value* id_value = member(s, "id");
        const auto id = static_cast<std::uint32_t>(id_value ? integer_of(*id_value) : 0);
        UpdateOrCreateSink(id, sink_path(id), s);
    }
}

// Applies one settings message to the mirror. Path "$" replaces the whole configuration, source
// paths are ignored, sink paths go to sinks_, and other paths update a node of config_ in place.
// The sink tests must come before that general lookup, which would otherwise write sink changes
// into config_ and leave the records behind.
void CRavennaDeviceClient::Impl::UpdateConfig(const std::string& channel, const json_value& data) {
    if (channel != device::channels::settings_channel || !data.IsObject()) return;
    const json_value* path_value = member(data, device::fields::path);
    const json_value* value_member = member(data, device::fields::value);
    static const json_value null_value;
    // A message without a value member counts as null, so at a sink's path it removes the sink
    // like an explicit null.
    const json_value& value = value_member ? *value_member : null_value;
    const std::string path = path_value ? text_of(*path_value) : std::string();

    std::lock_guard<std::recursive_mutex> l(mirror_lock_);
    if (path == "$") {
        auto doc = std::make_shared<json_document>(mirror_allocator);
        doc->CopyFrom(value, doc->GetAllocator());
        config_ = std::move(doc);
        if (const json_value* sessions = member(value, "sessions"))
            if (sessions->IsObject())
                if (const json_value* sinks = member(*sessions, "sinks")) UpdateSinks(*sinks);
        return;
    }
    if (!config_) return;
    if (path.compare(0, 10, "$.sessions") == 0) {
        static constexpr tools::path_shape source{"$.sessions.sources[?(@.id==", ")][0]", ".streams[0]"};
        static constexpr tools::path_shape sink{"$.sessions.sinks[?(@.id==", ")][0]", ".streams[0]"};
        std::string number;
        if (source.match(path) || path == "$.sessions.sources") return;
        if (sink.match(path, &number)) {
            // The id comes from the path: id==7 leaves "7" in number. Null at a non-zero id erases
            // the record; at id 0 it goes to configure like other values.
            const auto id = static_cast<std::uint32_t>(std::strtoull(number.c_str(), nullptr, 10));
            if (id != 0 && value.IsNull())
                sinks_.erase(id);
            else
                UpdateOrCreateSink(id, path, value);
            return;
        }
        if (path == "$.sessions.sinks") {
            UpdateSinks(value);
            return;
        }
    }
    // Only a node that already exists is updated. A path that finds none changes nothing and ends
    // in the dump below.
    if (json_value* part = rapidjson::getSubValue2("$", *config_, path)) {
        rapidjson::ValueRef::UpdateFrom_Parser(value, *part);
        return;
    }
    PrintRapidjsonValue("*m_ptrjsConfig", *config_);
    std::cerr << std::endl;
    std::cerr << "path = " << path << std::endl;
    PrintRapidjsonValue("data", data);
    std::cerr << std::endl;
}

// Copies with document's own allocator while the lock keeps config_ and sinks_ still. With no
// configuration yet, document is not touched.
void CRavennaDeviceClient::Impl::GetConfig(json_document& document) {
    std::lock_guard<std::recursive_mutex> l(mirror_lock_);
    if (!config_) return;
    auto& a = document.GetAllocator();
    document.CopyFrom(*config_, a);
    if (!document.IsObject()) document.SetObject();
    rapidjson::ValueRef root(document);
    json_value& sinks = root("sessions", a)("sinks", a).get();
    // The array that came with config_ is discarded and rebuilt from sinks_, in ascending id
    // order, since single-sink updates reach only the records.
    sinks.SetArray();
    for (const auto& entry : sinks_) {
        json_value o(rapidjson::kObjectType);
        entry.second->store_state(o, a);
        sinks.PushBack(o, a);
    }
}

// --- CRavennaDeviceClient ----------------------------------------------------

CRavennaDeviceClient::CRavennaDeviceClient(const std::string& host, const std::string& port)
    : impl_(std::make_shared<Impl>(this, host, port)) {}

CRavennaDeviceClient::~CRavennaDeviceClient() {
    // Stop is called here, not left to ~Impl: the listener was given a shared pointer to Impl, so
    // dropping impl_ alone might not destroy it. The listener thread also raises signals on this
    // object, which must still exist until that thread is joined.
    Stop();
    impl_.reset();
}

bool CRavennaDeviceClient::Start() { return impl_->Start(); }
void CRavennaDeviceClient::Stop() { impl_->Stop(); }
bool CRavennaDeviceClient::slotConfigure(const json_value& value) { return impl_->Configure(value); }
void CRavennaDeviceClient::slotSendCommand(const std::string& command) { impl_->SendCommand(command); }
void CRavennaDeviceClient::slotSendQuery(const std::string& query) { impl_->SendQuery(query); }
void CRavennaDeviceClient::slotGetConfig(json_document& document) { impl_->GetConfig(document); }
void CRavennaDeviceClient::Deliver(const std::string& channel, document_ptr data) {
    impl_->process(channel, std::move(data));
}

// Compares the configured text exactly, without resolving: a host name and its numeric address
// count as different devices.
bool CRavennaDeviceClient::IsDeviceAddress(const std::string& host, const std::string& port) const {
    return host == impl_->host_ && port == impl_->port_;
}

std::string CRavennaDeviceClient::GetAddressAndPort() const { return impl_->host_ + ":" + impl_->port_; }

void CRavennaDeviceClient::PrintRapidjsonValue(const std::string& label, const json_value& value) {
    std::cerr << label << " : " << ravenna::rjsonToString(value) << std::endl;
}
