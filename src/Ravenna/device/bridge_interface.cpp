/*
 * Keeps a table of named functions that make bridges, and a process-wide count of device rebuilds
 * under way.
 */
#include "Ravenna/device/bridge_interface.h"

#include <atomic>

namespace device {

namespace {
// A count, not a flag: with overlapping scopes, active() stays true until the last one ends.
std::atomic<int> rebuild_scopes{0};
}  // namespace

bridge_rebuild_scope::bridge_rebuild_scope() { ++rebuild_scopes; }
bridge_rebuild_scope::~bridge_rebuild_scope() { --rebuild_scopes; }
bool bridge_rebuild_scope::active() { return rebuild_scopes.load() > 0; }

std::map<std::string, bridge_interface_factory::creation_function>& bridge_interface_factory::s_creation_functions() {
    static std::map<std::string, creation_function> functions;
    return functions;
}

bool bridge_interface_factory::register_creation_function(const std::string& name, creation_function function) {
    s_creation_functions()[name] = std::move(function);
    return true;
}

std::shared_ptr<bridge_interface> bridge_interface_factory::create(const std::string& name,
                                                                   bridge_callback& callback) {
    auto& functions = s_creation_functions();
    auto it = functions.find(name);
    // Calling an empty std::function would throw, so one stored under the name counts as none.
    if (it == functions.end() || !it->second) return nullptr;
    return it->second(callback);
}

}  // namespace device
