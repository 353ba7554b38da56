#pragma once
// Helpers for tests that run inside a private host of tests/harness/netns.sh and reach the
// other host, and third-party tools, through it. Children are ended by their own pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test {

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// True when the test runs inside a netns fixture (else the caller skips).
inline bool in_fixture() { return !env("TOVREN_NETNS").empty() && !env("TOVREN_FIXTURE").empty(); }

// argv running cmd in host "a" or "b" of the current fixture.
inline std::vector<std::string> in_host(const std::string& host, std::vector<std::string> cmd) {
    std::vector<std::string> argv{env("TOVREN_NETNS"), "run", env("TOVREN_FIXTURE"), host};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return argv;
}

// A unique instance name per call, so that withdrawn names still cached elsewhere never match.
inline std::string unique_name(const std::string& stem) {
    static int counter = 0;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
           std::to_string(now % 100000);
}

// A child process with its standard output on a pipe; killed and reaped by pid on destruction.
class child {
public:
    explicit child(const std::vector<std::string>& argv) {
        // Everything the child needs is prepared before fork: no allocation after it.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // A test that crashes must not leave a peer tool behind (avahi-publish would
            // wait for its daemon for ever): the child goes with the thread that made it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(fds[1], 1);
            int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, 2);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~child() {
        stop();
        if (out_ >= 0) close(out_);
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    pid_t pid() const { return pid_; }

    // Ends the child (SIGTERM lets avahi-publish send its goodbye) and reaps it.
    int stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        return wait();
    }

    // Reaps the child; kills it if it is still running after the limit.
    int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        if (pid_ <= 0) return status_;
        auto end = std::chrono::steady_clock::now() + limit;
        int st = 0;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                break;
            }
            drain(50);
        }
        drain(0);
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }

    // Reads what the child has written so far, waiting at most ms for more.
    const std::string& output(int ms = 0) {
        drain(ms);
        return text_;
    }

    // Waits until the output holds text.
    bool wait_for_output(const std::string& text, std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (text_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            drain(100);
        }
        return true;
    }

private:
    void drain(int ms) {
        if (out_ < 0) return;
        pollfd p{out_, POLLIN, 0};
        while (::poll(&p, 1, ms) > 0) {
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            text_.append(buf, static_cast<std::size_t>(n));
            ms = 0;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string text_;
};

// Runs argv to its end (bounded) and returns its standard output.
inline std::string run(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(60)) {
    child c(argv);
    c.wait(limit);
    return c.output();
}

// The address of host "a" or "b" of the current fixture, without the line end.
inline std::string fixture_addr(const std::string& host) {
    std::string addr = run({env("TOVREN_NETNS"), "addr", env("TOVREN_FIXTURE"), host});
    while (!addr.empty() && (addr.back() == '\n' || addr.back() == ' ')) addr.pop_back();
    return addr;
}

inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string piece;
    while (std::getline(in, piece, sep)) out.push_back(piece);
    return out;
}

// A name as avahi-browse -p writes it, a DNS label: "\." and "\\" for a dot and a
// backslash, "\DDD" (decimal) for a space or any other byte it does not print as is.
inline std::string unescape_label(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
        } else if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
                   std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else {
            out += text[++i];
        }
    }
    return out;
}

// One resolved line of "avahi-browse -rpt": =;iface;proto;name;type;domain;host;address;port;txt
struct browse_line {
    std::string name, type, host, address, port, txt;
};

inline std::vector<browse_line> resolved_lines(const std::string& output) {
    std::vector<browse_line> out;
    for (auto& line : split(output, '\n')) {
        if (line.empty() || line[0] != '=') continue;
        auto f = split(line, ';');
        if (f.size() < 9) continue;
        out.push_back({unescape_label(f[3]), f[4], f[6], f[7], f[8], f.size() > 9 ? f[9] : ""});
    }
    return out;
}

// Polls avahi-browse -rpt in host until an instance named name resolves (or time runs out).
inline bool browse_until(const std::string& host, const std::string& type, const std::string& name,
                         browse_line& found, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
        for (auto& l : resolved_lines(run(in_host(host, {"avahi-browse", "-rpt", type}))))
            if (l.name == name) {
                found = l;
                return true;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// Polls until avahi-browse -pt in host no longer lists name.
inline bool browse_until_gone(const std::string& host, const std::string& type, const std::string& name,
                              std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
        bool listed = false;
        for (auto& line : split(run(in_host(host, {"avahi-browse", "-pt", type})), '\n')) {
            auto f = split(line, ';');  // +;iface;proto;name;type;domain
            if (f.size() > 3 && f[0] == "+" && unescape_label(f[3]) == name) listed = true;
        }
        if (!listed) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// Waits on a condition that other threads change under m (notify cv after each change).
template <class Pred>
bool wait_until(std::mutex& m, std::condition_variable& cv, Pred pred,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, pred);
}

}  // namespace test
