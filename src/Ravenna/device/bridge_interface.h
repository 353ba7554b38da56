#pragma once
// Plug-in bridges: another control protocol (the NMOS node) attached to the device model.
// The device feeds each bridge every publication and the whole state, lets it add its part
// to the state and the saved configuration, and offers it the configuration paths it does
// not take itself. A bridge changes the device only through bridge_callback.
//
// Bridges are made by name from bridge_interface_factory, which bridge modules fill while
// the program loads (before main).

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Ravenna/device/host_information.h"
#include "device/json_types.h"

namespace zeroconf {
class client;
}

namespace device {

class bridge_interface {
public:
    virtual ~bridge_interface() = default;

    // Starts the bridge's own work; called once, before the first publish. The device
    // does not act on the result.
    virtual bool init_start() = 0;
    // One publication of the device ({"path", "value"} on "/ravenna/settings", or a status
    // on "/ravenna/status"); document must not be changed.
    virtual void publish(const std::string& channel, const std::shared_ptr<const Document>& document) = 0;
    // A path and value the device did not take ("$" with the whole stored configuration at
    // start-up); true ends the offer to further bridges.
    virtual bool set_state(const std::string& path, const Value& value) = 0;
    // Adds the bridge's members (runtime state included) to the device state. Called with
    // the device mutex held.
    virtual void get_state(Value& state, Allocator& allocator) const = 0;
    // Adds the bridge's members to be saved to the configuration. Device mutex held.
    virtual void store_state(Value& state, Allocator& allocator) const = 0;
};

// The device's services to its bridges; it is never released through this face.
class bridge_callback {
public:
    // To the CometD clients only (no bridge receives it), and nothing while publication is
    // suspended. Takes only the CometD handler's own lock.
    virtual void bridge_publish(const std::string& channel, const std::shared_ptr<const Document>& document,
                                bool to_sender) = 0;
    // A configuration message {"path", "value"}, handled like one from CometD, on the
    // calling thread.
    virtual void bridge_configure(const Value& message) = 0;
    // As bridge_configure, but only if holds() (asked on the calling thread with the device
    // mutex held, right before the message is applied in the same hold) is true: a change
    // that must not land on what another face changed meanwhile. holds may take the
    // bridge's own locks. True when the message was applied.
    virtual bool bridge_configure_if(const Value& message, const std::function<bool()>& holds) = 0;
    // The DNS-SD client of the first interface.
    virtual std::shared_ptr<zeroconf::client> get_zeroconf() = 0;
    // Lives as long as the device.
    virtual const host_information& get_host_information() const = 0;
    // The whole device state, built under the device mutex, to that one bridge on
    // "/ravenna/settings".
    virtual void bridge_publish_all(bridge_interface& bridge) = 0;

protected:
    virtual ~bridge_callback() = default;
};

class bridge_interface_factory {
public:
    using creation_function = std::function<std::shared_ptr<bridge_interface>(bridge_callback&)>;

    bridge_interface_factory() = delete;

    // Stores function under name (replacing an earlier one); always true. Meant for the
    // program's load; the map has no lock.
    static bool register_creation_function(const std::string& name, creation_function function);
    // The bridge made by the function stored under name (compared exactly); null when no
    // function is stored or it made none.
    static std::shared_ptr<bridge_interface> create(const std::string& name, bridge_callback& callback);

private:
    // A function-local static: registrations run from other modules' static
    // initialisers, in no order known here.
    static std::map<std::string, creation_function>& s_creation_functions();
};

// While one exists, the device being released is built again at once in the same process
// (the driver came back): a bridge hands what its peers hold of it (a registry's
// registrations) to the next one instead of withdrawing it. The owner of the start makes it
// around the stop; any thread may ask.
class bridge_rebuild_scope {
public:
    bridge_rebuild_scope();
    ~bridge_rebuild_scope();
    bridge_rebuild_scope(const bridge_rebuild_scope&) = delete;
    bridge_rebuild_scope& operator=(const bridge_rebuild_scope&) = delete;
    static bool active();
};

}  // namespace device
