// Our SAP side for the two-host tests, driven line by line on standard input.
//
//   sap_peer announce IFADDR INTERVAL_MS   commands: update ORIGIN FILE | remove ORIGIN FILE
//                                          | sleep MS | quit
//   sap_peer listen IFADDR -               prints "EVENT added|removed ORIGIN HASH SDP" per
//                                          event until standard input ends
//
// SDP texts are printed with \\, \r and \n escaped so that one event is one line.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "httprtsp/io_service_helper.h"
#include "sap/listener.h"
#include "sap/multicast.h"
#include "sap/packet.h"

namespace {

const char* const group = "239.255.255.255";
constexpr int port = 9875;

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void print_event(const char* kind, const std::string& origin, std::uint16_t hash, const std::string& sdp) {
    std::printf("EVENT %s %s %u %s\n", kind, origin.c_str(), hash, escape(sdp).c_str());
    std::fflush(stdout);
}

int announce(const std::string& ifaddr, long interval_ms) {
    httprtsp::io_service_helper pool(2);
    auto sender = std::make_shared<sap::multicast::sender>(group, port, ifaddr, pool.io_service_);
    sap::announcer a(sender, interval_ms, group, port);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string cmd, arg1, arg2;
        words >> cmd >> arg1 >> arg2;
        if (cmd == "update" || cmd == "remove") {
            const std::string sdp = read_file(arg2);
            const auto hash = sap::packet::make_hash(sdp);
            if (cmd == "update") a.update(arg1, hash, sdp, "application/sdp");
            else a.remove(arg1, hash);
        } else if (cmd == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg1)));
        } else if (cmd == "quit") {
            break;
        }
        std::printf("DONE %s\n", cmd.c_str());
        std::fflush(stdout);
    }
    return 0;
}

int listen(const std::string& ifaddr) {
    httprtsp::io_service_helper pool(2);
    auto receiver = std::make_shared<sap::multicast::receiver>(group, port, ifaddr, pool.io_service_);
    sap::listener l(receiver, 30000, group, port);
    l.added.connect([](const sap::session& s) { print_event("added", s.origin, s.hash, s.sdp); });
    l.removed.connect([](const sap::session& s) { print_event("removed", s.origin, s.hash, s.sdp); });
    std::printf("READY\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: sap_peer announce IFADDR INTERVAL_MS | listen IFADDR -\n");
        return 2;
    }
    const std::string mode = argv[1];
    try {
        if (mode == "announce") return announce(argv[2], std::stol(argv[3]));
        if (mode == "listen") return listen(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sap_peer: %s\n", e.what());
        return 1;
    }
    return 2;
}
