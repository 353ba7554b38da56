// The device layer's source on the test device: defaults, validation codes, the stream
// record it hands to the driver, the SSRC rule, start and stop with failing hooks, the
// refusal of destinations that do not read, and its SDP. Servers and memberships are on
// loopback addresses (a membership on lo touches no real interface).

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "device/adservice.h"
#include "device/fake_client.h"
#include "device/value_checks.h"

#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/session_source_base.h"
#include "Ravenna/device/support/sink_test_device.h"
#include "Ravenna/device/support/source_device.h"
#include "common/log_capture.h"
#include "device/fields.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/limits.h"
#include "tools/resolver.h"

namespace {

using device::session_source_base;
using tools::resolver::manager;
using tools::resolver::singleton_item;
using lock_guard = boost::lock_guard<::device::device_mutex_type>;

using test::source_device;

// Record members sit at odd offsets: read them by value, never bind a reference.
template <class T>
T v(T x) {
    return x;
}

TRTP_stream_info record_of(const std::vector<std::uint8_t>& bytes) {
    TRTP_stream_info r;
    std::memcpy(static_cast<void*>(&r), bytes.data(), sizeof r);
    return r;
}

device::Document json(const char* text) {
    device::Document d(-1);
    d.Parse(text);
    return d;
}

// The session version of the text's origin line ("o=- <id> <version> ..."); 0 when none.
std::uint64_t origin_version(const std::string& sdp) {
    const std::size_t o = sdp.find("\r\no=");
    if (o == std::string::npos) return 0;
    const std::size_t id = sdp.find(' ', o);
    const std::size_t version = id == std::string::npos ? id : sdp.find(' ', id + 1);
    return version == std::string::npos ? 0 : std::stoull(sdp.substr(version + 1));
}

std::uint64_t now_ms() {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
}

std::string prefix(std::uint32_t id) { return "$.sessions.sources[?(@.id==" + std::to_string(id) + ")][0]"; }

struct Source : testing::Test {
    // ports: interface ports of the device (servers 127.0.1.20 and 127.0.2.21).
    void make(unsigned ports = 1) {
        runner = std::thread([this] { loop->run(); });
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop), 0);
        const char* addresses[] = {"127.0.1.20", "127.0.2.21"};
        for (unsigned p = 0; p < ports; ++p) {
            servers.push_back(std::make_shared<httprtsp::server>(
                addresses[p], "0", std::make_shared<httprtsp::request_handler>(), loop, p));
            manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(servers.back()), p);
            manager::set_item<CIGMP>(new singleton_item<CIGMP>(std::make_shared<CIGMP>(addresses[p], "0")), p);
        }
        network->gmid = 0x015300FEFF5E0000ull;
        dev = std::make_shared<source_device>(std::make_shared<test::recording_handler>(), network, loop);
        dev->ios = {{"Main", "Main", 64, 8, 1}};
        dev->update_ios(false);
    }
    void TearDown() override {
        dev.reset();  // sources remove their streams while the registry still has the ports
        work.reset();
        loop->stop();
        if (runner.joinable()) runner.join();
        for (auto& s : servers) s->stop();
        manager::remove_item<CIGMP>();
        manager::remove_item<httprtsp::server>();
        manager::remove_item<boost::asio::io_service>();
    }

    std::shared_ptr<session_source_base> started(std::uint32_t id, const std::string& destination) {
        auto s = dev->new_source(id);
        lock_guard lock(dev->device_mutex());
        s->set_address(0, destination);
        s->start();
        return s;
    }

    TRTP_stream_info record(unsigned long handle) { return record_of(dev->streams.at(handle)); }

    // Waits (at most limit) until pred holds, pred run under the device mutex.
    bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            {
                lock_guard lock(dev->device_mutex());
                if (pred()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>();
    std::unique_ptr<boost::asio::io_service::work> work = std::make_unique<boost::asio::io_service::work>(*loop);
    std::thread runner;
    std::vector<std::shared_ptr<httprtsp::server>> servers;
    std::shared_ptr<test::rv_network> network = std::make_shared<test::rv_network>();
    std::shared_ptr<source_device> dev;
};

TEST_F(Source, NewSourceHasTheSenderDefaults) {
    make();
    dev->set_SSRC_counter(0);
    auto s = dev->new_source(3);
    ASSERT_TRUE(s);
    lock_guard lock(dev->device_mutex());
    EXPECT_EQ(s->session_id(), 3u);
    EXPECT_EQ(s->get_codec(), "L24");
    EXPECT_EQ(s->get_ttl(), 15);
    EXPECT_EQ(s->get_payload_type(), 98);
    EXPECT_EQ(s->channel_map(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(s->get_io(), "Main");
    EXPECT_EQ(s->get_frame_size(), 64u);                  // the device's, not the source's field
    EXPECT_EQ(s->ssrc(), 0x00010114u);                     // counter 1, last octets 1.20
    EXPECT_EQ(s->get_address(0), "239.1.1.20");            // the framework's allocation
    EXPECT_EQ(s->session_state(), 0);
    EXPECT_EQ(s->stream_handles(), (std::vector<unsigned long>{0}));
    EXPECT_EQ(s->joined_groups(), (std::vector<std::string>{""}));
}

TEST_F(Source, ValidationCodes) {
    make();
    struct row {
        const char* what;
        void (*change)(session_source_base&, source_device&);
        int state;
    };
    const row rows[] = {
        {"valid", [](session_source_base&, source_device&) {}, 1},
        {"empty destination", [](session_source_base& s, source_device&) { s.set_address(0, ""); }, -105},
        {"same destination text as another source",
         [](session_source_base& s, source_device& d) { s.set_address(0, d.new_source(50)->get_address(0)); }, -104},
        {"same destination, the default port written out",
         [](session_source_base& s, source_device& d) { s.set_address(0, d.new_source(50)->get_address(0) + ":5004"); },
         -104},
        {"same address, other RTP port",
         [](session_source_base& s, source_device& d) { s.set_address(0, d.new_source(51)->get_address(0) + ":5006"); },
         1},
        {"empty map", [](session_source_base& s, source_device&) { s.set_map(json("[]")); }, -102},
        {"map entry equal to the io's inputs", [](session_source_base& s, source_device&) { s.set_map(json("[0,64]")); },
         -100},
        {"negative map entry", [](session_source_base& s, source_device&) { s.set_map(json("[-1]")); }, -100},
        {"io naming no io of the device",
         [](session_source_base& s, source_device&) {
             s.set_io(json("\"Other\""));
             s.set_map(json("[0,200]"));
         },
         1},
        {"input not enabled",
         [](session_source_base&, source_device& d) {
             d.ios = {{"Main", "Main", 64, 8, 0}};
             d.update_ios(false);
         },
         -100},
    };
    std::uint32_t id = 10;
    for (const auto& r : rows) {
        dev->ios = {{"Main", "Main", 64, 8, 1}};
        dev->update_ios(false);
        auto s = dev->new_source(id++);
        lock_guard lock(dev->device_mutex());
        r.change(*s, *dev);
        s->validate();
        EXPECT_EQ(s->session_state(), r.state) << r.what;
        // Leave no destination behind for the next rows.
        for (auto other : {std::uint32_t(50), std::uint32_t(51), s->session_id()}) dev->delete_session_source(other);
    }
}

// "a.b.c.d" and "a.b.c.d:port" are one address to everything that reads a destination: the
// next new source's group, the free-group check of a stored automatic address and the
// duplicate check.
TEST_F(Source, EveryFormOfADestinationTakesItsGroup) {
    make();
    struct row {
        const char* form;  // the taken destination, %s standing for "239.1.1.20"
        const char* other;  // a second source's destination
        int other_state;    // that source's state once validated
    };
    const row rows[] = {
        {"%s", "239.1.1.20", -104},
        {"%s", "239.1.1.20:5004", -104},
        {"%s:5004", "239.1.1.20", -104},
        {"%s:5004", "239.1.1.20:5004", -104},
        {"%s:5006", "239.1.1.20", 1},
        {"%s:5006", "239.1.1.20:5006", -104},
    };
    for (const auto& r : rows) {
        std::string taken = r.form;
        taken.replace(taken.find("%s"), 2, "239.1.1.20");
        SCOPED_TRACE(taken + " against " + r.other);
        auto first = dev->new_source(1);
        {
            lock_guard lock(dev->device_mutex());
            first->set_address(0, taken);
            first->set_address_user_defined(0, true);
        }
        auto second = dev->new_source(2);
        {
            lock_guard lock(dev->device_mutex());
            EXPECT_EQ(second->get_address(0), "239.2.1.20");
            EXPECT_FALSE(second->is_free_multicast_address(0, "239.1.1.20"));
            EXPECT_FALSE(second->is_free_multicast_address(0, "239.1.1.20:5004"));
            EXPECT_TRUE(second->is_free_multicast_address(0, "239.3.1.20:5004"));
            second->set_address(0, r.other);
            second->validate();
            EXPECT_EQ(second->session_state(), r.other_state);
        }
        dev->delete_session_source(2);
        dev->delete_session_source(1);
    }
}

TEST_F(Source, StartHandsTheDriverItsRecord) {
    make();
    dev->set_SSRC_counter(0);
    auto s = started(3, "239.1.1.20");
    lock_guard lock(dev->device_mutex());
    ASSERT_EQ(s->session_state(), 2);
    ASSERT_EQ(dev->streams.size(), 1u);
    const TRTP_stream_info r = record(s->stream_handles()[0]);
    EXPECT_EQ(v(r.struct_version), 402u);
    EXPECT_EQ(v(r.if_port_id), 0u);
    EXPECT_EQ(std::string(r.stream_name), s->session_name());
    EXPECT_EQ(v(r.frame_size), 64u);
    EXPECT_EQ(v(r.max_samples_per_packet), 32u);
    const std::uint8_t mac[6] = {0x01, 0x00, 0x5e, 0x01, 0x01, 0x14};
    EXPECT_EQ(std::memcmp(r.dest_MAC_addr, mac, 6), 0);
    EXPECT_EQ(v(r.src_ip), 0x7F000114u);
    EXPECT_EQ(v(r.rtcp_src_ip), 0x7F000114u);
    EXPECT_EQ(v(r.dest_ip), 0xEF010114u);
    EXPECT_EQ(v(r.ttl), 15);
    EXPECT_EQ(v(r.dscp), 46);
    EXPECT_EQ(v(r.udp_src_port), 5004);
    EXPECT_EQ(v(r.udp_dest_port), 5004);
    EXPECT_EQ(v(r.rtcp_src_port), 0);
    EXPECT_EQ(v(r.payload_type), 98);
    EXPECT_EQ(v(r.SSRC), 0x00010114u);
    EXPECT_EQ(v(r.SSRC_present), 1);
    EXPECT_EQ(v(r.sampling_rate), 48000u);
    EXPECT_STREQ(r.codec, "L24");
    EXPECT_EQ(v(r.word_length), 3);
    EXPECT_EQ(v(r.channels), 8);
    EXPECT_EQ(v(r.is_source), 1);
    EXPECT_EQ(v(r.session_id), 3u);
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(v(r.routing[i]), i);
    EXPECT_EQ(s->joined_groups()[0], "239.1.1.20");
    EXPECT_EQ(s->started_codec(), "L24");
    EXPECT_EQ(tools::resolver::get<CIGMP>(0)->count("239.1.1.20"), 1u);

    // 64 channels in a frame of 64: packets of at most 7 samples.
    s->set_map(json("[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,"
                    "32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63]"));
    s->restart(false);
    ASSERT_EQ(s->session_state(), 2);
    EXPECT_EQ(v(record(s->stream_handles()[0]).max_samples_per_packet), 7u);
    EXPECT_EQ(v(record(s->stream_handles()[0]).channels), 64);

    s->stop();
    EXPECT_EQ(s->session_state(), 1);
    EXPECT_TRUE(dev->streams.empty());
    EXPECT_EQ(s->joined_groups()[0], "");
    EXPECT_EQ(tools::resolver::get<CIGMP>(0)->count("239.1.1.20"), 0u);
}

TEST_F(Source, UnicastPortTextAndRTCP) {
    make();
    struct source_rtcp : source_device {
        using source_device::source_device;
        bool is_RTCP_enabled() override { return true; }
    };
    dev = std::make_shared<source_rtcp>(std::make_shared<test::recording_handler>(), network, loop);
    dev->ios = {{"Main", "Main", 64, 8, 1}};
    dev->update_ios(false);
    // The server's own address: the kernel answers it without ARP... not for 127/8, so a
    // multicast group with a port text stands in for the port arithmetic.
    auto s = started(4, "239.1.1.20:5006");
    lock_guard lock(dev->device_mutex());
    ASSERT_EQ(s->session_state(), 2);
    const TRTP_stream_info r = record(s->stream_handles()[0]);
    EXPECT_EQ(v(r.udp_dest_port), 5006);
    EXPECT_EQ(v(r.rtcp_src_port), 5007);
    EXPECT_EQ(v(r.rtcp_dest_port), 5007);
}

TEST_F(Source, SSRCStaysWithTheSameDescriptionAndChangesWithAnother) {
    make();
    auto s = started(3, "239.1.1.20");
    lock_guard lock(dev->device_mutex());
    const std::uint32_t first = s->ssrc();
    s->restart(false);
    EXPECT_EQ(s->ssrc(), first);
    s->set_address(0, "239.9.1.20");
    s->restart(true);
    ASSERT_EQ(s->session_state(), 2);
    EXPECT_NE(s->ssrc(), first);
    EXPECT_EQ(v(record(s->stream_handles()[0]).SSRC), s->ssrc());
    const std::uint32_t second = s->ssrc();
    s->restart(true);
    EXPECT_EQ(s->ssrc(), second);
}

// A destination is held by a source that sends to it: one refused for it (-104) is checked
// again whenever another source changes, moves or goes, a switched-off source holds
// nothing, and switching one on onto a held
// destination is refused with nothing changed.
TEST_F(Source, ADestinationIsHeldByTheSourceThatSendsToIt) {
    make();
    auto conf = [&](std::uint32_t id, const std::string& value) {
        auto d = json(("{\"path\":\"" + prefix(id) + "\",\"value\":" + value + "}").c_str());
        dev->configure(d);
    };
    auto to = [](const char* address) { return std::string(R"({"streams":[{"address":")") + address + "\"}]}"; };
    auto code = [&](const std::shared_ptr<session_source_base>& s) {
        lock_guard lock(dev->device_mutex());
        return s->session_state();
    };
    auto a = started(1, "239.1.1.30");
    auto b = started(2, "239.1.1.31");
    ASSERT_EQ(code(a), 2);
    ASSERT_EQ(code(b), 2);

    conf(2, to("239.1.1.30"));
    EXPECT_EQ(code(b), -104);
    EXPECT_EQ(code(a), 2);
    conf(1, R"({"streams":[{"ttl":15}]})");
    EXPECT_EQ(code(b), -104) << "a change that moves nothing frees nothing";
    EXPECT_EQ(code(a), 2);

    conf(1, to("239.1.1.32"));
    EXPECT_EQ(code(a), 2);
    EXPECT_EQ(code(b), 2) << "the source that held its destination moved away";
    conf(1, to("239.1.1.30"));
    EXPECT_EQ(code(a), -104);
    conf(2, "null");
    EXPECT_EQ(code(a), 2) << "the source that held its destination went";

    // A switched-off source holds nothing; it is not switched on onto a held destination.
    auto c = started(3, "239.1.1.40");
    conf(3, R"({"enabled":false})");
    EXPECT_EQ(c->stream_handles()[0], 0u);
    conf(1, to("239.1.1.40"));
    EXPECT_EQ(code(a), 2);
    const int adds = dev->adds;
    EXPECT_THROW(conf(3, R"({"enabled":true})"), device::refused);
    EXPECT_THROW(conf(3, R"({"enabled":true,"streams":[{"address":"239.1.1.40:5004"}]})"), device::refused);
    {
        lock_guard lock(dev->device_mutex());
        EXPECT_FALSE(c->enabled());
        EXPECT_EQ(c->get_address(0), "239.1.1.40");
        EXPECT_EQ(a->session_state(), 2);
    }
    EXPECT_EQ(dev->adds, adds);
    // Switched off, it claims nothing: the same code whoever sends there, before every
    // session is started again and after.
    EXPECT_EQ(code(c), 1);
    dev->stop_sources_and_sinks(false);
    dev->start_sources_and_sinks();
    EXPECT_EQ(code(c), 1);
    EXPECT_EQ(code(a), 2);

    // Who holds a destination stays so when every session is stopped and started again.
    auto d = started(4, "239.1.1.50");
    conf(1, to("239.1.1.50"));
    ASSERT_EQ(code(a), -104);
    for (int round = 0; round < 2; ++round) {
        dev->stop_sources_and_sinks(false);
        dev->start_sources_and_sinks();
        EXPECT_EQ(code(d), 2);
        EXPECT_EQ(code(a), -104);
    }
}

TEST_F(Source, AWriteThatLeavesTheStreamAsItIsTouchesNoStream) {
    make();
    auto conf = [&](const std::string& value) {
        auto d = json(("{\"path\":\"" + prefix(1) + "\",\"value\":" + value + "}").c_str());
        dev->configure(d);
    };
    auto a = started(1, "239.1.1.60");
    auto b = started(2, "239.1.1.61");
    {
        lock_guard lock(dev->device_mutex());
        ASSERT_EQ(a->session_state(), 2);
        ASSERT_EQ(b->session_state(), 2);
    }
    const std::string stream_object = [&] {
        device::Document state(-1);
        state.SetObject();
        {
            lock_guard lock(dev->device_mutex());
            a->store_state(state, state.GetAllocator(), false);
        }
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        state["streams"][0].Accept(writer);
        return std::string(out.GetString());
    }();
    struct write {
        const char* what;
        std::string value;
        bool new_stream;
    };
    const std::vector<write> writes = {
        {"its destination", R"({"streams":[{"address":"239.1.1.60"}]})", false},
        {"its destination with the default port", R"({"streams":[{"address":"239.1.1.60:5004"}]})", false},
        {"its destination chosen by the user", R"({"streams":[{"address_user_defined":true}]})", false},
        {"its map", R"({"streams":[{"map":[0,1,2,3,4,5,6,7]}]})", false},
        {"its codec", R"({"streams":[{"codec":"L24"}]})", false},
        {"its TTL", R"({"streams":[{"ttl":15}]})", false},
        {"its payload type", R"({"streams":[{"payload_type":98}]})", false},
        {"a frame size (the device's is used)", R"({"streams":[{"frameSize":48}]})", false},
        {"enabled", R"({"enabled":true})", false},
        {"the whole stream object it shows", "{\"streams\":[" + stream_object + "]}", false},
        {"its reference clock (the description only)", R"({"streams":[{"refclk_ptp_traceable":true}]})", false},
        {"another TTL", R"({"streams":[{"ttl":16}]})", true},
        {"another destination", R"({"streams":[{"address":"239.1.1.62"}]})", true},
        {"another map", R"({"streams":[{"map":[0,1]}]})", true},
        {"another payload type", R"({"streams":[{"payload_type":97}]})", true},
    };
    for (const write& w : writes) {
        const int adds = dev->adds, removes = dev->removes;
        unsigned long handle = 0, other = 0;
        std::string sdp_before;
        {
            lock_guard lock(dev->device_mutex());
            handle = a->stream_handles()[0];
            other = b->stream_handles()[0];
            sdp_before = a->get_sdp(0, false);
        }
        conf(w.value);
        lock_guard lock(dev->device_mutex());
        EXPECT_EQ(a->session_state(), 2) << w.what;
        EXPECT_EQ(b->stream_handles()[0], other) << w.what << ": another source's stream is not touched";
        if (w.new_stream) {
            EXPECT_NE(a->stream_handles()[0], handle) << w.what;
            EXPECT_EQ(dev->adds, adds + 1) << w.what;
            EXPECT_EQ(dev->removes, removes + 1) << w.what;
        } else {
            EXPECT_EQ(a->stream_handles()[0], handle) << w.what;
            EXPECT_EQ(dev->adds, adds) << w.what;
            EXPECT_EQ(dev->removes, removes) << w.what;
        }
        if (std::string(w.what).find("reference clock") != std::string::npos)
            EXPECT_NE(a->get_sdp(0, false), sdp_before) << "the changed description is given";
    }
}

TEST_F(Source, DisabledSourceValidatesAndPublishesButNeverStreams) {
    make();
    auto s = dev->new_source(3);
    dev->recorder()->take();
    lock_guard lock(dev->device_mutex());
    s->enabled(false);
    s->start();
    EXPECT_EQ(s->session_state(), 1);
    EXPECT_EQ(s->stream_handles()[0], 0u);
    EXPECT_EQ(dev->adds, 0);
    const auto published = dev->recorder()->take();
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back().channel, "/ravenna/settings");
    EXPECT_NE(published.back().text.find("\"path\":\"" + prefix(3) + "\""), std::string::npos) << published.back().text;
    EXPECT_NE(published.back().text.find("\"code\":1"), std::string::npos) << published.back().text;
    // Without media: the source does not stream.
    EXPECT_EQ(s->get_sdp(0, false).find("m=audio"), std::string::npos);
    EXPECT_NE(s->get_sdp(0, true).find("m=audio"), std::string::npos);
}

TEST_F(Source, ADestinationThatDoesNotReadEndsTheStartInAStateNotAnException) {
    make();
    for (const char* bad : {"239.1.1.20:x", "239.1.1.20:70000", "239.1.1.", "name.local"}) {
        auto s = dev->new_source(3);
        test::syslog_capture log;
        lock_guard lock(dev->device_mutex());
        s->set_address(0, bad);  // not through configuration, which refuses it
        EXPECT_NO_THROW(s->start()) << bad;
        EXPECT_EQ(s->session_state(), -99) << bad;
        EXPECT_EQ(s->stream_handles()[0], 0u) << bad;
        EXPECT_NE(log.text().find("start failed"), std::string::npos) << bad;
        EXPECT_THROW(s->get_sdp(0, false), std::invalid_argument) << bad;
        dev->delete_session_source(3);
    }
    EXPECT_TRUE(dev->streams.empty());
}

TEST_F(Source, ConfigurationRefusesDestinationsThatDoNotRead) {
    make();
    auto s = dev->new_source(3);
    struct row {
        const char* value;
        bool taken;
    };
    const row rows[] = {
        {"239.1.2.3:5006", true},
        {"239.1.2.4\r\na=recvonly", false},
        {"239.1.2.4:5004\r\n", false},
        {"239.1.2.4:0", false},
        {"239.1.2.4:65536", false},
        {"239.1.2.4:x", false},
        {"239.1.2", false},
        {"239.1.2.5", true},
        {"", true},
    };
    std::string current;
    {
        lock_guard lock(dev->device_mutex());
        current = s->get_address(0);
    }
    for (const auto& r : rows) {
        device::Document message(-1);
        message.SetObject();
        rapidjson::ValueRef m(message);
        m.AddMemberRef(device::fields::path, prefix(3) + ".streams[0]", message.GetAllocator());
        rapidjson::ValueRef{m}(device::fields::value, message.GetAllocator())("address", message.GetAllocator())
            .get()
            .SetString(r.value, message.GetAllocator());
        // A destination that does not read is refused to the sender, nothing changed.
        if (r.taken)
            s->configure(message);
        else
            EXPECT_THROW(s->configure(message), device::refused) << r.value;
        lock_guard lock(dev->device_mutex());
        if (r.taken) current = r.value;
        EXPECT_EQ(s->get_address(0), current) << r.value;
        const std::string sdp = s->get_sdp(0, true);
        for (std::size_t i = 0; i < sdp.size(); ++i) {
            if (sdp[i] == '\n') {
                ASSERT_TRUE(i > 0 && sdp[i - 1] == '\r') << r.value;
            }
        }
    }
}

TEST_F(Source, RefusedAddRemovesEverythingAndRefusedRemoveIsRetried) {
    make();
    dev->refuse_add_at = 1;
    auto s = started(3, "239.1.1.20");
    lock_guard lock(dev->device_mutex());
    EXPECT_EQ(s->session_state(), -99);
    EXPECT_EQ(s->stream_handles()[0], 0u);
    EXPECT_EQ(s->joined_groups()[0], "");
    EXPECT_EQ(tools::resolver::get<CIGMP>(0)->count("239.1.1.20"), 0u);

    s->start();  // the second add is taken
    ASSERT_EQ(s->session_state(), 2);
    const unsigned long handle = s->stream_handles()[0];
    dev->refuse_remove_at = dev->removes + 1;
    s->stop();
    EXPECT_EQ(s->stream_handles()[0], handle);  // kept: the driver still has it
    EXPECT_EQ(dev->streams.count(handle), 1u);
    s->stop();
    EXPECT_EQ(s->stream_handles()[0], 0u);
    EXPECT_TRUE(dev->streams.empty());
}

// A stream the driver did not set up is set up again by the device's tick once the driver
// answers, on a back-off whose delay grows while the driver refuses; and a stream the driver
// made for no session is removed by the tick, those of sessions kept.
TEST_F(Source, AFailedStreamIsSetUpAgainOnTheTickAndAStrayOneRemoved) {
    make();
    dev->refuse_adds = true;
    auto s = started(3, "239.1.1.20");
    auto tick_until = [&](const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            dev->timer_callback();
            {
                lock_guard lock(dev->device_mutex());
                if (pred()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    {
        lock_guard lock(dev->device_mutex());
        ASSERT_EQ(s->session_state(), -99);
        EXPECT_EQ(s->stream_setup_retry().next_delay(), 2 * tools::limits::stream_setup_retry_first);
    }
    // Refused again on the tick: the next delay doubles.
    ASSERT_TRUE(tick_until([&] { return dev->adds >= 2; }));
    {
        lock_guard lock(dev->device_mutex());
        EXPECT_EQ(s->session_state(), -99);
        EXPECT_EQ(s->stream_setup_retry().next_delay(), 4 * tools::limits::stream_setup_retry_first);
    }
    // A driver that does not answer is not asked, even when a retry is due.
    dev->answers = false;
    dev->refuse_adds = false;
    {
        lock_guard lock(dev->device_mutex());
        s->stop();
        dev->refuse_adds = true;
        s->start();  // a change's restart, refused: the first delay again
        ASSERT_EQ(s->session_state(), -99);
        dev->refuse_adds = false;
    }
    std::this_thread::sleep_for(tools::limits::stream_setup_retry_first + std::chrono::milliseconds(200));
    const int before_answering = dev->adds;
    for (int i = 0; i < 3; ++i) dev->timer_callback();
    EXPECT_EQ(dev->adds, before_answering) << "asked while the driver does not answer";
    dev->answers = true;
    ASSERT_TRUE(tick_until([&] { return s->session_state() == 2; }));
    unsigned long own = 0;
    {
        lock_guard lock(dev->device_mutex());
        own = s->stream_handles()[0];
        EXPECT_EQ(dev->streams.count(own), 1u);
    }

    // A stream the driver made late, and one the source holds, both reported unclaimed.
    CRTP_stream_info record;
    unsigned long stray = 0;
    {
        lock_guard lock(dev->device_mutex());
        ASSERT_TRUE(dev->add_RTPStream(record, stray));
        dev->unclaimed = {stray, own};
    }
    dev->timer_callback();
    lock_guard lock(dev->device_mutex());
    EXPECT_EQ(dev->streams.count(stray), 0u);
    EXPECT_EQ(dev->streams.count(own), 1u);
    EXPECT_EQ(s->session_state(), 2);
}

TEST_F(Source, NamesAndCodecs) {
    make();
    auto s = started(3, "239.1.1.20");
    lock_guard lock(dev->device_mutex());
    s->set_name("Stage");
    EXPECT_EQ(dev->renames, (std::vector<std::string>{"Stage"}));
    s->set_name("Stage");  // unchanged: no rename
    s->set_name("Stage\r\na=x");
    EXPECT_EQ(s->session_name(), "Stage");
    EXPECT_EQ(dev->renames.size(), 1u);

    for (const char* dsd : {"DSD64", "DSD64_32", "DSD128", "DSD128_32", "DSD256"}) EXPECT_FALSE(s->set_codec(dsd)) << dsd;
    EXPECT_FALSE(s->set_codec("L16\r\n"));
    EXPECT_EQ(s->get_codec(), "L24");
    EXPECT_TRUE(s->set_codec("L16"));
    EXPECT_STREQ(record(s->stream_handles()[0]).codec, "L24");  // takes effect at the next start
    s->restart(true);
    EXPECT_STREQ(record(s->stream_handles()[0]).codec, "L16");
    EXPECT_EQ(s->started_codec(), "L16");
}

TEST_F(Source, IoChangeStopsASourceWhoseMapNoLongerFits) {
    make();
    auto s = started(3, "239.1.1.20");
    lock_guard lock(dev->device_mutex());
    ASSERT_EQ(s->session_state(), 2);
    dev->ios = {{"Main", "Main", 4, 8, 1}};
    dev->update_ios(false);
    dev->recorder()->take();
    s->io_changed(true);
    EXPECT_EQ(s->session_state(), -100);
    EXPECT_TRUE(dev->streams.empty());
    EXPECT_FALSE(dev->recorder()->take().empty());
    dev->ios = {{"Main", "Main", 8, 8, 1}};
    dev->update_ios(false);
    s->io_changed(true);
    EXPECT_EQ(s->session_state(), 2);
}

TEST_F(Source, SdpOfTheSource) {
    make();
    network->clock_domain = "PTPv2 0";
    auto s = started(3, "239.1.1.20");
    lock_guard lock(dev->device_mutex());
    s->set_name("Stage");
    const std::uint64_t before = now_ms();
    const std::string text = s->get_sdp(0, false);
    const std::uint64_t version = origin_version(text);
    const std::string head = "v=0\r\no=- 3 " + std::to_string(version) +
                             " IN IP4 127.0.1.20\r\ns=Stage\r\nc=IN IP4 239.1.1.20/15\r\nt=0 0\r\n";
    for (const std::string& line :
         {head, std::string("a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-FF-FE-00-53-01:0\r\n"),
          std::string("m=audio 5004 RTP/AVP 98\r\n"), std::string("a=source-filter: incl IN IP4 239.1.1.20 127.0.1.20\r\n"),
          std::string("a=framecount:32-64\r\n"), std::string("a=ptime:0.666666667\r\n"),
          std::string("a=recvonly\r\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The version is the time of the description, in milliseconds; unchanged, it stays.
    EXPECT_GE(version, before);
    EXPECT_EQ(s->get_sdp(0, false), text);
    EXPECT_EQ(s->get_sdp(1, false), "");
    // The device's "ttl" member overrides every source's TTL: a new description, a larger version.
    dev->set_state_ttl(32);
    const std::string ttl32 = s->get_sdp(0, false);
    EXPECT_NE(ttl32.find("c=IN IP4 239.1.1.20/32\r\n"), std::string::npos);
    EXPECT_GT(origin_version(ttl32), version);
    // A stopped source is described without media unless forced.
    s->stop();
    const std::string stopped = s->get_sdp(0, false);
    EXPECT_EQ(stopped.find("m="), std::string::npos);
    EXPECT_GT(origin_version(stopped), origin_version(ttl32));
    EXPECT_NE(s->get_sdp(0, true).find("m=audio"), std::string::npos);
}

// A restarted daemon describes its source again from scratch: the version must not fall
// below one a receiver already holds, or the receiver would keep the old description.
TEST_F(Source, TheSessionVersionNeverGoesBackAcrossARestart) {
    make();
    std::uint64_t last = 0;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto s = started(3, "239.1.1.20");
        lock_guard lock(dev->device_mutex());
        // Changes in a burst (faster than the clock's step) before the "restart".
        for (const char* name : {"a", "b", "c", "d"}) {
            s->set_name(name);
            const std::uint64_t version = origin_version(s->get_sdp(0, false));
            EXPECT_GT(version, last);
            last = version;
        }
        s->set_name("same");
        const std::uint64_t kept = origin_version(s->get_sdp(0, false));
        EXPECT_GT(kept, last);
        last = kept;
        dev->delete_session_source(3);
    }
}

TEST_F(Source, TwoPortsBothStreamOrNeither) {
    make(2);
    auto s = dev->new_source(3);
    lock_guard lock(dev->device_mutex());
    try {
        s->set_output_ports(device::output_ports_both);
    } catch (const std::exception&) {
        // No DNS-SD here: registering the name fails after the ports are set.
    }
    ASSERT_EQ(s->output_ports(), device::output_ports_both);
    s->set_address(1, "");
    s->start();
    EXPECT_EQ(s->session_state(), -105);
    s->set_address(1, "239.1.2.21");
    s->start();
    ASSERT_EQ(s->session_state(), 2);
    ASSERT_EQ(dev->streams.size(), 2u);
    EXPECT_EQ(v(record(s->stream_handles()[0]).if_port_id), 0u);
    EXPECT_EQ(v(record(s->stream_handles()[1]).if_port_id), 1u);
    EXPECT_EQ(v(record(s->stream_handles()[1]).src_ip), 0x7F000215u);
    EXPECT_EQ(s->joined_groups(), (std::vector<std::string>{s->get_address(0), "239.1.2.21"}));
    const std::string text0 = s->get_sdp(0, false), text1 = s->get_sdp(1, false);
    EXPECT_NE(text0.find("a=group:DUP "), std::string::npos) << text0;
    EXPECT_NE(text0.find("o=- 3 " + std::to_string(origin_version(text0)) + " IN IP4 127.0.1.20"), std::string::npos);
    EXPECT_NE(text1.find("o=- 3 " + std::to_string(origin_version(text1)) + " IN IP4 127.0.2.21"), std::string::npos);
    EXPECT_NE(text1.find("a=source-filter: incl IN IP4 239.1.2.21 127.0.2.21"), std::string::npos) << text1;

    // The second port refused: neither port streams.
    dev->refuse_add_at = dev->adds + 2;
    s->restart(false);
    EXPECT_EQ(s->session_state(), -99);
    EXPECT_TRUE(dev->streams.empty());
    EXPECT_EQ(s->joined_groups(), (std::vector<std::string>{"", ""}));
}

// The SDP every receiver reads, read by our own sink on a second device of the same
// network: accepted and set up (state 2) for each frame size the source can describe.
TEST_F(Source, OurSinkAcceptsOurSourcesSdp) {
    make();
    auto rx_network = std::make_shared<test::rv_network>();
    rx_network->gmid = network->gmid;
    auto rx = std::make_shared<test::sink_test_device>(std::make_shared<test::recording_handler>(), rx_network, loop);
    rx->ios = {{"io0", "io0", 8, 8, 1}};
    rx->set_nmos(false);
    rx->init_data();
    std::uint32_t sink_id = 100;
    for (unsigned frame : {48u, 64u, 256u}) {
        dev->frame_size = frame;
        rx->frame_size = frame;
        auto s = started(3, "239.1.1.20");
        std::string sdp;
        {
            lock_guard lock(dev->device_mutex());
            ASSERT_EQ(s->session_state(), 2) << frame;
            sdp = s->get_sdp(0, false);
        }
        auto sink = rx->create_sink(sink_id++, sdp, {0, 1, 2, 3, 4, 5, 6, 7});
        ASSERT_TRUE(sink) << frame;
        {
            lock_guard lock(rx->device_mutex());
            EXPECT_EQ(sink->session_state(), 2) << "frame " << frame << "\n" << sdp;
            rx->delete_session_sink(sink->session_id());  // its outputs are free for the next one
        }
        lock_guard lock(dev->device_mutex());
        dev->delete_session_source(3);
    }
    rx->destroy_stop();
    rx->destroy_data();
}

// A loopback address is never in the ARP table: its lookup sends the echo request and
// reads the table for about a second, on the event loop. The start must not wait for it.
TEST_F(Source, AnUnresolvedUnicastDestinationIsLookedUpWithoutTheDeviceMutex) {
    make();
    test::syslog_capture log;
    auto s = started(3, "127.0.3.7");
    {
        lock_guard lock(dev->device_mutex());
        EXPECT_EQ(s->session_state(), 1);  // validated, no stream yet
        EXPECT_EQ(dev->adds, 0);
    }
    ASSERT_TRUE(wait_for([&] { return s->session_state() == -99; }));
    lock_guard lock(dev->device_mutex());
    EXPECT_EQ(dev->adds, 0);
    EXPECT_EQ(s->stream_handles()[0], 0u);
    EXPECT_NE(log.text().find("unable to retrieve destination MAC address for IP = 127.0.3.7"), std::string::npos)
        << log.text();
}

// The answer of a lookup begun before a restart is for nobody: it neither starts the
// source again nor takes the place of the new destination's lookup.
TEST_F(Source, TheAnswerOfALookupFromBeforeARestartChangesNothing) {
    make();
    test::syslog_capture log;
    auto s = started(3, "127.0.3.7");
    {
        lock_guard lock(dev->device_mutex());
        s->set_address(0, "239.1.1.20");
        s->start();
        EXPECT_EQ(s->session_state(), 2);
        s->set_address(0, "127.0.3.8");
        s->start();
        EXPECT_EQ(s->session_state(), 1);
    }
    ASSERT_TRUE(wait_for([&] { return s->session_state() == -99; }));
    lock_guard lock(dev->device_mutex());
    EXPECT_EQ(dev->adds, 1);  // the multicast stream only
    EXPECT_TRUE(dev->streams.empty());
    const std::string text = log.text();
    const std::string asked = "looking up the MAC address of 127.0.3.8";
    EXPECT_EQ(text.find(asked), text.rfind(asked)) << text;  // asked once
    EXPECT_EQ(text.find("IP = 127.0.3.7"), std::string::npos) << text;
}

// A sink whose last holder lets go after its device: the device ended it while it was
// whole (stream removed, group left, its state published); its destructor then touches
// nothing of the gone device (the sanitizer sees any such touch) and publishes nothing.
TEST_F(Source, ASinkOutlivingItsDeviceTouchesNothingOfIt) {
    make();
    auto rx_handler = std::make_shared<test::recording_handler>();
    auto rx_network = std::make_shared<test::rv_network>();
    rx_network->gmid = network->gmid;
    auto rx = std::make_shared<test::sink_test_device>(rx_handler, rx_network, loop);
    rx->ios = {{"io0", "io0", 8, 8, 1}};
    rx->set_nmos(false);
    rx->init_data();
    auto source = started(3, "239.1.1.20");
    std::string sdp;
    {
        lock_guard lock(dev->device_mutex());
        ASSERT_EQ(source->session_state(), 2);
        sdp = source->get_sdp(0, false);
    }
    auto sink = rx->create_sink(100, sdp, {0, 1, 2, 3, 4, 5, 6, 7});
    ASSERT_TRUE(sink);
    {
        lock_guard lock(rx->device_mutex());
        ASSERT_EQ(sink->session_state(), 2);
    }
    const auto igmp = tools::resolver::get<CIGMP>(0);
    EXPECT_EQ(igmp->count("239.1.1.20"), 2u);  // the source's and the sink's

    rx_handler->take();
    rx.reset();  // the sink stays held here
    EXPECT_EQ(igmp->count("239.1.1.20"), 1u);
    EXPECT_FALSE(rx_handler->take().empty());  // its stop, published while the device was whole
    sink.reset();
    EXPECT_TRUE(rx_handler->take().empty());
}

TEST_F(Source, DestructorRemovesTheStreams) {
    make();
    auto s = started(3, "239.1.1.20");
    ASSERT_EQ(dev->streams.size(), 1u);
    {
        lock_guard lock(dev->device_mutex());
        dev->delete_session_source(3);
    }
    s.reset();
    EXPECT_TRUE(dev->streams.empty());
    EXPECT_EQ(tools::resolver::get<CIGMP>(0)->count("239.1.1.20"), 0u);
}

// A configure (or another call on the device, such as its tick) on a thread of its own
// whose first stream request the driver holds until release(): a set-up waiting for the
// driver under the device mutex. release() (or the end of the scope) lets the driver answer
// and waits for the call; clear the device's add_hook before the device goes.
class stalled_configure {
public:
    stalled_configure(test::rv_device& device, const std::string& message)
        : stalled_configure(device, [&device, message] {
              device::Document m(-1);
              m.Parse(message.c_str());
              device.configure(m);
          }) {}
    stalled_configure(test::rv_device& device, std::function<void()> call) : device_(device) {
        device_.add_hook = [this] {
            if (!armed_.exchange(false)) return;
            reached_.set_value();
            released_.wait();
        };
        thread_ = std::thread([this, call = std::move(call)] {
            try {
                call();
                error_.clear();
            } catch (const std::exception& e) {
                error_ = e.what();
            }
        });
    }
    stalled_configure(const stalled_configure&) = delete;
    stalled_configure& operator=(const stalled_configure&) = delete;
    ~stalled_configure() { release(); }

    // The driver was asked within bound, and the set-up holds the device mutex meanwhile.
    ::testing::AssertionResult holds_the_driver(std::chrono::seconds bound) {
        if (reached_future_.wait_for(bound) != std::future_status::ready)
            return ::testing::AssertionFailure() << "the set-up never asked the driver";
        boost::unique_lock<device::device_mutex_type> probe(device_.device_mutex(), boost::try_to_lock);
        if (probe.owns_lock())
            return ::testing::AssertionFailure() << "the set-up does not hold the device mutex while the driver answers";
        return ::testing::AssertionSuccess();
    }
    void release() {
        if (!released_flag_) release_.set_value();
        released_flag_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Empty once the configure answered without an error (read after release).
    const std::string& error() const { return error_; }

private:
    test::rv_device& device_;
    std::promise<void> reached_, release_;
    std::future<void> reached_future_ = reached_.get_future();
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<bool> armed_{true};
    bool released_flag_ = false;
    std::string error_ = "not answered";
    std::thread thread_;
};

// A set-up waits for the driver under the device mutex (a stalled driver: up to the link's
// time-out per request). Meanwhile the status read and the SDP GETs answer at once, with
// the device as it was before the change (never a half-made stream); once the change is
// answered they show it.
TEST_F(Source, ReadsAnswerWhileASetUpWaitsForTheDriverAndShowTheChangeAfterIt) {
    struct row {
        const char* what;
        std::string message;
        const char* new_name;     // a source the change makes, else null
        const char* address_now;  // the destination it sends to once answered
    };
    const row rows[] = {
        {"a new source",
         R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":{"name":"New","io":"Main","map":[0,1],"address":"239.1.1.31"}})",
         "New", "239.1.1.31"},
        {"a changed destination", R"({"path":")" + prefix(3) + R"(.streams[0]","value":{"address":"239.1.1.32"}})",
         nullptr, "239.1.1.32"},
    };
    constexpr auto hang = std::chrono::seconds(10);  // a read held by the set-up never answers
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        make();
        // A source's name is registered with DNS-SD (a fake client) when it is made.
        manager::set_item<device::adservice>(new singleton_item<device::adservice>(device::adservice::create(
                                                 servers[0], std::make_shared<test::fake_client>(), false)),
                                             0);
        started(3, "239.1.1.30");
        auto status_text = [this] {
            std::shared_ptr<const device::Document> state;
            dev->read_state(state);
            return state ? rapidjson::ConstValueRef(*state).ToString() : std::string();
        };
        const std::string status_before = status_text();
        const auto sdp_before = dev->http_sdp("/by-id/3", 0);
        ASSERT_EQ(sdp_before.what, device::standard_device::sdp_answer::kind::ok);
        ASSERT_NE(sdp_before.sdp.find("c=IN IP4 239.1.1.30/"), std::string::npos);

        stalled_configure stall(*dev, r.message);
        ASSERT_TRUE(stall.holds_the_driver(hang));

        auto status = std::async(std::launch::async, status_text);
        auto own = std::async(std::launch::async, [this] { return dev->http_sdp("/by-id/3", 0); });
        auto made = std::async(std::launch::async, [this, &r] {
            return dev->http_sdp(std::string("/by-name/") + (r.new_name ? r.new_name : "none"), 0);
        });
        const bool status_ready = status.wait_for(hang) == std::future_status::ready;
        const bool own_ready = own.wait_for(hang) == std::future_status::ready;
        const bool made_ready = made.wait_for(hang) == std::future_status::ready;
        // A read held by the set-up ends with it: released before a failed assertion leaves,
        // or the futures' destructors would wait for the driver for ever.
        if (!(status_ready && own_ready && made_ready)) stall.release();
        ASSERT_TRUE(status_ready) << "a status read waited for the driver";
        ASSERT_TRUE(own_ready) << "an SDP GET waited for the driver";
        ASSERT_TRUE(made_ready) << "an SDP GET waited for the driver";
        // The device before the change, as a whole: the same status, the same description
        // (its version too), no trace of a source being made.
        EXPECT_EQ(status.get(), status_before);
        const auto during = own.get();
        EXPECT_EQ(during.what, device::standard_device::sdp_answer::kind::ok);
        EXPECT_EQ(during.sdp, sdp_before.sdp);
        EXPECT_EQ(made.get().what, device::standard_device::sdp_answer::kind::no_source);

        stall.release();
        EXPECT_EQ(stall.error(), "");
        // Answered: every read shows the change.
        const std::string status_after = status_text();
        EXPECT_NE(status_after, status_before);
        EXPECT_NE(status_after.find(r.address_now), std::string::npos) << status_after;
        const auto sdp_after = dev->http_sdp(r.new_name ? std::string("/by-name/") + r.new_name : "/by-id/3", 0);
        EXPECT_EQ(sdp_after.what, device::standard_device::sdp_answer::kind::ok);
        EXPECT_NE(sdp_after.sdp.find(std::string("c=IN IP4 ") + r.address_now + "/"), std::string::npos)
            << sdp_after.sdp;
        EXPECT_NE(sdp_after.sdp.find("m=audio"), std::string::npos);
        if (r.new_name) {
            EXPECT_NE(status_after.find(std::string("\"name\":\"") + r.new_name + "\""), std::string::npos);
            EXPECT_EQ(dev->http_sdp("/by-id/3", 0).sdp, sdp_before.sdp);  // the other source untouched
        }
        dev->add_hook = nullptr;
        stall.release();
        TearDown();
        manager::remove_item<device::adservice>();
        loop = std::make_shared<boost::asio::io_service>();
        work = std::make_unique<boost::asio::io_service::work>(*loop);
        servers.clear();
        network = std::make_shared<test::rv_network>();
    }
}

// The device's tick sets a failed stream up again under the device mutex: meanwhile the
// reads answer at once with the device as it was (the source not streaming), and show it
// streaming once the driver answered.
TEST_F(Source, ReadsAnswerWhileTheTickSetsAFailedStreamUpAgain) {
    make();
    dev->refuse_adds = true;
    auto s = started(3, "239.1.1.50");
    {
        lock_guard lock(dev->device_mutex());
        ASSERT_EQ(s->session_state(), -99);
    }
    dev->refuse_adds = false;
    auto status_text = [this] {
        std::shared_ptr<const device::Document> state;
        dev->read_state(state);
        return state ? rapidjson::ConstValueRef(*state).ToString() : std::string();
    };
    std::this_thread::sleep_for(tools::limits::stream_setup_retry_first + std::chrono::milliseconds(100));
    const std::string status_before = status_text();
    const auto sdp_before = dev->http_sdp("/by-id/3", 0);
    // A hold since those reads (the tick before, say) leaves their copies stale.
    { lock_guard lock(dev->device_mutex()); }

    constexpr auto hang = std::chrono::seconds(10);  // a read held by the tick never answers
    stalled_configure stall(*dev, [this] { dev->timer_callback(); });
    ASSERT_TRUE(stall.holds_the_driver(hang));
    auto status = std::async(std::launch::async, status_text);
    auto sdp = std::async(std::launch::async, [this] { return dev->http_sdp("/by-id/3", 0); });
    const bool status_ready = status.wait_for(hang) == std::future_status::ready;
    const bool sdp_ready = sdp.wait_for(hang) == std::future_status::ready;
    if (!(status_ready && sdp_ready)) stall.release();
    ASSERT_TRUE(status_ready) << "a status read waited for the driver";
    ASSERT_TRUE(sdp_ready) << "an SDP GET waited for the driver";
    EXPECT_EQ(status.get(), status_before);
    const auto during = sdp.get();
    EXPECT_EQ(during.what, sdp_before.what);
    EXPECT_EQ(during.sdp, sdp_before.sdp);

    stall.release();
    EXPECT_EQ(stall.error(), "");
    {
        lock_guard lock(dev->device_mutex());
        EXPECT_EQ(s->session_state(), 2);
    }
    EXPECT_NE(status_text(), status_before);
    EXPECT_NE(dev->http_sdp("/by-id/3", 0).sdp.find("m=audio"), std::string::npos);
    dev->add_hook = nullptr;
}

// The JSON string of a text (an SDP's line ends escaped).
std::string json_string(const std::string& text) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    writer.String(text.c_str(), rapidjson::SizeType(text.size()));
    return out.GetString();
}

// Sink `id` of a status text, as JSON; empty when the status has no such sink.
std::string sink_of(const std::string& status, std::uint32_t id) {
    rapidjson::Document d;
    d.Parse(status.c_str());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("value")) return std::string();
    const rapidjson::Value& value = d["value"];
    if (!value.IsObject() || !value.HasMember("sessions") || !value["sessions"].IsObject() ||
        !value["sessions"].HasMember("sinks") || !value["sessions"]["sinks"].IsArray())
        return std::string();
    for (const auto& sink : value["sessions"]["sinks"].GetArray()) {
        if (!sink.IsObject() || !sink.HasMember("id") || !sink["id"].IsUint() || sink["id"].GetUint() != id) continue;
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        sink.Accept(writer);
        return out.GetString();
    }
    return std::string();
}

// The same for a sink's set-up (a stalled driver holds the sink's stream request under the
// device mutex): the status read answers at once with the device as it was before the
// change, and shows the change once it is answered.
TEST_F(Source, ReadsAnswerWhileASinkSetUpWaitsForTheDriverAndShowTheChangeAfterIt) {
    make();
    // The sinks receive this device's sources.
    auto source3 = started(3, "239.1.1.40");
    auto source4 = started(4, "239.1.1.41");
    std::string sdp3, sdp4;
    {
        lock_guard lock(dev->device_mutex());
        ASSERT_EQ(source3->session_state(), 2);
        ASSERT_EQ(source4->session_state(), 2);
        sdp3 = source3->get_sdp(0, false);
        sdp4 = source4->get_sdp(0, false);
    }
    const std::string sink100 = "$.sessions.sinks[?(@.id==100)][0]";
    struct row {
        const char* what;
        std::string message;
        std::uint32_t id;    // the sink the change makes or changes
        std::string shows;   // in that sink's status once answered
        const char* during;  // null: the status during the hold is the one before; else in
                             // that sink's status then (a stop told before the new set-up)
    };
    const row rows[] = {
        {"a new sink",
         R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"fixed_id":101,"name":"rx101","io":"io0",)"
         R"("map":[8,9,10,11,12,13,14,15],"source":"manual://","manual_SDP":)" + json_string(sdp4) + "}}",
         101, R"("name":"rx101")", nullptr},
        {"a changed map", R"({"path":")" + sink100 + R"(.streams[0]","value":{"map":[7,6,5,4,3,2,1,0]}})", 100,
         R"("map":[7,6,5,4,3,2,1,0])", nullptr},
        // The sink is stopped and its stop published before the new stream is asked for:
        // clients heard of it, so the reads show it, and answer without the driver.
        {"a changed source", R"({"path":")" + sink100 + R"(","value":{"manual_SDP":)" + json_string(sdp4) + "}}", 100,
         "239.1.1.41", R"("code":1,)"},
    };
    constexpr auto hang = std::chrono::seconds(10);  // a read held by the set-up never answers
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto rx = std::make_shared<test::sink_test_device>(std::make_shared<test::recording_handler>(),
                                                           std::make_shared<test::rv_network>(), loop);
        rx->net().gmid = network->gmid;
        rx->ios = {{"io0", "io0", 16, 16, 1}};
        rx->set_nmos(false);
        rx->init_data();
        auto existing = rx->create_sink(100, sdp3, {0, 1, 2, 3, 4, 5, 6, 7});
        ASSERT_TRUE(existing);
        {
            lock_guard lock(rx->device_mutex());
            ASSERT_EQ(existing->session_state(), 2);
        }
        auto status_text = [&rx] {
            std::shared_ptr<const device::Document> state;
            rx->read_state(state);
            return state ? rapidjson::ConstValueRef(*state).ToString() : std::string();
        };
        const std::string status_before = status_text();
        ASSERT_NE(sink_of(status_before, 100), "");
        // A hold since that read (the device's tick, say) leaves its copy stale: only a copy
        // the set-up makes can answer while it waits.
        { lock_guard lock(rx->device_mutex()); }

        stalled_configure stall(*rx, r.message);
        ASSERT_TRUE(stall.holds_the_driver(hang));

        // Waited for before the driver is released: a read held by the set-up ends with it.
        auto status = std::async(std::launch::async, status_text);
        const bool answered = status.wait_for(hang) == std::future_status::ready;
        const std::string during = answered ? status.get() : std::string();
        stall.release();
        ASSERT_TRUE(answered) << "a status read waited for the driver";
        if (!r.during)
            EXPECT_EQ(during, status_before);  // the device before the change, as a whole
        else
            EXPECT_NE(sink_of(during, r.id).find(r.during), std::string::npos) << sink_of(during, r.id);

        EXPECT_EQ(stall.error(), "");
        // Answered: the status shows the sink as the change made it, its stream set up.
        const std::string status_after = status_text();
        EXPECT_NE(status_after, status_before);
        const std::string sink = sink_of(status_after, r.id);
        EXPECT_NE(sink.find(r.shows), std::string::npos) << sink;
        EXPECT_NE(sink.find(R"("code":2,)"), std::string::npos) << sink;
        rx->add_hook = nullptr;
    }
}

}  // namespace
