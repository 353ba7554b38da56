// A sent stream's life and its settings: construction and withdrawal, the per-port
// destinations, the first names and defaults, switching it on and off, its output ports.
#include "device/standard_session_source.h"

#include <optional>
#include <stdexcept>

#include "device/follow_path.h"
#include "device/standard_device.h"
#include "device/standard_session_source_internal.h"
#include "sap/services.h"
#include "tools/log.h"
#include "tools/resolver.h"

namespace device {

using namespace source_internal;

const std::string standard_session_source::s_empty;

standard_session_source::standard_session_source(standard_device& device, bool auto_unicast)
    : device_(device),
      auto_unicast_(auto_unicast),
      dscp_(device.network() ? device.network()->stream_qos() : 46),
      owner_(device.weak_from_this()) {
    // The per-port vectors get their size here, and the accessors and setters below test a port
    // index against that size, so an index equal to the port count already lies outside.
    const unsigned ports = device.number_of_if_ports();
    addresses_.resize(ports);
    address_user_defined_.resize(ports, false);
    registrations_.resize(ports);
    if (device.sap_enabled()) {
        // Each port announces on its own interface, through its own publisher.
        // A port without one announces nothing.
        for (unsigned p = 0; p < ports; ++p)
            sap_.push_back(tools::resolver::manager::is_item<sap::service_publisher>(p)
                               ? std::make_shared<sap::service>(tools::resolver::get<sap::service_publisher>(p))
                               : nullptr);
    }
}

standard_session_source::~standard_session_source() {
    // A source kept past its device's end withdraws without the device mutex, which is gone;
    // nothing else can reach it then (the device's table and every callback's weak pointer
    // are gone with it).
    std::optional<lock_type> lock;
    // The mutex is skipped only when the device was owned by a shared pointer that has expired. A
    // device never owned that way also leaves owner_ expired, hence the first test, which makes
    // such a device still lock.
    if (!ever_owned(owner_) || !owner_.expired()) lock.emplace(device_.device_mutex());
    ++registration_generation_;
    // Assigning an empty any destroys the registration it held. Left to member destruction, that
    // would happen after this body ends and the lock is released.
    for (auto& r : registrations_) r = boost::any();
    for (auto& s : sap_) {
        // An exception leaving a destructor ends the process. The try sits inside the loop so that
        // a failure on one port still lets the next ports withdraw.
        try {
            if (s) s->clean();
        } catch (const std::exception& e) {
            RV_LOG(log_error, "source(%s): SAP withdrawal failed: %s\n", name_.c_str(), e.what());
        }
    }
    RV_LOG(log_info, "delete source(%s)\n", name_.c_str());
}

std::uint32_t standard_session_source::number_of_if_ports() const { return device_.number_of_if_ports(); }

const std::string& standard_session_source::get_address(unsigned port) const {
    // The result is a reference, so the out-of-range answer must be an object that outlives the
    // call.
    return port < addresses_.size() ? addresses_[port] : s_empty;
}

bool standard_session_source::get_address_user_defined(unsigned port) const {
    return port < address_user_defined_.size() && address_user_defined_[port];
}

// Stores the text alone: the user-defined flag stays as it was, and a caller that takes a user's
// address sets both.
void standard_session_source::set_address(unsigned port, const std::string& address) {
    if (port < addresses_.size()) addresses_[port] = address;
}

void standard_session_source::set_address_user_defined(unsigned port, bool user_defined) {
    if (port < address_user_defined_.size()) address_user_defined_[port] = user_defined;
}

int standard_session_source::output_port() const {
    // The test for both ports matters on a device with three or more ports, where the value 2
    // would otherwise pass as an index. With one port, 0 gives 0 and 1 gives -1.
    return output_ports_ >= 0 && unsigned(output_ports_) < number_of_if_ports() && output_ports_ != output_ports_both
               ? output_ports_
               : -1;
}

void standard_session_source::set_io(const Value& value) { io_ = text_of(value); }

void standard_session_source::set_map(const Value& value) {
    if (value.IsArray())
        to_vector(map_, value);
    else
        map_.clear();
}

void standard_session_source::init() {
    for (unsigned p = 0; p < addresses_.size(); ++p) {
        // Every port gets a group here, not just the output port; set_output_ports later clears
        // the ones not in use.
        if (!auto_unicast_ && addresses_[p].empty()) addresses_[p] = get_new_multicast_address(p);
        address_user_defined_[p] = false;
    }
    if (name_.empty()) {
        try {
            // Goes through name() rather than set_name, since the default needs the uniqueness
            // check and registration too. Identity "unit" and id 3 give "unit_3". A failure is
            // logged and construction goes on.
            name(device_.identity_name() + "_" + std::to_string(id_));
        } catch (const std::runtime_error& e) {
            RV_LOG_CAT(device_category, log_error, "Could not register session name (%s)", e.what());
        }
    } else {
        try {
            name(name_);
        } catch (const std::runtime_error& e) {
            RV_LOG_CAT(device_category, log_error, "Could not register old name (%s)", e.what());
        }
    }
    // Asks the virtual getter, so a derived source that reports a codec of its own keeps it.
    if (get_codec().empty()) set_codec("L16");
    if (frame_size_ == 0) frame_size_ = 128;
}

void standard_session_source::enabled(bool on) {
    if (on == enabled_) return;
    // The device mutex is recursive, so configure can call this while holding it.
    lock_type lock(device_.device_mutex());
    enabled_ = on;
    if (!on)
        unregister_session();
    else if (!name_.empty())
        register_session(name_);
}

void standard_session_source::set_output_ports(EOutputPorts ports) {
    if (int(ports) == output_ports_) return;
    if (int(ports) > 0 && number_of_if_ports() < 2) {
        RV_LOG(log_error, "output_ports(%u) invalid; only one port available\n", unsigned(ports));
        return;
    }
    lock_type lock(device_.device_mutex());
    output_ports_ = int(ports);
    // Receivers and registrations of the old setting go before any address changes; the name is
    // registered again at the end, once the addresses fit the new ports.
    remove_all_rtsp_client();
    unregister_session();
    if (output_ports_ == output_ports_both) {
        set_auto_unicast_mode(false);
        for (unsigned p = 0; p < addresses_.size(); ++p)
            if (!address_user_defined_[p]) addresses_[p] = get_new_multicast_address(p);
    } else {
        for (unsigned p = 0; p < addresses_.size(); ++p) {
            if (int(p) == output_ports_) {
                // Going from both ports to port 1 clears port 0, while port 1 keeps a user's
                // address or takes a fresh group.
                if (!address_user_defined_[p] && !auto_unicast_) addresses_[p] = get_new_multicast_address(p);
            } else {
                addresses_[p].clear();
                // Without this reset, a later switch back to the port would take its empty text
                // for a user's choice and give it no group.
                address_user_defined_[p] = false;
            }
        }
    }
    register_session(name_);
}

}  // namespace device
