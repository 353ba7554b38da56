#pragma once
// Files the daemon keeps in folders of its own (the saved configuration, the SDP store),
// read and written so that nothing another process puts in such a folder can make the
// daemon wait, follow it elsewhere or write through it:
// - a name taken from outside is one entry of its folder (plain_name), and every access
//   goes through the folder's descriptor;
// - a symbolic link is never followed, a FIFO or device never opened where it can block,
//   only regular files are read, and no more than the caller's limit;
// - a file is never rewritten in place: the new text goes to a temporary file made new
//   for it, which takes the name by a rename, so a hard link at either name is never
//   written through.
// Every function answers false with errno set; none logs.

#include <cstddef>
#include <string>

namespace tools::safe_file {

// One entry of a folder: not empty, not "." or "..", no '/' and no NUL.
bool plain_name(const std::string& name);

// The folder and the last name of path ("." for a path without '/').
void split(const std::string& path, std::string& folder, std::string& name);

// What stands at a name, the link itself for a symbolic link.
enum class kind { missing, regular, symbolic_link, folder, fifo, other, unknown };
kind kind_of(const std::string& folder, const std::string& name);
// "a symbolic link", "a folder", "a FIFO", "not a regular file"; empty for a regular file
// and for nothing.
const char* describe(kind k);

// The whole regular file. errno on false: ENOENT, ELOOP (a symbolic link), EINVAL (no
// regular file, or a name that is not plain), EFBIG (more than max_size bytes), or what
// the system answered.
bool read(const std::string& folder, const std::string& name, std::string& content, std::size_t max_size);

struct replace_options {
    unsigned mode = 0644;
    // Not empty: the regular file at the name becomes this one (a hard link, so that the
    // name never goes missing) just before the new one takes the name.
    std::string backup;
};

// The name holds content: written to name + ".tmp" (whatever stood there removed first,
// then made new), flushed, renamed over the name, the folder flushed. On false step names
// what failed ("create", "write", "flush", "keep the backup of", "rename over", "flush the
// folder of") and the temporary file is gone; errno says why.
bool replace(const std::string& folder, const std::string& name, const std::string& content,
             const replace_options& options, const char** step = nullptr);

// Renames the regular file at name to name + "." + tag + "-" + n, the first n from 1 that
// names nothing yet (never replacing anything); new_name is that name.
bool move_aside(const std::string& folder, const std::string& name, const std::string& tag, std::string& new_name);

// Removes the regular file at name; nothing else that stands there.
bool remove_regular(const std::string& folder, const std::string& name);

}  // namespace tools::safe_file
