// The session endpoint and the RTSP receivers of sources, spoken to over real TCP
// connections from peers on their own loopback addresses.
#include <chrono>
#include <future>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "device/support/source_fixture.h"
#include "httprtsp/io_service_helper.h"

namespace {

using test::raw_peer;
using test::source_fixture;
using test::wire_message;

struct Endpoint : source_fixture {
    std::string describe(std::uint32_t id, int cseq, int unicast_port = -1) {
        std::string text = "DESCRIBE rtsp://x/by-id/" + std::to_string(id) + " RTSP/1.0\r\nCSeq: " +
                           std::to_string(cseq) + "\r\n";
        if (unicast_port >= 0) text += "Unicast_client_port: " + std::to_string(unicast_port) + "\r\n";
        return text + "\r\n";
    }
    std::string sdp(std::uint32_t id, unsigned port = 0) {
        return read<std::string>([&] { return dev->fsource(id)->get_sdp(port, false); });
    }
    std::vector<std::string> hooks(std::uint32_t id) {
        return read<std::vector<std::string>>([&] { return dev->fsource(id)->hooks; });
    }
    std::size_t receivers(std::uint32_t id) {
        return read<std::size_t>([&] { return dev->fsource(id)->rtsp_clients().size(); });
    }
};

TEST_F(Endpoint, HttpGetServesTheSdpAsAFile) {
    start();
    const std::uint32_t id = create(R"({"name":"My Source"})");
    struct row {
        std::string target;
        int status;
    };
    const std::vector<row> rows = {
        {"/by-name/My%20Source", 200},  {"/by-name/My%20Source/", 200}, {"/by-id/1", 200},
        {"/by-id/1/", 200},             {"/by-name/Other", 404},        {"/by-id/7", 404},
        {"/by-id/abc", 404},            {"/by-id/4294967296", 404},     {"/index.html", 200},
        {"/missing.html", 404},
    };
    auto p = peer("127.0.0.50");
    for (auto& r : rows) {
        wire_message m = p->exchange("GET " + r.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(m.start_line.substr(0, 12), "HTTP/1.1 " + std::to_string(r.status)) << r.target;
        if (r.target == "/index.html") {
            EXPECT_EQ(m.body, "<p>web</p>");
        }
        if (r.status != 200 || r.target == "/index.html") continue;
        EXPECT_EQ(m.count("content-type"), 1u) << r.target;
        EXPECT_EQ(m.header("content-type"), "application/sdp");
        EXPECT_EQ(m.header("content-disposition"), "attachment; filename=\"My Source.sdp\"");
        EXPECT_EQ(m.header("cache-control"), "no-cache");
        EXPECT_EQ(m.body, sdp(id));
    }
    // A method the endpoint does not allow is refused, naming those it does.
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
        wire_message m = p->exchange(std::string(method) + " /by-id/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(m.start_line, "HTTP/1.1 405 Method Not Allowed") << method;
        EXPECT_EQ(m.header("allow"), "GET, HEAD") << method;
    }
}

// A source not set up yet (its device starting) has no stream to describe: over HTTP it is
// unavailable for now (503, Retry-After), never a description without media, which a
// receiver would take for a stopped source's. Set up, or describing its stream, it is served.
TEST_F(Endpoint, ASourceNotSetUpYetIsUnavailableOverHttpForNow) {
    start();
    const std::uint32_t id = create(R"({"name":"Late"})");
    struct row {
        std::int32_t state;
        bool media;
        const char* status;
    } rows[] = {{0, false, "HTTP/1.1 503"}, {1, false, "HTTP/1.1 503"}, {0, true, "HTTP/1.1 200"},
                {2, true, "HTTP/1.1 200"}};
    auto p = peer("127.0.0.51");
    for (const auto& r : rows) {
        {
            boost::unique_lock lock(dev->device_mutex());
            auto s = dev->fsource(id);
            s->describes_media = r.media;
            s->start_state = r.state;
            s->start();
        }
        const std::string what =
            "state " + std::to_string(r.state) + (r.media ? " with media" : " without media");
        wire_message m = p->exchange("GET /by-id/" + std::to_string(id) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(m.start_line.substr(0, 12), r.status) << what;
        if (std::string(r.status) == "HTTP/1.1 503") {
            EXPECT_EQ(m.header("retry-after"), "5") << what;
            EXPECT_EQ(m.body.find("m="), std::string::npos) << what;
        } else {
            EXPECT_EQ(m.body, sdp(id)) << what;
        }
    }
}

// A receiver asks for a source by the name DNS-SD gave it: the alternative that stands in
// while another host holds the source's own name is found too, and so is a name holding
// "#" or "?" (escaped in the path).
TEST_F(Endpoint, ASourceIsFoundUnderEveryNameItIsAdvertisedAs) {
    start();
    clients[0]->take("Mic", "_rtsp._tcp", "Mic #2");
    const std::uint32_t mic = create(R"({"name":"Mic"})");
    const std::uint32_t odd = create(R"({"name":"a#b?c"})");
    struct row {
        std::string target;
        std::uint32_t id;  // 0: not found
    };
    const std::vector<row> rows = {
        {"/by-name/Mic%20%232", mic}, {"/by-name/Mic", mic},   {"/by-name/a%23b%3Fc", odd},
        {"/by-name/a", 0},            {"/by-name/Mic%20%233", 0},
    };
    auto p = peer("127.0.0.50");
    for (auto& r : rows) {
        wire_message m = p->exchange("GET " + r.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(m.start_line.substr(0, 12), std::string("HTTP/1.1 ") + (r.id ? "200" : "404")) << r.target;
        if (r.id) EXPECT_EQ(m.body, sdp(r.id)) << r.target;
    }
    // Once the name is free the alternative names nothing.
    clients[0]->free("Mic", "_rtsp._tcp");
    settle();
    EXPECT_EQ(p->exchange("GET /by-name/Mic%20%232 HTTP/1.1\r\nHost: x\r\n\r\n").start_line.substr(0, 12),
              "HTTP/1.1 404");
}

// HEAD gets GET's header, the length of the body it would get included, and no body: the
// SDP file and the web folder's files alike (a HEAD once met 404 where GET found the file).
TEST_F(Endpoint, HttpHeadAnswersAsGetWithoutTheBody) {
    start();
    create(R"({"name":"My Source"})");
    for (const std::string target : {"/by-id/1", "/index.html", "/missing.html"}) {
        auto get = peer("127.0.0.51");
        get->send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(get->read_to_eof()) << target;
        const std::string got = get->received();
        const std::string header = got.substr(0, got.find("\r\n\r\n") + 4);
        auto head = peer("127.0.0.52");
        head->send("HEAD " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(head->read_to_eof()) << target;
        EXPECT_EQ(head->received(), header) << target;
        // HEAD, then GET on one connection: the second reply follows the first's header.
        auto both = peer("127.0.0.53");
        both->send("HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\nGET " + target +
                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(both->read_to_eof()) << target;
        const std::string text = both->received();
        ASSERT_GT(text.size(), got.size()) << target;
        const std::string first = text.substr(0, text.size() - got.size());
        EXPECT_EQ(text.substr(first.size()), got) << target;
        EXPECT_EQ(first.find("\r\n\r\n"), first.size() - 4) << target << ": " << first;
    }
}

TEST_F(Endpoint, QuotesAndBackslashesInTheNameAreEscapedInTheFileName) {
    start();
    create(R"({"name":"a\"b\\c"})");
    auto p = peer("127.0.0.50");
    wire_message m = p->exchange("GET /by-id/1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(m.header("content-disposition"), R"(attachment; filename="a\"b\\c.sdp")");
}

TEST_F(Endpoint, RtspMethods) {
    start();
    create(R"({"name":"S"})");
    struct row {
        std::string request;
        std::string status_line;
        std::string cseq;  // expected echo, "" for none
        std::string header, value;
    };
    const std::vector<row> rows = {
        {"OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n", "RTSP/1.0 200", "3", "public", "DESCRIBE, SETUP, TEARDOWN, PLAY"},
        {"DESCRIBE rtsp://x/by-name/None RTSP/1.0\r\nCSeq: 4\r\n\r\n", "RTSP/1.0 404", "4", "", ""},
        {"SETUP rtsp://x/anything RTSP/1.0\r\nCSeq: 5\r\n\r\n", "RTSP/1.0 404", "5", "session", ""},
        {"PLAY rtsp://x/by-name/S RTSP/1.0\r\nCSeq: 6\r\n\r\n", "RTSP/1.0 200", "6", "", ""},
        {"TEARDOWN rtsp://x/by-name/None RTSP/1.0\r\nCSeq: 7\r\n\r\n", "RTSP/1.0 200", "7", "", ""},
        {"RECORD rtsp://x/by-name/S RTSP/1.0\r\nCSeq: 8\r\n\r\n", "RTSP/1.0 404", "8", "", ""},
        {"DESCRIBE rtsp://x/by-id/1x RTSP/1.0\r\nCSeq: 13\r\n\r\n", "RTSP/1.0 404", "13", "", ""},
        // A port that does not read is the client's mistake.
        {"DESCRIBE rtsp://x/by-name/S RTSP/1.0\r\nCSeq: 9\r\nUnicast_client_port: 99999\r\n\r\n", "RTSP/1.0 400",
         "9", "", ""},
        {"DESCRIBE rtsp://x/by-name/S RTSP/1.0\r\nCSeq: 10\r\nUnicast_client_port: 50x\r\n\r\n", "RTSP/1.0 400",
         "10", "", ""},
        {"SETUP rtsp://x/by-name/S RTSP/1.0\r\nCSeq: 11\r\nUnicast_client_port: 99999\r\n\r\n", "RTSP/1.0 400",
         "11", "", ""},
        {"SETUP rtsp://x/by-name/S RTSP/1.0\r\nCSeq: 12\r\nUnicast_client_port: 5004\r\n\r\n", "RTSP/1.0 200",
         "12", "transport", "RTP/AVP;multicast;destination=239.1.1.20;port=5004;ttl=15"},
        // A request naming a session the connection was not given finds none.
        {"SETUP rtsp://x/by-name/S RTSP/1.0\r\nCSeq: 14\r\nSession: 12345\r\n\r\n", "RTSP/1.0 454", "14", "", ""},
        {"PLAY rtsp://x/by-name/S RTSP/1.0\r\nCSeq: 15\r\nSession: 7;timeout=60\r\n\r\n", "RTSP/1.0 454", "15", "",
         ""},
        {"TEARDOWN rtsp://x/by-name/S RTSP/1.0\r\nCSeq: 16\r\nSession: abc\r\n\r\n", "RTSP/1.0 454", "16", "", ""},
        {"PLAY rtsp://x/by-name/S RTSP/1.0\r\nCSeq: 17\r\nSession: 0;timeout=60\r\n\r\n", "RTSP/1.0 454", "17", "",
         ""},
        // Without a CSeq no answer can name its request.
        {"OPTIONS * RTSP/1.0\r\n\r\n", "RTSP/1.0 400 Bad Request", "", "", ""},
        {"PLAY rtsp://x/by-name/S RTSP/1.0\r\nSession: 0\r\n\r\n", "RTSP/1.0 400 Bad Request", "", "", ""},
    };
    auto p = peer("127.0.0.51");
    for (auto& r : rows) {
        wire_message m = p->exchange(r.request);
        EXPECT_EQ(m.start_line.substr(0, r.status_line.size()), r.status_line) << r.request;
        EXPECT_EQ(m.header("cseq"), r.cseq) << r.request;
        if (!r.header.empty()) {
            EXPECT_EQ(m.header(r.header), r.value) << r.request;
        }
        if (r.status_line == "RTSP/1.0 400") EXPECT_NE(m.body.find("is no port number"), std::string::npos) << m.body;
    }
    EXPECT_EQ(receivers(1), 0u);  // a refused DESCRIBE registers no receiver
}

TEST_F(Endpoint, DescribeRegistersTheReceiverAndAnnouncesReachIt) {
    start();
    const std::uint32_t id = create(R"({"name":"S"})");
    auto a = peer("127.0.0.30");
    wire_message m = a->exchange(describe(id, 1));
    EXPECT_EQ(m.start_line, "RTSP/1.0 200 OK");
    EXPECT_EQ(m.header("cseq"), "1");
    EXPECT_EQ(m.header("content-type"), "application/sdp; charset=utf-8");
    EXPECT_EQ(m.body, sdp(id));
    ASSERT_EQ(receivers(id), 1u);
    EXPECT_EQ(read<std::uint16_t>([&] { return dev->fsource(id)->rtsp_clients()[0].unicast_port; }), 0);

    // A change of the source reaches the receiver as an ANNOUNCE with the new SDP: an
    // empty target and no CSeq.
    configure(id, ".streams[0]", R"({"address":"239.77.1.20"})");
    wire_message announce;
    ASSERT_TRUE(a->read(announce));
    EXPECT_EQ(announce.start_line, "ANNOUNCE  RTSP/1.0");
    EXPECT_EQ(announce.count("cseq"), 0u);
    EXPECT_NE(announce.body.find("c=IN IP4 239.77.1.20/15"), std::string::npos);
    EXPECT_EQ(announce.body, sdp(id));
}

TEST_F(Endpoint, RepeatedDescribesOnOneConnectionAreOneReceiver) {
    start();
    const std::uint32_t id = create(R"({"name":"S"})");
    auto a = peer("127.0.0.30");
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(a->exchange(describe(id, i)).start_line, "RTSP/1.0 200 OK");
    EXPECT_EQ(receivers(id), 1u);
    auto b = peer("127.0.0.31");
    EXPECT_EQ(b->exchange(describe(id, 1)).start_line, "RTSP/1.0 200 OK");
    EXPECT_EQ(receivers(id), 2u);
    // One change, one ANNOUNCE per receiver.
    configure(id, ".streams[0]", R"({"address":"239.78.1.20"})");
    wire_message m;
    ASSERT_TRUE(a->read(m));
    EXPECT_FALSE(a->read(m, std::chrono::milliseconds(300))) << m.start_line << m.body;
    ASSERT_TRUE(b->read(m));
}

TEST_F(Endpoint, TheSdpIsLoggedOncePerChangeOfTheDescriptionNotPerRequest) {
    start();
    const std::uint32_t id = create(R"({"name":"S"})");
    test::syslog_capture sys;
    auto records = [&](const std::string& part) {
        std::size_t n = 0;
        for (const auto& r : sys.take_copy()) n += r.text.find(part) != std::string::npos;
        return n;
    };
    auto a = peer("127.0.0.30");
    auto b = peer("127.0.0.31");
    const std::string get = "GET /by-id/" + std::to_string(id) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(a->exchange(describe(id, i)).start_line, "RTSP/1.0 200 OK");
        EXPECT_EQ(b->exchange(get).start_line, "HTTP/1.1 200 OK");
    }
    EXPECT_EQ(records("Received DESCRIBE request"), 4u);
    EXPECT_EQ(records(") SDP:\n" + sdp(id)), 1u);
    EXPECT_EQ(records("HTTP get SDP (from 127.0.0.31:"), 1u);

    configure(id, ".streams[0]", R"({"address":"239.78.1.21"})");
    wire_message announce;
    ASSERT_TRUE(a->read(announce));
    const std::string changed = sdp(id);
    ASSERT_NE(changed.find("239.78.1.21"), std::string::npos);
    for (int i = 5; i <= 7; ++i) {
        EXPECT_EQ(a->exchange(describe(id, i)).start_line, "RTSP/1.0 200 OK");
        EXPECT_EQ(b->exchange(get).body, changed);
    }
    EXPECT_EQ(records(") SDP:\n" + changed), 1u);
    EXPECT_EQ(records(") SDP:\n"), 2u);
    EXPECT_EQ(records("HTTP get SDP (from 127.0.0.31:"), 2u);
}

// A peer's load of DESCRIBEs leaves a few request dumps a second in the log, whatever the
// number of requests, and a count of those left out.
TEST_F(Endpoint, ADescribeLoadLeavesAFewRecordsASecond) {
    start();
    const std::uint32_t id = create(R"({"name":"S"})");
    test::syslog_capture sys;
    auto a = peer("127.0.0.32");
    auto b = peer("127.0.0.33");
    constexpr int requests = 300;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 1; i <= requests; ++i)
        ASSERT_EQ((i % 2 ? a : b)->exchange(describe(id, i)).start_line, "RTSP/1.0 200 OK") << i;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    std::size_t dumps = 0, reports = 0;
    for (const auto& r : sys.take_copy()) {
        dumps += r.text.find("Received DESCRIBE request") != std::string::npos;
        reports += r.text.find("records like the next one were left out") != std::string::npos;
    }
    // Each window lets a few through; the load spans at most seconds + 1 windows.
    const auto bound = tools::limits::log_peer_records_per_window * static_cast<std::size_t>(seconds + 1);
    EXPECT_LE(dumps, bound) << "over " << seconds << " s";
    // A later window's first record reports what the windows before it left out.
    if (dumps > tools::limits::log_peer_records_per_window) EXPECT_GE(reports, 1u);
}

// Records per kind (the origin: file and line) among those captured.
std::map<std::string, std::size_t> records_per_kind(test::syslog_capture& sys) {
    std::map<std::string, std::size_t> kinds;
    for (const auto& r : sys.take_copy()) ++kinds[r.text.substr(0, r.text.find(':'))];
    return kinds;
}

// Two receivers taking an auto-unicast source from each other as fast as they answer: each
// kind of record the load causes (the takeover's, the SDP sent to the one replaced, the
// describe's) stays within a few a second, a report of those left out included.
TEST_F(Endpoint, AlternatingTakeoversLeaveAFewRecordsOfEachKindASecond) {
    start();
    const std::uint32_t id = create(R"({"name":"U","auto_unicast_mode":true})");
    test::syslog_capture sys;
    auto a = peer("127.0.0.34");
    auto b = peer("127.0.0.35");
    constexpr int takeovers = 200;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 1; i <= takeovers; ++i)
        ASSERT_EQ((i % 2 ? a : b)->exchange(describe(id, i, i % 2 ? 5004 : 5006)).start_line, "RTSP/1.0 200 OK") << i;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(address(id), "127.0.0.35:5006");
    const auto bound = 2 * tools::limits::log_peer_records_per_window * static_cast<std::size_t>(seconds + 1);
    const auto kinds = records_per_kind(sys);
    EXPECT_FALSE(kinds.empty());
    for (const auto& [kind, n] : kinds) EXPECT_LE(n, bound) << kind << " over " << seconds << " s";
}

// A change of a source with many receivers sends each its ANNOUNCE but logs the SDP once.
TEST_F(Endpoint, AChangeLogsItsSdpOnceWhateverTheNumberOfReceivers) {
    start();
    const std::uint32_t id = create(R"({"name":"S"})");
    std::vector<std::unique_ptr<raw_peer>> receivers_of;
    for (int i = 0; i < 12; ++i) {
        receivers_of.push_back(peer("127.0.0." + std::to_string(40 + i)));
        ASSERT_EQ(receivers_of.back()->exchange(describe(id, 1)).start_line, "RTSP/1.0 200 OK");
    }
    test::syslog_capture sys;
    configure(id, ".streams[0]", R"({"address":"239.78.1.22"})");
    const std::string changed = sdp(id);
    ASSERT_NE(changed.find("239.78.1.22"), std::string::npos);
    for (auto& r : receivers_of) {
        wire_message announce;
        ASSERT_TRUE(r->read(announce));
        EXPECT_EQ(announce.body, changed);
    }
    std::size_t with_sdp = 0;
    for (const auto& r : sys.take_copy()) with_sdp += r.text.find(changed) != std::string::npos;
    EXPECT_EQ(with_sdp, 1u);
}

TEST_F(Endpoint, TeardownAndClosingRemoveTheReceiverFromEverySource) {
    start();
    const std::uint32_t s1 = create(R"({"name":"S1"})"), s2 = create(R"({"name":"S2"})");
    auto a = peer("127.0.0.30");
    a->exchange(describe(s1, 1));
    a->exchange(describe(s2, 2));
    auto b = peer("127.0.0.31");
    b->exchange(describe(s1, 1));
    ASSERT_EQ(receivers(s1), 2u);
    b->exchange("TEARDOWN rtsp://x/by-id/" + std::to_string(s1) + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(receivers(s1), 1u);
    a->close();
    EXPECT_TRUE(wait_for([&] {
        return dev->fsource(s1)->rtsp_clients().empty() && dev->fsource(s2)->rtsp_clients().empty();
    }));
}

// A set-up holds the device mutex while the driver answers: an RTSP request that needs the
// mutex waits for it on the loop for held requests, while the web loop's only thread serves
// other requests; the connection's pipelined replies keep their order, and its end removes
// its receiver once the mutex is free.
TEST_F(Endpoint, AnRtspRequestThatFindsTheDeviceHeldWaitsOffTheWebLoop) {
    start(1, 1);
    const std::uint32_t id = create(R"({"name":"S"})");
    httprtsp::io_service_helper held_loop(1);
    dev->use_work_loop(held_loop.io_service_);
    struct holder {
        explicit holder(::device::device_mutex_type& m) {
            thread = std::thread([&m, this] {
                boost::unique_lock<::device::device_mutex_type> lock(m);
                holding.set_value();
                released.get_future().wait();
            });
            holding.get_future().wait();
        }
        ~holder() { release(); }
        void release() {
            if (!thread.joinable()) return;
            released.set_value();
            thread.join();
        }
        std::promise<void> holding, released;
        std::thread thread;
    };
    auto web_file_answers = [this] {
        auto b = peer("127.0.0.31");
        const wire_message m = b->exchange("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
        return m.start_line == "HTTP/1.1 200 OK" && m.body == "<p>web</p>";
    };

    auto a = peer("127.0.0.30");
    {
        holder set_up(dev->device_mutex());
        ASSERT_TRUE(a->send(describe(id, 1) + "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
        EXPECT_TRUE(web_file_answers()) << "the web loop waited for the device mutex";
        EXPECT_TRUE(web_file_answers());
    }
    wire_message described, options;
    ASSERT_TRUE(a->read(described));
    ASSERT_TRUE(a->read(options));
    EXPECT_EQ(described.start_line, "RTSP/1.0 200 OK");
    EXPECT_EQ(described.header("cseq"), "1");
    EXPECT_NE(described.body.find("s=S"), std::string::npos) << described.body;
    EXPECT_EQ(options.header("cseq"), "2");
    EXPECT_EQ(options.header("public"), "DESCRIBE, SETUP, TEARDOWN, PLAY");
    EXPECT_EQ(receivers(id), 1u);

    {
        holder set_up(dev->device_mutex());
        a->close();
        EXPECT_TRUE(web_file_answers()) << "the web loop waited for the device mutex";
    }
    EXPECT_TRUE(wait_for([&] { return dev->fsource(id)->rtsp_clients().empty(); }));
    held_loop.stop();
}

TEST_F(Endpoint, AutoUnicastTakeover) {
    start();
    const std::uint32_t id = create(R"({"name":"U","auto_unicast_mode":true})");
    auto s = dev->fsource(id);
    EXPECT_EQ(address(id), "");
    const int stops0 = s->stops, starts0 = s->starts;

    // A describes: the stream goes to A's unicast port.
    auto a = peer("127.0.0.30");
    EXPECT_EQ(a->exchange(describe(id, 1, 5004)).start_line, "RTSP/1.0 200 OK");
    EXPECT_EQ(address(id), "127.0.0.30:5004");
    EXPECT_EQ(s->stops - stops0, 1);
    EXPECT_EQ(s->starts - starts0, 1);

    // A again on a new connection, same port: only the entry is replaced.
    auto a2 = peer("127.0.0.30");
    EXPECT_EQ(a2->exchange(describe(id, 1, 5004)).start_line, "RTSP/1.0 200 OK");
    EXPECT_EQ(s->stops - stops0, 1);
    EXPECT_EQ(s->starts - starts0, 1);
    wire_message m;
    EXPECT_FALSE(a->read(m, std::chrono::milliseconds(300))) << m.start_line << "\n" << m.body << a->announces.size();

    // B takes over: A (the second connection) is told the new SDP and dropped.
    auto b = peer("127.0.0.31");
    EXPECT_EQ(b->exchange(describe(id, 1, 5006)).start_line, "RTSP/1.0 200 OK");
    EXPECT_EQ(address(id), "127.0.0.31:5006");
    EXPECT_EQ(s->stops - stops0, 2);
    EXPECT_EQ(s->starts - starts0, 2);
    ASSERT_TRUE(a2->read(m));
    EXPECT_EQ(m.start_line, "ANNOUNCE  RTSP/1.0");
    EXPECT_NE(m.body.find("c=IN IP4 127.0.0.31\r\n"), std::string::npos);
    EXPECT_NE(m.body.find("m=audio 5006 "), std::string::npos);
    EXPECT_EQ(receivers(id), 1u);
    const auto h = hooks(id);
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[0].substr(0, 12), "+127.0.0.30:");
    EXPECT_EQ(h[1].substr(0, 12), "-127.0.0.30:");
    EXPECT_EQ(h[2].substr(0, 12), "+127.0.0.30:");
    EXPECT_EQ(h[3].substr(0, 12), "-127.0.0.30:");
    EXPECT_EQ(h[4].substr(0, 12), "+127.0.0.31:");

    // Without a unicast port: refused, nothing changes.
    auto c = peer("127.0.0.32");
    wire_message refused = c->exchange(describe(id, 9));
    EXPECT_EQ(refused.start_line.substr(0, 12), "RTSP/1.0 503");
    EXPECT_EQ(refused.header("content-type"), "application/sdp; charset=utf-8");
    EXPECT_TRUE(refused.body.empty());
    EXPECT_EQ(address(id), "127.0.0.31:5006");

    // A port the device cannot send to: refused 400, nothing changes, B keeps the stream.
    const int stops = s->stops, starts = s->starts;
    for (int port : {1, 1023, 30001, 32767, 65535}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(c->exchange(describe(id, 10, port)).start_line.substr(0, 12), "RTSP/1.0 400");
        EXPECT_EQ(address(id), "127.0.0.31:5006");
    }
    EXPECT_EQ(s->stops, stops);
    EXPECT_EQ(s->starts, starts);
    EXPECT_EQ(receivers(id), 1u);

    // B leaves: destination cleared, stream stopped, state published.
    const int publishes = s->publishes;
    b->exchange("TEARDOWN rtsp://x/by-id/" + std::to_string(id) + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(address(id), "");
    EXPECT_EQ(s->stops - stops0, 3);
    EXPECT_GT(s->publishes.load(), publishes);
    EXPECT_NE(logs.text().find("stop(from address: 127.0.0.31:5006)"), std::string::npos);
}

TEST_F(Endpoint, AReceiverTheStreamFailedForLocksNoOtherOut) {
    start();
    const std::uint32_t id = create(R"({"name":"F","auto_unicast_mode":true})");
    auto s = dev->fsource(id);
    read<int>([&] { return s->start_state = -99; });  // the stream to A cannot be set up
    auto a = peer("127.0.0.30");
    EXPECT_EQ(a->exchange(describe(id, 1, 5004)).start_line, "RTSP/1.0 200 OK");
    EXPECT_EQ(read<int>([&] { return s->session_state(); }), -99);
    // A keeps its connection; B is described and takes the source over.
    read<int>([&] { return s->start_state = 2; });
    auto b = peer("127.0.0.31");
    EXPECT_EQ(b->exchange(describe(id, 1, 5006)).start_line, "RTSP/1.0 200 OK");
    EXPECT_EQ(address(id), "127.0.0.31:5006");
    EXPECT_EQ(read<int>([&] { return s->session_state(); }), 2);
}

TEST_F(Endpoint, ATakeoverNeverWaitsOnTheReplacedReceiverOnTheLoopsOnlyThread) {
    // One loop thread: the DESCRIBE is handled on it, so the ANNOUNCE to the replaced
    // receiver cannot be written until the handler returns. Waiting for it there (with
    // the device mutex held) would always run into the drain limit.
    start(1, 1);
    const std::uint32_t id = create(R"({"name":"U","auto_unicast_mode":true})");
    auto a = peer("127.0.0.30");
    a->exchange(describe(id, 1, 5004));
    auto b = peer("127.0.0.31");
    EXPECT_EQ(b->exchange(describe(id, 1, 5006)).start_line, "RTSP/1.0 200 OK");
    wire_message m;
    ASSERT_TRUE(a->read(m));
    EXPECT_EQ(m.start_line, "ANNOUNCE  RTSP/1.0");
    EXPECT_EQ(logs.text().find("still 1 messages"), std::string::npos);
}

TEST_F(Endpoint, SwitchingAutoUnicastOnKeepsTheFirstAddressedReceiver) {
    start();
    const std::uint32_t id = create(R"({"name":"M"})");
    auto a = peer("127.0.0.30"), b = peer("127.0.0.31");
    a->exchange(describe(id, 1, 5004));
    b->exchange(describe(id, 1));
    configure(id, ".streams[0]", R"({"auto_unicast_mode":true})");
    EXPECT_EQ(address(id), "127.0.0.30:5004");
    wire_message m;
    ASSERT_TRUE(b->read(m));
    EXPECT_EQ(m.start_line, "ANNOUNCE  RTSP/1.0");
    EXPECT_EQ(receivers(id), 1u);
    // Back to multicast: a newly allocated group, the receiver stays.
    configure(id, ".streams[0]", R"({"auto_unicast_mode":false})");
    EXPECT_EQ(address(id), "239.1.1.20");
    EXPECT_EQ(receivers(id), 1u);
}

TEST_F(Endpoint, AReceiverWhoseConnectionWasClosedWithoutNoticeIsPruned) {
    start();
    const std::uint32_t id = create(R"({"name":"P","auto_unicast_mode":true})");
    auto a = peer("127.0.0.30");
    a->exchange(describe(id, 1, 5004));
    // The server side closes A's connection without telling the handler.
    {
        boost::unique_lock lock(dev->device_mutex());
        dev->fsource(id)->rtsp_clients()[0].connection->close();
    }
    ASSERT_TRUE(wait_for([&] { return dev->fsource(id)->rtsp_clients()[0].connection->closed(); }));
    // The next receiver finds the list walked: A is gone without a takeover ANNOUNCE.
    auto b = peer("127.0.0.31");
    EXPECT_EQ(b->exchange(describe(id, 1, 5006)).start_line, "RTSP/1.0 200 OK");
    EXPECT_EQ(receivers(id), 1u);
    EXPECT_EQ(address(id), "127.0.0.31:5006");
}

TEST_F(Endpoint, SettingOutputPortsDropsEveryReceiverSilently) {
    start(2);
    const std::uint32_t id = create(R"({"name":"O"})");
    auto a = peer("127.0.0.30");
    a->exchange(describe(id, 1));
    configure(id, "", R"({"output_interfaces":2})");
    EXPECT_EQ(receivers(id), 0u);
    wire_message m;
    EXPECT_FALSE(a->read(m, std::chrono::milliseconds(300)));
}

// SETUP answers the transport the source streams, as RFC 2326 clients read it, or 461 for one
// it cannot give; SETUP and PLAY of a path naming no source find nothing; the session id is
// the connection's own, and PLAY and TEARDOWN are checked against it.
TEST_F(Endpoint, SetupAndPlayAnswerTheTransportStreamed) {
    start();
    const std::uint32_t m = create(R"({"name":"M"})");
    const std::uint32_t u = create(R"({"name":"U","auto_unicast_mode":true})");
    ASSERT_EQ(address(m), "239.1.1.20");
    const std::string group = "RTP/AVP;multicast;destination=239.1.1.20;port=5004;ttl=15";
    auto setup = [](const std::string& path, int cseq, const std::string& transport) {
        return "SETUP rtsp://x" + path + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" +
               (transport.empty() ? "" : "Transport: " + transport + "\r\n") + "\r\n";
    };
    auto p = peer("127.0.0.30");
    const std::string session = p->exchange(setup("/by-id/1", 1, "")).header("session");
    ASSERT_EQ(session.size(), 16u);
    EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos) << session;
    // The auto-unicast source streams to the host that described it last, from its port.
    ASSERT_EQ(p->exchange(describe(u, 2, 6000)).start_line, "RTSP/1.0 200 OK");
    ASSERT_EQ(address(u), "127.0.0.30:6000");

    struct row {
        std::string request;
        std::string status_line;
        std::string transport;  // answered, "" for none
    };
    const std::vector<row> rows = {
        // ffmpeg's tries, in its order: UDP unicast, TCP interleaved, multicast.
        {setup("/by-id/1", 3, "RTP/AVP/UDP;unicast;client_port=5000-5001"), "RTSP/1.0 461 Unsupported Transport", ""},
        {setup("/by-id/1", 4, "RTP/AVP/TCP;unicast;interleaved=0-1"), "RTSP/1.0 461", ""},
        {setup("/by-id/1", 5, "RTP/AVP/UDP;multicast"), "RTSP/1.0 200 OK", group},
        {setup("/by-name/M/", 6, "RTP/AVP"), "RTSP/1.0 200", group},  // multicast unless it says unicast
        {setup("/by-name/M", 7, "RTP/AVP;unicast;client_port=1-2, rtp/avp;multicast;ttl=127;mode=\"PLAY\""),
         "RTSP/1.0 200", group},
        {setup("/by-name/M", 8, "RTP/AVP;multicast;mode=\"RECORD\""), "RTSP/1.0 461", ""},
        {setup("/by-name/M", 9, "RTP/SAVP;multicast"), "RTSP/1.0 461", ""},
        {setup("/by-name/M", 10, "RTP/AVP;multicast;destination=239.9.9.9;port=7000"), "RTSP/1.0 200", group},
        {setup("/by-name/U", 11, "RTP/AVP/UDP;unicast;client_port=6000-6001"), "RTSP/1.0 200",
         "RTP/AVP;unicast;destination=127.0.0.30;client_port=6000"},
        {setup("/by-name/U", 12, ""), "RTSP/1.0 200", "RTP/AVP;unicast;destination=127.0.0.30;client_port=6000"},
        {setup("/by-name/U", 13, "RTP/AVP;multicast"), "RTSP/1.0 461", ""},
        {setup("/by-name/None", 14, "RTP/AVP;multicast"), "RTSP/1.0 404", ""},
        {setup("/by-id/99", 15, ""), "RTSP/1.0 404", ""},
        {"PLAY rtsp://x/by-name/None RTSP/1.0\r\nCSeq: 16\r\n\r\n", "RTSP/1.0 404", ""},
        {"PLAY rtsp://x/by-id/1 RTSP/1.0\r\nCSeq: 17\r\nSession: " + session + "\r\n\r\n", "RTSP/1.0 200", ""},
        {"PLAY rtsp://x/by-id/1 RTSP/1.0\r\nCSeq: 18\r\nSession: " + session + ";timeout=60\r\n\r\n",
         "RTSP/1.0 200", ""},
        {"PLAY rtsp://x/by-id/1 RTSP/1.0\r\nCSeq: 19\r\nSession: 0\r\n\r\n", "RTSP/1.0 454", ""},
        {"TEARDOWN rtsp://x/by-id/1 RTSP/1.0\r\nCSeq: 20\r\nSession: " + session + "\r\n\r\n", "RTSP/1.0 200",
         ""},
    };
    for (const auto& r : rows) {
        wire_message a = p->exchange(r.request);
        EXPECT_EQ(a.start_line.substr(0, r.status_line.size()), r.status_line) << r.request;
        const std::size_t cseq = r.request.find("CSeq: ") + 6;
        EXPECT_EQ(a.header("cseq"), r.request.substr(cseq, r.request.find('\r', cseq) - cseq)) << r.request;
        EXPECT_EQ(a.header("transport"), r.transport) << r.request;
        const bool answered = a.start_line.substr(9, 3) == "200" && r.request.rfind("TEARDOWN", 0) != 0;
        EXPECT_EQ(a.header("session"), answered ? session : "") << r.request;
    }

    // Another host is not given the unicast stream, and its connection has a session of its own.
    auto q = peer("127.0.0.31");
    EXPECT_EQ(q->exchange(setup("/by-name/U", 1, "RTP/AVP;unicast;client_port=6000-6001")).start_line.substr(0, 12),
              "RTSP/1.0 461");
    wire_message other = q->exchange(setup("/by-name/M", 2, "RTP/AVP;multicast"));
    EXPECT_EQ(other.header("transport"), group);
    EXPECT_EQ(other.header("session").size(), 16u);
    EXPECT_NE(other.header("session"), session);
    EXPECT_EQ(q->exchange("PLAY rtsp://x/by-name/M RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n")
                  .start_line.substr(0, 12),
              "RTSP/1.0 454");

    // With RTCP the stream takes the port after its RTP port too: a port pair.
    dev->fsource(m)->rtcp = true;
    dev->fsource(u)->rtcp = true;
    EXPECT_EQ(q->exchange(setup("/by-name/M", 4, "RTP/AVP;multicast")).header("transport"),
              "RTP/AVP;multicast;destination=239.1.1.20;port=5004-5005;ttl=15");
    EXPECT_EQ(p->exchange(setup("/by-name/U", 21, "RTP/AVP;unicast;client_port=6000-6001")).header("transport"),
              "RTP/AVP;unicast;destination=127.0.0.30;client_port=6000-6001");
}

}  // namespace
