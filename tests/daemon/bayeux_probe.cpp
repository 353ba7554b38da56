// Drives the paired-DAC Bayeux client once against host:port for tests that watch the
// wire: construction (handshake, two subscriptions), the "update" command, a settings
// message, disconnect. Prints one line per step, "<step> <0|1>", then "DONE".
//
// usage: bayeux_probe HOST PORT

#include <cstdio>
#include <memory>

#include "daemon/bayeux_client.h"
#include "device/fields.h"
#include "httprtsp/io_service_helper.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    httprtsp::io_service_helper pool(3);
    int rc = 0;
    try {
        auto c = std::make_shared<ravenna::client>(argv[1], argv[2], std::make_shared<proxy_request_handler>(),
                                                   pool.io_service_, 16000, 1);
        std::printf("handshake %d\n", c->client_id().empty() ? 0 : 1);
        ravenna::json_document doc(0xd200001), value(0xd200002);
        value.Parse(R"({"command":"update"})");
        std::printf("update %d\n", c->publish(device::channels::service_commands_channel, value, doc) ? 1 : 0);
        value.Parse(R"({"path":"$._modules[?(@.id==6)][0]","value":{"attenuation":-150}})");
        std::printf("settings %d\n", c->publish(device::channels::service_settings_channel, value, doc) ? 1 : 0);
        std::printf("disconnect %d\n", c->disconnect(doc) ? 1 : 0);
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        rc = 1;
    }
    std::printf("DONE\n");
    std::fflush(stdout);
    pool.stop();
    pool.io_service_->restart();
    pool.io_service_->poll();
    return rc;
}
