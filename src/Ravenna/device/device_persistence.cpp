// What a save writes and the two stores it writes to: the device configuration file and
// the SDP store, both over tools/safe_file. Reading the file back and applying it is
// device_load.cpp; the safety rules below hold for both.
//
// Both stores go through tools/safe_file: names stay in their folder, nothing is followed
// through a link or waited on, reads are bounded, and a file is never rewritten in place:
// the new text goes to "<path>.tmp" (made new, 0600), is written completely, made 0644,
// flushed and closed; only then does the previous file become "<path>.bak" (a hard link,
// so the main path never disappears) and the new one is renamed over the main path, and
// the directory is flushed. Any failure removes the temporary file and leaves both
// existing copies as they were.
//
// The backup only ever takes a file that reads as a configuration. A main file that does
// not (one bad byte, a stray brace) is renamed aside, "<path>.unreadable-N", and logged by
// that name, before the backup is used: no copy is ever deleted. A value that cannot be
// taken (text that is not UTF-8 or holds a NUL) costs that value only.
//
// The file and its backup are regular files in the configuration folder: neither is ever
// opened through a symbolic link (a root daemon would read, delete or rewrite whatever the
// link names). Anything else at either name (a link, a folder, a FIFO) is refused, logged
// by its name and left as it is; a load then uses the backup, a save fails (pending).
//
// A save that fails stays pending: the change it carried is applied, so the device tries
// again at every later save and on a timer, until a snapshot at least as new is written.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "Ravenna/device/device_base.h"
#include "Ravenna/device/device_persistence_internal.h"
#include "device/fields.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/safe_file.h"

namespace device {

using namespace persistence;

namespace {

constexpr const char* temporary_suffix = ".tmp";

// content at path through a temporary file beside it; with backup, the previous file
// becomes path + ".bak" just before the new one takes its place.
bool replace_file(const std::string& folder, const std::string& name, const std::string& content, bool backup) {
    tools::safe_file::replace_options options;
    if (backup) options.backup = name + backup_suffix;
    const char* step = "create";
    if (tools::safe_file::replace(folder, name, content, options, &step)) return true;
    const int error = errno;
    const std::string path = (folder == "/" ? "" : folder) + "/" + name;
    if (std::strcmp(step, "create") == 0)
        RV_LOG(4, "failed to create file: %s (%s)\n", (path + temporary_suffix).c_str(), error_text(error));
    else
        RV_LOG(4, "failed to %s file: %s (%s)\n", step, path.c_str(), error_text(error));
    errno = error;  // the reason the caller reports; logging may change it
    return false;
}

// Creates every missing directory of path with mode 0755 (not left to the umask).
bool make_directories(const std::string& path) {
    std::string partial;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        partial = path.substr(0, slash);
        start = slash + 1;
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a save writes: an object whose "sessions" is an object, its other members of ours
// of their types. Valid JSON of another shape ("{}", "[1,2,3]", someone else's file) is no
// configuration: applying it would reset the device to defaults without a word.
bool is_configuration(const Value& document) {
    const Value* sessions = member(document, fields::sessions);
    if (!sessions || !sessions->IsObject()) return false;
    const struct {
        const Value& in;
        const char* name;
        bool array;
    } typed[] = {{document, fields::identity, false},
                 {document, fields::ios, true},
                 {document, fields::network, false},
                 {*sessions, fields::sources, true},
                 {*sessions, fields::sinks, true}};
    for (const auto& t : typed)
        if (const Value* v = member(t.in, t.name))
            if (t.array ? !v->IsArray() : !v->IsObject()) return false;
    return true;
}

}  // namespace

namespace persistence {

const char* foreign_kind(const std::string& path) {
    const place p(path);
    return tools::safe_file::describe(tools::safe_file::kind_of(p.folder, p.name));
}

void keep_aside(const place& file, const char* when) {
    std::string aside;
    const std::string path = (file.folder == "/" ? "" : file.folder) + "/" + file.name;
    if (tools::safe_file::move_aside(file.folder, file.name, "unreadable", aside))
        RV_LOG(3, "configuration file %s does not read (%s): kept as %s/%s\n", path.c_str(), when,
               file.folder.c_str(), aside.c_str());
    else
        RV_LOG(3, "configuration file %s does not read (%s) and could not be kept aside (%s)\n", path.c_str(), when,
               error_text(errno));
}

bool parses_as_configuration(const std::string& text, Document& document) {
    document.m_bKeepInvalidText = true;
    document.Parse(text);
    return !document.HasParseError() && is_configuration(document);
}

}  // namespace persistence

// --- saving -------------------------------------------------------------------------------

bool device_base::save_configuration(const std::string& path) const {
    // No path: the device keeps no file (paired-DAC mode).
    if (path.empty()) return true;

    Document document(saved_document_allocator_id);
    document.SetObject();
    Allocator& a = document.GetAllocator();
    rapidjson::ValueRef root(document);
    std::uint64_t ticket = 0;
    bool refused = false;
    {
        boost::lock_guard lock(mutex_);
        // A load applies its settings through configure, which saves: the load writes once, at its end.
        // Before the saved configuration is loaded the state is the defaults, which must not
        // replace the file (changes from outside are refused until then).
        if (loading_ || awaiting_load_) return true;

        if (name_set_) {
            const Value* identity = member(state_, fields::identity);
            if (const Value* name = identity ? member(*identity, fields::name) : nullptr) {
                Value object(rapidjson::kObjectType);
                copy_member(object, fields::name, *name, a);
                root.AddMemberRef(fields::identity, object, a);
            }
        }
        if (ios_.IsArray() && !ios_.Empty() && member(ios_[0], "configuration")) {
            Value configuration;
            rapidjson::ValueRef(configuration).CopyFrom(*member(ios_[0], "configuration"), a);
            if (configuration.IsObject()) {
                auto rate = configuration.FindMember("sampleRate");
                if (rate != configuration.MemberEnd())
                    rate->value.SetUint(get_sampling_rate());
                else
                    rapidjson::ValueRef(configuration).AddMemberRef("sampleRate", get_sampling_rate(), a);
            }
            Value io(rapidjson::kObjectType);
            rapidjson::ValueRef(io).AddMemberRef("configuration", configuration, a);
            // The names set over the API, by channel position (null: the driver's own).
            if (const Value* id = member(ios_[0], fields::id); id && id->IsString()) {
                const std::string io_id(id->GetString(), id->GetStringLength());
                Value names[2] = {Value(rapidjson::kArrayType), Value(rapidjson::kArrayType)};
                for (const auto& named : io_names_) {
                    if (named.first.io != io_id || named.first.index >= tools::limits::stream_channels_max) continue;
                    Value& list = names[named.first.ins ? 0 : 1];
                    while (list.Size() <= named.first.index) list.PushBack(Value(), a);
                    Value channel(rapidjson::kObjectType);
                    rapidjson::ValueRef(channel).AddMemberRef(fields::name, named.second, a);
                    list[named.first.index] = channel;
                }
                rapidjson::ValueRef(io).AddMemberRef(fields::id, io_id, a);
                if (!names[0].Empty()) rapidjson::ValueRef(io).AddMemberRef(fields::ins, names[0], a);
                if (!names[1].Empty()) rapidjson::ValueRef(io).AddMemberRef(fields::outs, names[1], a);
            }
            Value ios(rapidjson::kArrayType);
            ios.PushBack(io, a);
            root.AddMemberRef(fields::ios, ios, a);
        }
        if (network_) network_->store_state(document, a, true);

        Value sessions(rapidjson::kObjectType);
        rapidjson::ValueRef(sessions)
            .AddMemberRef("sinks_safety_playout_delay_at_1FS", int(sinks_safety_playout_delay_at_1FS_), a)
            .AddMemberRef("sinks_SSM", bool(sinks_SSM_), a);
        if (!sources_.empty()) {
            Value list(rapidjson::kArrayType);
            for (auto& s : sources_) {
                Value object(rapidjson::kObjectType);
                s.second->store_state(object, a, false);
                if (object.IsObject()) object.EraseMember(fields::state);
                // An address the device chose is kept too, so that receivers holding the SDP
                // find the stream at the next start; a receiver's own (auto-unicast) is not.
                auto streams = object.IsObject() ? object.FindMember(fields::streams) : object.MemberEnd();
                if (object.IsObject() && streams != object.MemberEnd() && streams->value.IsArray() &&
                    !streams->value.Empty() && streams->value[0].IsObject()) {
                    Value& stream = streams->value[0];
                    const Value* user = member(stream, fields::address_user_defined);
                    const Value* unicast = member(stream, fields::auto_unicast_mode);
                    const Value* address = member(stream, fields::address);
                    if (user && address && !rapidjson::ConstValueRef(*user).GetBool() &&
                        ((unicast && rapidjson::ConstValueRef(*unicast).GetBool()) ||
                         (address->IsString() && address->GetStringLength() == 0))) {
                        stream.EraseMember(fields::address);
                        stream.EraseMember(fields::address_user_defined);
                    }
                }
                list.PushBack(object, a);
            }
            rapidjson::ValueRef(sessions).AddMemberRef(fields::sources, list, a);
        }
        Value sinks(rapidjson::kArrayType);
        for (auto& s : sinks_) {
            if (s.second->dont_save()) continue;
            Value object(rapidjson::kObjectType);
            s.second->store_state(object, a, false);
            if (object.IsObject()) object.EraseMember(fields::state);
            sinks.PushBack(object, a);
        }
        if (!sinks.Empty()) rapidjson::ValueRef(sessions).AddMemberRef(fields::sinks, sinks, a);
        root.AddMemberRef(fields::sessions, sessions, a);

        ticket = ++save_snapshots_;
        refused = !device_specific_save_configuration(document, a, false);
        if (!refused) {
            for (auto& bridge : bridges_) bridge->store_state(document, a);
            if (bridges_.empty() && detached_bridges_)
                for (auto part = detached_bridges_->MemberBegin(); part != detached_bridges_->MemberEnd(); ++part) {
                    if (document.HasMember(part->name)) continue;
                    Value name, value;
                    rapidjson::ValueRef(name).CopyFrom(part->name, a);
                    rapidjson::ValueRef(value).CopyFrom(part->value, a);
                    document.AddMember(name, value, a);
                }
        }
    }

    const std::string text = refused ? std::string() : rapidjson::ConstValueRef(document).ToString();
    // Writers one at a time; a snapshot older than one already in the file stays out.
    std::lock_guard<std::mutex> save_lock(save_mutex_);
    if (refused) return save_failed(path, ticket, "the device refused to save its configuration");
    if (save_written_ > ticket) return true;
    std::string current;
    if (device_specific_read_configuration_from_storage(path, current) && current == text)
        return save_succeeded(path, ticket);
    errno = 0;
    if (!device_specific_write_configuration_to_storage(path, text)) {
        const int error = errno;
        return save_failed(path, ticket, error != 0 ? error_text(error) : "the configuration could not be written");
    }
    return save_succeeded(path, ticket);
}

bool device_base::save_succeeded(const std::string& path, std::uint64_t ticket) const {
    save_written_ = ticket;
    if (path == configuration_path_ && !unsaved_reason_.empty() && ticket >= unsaved_ticket_) {
        RV_LOG(5, "configuration saved after an earlier failure: %s\n", path.c_str());
        unsaved_reason_.clear();
    }
    return true;
}

bool device_base::save_failed(const std::string& path, std::uint64_t ticket, const std::string& reason) const {
    // Only the device's own file is kept pending: a save elsewhere reports its result alone.
    if (path != configuration_path_ || ticket < unsaved_ticket_) return false;
    if (unsaved_reason_.empty())
        RV_LOG(4, "configuration not saved (%s): tried again at the next change and every %lld ms\n",
               reason.c_str(), static_cast<long long>(save_retry_period_.count()));
    unsaved_reason_ = reason;
    unsaved_ticket_ = ticket;
    return false;
}

void device_base::retry_save() {
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(save_mutex_);
        reason = unsaved_reason_;
    }
    if (reason.empty()) return;
    RV_LOG(4, "saving the configuration again (last attempt: %s)\n", reason.c_str());
    save_configuration(configuration_path_);
}

std::string device_base::unsaved_reason() const {
    std::lock_guard<std::mutex> lock(save_mutex_);
    return unsaved_reason_;
}

bool device_base::write_configuration_from_json(const std::string& path, const Value& value) const {
    const std::string text = rapidjson::ConstValueRef(value).ToString();
    std::lock_guard<std::mutex> save_lock(save_mutex_);
    const bool ok = device_specific_write_configuration_to_storage(path, text);
    if (!ok) RV_LOG(3, "Unable to write configuration to storage: %s\n", path.c_str());
    return ok;
}

bool device_base::device_specific_write_configuration_to_storage(const std::string& path,
                                                                 const std::string& content) const {
    // Never through a link, never over one: what stands at either name is left as it is.
    for (const std::string& name : {path, path + backup_suffix}) {
        const char* kind = foreign_kind(name);
        if (*kind == '\0') continue;
        RV_LOG(3, "configuration not written: %s is %s, not a regular file (left as it is)\n", name.c_str(), kind);
        errno = std::strcmp(kind, "a symbolic link") == 0 ? ELOOP : std::strcmp(kind, "a folder") == 0 ? EISDIR : EINVAL;
        return false;
    }
    const place file(path);
    // The backup takes only a configuration: a main file that failed to load leaves the
    // backup that was loaded, and one that does not read now (changed behind the device)
    // is kept aside instead, so that a second fault cannot cost both copies.
    bool keep_backup = path == unloaded_main_;
    if (!keep_backup) {
        std::string current;
        Document parsed(-1);
        if (tools::safe_file::read(file.folder, file.name, current, tools::limits::configuration_file_max_bytes) &&
            !parses_as_configuration(current, parsed)) {
            keep_backup = true;
            if (!current.empty()) keep_aside(file, "while saving");
        }
    }
    if (!replace_file(file.folder, file.name, content, !keep_backup)) return false;
    if (path == unloaded_main_) unloaded_main_.clear();
    return true;
}

bool device_base::device_specific_read_configuration_from_storage(const std::string& path,
                                                                  std::string& content) const {
    const place file(path);
    if (!tools::safe_file::read(file.folder, file.name, content, tools::limits::configuration_file_max_bytes))
        return false;
    if (content.empty()) errno = 0;
    return !content.empty();
}
// --- the SDP store ------------------------------------------------------------------------

bool device_base::device_specific_read_SDP_from_storage(const std::string& name, std::string& sdp) const {
    return tools::safe_file::read(SDP_directory_, name, sdp, tools::limits::sdp_store_file_max_bytes);
}

bool device_base::device_specific_write_SDP_to_storage(const std::string& name, const std::string& sdp) const {
    if (!tools::safe_file::plain_name(name)) return false;
    if (!make_directories(SDP_directory_)) {
        RV_LOG(3, "unable to create sdp directory (%s)\n", SDP_directory_.c_str());
        return false;
    }
    return replace_file(SDP_directory_, name, sdp, false);
}

bool device_base::device_specific_delete_all_SDP() const {
    std::error_code error;
    std::filesystem::remove_all(SDP_directory_, error);
    if (error) {
        RV_LOG(3, "unable to delete sdp files (%s)\n", SDP_directory_.c_str());
        return false;
    }
    return true;
}

}  // namespace device
