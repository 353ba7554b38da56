#pragma once
// The test device with sinks of the real sink framework: they keep its configure,
// store_state and resolvers and only record start, stop and publication. The device's
// SDP store refuses the names a real store refuses (empty, ".", "..", any "/").

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/standard_session_sink.h"
#include "device/support/test_device.h"

namespace test {

class framework_sink : public ::device::standard_session_sink {
public:
    framework_sink(::device::standard_device& device, std::uint32_t id);

    void start() override;
    void stop() override { ++stops; }
    void publish_state() override;

    // Counters and the published codes; read under the device mutex.
    std::atomic<int> starts{0}, stops{0};  // counted on loop threads, read by the test
    std::atomic<std::thread::id> started_on{};  // the thread of the last start
    std::vector<std::int32_t> published_codes;
    // The code start() sets (a receiving sink is 3).
    std::int32_t start_state = 1;
    // A description with this session name is refused as a device-layer sink refuses one
    // (-19, and its source asked again); empty: none is.
    std::string refused_name;
};

class sink_device : public test_device {
public:
    explicit sink_device(unsigned ports = 1);

    std::shared_ptr<::device::standard_session_sink> create_session_sink(std::uint32_t id) override;
    bool device_specific_read_SDP_from_storage(const std::string& name, std::string& sdp) const override;

    std::shared_ptr<framework_sink> add_framework_sink(std::uint32_t id);
    std::shared_ptr<framework_sink> fsink(std::uint32_t id) const;
    void set_sap(bool on) { sap_ = on; }
    void set_ready(bool ready) { device_state_ = ready ? 1 : 0; }
    // The sink's member of the model as compact JSON ("" when there is none).
    std::string sink_state_text(std::uint32_t id) const;
    // Calls configure of the sink under the device mutex, with a message given as JSON.
    void configure_sink(std::uint32_t id, const std::string& json);

    // Names the store was asked for, refused ones included.
    mutable std::vector<std::string> store_reads;
};

}  // namespace test
