// Configuration messages {"path", "value"}: the sink options, the device name, the
// network, the io names and the session tables, each change echoed on "/ravenna/settings".

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/adservice.h"
#include "device/follow_path.h"
#include "device/standard_device.h"
#include "device/value_checks.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/path_shape.h"
#include "tools/resolver.h"
#include "tools/utf8.h"

namespace device {

namespace {

// {"path": "", "value": {}}: tells a session that another one changed.
const Value& empty_message() {
    static const Document* message = [] {
        auto* d = new Document(-1);
        d->Parse("{\"path\":\"\",\"value\":{}}");
        return d;
    }();
    return *message;
}

// Digits of a path read as an unsigned 32-bit number; more does not fit and is refused.
std::uint32_t path_number(const std::string& digits) {
    std::uint64_t n = 0;
    for (char c : digits) {
        n = n * 10 + unsigned(c - '0');
        if (n > 0xFFFFFFFFull) throw std::out_of_range("number in path does not fit 32 bits: " + digits);
    }
    return std::uint32_t(n);
}

bool starts_with(const char* text, std::size_t length, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(text, prefix, n) == 0;
}

// The settings configure looks for, made once.
const std::string& target(int which) {
    static const std::string targets[] = {
        "$.sessions.sinks_safety_playout_delay_auto",
        "$.sessions.sinks_safety_playout_delay_at_1FS",
        "$.sessions.sinks_SSM",
        "$.identity.name",
    };
    return targets[which];
}

// {"path": path, "value": copy of value} in a document of that allocator id.
void make_message(Document& doc, const char* path, const Value& value) {
    Allocator& a = doc.GetAllocator();
    doc.SetObject();
    rapidjson::ValueRef root(doc);
    root.AddMemberRef(fields::path, path, a);
    Value copy;
    rapidjson::ValueRef(copy).CopyFrom(value, a);
    root.AddMemberRef(fields::value, copy, a);
}

// {"path": path, "value": [state of the new session]}: how every client, the sender too,
// learns of a created session and its id.
template <class Session>
std::shared_ptr<Document> created_message(const char* path, const Session& session) {
    auto doc = std::make_shared<Document>(-1);
    Allocator& a = doc->GetAllocator();
    doc->SetObject();
    Value list(rapidjson::kArrayType);
    list.PushBack(Value(rapidjson::kObjectType), a);
    session.store_state(list[0], a, false);
    rapidjson::ValueRef(*doc).AddMemberRef(fields::path, path, a).AddMemberRef(fields::value, list, a);
    return doc;
}

constexpr tools::path_shape ins_path{"$.ios[0].ins[", "]", ""};
constexpr tools::path_shape outs_path{"$.ios[0].outs[", "]", ""};
constexpr tools::path_shape sources_path{"$.sessions.sources[?(@.id==", ")][0]", ".streams[0]"};
constexpr tools::path_shape sinks_path{"$.sessions.sinks[?(@.id==", ")][0]", ".streams[0]"};

}  // namespace

void standard_device::configure(const Value& message) {
    if (!configure_known(message)) {
        const Value& path = rapidjson::ConstValueRef(message)[fields::path];
        checks::refuse(unknown_path_text(std::string(path.GetString(), path.GetStringLength())));
    }
}

std::string standard_device::unknown_path_text(const std::string& path) {
    const std::size_t filter_end = path.find(")][0]");
    if (filter_end != std::string::npos) {
        std::string session = path.substr(0, filter_end + 5);
        if (path.compare(session.size(), 11, ".streams[0]") == 0) session = path.substr(0, session.size() + 11);
        if (path.size() > session.size() + 1 && path[session.size()] == '.' &&
            (sinks_path.match(session) || sources_path.match(session)))
            return "Unknown path: " + tools::quoted_prefix(path) +
                   " (a session's members are written through its object: {\"path\":\"" + session +
                   "\",\"value\":{\"" + tools::quoted_prefix(path.substr(session.size() + 1)) + "\":...}})";
    }
    return "Unknown path: " + tools::quoted_prefix(path);
}

bool standard_device::configure_known(const Value& message) {
    rapidjson::ConstValueRef m(message);
    const Value& path_value = m[fields::path];
    checks::path(path_value);
    // The path is read in place: most messages are walked without a heap allocation.
    const char* const path = path_value.GetString();
    const std::size_t path_length = path_value.GetStringLength();
    const Value& value = m[fields::value];

    // Every value is checked before anything is applied: a refusal changes nothing.
    const Value* delay_auto = follow_path(target(0), value, path, path_length);
    const Value* delay_1fs = follow_path(target(1), value, path, path_length);
    const Value* ssm = follow_path(target(2), value, path, path_length);
    const Value* name = follow_path(target(3), value, path, path_length);
    // Null keeps its old meaning (false, 0); other types are the sender's mistake.
    if (delay_auto && !delay_auto->IsNull()) checks::flag(*delay_auto, "sinks_safety_playout_delay_auto");
    if (delay_1fs && !delay_1fs->IsNull())
        checks::integer(*delay_1fs, "sinks_safety_playout_delay_at_1FS", 0,
                        tools::limits::sinks_safety_playout_delay_max);
    if (ssm && !ssm->IsNull()) checks::flag(*ssm, "sinks_SSM");
    std::string new_name;
    if (name) {
        std::size_t capacity = tools::limits::configuration_path_capacity;
        {
            boost::lock_guard lock(mutex_);
            const Value& stored = rapidjson::ConstValueRef(state_)[fields::identity][fields::name];
            // The recorded capacity counts the terminating zero.
            if (stored.IsString() && rapidjson::ConstValueRef(stored).FixedCapacity() != 0)
                capacity = rapidjson::ConstValueRef(stored).FixedCapacity() - 1;
        }
        new_name = checks::text(*name, "the device name", capacity);
    }
    bool known = delay_auto || delay_1fs || ssm || name;
    // "$", "$.sessions" and "$.identity" are places of the model, whatever they carry.
    for (const char* place : {"$", "$.sessions", "$.identity"}) {
        if (path_length != std::strlen(place) || std::memcmp(path, place, path_length) != 0) continue;
        if (!value.IsObject()) checks::refuse(std::string("the value of ") + place + " must be an object");
        known = true;
    }

    // 5, 6 (checked here). Names of the first io's inputs and outputs.
    // The prefixes keep the path matchers off every other message.
    std::string number;
    const bool ios = starts_with(path, path_length, "$.ios[0].");
    const bool ins = ios && ins_path.match(path, path_length, &number);
    const bool io_name = ins || (ios && outs_path.match(path, path_length, &number));
    Value* io_name_target = nullptr;
    const Value* io_name_value = nullptr;
    if (io_name) {
        known = true;
        const std::uint32_t index = path_number(number);
        if (!value.IsObject()) checks::refuse("the value of an io channel must be an object");
        if (value.HasMember(fields::name)) {
            io_name_value = &value[fields::name];
            boost::lock_guard lock(mutex_);
            const char* list = ins ? fields::ins : fields::outs;
            if (ios_.IsArray() && !ios_.Empty() && ios_[0].IsObject()) {
                auto l = ios_[0].FindMember(list);
                if (l != ios_[0].MemberEnd() && l->value.IsArray() && index < l->value.Size() &&
                    l->value[index].IsObject()) {
                    auto t = l->value[index].FindMember(fields::name);
                    if (t != l->value[index].MemberEnd()) io_name_target = &t->value;
                }
            }
            if (!io_name_target)
                checks::refuse(std::string("no ") + (ins ? "input " : "output ") + std::to_string(index));
            std::size_t capacity = rapidjson::ConstValueRef(*io_name_target).FixedCapacity();
            capacity = capacity != 0 ? capacity - 1 : tools::limits::io_channel_name_capacity;
            const std::string text = checks::name(*io_name_value, "an io name", capacity);
            if (!loading() && checks::blank(text)) checks::refuse("an io name must not be only spaces");
        }
    }

    // 1. Sink safety options: echoed, then every sink restarts (without the device mutex).
    bool options_changed = false;
    {
        boost::lock_guard lock(mutex_);
        if (delay_auto) {
            bool v = delay_auto->IsBool() && delay_auto->GetBool();
            if (v != sinks_safety_playout_delay_auto_) {
                sinks_safety_playout_delay_auto_ = v;
                options_changed = true;
            }
        }
        if (delay_1fs) {
            std::int32_t v = delay_1fs->IsNull() ? 0 : delay_1fs->GetInt();
            if (v != sinks_safety_playout_delay_at_1FS_) {
                sinks_safety_playout_delay_at_1FS_ = v;
                options_changed = true;
            }
        }
    }
    if (options_changed) {
        // Each option the message set, as the device now holds it.
        bool auto_now = false;
        std::int32_t at_1FS_now = 0;
        {
            boost::lock_guard lock(mutex_);
            auto_now = sinks_safety_playout_delay_auto_;
            at_1FS_now = sinks_safety_playout_delay_at_1FS_;
        }
        if (delay_auto) publish_setting(target(0), auto_now);
        if (delay_1fs) publish_setting(target(1), at_1FS_now);
        restart_sinks(false);
    }

    // 2. Source-specific joins: sinks restart under the device mutex; no echo.
    if (ssm) {
        bool v = ssm->IsBool() && ssm->GetBool();
        boost::lock_guard lock(mutex_);
        if (v != sinks_SSM_) {
            sinks_SSM_ = v;
            restart_sinks(false);
        }
    }

    // 3. Device name.
    if (name) rename_to(new_name);

    // 4. Network: its configure takes the device mutex itself and refuses what it does not know.
    if (starts_with(path, path_length, "$.network") && network_) {
        known = true;
        const std::string clock_domain = network_->PTP_clock_domain();
        network_->configure(message);
        if (network_->PTP_clock_domain() != clock_domain) publish_sdps();
    }

    // 5, 6. The checked io name.
    if (io_name_target) {
        boost::lock_guard lock(mutex_);
        rapidjson::ValueRef::UpdateFrom_Parser(*io_name_value, *io_name_target);
        Document echo(-1);
        echo.SetObject();
        rapidjson::ValueRef(echo).AddMemberRef(
            fields::name, std::string(io_name_target->GetString(), io_name_target->GetStringLength()), echo.GetAllocator());
        publish_setting(std::string(path, path_length), echo);
    }

    // 7. Sources, else 8. sinks, by id (0 creates).
    if (!starts_with(path, path_length, "$.sessions.s")) return known;
    if (sources_path.match(path, path_length, &number)) {
        configure_sources(path_number(number), message, value);
        return true;
    }
    if (sinks_path.match(path, path_length, &number)) {
        configure_sinks(path_number(number), message, value);
        return true;
    }
    return known;
}

void standard_device::rename_to(const std::string& text) {
    {
        boost::lock_guard lock(mutex_);
        Value& stored = rapidjson::ValueRef(state_)[fields::identity][fields::name].get();
        std::lock_guard<std::mutex> pending(rename_mutex_);
        rapidjson::ValueRef(stored).UpdateString(text);
        pending_name_ = text;
        ++renames_wanted_;
    }
    publish_setting(target(3), text);
    register_name_later();
}

void standard_device::register_name_later() {
    std::weak_ptr<device> weak = weak_from_this();
    if (weak.expired() || !io_service_) {
        register_pending_name();
        return;
    }
    io_service_->post([weak] {
        if (auto d = weak.lock()) static_cast<standard_device&>(*d).register_pending_name();
    });
}

void standard_device::register_pending_name() {
    // One registration at a time; a burst of renames registers the last name once.
    std::lock_guard<std::mutex> registering(registration_mutex_);
    std::string name;
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(rename_mutex_);
        if (renames_registered_ == renames_wanted_) return;
        name = pending_name_;
        ticket = renames_wanted_;
    }
    std::string failure;
    try {
        for (auto& service : tools::resolver::get_all<adservice>())
            if (service) service->register_name(name, {});
    } catch (const std::exception& e) {
        failure = e.what();
    }
    {
        boost::lock_guard device_lock(mutex_);
        std::lock_guard<std::mutex> lock(rename_mutex_);
        if (failure.empty()) {
            renames_registered_ = ticket;
            name_retry_delay_ = std::chrono::milliseconds(0);
            return;
        }
        // A later rename is on its way: it registers the newest name.
        if (ticket != renames_wanted_) {
            RV_LOG(3, "device name %s not registered: %s\n", name.c_str(), failure.c_str());
            return;
        }
    }
    // The name was acknowledged and stays: DNS-SD is asked again, the wait doubling up to
    // its bound, until it takes the newest name.
    namespace lim = tools::limits;
    name_retry_delay_ = name_retry_delay_.count() == 0 ? lim::device_name_registration_retry_first
                                                        : std::min(name_retry_delay_ * 2, lim::device_name_registration_retry_max);
    RV_LOG(3, "device name %s not registered: %s; tried again in %lld ms\n", name.c_str(), failure.c_str(),
           static_cast<long long>(name_retry_delay_.count()));
    if (!io_service_) return;
    if (!name_retry_timer_) name_retry_timer_ = std::make_unique<boost::asio::steady_timer>(*io_service_);
    name_retry_timer_->expires_after(name_retry_delay_);
    std::weak_ptr<device> weak = weak_from_this();
    name_retry_timer_->async_wait([weak](const boost::system::error_code& error) {
        if (error) return;  // cancelled: the device ends
        if (auto d = weak.lock()) static_cast<standard_device&>(*d).register_pending_name();
    });
}

void standard_device::configure_sources(std::uint32_t id, const Value& message, const Value& value) {
    boost::lock_guard lock(mutex_);
    // A set-up may wait for the driver under this hold: reads answer from the device as it
    // is now meanwhile.
    refresh_read_copies();
    if (!value.IsNull() && !value.IsObject()) checks::refuse("a source must be an object (or null to delete it)");
    // Two sources of one name would share one DNS-SD name, one SAP identifier and one URL.
    auto refuse_taken_name = [&](const Value& v) {
        const Value* name = v.IsObject() && v.HasMember(fields::name) ? &v[fields::name] : nullptr;
        if (!name || !name->IsString() || name->GetStringLength() == 0) return;
        const std::string text(name->GetString(), name->GetStringLength());
        for (auto& s : sources_)
            if (s.first != id && s.second && s.second->session_name() == text)
                checks::refuse("a source named " + text + " exists already (id " + std::to_string(s.first) + ")");
    };
    if (id != 0) {
        if (value.IsNull()) {
            if (!sources_.count(id)) throw not_found("Source not found: session_id = " + std::to_string(id));
            delete_session_source(id);
            // The destination it held is free: the others are told as of any change.
            for (auto& s : sources_) s.second->configure(empty_message());
            return;
        }
        auto it = sources_.find(id);
        if (it == sources_.end()) {
            RV_LOG(3, "Source not found: session_id = %u\n", unsigned(id));
            throw not_found("Source not found: session_id = " + std::to_string(id));
        }
        refuse_taken_name(value);
        try {
            it->second->configure(message);
        } catch (const std::exception& e) {
            RV_LOG(3, "unable configure source(%i): %s\n", int(id), e.what());
            throw;
        }
    } else {
        if (value.IsNull()) throw not_found("Source not found: session_id = 0");
        if (sources_.size() >= tools::limits::device_max_sources)
            checks::refuse("no more than " + std::to_string(tools::limits::device_max_sources) + " sources");
        refuse_taken_name(value);
        // A source that is refused after all leaves the id counter as it found it.
        const std::uint32_t id_counter = next_id_;
        std::shared_ptr<standard_session_source> source = create_session_source(false, any_id);
        if (!source) checks::refuse("Unable to create more sessions");
        id = source->session_id();
        sources_[id] = source;
        try {
            Document creation(0x4000003);
            make_message(creation, "$.sessions.sources", value);
            source->configure(creation);
            // Admitted, it would never stream: it waits for a group no other source frees.
            const int port = source->port_without_group();
            if (port >= 0)
                checks::refuse("no automatic multicast group is free on port " + std::to_string(port) + " (all " +
                               std::to_string(tools::limits::source_automatic_groups) +
                               " are in use); give the source an \"address\"");
        } catch (const refused& e) {
            // A refused value: the source was never published, its removal is not either.
            RV_LOG(3, "unable configure source(%i): %s -> source deleted\n", int(id), e.what());
            source->stop();
            sources_.erase(id);
            next_id_ = id_counter;
            throw;
        } catch (const std::exception& e) {
            RV_LOG(3, "unable configure source(%i): %s -> source deleted\n", int(id), e.what());
            delete_session_source(id);
            throw;
        }
        publish(channels::settings_channel, created_message("$.sessions.sources", *source), true);
    }
    for (auto& s : sources_)
        if (s.first != id) s.second->configure(empty_message());
}

void standard_device::configure_sinks(std::uint32_t id, const Value& message, const Value& value) {
    boost::lock_guard lock(mutex_);
    // A set-up may wait for the driver under this hold: reads answer from the device as it
    // is now meanwhile.
    refresh_read_copies();
    if (!value.IsNull() && !value.IsObject()) checks::refuse("a sink must be an object (or null to delete it)");
    if (id != 0) {
        if (value.IsNull()) {
            if (!sinks_.count(id)) throw not_found("Sink not found: session_id = " + std::to_string(id));
            delete_session_sink(id);
            // The outputs it held are free: the others are told as of any change.
            for (auto& s : sinks_) s.second->configure(empty_message());
            return;
        }
        auto it = sinks_.find(id);
        if (it == sinks_.end()) {
            RV_LOG(3, "Sink not found: session_id = %u\n", unsigned(id));
            throw not_found("Sink not found: session_id = " + std::to_string(id));
        }
        it->second->configure(message);
    } else {
        if (value.IsNull()) throw not_found("Sink not found: session_id = 0");
        if (sinks_.size() >= tools::limits::device_max_sinks)
            checks::refuse("no more than " + std::to_string(tools::limits::device_max_sinks) + " sinks");
        std::uint32_t requested = any_id;
        auto fixed = value.FindMember("fixed_id");
        if (fixed != value.MemberEnd()) {
            // 0 (or null) would ask for no session at all; the last 32-bit value is any_id.
            requested = std::uint32_t(checks::integer(fixed->value, "fixed_id", 1, std::int64_t(any_id) - 1));
            if (sinks_.count(requested)) {
                RV_LOG(3, "provided fixed_id(%u) is already used; sink creation ignored\n", unsigned(requested));
                checks::refuse("fixed_id " + std::to_string(requested) + " is used by another sink");
            }
        }
        // A sink that is refused after all leaves the id counter as it found it.
        const std::uint32_t id_counter = next_id_;
        std::shared_ptr<standard_session_sink> sink = create_session_sink(requested);
        if (!sink) checks::refuse("Unable to create more sessions");
        id = sink->session_id();
        sinks_[id] = sink;
        try {
            Document creation(0x4000004);
            make_message(creation, "$.sessions.sinks", value);
            sink->configure(creation);
        } catch (const refused& e) {
            // A refused value: the sink was never published, its removal is not either.
            RV_LOG(3, "unable configure sink(%i): %s -> sink deleted\n", int(id), e.what());
            sink->stop();
            sinks_.erase(id);
            next_id_ = id_counter;
            throw;
        } catch (const std::exception& e) {
            // Left in the table it would hold an id and be saved, yet no client would see it.
            RV_LOG(3, "unable configure sink(%i): %s -> sink deleted\n", int(id), e.what());
            delete_session_sink(id);
            throw;
        }
        publish(channels::settings_channel, created_message("$.sessions.sinks", *sink), true);
    }
    for (auto& s : sinks_)
        if (s.first != id) s.second->configure(empty_message());
}

}  // namespace device
