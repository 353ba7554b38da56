/*
 * Runs one child process from start to end and folds its fate into a single int. spawn_and_wait
 * builds a null-terminated argument array, has spawn_setup fill in the file actions and signal
 * attributes, passes them to posix_spawnp and then blocks in waitpid. The setup object lives on
 * the stack, so its destructor releases both on each return that follows its creation.
 */
#include "tools/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace tools {

namespace {

// Owns the spawn attribute objects for the length of one call.
struct spawn_setup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // Set once the matching init succeeded, so that after a prepare that stopped halfway the
    // destructor destroys just what exists.
    bool actions_ready = false;
    bool attributes_ready = false;

    ~spawn_setup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }

    bool prepare(bool stdout_to_null) {
        if (posix_spawn_file_actions_init(&actions) != 0) return false;
        actions_ready = true;
        if (stdout_to_null && posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) != 0)
            return false;
        if (posix_spawn_file_actions_addclosefrom_np(&actions, 3) != 0) return false;
        if (posix_spawnattr_init(&attributes) != 0) return false;
        attributes_ready = true;
        // Storing the two sets changes nothing by itself; the flags set last make the child apply
        // them.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        return posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
               posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
};

}  // namespace

int spawn_and_wait(const std::vector<std::string>& argv, bool stdout_to_null) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    spawn_setup setup;
    if (!setup.prepare(stdout_to_null)) return -1;
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ) != 0) return -1;

    int status = 0;
    // A signal handled by the caller interrupts the wait with EINTR; giving up then would leave
    // the child unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137, the same as one that exits with 137 itself.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace tools
