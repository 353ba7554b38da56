// Start-up and shut-down of the whole system.
#include "daemon/ALSA_daemon.h"

// Not built yet: the start-up code fills these.

std::shared_ptr<ALSA_daemon> ALSA_daemon::create() { return std::make_shared<ALSA_daemon>(); }
bool ALSA_daemon::init() { return false; }
void ALSA_daemon::destroy() {}
