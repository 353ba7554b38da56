// The ALSA device's session descriptions over the daemon and the simulated driver, fetched
// the way receivers fetch them (HTTP GET and RTSP DESCRIBE on a real socket): every value
// they are made from shows in the very next fetch, whichever path changed it, and once the
// device is set up no fetch (nor a status read of the whole device) costs a driver round trip.

#include <cstdint>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "common/eventually.h"
#include "common/raw_peer.h"
#include "device/adservice.h"
#include "device/fake_client.h"
#include "daemon/daemon_fixture.h"
#include "daemon/driver_sim/driver_endpoint.h"
#include "daemon/driver_sim/driver_model.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

namespace {

using test::daemon_object::le;
using tools::resolver::manager;
using tools::resolver::singleton_item;
using lock_guard = boost::lock_guard<::device::device_mutex_type>;

constexpr const char* host = "127.0.1.48";
constexpr const char* second_host = "127.0.1.49";
constexpr unsigned source_count = 4;

// The session version of the origin line; 0 when there is none.
std::uint64_t origin_version(const std::string& sdp) {
    const std::size_t o = sdp.find("\r\no=");
    if (o == std::string::npos) return 0;
    const std::size_t id = sdp.find(' ', o);
    const std::size_t version = id == std::string::npos ? id : sdp.find(' ', id + 1);
    return version == std::string::npos ? 0 : std::stoull(sdp.substr(version + 1));
}

// Hands requests to the device while it exists, without keeping it.
class weak_route : public httprtsp::request_handler_base {
public:
    explicit weak_route(std::weak_ptr<device::device> d) : device_(std::move(d)) {}
    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request) override {
        if (auto d = device_.lock()) d->handle_request(std::move(connection), std::move(request));
    }

private:
    std::weak_ptr<device::device> device_;
};

class Descriptions : public test::daemon_object::daemon_fixture {
protected:
    Descriptions() : daemon_fixture("descriptions", host) {}

    void start() {
        start_link();
        dev = make_device();
        // As the daemon does once the driver has its settings: sessions start as they are made.
        dev->vdi_start();
        manager::set_item<CIGMP>(new singleton_item<CIGMP>(std::make_shared<CIGMP>(host, "0")), 0);
        dns_sd = std::make_shared<test::fake_client>();
        manager::set_item<device::adservice>(
            new singleton_item<device::adservice>(device::adservice::create(server, dns_sd, false)), 0);
        router->add_handler("/", std::make_shared<weak_route>(dev));
        network = std::dynamic_pointer_cast<test::rv_network>(dev->network());
        ASSERT_TRUE(network);
        {
            lock_guard lock(dev->device_mutex());
            network->gmid = 0x015300FEFF5E0000ull;
        }
        for (unsigned i = 0; i < source_count; ++i) dev->KORVA_create_source("Stage" + std::to_string(i), 0, 8, false);
        lock_guard lock(dev->device_mutex());
        for (const auto& entry : dev->sources()) ids.push_back(entry.first);
        ASSERT_EQ(ids.size(), source_count);
        ASSERT_EQ(dev->sources().at(ids[0])->session_state(), 2);
    }
    void TearDown() override {
        http.reset();
        rtsp.reset();
        // While the loop runs: a stopped server's aborted accept lets its connection go.
        if (extra_server) extra_server->stop();
        if (server) server->stop();
        if (dev) dev->destroy_data();
        dev.reset();
        daemon_fixture::TearDown();
        manager::remove_item<device::adservice>();
        manager::remove_item<CIGMP>();
    }

    std::uint16_t port() const { return server->local_endpoint().port(); }

    std::string http_get(std::uint32_t id) {
        if (!http) http = std::make_unique<test::raw_peer>("127.0.0.1", port(), host);
        const auto reply =
            http->exchange("GET /by-id/" + std::to_string(id) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        EXPECT_EQ(reply.start_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(reply.header("content-type"), "application/sdp");
        return reply.body;
    }
    std::string describe(std::uint32_t id) {
        if (!rtsp) rtsp = std::make_unique<test::raw_peer>("127.0.0.1", port(), host);
        const auto reply = rtsp->exchange("DESCRIBE rtsp://" + std::string(host) + "/by-id/" + std::to_string(id) +
                                          " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n\r\n");
        EXPECT_EQ(reply.start_line, "RTSP/1.0 200 OK");
        return reply.body;
    }
    std::shared_ptr<device::standard_session_source> source(std::uint32_t id) {
        lock_guard lock(dev->device_mutex());
        return dev->sources().at(id);
    }
    // A configuration message for the first source.
    void configure(const std::string& value_json) {
        device::Document message(-1);
        const std::string text = "{\"path\": \"$.sessions.sources[?(@.id==" + std::to_string(ids[0]) +
                                 ")][0]\", \"value\": " + value_json + "}";
        message.Parse(text.c_str());
        ASSERT_FALSE(message.HasParseError()) << text;
        source(ids[0])->configure(message);
    }

    std::shared_ptr<device::ALSA_device> dev;
    std::shared_ptr<test::rv_network> network;
    std::vector<std::uint32_t> ids;
    std::unique_ptr<test::raw_peer> http, rtsp;
    std::shared_ptr<httprtsp::server> extra_server;
    std::shared_ptr<test::fake_client> dns_sd;
    unsigned cseq = 0;
};

TEST_F(Descriptions, FetchesAndStatusReadsCostNoDriverRoundTripOnceSetUp) {
    start();
    // Warm-up: every text made once.
    for (auto id : ids) http_get(id);
    describe(ids[0]);
    std::shared_ptr<const device::Document> state;
    dev->get_filtered_state(state);

    const auto mark = driver->calls().size();
    for (int round = 0; round < 10; ++round)
        for (auto id : ids) {
            EXPECT_NE(http_get(id).find("a=rtpmap:98 L24/48000/8\r\n"), std::string::npos);
            EXPECT_NE(describe(id).find("m=audio"), std::string::npos);
        }
    for (int i = 0; i < 5; ++i) {
        dev->get_filtered_state(state);
        ASSERT_TRUE(state);
    }
    // What SAP and the NMOS manifests ask for: every source's description.
    for (auto id : ids) EXPECT_FALSE(source(id)->get_sdp(0, false).empty());
    EXPECT_EQ(test::daemon_object::daemon_fixture::ids_since(mark), std::vector<std::int32_t>{});
}

TEST_F(Descriptions, EveryChangeShowsInTheNextFetchWithANewVersionAndOnlyThen) {
    start();
    const std::uint32_t id = ids[0];
    struct row {
        const char* what;
        std::function<void()> change;
        std::string line;  // in the description right after the change
    };
    const std::vector<row> rows = {
        {"name", [&] { configure(R"({"name": "Renamed"})"); }, "s=Renamed\r\n"},
        {"TTL", [&] { configure(R"({"streams": [{"ttl": 33}]})"); }, "/33\r\n"},
        {"payload type", [&] { configure(R"({"streams": [{"payload_type": 100}]})"); }, "m=audio 5004 RTP/AVP 100\r\n"},
        {"codec", [&] { configure(R"({"streams": [{"codec": "L16"}]})"); }, "a=rtpmap:100 L16/48000/8\r\n"},
        {"map", [&] { configure(R"({"streams": [{"map": [0, 1, 2, 3]}]})"); }, "a=rtpmap:100 L16/48000/4\r\n"},
        {"destination", [&] { configure(R"({"streams": [{"address": "239.9.9.9:5006"}]})"); },
         "m=audio 5006 RTP/AVP 100\r\n"},
        {"grandmaster",
         [&] {
             lock_guard lock(dev->device_mutex());
             network->gmid = 0x0102030405060708ull;
         },
         "a=ts-refclk:ptp=IEEE1588-2008:08-07-06-05-04-03-02-01:0\r\n"},
        {"PTP domain",
         [&] {
             lock_guard lock(dev->device_mutex());
             network->domain = 5;
             network->clock_domain = "PTPv2 5";
         },
         "a=ts-refclk:ptp=IEEE1588-2008:08-07-06-05-04-03-02-01:5\r\n"},
        {"traceable", [&] { configure(R"({"streams": [{"refclk_ptp_traceable": true}]})"); },
         "a=ts-refclk:ptp=traceable\r\n"},
        {"interface address",
         [&] {
             // The interface's server is another one now (an address change made anew).
             extra_server = std::make_shared<httprtsp::server>(second_host, "0", router, loop, 0);
             manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(extra_server), 0);
         },
         std::string("o=- ") + std::to_string(id) + " "},
        {"the driver's rate request", [&] { ASSERT_EQ(sim->inject(5, le<std::uint32_t>(96000))->err_code, 0); },
         "a=rtpmap:100 L16/96000/4\r\n"},
        {"the device's rate change", [&] { dev->configure_sample_rate(88200); }, "a=rtpmap:100 L16/88200/4\r\n"},
        {"a rate the driver took past the daemon",
         [&] {
             ASSERT_TRUE(driver->handle({VX_ALSA_Msg_SetSampleRate, 0, le<std::uint32_t>(44100)}).has_value());
             daemon->vdc_check_driver_values();  // the device's 2 s tick
         },
         "a=rtpmap:100 L16/44100/4\r\n"},
        {"a DSD mode",
         [&] {
             // The simulator keeps its rate when it takes a mode: give it the DSD rate first.
             ASSERT_TRUE(driver->handle({VX_ALSA_Msg_SetSampleRate, 0, le<std::uint32_t>(352800)}).has_value());
             ASSERT_EQ(sim->inject(5, le<std::uint32_t>(2822400))->err_code, 0);
         },
         "a=rtpmap:101 DSD64_32/352800/4\r\n"},
    };
    std::uint64_t version = origin_version(http_get(id));
    ASSERT_NE(version, 0u);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        r.change();
        const std::string by_http = http_get(id);
        const std::string by_rtsp = describe(id);
        EXPECT_NE(by_http.find(r.line), std::string::npos) << by_http;
        EXPECT_EQ(by_rtsp, by_http);
        const std::uint64_t now = origin_version(by_http);
        EXPECT_GT(now, version);
        version = now;
        // Nothing changed since: the same text, the same version.
        EXPECT_EQ(http_get(id), by_http);
    }
    // The other address is in the origin line.
    EXPECT_NE(http_get(id).find(std::string("IN IP4 ") + second_host + "\r\ns="), std::string::npos);
}

TEST_F(Descriptions, TheTickFollowsADriverThatChangedRateOnItsOwnOnceAndLeavesAnEqualOneAlone) {
    start();
    const std::uint32_t id = ids[1];
    ASSERT_NE(http_get(id).find("/48000/8\r\n"), std::string::npos);
    auto mark = driver->calls().size();
    daemon->vdc_check_driver_values();
    EXPECT_EQ(ids_since(mark), (std::vector<std::int32_t>{VX_ALSA_Msg_GetSampleRate, VX_ALSA_Msg_GetAudioMode}));

    ASSERT_TRUE(driver->handle({VX_ALSA_Msg_SetSampleRate, 0, le<std::uint32_t>(192000)}).has_value());
    // Until the tick the daemon's copy stands (no fetch asks the driver).
    EXPECT_NE(http_get(id).find("/48000/8\r\n"), std::string::npos);
    daemon->vdc_check_driver_values();
    const std::string after = http_get(id);
    EXPECT_NE(after.find("a=rtpmap:98 L24/192000/8\r\n"), std::string::npos) << after;
    // The streams were set up again at the driver's rate.
    bool restarted = false;
    for (const auto& s : driver->streams()) restarted = restarted || s.record.sampling_rate == 192000;
    EXPECT_TRUE(restarted);
    mark = driver->calls().size();
    daemon->vdc_check_driver_values();
    EXPECT_EQ(ids_since(mark), (std::vector<std::int32_t>{VX_ALSA_Msg_GetSampleRate, VX_ALSA_Msg_GetAudioMode}));
    EXPECT_EQ(http_get(id), after);

    // Asked for the rate the driver already took past the daemon: the sessions follow too.
    ASSERT_TRUE(driver->handle({VX_ALSA_Msg_SetSampleRate, 0, le<std::uint32_t>(88200)}).has_value());
    dev->configure_sample_rate(88200);
    EXPECT_NE(http_get(id).find("a=rtpmap:98 L24/88200/8\r\n"), std::string::npos);
    bool followed = false;
    for (const auto& s : driver->streams()) followed = followed || s.record.sampling_rate == 88200;
    EXPECT_TRUE(followed);

    // The started device runs the check by itself every 2 s.
    dev->init_start();
    ASSERT_TRUE(driver->handle({VX_ALSA_Msg_SetSampleRate, 0, le<std::uint32_t>(96000)}).has_value());
    EXPECT_TRUE(test::eventually([&] { return http_get(id).find("a=rtpmap:98 L24/96000/8\r\n") != std::string::npos; }));
}

// A rate change that starts on another thread while the tick has read a driver that moved
// on its own, between its check and its act: whichever of the two acts last, the driver,
// the daemon's copy and every session's stream end at one rate.
TEST_F(Descriptions, ARateChangeMeetingTheTicksFollowingLeavesOneRateEverywhere) {
    start();
    const std::uint32_t id = ids[1];
    ASSERT_TRUE(driver->handle({VX_ALSA_Msg_SetSampleRate, 0, le<std::uint32_t>(192000)}).has_value());
    std::thread change;
    std::promise<void> changed;
    std::future<void> change_done = changed.get_future();
    bool fired = false;
    daemon->driver_check_hook = [&] {
        if (fired) return;
        fired = true;
        change = std::thread([&] {
            daemon->vdc_set_sampling_rate(96000, 0);
            changed.set_value();
        });
        // The change runs to its end here unless the tick's act holds it off; either way
        // the tick goes on after this bounded wait.
        change_done.wait_for(std::chrono::milliseconds(500));
    };
    daemon->vdc_check_driver_values();
    ASSERT_TRUE(fired);
    change.join();
    daemon->driver_check_hook = nullptr;
    EXPECT_EQ(driver->state().sample_rate, 96000u);
    EXPECT_EQ(daemon->vdc_get_sampling_rate(), 96000u);
    for (const auto& s : driver->streams()) EXPECT_EQ(s.record.sampling_rate, 96000u) << s.record.name;
    EXPECT_NE(http_get(id).find("/96000/8\r\n"), std::string::npos) << http_get(id);
}

}  // namespace
