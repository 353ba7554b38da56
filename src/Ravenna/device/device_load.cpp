// Loading the device configuration: reading a stored file back (what a read can find,
// the values it cannot take), falling back to the backup, and applying the settings and
// sessions in their order through the configuration routing; with it the start window that
// holds every change until the saved configuration is loaded.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Ravenna/device/device_base.h"
#include "Ravenna/device/device_persistence_internal.h"
#include "device/fields.h"
#include "device/value_checks.h"
#include "tools/log.h"
#include "tools/safe_file.h"

#include <rapidjson/error/en.h>  // after the configuration of RapidJSON

namespace device {

using namespace persistence;

namespace {

bool holds_nul(const Value& v) {
    return v.IsString() && std::memchr(v.GetString(), '\0', v.GetStringLength()) != nullptr;
}

// A text holding a NUL character (escaped as \u0000) is no text the device takes; like one
// that is not valid UTF-8 it costs its own value: a member is erased, an element becomes
// null. report gets each one's path.
void drop_text_with_nul(Value& value, std::string& at, const std::function<void(const std::string&)>& report) {
    if (value.IsObject()) {
        for (auto m = value.MemberBegin(); m != value.MemberEnd();) {
            const std::size_t mark = at.size();
            at += '.';
            // Shown as far as its first NUL, its controls as '?', cut: the path goes to the log.
            const std::size_t shown = std::min<std::size_t>(std::strlen(m->name.GetString()), 64);
            for (std::size_t i = 0; i < shown; ++i) {
                const unsigned char c = static_cast<unsigned char>(m->name.GetString()[i]);
                at += c < 0x20 || c == 0x7f ? '?' : char(c);
            }
            if (holds_nul(m->name) || holds_nul(m->value)) {
                report(at);
                m = value.EraseMember(m);
            } else {
                drop_text_with_nul(m->value, at, report);
                ++m;
            }
            at.resize(mark);
        }
    } else if (value.IsArray()) {
        for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
            const std::size_t mark = at.size();
            at += "[" + std::to_string(i) + "]";
            if (holds_nul(value[i])) {
                report(at);
                value[i].SetNull();
            } else {
                drop_text_with_nul(value[i], at, report);
            }
            at.resize(mark);
        }
    }
}

const Value* first_stream(const Value& session) {
    const Value* streams = member(session, fields::streams);
    if (!streams || !streams->IsArray() || streams->Empty()) return nullptr;
    return &(*streams)[0];
}

// Both present and equal JSON values.
bool same_member(const Value& a, const Value& b, const char* name) {
    const Value* x = member(a, name);
    const Value* y = member(b, name);
    return x && y && *x == *y;
}

// The value as an integer, null counting as 0; false for anything else.
bool integer_of(const Value* v, std::int64_t& out) {
    if (!v || v->IsNull()) {
        out = 0;
        return true;
    }
    if (v->IsInt64()) {
        out = v->GetInt64();
        return true;
    }
    if (v->IsUint64()) {
        out = std::int64_t(v->GetUint64());
        return true;
    }
    return false;
}

bool same_source(const Value& stored, const Value& current) {
    if (!member(stored, fields::io) || !member(stored, fields::name) || !member(current, fields::name)) return false;
    if (!same_member(stored, current, fields::io) || !same_member(stored, current, fields::name)) return false;
    const Value* s = first_stream(stored);
    const Value* c = first_stream(current);
    if (!s || !c) return false;
    if (!member(*s, fields::address) || !member(*s, fields::codec) || !member(*s, fields::map) ||
        !member(*s, "frameSize"))
        return false;
    if (!same_member(*s, *c, fields::address) || !same_member(*s, *c, fields::codec) ||
        !same_member(*s, *c, fields::map))
        return false;
    std::int64_t x = 0, y = 0;
    return integer_of(member(*s, "frameSize"), x) && integer_of(member(*c, "frameSize"), y) && x == y;
}

bool same_sink(const Value& stored, const Value& current) {
    if (!member(stored, fields::io)) return false;
    for (const char* name : {fields::io, fields::name, fields::source, fields::delay})
        if (!same_member(stored, current, name)) return false;
    const Value* s = first_stream(stored);
    const Value* c = first_stream(current);
    return s && c && member(*s, fields::map) && same_member(*s, *c, fields::map);
}

// Every stored element matches a different current state.
template <class Same>
bool same_lists(const Value& stored, const Value& current, Same same) {
    std::vector<bool> used(current.Size(), false);
    for (const Value& element : stored.GetArray()) {
        bool found = false;
        for (rapidjson::SizeType i = 0; i < current.Size() && !found; ++i) {
            if (used[i] || !element.IsObject() || !same(element, current[i])) continue;
            used[i] = true;
            found = true;
        }
        if (!found) return false;
    }
    return true;
}

// {"path": path, "value": copy of value}.
void setting_message(Document& message, const std::string& path, const Value& value) {
    Allocator& a = message.GetAllocator();
    message.SetObject();
    Value copy;
    rapidjson::ValueRef(copy).CopyFrom(value, a);
    rapidjson::ValueRef(message).AddMemberRef(fields::path, path, a).AddMemberRef(fields::value, copy, a);
}

// "streams": [copy of the stored first stream].
void copy_first_stream(Value& to, const Value& stream, Allocator& a) {
    Value streams(rapidjson::kArrayType);
    Value copy;
    rapidjson::ValueRef(copy).CopyFrom(stream, a);
    streams.PushBack(copy, a);
    rapidjson::ValueRef(to).AddMemberRef(fields::streams, streams, a);
}

enum class read_outcome { ok, missing, empty, unreadable, corrupt };

// Drops a stored automatic address (and its flag) from stream when the source could not
// be given it now.
void forget_unusable_automatic_address(const standard_session_source& source, Value& stream, unsigned port,
                                       const char* address_name, const char* user_name) {
    const Value* user = member(stream, user_name);
    const Value* address = member(stream, address_name);
    if (!user || !address || rapidjson::ConstValueRef(*user).GetBool()) return;
    if (address->IsString() &&
        source.is_free_multicast_address(port, std::string(address->GetString(), address->GetStringLength())))
        return;
    stream.EraseMember(address_name);
    stream.EraseMember(user_name);
}

}  // namespace

// --- the start window ---------------------------------------------------------------------

void device_base::await_configuration_load() {
    boost::lock_guard lock(mutex_);
    awaiting_load_ = true;
}

void device_base::configuration_loaded() {
    boost::lock_guard lock(mutex_);
    awaiting_load_ = false;
}

bool device_base::awaiting_configuration_load() const {
    boost::lock_guard lock(mutex_);
    return awaiting_load_;
}

void device_base::check_state_loaded() const {
    boost::lock_guard lock(mutex_);
    if (awaiting_load_) throw unavailable(starting_reason);
}

void device_base::check_accepting_changes() const {
    // The load holds the device mutex while it applies: another thread waits here for it.
    boost::lock_guard lock(mutex_);
    if (stopping_) throw unavailable(stopping_reason);
    if (awaiting_load_ && !loading_) throw unavailable(starting_reason);
}

// --- loading ------------------------------------------------------------------------------

namespace {

// Why a configuration could not be read: only a file that was read and holds no
// configuration (no text, or no JSON) may be moved away; one that could not be read
// (permissions, descriptors, a directory in its place) is kept.
read_outcome read_configuration(const device_base& d, const std::string& path, Document& document) {
    std::string text;
    errno = 0;
    if (!d.device_specific_read_configuration_from_storage(path, text)) {
        const int read_error = errno;
        struct stat st {};
        read_outcome outcome = read_outcome::unreadable;
        const char* kind = foreign_kind(path);
        if (::lstat(path.c_str(), &st) != 0) {
            outcome = errno == ENOENT ? read_outcome::missing : read_outcome::unreadable;
        } else if (*kind != '\0') {
            // Not ours to read, delete or replace: the backup is used, the name left alone.
            RV_LOG(3, "configuration not read: %s is %s, not a regular file (left as it is)\n", path.c_str(), kind);
            return read_outcome::unreadable;
        } else if (st.st_size == 0) {
            outcome = read_outcome::empty;
        }
        // No file at all is what a first start finds: nothing has gone wrong.
        if (outcome == read_outcome::missing)
            RV_LOG(6, "Unable to read configuration from storage: %s (no such file)\n", path.c_str());
        else
            RV_LOG(3, "Unable to read configuration from storage: %s (%s)\n", path.c_str(),
                   outcome == read_outcome::empty || read_error == 0 ? "empty file" : error_text(read_error));
        return outcome;
    }
    // A value that is not valid UTF-8 text, or that holds a NUL, or a member named twice
    // costs that value, not the file: it is taken out here, before anything reads the
    // document.
    if (!parses_as_configuration(text, document)) {
        if (document.HasParseError())
            RV_LOG(3, "Unable to parse Json document: %s -> corrupted (%s at offset %zu)\n", path.c_str(),
                   rapidjson::GetParseError_En(document.GetParseError()), document.GetErrorOffset());
        else
            RV_LOG(3, "Not a configuration document: %s -> corrupted\n", path.c_str());
        return read_outcome::corrupt;
    }
    rapidjson::DropInvalidText(document, [&path](const std::string& where) {
        RV_LOG(3, "%s: %s is not valid UTF-8 text; that value is not loaded\n", path.c_str(), where.c_str());
    });
    // A member named twice: no reader can tell which one was saved, so neither is loaded.
    rapidjson::DropDuplicateMembers(document, [&path](const std::string& where) {
        RV_LOG(3, "%s: %s is named twice; neither value is loaded\n", path.c_str(), where.c_str());
    });
    std::string at = "$";
    drop_text_with_nul(document, at, [&path](const std::string& where) {
        RV_LOG(3, "%s: %s holds a NUL character; that value is not loaded\n", path.c_str(), where.c_str());
    });
    return read_outcome::ok;
}

}  // namespace

bool device_base::read_configuration_to_json(const std::string& path, Document& document) const {
    return read_configuration(*this, path, document) == read_outcome::ok;
}

bool device_base::load_configuration(const std::string& path, bool skip_rate, bool keep_sessions) {
    // No path: the device keeps no file; never read a ".bak" relative to the working directory.
    if (path.empty()) return false;

    // The name itself, never a link's target: the backup is the one beside it.
    const std::string& file = path;
    Document document(-1);
    const read_outcome outcome = read_configuration(*this, file, document);
    bool from_backup = false;
    bool rewrite = false;
    {
        std::lock_guard<std::mutex> save_lock(save_mutex_);
        if (outcome != read_outcome::ok)
            unloaded_main_ = file;
        else if (unloaded_main_ == file)
            unloaded_main_.clear();
    }
    if (outcome != read_outcome::ok) {
        // Read as a regular file a moment ago; whatever stands there now, if not that, stays.
        const place main(file);
        if (outcome == read_outcome::corrupt) {
            keep_aside(main, "at the start");
        } else if (outcome == read_outcome::empty) {
            if (!tools::safe_file::remove_regular(main.folder, main.name) && errno != ENOENT)
                RV_LOG(4, "unable to delete %s (%s)\n", file.c_str(), error_text(errno));
        }
        const bool first_start = outcome == read_outcome::missing;
        RV_LOG(first_start ? 6 : 4, "read configuration from backup file\n");
        Document backup(-1);
        const read_outcome backup_outcome = read_configuration(*this, file + backup_suffix, backup);
        if (backup_outcome != read_outcome::ok) {
            // Neither file: a first start, which keeps the defaults.
            RV_LOG(first_start && backup_outcome == read_outcome::missing ? 6 : 3, "Unable to retrieve configuration\n");
            return false;
        }
        document = std::move(backup);
        from_backup = true;
        // A newest file that could not be read (permissions, descriptors) is kept as it is.
        rewrite = outcome != read_outcome::unreadable;
    }

    boost::unique_lock lock(mutex_);
    {
        // Lowered whatever the load throws: a flag left set would stop every later save.
        struct loading_flag {
            explicit loading_flag(bool& f) : flag(f), previous(f) { flag = true; }
            ~loading_flag() { flag = previous; }
            bool& flag;
            bool previous;
        } loading(loading_);

        if (!keep_sessions) {
            std::vector<std::uint32_t> ids;
            for (auto& s : sources_) ids.push_back(s.first);
            for (std::uint32_t id : ids) delete_session_source(id);
            ids.clear();
            for (auto& s : sinks_) ids.push_back(s.first);
            for (std::uint32_t id : ids) delete_session_sink(id);
        }

        publication_pause pause(*this);
        // One bad stored setting must not cost the rest of the file.
        auto step = [](auto&& f) {
            try {
                f();
            } catch (const std::exception& e) {
                RV_LOG(3, "runtime error while device_base::LoadConfiguration: %s\n", e.what());
            }
        };
        auto apply = [&](const std::string& setting, const Value& value) {
            step([&] {
                Document message(setting_message_allocator_id);
                setting_message(message, setting, value);
                configure(message);
            });
        };

        {
            // A configuration's shape was checked when it was read.
            const Value* sessions = member(document, fields::sessions);
            if (const Value* identity = member(document, fields::identity))
                if (const Value* name = member(*identity, fields::name)) apply("$.identity.name", *name);
            if (sessions && member(*sessions, fields::sources)) {
                const Value* sinks = member(*sessions, fields::sinks);
                if (is_session_sources_equal(*member(*sessions, fields::sources)) && sinks &&
                    is_session_sinks_equal(*sinks)) {
                    RV_LOG(5, "sources and Sinks are the very same; so, we don't load Sources and Sinks\n");
                    keep_sessions = true;
                }
            }
            if (!skip_rate) {
                const Value* ios = member(document, fields::ios);
                if (ios && ios->IsArray() && !ios->Empty())
                    if (const Value* configuration = member((*ios)[0], "configuration"))
                        if (const Value* rate = member(*configuration, "sampleRate"))
                            if (rate->IsUint()) step([&] { set_sample_rate(rate->GetUint()); });
            }
            // The io names set over the API; an older file has none.
            if (const Value* ios = member(document, fields::ios); ios && ios->IsArray() && !ios->Empty()) {
                // Saved for the first io; taken while that io is still the first one.
                const Value* saved_id = member((*ios)[0], fields::id);
                const Value* current_id = ios_.IsArray() && !ios_.Empty() ? member(ios_[0], fields::id) : nullptr;
                const bool same_io = saved_id && current_id && saved_id->IsString() && *saved_id == *current_id;
                for (const bool ins : {true, false}) {
                    const Value* list = member((*ios)[0], ins ? fields::ins : fields::outs);
                    if (!same_io || !list || !list->IsArray()) continue;
                    for (rapidjson::SizeType k = 0; k < list->Size(); ++k) {
                        if (!member((*list)[k], fields::name)) continue;
                        apply(std::string("$.ios[0].") + (ins ? "ins" : "outs") + "[" + std::to_string(k) + "]",
                              (*list)[k]);
                    }
                }
            }
            if (const Value* network = member(document, fields::network)) apply("$.network", *network);
            step([&] { device_specific_load_configuration(document); });
            if (sessions && sessions->IsObject()) {
                for (const char* option :
                     {"sinks_safety_playout_delay_auto", "sinks_safety_playout_delay_at_1FS", "sinks_SSM"})
                    if (const Value* value = member(*sessions, option))
                        apply(std::string("$.sessions.") + option, *value);
                if (!keep_sessions) recreate_sessions(*sessions);
            }
        }
        for (auto& bridge : bridges_) step([&] { bridge->set_state("$", document); });
    }

    configuration_loaded();
    // Files are written with the device free (a slow disk must not hold every request).
    lock.unlock();
    if (from_backup && rewrite) {
        RV_LOG(6, "Write configuration file as it is corrupted or missing\n");
        save_configuration(path);
    }
    return true;
}

namespace {

// A stored session's name, unless it is empty (or null): an older version saved those, and
// a session made without a name gets its default one (a source) or none (a sink).
const Value* saved_name(const Value& stored) {
    const Value* name = member(stored, fields::name);
    if (!name || name->IsNull() || (name->IsString() && name->GetStringLength() == 0)) return nullptr;
    return name;
}

}  // namespace

void device_base::recreate_sessions(const Value& sessions) {
    auto report = [](const std::exception& e) {
        RV_LOG(3, "runtime error while device_base::LoadConfiguration: %s\n", e.what());
    };
    // A stored session the device refuses is tried once more without its saved name: a
    // name it no longer takes (an older version took it) costs the name, not the session,
    // which then keeps its default name.
    auto with_fallback = [&](const Value& stored, const char* what, auto&& make) {
        try {
            make(true);
            return;
        } catch (const std::exception& e) {
            report(e);
            if (!member(stored, fields::name)) return;
        }
        RV_LOG(3, "stored session %s tried again without its saved name\n", what);
        try {
            make(false);
        } catch (const std::exception& e) {
            report(e);
        }
    };
    const Value* sources = member(sessions, fields::sources);
    if (sources && sources->IsArray()) {
        for (const Value& stored : sources->GetArray()) {
            if (!member(stored, fields::io)) continue;
            with_fallback(stored, "source", [&](bool with_name) {
                const Value* stream = first_stream(stored);
                if (!stream) {
                    RV_LOG(3, "stored session source without streams skipped\n");
                    return;
                }
                const Value* id = member(stored, fields::id);
                auto source = create_session_source(false, id && id->IsUint() ? id->GetUint() : 0);
                if (!source) {
                    RV_LOG(3, "Unable to create a session source\n");
                    return;
                }
                Document message(source_message_allocator_id);
                Allocator& a = message.GetAllocator();
                message.SetObject();
                Value value(rapidjson::kObjectType);
                if (const Value* enabled = member(stored, fields::enabled))
                    rapidjson::ValueRef(value).AddMemberRef(fields::enabled, rapidjson::ConstValueRef(*enabled).GetBool(), a);
                if (const Value* outputs = member(stored, "output_interfaces")) {
                    if (outputs->IsNull())
                        rapidjson::ValueRef(value).AddMemberRef("output_interfaces", 0, a);
                    else
                        copy_member(value, "output_interfaces", *outputs, a);
                }
                if (const Value* name = with_name ? saved_name(stored) : nullptr) copy_member(value, fields::name, *name, a);
                copy_member(value, fields::io, *member(stored, fields::io), a);
                copy_first_stream(value, *stream, a);
                // A chosen address comes back while it is still one the device would choose
                // (same interface network, no other source on it); otherwise a new one.
                {
                    const Value* outputs = member(stored, "output_interfaces");
                    const unsigned port = outputs && outputs->IsInt() && outputs->GetInt() == 1 ? 1u : 0u;
                    Value& copy = value[fields::streams][0];
                    forget_unusable_automatic_address(*source, copy, port, fields::address,
                                                      fields::address_user_defined);
                    forget_unusable_automatic_address(*source, copy, 1, fields::address_sec,
                                                      fields::address_user_defined_sec);
                    // A saved destination the device would refuse today (an older version
                    // took it) is dropped: the source stays, stopped with an empty
                    // destination (-105) until it is given one, and the log says why.
                    for (const auto& names : {std::pair<const char*, const char*>{fields::address,
                                                                                  fields::address_user_defined},
                                              {fields::address_sec, fields::address_user_defined_sec}}) {
                        const Value* saved = member(copy, names.first);
                        if (!saved || !saved->IsString()) continue;
                        const std::string text(saved->GetString(), saved->GetStringLength());
                        const std::string fault = source->destination_fault(text);
                        if (fault.empty()) continue;
                        RV_LOG(3, "source %u: saved %s refused (%s); the source stays stopped until it has a destination\n",
                               unsigned(source->session_id()), names.first, fault.c_str());
                        copy.EraseMember(names.first);
                        copy.EraseMember(names.second);
                        rapidjson::ValueRef(copy).AddMemberRef(names.first, "", a).AddMemberRef(names.second, true, a);
                    }
                }
                const std::uint32_t granted = source->session_id();
                rapidjson::ValueRef(message)
                    .AddMemberRef(fields::path, "$.sessions.sources[?(@.id==" + std::to_string(granted) + ")][0]", a)
                    .AddMemberRef(fields::value, value, a);
                source->configure(message);
                sources_[granted] = source;
            });
        }
    }
    const Value* sinks = member(sessions, fields::sinks);
    if (sinks && sinks->IsArray()) {
        for (const Value& stored : sinks->GetArray()) {
            if (!member(stored, fields::io) || !member(stored, fields::source)) continue;
            with_fallback(stored, "sink", [&](bool with_name) {
                const Value* stream = first_stream(stored);
                if (!stream) {
                    RV_LOG(3, "stored session sink without streams skipped\n");
                    return;
                }
                // A stored sink keeps its id (receivers elsewhere, NMOS ones among them, are
                // named after it); only an id taken meanwhile, or none, gets a new one.
                const Value* id = member(stored, fields::id);
                const std::uint32_t wanted = id && id->IsUint() && id->GetUint() != 0 ? id->GetUint() : any_id;
                auto sink = create_session_sink(wanted);
                if (!sink) {
                    RV_LOG(3, "Unable to create a session sink\n");
                    return;
                }
                Document message(sink_message_allocator_id);
                Allocator& a = message.GetAllocator();
                message.SetObject();
                Value value(rapidjson::kObjectType);
                if (const Value* name = with_name ? saved_name(stored) : nullptr) copy_member(value, fields::name, *name, a);
                copy_member(value, fields::io, *member(stored, fields::io), a);
                copy_member(value, fields::source, *member(stored, fields::source), a);
                if (const Value* manual = member(stored, fields::manual_SDP))
                    copy_member(value, fields::manual_SDP, *manual, a);
                copy_first_stream(value, *stream, a);
                if (const Value* delay = member(stored, fields::delay))
                    copy_member(value, fields::delay, *delay, a);
                else
                    rapidjson::ValueRef(value).AddMemberRef(fields::delay, Value(), a);
                const std::uint32_t granted = sink->session_id();
                rapidjson::ValueRef(message)
                    .AddMemberRef(fields::path, "$.sessions.sinks[?(@.id==" + std::to_string(granted) + ")][0]", a)
                    .AddMemberRef(fields::value, value, a);
                sink->configure(message);
                sinks_[granted] = sink;
            });
        }
    }
}

bool device_base::is_session_sources_equal(const Value& sources) {
    boost::lock_guard lock(mutex_);
    if (!sources.IsArray() || sources.Size() != sources_.size()) return false;
    Document current(current_sources_allocator_id);
    current.SetArray();
    Allocator& a = current.GetAllocator();
    for (auto& s : sources_) {
        Value object(rapidjson::kObjectType);
        s.second->store_state(object, a, false);
        current.PushBack(object, a);
    }
    return same_lists(sources, current, same_source);
}

bool device_base::is_session_sinks_equal(const Value& sinks) {
    boost::lock_guard lock(mutex_);
    if (!sinks.IsArray() || sinks.Size() != sinks_.size()) return false;
    Document current(current_sinks_allocator_id);
    current.SetArray();
    Allocator& a = current.GetAllocator();
    for (auto& s : sinks_) {
        Value object(rapidjson::kObjectType);
        s.second->store_state(object, a, false);
        current.PushBack(object, a);
    }
    return same_lists(sinks, current, same_sink);
}

}  // namespace device
