#pragma once
// The node as a device's bridge, registering with the stand-in registry
// (support/registry_standin.py) on loopback: the registry as a child process, its request
// log and table read over HTTP, and a fake device that holds its recursive mutex while it
// publishes and copies state, as the real one does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include "Ravenna/device/NMOS/NMOS.h"
#include "Ravenna/device/NMOS/NMOSRegistration.h"
#include "Ravenna/device/NMOS/support/fixtures.h"
#include "Ravenna/device/NMOS/support/waits.h"
#include "device/support/peer_process.h"

namespace test {
namespace nmos {

// Bounded wait for a condition that other threads make true.

std::uint16_t free_port();

// One HTTP/1.0 exchange: the body, "" when nothing answers.
std::string http(const std::string& address, std::uint16_t port, const std::string& method, const std::string& path,
                 const std::string& body = "");

// One request as the stand-in logged it.
struct logged_request {
    std::string method, path, host, content_length, type, id;
    std::string version;  // a registration's "data"."version"
    int status = 0;  // 0: closed unanswered; -1: held unanswered (a time-out)
    int beat = 0;    // heartbeats: the registry's count
    double t = 0;    // the registry's clock (seconds) when it read the request
    std::uint16_t member = 0;  // the port of the cluster member that took it
    // A device's registration: how many of the senders and receivers it lists the registry
    // did not hold.
    int unknown_members = 0;
};

class standin_registry {
public:
    // knobs: a JSON object (see the script); port 0 picks one. members > 1: a cluster sharing
    // one table, member i on port(i) with knobs, log and heartbeat count of its own.
    explicit standin_registry(const std::string& knobs = "{}", std::uint16_t port = 0, double start_after = 0,
                              unsigned members = 1);
    // Run through launcher (e.g. in another test host), listening on all addresses, reached
    // at host_address.
    standin_registry(const std::vector<std::string>& launcher, const std::string& host_address,
                     unsigned members = 1);
    std::uint16_t port(std::size_t member = 0) const { return ports_.at(member); }
    std::string address(std::size_t member = 0) const { return host_ + ":" + std::to_string(port(member)); }
    std::vector<logged_request> log(std::size_t member = 0) const;
    void reset_log(std::size_t member = 0) const;
    void knobs(const std::string& json, std::size_t member = 0) const;
    // The registry loses everything it held (the node is not told).
    void forget() const;
    // The table's ids of one plural ("nodes", ...).
    std::vector<std::string> ids(const std::string& plural) const;
    // Waits (bounded) until "listening" was printed.
    bool wait_listening(std::chrono::seconds limit);

private:
    std::unique_ptr<test::peer_process> process_;
    std::vector<std::uint16_t> ports_{0};
    std::string host_ = "127.0.0.1";
};

// Registry requests of a kind: POSTs to the resource path, heartbeats, DELETEs.
std::vector<logged_request> registrations(const std::vector<logged_request>& log);
std::vector<logged_request> heartbeats(const std::vector<logged_request>& log);
std::vector<logged_request> deletions(const std::vector<logged_request>& log);

// A sink of the device's state, as the device publishes it.
std::string sink_json(unsigned id, const std::string& name);

struct registry_device : device::bridge_callback {
    fake_host_information host;
    // Stands for the device mutex, with its rank.
    tools::ranked_mutex<boost::recursive_mutex, tools::lock_rank::device> mutex;
    std::shared_ptr<device::NMOS::NMOS> node;
    device::NMOS::NMOS* raw = nullptr;
    std::future<void> node_gone;
    device_state state;
    std::vector<unsigned> sinks;  // sink ids listed in the whole state
    std::shared_ptr<zeroconf::client> zeroconf;
    std::mutex records_lock;
    std::vector<std::string> status_publications;
    // Called with each status publication ("channel text") on the publishing thread, outside
    // every lock of the rig; set before the node starts.
    std::function<void(const std::string&)> on_status;
    // Called under mutex with the publication a configuration message makes, before it is
    // published (how the device says what it made of the change); set with the mutex held.
    std::function<void(device::Document&)> on_configure;
    // The registration's back-off and time-out, given to each node start makes.
    device::NMOS::RegistryTiming timing;
    // When set, the node's next request for the whole state is handed to it to publish when
    // the test says (once: it is cleared); set with records_lock held.
    std::function<void(std::function<void()>)> on_publish_all;

    registry_device();
    ~registry_device() override;

    void make_node();
    // Drops the node and waits (bounded) until it is deleted.
    void drop_node();
    // Enables the node on api_port with the registry configuration, starts it and hands it
    // the whole state, as the device's start does.
    void start(int mode, const std::string& address, const std::string& search_domain = "");

    std::shared_ptr<const device::Document> whole_state();
    void publish(const std::string& channel, const std::shared_ptr<const device::Document>& doc);
    void publish(const std::string& channel, const std::string& path, const std::string& value_json);
    bool set_state(const std::string& path, const std::string& value_json);
    // The node's "state"."registrationServer" member as compact text.
    std::string registration_server();
    bool registered();

    void bridge_publish(const std::string& channel, const std::shared_ptr<const device::Document>& document,
                        bool) override;
    void bridge_configure(const device::Value& message) override;
    bool bridge_configure_if(const device::Value& message, const std::function<bool()>& holds) override;
    std::shared_ptr<zeroconf::client> get_zeroconf() override { return zeroconf; }
    const device::host_information& get_host_information() const override { return host; }
    void bridge_publish_all(device::bridge_interface& bridge) override;
};

}  // namespace nmos
}  // namespace test
