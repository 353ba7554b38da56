// Saves the configuration at argv[1] in a loop, the sink safety delay counting up from
// argv[2], until it is killed; one byte on standard output after the first save. The
// saved document carries 100000 bytes of its own so that kills land inside writes.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Ravenna/device/persist_device.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto d = std::make_shared<test::persist_device>(std::make_shared<test::recording_handler>(),
                                                    std::make_shared<test::rv_network>(),
                                                    std::make_shared<boost::asio::io_service>(), argv[1]);
    d->record = false;
    d->extra.assign(100000, 'x');
    long value = std::strtol(argv[2], nullptr, 10);
    for (bool first = true;; first = false) {
        d->configure_text(R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":)" +
                          std::to_string(value++) + "}");
        d->recorder()->take();
        if (!d->save_configuration(argv[1])) return 1;
        if (first && ::write(1, "r", 1) != 1) return 1;
    }
}
