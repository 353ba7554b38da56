#pragma once
// What the device framework needs of the network: PTP and QoS facts, the interfaces, and
// the configuration and state of the "network" part of the device model. The device layer
// implements it.
//
// Lock: mutex_ (recursive) guards the derived network's state. It is taken only inside the
// device mutex, never before it.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/thread/recursive_mutex.hpp>

#include "device/json_types.h"

namespace device {

class device;

class standard_network {
public:
    standard_network() = default;
    virtual ~standard_network() = default;
    standard_network(const standard_network&) = delete;
    standard_network& operator=(const standard_network&) = delete;

    virtual void init(std::weak_ptr<device> owner) = 0;
    // Takes the device mutex itself for its whole run.
    virtual void configure(const Value& message) = 0;
    virtual void store_state(Value& state, Allocator& allocator, bool for_save) const = 0;
    virtual std::string PTP_clock_domain() const = 0;
    virtual std::uint8_t PTP_domain() const = 0;
    virtual std::uint64_t PTP_GMID() const = 0;
    virtual std::uint8_t stream_qos() const = 0;  // DSCP of the streams
    virtual std::string if_name(unsigned port) const;
    virtual std::string if_physical_address(unsigned port) const;
    virtual std::string if_domain(unsigned port) const;
    virtual void on_timer() {}
    virtual bool is_ST2022_7_available() const { return false; }
    virtual bool get_ST2022_7_mode() const { return false; }
    virtual void set_ST2022_7_mode(bool) {}
    virtual bool is_802_1Q() const { return false; }
    virtual int get_vlan_id(unsigned port) const;

    // The eight bytes least significant first, two upper-case hex digits each, joined by "-".
    static std::string convert_PTP_GMID_to_string(std::uint64_t gmid);

protected:
    // Taken inside the device mutex, never the reverse; rank 14 in src/THREADS.md.
    mutable boost::recursive_mutex mutex_;
};

}  // namespace device
