// The device layer's sink behind the real Bayeux handler on a real server at 127.0.0.1,
// the device timer running: sink 1 receives a unicast stream whose driver status reports
// packets from the first tick on. Prints "PORT <n>" once listening; end of input stops.

#include <csignal>
#include <memory>

#include "Ravenna/device/support/sink_test_device.h"
#include "cometd/handler_impl.h"
#include "device/support/cometd_test_server.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

int main() {
    using tools::resolver::manager;
    using tools::resolver::singleton_item;
    std::signal(SIGPIPE, SIG_IGN);
    httprtsp::io_service_helper pool(2);
    // Interface port 0: its address is the unicast destination the sink accepts.
    auto port0 = std::make_shared<httprtsp::server>("127.0.0.1", "0", std::make_shared<httprtsp::request_handler>(),
                                                    pool.io_service_, 0);
    manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(port0), 0);

    auto handler = std::make_shared<cometd::handler_impl>();
    auto device =
        std::make_shared<test::sink_test_device>(handler, std::make_shared<test::rv_network>(), pool.io_service_);
    device->ios = {{"io0", "io0", 8, 8, 1}};
    device->set_nmos(false);
    device->init_data();
    auto sink = device->create_sink(1,
                                    "v=0\r\no=- 5 0 IN IP4 127.0.0.1\r\ns=Loop\r\nt=0 0\r\n"
                                    "m=audio 5004 RTP/AVP 98\r\nc=IN IP4 127.0.0.1\r\n"
                                    "a=rtpmap:98 L24/48000/2\r\na=framecount:48\r\n",
                                    {0, 1});
    {
        boost::lock_guard lock(device->device_mutex());
        if (!sink || sink->session_state() != 2) return 2;
        device->status_script[(unsigned long)sink->stream_handles()[0]] = {{rtp_stream::status_received, 48}};
    }
    device->init_start();
    test::cometd_test_server server(pool, handler, device);
    server.read_input();
    device->destroy_stop();
    server.stop();
    pool.stop();
    device->destroy_data();
    port0->stop();
    manager::remove_item<httprtsp::server>();
    return 0;
}
