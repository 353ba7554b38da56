#pragma once
// The device's network description: host name, one interface entry per HTTP/RTSP server
// (address, ifname, netmask, gateway, MAC), the QoS of streams and the PTP state that the
// 2 s device timer keeps in step with the driver. Its document is the "network" object of
// the device model; configuration messages under "$.network" change it.
//
// Built after the HTTP/RTSP servers are registered (one port per server, in slot order),
// then init(device) once, before the saved configuration is applied through configure.
//
// Locks: the device mutex (recursive, the owner's) is taken first; this object's own
// recursive mutex_ (from standard_network) only inside it, never the reverse. Every
// operation that reads or writes the document or the PTP records runs under the device
// mutex: configure takes it for its whole run, on_timer and store_state expect the caller
// to hold it. mutex_ guards the change blocks of configure and the PTP configuration record
// (written under both locks, so PTP_clock_domain may read it under mutex_ alone).
// PTP_domain, PTP_GMID, stream_qos and the if_* readers take no lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Ravenna/device/PTP_types.h"
#include "device/json_types.h"
#include "device/standard_network.h"
#include "tools/limits.h"

namespace device {

class device_base;

class device_network_base : public standard_network {
public:
    // Fixed text capacities in characters: written in place, a longer text is cut.
    static constexpr unsigned hostname_capacity = tools::limits::network_hostname_capacity;
    static constexpr unsigned address_capacity = tools::limits::network_address_capacity;  // address, netmask, gateway
    static constexpr unsigned GMID_capacity = tools::limits::network_GMID_text_length;

    // Reads the host name and every registered httprtsp::server's listening address.
    // Throws boost::system::system_error when either cannot be read.
    device_network_base();
    ~device_network_base() override;

    // Throws std::runtime_error "device not found in tools::resolver!" for an empty or
    // expired reference. The owner must be a device_base (its PTP hooks are used).
    void init(std::weak_ptr<device> owner) override;
    // Takes the device mutex itself. A path that names no setting, or a setting of the
    // wrong type or outside its range (a PTP domain outside 0-127, a priority above 255, a
    // host name with control characters ...), is refused (device::refused) before
    // anything changes.
    void configure(const Value& message) override;
    // Into state's "network" member (created when absent).
    void store_state(Value& state, Allocator& allocator, bool for_save) const override;
    // "PTPv2 " + domain; takes the network mutex.
    std::string PTP_clock_domain() const override;
    std::uint8_t PTP_domain() const override;   // configuration record's domain
    std::uint64_t PTP_GMID() const override;    // status record's grandmaster id
    std::uint8_t stream_qos() const override;   // "qos"."dscp"; 0 when null
    std::string if_name(unsigned port) const override;              // "" beyond the ports
    std::string if_physical_address(unsigned port) const override;  // "00-1d-..."; "" when unknown
    std::string if_domain(unsigned port) const override;            // always "" here
    // One PTP poll: check_PTP(false). The caller holds the device mutex.
    void on_timer() override;

    // configure's checks of every setting the message carries, and of its path.
    void check_configuration(const std::string& path, const Value& value) const;

    // Called after a configuration message changed an interface entry.
    virtual void InterfaceConfigChanged() {}
    // For a specialisation that knows gateways; here false with gateway untouched.
    virtual bool get_default_gateway(const std::string& ifname, std::string& gateway) const;

    // The state copy into value itself: for_save drops "hostname", "interfaces",
    // "PTP.Master.GMID" and "PTP.Status"; a 169.254.x.x port with non-zero "config" shows 2.
    void store_network_state(Value& value, Allocator& allocator, bool for_save) const;
    // The interface holding the IPv4 address text ip: its name, netmask, broadcast and MAC
    // text. false (outputs untouched) when no interface holds it.
    bool get_if_addresses_from_ip(const std::string& ip, std::string& name, std::string& netmask,
                                  std::string& broadcast, std::string& mac) const;
    // Lower-case hex pairs joined by "-" (00-1d-c1-0a-0b-0c).
    static std::string make_physical_address(const unsigned char* bytes, std::size_t length);
    // {"value": state copy, "path": "$.network"} on "/ravenna/settings".
    void publish_all() const;

    // PTP. All run under the device mutex held by the caller.
    // Polls configuration, status and master settings; on a domain/DSCP or grandmaster
    // change calls the device's on_PTP_changed; publishes "PTP" on "/ravenna/settings" when
    // forced or when configuration or master changed, else "PTP.Status" on
    // "/ravenna/status" when only the status changed.
    void check_PTP(bool force);
    bool update_PTP_config(bool& changed);
    bool update_PTP_status(bool& changed);
    bool update_PTP_master_info();
    void publish_PTP() const;
    void publish_PTP_status() const;

    // Readers for the sessions and bridges (caller holds the device mutex).
    unsigned port_count() const { return port_count_; }
    // The port's "address" / "netmask" / "gateway" texts; "" beyond the ports.
    std::string if_address(unsigned port) const;
    std::string if_netmask(unsigned port) const;
    std::string if_gateway(unsigned port) const;
    std::string hostname() const;
    // Copies of the records last read from the device.
    CPTPConfig PTP_config() const { return PTP_config_; }
    CPTPStatus PTP_status() const { return PTP_status_; }
    CPTPMasterInfo PTP_master_info() const { return PTP_master_; }
    // The network document itself (caller holds the device mutex).
    const Value& state() const { return state_; }

private:
    std::shared_ptr<device_base> lock_device() const;
    void configure_interface(device_base& d, const Value& message, const std::string& path, unsigned port);
    void init_PTP(device_base& d);
    void write_PTP_config();
    void write_PTP_master();
    void write_PTP_status(bool with_jitter);

    CPTPConfig PTP_config_{};
    CPTPStatus PTP_status_{};
    CPTPMasterInfo PTP_master_{};
    std::uint8_t port_count_ = 0;
    Document state_;
    std::weak_ptr<device> owner_;
    // Mirrors of the domain and the grandmaster id for readers without any lock.
    std::atomic<std::uint8_t> domain_{0};
    std::atomic<std::uint64_t> GMID_{0};
    std::vector<std::string> macs_;
    std::vector<std::string> domains_;
};

}  // namespace device
