#pragma once
// One daemon per driver. A second daemon on the same driver would say hello and start and
// reset its ALSA side before failing on the busy web port, and the driver would then send
// its own requests (rate changes) to the second daemon's listener, gone with it: the first
// one would never hear of them again. So the process takes an exclusive hold on its driver
// first, before anything reaches the driver or a file: an abstract Unix socket bound under
// the driver's name. The kernel frees it when the process ends, however it ends; abstract
// names are per network namespace, as the netlink driver is, and a stand-in driver
// (TOVREN_DRIVER=usersock:<port id>) has a name of its own, so daemons on different
// drivers (parallel tests) both start.

#include <string>

namespace driver_hold {

// The hold's abstract name (without its leading NUL) for the driver the link would reach
// with the current environment.
std::string name();

// Binds the hold. Its descriptor stays open for the process's life (close-on-exec, above
// descriptor 2, which daemon mode points at /dev/null). -1 with errno EADDRINUSE when
// another process holds it, or -1 with the failing call's errno.
int take(const std::string& name);

}  // namespace driver_hold
