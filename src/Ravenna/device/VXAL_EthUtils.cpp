/*
 * Turns an IPv4 address into the MAC address its frames go to. A multicast group is mapped by
 * arithmetic; for other addresses the ARP table text is searched, and on a miss one echo request
 * makes the kernel resolve the neighbour, after which the table is searched again at a fixed
 * interval. The blocking and the asynchronous variant take the same steps and differ in how they
 * wait: one sleeps on the calling thread, the other arms a timer on the loop. The echo reply is
 * not read; the table alone decides.
 */
#include "Ravenna/device/VXAL_EthUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Ravenna/device/device_helpers.h"
#include "Ravenna/device/report.h"
#include "tools/limits.h"

namespace {

constexpr unsigned atf_complete = 0x2;  // ATF_COM: the kernel has the peer's address

// Value 0 to 15 of a digit in either case; -1 for any other character, which parse_mac takes as
// its failure sign.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly six groups of two hex digits separated by ":".
bool parse_mac(const std::string& text, unsigned char* mac) {
    // Makes every index below valid: the highest one read is 5 * 3 + 1 = 16.
    if (text.size() != 17) return false;
    for (int i = 0; i < 6; ++i) {
        const int hi = hex_digit(text[i * 3]), lo = hex_digit(text[i * 3 + 1]);
        if (hi < 0 || lo < 0) return false;
        if (i < 5 && text[i * 3 + 2] != ':') return false;
        // Filled group by group, so a failure can leave the first bytes overwritten;
        // VXAL_LookupARP therefore parses into a local buffer.
        mac[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

bool parse_flags(const std::string& text, unsigned& flags) {
    if (text.empty()) return false;
    char* end = nullptr;
    // Base 16 accepts the "0x" prefix: "0x2" gives 2. Anything left after the number is refused,
    // and flags keeps its value.
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0') return false;
    flags = static_cast<unsigned>(v);
    return true;
}

// Sends one echo request with TTL 1 ("Ping"). true also when no ICMP socket may be opened:
// the caller then polls the table as after a sent request.
bool send_echo_request(unsigned ip) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        ravenna::report("Could not process socket() [send].\n");
        return true;
    }
    bool ok = false;
    // The request is for a neighbour on the link; with TTL 1 a router does not forward it.
    const int ttl = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
        ravenna::report("Could not process setsockopt().\n");
    } else {
        // type 8, code 0, checksum, identifier 0x4242, sequence 0, "Ping"
        const unsigned char message[12] = {8, 0, 0xF6, 0xEC, 0x42, 0x42, 0, 0, 'P', 'i', 'n', 'g'};
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(ip);
        if (::sendto(fd, message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
            ravenna::report("Could not process sendto().\n");
        else
            ok = true;
    }
    ::close(fd);
    // False only after a failed setsockopt() or sendto(); the callers then give up without
    // polling.
    return ok;
}

// 01-00-5E and the low 23 bits of a group (RFC 1112); false for any other address.
bool multicast_MAC(unsigned ip, unsigned char* mac) {
    if ((ip & 0xF0000000u) != 0xE0000000u) return false;  // 224.0.0.0/4
    mac[0] = 0x01;
    mac[1] = 0x00;
    mac[2] = 0x5E;
    mac[3] = static_cast<unsigned char>((ip >> 16) & 0x7F);
    mac[4] = static_cast<unsigned char>((ip >> 8) & 0xFF);
    mac[5] = static_cast<unsigned char>(ip & 0xFF);
    return true;
}

// One asynchronous lookup: owned by the handlers it arms on its loop.
class MAC_lookup : public std::enable_shared_from_this<MAC_lookup> {
public:
    MAC_lookup(boost::asio::io_service& loop, unsigned ip, std::function<void(bool, const unsigned char*)> done,
               std::string table)
        : timer_(loop), ip_(ip), done_(std::move(done)), table_(std::move(table)) {}

    void run() {
        // A group ends the lookup before any file is opened.
        if (multicast_MAC(ip_, mac_) || VXAL_LookupARP(ip_, mac_, table_.c_str())) return finish(true);
        if (!send_echo_request(ip_)) return finish(false);
        poll();
    }

private:
    // Arms one wait. Its handler holds self, so the object lives while a wait is pending and goes
    // once finish() has run and nothing is armed again.
    void poll() {
        timer_.expires_after(tools::limits::arp_poll_interval);
        auto self = shared_from_this();
        timer_.async_wait([self](const boost::system::error_code& ec) {
            if (ec) return;  // the loop is going
            if (VXAL_LookupARP(self->ip_, self->mac_, self->table_.c_str())) return self->finish(true);
            // Counts the failed looks after the request, so the lookup gives up after as many as
            // the blocking loop does.
            if (++self->polls_ >= tools::limits::arp_poll_attempts) return self->finish(false);
            self->poll();
        });
    }
    // The address passed to done points into this object: a callback that needs it later must copy
    // the six bytes. After a failure they are still zero.
    void finish(bool found) {
        auto done = std::move(done_);
        if (done) done(found, mac_);
    }

    boost::asio::steady_timer timer_;
    const unsigned ip_;
    std::function<void(bool, const unsigned char*)> done_;
    // A copy, since the caller's text may be gone when a poll needs it.
    const std::string table_;
    unsigned char mac_[6] = {};
    int polls_ = 0;
};

}  // namespace

void VXAL_GetMACFromRemoteIP_async(boost::asio::io_service& loop, unsigned ip,
                                   std::function<void(bool, const unsigned char*)> done, const char* arp_table) {
    auto lookup = std::make_shared<MAC_lookup>(loop, ip, std::move(done), arp_table);
    // A direct run() could call done before this function returns; post() prevents that even on
    // the loop's own thread.
    boost::asio::post(loop, [lookup] { lookup->run(); });
}

bool VXAL_LookupARP(unsigned ip, unsigned char* mac, const char* arp_table) {
    std::ifstream in(arp_table);
    if (!in) {
        ravenna::report("unable to open %s\n", arp_table);
        return false;
    }
    const std::string prefix = ConvertIP(std::uint32_t(ip)) + " ";
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        unsigned flags = 0;
        unsigned char found[6];
        // An unusable line is passed over, not taken as the answer: a later line may list the same
        // address, on another interface for instance.
        if (f.size() < 4 || !parse_flags(f[2], flags) || !parse_mac(f[3], found)) continue;
        // An entry still being resolved (or failed) lists flags 0x0 and a zero address:
        // handing that to the driver would send the stream to nobody.
        if (!(flags & atf_complete)) continue;
        static const unsigned char zero[6] = {};
        if (std::memcmp(found, zero, sizeof zero) == 0) continue;
        std::memcpy(mac, found, sizeof found);
        return true;
    }
    return false;
}

bool VXAL_GetMACFromRemoteIP(unsigned ip, unsigned char* mac) { return VXAL_GetMACFromRemoteIP(ip, mac, VXAL_ARP_TABLE); }

// Leaves mac as it was when the result is false. The table is opened anew for each look, as its
// text shows one moment only.
bool VXAL_GetMACFromRemoteIP(unsigned ip, unsigned char* mac, const char* arp_table) {
    if (multicast_MAC(ip, mac)) return true;
    if (VXAL_LookupARP(ip, mac, arp_table)) return true;
    if (!send_echo_request(ip)) return false;
    for (int i = 0; i < tools::limits::arp_poll_attempts; ++i) {
        std::this_thread::sleep_for(tools::limits::arp_poll_interval);
        if (VXAL_LookupARP(ip, mac, arp_table)) return true;
    }
    return false;
}

void VXAL_DumpIPAddress(unsigned ip, char newline) {
    // 0x0A000007 prints as 10.0.0.7.
    ravenna::report("%d.%d.%d.%d", int(ip >> 24), int((ip >> 16) & 0xFF), int((ip >> 8) & 0xFF), int(ip & 0xFF));
    if (newline) ravenna::report("\n");
}

void VXAL_DumpMACAddress(unsigned char const* mac) {
    ravenna::report("%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}
