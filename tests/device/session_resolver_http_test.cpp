// "http://" sinks against Python's own HTTP server and a scripted server that misbehaves.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "device/standard_session_resolver_http.h"
#include "device/support/closed_port.h"
#include "device/support/peer_process.h"
#include "device/support/resolver_fixture.h"
#include "httprtsp/io_service_helper.h"

namespace {

const std::string peers = std::string(TOVREN_SOURCE_DIR) + "/tests/device/sdp_peers.py";

std::string port_of(test::peer_process& p, const std::string& marker) {
    const std::string line = p.line();
    const auto at = line.find(marker);
    if (at == std::string::npos) throw std::runtime_error("peer did not start: " + line);
    return std::to_string(std::stoi(line.substr(at + marker.size())));
}

using test::closed_port;

// A folder served by Python's HTTP server whose one description, s.sdp, can be replaced
// whole (written aside, then renamed) while it is served.
struct served_sdp {
    served_sdp() {
        if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
        file = std::string(dir) + "/s.sdp";
    }
    ~served_sdp() {
        server.reset();  // ends before the folder goes
        std::remove(file.c_str());
        ::rmdir(dir);
    }
    void serve(const char* name, unsigned rate) {
        std::ofstream(file + ".new") << "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=" << name
                                     << "\r\nt=0 0\r\nm=audio 5004 RTP/AVP 97\r\nc=IN IP4 239.1.2.3/15\r\n"
                                        "a=rtpmap:97 L24/"
                                     << rate << "/2\r\n";
        std::rename((file + ".new").c_str(), file.c_str());
    }
    // Starts the server (once something is served); the URL of the description.
    std::string url() {
        server = std::make_unique<test::peer_process>(std::vector<std::string>{
            "/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir});
        return "http://127.0.0.1:" + port_of(*server, " port ") + "/s.sdp";
    }

    char dir[32] = "/tmp/tovren-sdp-XXXXXX";
    std::string file;
    std::unique_ptr<test::peer_process> server;
};

struct Http : test::resolver_fixture {};

TEST_F(Http, PythonHttpServerServesTheSdpFile) {
    char dir[] = "/tmp/tovren-sdp-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    std::ofstream(std::string(dir) + "/a.sdp")
        << "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=From Python\r\nt=0 0\r\nm=audio 5004 RTP/AVP 97\r\n"
           "c=IN IP4 239.1.2.3/15\r\na=rtpmap:97 L24/48000/2\r\n";
    {
        test::peer_process server({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                   "--directory", dir});
        const std::string port = port_of(server, " port ");
        set_source("http://127.0.0.1:" + port + "/a.sdp");
        ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr; }));
        EXPECT_EQ(sink->sdp()->name, "From Python");
        EXPECT_EQ(sink->starts, 1);
        EXPECT_EQ(sink->session_state(), 1);
        EXPECT_NE(dev->sink_state_text(1).find(R"("name":"From Python")"), std::string::npos);
    }
    std::remove((std::string(dir) + "/a.sdp").c_str());
    ::rmdir(dir);
}

TEST_F(Http, TheTargetIsThePathAndHostTheAuthorityAsWritten) {
    test::peer_process server({"/usr/bin/python3", "-u", peers, "http"});
    const std::string port = port_of(server, "PORT ");
    set_source("http://127.0.0.1:" + port + "/sdp/one.sdp?x=1#frag");
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr; }));
    EXPECT_EQ(sink->sdp()->name, "/sdp/one.sdp");
    EXPECT_EQ(sink->sdp()->information, "127.0.0.1:" + port);
}

TEST_F(Http, EveryWayAServerFails) {
    test::peer_process server({"/usr/bin/python3", "-u", peers, "http"});
    const std::string port = port_of(server, "PORT ");
    struct row {
        const char* what;
        std::string url;
        std::int32_t code;
        std::string log;
    } rows[] = {
        {"200 without a body", "/nobody", -93, "empty reply for SDP"},
        {"200 with junk", "/junk", -93, "exception while parsing SDP"},
        {"200 with text that is not UTF-8", "/notutf8", -93, "exception while parsing SDP"},
        {"404", "/404", -93, "HTTP status 404 for SDP from http://127.0.0.1:" + port + "/404"},
        {"500", "/500", -93, "HTTP status 500"},
        {"closed without a reply", "/close", -93, "No connection to http server"},
        {"never answers", "/silent", -93, "No connection to http server"},
        {"refused", "", -93, "No connection to http server"},
        // Not even read: a fetched SDP is bounded like a manual one.
        {"200 with an SDP over 16 KB", "/big", -93, "over the limit of 16384"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        logs.take();
        {
            boost::unique_lock lock(dev->device_mutex());
            sink->session_state(5);
        }
        set_source(r.url.empty() ? "http://127.0.0.1:" + closed_port() + "/a.sdp"
                                 : "http://127.0.0.1:" + port + r.url);
        EXPECT_TRUE(wait_for_log(r.log)) << logs.text();
        EXPECT_TRUE(wait_for([&] { return sink->session_state() == r.code; }));
        EXPECT_FALSE(sink->sdp());
        set_source("");  // next row's source differs
    }
}

// 503 (a device that is starting: its source is not set up yet) is no failure: the sink
// waits at 0, showing no error, and asks again on the back-off.
TEST_F(Http, A503IsWaitedOutAtZeroAndAskedAgain) {
    test::peer_process server({"/usr/bin/python3", "-u", peers, "http"});
    const std::string port = port_of(server, "PORT ");
    set_source("http://127.0.0.1:" + port + "/503");
    ASSERT_TRUE(wait_for_log("resolving again in 1000 ms")) << logs.text();
    EXPECT_EQ(code(), 0);
    ASSERT_TRUE(wait_for_log("resolving again in 2000 ms")) << logs.text();
    EXPECT_EQ(code(), 0);
    EXPECT_EQ(sink->resolution_failure(), 0);
    EXPECT_FALSE(sink->sdp());
    EXPECT_EQ(logs.text().find("HTTP status 503"), std::string::npos) << logs.text();
}

// A receiver that boots before its sender: the server is down when the sink resolves and
// comes up later on the same port. The sink finds it by itself (no configuration change),
// showing the failure in between.
TEST_F(Http, ASenderThatComesUpLaterIsFoundWithoutHelp) {
    const std::string port = closed_port();
    set_source("http://127.0.0.1:" + port + "/late.sdp");
    ASSERT_TRUE(wait_for([&] { return code() == -93; })) << "the refused GET";
    ASSERT_TRUE(wait_for_log("resolving again in 1000 ms")) << logs.text();
    test::peer_process server({"/usr/bin/python3", "-u", peers, "http", port});
    ASSERT_EQ(port_of(server, "PORT "), port);
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr; }, std::chrono::seconds(45)))
        << "the SDP once the server is up; state " << sink->session_state();
    EXPECT_EQ(sink->sdp()->name, "/late.sdp");
    EXPECT_EQ(sink->resolution_failure(), 0);
}

// A description the sink refuses (its source still at the old rate, say) is fetched again on
// the resolution back-off, not taken again at once; the changed one is taken when the server
// serves it, with no configuration change.
TEST_F(Http, ARefusedDescriptionIsFetchedAgainUntilItChanges) {
    served_sdp served;
    served.serve("Old", 48000);
    {
        const std::string url = served.url();
        {
            boost::unique_lock lock(dev->device_mutex());
            sink->refused_name = "Old";
        }
        set_source(url);
        ASSERT_TRUE(wait_for([&] { return code() == -19; }));
        // The same text again: fetched on the back-off, whose delay grows.
        ASSERT_TRUE(wait_for_log("resolving again in 1000 ms")) << logs.text();
        ASSERT_TRUE(wait_for_log("resolving again in 2000 ms")) << logs.text();
        EXPECT_EQ(code(), -19);
        {
            boost::unique_lock lock(dev->device_mutex());
            sink->start_state = 3;  // the new one is received at once
        }
        served.serve("New", 96000);
        ASSERT_TRUE(wait_for([&] { return sink->sdp() && sink->sdp()->name == "New"; }, std::chrono::seconds(30)))
            << "state " << code();
        EXPECT_TRUE(wait_for([&] { return code() == 3; }));
        EXPECT_NE(dev->sink_state_text(1).find(R"("name":"New")"), std::string::npos);
        // Taken and received: no fetch is scheduled any more.
        logs.take();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(logs.text().find("resolving again"), std::string::npos) << logs.text();
    }
}

// A sink whose stream is set up (2) and not received yet: the server is asked again on the
// back-off, an unchanged description sets nothing up again, a changed one is taken, and
// the asking ends once the sink receives.
TEST_F(Http, ASinkNotReceivingFollowsAChangedDescription) {
    served_sdp served;
    served.serve("At 48k", 48000);
    {
        const std::string url = served.url();
        {
            boost::unique_lock lock(dev->device_mutex());
            sink->start_state = 2;
        }
        set_source(url);
        ASSERT_TRUE(wait_for([&] { return sink->sdp() && code() == 2; }));
        EXPECT_EQ(sink->starts, 1);
        ASSERT_TRUE(wait_for_log("resolving again in 1000 ms")) << logs.text();
        ASSERT_TRUE(wait_for_log("resolving again in 2000 ms")) << logs.text();
        EXPECT_TRUE(wait_for_log("SDP has not changed")) << logs.text();
        EXPECT_EQ(sink->starts, 1) << "the same description set up again";
        EXPECT_EQ(code(), 2);
        served.serve("At 96k", 96000);
        ASSERT_TRUE(wait_for([&] { return sink->sdp() && sink->sdp()->name == "At 96k"; }, std::chrono::seconds(30)))
            << "state " << code();
        EXPECT_EQ(sink->starts, 2);
        EXPECT_NE(dev->sink_state_text(1).find("L24/96000/2"), std::string::npos);
        // Receiving: nothing more is fetched.
        {
            boost::unique_lock lock(dev->device_mutex());
            sink->session_state(3);
        }
        ASSERT_TRUE(wait_for_log("resolving again")) << "the fetch after the change";
        const int starts = sink->starts;
        logs.take();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(logs.text().find("resolving again"), std::string::npos) << logs.text();
        EXPECT_EQ(sink->starts, starts);
    }
}

// A server that answers its source is not there (404: deleted, switched off) stops what the
// sink played of it and takes its description; the source served again is taken again. A
// server that does not answer at all stops nothing.
TEST_F(Http, ASourceThatIsGoneStopsTheStreamAndIsTakenAgainOnItsReturn) {
    served_sdp served;
    served.serve("On", 48000);
    const std::string url = served.url();
    {
        boost::unique_lock lock(dev->device_mutex());
        sink->start_state = 2;  // set up, not receiving: fetched again on the back-off
    }
    set_source(url);
    ASSERT_TRUE(wait_for([&] { return sink->sdp() && code() == 2; }));
    const int stops = sink->stops, starts = sink->starts;
    std::remove(served.file.c_str());
    ASSERT_TRUE(wait_for([&] { return code() == -93; }, std::chrono::seconds(30))) << "state " << code();
    EXPECT_FALSE(sink->sdp());
    EXPECT_EQ(sink->stops, stops + 1) << "the stream of a source that is gone stops";
    served.serve("On again", 48000);
    ASSERT_TRUE(wait_for([&] { return sink->sdp() && code() == 2; }, std::chrono::seconds(30))) << "state " << code();
    EXPECT_EQ(sink->sdp()->name, "On again");
    EXPECT_EQ(sink->starts, starts + 1);
    // The server goes: no answer at all, the stream stays.
    const int stops_before = sink->stops;
    served.server.reset();
    ASSERT_TRUE(wait_for([&] { return code() == -93; }, std::chrono::seconds(30))) << "state " << code();
    EXPECT_EQ(sink->stops, stops_before);
    EXPECT_TRUE(sink->sdp());
}

TEST_F(Http, AReplacedResolverNeitherReportsNorLeaks) {
    set_source("http://127.0.0.1:" + closed_port() + "/a.sdp");
    ASSERT_TRUE(wait_for([&] { return code() == -93; }));
    std::weak_ptr<device::standard_session_resolver> first = sink->resolver();
    ASSERT_FALSE(first.expired());

    test::peer_process server({"/usr/bin/python3", "-u", peers, "http"});
    const std::string port = port_of(server, "PORT ");
    set_source("http://127.0.0.1:" + port + "/silent");
    std::weak_ptr<device::standard_session_resolver> second = sink->resolver();
    // The failed one is gone: its client held it only weakly.
    EXPECT_TRUE(wait_for([&] { return first.expired(); }));

    logs.take();
    set_source("manual://", "v=0\r\ns=Manual\r\nt=0 0\r\n");
    ASSERT_EQ(code(), 1);
    // The silent request ends at its deadline, after the sink moved on: no -93 then.
    ASSERT_TRUE(wait_for_log("No connection to http server"));
    EXPECT_EQ(code(), 1);
    EXPECT_EQ(sink->sdp()->name, "Manual");
    EXPECT_TRUE(wait_for([&] { return second.expired(); }));
}

// Once the device's work loop is stopped (the device going), a reply is taken on the event
// loop: posted to the stopped loop, it would wait for ever, holding its resolver past the
// event loop whose sockets and timers the resolver holds.
TEST_F(Http, AReplyAfterTheWorkLoopStoppedIsTakenOnTheEventLoop) {
    httprtsp::io_service_helper work_loop(1);
    dev->use_work_loop(work_loop.io_service_);
    work_loop.stop();
    test::peer_process server({"/usr/bin/python3", "-u", peers, "http"});
    set_source("http://127.0.0.1:" + port_of(server, "PORT ") + "/sdp/one.sdp");
    ASSERT_TRUE(wait_for([&] { return sink->sdp() != nullptr; }));
    EXPECT_EQ(sink->sdp()->name, "/sdp/one.sdp");
}

// While a set-up holds the device mutex (waiting for the driver), the sources' replies wait
// for it on the device's work loop, not on the event loop's threads (two sinks' replies
// would hold both), and each sink takes its description once the mutex is free.
TEST_F(Http, RepliesWaitForTheDeviceOnTheWorkLoop) {
    httprtsp::io_service_helper work_loop(1);
    dev->use_work_loop(work_loop.io_service_);
    std::promise<std::thread::id> work_thread;
    boost::asio::post(*work_loop.io_service_, [&] { work_thread.set_value(std::this_thread::get_id()); });
    const std::thread::id work_id = work_thread.get_future().get();
    auto second = dev->add_framework_sink(2);

    // A server that answers each of two requests once the test lets it.
    boost::asio::io_service server_io;
    boost::asio::ip::tcp::acceptor acceptor(server_io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string port = std::to_string(acceptor.local_endpoint().port());
    std::promise<void> answer;
    std::shared_future<void> answer_now = answer.get_future().share();
    std::atomic<int> requests{0};
    std::thread server([&] {
        std::vector<boost::asio::ip::tcp::socket> sockets;
        for (int i = 0; i < 2; ++i) {
            sockets.emplace_back(server_io);
            boost::system::error_code ec;
            acceptor.accept(sockets.back(), ec);
            boost::asio::streambuf in;
            if (!ec) boost::asio::read_until(sockets.back(), in, "\r\n\r\n", ec);
            if (ec) return;
            ++requests;
        }
        answer_now.wait();
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            const std::string sdp = "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=Held " + std::to_string(i) +
                                    "\r\nt=0 0\r\nm=audio 5004 RTP/AVP 97\r\nc=IN IP4 239.1.2.3/15\r\n"
                                    "a=rtpmap:97 L24/48000/2\r\n";
            boost::system::error_code ec;
            boost::asio::write(sockets[i], boost::asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " +
                                                               std::to_string(sdp.size()) + "\r\n\r\n" + sdp),
                               ec);
        }
    });
    // A failed check below leaves no thread blocked in accept behind it.
    struct ender {
        std::thread& t;
        boost::asio::ip::tcp::acceptor& a;
        std::promise<void>& p;
        ~ender() {
            if (!t.joinable()) return;
            ::shutdown(a.native_handle(), SHUT_RDWR);
            try {
                p.set_value();
            } catch (const std::future_error&) {
            }
            t.join();
        }
    } end_server{server, acceptor, answer};
    set_source("http://127.0.0.1:" + port + "/a.sdp");
    dev->configure_sink(2, R"({"path":"$.sessions.sinks[?(@.id==2)][0]","value":{"source":"http://127.0.0.1:)" +
                               port + R"(/b.sdp"}})");
    ASSERT_TRUE(wait_for([&] { return requests == 2; }));
    {
        boost::unique_lock held(dev->device_mutex());
        answer.set_value();
        server.join();  // both replies sent while the mutex is held
        EXPECT_EQ(sink->starts, 0);
        EXPECT_EQ(second->starts, 0);
    }
    EXPECT_TRUE(wait_for([&] { return sink->sdp() && second->sdp(); }));
    EXPECT_EQ(sink->starts, 1);
    EXPECT_EQ(second->starts, 1);
    EXPECT_EQ(sink->started_on.load(), work_id) << "a reply was taken on the event loop";
    EXPECT_EQ(second->started_on.load(), work_id) << "a reply was taken on the event loop";
}

}  // namespace
