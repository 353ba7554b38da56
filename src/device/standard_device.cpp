/*
 * Keeps a device's tables of sinks and sources, hands out their ids, deletes sessions and writes
 * the device's state as JSON. The setting helpers wrap a path and a value in a document of its own
 * and pass it to publish, which records the change before it hands the message to the handler.
 * Sinks and sources share one id range and one device mutex. That mutex is taken again by nested
 * calls and by session destructors, so it has to be recursive. Deleting a session stops it first,
 * then takes it out of its table, then publishes a null value at its path.
 */
#include "device/standard_device.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "httprtsp/server.h"
#include "sap/services.h"
#include "sdp/session_description.h"
#include "tools/log.h"
#include "tools/resolver.h"

namespace device {

std::uint32_t standard_device::next_id_ = 0;

namespace {

// A browser at slot 0, looked up under the registry lock, and a publisher at slot 0.
bool sap_registered() {
    bool browser = false;
    {
        // The registry's map is read directly here, so its mutex must be held. An absent key, an
        // empty slot list and a null slot 0 all count as no browser.
        boost::lock_guard<boost::recursive_mutex> lock(tools::resolver::manager::mutex_);
        auto& map = tools::resolver::manager::item_map_;
        auto it = map.find(tools::resolver::key<sap::service_browser>());
        browser = it != map.end() && !it->second.empty() && it->second[0];
    }
    return browser && tools::resolver::manager::is_item<sap::service_publisher>(0);
}

// {"path": path, "value": null}, the removal of one session.
void publish_removal(standard_device& d, const char* table, std::uint32_t id) {
    // With a table named "sources" and id 7 the path is $.sessions.sources[?(@.id==7)][0]. The
    // fixed text takes 25 characters and an id at most 10, which leaves 28 for the table name
    // before snprintf would cut the path.
    char path[64];
    std::snprintf(path, sizeof path, "$.sessions.%s[?(@.id==%u)][0]", table, unsigned(id));
    Document doc(-1);
    rapidjson::ValueRef root(doc);
    doc.SetObject();
    root.AddMemberRef(fields::path, std::string(path), doc.GetAllocator());
    root.AddMemberRef(fields::value, Value(), doc.GetAllocator());
    d.publish_copy(channels::settings_channel, doc, true);
}

}  // namespace

standard_device_base::standard_device_base(std::shared_ptr<cometd::handler> handler) : handler_(std::move(handler)) {}

// The change is recorded ahead of the suspend test, so it counts even when no message goes out;
// told() is reached only when one does.
void standard_device_base::publish(const std::string& channel, const std::shared_ptr<const Document>& document,
                                   bool to_sender) {
    // Whoever hears of a change reads no answer from before it.
    mutex_.changed();
    if (publish_suspend_counter_ != 0 || !handler_) return;
    mutex_.told();
    handler_->publish(channel, document, to_sender);
}

// The document is shared with the handler and may outlive the caller's value, so it gets a deep
// copy in its own allocator. Testing for suspension first saves that copy.
void standard_device_base::publish_copy(const std::string& channel, const Value& value, bool to_sender) {
    if (publish_suspend_counter_ != 0) return;
    auto document = std::make_shared<Document>(0xC000001);
    rapidjson::ValueRef(*document).CopyFrom(value, document->GetAllocator());
    publish(channel, document, to_sender);
}

void standard_device_base::publish_setting(const std::string& path, const Value& value) {
    if (publish_suspend_counter_ != 0) return;
    auto document = std::make_shared<Document>(0xC000001);
    Allocator& a = document->GetAllocator();
    document->SetObject();
    Value copy;
    rapidjson::ValueRef(copy).CopyFrom(value, a);
    rapidjson::ValueRef(*document).AddMemberRef(fields::path, path, a).AddMemberRef(fields::value, copy, a);
    publish(channels::settings_channel, document, false);
}

void standard_device_base::publish_setting(const std::string& path, const std::string& text) {
    // holder lends its allocator to the string value and lives until the call returns; by then the
    // overload for values has made its own copy.
    Document holder(-1);
    publish_setting(path, rapidjson::FixedString(text, holder.GetAllocator()));
}

// The explicit Value selects the overload that builds the message; passing the bare flag on would
// make this method call itself without end. The same holds for the number below.
void standard_device_base::publish_setting(const std::string& path, bool flag) { publish_setting(path, Value(flag)); }

void standard_device_base::publish_setting(const std::string& path, std::int32_t number) {
    publish_setting(path, Value(number));
}

// port_count_ is the number of HTTP servers registered at this moment, so they have to be
// registered before the device is built.
standard_device::standard_device(std::shared_ptr<cometd::handler> handler,
                                 std::shared_ptr<boost::asio::io_service> io_service,
                                 std::shared_ptr<httprtsp::file_request_handler> web_handler,
                                 std::shared_ptr<standard_network> network)
    : standard_device_base(std::move(handler)),
      port_count_(std::uint32_t(tools::resolver::manager::copy_items<httprtsp::server>().size())),
      io_service_(std::move(io_service)),
      web_handler_(std::move(web_handler)),
      state_(0xCCCC),
      ios_(0x101010),
      network_(std::move(network)) {
    // identity_name and store_state look up and walk members of state_, which needs an object even
    // while it is empty.
    state_.SetObject();
    ios_.SetArray();
    sap_ = sap_registered();
}

standard_device::~standard_device() = default;

void standard_device::init_start() {
    subscribe(channels::service_settings_channel);
    subscribe(channels::service_commands_channel);
    subscribe(channels::service_query_channel);
}

// The tables are swapped into locals before they are cleared, so a session destructor that reaches
// back into the device finds an empty table and not one half torn down. Sinks go before sources.
void standard_device::destroy_data() {
    sink_table sinks;
    source_table sources;
    {
        boost::lock_guard lock(mutex_);
        // Sessions end under the device mutex (their destructors take it too).
        sinks_.swap(sinks);
        sinks.clear();
        sources_.swap(sources);
        sources.clear();
    }
}

// A candidate is refused when either table has it. 0 means that no id was found, and callers have
// to check for it.
std::uint32_t standard_device::next_id() const {
    boost::lock_guard lock(mutex_);
    std::uint32_t id = session_ids::next(next_id_, std::uint64_t(sinks_.size()) + sources_.size(),
                                         [this](std::uint32_t c) { return sinks_.count(c) || sources_.count(c); });
    if (id == 0) RV_LOG(3, "Unable to create more sessions\n");
    return id;
}

// Takes no lock: the answer holds only while the caller keeps the device mutex.
bool standard_device::is_id_available(std::uint32_t id) const {
    return !sinks_.count(id) && !sources_.count(id);
}

// A free requested id is granted as it is; any_id or one already taken falls through to next_id,
// which can return 0. Nothing is reserved: until the session is in its table, a second call can be
// given the same requested id.
std::uint32_t standard_device::get_valid_id(std::uint32_t requested) const {
    boost::lock_guard lock(mutex_);
    if (requested != any_id && is_id_available(requested)) {
        // The counter only moves up here: at 3, a granted 10 raises it to 10, while a granted 2
        // leaves it at 3.
        if (next_id_ < requested) next_id_ = requested;
        return requested;
    }
    return next_id();
}

std::shared_ptr<standard_session_source> standard_device::session_source(const std::string& name) const {
    boost::lock_guard lock(mutex_);
    for (auto& s : sources_)
        if (s.second->session_name() == name) return s.second;
    return nullptr;
}

std::string standard_device::identity_name() const {
    boost::lock_guard lock(mutex_);
    auto identity = state_.FindMember(fields::identity);
    if (identity == state_.MemberEnd() || !identity->value.IsObject()) return std::string();
    auto name = identity->value.FindMember(fields::name);
    if (name == identity->value.MemberEnd() || !name->value.IsString()) return std::string();
    // Built with the stored length, so a zero character inside the name does not cut it short.
    return std::string(name->value.GetString(), name->value.GetStringLength());
}

// Only the list is made under the lock taken here; the publishing follows after its release. The
// shared pointers keep a source alive if it is deleted in between, so publish_sdp can still run on
// one that has just left the table.
void standard_device::publish_sdps() {
    std::vector<std::shared_ptr<standard_session_source>> sources;
    {
        boost::lock_guard lock(mutex_);
        sources.reserve(sources_.size());
        for (auto& s : sources_) sources.push_back(s.second);
    }
    for (auto& s : sources) s->publish_sdp();
}

void standard_device::delete_session_source(std::uint32_t id) {
    boost::lock_guard lock(mutex_);
    auto it = sources_.find(id);
    if (it == sources_.end()) return;
    // Keeps the source alive past the erase. Being declared after the lock, it is released first,
    // so a destructor run from here still has the mutex held.
    std::shared_ptr<standard_session_source> doomed = it->second;
    doomed->stop();
    stop_own_followers(*doomed);
    sources_.erase(it);
    publish_removal(*this, fields::sources, id);
}

// The caller holds the device mutex, since sinks_ is walked without taking it.
void standard_device::stop_own_followers(const standard_session_source& source) {
    // The stopped source's description of each port (its origin is the stream's identity:
    // session id and the port's address).
    std::vector<std::shared_ptr<sdp::session_description>> stopped;
    for (unsigned port = 0; port < source.number_of_if_ports(); ++port) {
        std::shared_ptr<sdp::session_description> description;
        try {
            const std::string text = source.get_sdp(port, false);
            if (!text.empty()) description = sdp::session_description::parse(text);
        } catch (const std::exception& e) {
            RV_LOG(3, "source %u: no description of port %u for its sinks: %s\n", unsigned(source.session_id()),
                   port, e.what());
        }
        if (description && (!description->origin || description->origin->unicast_address.empty()))
            description.reset();
        // Stopped, it describes no stream (as a stopped source's own text does).
        if (description) description->media.clear();
        // A null is pushed too, so that the index stays the port number that resolved() is given
        // below.
        stopped.push_back(std::move(description));
    }
    for (const auto& entry : sinks_) {
        const std::shared_ptr<standard_session_sink>& sink = entry.second;
        const std::string& url = sink->get_source();
        // A manual or stored description is the user's own: nothing tells it to stop.
        if (url.empty() || url.rfind("manual://", 0) == 0 || url.rfind("file://", 0) == 0) continue;
        const std::shared_ptr<sdp::session_description> played = sink->sdp();
        if (!played || !played->origin) continue;
        for (unsigned port = 0; port < stopped.size(); ++port) {
            const auto& description = stopped[port];
            // The origin's version is not compared, so a sink playing an older description of the
            // stream still matches. If ports 0 and 1 share a session id but have addresses A and
            // B, a sink playing B passes over port 0 and is stopped with port 1's description.
            if (!description || description->origin->session_id != played->origin->session_id ||
                description->origin->unicast_address != played->origin->unicast_address)
                continue;
            RV_LOG(6, "sink %u: its source %s was deleted -> stopped\n", unsigned(entry.first),
                   url.c_str());
            // Each sink gets its own copy, so none shares a description with another. A failure is
            // caught here so that the remaining sinks are still told and the deletion goes on to
            // its erase and message. resolved() must not remove the sink's entry, as the table is
            // being walked.
            try {
                sink->resolved(port, std::make_shared<sdp::session_description>(*description));
            } catch (const std::exception& e) {
                RV_LOG(3, "sink %u: stopping it failed: %s\n", unsigned(entry.first), e.what());
            }
            break;
        }
    }
}

void standard_device::delete_session_sink(std::uint32_t id) {
    boost::lock_guard lock(mutex_);
    auto it = sinks_.find(id);
    if (it == sinks_.end()) return;
    std::shared_ptr<standard_session_sink> doomed = it->second;
    doomed->stop();
    sinks_.erase(it);
    publish_removal(*this, fields::sinks, id);
}

// Adds to an object the caller already has; anything else becomes an empty object first.
void standard_device::store_state(Value& state, Allocator& allocator) const {
    boost::lock_guard lock(mutex_);
    rapidjson::ValueRef out(state);
    if (!state.IsObject()) state.SetObject();
    for (auto m = state_.MemberBegin(); m != state_.MemberEnd(); ++m) {
        // Names and values are copied into the caller's allocator, because state_ lives in another
        // pool. AddMember does not look for an existing name, so a member already present in state
        // would appear twice.
        Value name, value;
        rapidjson::ValueRef(name).CopyFrom(m->name, allocator);
        rapidjson::ValueRef(value).CopyFrom(m->value, allocator);
        state.AddMember(name, value, allocator);
    }
    Value ios;
    rapidjson::ValueRef(ios).CopyFrom(ios_, allocator);
    out.AddMemberRef(fields::ios, ios, allocator);
    char build[64];
    std::snprintf(build, sizeof build, "zarn %s.%s-%s (%s)", "2", "0", "0", "0");
    out.AddMemberRef("_buildnr", std::string(build), allocator);
    if (network_) network_->store_state(state, allocator, false);

    rapidjson::ValueRef sessions = out(fields::sessions, allocator);
    // The list of sources is finished before sinks is added to sessions: RapidJSON may move an
    // object's members when it grows, and a reference to an earlier one would then dangle.
    rapidjson::ValueRef sources = sessions(fields::sources, allocator);
    sources->SetArray();
    for (auto& s : sources_) {
        sources->PushBack(Value(rapidjson::kObjectType), allocator);
        // The empty object is pushed first and filled in place, looked up again after the push
        // because growing the array can move its elements. For the third source Size() is 3 and
        // the index 2.
        s.second->store_state(sources.get()[sources->Size() - 1], allocator, false);
    }
    rapidjson::ValueRef sinks = sessions(fields::sinks, allocator);
    sinks->SetArray();
    for (auto& s : sinks_) {
        sinks->PushBack(Value(rapidjson::kObjectType), allocator);
        s.second->store_state(sinks.get()[sinks->Size() - 1], allocator, false);
    }
    rapidjson::ValueRef capabilities = sessions(fields::capabilities, allocator);
    capabilities->SetObject();
    // SAP repeats what the constructor found in the registry; it is not looked up again here.
    capabilities.AddMemberRef("manual", true, allocator)
        .AddMemberRef("auto_unicast", true, allocator)
        .AddMemberRef("SAP", sap_, allocator)
        .AddMemberRef("mDNS-RTSP", true, allocator)
        .AddMemberRef("NMOS", nmos_, allocator)
        .AddMemberRef("SIP", false, allocator);
    sessions.AddMemberRef("sinks_safety_playout_delay_at_1FS", int(sinks_safety_playout_delay_at_1FS_), allocator)
        .AddMemberRef("sinks_SSM", sinks_SSM_, allocator);
}

}  // namespace device
