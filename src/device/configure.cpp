// Configuration messages {"path", "value"}: the sink options, the device name, the
// network, the io names and the session tables, each change echoed on "/ravenna/settings".

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/regex.hpp>

#include "device/adservice.h"
#include "device/follow_path.h"
#include "device/standard_device.h"
#include "tools/log.h"
#include "tools/resolver.h"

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
std::uint32_t path_number(const boost::csub_match& digits) {
    std::uint64_t n = 0;
    for (const char* c = digits.first; c != digits.second; ++c) {
        n = n * 10 + unsigned(*c - '0');
        if (n > 0xFFFFFFFFull) throw std::out_of_range("number in path does not fit 32 bits: " + digits.str());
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

bool has_control_character(const Value& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.GetString());
    for (rapidjson::SizeType i = 0; i < text.GetStringLength(); ++i)
        if (p[i] < 0x20 || p[i] == 0x7F) return true;
    return false;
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

const boost::regex& ins_path() {
    static const boost::regex r("\\$\\.ios\\[0\\]\\.ins\\[([0-9]+)\\]");
    return r;
}
const boost::regex& outs_path() {
    static const boost::regex r("\\$\\.ios\\[0\\]\\.outs\\[([0-9]+)\\]");
    return r;
}
const boost::regex& sources_path() {
    static const boost::regex r("\\$\\.sessions\\.sources\\[\\?\\(\\@\\.id==([0-9]+)\\)\\]\\[0\\](\\.streams\\[0\\])?");
    return r;
}
const boost::regex& sinks_path() {
    static const boost::regex r("\\$\\.sessions\\.sinks\\[\\?\\(\\@\\.id==([0-9]+)\\)\\]\\[0\\](\\.streams\\[0\\])?");
    return r;
}

}  // namespace

void standard_device::configure(const Value& message) {
    rapidjson::ConstValueRef m(message);
    const Value& path_value = m[fields::path];
    if (!path_value.IsString()) throw std::runtime_error("configuration message without a text \"path\"");
    // The path is read in place: most messages are walked without a heap allocation.
    const char* const path = path_value.GetString();
    const char* const path_end = path + path_value.GetStringLength();
    const std::size_t path_length = path_value.GetStringLength();
    const Value& value = m[fields::value];

    // 1. Sink safety options: echoed, then every sink restarts (without the device mutex).
    const Value* delay_auto = follow_path(target(0), value, path, path_length);
    const Value* delay_1fs = follow_path(target(1), value, path, path_length);
    if (delay_1fs && !delay_1fs->IsNull() && !delay_1fs->IsInt())
        throw std::runtime_error("sinks_safety_playout_delay_at_1FS must be an integer");
    bool options_changed = false;
    {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        if (delay_auto) {
            bool v = rapidjson::ConstValueRef(*delay_auto).GetBool();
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
        publish_copy(channels::settings_channel, message, false);
        restart_sinks(false);
    }

    // 2. Source-specific joins: sinks restart under the device mutex; no echo.
    if (const Value* ssm = follow_path(target(2), value, path, path_length)) {
        bool v = rapidjson::ConstValueRef(*ssm).GetBool();
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        if (v != sinks_SSM_) {
            sinks_SSM_ = v;
            restart_sinks(false);
        }
    }

    // 3. Device name.
    const Value* name = follow_path(target(3), value, path, path_length);
    if (name && name->IsString()) rename(*name, message);

    // 4. Network: its configure takes the device mutex itself.
    if (starts_with(path, path_length, "$.network") && network_) {
        const std::string clock_domain = network_->PTP_clock_domain();
        network_->configure(message);
        if (network_->PTP_clock_domain() != clock_domain) publish_sdps();
    }

    // 5, 6. Names of the first io's inputs and outputs.
    // The prefixes keep the regular expressions off every other message.
    boost::cmatch match;
    const bool ios = starts_with(path, path_length, "$.ios[0].");
    const bool ins = ios && boost::regex_match(path, path_end, match, ins_path());
    if (ins || (ios && boost::regex_match(path, path_end, match, outs_path()))) {
        const std::uint32_t index = path_number(match[1]);
        if (value.IsObject() && value.HasMember(fields::name)) {
            // The merge would skip another type, yet the echo would tell every client of it.
            const Value& name = value[fields::name];
            if (!name.IsString() && !name.IsNull()) throw std::runtime_error("an io name must be a text");
            boost::lock_guard<boost::recursive_mutex> lock(mutex_);
            const char* list = ins ? fields::ins : fields::outs;
            if (ios_.IsArray() && !ios_.Empty() && ios_[0].IsObject()) {
                auto l = ios_[0].FindMember(list);
                if (l != ios_[0].MemberEnd() && l->value.IsArray() && index < l->value.Size() &&
                    l->value[index].IsObject()) {
                    auto target = l->value[index].FindMember(fields::name);
                    if (target != l->value[index].MemberEnd()) {
                        rapidjson::ValueRef::UpdateFrom_Parser(name, target->value);
                        publish_copy(channels::settings_channel, message, false);
                    }
                }
            }
        }
    }

    // 7. Sources, else 8. sinks, by id (0 creates).
    if (!starts_with(path, path_length, "$.sessions.s")) return;
    if (boost::regex_match(path, path_end, match, sources_path()))
        configure_sources(path_number(match[1]), message, value);
    else if (boost::regex_match(path, path_end, match, sinks_path()))
        configure_sinks(path_number(match[1]), message, value);
}

void standard_device::rename(const Value& name, const Value& message) {
    if (has_control_character(name)) throw std::runtime_error("device name must not contain control characters");
    const std::string text(name.GetString(), name.GetStringLength());
    std::uint64_t ticket;
    {
        // DNS-SD publication blocks on avahi: never under the device mutex.
        std::lock_guard<std::mutex> lock(rename_mutex_);
        for (auto& service : tools::resolver::get_all<adservice>())
            if (service) service->register_name(text, {});
        ticket = ++renames_registered_;
    }
    {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        // A later rename has registered already: its name is the one to keep.
        if (ticket != renames_registered_.load()) return;
        rapidjson::ValueRef(state_)[fields::identity][fields::name].UpdateString(text);
    }
    publish_copy(channels::settings_channel, message, false);
}

void standard_device::configure_sources(std::uint32_t id, const Value& message, const Value& value) {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    if (id != 0) {
        if (value.IsNull()) {
            delete_session_source(id);
            return;
        }
        auto it = sources_.find(id);
        if (it == sources_.end()) {
            RV_LOG(3, "Source not found: session_id = %u\n", unsigned(id));
            return;
        }
        try {
            it->second->configure(message);
        } catch (const std::exception& e) {
            RV_LOG(3, "unable configure source(%i): %s\n", int(id), e.what());
        }
    } else {
        std::shared_ptr<standard_session_source> source = create_session_source(false, any_id);
        if (!source) return;
        id = source->session_id();
        sources_[id] = source;
        try {
            Document creation(0x4000003);
            make_message(creation, "$.sessions.sources", value);
            source->configure(creation);
        } catch (const std::exception& e) {
            RV_LOG(3, "unable configure source(%i): %s -> source deleted\n", int(id), e.what());
            delete_session_source(id);
            return;
        }
        publish(channels::settings_channel, created_message("$.sessions.sources", *source), true);
    }
    for (auto& s : sources_)
        if (s.first != id) s.second->configure(empty_message());
}

void standard_device::configure_sinks(std::uint32_t id, const Value& message, const Value& value) {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    if (id != 0) {
        if (value.IsNull()) {
            delete_session_sink(id);
            return;
        }
        auto it = sinks_.find(id);
        if (it == sinks_.end()) {
            RV_LOG(3, "Sink not found: session_id = %u\n", unsigned(id));
            return;
        }
        it->second->configure(message);
    } else {
        std::uint32_t requested = any_id;
        if (value.IsObject()) {
            auto fixed = value.FindMember("fixed_id");
            if (fixed != value.MemberEnd()) {
                if (!fixed->value.IsNull() && !fixed->value.IsUint())
                    throw std::runtime_error("fixed_id must be an unsigned 32-bit integer");
                requested = fixed->value.IsNull() ? 0 : fixed->value.GetUint();
                if (sinks_.count(requested)) {
                    RV_LOG(3, "provided fixed_id(%u) is already used; sink creation ignored\n", unsigned(requested));
                    return;
                }
            }
        }
        std::shared_ptr<standard_session_sink> sink = create_session_sink(requested);
        if (!sink) return;
        id = sink->session_id();
        sinks_[id] = sink;
        try {
            Document creation(0x4000004);
            make_message(creation, "$.sessions.sinks", value);
            sink->configure(creation);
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
