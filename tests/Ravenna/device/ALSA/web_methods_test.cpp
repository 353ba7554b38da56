// The device's web server as clients meet it over loopback: HEAD on every route (REST,
// commands, CometD) is GET without the body on a keep-alive connection, and a method a
// route does not allow, or no route implements, is refused as such.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/ALSA/loopback_device.h"
#include "Ravenna/device/ALSA/table_callback.h"
#include "Ravenna/device/device_network_base.h"
#include "Ravenna/device/rest_api.h"
#include "cometd/handler_impl.h"
#include "common/raw_peer.h"
#include "device/adservice.h"
#include "device/fake_client.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

namespace {

using tools::resolver::manager;
using tools::resolver::singleton_item;

struct WebMethods : test::loopback_device {
    WebMethods() : loopback_device("127.0.1.53") {}

    // Sends HEAD and GET on one connection; what came back once the GET's answer is whole
    // (two heads and the body the second announces), and a short wait for more.
    std::string head_then_get(const std::string& requests) {
        test::raw_peer peer(address, port, address);
        EXPECT_TRUE(peer.send(requests));
        const std::string first = peer.read_until("\r\n\r\n");
        const std::size_t second_at = first.find("\r\n\r\n") + 4;
        const std::string both = peer.read_until("\r\n\r\n", second_at);
        const std::size_t second_end = both.find("\r\n\r\n", second_at);
        if (second_end == std::string::npos) return both;
        const std::size_t length = content_length(both.substr(second_at, second_end + 4 - second_at));
        if (length == std::string::npos) return both;
        peer.read_at_least(second_end + 4 + length);
        peer.timeout(200);
        return peer.read_at_least(second_end + 4 + length + 1);
    }
    static std::size_t content_length(const std::string& head) {
        const auto at = head.find("content-length: ");
        return at == std::string::npos ? std::string::npos : std::strtoul(head.c_str() + at + 16, nullptr, 10);
    }
};

// HEAD, then the same request as GET on one keep-alive connection: the first answer is a
// head announcing a body it does not carry, the second a whole answer of its own.
TEST_F(WebMethods, HeadIsGetWithoutTheBodyOnEveryRoute) {
    const std::string status_query = R"({"path":"$"})";
    const struct {
        const char* name;
        std::string target, body;
    } routes[] = {
        {"commands", "/commands/get_device_status", ""},
        {"REST", "/API/get_device_status", status_query},
        {"CometD", "/cometd?message=%5B%7B%22channel%22%3A%22%2Fmeta%2Fhandshake%22%2C%22version%22%3A%221.0%22%2C"
                   "%22supportedConnectionTypes%22%3A%5B%22long-polling%22%5D%7D%5D",
         ""},
    };
    for (const auto& r : routes) {
        const std::string body = r.body.empty() ? "" : "Content-Type: application/json\r\nContent-Length: " +
                                                           std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
        const std::string end = r.body.empty() ? "\r\n" : "";
        const std::string text = head_then_get("HEAD " + r.target + " HTTP/1.1\r\nHost: x\r\n" +
                                               (body.empty() ? end : body) + "GET " + r.target +
                                               " HTTP/1.1\r\nHost: x\r\n" + (body.empty() ? end : body));
        const std::size_t head_end = text.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << r.name;
        const std::string head = text.substr(0, head_end + 4);
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.name << ": " << head;
        EXPECT_NE(content_length(head), std::string::npos) << r.name;
        EXPECT_GT(content_length(head), 0u) << r.name;
        // What follows the head is the GET's answer, whole and alone.
        const std::string get = text.substr(head.size());
        ASSERT_EQ(get.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.name << ": " << get.substr(0, 200);
        const std::size_t get_head_end = get.find("\r\n\r\n");
        ASSERT_NE(get_head_end, std::string::npos) << r.name;
        EXPECT_EQ(get.size() - get_head_end - 4, content_length(get.substr(0, get_head_end + 4))) << r.name;
    }
}

TEST_F(WebMethods, MethodsARouteDoesNotAllowAreRefusedNamingThoseItDoes) {
    const struct {
        std::string request;
        std::string start_line, allow;
    } cases[] = {
        {"PUT /API/configure_device", "HTTP/1.1 405 Method Not Allowed", "POST"},
        {"GET /API/send_command", "HTTP/1.1 405 Method Not Allowed", "POST"},
        {"POST /API/get_device_status", "HTTP/1.1 405 Method Not Allowed", "GET, HEAD"},
        {"DELETE /API/send_query", "HTTP/1.1 405 Method Not Allowed", "GET, HEAD"},
        {"BREW /API/get_device_status", "HTTP/1.1 501 Not Implemented", ""},
        {"BREW /commands/get_device_status", "HTTP/1.1 501 Not Implemented", ""},
        {"BREW /cometd", "HTTP/1.1 501 Not Implemented", ""},
    };
    for (const auto& c : cases) {
        test::raw_peer peer(address, port, address);
        ASSERT_TRUE(peer.send(c.request + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                          "Content-Length: 12\r\n\r\n{\"path\":\"$\"}"));
        test::wire_message m;
        ASSERT_TRUE(peer.read(m)) << c.request;
        EXPECT_EQ(m.start_line, c.start_line) << c.request;
        EXPECT_EQ(m.header("allow"), c.allow) << c.request;
    }
}

// A request that passed the router as the device went (the stop, a driver's return) is told
// 503 with a time to ask again, as the router tells those after it, never 500.
TEST_F(WebMethods, ARequestThatFindsTheDeviceGoneIsToldToComeBack) {
    manager::remove_item<device::device>();
    const struct {
        const char* request;
    } cases[] = {
        {"GET /API/get_device_status"},
        {"POST /API/configure_device"},
        {"GET /API/send_query"},
        {"GET /commands/get_device_status"},
    };
    for (const auto& c : cases) {
        test::raw_peer peer(address, port, address);
        const std::string body = R"({"path":"$.network","value":{},"query":"x"})";
        ASSERT_TRUE(peer.send(std::string(c.request) + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        test::wire_message m;
        ASSERT_TRUE(peer.read(m)) << c.request;
        EXPECT_EQ(m.start_line, "HTTP/1.1 503 Service Unavailable") << c.request;
        EXPECT_FALSE(m.header("retry-after").empty()) << c.request;
    }
    manager::set_item<device::device>(new singleton_item<device::device>(dev), 0);
}

struct OneWebThread : test::loopback_device {
    OneWebThread() : loopback_device("127.0.1.53", 1) {}
};

// A query lists the sessions under the device mutex, which a set-up holds while it waits
// for the driver: it waits on the work loop, and the web loop (one thread, as on a one-core
// box) answers another request meanwhile; the query is answered once the mutex is free.
TEST_F(OneWebThread, AQueryWaitsForTheDeviceOffTheWebLoop) {
    httprtsp::io_service_helper work_loop(1);
    router->add_handler("/API", std::make_shared<api_handler>(work_loop.io_service_));
    const std::string query = R"({"query":"sessions_ex"})";
    test::raw_peer asker(address, port, address);
    {
        boost::unique_lock held(dev->device_mutex());
        ASSERT_TRUE(asker.send("GET /API/send_query HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                               "Content-Length: " + std::to_string(query.size()) + "\r\n\r\n" + query));
        // A refusal needs no device.
        test::raw_peer other(address, port, address);
        ASSERT_TRUE(other.send("POST /API/get_device_status HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
        test::wire_message refused;
        ASSERT_TRUE(other.read(refused)) << "the web loop waited for the device mutex";
        EXPECT_EQ(refused.start_line, "HTTP/1.1 405 Method Not Allowed");
    }
    test::wire_message answer;
    ASSERT_TRUE(asker.read(answer));
    EXPECT_EQ(answer.start_line, "HTTP/1.1 200 OK");
    EXPECT_NE(answer.body.find("sessions_ex"), std::string::npos) << answer.body;
}

}  // namespace
