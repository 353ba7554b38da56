// Our SAP side for the two-host tests, driven line by line on standard input.
//
//   sap_peer announce IFADDR INTERVAL_MS   commands: update ORIGIN FILE | remove ORIGIN FILE
//                                          (announcer), reset ID FILE | clean (service on a
//                                          publisher), sleep MS, quit
//   sap_peer listen IFADDR -               a browser ignoring its own announcements; prints
//                                          "EVENT added|removed ORIGIN HASH SDP" per listener
//                                          event and "BROWSE added|removed NAME SDP" per
//                                          callback; command "ids" prints "IDS id|id..."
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
#include "sap/services.h"

namespace {

const char* const group = "239.255.255.255";
constexpr int port = 9875;

// Doubling the backslash keeps the escaping reversible: a literal backslash followed by n in the
// SDP prints as two backslashes and an n, while a real line feed prints as one backslash and an n.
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

// Binary mode keeps the CR LF line ends of the file, so the text that is hashed and announced is
// byte for byte the file. A file that can't be opened throws, which main turns into exit code 1.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Flushed per line because stdout is block-buffered when it is a pipe, and the driving test would
// otherwise wait for an event already printed.
void print_event(const char* kind, const std::string& origin, std::uint16_t hash, const std::string& sdp) {
    std::printf("EVENT %s %s %u %s\n", kind, origin.c_str(), hash, escape(sdp).c_str());
    std::fflush(stdout);
}

int announce(const std::string& ifaddr, long interval_ms) {
    // Declared first so that it is destroyed last: the sender, announcer and service below all use
    // its io_service.
    httprtsp::io_service_helper pool(2);
    auto sender = std::make_shared<sap::multicast::sender>(group, port, ifaddr, pool.io_service_);
    sap::announcer a(sender, interval_ms, group, port);
    sap::service svc(std::make_shared<sap::service_publisher>(pool.io_service_, ifaddr, group, port, interval_ms));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string cmd, arg1, arg2;
        // Words split at white space, so a path can't contain a blank. Arguments that are missing
        // stay empty strings.
        words >> cmd >> arg1 >> arg2;
        if (cmd == "update" || cmd == "remove") {
            const std::string sdp = read_file(arg2);
            // The hash is derived from the file's text, so a remove names the same announcement as
            // an earlier update only if the file still has the same content.
            const auto hash = sap::packet::make_hash(sdp);
            if (cmd == "update") a.update(arg1, hash, sdp, "application/sdp");
            else a.remove(arg1, hash);
        } else if (cmd == "reset") {
            svc.reset(arg1, read_file(arg2));
        } else if (cmd == "clean") {
            svc.clean();
        } else if (cmd == "sleep") {
            // Blocks only this command loop. A value that isn't a number makes stol throw and ends
            // the process through main.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg1)));
        } else if (cmd == "quit") {
            // Leaves before the DONE line, so quit gets no reply. End of input stops the loop in
            // the same way.
            break;
        }
        // Printed once the command's call has returned, which lets the driver go step by step. An
        // unknown command is answered too.
        std::printf("DONE %s\n", cmd.c_str());
        std::fflush(stdout);
    }
    return 0;
}

struct printer final : sap::browser_callback {
    void added(std::shared_ptr<sdp::session_description> d) override { print("added", *d); }
    void removed(std::shared_ptr<sdp::session_description> d) override { print("removed", *d); }
    static void print(const char* kind, const sdp::session_description& d) {
        std::printf("BROWSE %s %s %s\n", kind, escape(d.name).c_str(), escape(d.to_string()).c_str());
        std::fflush(stdout);
    }
};

int listen(const std::string& ifaddr) {
    httprtsp::io_service_helper pool(2);
    sap::service_browser browser(pool.io_service_, ifaddr, group, port, 30000, true);
    auto& l = browser.get_listener();
    // Both signals and the callback are connected before READY is printed, so a driver that waits
    // for READY knows that later events will be reported.
    l.added.connect([](const sap::session& s) { print_event("added", s.origin, s.hash, s.sdp); });
    l.removed.connect([](const sap::session& s) { print_event("removed", s.origin, s.hash, s.sdp); });
    // This local reference keeps the printer alive until the command loop ends, whatever the
    // browser itself holds.
    auto callback = std::make_shared<printer>();
    browser.register_callback(callback);
    std::printf("READY\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line == "ids") {
            std::string all;
            // The separator goes in front of each id but the first, giving a|b for two ids and
            // nothing after "IDS " for none.
            for (const auto& id : browser.sdp_sap_ids()) all += (all.empty() ? "" : "|") + id;
            std::printf("IDS %s\n", all.c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Listen needs its third argument too, though its value isn't read; hence the "-" in the usage
    // text.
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
    // An unknown mode shares code 2 with a wrong argument count, while 1 means that a run was
    // started and threw.
    return 2;
}
