#pragma once
// What the configuration's save and load share, private to the two: the file's place and
// backup name, the one test of what reads as a configuration, keeping a file that does not
// read aside, and the JSON accessors both use. Not for other modules.

#include <cstring>
#include <string>

#include "device/json_types.h"
#include "tools/safe_file.h"

namespace device {
namespace persistence {

// The pool allocators of the documents a save and a load build, one series.

constexpr int current_sources_allocator_id = 0x5000001;
constexpr int current_sinks_allocator_id = 0x5000002;
constexpr int setting_message_allocator_id = 0x5000003;
constexpr int source_message_allocator_id = 0x5000004;
constexpr int sink_message_allocator_id = 0x5000005;
constexpr int saved_document_allocator_id = 0x5000006;

constexpr const char* backup_suffix = ".bak";

inline const char* error_text(int error) { return std::strerror(error); }

// The folder and name of a file of ours; reads and writes go through the folder.
struct place {
    std::string folder, name;
    explicit place(const std::string& path) { tools::safe_file::split(path, folder, name); }
};

// What stands at path when it is there and no regular file ("a symbolic link", ...); empty
// for a regular file or nothing.
const char* foreign_kind(const std::string& path);

// The text holds one configuration document.
bool parses_as_configuration(const std::string& text, Document& document);

// A file that does not read is renamed aside, never deleted: the user may want it back.
void keep_aside(const place& file, const char* when);

inline const Value* member(const Value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    auto m = object.FindMember(name);
    return m == object.MemberEnd() ? nullptr : &m->value;
}

inline void copy_member(Value& to, const char* name, const Value& from, Allocator& a) {
    Value copy;
    rapidjson::ValueRef(copy).CopyFrom(from, a);
    rapidjson::ValueRef(to).AddMemberRef(name, copy, a);
}

}  // namespace persistence
}  // namespace device
