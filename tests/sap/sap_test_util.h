#pragma once
// Helpers shared by the SAP tests.

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "sap/multicast.h"
#include "sap/packet.h"

namespace sap_test {

// A wire message as another device would send it.
inline std::string datagram(const std::string& origin, std::uint16_t hash, const std::string& sdp,
                            enum sap::packet::message_type type = sap::packet::announcement,
                            const std::string& payload_type = "application/sdp") {
    std::ostringstream out;
    out << sap::packet(hash, origin, payload_type, sdp, type);
    return out.str();
}

// A receiver whose set-up fails on purpose (no interface holds a TEST-NET-1 address):
// it never binds or receives, so tests can feed its listener by hand.
inline std::shared_ptr<sap::multicast::receiver> silent_receiver(std::shared_ptr<boost::asio::io_service> loop) {
    return std::make_shared<sap::multicast::receiver>("239.255.255.255", 9875, "192.0.2.1", std::move(loop));
}

// A settable wall clock in whole seconds.
struct fake_clock {
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1700000000);
    std::int64_t operator()() const { return now->load(); }
    void advance(std::int64_t s) { *now += s; }
};

}  // namespace sap_test
