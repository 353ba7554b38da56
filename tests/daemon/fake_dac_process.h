#pragma once
// Runs tests/common/fake_dac.py as a child process (on 127.0.0.1, or inside a private test
// host through a launcher such as "netns.sh run FIX b") and talks to its control port.
// Every wait is bounded; the child ends when its standard input closes and is killed by
// its process id when it does not.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/json.h"

extern char** environ;

namespace test {

#ifndef TOVREN_SOURCE_DIR
#error "TOVREN_SOURCE_DIR must name the source tree"
#endif

class fake_dac {
public:
    static constexpr int start_wait_ms = 60000;
    struct options {
        double hold_seconds = 8.0;      // how long a long poll without messages is held
        std::vector<std::string> launcher;  // run before the interpreter (must exec it)
        std::string host = "127.0.0.1";
        unsigned short port = 0;            // 0: any free port
        std::string control_host = "127.0.0.1";
    };

    // hold_seconds: how long the DAC holds a long poll without messages.
    explicit fake_dac(double hold_seconds = 8.0) : fake_dac(with_hold(hold_seconds)) {}

    explicit fake_dac(const options& o) : host(o.host) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string script = std::string(TOVREN_SOURCE_DIR) + "/tests/common/fake_dac.py";
        std::vector<std::string> args = o.launcher;
        for (std::string a : {std::string("/usr/bin/python3"), script, std::string("--hold"),
                              std::to_string(o.hold_seconds), std::string("--host"), o.host, std::string("--port"),
                              std::to_string(o.port), std::string("--control-host"), o.control_host})
            args.push_back(a);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            pid_ = -1;
            throw std::runtime_error("cannot start the fake DAC");
        }
        // "PORT <p> CONTROL <c>", within start_wait_ms (Python starts slowly on a loaded machine).
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, start_wait_ms) == 1 && ::read(out[0], &c, 1) == 1)
            line += c;
        ::close(out[0]);
        unsigned a = 0, b = 0;
        if (std::sscanf(line.c_str(), "PORT %u CONTROL %u", &a, &b) != 2)
            throw std::runtime_error("fake DAC did not start: " + line);
        port = static_cast<unsigned short>(a);
        control_port_ = static_cast<unsigned short>(b);
        control_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{30, 0};
        ::setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(control_port_);
        if (::inet_pton(AF_INET, o.control_host.c_str(), &sa.sin_addr) != 1)
            throw std::runtime_error("fake DAC control address " + o.control_host);
        if (::connect(control_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            throw std::runtime_error("fake DAC control port");
    }

    ~fake_dac() {
        if (control_ >= 0) ::close(control_);
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ <= 0) return;
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    fake_dac(const fake_dac&) = delete;
    fake_dac& operator=(const fake_dac&) = delete;

    std::string port_text() const { return std::to_string(port); }
    // Every answer but a long poll's waits this long first.
    void reply_delay(double seconds) { control(R"({"op":"set","delay":)" + std::to_string(seconds) + "}"); }

    // One control command (a JSON object text); the answer line parsed.
    rapidjson::PoolDocument control(const std::string& command) {
        const std::string line = command + "\n";
        if (::send(control_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("fake DAC control send");
        std::string answer;
        char buf[65536];
        while (answer.empty() || answer.back() != '\n') {
            ssize_t n = ::recv(control_, buf, sizeof buf, 0);
            if (n <= 0) throw std::runtime_error("fake DAC control answer");
            answer.append(buf, static_cast<std::size_t>(n));
        }
        rapidjson::PoolDocument doc(0xd100001);
        doc.Parse(answer);
        return doc;
    }

    void fault(const std::string& members) { control(R"({"op":"fault",)" + members + "}"); }
    void push(const std::string& path, const std::string& value) {
        control(R"({"op":"push","path":")" + path + R"(","value":)" + value + "}");
    }
    // Until count messages on channel arrived (at most 10 s); false when they did not.
    bool wait_for(const std::string& channel, int count) {
        auto d = control(R"({"op":"wait","channel":")" + channel + R"(","count":)" + std::to_string(count) +
                         R"(,"timeout":10})");
        return d.IsObject() && d.HasMember("ok") && d["ok"].IsTrue();
    }
    void clear() { control(R"({"op":"clear"})"); }
    // How long a long poll without messages is held.
    void hold(double seconds) { control(R"({"op":"set","hold":)" + std::to_string(seconds) + "}"); }

    // The messages received so far, in order.
    struct received {
        std::string request_line;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string channel;
        std::string message;  // compact JSON
        std::string client_id;
    };
    std::vector<received> recorded() {
        auto d = control(R"({"op":"recorded"})");
        std::vector<received> out;
        for (const auto& r : d["recorded"].GetArray()) {
            received x;
            x.request_line = r["request_line"].GetString();
            for (const auto& h : r["headers"].GetArray()) x.headers.emplace_back(h[0].GetString(), h[1].GetString());
            x.body = r["body"].GetString();
            const auto& m = r["message"];
            if (m.IsObject()) {
                if (m.HasMember("channel") && m["channel"].IsString()) x.channel = m["channel"].GetString();
                if (m.HasMember("clientId") && m["clientId"].IsString()) x.client_id = m["clientId"].GetString();
            }
            x.message = rapidjson::ConstValueRef(m).ToString();
            out.push_back(std::move(x));
        }
        return out;
    }
    std::vector<std::string> channels() {
        std::vector<std::string> out;
        for (auto& r : recorded()) out.push_back(r.channel);
        return out;
    }

    const std::string host;
    unsigned short port = 0;

private:
    static options with_hold(double seconds) {
        options o;
        o.hold_seconds = seconds;
        return o;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int control_ = -1;
    unsigned short control_port_ = 0;
};

}  // namespace test
