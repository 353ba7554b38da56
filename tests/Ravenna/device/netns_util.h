#pragma once
// Helpers of the device layer's namespace tests: the test runs in host "a" of a "pair"
// fixture (198.18.0.1 on veth0); host "b" (198.18.0.2 on veth1) is the peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

#include "tools/resolver.h"
#include "zeroconf/netns_peer.h"

namespace rvtest {

constexpr const char* host_a = "198.18.0.1";
constexpr const char* host_b = "198.18.0.2";
constexpr const char* host_b_second = "198.18.0.3";  // added to b's veth by the set-up
constexpr const char* if_a = "veth0";
constexpr const char* if_b = "veth1";
// Generous: the machine may be loaded. Only "nothing more" checks would get weaker.
constexpr std::chrono::seconds arrival{15};
// tshark loads all its dissectors before it captures: many seconds on a loaded machine.
constexpr std::chrono::seconds capture_start{60};

inline std::string addr_text(std::uint32_t host_order) {
    in_addr a{};
    a.s_addr = htonl(host_order);
    return inet_ntoa(a);
}

// Groups joined on an interface, from /proc/net/igmp: group text -> users.
inline std::map<std::string, int> igmp_groups(const std::string& device) {
    std::map<std::string, int> out;
    std::ifstream in("/proc/net/igmp");
    std::string line, current;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream f(line);
        if (line[0] != '\t') {  // "Idx Device : Count Querier"
            std::string idx;
            f >> idx >> current;
            continue;
        }
        std::string hex;
        int users = 0;
        f >> hex >> users;
        if (current != device) continue;
        in_addr a{};
        a.s_addr = static_cast<in_addr_t>(std::stoul(hex, nullptr, 16));  // raw network-order bytes
        out[inet_ntoa(a)] = users;
    }
    return out;
}

struct source_filter {
    std::string group, source;
    int include, exclude;
};

// Source filters of an interface, from /proc/net/mcfilter.
inline std::vector<source_filter> mcfilter(const std::string& device) {
    std::vector<source_filter> out;
    std::ifstream in("/proc/net/mcfilter");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string idx, dev, group, source;
        int inc = 0, exc = 0;
        if (!(f >> idx >> dev >> group >> source >> inc >> exc) || dev != device) continue;
        out.push_back({addr_text(std::uint32_t(std::stoul(group, nullptr, 16))),
                       addr_text(std::uint32_t(std::stoul(source, nullptr, 16))), inc, exc});
    }
    return out;
}

// The registry's event loop at slot 0, as the device core provides it.
class registry_loop {
public:
    registry_loop() : loop_(std::make_shared<boost::asio::io_service>()) {
        tools::resolver::manager::set_item<boost::asio::io_service>(
            new tools::resolver::singleton_item<boost::asio::io_service>(loop_), 0);
    }
    ~registry_loop() { tools::resolver::manager::remove_item<boost::asio::io_service>(); }

private:
    std::shared_ptr<boost::asio::io_service> loop_;
};

// A plain receiver on host a, bound to 0.0.0.0:port: it hears a group only while the host
// holds a membership that admits the datagram.
class receiver {
public:
    explicit receiver(unsigned short port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        EXPECT_GE(fd_, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        timeval tv{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~receiver() { ::close(fd_); }
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    // Has host b send each datagram in order ("src:dst:port:text"), then an unicast "END"
    // to this receiver; gives the texts heard before "END". The end marker travels the
    // same link after the others, so whatever the host admitted has arrived by then.
    std::vector<std::string> exchange(const std::vector<std::string>& sends, unsigned short port) {
        std::vector<std::string> cmd{"/usr/bin/python3", MC_SEND_SCRIPT};
        cmd.insert(cmd.end(), sends.begin(), sends.end());
        cmd.push_back(std::string(host_b) + ":" + host_a + ":" + std::to_string(port) + ":END");
        test::run(test::in_host("b", cmd));
        std::vector<std::string> heard;
        const auto end = std::chrono::steady_clock::now() + arrival;
        while (std::chrono::steady_clock::now() < end) {
            char buf[256];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0) continue;  // time-out: look at the deadline
            std::string text(buf, std::size_t(n));
            if (text == "END") return heard;
            heard.push_back(text);
        }
        ADD_FAILURE() << "the end marker never arrived";
        return heard;
    }

private:
    int fd_;
};

// tshark on b's veth, printing the chosen fields of each packet as it arrives.
class capture {
public:
    capture(const std::string& filter, const std::vector<std::string>& fields) {
        std::string cmd = "exec tshark -l -n -i " + std::string(if_b) + " -f '" + filter + "' -T fields";
        for (auto& f : fields) cmd += " -e " + f;
        cmd += " 2>&1";
        tshark_ = std::make_unique<test::child>(test::in_host("b", {"sh", "-c", cmd}));
        // "Capture started" comes once the capture is open; "Capturing on" may precede it.
        ready_ = tshark_->wait_for_output("Capture started", capture_start);
        EXPECT_TRUE(ready_) << tshark_->output();
    }
    bool ready() const { return ready_; }
    // Waits for a line for which pred holds; gives it, or "" after the time-out.
    template <class Pred>
    std::string wait_line(Pred pred) {
        const auto end = std::chrono::steady_clock::now() + arrival;
        do {
            const std::string& out = tshark_->output(100);
            std::istringstream lines(out);
            std::string line;
            std::size_t offset = 0;
            while (std::getline(lines, line)) {
                offset += line.size() + 1;
                if (offset <= seen_) continue;
                if (pred(line)) {
                    seen_ = offset;
                    return line;
                }
            }
        } while (std::chrono::steady_clock::now() < end);
        return "";
    }
    const std::string& output() { return tshark_->output(); }

private:
    std::unique_ptr<test::child> tshark_;
    bool ready_ = false;
    std::size_t seen_ = 0;
};

inline std::vector<std::string> split(const std::string& s, char sep) { return test::split(s, sep); }

}  // namespace rvtest
