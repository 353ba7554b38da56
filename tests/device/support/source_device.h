#pragma once
// The test device with sources of the real source framework: they keep its configure,
// store_state, naming, destinations and receivers, and only record start, stop, state
// publication and the receiver hooks. Their SDP is a template holding the name, the id
// and the port's destination, so that changes show on the wire.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/standard_session_source.h"
#include "device/support/test_device.h"

namespace test {

class framework_source : public ::device::standard_session_source {
public:
    framework_source(::device::standard_device& device, std::uint32_t id, bool auto_unicast);

    // The framework's, then (as the device layer does) a start in state 0.
    void configure(const ::device::Value& message) override;
    // Takes start_state, advertises as the device layer does, and announces; stop turns
    // 2 into 1.
    void start() override;
    void stop() override;
    // Empty for a port the source does not send on.
    std::string get_sdp(unsigned port, bool) const override;
    void publish_state() const override { ++publishes; }
    bool sends_rtcp() const override { return rtcp; }
    // The driver's rule, in short: an even port from 1024.
    bool unicast_port_supported(std::uint16_t port) const override { return port >= 1024 && port % 2 == 0; }
    void on_source_rtsp_client_Added(std::uint32_t address, std::uint16_t port) override;
    void on_source_rtsp_client_Removed(std::uint32_t address, std::uint16_t port) override;

    std::atomic<int> starts{0}, stops{0};
    mutable std::atomic<int> publishes{0};
    // "+a.b.c.d:port" / "-a.b.c.d:port" per hook call; under the device mutex.
    std::vector<std::string> hooks;
    std::int32_t start_state = 2;
    // False: the description has no media section, as a source's before it is set up.
    std::atomic<bool> describes_media{true};
    std::atomic<bool> rtcp{false};
};

class source_device : public test_device {
public:
    // ports: the device's port count (the servers registered at the slots give the
    // interface addresses); web_root: the web files' folder ("" for none).
    explicit source_device(unsigned ports = 1, bool sap = false, const std::string& web_root = "");

    // A framework source, init() run (as the device layer's factory does).
    std::shared_ptr<::device::standard_session_source> create_session_source(bool auto_unicast,
                                                                          std::uint32_t id) override;
    std::shared_ptr<framework_source> fsource(std::uint32_t id) const;
    // The source's member of the model as compact JSON ("" when there is none).
    std::string source_state_text(std::uint32_t id) const;
};

}  // namespace test
