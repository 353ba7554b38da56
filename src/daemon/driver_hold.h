#pragma once
// One daemon per driver. A second daemon on the same driver would say hello and start and
// reset its ALSA side before failing on the busy web port, and the driver would then send
// its own requests (rate changes) to the second daemon's listener, gone with it: the first
// one would never hear of them again. So the process takes an exclusive hold on its driver
// first, before anything reaches the driver: a lock (flock) on a file in a folder that only
// the daemon's user can write, the file itself readable and writable by that user alone, so
// that a process of another user can neither take the hold nor keep the daemon from
// taking it. The kernel frees the lock when the process ends, however it ends.
//
// The file is named per driver and per network namespace (its inode), as the netlink
// driver is per namespace, and a stand-in driver (TOVREN_DRIVER=usersock:<port id>) has a
// name of its own: daemons on different drivers (parallel tests) all start. The holder
// writes its process id into the file, so that a refusal can name it.
//
// Folder: TOVREN_HOLD_DIR when set, else /run/tovren-daemon for root, else
// $XDG_RUNTIME_DIR/tovren-daemon. It is made (mode 0755) when missing and must be a real
// folder owned by the daemon's user that no one else can write.

#include <sys/types.h>

#include <string>

namespace driver_hold {

// The hold file's name (no folder) for the driver the link would reach with the current
// environment, in this process's network namespace.
std::string name();

// The folder of the hold files; empty when none can be chosen (why says it).
std::string folder(std::string& why);

// Who holds a hold this process could not take.
struct holder {
    pid_t pid = 0;           // 0: the file does not say
    bool is_daemon = false;  // the holder's executable is a tovren-daemon
};

// Takes the hold on folder/name. Its descriptor (returned, >= 0) stays open for the
// process's life (close-on-exec, above descriptor 2, which daemon mode points at
// /dev/null). -1 with errno EWOULDBLOCK when another process holds it (who filled in), or
// -1 with why saying what failed.
int take(const std::string& folder, const std::string& name, holder& who, std::string& why);

// Writes the calling process's id into the hold of fd (after a fork: the child holds it).
void note_holder(int fd);

// Ends the hold taken last by take in this process: removes its file while still locked,
// then closes it. Harmless when none is held.
void release();

}  // namespace driver_hold
