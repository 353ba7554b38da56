#pragma once
// A peer program run as a child for a test: started with an argument vector (never a
// shell), its first line of standard output read within a bounded wait, and ended by its
// process id when the test is done.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test {

class peer_process {
public:
    explicit peer_process(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            pid_ = -1;
            throw std::runtime_error("cannot start " + args[0]);
        }
        out_ = out[0];
    }
    ~peer_process() {
        if (out_ >= 0) ::close(out_);
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    peer_process(const peer_process&) = delete;
    peer_process& operator=(const peer_process&) = delete;

    // A peer's next line may be its first: a Python peer importing GStreamer takes many
    // seconds on a loaded machine before it prints anything.
    static constexpr std::chrono::milliseconds line_wait = std::chrono::seconds(60);

    // The next line of standard output (without its end); "" when none comes in time.
    std::string line(std::chrono::milliseconds wait = line_wait) {
        std::string text;
        char c;
        pollfd p{out_, POLLIN, 0};
        while (::poll(&p, 1, int(wait.count())) == 1 && ::read(out_, &c, 1) == 1) {
            if (c == '\n') return text;
            text += c;
        }
        return "";
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace test
