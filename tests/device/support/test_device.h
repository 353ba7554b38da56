#pragma once
// A device over the framework whose sessions only record what happens to them, with
// restart counters and an in-memory SDP store.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/standard_device.h"
#include "device/support/recording_cometd.h"
#include "device/support/test_network.h"

namespace test {

class test_device;

// What every test session records.
struct session_record {
    int starts = 0;
    int stops = 0;
    std::vector<std::string> messages;  // compact JSON of each configuration message
    int empty_messages() const;         // {"path":"","value":{}} received
};

class test_sink : public ::device::standard_session_sink {
public:
    test_sink(test_device& device, std::uint32_t id);

    // Creation form: takes "name"; throws when the device says so.
    void configure(const ::device::Value& message) override;
    void start() override;
    void stop() override;
    void publish_state() override {}
    void store_state(::device::Value& object, ::device::Allocator& allocator, bool) const override;

    session_record record;
    bool throw_on_configure = false;
};

class test_source : public ::device::standard_session_source {
public:
    test_source(test_device& device, std::uint32_t id, bool auto_unicast);

    // Creation form: takes "name" and "address"; throws when the device says so.
    void configure(const ::device::Value& message) override;
    void start() override { ++record.starts; }
    void stop() override { ++record.stops; }
    void store_state(::device::Value& object, ::device::Allocator& allocator, bool) const override;
    // Holds the name, the id and the destination, so that their changes show in the text.
    std::string get_sdp(unsigned port, bool) const override;
    void publish_sdp() const override;
    void publish_state() const override {}

    session_record record;
    std::string destination = "239.1.2.3";
    mutable std::vector<std::string> published_sdps;
    bool throw_on_configure = false;
};

class test_device : public ::device::standard_device {
public:
    explicit test_device(std::shared_ptr<cometd::handler> handler = std::make_shared<recording_handler>(),
                         std::shared_ptr<test_network> network = std::make_shared<test_network>());

    // The recording handler given at construction (null when another kind was given).
    std::shared_ptr<recording_handler> recorder() const { return recorder_; }
    test_network& net() const { return *net_; }

    std::shared_ptr<::device::standard_session_source> create_session_source(bool auto_unicast,
                                                                          std::uint32_t id) override;
    std::shared_ptr<::device::standard_session_sink> create_session_sink(std::uint32_t id) override;
    bool device_specific_write_SDP_to_storage(const std::string& name, const std::string& sdp) const override;
    bool device_specific_read_SDP_from_storage(const std::string& name, std::string& sdp) const override;
    void restart_sources(bool flag) override;
    void restart_sinks(bool flag) override;
    void publish_all() override { ++publish_alls; }

    // "identity": {"name": name} with room for capacity characters.
    void set_identity_name(const std::string& name, unsigned capacity = 64);
    // The ios document from JSON text.
    void set_ios(const std::string& json);
    std::string ios_text() const;
    static void set_id_counter(std::uint32_t value) { next_id_ = value; }
    static std::uint32_t id_counter() { return next_id_; }
    void set_nmos(bool on) { nmos_ = on; }
    // Puts a session straight into its table (no message, no publication).
    std::shared_ptr<test_sink> add_sink(std::uint32_t id);
    std::shared_ptr<test_source> add_source(std::uint32_t id);
    std::shared_ptr<test_sink> sink(std::uint32_t id) const;
    std::shared_ptr<test_source> source(std::uint32_t id) const;
    std::vector<std::uint32_t> sink_ids() const;
    std::vector<std::uint32_t> source_ids() const;
    void raise_publish_suspension() { ++publish_suspend_counter_; }
    void lower_publish_suspension() { --publish_suspend_counter_; }
    // Allocator ids of the state object and of the ios document.
    int state_allocator_id() const { return const_cast<::device::Document&>(state_).GetAllocator().m_iAllocatorId; }
    int ios_allocator_id() const { return const_cast<::device::Document&>(ios_).GetAllocator().m_iAllocatorId; }
    // The whole model as compact JSON.
    std::string state_text() const;

    // Applies a message given as JSON text.
    void configure_text(const std::string& json);

    // Restarts, each with whether the device mutex was held by the caller at the time.
    struct restart {
        bool flag;
        bool under_device_mutex;
    };
    std::vector<restart> sink_restarts, source_restarts;
    int publish_alls = 0;
    // The next session made throws from its creation message.
    bool fail_next_creation = false;
    // Sessions keep the text of every message they receive (benchmarks turn it off).
    bool record_messages = true;
    // State code a test sink takes when started.
    std::int32_t sink_start_state = 1;
    mutable std::map<std::string, std::string> sdp_store;

private:
    bool device_mutex_held() const;

    std::shared_ptr<recording_handler> recorder_;
    std::shared_ptr<test_network> net_;
};

}  // namespace test
