// Sources of a device in host "a" of a pair fixture, on a real HTTP/RTSP server, the real
// avahi daemon and a real SAP publisher, checked from host "b" with tools that are not
// ours: avahi-browse and avahi-publish, ffprobe (FFmpeg's RTSP client), curl and tshark.
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "device/support/source_fixture.h"
#include "httprtsp/uri.h"
#include "sap/services.h"
#include "zeroconf/client.h"
#include "zeroconf/netns_peer.h"

namespace {

constexpr const char* session_type = "_ravenna_session._sub._rtsp._tcp";
// tshark loads all its dissectors before it captures: many seconds on a loaded machine.
constexpr std::chrono::seconds capture_start{60};

// tshark in host b printing the SAP message type (0 announcement, 1 deletion) of each
// SAP packet (the test's device is the only SAP sender on the link).
class sap_capture {
public:
    sap_capture() {
        tshark_ = std::make_unique<test::child>(test::in_host(
            "b", {"sh", "-c",
                  "exec tshark -l -n -i veth1 -f 'udp port 9875' -T fields -e sap.flags.t 2>&1"}));
        ready_ = tshark_->wait_for_output("Capture started", capture_start);
    }
    bool ready() const { return ready_; }
    // The message types seen so far, after waiting (bounded) until there are count.
    std::vector<std::string> wait(std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<std::string> found;
        do {
            found.clear();
            std::istringstream lines(tshark_->output(100));
            std::string line;
            while (std::getline(lines, line))
                if (line == "0" || line == "1") found.push_back(line);
        } while (found.size() < count && std::chrono::steady_clock::now() < end);
        return found;
    }
    // The count message types seen after the first mark ones, once there are that many
    // (bounded), without the announcements that lead them: the session as it was may be
    // announced again meanwhile (its name's outcome refreshes it, and so does the interval).
    std::vector<std::string> after(std::size_t mark, std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<std::string> tail;
        do {
            const std::vector<std::string> found = wait(0);
            tail.clear();
            std::size_t i = mark;
            while (i < found.size() && found[i] == "0") ++i;
            tail.assign(found.begin() + std::min(i, found.size()), found.end());
            if (tail.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return tail;
    }
    const std::string& output() { return tshark_->output(); }
    // Waits (bounded) until the last message seen is of type t ("0" or "1").
    bool wait_for_last(const std::string& t) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            const std::vector<std::string> found = wait(0);
            if (!found.empty() && found.back() == t) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

private:
    std::unique_ptr<test::child> tshark_;
    bool ready_ = false;
};

struct SourcePeers : testing::Test {
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "needs the pair fixture (netns label)";
        addr_a = test::fixture_addr("a");
        addr_b = test::fixture_addr("b");
        test::test_device::set_id_counter(0);
        using namespace tools::resolver;
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(pool.io_service_), 0);
        server = std::make_shared<httprtsp::server>(addr_a, "0", handler, pool.io_service_, 0);
        client.reset(zeroconf::client::instance(static_cast<int>(if_nametoindex("veth0"))));
        service = device::adservice::create(server, client, false);
        publisher = std::make_shared<sap::service_publisher>(pool.io_service_, addr_a, "239.255.255.255", 9875, 30000);
        manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(server), 0);
        manager::set_item<device::adservice>(new singleton_item<device::adservice>(service), 0);
        manager::set_item<sap::service_publisher>(new singleton_item<sap::service_publisher>(publisher), 0);
        char folder[] = "/tmp/tovren-web-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        web_root = folder;
        std::ofstream(web_root + "/index.html") << "<p>web</p>";
        dev = std::make_shared<test::source_device>(1, true, web_root);
        dev->set_identity_name("Studio");
        handler->target = dev;
        port = std::to_string(server->local_endpoint().port());
    }
    void TearDown() override {
        if (!test::in_fixture()) return;
        dev->destroy_data();
        server->stop();
        using namespace tools::resolver;
        // The SAP announcer's timer ends on the pool's loop: it goes while the loop runs,
        // or its stop waits out its whole bound.
        manager::remove_item<sap::service_publisher>();
        publisher.reset();
        pool.stop();
        dev.reset();
        manager::remove_item<device::adservice>();
        manager::remove_item<httprtsp::server>();
        manager::remove_item<boost::asio::io_service>();
        service.reset();
        client.reset();
        std::remove((web_root + "/index.html").c_str());
        ::rmdir(web_root.c_str());
    }

    std::uint32_t create(const std::string& value) {
        dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==0)][0]","value":)" + value + "}");
        return dev->source_ids().back();
    }
    void configure(std::uint32_t id, const std::string& value) {
        dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==)" + std::to_string(id) + R"()][0]","value":)" +
                            value + "}");
    }
    std::string name(std::uint32_t id) {
        boost::unique_lock lock(dev->device_mutex());
        return dev->fsource(id)->session_name();
    }
    bool wait_for_name(std::uint32_t id, const std::string& expected) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (name(id) == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string curl(const std::vector<std::string>& extra, const std::string& path) {
        std::vector<std::string> argv{"curl", "-si", "--max-time", "10"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("http://" + addr_a + ":" + port + path);
        return test::run(test::in_host("b", argv));
    }

    std::string addr_a, addr_b, port, web_root;
    httprtsp::io_service_helper pool{2};
    std::shared_ptr<test::late_handler> handler = std::make_shared<test::late_handler>();
    std::shared_ptr<httprtsp::server> server;
    std::shared_ptr<zeroconf::client> client;
    std::shared_ptr<device::adservice> service;
    std::shared_ptr<sap::service_publisher> publisher;
    std::shared_ptr<test::source_device> dev;
};

TEST_F(SourcePeers, DnsSdListsRenamesAndWithdraws) {
    const std::string alpha = test::unique_name("Alpha"), beta = test::unique_name("Beta");
    const std::uint32_t id = create(R"({"name":")" + alpha + R"("})");
    test::browse_line found;
    ASSERT_TRUE(test::browse_until("b", session_type, alpha, found));
    EXPECT_EQ(found.port, port);
    EXPECT_EQ(found.address, addr_a);

    configure(id, R"({"name":")" + beta + R"("})");
    ASSERT_TRUE(test::browse_until("b", session_type, beta, found));
    EXPECT_TRUE(test::browse_until_gone("b", session_type, alpha));

    configure(id, R"({"enabled":false})");
    EXPECT_TRUE(test::browse_until_gone("b", session_type, beta));
    configure(id, R"({"enabled":true})");
    EXPECT_TRUE(test::browse_until("b", session_type, beta, found));
}

// A rename to a name host "b" holds is kept: the source is advertised under avahi's
// alternative meanwhile (a receiver describes it by that name) and under its own name once
// "b" has left.
TEST_F(SourcePeers, ANameTakenOnTheNetworkIsKeptAndAdvertisedUnderTheAlternativeMeanwhile) {
    const std::string mine = test::unique_name("Mine"), taken = test::unique_name("Taken");
    const std::string alternative = taken + " #2";
    test::child publish(test::in_host("b", {"avahi-publish", "-s", taken, "_rtsp._tcp", "9",
                                            "--subtype=_ravenna_session._sub._rtsp._tcp"}));
    test::browse_line found;
    ASSERT_TRUE(test::browse_until("a", session_type, taken, found));
    const std::uint32_t id = create(R"({"name":")" + mine + R"("})");
    ASSERT_TRUE(test::browse_until("b", session_type, mine, found));

    configure(id, R"({"name":")" + taken + R"("})");
    ASSERT_TRUE(test::browse_until("b", session_type, alternative, found));
    EXPECT_EQ(found.address, addr_a);
    EXPECT_TRUE(test::browse_until_gone("b", session_type, mine));
    EXPECT_EQ(name(id), taken);
    EXPECT_NE(dev->source_state_text(id).find(R"("name":")" + taken + "\""), std::string::npos);
    EXPECT_NE(dev->source_state_text(id).find(R"("advertised_name":")" + alternative + "\""), std::string::npos)
        << dev->source_state_text(id);
    const std::string out = test::run(
        test::in_host("b", {"sh", "-c",
                            "exec ffprobe -v debug -timeout 5000000 'rtsp://" + addr_a + ":" + port + "/by-name/" +
                                httprtsp::uri::urlencode(alternative) + "' 2>&1"}),
        std::chrono::seconds(30));
    EXPECT_NE(out.find("s=" + taken), std::string::npos) << out;

    publish.stop();  // "b" says goodbye: the own name comes back
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ours = false;
    while (!ours && std::chrono::steady_clock::now() < end)
        ours = test::browse_until("b", session_type, taken, found, std::chrono::seconds(1)) && found.address == addr_a;
    EXPECT_TRUE(ours) << found.address;
    EXPECT_TRUE(test::browse_until_gone("b", session_type, alternative));
    EXPECT_NE(dev->source_state_text(id).find(R"("advertised_name":")" + taken + "\""), std::string::npos)
        << dev->source_state_text(id);
    EXPECT_EQ(name(id), taken);
}

TEST_F(SourcePeers, FfprobeDescribesTheSessionByName) {
    const std::string n = test::unique_name("Probe");
    const std::uint32_t id = create(R"({"name":")" + n + R"("})");
    const std::string out = test::run(test::in_host(
        "b", {"sh", "-c",
              "exec ffprobe -v debug -timeout 5000000 rtsp://" + addr_a + ":" + port + "/by-name/" + n + " 2>&1"}),
        std::chrono::seconds(30));
    EXPECT_NE(out.find("s=" + n), std::string::npos) << out;
    EXPECT_NE(out.find("c=IN IP4 239.1."), std::string::npos) << out;
    boost::unique_lock lock(dev->device_mutex());
    EXPECT_LE(dev->fsource(id)->rtsp_clients().size(), 1u);
}

TEST_F(SourcePeers, CurlFetchesTheSdpFile) {
    const std::string n = test::unique_name("Curl");
    const std::uint32_t id = create(R"({"name":")" + n + R"("})");
    for (const std::string& path : {"/by-name/" + n, "/by-name/" + n + "/", "/by-id/" + std::to_string(id),
                                   "/by-id/" + std::to_string(id) + "/"}) {
        const std::string out = curl({}, path);
        EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << path << out;
        std::size_t types = 0;
        for (std::size_t p = out.find("content-type:"); p != std::string::npos; p = out.find("content-type:", p + 1))
            ++types;
        EXPECT_EQ(types, 1u) << out;
        EXPECT_NE(out.find("content-type: application/sdp\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("content-disposition: attachment; filename=\"" + n + ".sdp\""), std::string::npos) << out;
        EXPECT_NE(out.find("s=" + n + "\r\n"), std::string::npos) << out;
    }
    // A method the session file does not take is refused naming those it does.
    const std::string post = curl({"-X", "POST"}, "/by-name/" + n);
    EXPECT_EQ(post.rfind("HTTP/1.1 405", 0), 0u) << post;
    EXPECT_NE(post.find("allow: GET, HEAD\r\n"), std::string::npos) << post;
    EXPECT_EQ(curl({}, "/by-id/abc").rfind("HTTP/1.1 404", 0), 0u);
    const std::string page = curl({}, "/index.html");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
    EXPECT_NE(page.find("<p>web</p>"), std::string::npos) << page;
}

TEST_F(SourcePeers, AnnounceReachesAConnectedReceiverAndClosingRemovesIt) {
    const std::uint32_t id = create(R"({"name":")" + test::unique_name("Ann") + R"("})");
    // The raw peer runs here in host a, connecting to a's own address.
    test::raw_peer peer(addr_a, server->local_endpoint().port(), addr_a);
    test::wire_message m = peer.exchange("DESCRIBE rtsp://x/by-id/" + std::to_string(id) +
                                         " RTSP/1.0\r\nCSeq: 2\r\nUnicast_client_port: 5004\r\n\r\n");
    ASSERT_EQ(m.start_line, "RTSP/1.0 200 OK");
    configure(id, R"({"streams":[{"address":"239.99.1.1"}]})");
    ASSERT_TRUE(peer.read(m));
    EXPECT_EQ(m.start_line, "ANNOUNCE  RTSP/1.0");
    EXPECT_NE(m.body.find("c=IN IP4 239.99.1.1/15"), std::string::npos);
    peer.close();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t left = 1;
    while (left && std::chrono::steady_clock::now() < end) {
        {
            boost::unique_lock lock(dev->device_mutex());
            left = dev->fsource(id)->rtsp_clients().size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(left, 0u);
}

TEST_F(SourcePeers, SapAnnouncesReplacesAndDeletes) {
    sap_capture capture;
    ASSERT_TRUE(capture.ready()) << capture.output();
    const std::string n = test::unique_name("Sap");
    const std::uint32_t id = create(R"({"name":")" + n + R"("})");
    const std::vector<std::string> first = capture.wait(1);
    ASSERT_FALSE(first.empty()) << capture.output();
    for (const std::string& type : first) EXPECT_EQ(type, "0") << capture.output();
    // A change: the old announcement is deleted, the new one announced.
    std::size_t mark = capture.wait(0).size();
    configure(id, R"({"streams":[{"ttl":32,"address":"239.98.1.1"}]})");
    EXPECT_EQ(capture.after(mark, 2), (std::vector<std::string>{"1", "0"})) << capture.output();
    // Deleting the source sends one deletion, and nothing follows it.
    mark = capture.wait(0).size();
    dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==)" + std::to_string(id) + R"()][0]","value":null})");
    EXPECT_EQ(capture.after(mark, 1), std::vector<std::string>{"1"}) << capture.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(capture.after(mark, 2), std::vector<std::string>{"1"}) << capture.output();
}

// An auto-unicast source announces its receiver's address; when that receiver leaves, the
// announcement is withdrawn (a deletion), as the stream to that address is.
TEST_F(SourcePeers, AnAutoUnicastSourceWithdrawsItsAnnouncementWhenItsReceiverLeaves) {
    sap_capture capture;
    ASSERT_TRUE(capture.ready()) << capture.output();
    const std::string n = test::unique_name("Uni");
    const std::uint32_t id = create(R"({"name":")" + n + R"(","auto_unicast_mode":true})");
    // Registered first: the name's outcome must not be what refreshes the announcement later.
    test::browse_line found;
    ASSERT_TRUE(test::browse_until("b", session_type, n, found));
    test::raw_peer peer(addr_a, server->local_endpoint().port(), addr_a);
    const std::string target = "rtsp://x/by-id/" + std::to_string(id);
    test::wire_message m =
        peer.exchange("DESCRIBE " + target + " RTSP/1.0\r\nCSeq: 2\r\nUnicast_client_port: 5020\r\n\r\n");
    ASSERT_EQ(m.start_line, "RTSP/1.0 200 OK");
    ASSERT_TRUE(capture.wait_for_last("0")) << "the announcement; " << capture.output();
    m = peer.exchange("TEARDOWN " + target + " RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    ASSERT_EQ(m.start_line, "RTSP/1.0 200 OK");
    EXPECT_TRUE(capture.wait_for_last("1")) << "the deletion once the receiver left; " << capture.output();
    {
        boost::unique_lock lock(dev->device_mutex());
        EXPECT_EQ(dev->fsource(id)->get_address(0), "");
    }
}

}  // namespace
