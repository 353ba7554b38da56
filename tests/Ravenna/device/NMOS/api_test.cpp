// The node's Node and Connection APIs on a real loopback server, asked by curl, over a fake
// device with two sources and two sinks; its manifest hrefs point at a small server that
// answers "/by-id/N" with an SDP. Every JSON body is checked against the AMWA schemas.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "Ravenna/device/NMOS/NMOS.h"
#include "Ravenna/device/NMOS/NMOSActivation.h"
#include "Ravenna/device/NMOS/support/fake_device.h"
#include "Ravenna/device/NMOS/support/schema_validator.h"
#include "common/eventually.h"
#include "common/log_capture.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "httprtsp/server.h"
#include "httprtsp/uri.h"
#include "tools/limits.h"
#include "zeroconf/netns_peer.h"

namespace {

using device::NMOS::NMOS;
using namespace std::chrono_literals;
using test::nmos::eventually;

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\r') {
            out += "\\r";
            continue;
        }
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// One exchange as curl saw it: the last header block (status and headers, names lower
// case) and the body.
struct exchange {
    int status = 0;
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::string raw;

    std::vector<std::string> all(const std::string& name) const {
        std::vector<std::string> values;
        auto range = headers.equal_range(name);
        for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
        return values;
    }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

exchange parse_exchange(const std::string& raw) {
    exchange e;
    e.raw = raw;
    std::size_t at = 0;
    while (raw.compare(at, 5, "HTTP/") == 0) {
        const std::size_t end = raw.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        const std::string block = raw.substr(at, end - at);
        e.headers.clear();
        std::size_t line_end = block.find("\r\n");
        const std::string status_line = block.substr(0, line_end);
        const std::size_t space = status_line.find(' ');
        e.status = space == std::string::npos ? 0 : std::atoi(status_line.c_str() + space + 1);
        while (line_end != std::string::npos) {
            const std::size_t next = block.find("\r\n", line_end + 2);
            const std::string line = block.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                e.headers.emplace(lower(line.substr(0, colon)), value);
            }
            line_end = next;
        }
        at = end + 4;
    }
    e.body = raw.substr(at);
    return e;
}

// curl with the headers on standard output (-D -); a method other than GET and HEAD
// sends body as JSON.
exchange curl(const std::string& method, const std::string& url, const std::string& body = std::string(),
              std::vector<std::string> extra = {}) {
    // -I writes the headers itself.
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "10"};
    if (method == "HEAD") {
        argv.push_back("-I");
    } else {
        argv.insert(argv.end(), {"-D", "-"});
    }
    // A body past what one argument may hold goes through a file.
    std::string body_file;
    if (body.size() > 64 * 1024) {
        char name[] = "/tmp/nmos_api_body_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) {
            for (std::size_t done = 0; done < body.size();) {
                const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
                if (n <= 0) break;
                done += std::size_t(n);
            }
            ::close(fd);
            body_file = name;
        }
    }
    if (method != "GET" && method != "HEAD") {
        argv.insert(argv.end(), {"-X", method, "-H", "Content-Type: application/json", "--data-binary",
                                 body_file.empty() ? body : "@" + body_file});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    exchange e = parse_exchange(test::run(argv, std::chrono::seconds(20)));
    if (!body_file.empty()) ::unlink(body_file.c_str());
    return e;
}

// The cross-origin headers every reply carries, "Access-Control-Allow-Methods" aside: it
// lists what the path takes (its "Allow"), or every method the node takes; and
// "Access-Control-Allow-Headers": what a preflight asked for, else the node's own.
const char* const cors_headers[][2] = {
    {"access-control-allow-origin", "*"},
    {"access-control-max-age", "3600"},
};
const std::string own_allowed_headers = "Content-Type, Accept";
const std::string node_methods = "GET, PUT, POST, PATCH, HEAD, OPTIONS";

// The SDP of source N, as the device's session endpoint would serve it.
std::string source_sdp(const std::string& id) {
    return "v=0\r\no=- " + id + " 1 IN IP4 127.0.0.1\r\ns=Source " + id + "\r\nc=IN IP4 239.1.1." + id +
           "/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/2\r\n";
}

// Answers "/by-id/N" with the SDP of source N as "application/sdp", anything else 404.
class sdp_endpoint : public httprtsp::request_handler_base {
public:
    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request) override {
        if (!request) return;
        auto reply = std::make_shared<httprtsp::reply>(*request);
        const std::string path = httprtsp::uri(request->uri).path;
        if (path.rfind("/by-id/", 0) == 0) {
            reply->status(httprtsp::reply::ok, false);
            reply->add_header("Content-Type", "application/sdp");
            reply->content(source_sdp(path.substr(7)));
        } else if (path.rfind("/port-5916/", 0) == 0) {
            // A sender whose stream goes to a port outside every receiver's constraints.
            std::string sdp = source_sdp(path.substr(11));
            sdp.replace(sdp.find("audio 5004 "), 11, "audio 5916 ");
            reply->status(httprtsp::reply::ok, false);
            reply->add_header("Content-Type", "application/sdp");
            reply->content(sdp);
        } else {
            reply->status(httprtsp::reply::not_found, true);
        }
        connection->send_message(reply);
    }
};

// Schema cases gathered over one test and checked in one run of the validator per API.
struct schema_cases {
    std::vector<test::nmos::schema_case> node, connection;

    void add(bool connection_api, const std::string& schema, const std::string& document) {
        auto& list = connection_api ? connection : node;
        list.push_back({schema + " #" + std::to_string(list.size()), schema, document});
    }
    void check() {
        TOVREN_REQUIRE_NMOS_SCHEMAS(test::nmos::schema_folder());
        TOVREN_REQUIRE_NMOS_SCHEMAS(test::nmos::is05_schema_folder());
        for (bool is05 : {false, true}) {
            const auto& list = is05 ? connection : node;
            if (list.empty()) continue;
            const auto run = is05 ? test::nmos::validate(list, test::nmos::is05_schema_folder())
                                  : test::nmos::validate(list);
            ASSERT_TRUE(run.ran) << run.error;
            for (const auto& c : list) EXPECT_EQ(run.verdicts.at(c.name), "ok") << c.name << ": " << c.document;
        }
    }
};

class Api : public ::testing::Test {
protected:
    void SetUp() override {
        sdp_server = std::make_shared<httprtsp::server>("127.0.0.1", "0", std::make_shared<sdp_endpoint>(),
                                                        sdp_pool.io_service_, 0);
        sdp_port = sdp_server->local_endpoint().port();
        device.host.endpoints = {{"127.0.0.1", sdp_port, "00-00-5e-00-53-0c", "eth0", "local"}};
        device.state.sources = {{1, "Source one", "L24", "[0,1]"}, {2, "Source two", "L24", "[0,1]"}};
        device.make_node();
        port = test::nmos::reserved_port();
        device.state.api_port = port;
    }
    void TearDown() override {
        device.drop_node();
        sdp_server->stop();
    }

    // Start-up as the device runs it, then two sinks; the server on its port.
    void start(bool enabled = true) {
        device.set_state("$", "{\"NMOS\":{\"api\":{\"enable\":" + std::string(enabled ? "true" : "false") +
                                  ",\"port\":" + std::to_string(port) + "}}}");
        ASSERT_TRUE(device.node->init_start());
        device.publish(device::channels::settings_channel, device.whole_state());
        if (!enabled) return;
        ASSERT_TRUE(eventually([&] { return device.node->GetItemsCreated(); }));
        if (!eventually([&] { return device.node->GetServerPort() == port; }, 15s)) {
            // Someone took the port meanwhile: move to a fresh one.
            port = test::nmos::reserved_port();
            device.set_state("$.NMOS.api.port", std::to_string(port));
            ASSERT_TRUE(eventually([&] { return device.node->GetServerPort() == port; }, 15s));
        }
        device.add_sink(3, "Sink three");
        device.add_sink(4, "Sink four");
        ASSERT_TRUE(eventually([&] { return ids(false).size() == 2 && ids(true).size() == 2; }));
        senders = ids(true);
        receivers = ids(false);
    }

    std::vector<std::string> ids(bool of_senders) {
        std::lock_guard<device::NMOS::node_mutex> lock(device.node->GetMutex());
        std::vector<std::string> out;
        if (of_senders)
            for (const auto& s : device.node->GetSenders()) out.push_back(s->GetNMOSId());
        else
            for (const auto& r : device.node->GetReceivers()) out.push_back(r->GetNMOSId());
        return out;
    }
    std::string manifest_href(std::size_t i) {
        std::lock_guard<device::NMOS::node_mutex> lock(device.node->GetMutex());
        return (*(device.node->GetSenders().begin() + long(i)))->GetManifestHref();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    exchange ask(const std::string& method, const std::string& path, const std::string& body = std::string()) {
        return curl(method, url(path), body);
    }

    // The JSON reply's framing: exactly one Content-Type "application/json" and the four
    // cross-origin headers.
    static void expect_json_reply(const exchange& e) {
        EXPECT_EQ(e.all("content-type"), std::vector<std::string>{"application/json"}) << e.raw;
        expect_cross_origin(e);
    }
    static void expect_cross_origin(const exchange& e, const std::string& allowed_headers = own_allowed_headers) {
        for (const auto& h : cors_headers) EXPECT_EQ(e.all(h[0]), std::vector<std::string>{h[1]}) << e.raw;
        EXPECT_EQ(e.all("access-control-allow-headers"), std::vector<std::string>{allowed_headers}) << e.raw;
        const std::vector<std::string> allow = e.all("allow");
        EXPECT_EQ(e.all("access-control-allow-methods"), allow.empty() ? std::vector<std::string>{node_methods} : allow)
            << e.raw;
    }

    test::nmos::fake_device device;
    httprtsp::io_service_helper sdp_pool{1};
    std::shared_ptr<httprtsp::server> sdp_server;
    std::uint16_t sdp_port = 0;
    std::uint16_t port = 0;
    std::vector<std::string> senders, receivers;
    schema_cases schemas;
};

const std::string not_found_body = R"({"code":404,"error":"Accessing unknown NMOS resource","debug":"Invalid path"})";
const std::string bad_request_body = R"({"code":400,"error":"Unable to fulfill request","debug":null})";
const std::string bad_request_prefix = R"({"code":400,"error":"Unable to fulfill request","debug":")";
const std::string no_json_body = bad_request_prefix + "the body is no JSON document\"}";
const std::string get_on_bulk_body = R"x({"code":405,"error":"Method not allowed (GET on bulk)","debug":null})x";
const std::string method_not_allowed_body = R"({"code":405,"error":"Method not allowed","debug":null})";
const std::string unknown_id = "0b0d7a6e-0a4c-5e8e-9c61-2f3b9d1c0a11";

TEST_F(Api, GetTable) {
    start();
    const std::string s0 = senders[0], r0 = receivers[0];
    std::string devices_list;
    {
        std::lock_guard<device::NMOS::node_mutex> lock(device.node->GetMutex());
        devices_list = test::nmos::list_of(device.node->GetDevices());
    }
    const std::string device_id = devices_list.substr(devices_list.find("\"id\":\"") + 6, 36);
    struct row {
        std::string path;
        int status;
        std::string body;    // exact; empty: not compared
        bool connection;     // which API's schemas
        std::string schema;  // empty: none exists for this body
        std::string location;
    };
    const std::string node = "/x-nmos/node/v1.2/", conn = "/x-nmos/connection/v1.0/";
    const row rows[] = {
        {"/", 200, R"(["x-nmos/"])", false, "", ""},
        {"/x-nmos/", 200, R"(["node/","connection/"])", false, "", ""},
        {"/x-nmos/node/", 200, R"(["v1.2/"])", false, "", ""},
        {node, 200, R"(["self/","sources/","flows/","devices/","senders/","receivers/"])", false, "nodeapi-base.json", ""},
        {"/x-nmos/node/v1.2", 200, R"(["self/","sources/","flows/","devices/","senders/","receivers/"])", false, "nodeapi-base.json", ""},
        {node + "self", 200, "", false, "node.json", ""},
        {node + "self/", 200, "", false, "node.json", ""},
        {node + "devices/", 200, "", false, "devices.json", ""},
        {node + "devices/" + device_id, 200, "", false, "device.json", ""},
        {node + "sources/", 200, "", false, "sources.json", ""},
        {node + "flows", 200, "", false, "flows.json", ""},
        {node + "senders/", 200, "", false, "senders.json", ""},
        {node + "senders/" + s0, 200, "", false, "sender.json", ""},
        {node + "receivers/", 200, "", false, "receivers.json", ""},
        {node + "receivers/" + r0, 200, "", false, "receiver.json", ""},
        // A version the node does not advertise has no path at all.
        {"/x-nmos/node/v1.0/devices/", 404, not_found_body, false, "error.json", ""},
        {"/x-nmos/node/v1.0/senders/" + s0, 404, not_found_body, false, "error.json", ""},
        {"/x-nmos/node/v1.1/receivers/", 404, not_found_body, false, "error.json", ""},
        {"/x-nmos/connection/v1.1/single/senders/", 404, not_found_body, true, "error.json", ""},
        {"/x-nmos/node/v1.0/self", 404, not_found_body, false, "error.json", ""},
        {"/x-nmos/node/v1.1/devices/", 404, not_found_body, false, "error.json", ""},
        {"/x-nmos/node/v1.0/devices/" + unknown_id, 404, not_found_body, false, "error.json", ""},
        {node + "devices/" + unknown_id, 404, not_found_body, false, "error.json", ""},
        {node + "nothing", 404, not_found_body, false, "error.json", ""},
        {"/x-nmos/connection/", 200, R"(["v1.0/"])", true, "", ""},
        {conn, 200, R"(["bulk/","single/"])", true, "connectionapi-base.json", ""},
        {conn + "single/", 200, R"(["senders/","receivers/"])", true, "connectionapi-single.json", ""},
        {conn + "bulk", 200, R"(["senders/","receivers/"])", true, "connectionapi-bulk.json", ""},
        {conn + "single/senders/", 200, "[\"" + senders[0] + "/\",\"" + senders[1] + "/\"]", true, "sender-receiver-base.json", ""},
        {conn + "single/receivers", 200, "[\"" + receivers[0] + "/\",\"" + receivers[1] + "/\"]", true, "sender-receiver-base.json", ""},
        {conn + "single/senders/" + s0 + "/", 200, R"(["constraints/","staged/","active/","transportfile/"])", true, "connectionapi-sender.json", ""},
        {conn + "single/receivers/" + r0, 200, R"(["constraints/","staged/","active/"])", true, "connectionapi-receiver.json", ""},
        {conn + "single/senders/" + s0 + "/constraints/", 200, "", true, "v1.0-constraints-schema.json", ""},
        {conn + "single/senders/" + s0 + "/staged", 200, "", true, "v1.0-sender-response-schema.json", ""},
        {conn + "single/senders/" + s0 + "/active/", 200, "", true, "v1.0-sender-response-schema.json", ""},
        {conn + "single/receivers/" + r0 + "/constraints", 200, "", true, "v1.0-constraints-schema.json", ""},
        {conn + "single/receivers/" + r0 + "/staged/", 200, "", true, "v1.0-receiver-response-schema.json", ""},
        {conn + "single/receivers/" + r0 + "/active", 200, "", true, "v1.0-receiver-response-schema.json", ""},
        {conn + "single/senders/" + s0 + "/transportfile/", 307, "null", true, "", manifest_href(0)},
        {conn + "bulk/senders", 405, get_on_bulk_body, true, "error.json", ""},
        {conn + "bulk/senders/", 405, get_on_bulk_body, true, "error.json", ""},
        {conn + "bulk/receivers/", 405, get_on_bulk_body, true, "error.json", ""},
        {conn + "single/senders/" + s0 + "/staged/a/b", 404, not_found_body, true, "error.json", ""},
        {conn + "single/senders/" + unknown_id + "/staged", 404, not_found_body, true, "error.json", ""},
        {conn + "single/receivers/" + r0 + "/transportfile", 404, not_found_body, true, "error.json", ""},
        {conn + "single/nothing/", 404, not_found_body, true, "error.json", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        const exchange e = ask("GET", r.path);
        EXPECT_EQ(e.status, r.status) << e.raw;
        expect_json_reply(e);
        if (!r.body.empty()) {
            EXPECT_EQ(e.body, r.body);
        }
        EXPECT_EQ(e.header("location"), r.location);
        if (!r.schema.empty()) schemas.add(r.connection, r.schema, e.body);
    }

    // The device lists the node's senders and receivers; a sink that goes takes its receiver
    // from the list, and the device takes a new version for it.
    auto device_document = [&] { return ask("GET", node + "devices/" + device_id).body; };
    auto quoted = [](const std::vector<std::string>& ids) {
        std::string out;
        for (const auto& id : ids) out += (out.empty() ? "\"" : ",\"") + id + "\"";
        return out;
    };
    const std::string listed = device_document();
    EXPECT_NE(listed.find("\"senders\":[" + quoted(senders) + "],\"receivers\":[" + quoted(receivers) + "]}"),
              std::string::npos)
        << listed;
    device.publish(device::channels::settings_channel,
                   test::nmos::configuration_message("$.sessions.sinks[?(@.id==4)][0]", "null"));
    ASSERT_TRUE(eventually([&] { return ids(false).size() == 1; }));
    const std::string fewer = device_document();
    EXPECT_NE(fewer.find("\"receivers\":[" + quoted(ids(false)) + "]}"), std::string::npos) << fewer;
    EXPECT_NE(fewer.substr(0, fewer.find("\"label\"")), listed.substr(0, listed.find("\"label\""))) << fewer;
    schemas.add(false, "device.json", fewer);

    // The transport file through its redirect: the SDP as the session endpoint serves it.
    const exchange sdp =
        curl("GET", url(conn + "single/senders/" + s0 + "/transportfile"), "", {"-L", "--max-redirs", "1"});
    EXPECT_EQ(sdp.status, 200) << sdp.raw;
    EXPECT_EQ(sdp.header("content-type"), "application/sdp");
    EXPECT_EQ(sdp.body, source_sdp("1"));

    schemas.check();
    EXPECT_EQ(device.order_faults.load(), 0);
}

// On a kept-alive connection a HEAD answer must end with its headers: body bytes would be
// read as the start of the next reply.
TEST_F(Api, HeadOnAKeptAliveConnectionLeavesTheNextReplyIntact) {
    start();
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::address_v4::loopback(), port});
    const timeval limit{10, 0};  // a reply that never ends fails the read, never hangs it
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The second request is HTTP/1.0, so the server closes after its reply.
    const std::string requests = "HEAD /x-nmos/ HTTP/1.1\r\nHost: x\r\n\r\nGET /x-nmos/ HTTP/1.0\r\nHost: x\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(requests));
    boost::asio::streambuf buf;
    boost::system::error_code ec;
    boost::asio::read(s, buf, ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
    const std::string text(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    const std::size_t first_end = text.find("\r\n\r\n");
    ASSERT_NE(first_end, std::string::npos) << text;
    EXPECT_EQ(text.compare(0, 15, "HTTP/1.1 200 OK"), 0) << text;
    // The length the GET has, no bytes.
    const std::string body = R"(["node/","connection/"])";
    EXPECT_NE(text.substr(0, first_end).find("content-length: " + std::to_string(body.size())), std::string::npos)
        << text;
    EXPECT_EQ(text.compare(first_end + 4, 15, "HTTP/1.0 200 OK"), 0) << text;
    ASSERT_GE(text.size(), body.size());
    EXPECT_EQ(text.substr(text.size() - body.size()), body) << text;
}

// A switched-off node still tells a browser why: an error body it may read.
TEST_F(Api, DisabledNodeAnswers503WithAnErrorBodyAndCrossOriginHeaders) {
    start();
    EXPECT_TRUE(device.set_state("$.NMOS.api.enable", "false"));
    for (const char* method : {"GET", "PATCH", "OPTIONS"}) {
        SCOPED_TRACE(method);
        const exchange e = ask(method, "/x-nmos/connection/v1.0/single/senders/" + senders[0] + "/staged", "{}");
        EXPECT_EQ(e.status, 503) << e.raw;
        EXPECT_EQ(e.body, R"({"code":503,"error":"The NMOS node is switched off","debug":null})");
        expect_json_reply(e);
        schemas.add(false, "error.json", e.body);
    }
    // The reply ends where its headers say: a kept-alive client is not left waiting for
    // more until the server closes.
    EXPECT_EQ(test::run({"curl", "-s", "-o", "/dev/null", "-w", "%{exitcode}", "--max-time", "5", url("/x-nmos/")}),
              "0");
    EXPECT_TRUE(device.recorded().empty());
    schemas.check();
}

TEST_F(Api, ChangeTable) {
    start();
    const std::string single = "/x-nmos/connection/v1.0/single/";
    const std::string s0 = single + "senders/" + senders[0] + "/staged";
    const std::string r0 = single + "receivers/" + receivers[0] + "/staged";
    const std::string sdp = source_sdp("2");
    const std::string refused_sdp = source_sdp("9");
    device.set_hook(device.refuse, [](const std::string& message) {
        return message.find("239.255.255.1") != std::string::npos || message.find("239.1.1.9") != std::string::npos ||
               message.find("/by-id/9") != std::string::npos;
    });
    std::string sender_document;
    {
        const exchange e = ask("GET", "/x-nmos/node/v1.2/senders/" + senders[1]);
        ASSERT_EQ(e.status, 200);
        sender_document = e.body;
    }
    std::string other_sender_document = sender_document;
    other_sender_document.replace(other_sender_document.find("/by-id/2"), 8, "/by-id/1");
    std::string refused_sender_document = sender_document;
    refused_sender_document.replace(refused_sender_document.find("/by-id/2"), 8, "/by-id/9");

    struct row {
        std::string name, method, path, body;
        int status;
        std::string answer;    // exact; empty: not compared
        std::string schema;    // IS-05 schema of the answer; empty: none
        std::string message;   // the configuration message it must send; "-" none
        std::string log;       // text the log must show
        std::string then_get = "";   // a GET after the row whose body must hold ...
        std::string then_holds = "";  // ... this text
    };
    const std::string sender_path = "$.sessions.sources[?(@.id==1)][0]";
    const std::string sink_path = "$.sessions.sinks[?(@.id==3)][0]";
    const row rows[] = {
        {"sender {}", "PATCH", s0, "{}", 200, "", "v1.0-sender-response-schema.json", "-", ""},
        {"sender master_enable", "PATCH", s0, R"({"master_enable":true,"activation":{"mode":"activate_immediate"}})", 200, "", "v1.0-sender-response-schema.json",
         R"({"path":")" + sender_path +
             R"(","value":{"enabled":true,"streams":[{"address":"239.1.1.1","address_user_defined":true}]}})",
         ""},
        {"sender destination", "PATCH", s0 + "/",
         R"({"transport_params":[{"destination_ip":"239.2.2.2","destination_port":5008}],"activation":{"mode":"activate_immediate"}})",
         200, "",
         "v1.0-sender-response-schema.json",
         R"({"path":")" + sender_path +
             R"(","value":{"enabled":true,"streams":[{"address":"239.2.2.2:5008","address_user_defined":true}]}})",
         ""},
        {"sender refused by the device", "PATCH", s0,
         R"({"master_enable":true,"transport_params":[{"destination_ip":"239.255.255.1"}],"activation":{"mode":"activate_immediate"}})",
         400, "", "error.json",
         R"({"path":")" + sender_path +
             R"(","value":{"enabled":true,"streams":[{"address":"239.255.255.1:5008","address_user_defined":true}]}})",
         "Invalid address."},
        {"sender body no JSON", "PATCH", s0, "{master", 400, no_json_body, "error.json", "-", ""},
        {"sender unknown", "PATCH", single + "senders/" + unknown_id + "/staged", "{}", 404, not_found_body,
         "error.json", "-", ""},
        {"receiver port 5001", "PATCH", r0, R"({"master_enable":true,"transport_params":[{"destination_port":5001}]})",
         400, "", "error.json", "-", ""},
        // Without a transport file the parameters are staged as they stand; the sink goes on
        // playing what it plays, and enabling it with no file at all is refused naming it.
        {"receiver port 5006", "PATCH", r0, R"({"master_enable":true,"transport_params":[{"destination_port":5006}]})",
         200, "", "v1.0-receiver-response-schema.json", "-", "", single + "receivers/" + receivers[0] + "/staged",
         "\"destination_port\":5006"},
        {"receiver port 5006 activated", "PATCH", r0,
         R"({"master_enable":true,"transport_params":[{"destination_port":5006}],"activation":{"mode":"activate_immediate"}})",
         400, "", "error.json", "-", "", single + "receivers/" + receivers[0] + "/active",
         "\"destination_port\":5004"},
        {"receiver requested_time", "PATCH", r0,
         R"({"master_enable":true,"activation":{"mode":"activate_scheduled_absolute","requested_time":"12"}})", 400,
         "", "error.json", "-", "PATCH refused: \"activation\".\"requested_time\""},
        {"receiver transport file", "PATCH", r0,
         R"({"master_enable":true,"activation":{"mode":"activate_immediate"},"transport_file":{"type":"application/sdp","data":)" +
             json_string(sdp) + "}}",
         200,
         "", "v1.0-receiver-response-schema.json",
         R"({"path":")" + sink_path + R"(","value":{"source":"manual://","manual_SDP":)" + json_string(sdp) + "}}", ""},
        {"receiver transport file refused", "PATCH", r0,
         R"({"master_enable":true,"activation":{"mode":"activate_immediate"},"transport_file":{"type":"application/sdp","data":)" +
             json_string(refused_sdp) + "}}",
         400, "", "error.json",
         R"({"path":")" + sink_path + R"(","value":{"source":"manual://","manual_SDP":)" + json_string(refused_sdp) + "}}",
         "the device refused the change: Invalid address."},
        {"receiver body no JSON", "PATCH", r0, "", 400, no_json_body, "error.json", "-", ""},
        {"patch outside staged", "PATCH", single + "senders/" + senders[0], "{}", 405, method_not_allowed_body,
         "error.json", "-", ""},
        // The receiver's own path takes no PUT: nothing is sent.
        {"put on the receiver itself", "PUT", "/x-nmos/node/v1.2/receivers/" + receivers[0], sender_document, 405,
         method_not_allowed_body, "error.json", "-", ""},
        {"put sender document", "PUT", "/x-nmos/node/v1.2/receivers/" + receivers[0] + "/target", sender_document, 202,
         sender_document, "", R"({"path":")" + sink_path + R"(","value":{"source":")" + manifest_href(1) + "\"}}", ""},
        // The sink has the href and plays nothing: it is made to fetch it again (its manual
        // SDP given back unchanged).
        {"put same again", "PUT", "/x-nmos/node/v1.2/receivers/" + receivers[0] + "/target/", sender_document, 202,
         sender_document, "",
         R"({"path":")" + sink_path + R"(","value":{"source":")" + manifest_href(1) + R"(","manual_SDP":)" +
             json_string(sdp) + "}}",
         ""},
        {"put target path", "PUT", "/x-nmos/node/v1.2/receivers/" + receivers[0] + "/target", other_sender_document,
         202, other_sender_document, "",
         R"({"path":")" + sink_path + R"(","value":{"source":")" + manifest_href(0) + "\"}}", ""},
        {"put refused by the device", "PUT", "/x-nmos/node/v1.2/receivers/" + receivers[0] + "/target", refused_sender_document,
         500, "", "",
         R"({"path":")" + sink_path + R"(","value":{"source":"http://127.0.0.1:)" + std::to_string(sdp_port) +
             "/by-id/9\"}}",
         "Invalid address."},
        {"put body no JSON", "PUT", "/x-nmos/node/v1.2/receivers/" + receivers[0] + "/target", "x", 400, no_json_body,
         "error.json", "-", ""},
        {"put neither a sender nor {}", "PUT", "/x-nmos/node/v1.2/receivers/" + receivers[0] + "/target",
         R"({"id":"x"})", 400, bad_request_body, "error.json", "-", ""},
        {"put on a sender", "PUT", "/x-nmos/node/v1.2/senders/" + senders[0], sender_document, 405,
         method_not_allowed_body, "error.json", "-", ""},
        {"bulk []", "POST", "/x-nmos/connection/v1.0/bulk/senders", "[]", 200, "[]", "v1.0-bulk-response-schema.json",
         "-", ""},
        {"bulk not JSON", "POST", "/x-nmos/connection/v1.0/bulk/senders", "[{", 400, no_json_body, "error.json",
         "-", ""},
        {"bulk not an array", "POST", "/x-nmos/connection/v1.0/bulk/receivers", "{}", 400, "", "error.json", "-", ""},
        // The whole bulk body is checked first: its first item is not applied either.
        {"bulk item without id", "POST", "/x-nmos/connection/v1.0/bulk/senders",
         R"([{"id":")" + senders[1] + R"(","params":{"master_enable":true}},{"params":{}}])", 400, "", "error.json",
         "-", ""},
        {"bulk id not a string", "POST", "/x-nmos/connection/v1.0/bulk/senders", R"([{"id":7,"params":{}}])", 400,
         "", "error.json", "-", ""},
        {"bulk items", "POST", "/x-nmos/connection/v1.0/bulk/receivers/",
         R"([{"id":")" + receivers[1] + R"(","params":{"master_enable":true,"transport_params":[{"destination_port":5002}]}},)" +
             R"({"id":")" + unknown_id + R"(","params":{}},)" + R"({"id":")" + receivers[1] +
             R"(","params":{"master_enable":true,"transport_params":[{"destination_port":1}]}}])",
         200, "", "v1.0-bulk-response-schema.json", "-", ""},
        {"post elsewhere", "POST", "/x-nmos/connection/v1.0/single/senders/", "[]", 405, method_not_allowed_body,
         "error.json", "-", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::size_t before = device.recorded().size();
        test::syslog_capture log;
        const exchange e = ask(r.method, r.path, r.body);
        EXPECT_EQ(e.status, r.status) << e.raw;
        expect_json_reply(e);
        if (!r.answer.empty()) {
            EXPECT_EQ(e.body, r.answer);
        }
        if (r.status == 400 && r.method != "PUT") {
            // Every refusal of a change of the Connection API says why.
            EXPECT_EQ(e.body.rfind(bad_request_prefix, 0), 0u) << e.body;
        }
        if (!r.schema.empty()) schemas.add(true, r.schema, e.body);
        const auto after = device.recorded();
        if (r.message == "-") {
            EXPECT_EQ(after.size(), before) << after.back();
        } else {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), r.message);
        }
        if (!r.log.empty()) {
            EXPECT_NE(log.text().find(r.log), std::string::npos) << log.text();
        }
        if (!r.then_get.empty()) {
            const exchange after_get = ask("GET", r.then_get);
            EXPECT_NE(after_get.body.find(r.then_holds), std::string::npos) << after_get.body;
        }
    }

    // The bulk answer: one result per item, in order, each ending with "id" and "code".
    const exchange bulk = ask("POST", "/x-nmos/connection/v1.0/bulk/senders",
                              R"([{"id":")" + senders[1] + R"(","params":{}},{"id":")" + unknown_id + R"(","params":{}}])");
    EXPECT_EQ(bulk.status, 200);
    EXPECT_NE(bulk.body.find(R"("id":")" + senders[1] + R"(","code":200})"), std::string::npos) << bulk.body;
    EXPECT_NE(bulk.body.find(R"({"id":")" + unknown_id +
                             R"(","code":404,"error":"Accessing unknown NMOS resource","debug":null})"),
              std::string::npos)
        << bulk.body;
    schemas.add(true, "v1.0-bulk-response-schema.json", bulk.body);
    // The accepted sender PATCH reached the sender's active side through the device.
    const exchange sender_active = ask("GET", single + "senders/" + senders[0] + "/active");
    EXPECT_NE(sender_active.body.find("\"destination_ip\":\"239.2.2.2\""), std::string::npos) << sender_active.body;
    schemas.add(true, "v1.0-sender-response-schema.json", sender_active.body);
    schemas.check();
    EXPECT_EQ(device.order_faults.load(), 0);
}

// A controller's session with one sender and one receiver, step by step: staging only
// stages, an activation applies exactly what was staged (once), a pending activation locks
// the resource until it is cancelled (the cancellation may carry changes), 202 answers say
// when (TAI) and a no-op changes no version.
TEST_F(Api, ControllerTable) {
    start();
    const std::string single = "/x-nmos/connection/v1.0/single/";
    const std::string s0 = single + "senders/" + senders[0] + "/", r0 = single + "receivers/" + receivers[0] + "/";
    const std::string sender_path = "$.sessions.sources[?(@.id==1)][0]";
    const std::string sink_path = "$.sessions.sinks[?(@.id==3)][0]";
    const std::string sdp = source_sdp("2");
    const std::string file = R"("transport_file":{"type":"application/sdp","data":)" + json_string(sdp) + "}";
    const std::string all_null = R"("activation":{"activation_time":null,"mode":null,"requested_time":null})";
    const std::string all_null_r = R"("activation":{"mode":null,"requested_time":null,"activation_time":null})";
    const std::string locked = R"({"code":423,"error":"Resource locked by a pending activation","debug":")";
    struct row {
        std::string name, method, path, body;
        int status;
        std::vector<std::string> holds;  // texts the answer holds
        std::string schema;
        std::vector<std::string> sent;   // messages to the device, in order
        std::string get = "", get_holds = "";
    };
    const row rows[] = {
        {"sender staged only", "PATCH", s0 + "staged",
         R"({"transport_params":[{"destination_ip":"239.5.5.5","destination_port":5008}]})", 200,
         {all_null, R"("destination_ip":"239.5.5.5")"}, "v1.0-sender-response-schema.json", {}, s0 + "active",
         R"("destination_ip":"239.1.1.1")"},
        {"sender second part staged", "PATCH", s0 + "staged", R"({"master_enable":true})", 200, {all_null},
         "v1.0-sender-response-schema.json", {}, s0 + "staged", R"("destination_port":5008)"},
        {"sender activated", "PATCH", s0 + "staged", R"({"activation":{"mode":"activate_immediate"}})", 200,
         {R"("mode":"activate_immediate")", R"("activation":{"activation_time":")"}, "v1.0-sender-response-schema.json",
         {R"({"path":")" + sender_path +
          R"(","value":{"enabled":true,"streams":[{"address":"239.5.5.5:5008","address_user_defined":true}]}})"},
         s0 + "active", R"("destination_ip":"239.5.5.5")"},
        {"sender activated again", "PATCH", s0 + "staged", R"({"activation":{"mode":"activate_immediate"}})", 200, {},
         "v1.0-sender-response-schema.json",
         {R"({"path":")" + sender_path +
          R"(","value":{"enabled":true,"streams":[{"address":"239.5.5.5:5008","address_user_defined":true}]}})"}},
        {"sender scheduled", "PATCH", s0 + "staged",
         R"({"transport_params":[{"destination_port":5010}],"activation":{"mode":"activate_scheduled_relative","requested_time":"3600:0"}})",
         202, {R"("activation":{"activation_time":")", R"("requested_time":"3600:0")"},
         "v1.0-sender-response-schema.json", {}},
        {"sender locked", "PATCH", s0 + "staged", R"({"transport_params":[{"destination_port":5006}]})", 423, {locked},
         "error.json", {}, s0 + "staged", R"("destination_port":5010)"},
        {"sender locked for immediate", "PATCH", s0 + "staged", R"({"activation":{"mode":"activate_immediate"}})", 423,
         {locked}, "error.json", {}},
        {"sender bulk item locked", "POST", "/x-nmos/connection/v1.0/bulk/senders",
         R"([{"id":")" + senders[0] + R"(","params":{"master_enable":false}}])", 200,
         {R"("code":423,"error":"Resource locked by a pending activation")"}, "v1.0-bulk-response-schema.json", {}},
        {"sender cancelled with changes", "PATCH", s0 + "staged",
         R"({"activation":{"mode":null},"transport_params":[{"destination_port":5006}]})", 200,
         {all_null, R"("destination_port":5006)"}, "v1.0-sender-response-schema.json", {}, s0 + "active",
         R"("destination_port":5008)"},
        {"sender no-op", "PATCH", s0 + "staged", "{}", 200, {all_null}, "v1.0-sender-response-schema.json", {}},
        {"receiver staged only", "PATCH", r0 + "staged", "{" + file + "}", 200, {all_null_r},
         "v1.0-receiver-response-schema.json", {}, r0 + "active", R"("transport_file":{"data":null)"},
        {"receiver sender staged", "PATCH", r0 + "staged", R"({"sender_id":")" + senders[1] + "\"}", 200, {all_null_r},
         "v1.0-receiver-response-schema.json", {}},
        {"receiver activated", "PATCH", r0 + "staged", R"({"activation":{"mode":"activate_immediate"}})", 200,
         {R"("mode":"activate_immediate")"}, "v1.0-receiver-response-schema.json",
         {R"({"path":")" + sink_path + R"(","value":{"source":"manual://","manual_SDP":)" + json_string(sdp) + "}}"},
         r0 + "active", R"("sender_id":")" + senders[1] + "\""},
        {"receiver relative 0:0", "PATCH", r0 + "staged",
         R"({"master_enable":false,"activation":{"mode":"activate_scheduled_relative","requested_time":"0:0"}})", 202,
         {R"("mode":"activate_scheduled_relative","requested_time":"0:0","activation_time":")"},
         "v1.0-receiver-response-schema.json", {"due at once: see below"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::size_t before = device.recorded().size();
        const std::string version = ask("GET", "/x-nmos/node/v1.2/senders/" + senders[0]).body;
        const exchange e = ask(r.method, r.path, r.body);
        EXPECT_EQ(e.status, r.status) << e.raw;
        expect_json_reply(e);
        for (const auto& text : r.holds) EXPECT_NE(e.body.find(text), std::string::npos) << text << "\n" << e.body;
        if (!r.schema.empty()) schemas.add(true, r.schema, e.body);
        const auto after = device.recorded();
        if (r.sent != std::vector<std::string>{"due at once: see below"})
            EXPECT_EQ(std::vector<std::string>(after.begin() + long(before), after.end()), r.sent);
        if (!r.get.empty()) {
            const exchange g = ask("GET", r.get);
            EXPECT_NE(g.body.find(r.get_holds), std::string::npos) << r.get_holds << "\n" << g.body;
            schemas.add(true, r.get.find("/senders/") != std::string::npos ? "v1.0-sender-response-schema.json"
                                                                          : "v1.0-receiver-response-schema.json",
                        g.body);
        }
        if (r.name == "receiver activated") {
            // Configured with the sender's parameters: active from the activation on.
            const exchange g = ask("GET", "/x-nmos/node/v1.2/receivers/" + receivers[0]);
            EXPECT_NE(g.body.find(R"("subscription":{"sender_id":")" + senders[1] + R"(","active":true})"),
                      std::string::npos)
                << g.body;
            schemas.add(false, "receiver.json", g.body);
        }
        if (r.name == "sender no-op" || r.name == "sender staged only" || r.name == "sender locked")
            EXPECT_EQ(ask("GET", "/x-nmos/node/v1.2/senders/" + senders[0]).body, version) << "a new version";
    }
    // The relative "0:0" falls due at once: the sink is switched off, active keeps the request.
    ASSERT_TRUE(eventually([&] { return ask("GET", r0 + "active").body.find(R"("master_enable":false)") != std::string::npos; }));
    const exchange active = ask("GET", r0 + "active");
    EXPECT_NE(active.body.find(R"("requested_time":"0:0")"), std::string::npos) << active.body;
    schemas.add(true, "v1.0-receiver-response-schema.json", active.body);
    const exchange receiver = ask("GET", "/x-nmos/node/v1.2/receivers/" + receivers[0]);
    EXPECT_NE(receiver.body.find(R"("subscription":{"sender_id":null,"active":false})"), std::string::npos)
        << receiver.body;
    schemas.add(false, "receiver.json", receiver.body);
    schemas.check();
    EXPECT_EQ(device.order_faults.load(), 0);
}

// What staged shows goes back as a PATCH as it stands, in every state a controller meets:
// 200 with the same document, nothing staged anew or sent to the device, active and the
// IS-04 resource (its version) unchanged.
TEST_F(Api, StagedGoesBackAsAPatch) {
    start();
    const std::string single = "/x-nmos/connection/v1.0/single/";
    const std::string s0 = single + "senders/" + senders[0] + "/", r0 = single + "receivers/" + receivers[0] + "/";
    const std::string immediate = R"({"activation":{"mode":"activate_immediate"}})";
    const struct {
        std::string name, path, setup;
    } rows[] = {
        {"sender as started", s0, ""},
        {"sender with changes staged", s0,
         R"({"receiver_id":")" + receivers[1] +
             R"(","transport_params":[{"destination_ip":"239.5.5.5","destination_port":5008}]})"},
        {"sender activated", s0, immediate},
        {"sender switched off", s0, R"({"master_enable":false,"activation":{"mode":"activate_immediate"}})"},
        {"receiver as started", r0, ""},
        {"receiver with a file staged", r0,
         R"({"sender_id":")" + senders[1] + R"(","transport_file":{"type":"application/sdp","data":)" +
             json_string(source_sdp("2")) + "}}"},
        {"receiver activated", r0, immediate},
        {"receiver switched off", r0, R"({"master_enable":false,"activation":{"mode":"activate_immediate"}})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.setup.empty()) {
            const exchange setup = ask("PATCH", r.path + "staged", r.setup);
            ASSERT_EQ(setup.status, 200) << setup.raw;
        }
        const std::string resource = (r.path == s0 ? "/x-nmos/node/v1.2/senders/" + senders[0]
                                                    : "/x-nmos/node/v1.2/receivers/" + receivers[0]);
        const std::string staged = ask("GET", r.path + "staged").body, active = ask("GET", r.path + "active").body;
        const std::string is04 = ask("GET", resource).body;
        const std::size_t messages = device.recorded().size();
        const exchange e = ask("PATCH", r.path + "staged", staged);
        EXPECT_EQ(e.status, 200) << staged << "\n" << e.raw;
        expect_json_reply(e);
        EXPECT_EQ(e.body, staged);
        const char* const schema =
            r.path == s0 ? "v1.0-sender-response-schema.json" : "v1.0-receiver-response-schema.json";
        schemas.add(true, schema, e.body);
        schemas.add(true, schema, staged);
        EXPECT_EQ(ask("GET", r.path + "staged").body, staged);
        EXPECT_EQ(ask("GET", r.path + "active").body, active);
        EXPECT_EQ(ask("GET", resource).body, is04) << "a new version";
        EXPECT_EQ(device.recorded().size(), messages);
    }
    // A copy made while an activation is pending meets the lock like any other PATCH.
    ASSERT_EQ(ask("PATCH", s0 + "staged",
                  R"({"activation":{"mode":"activate_scheduled_relative","requested_time":"3600:0"}})")
                  .status,
              202);
    const exchange pending = ask("PATCH", s0 + "staged", ask("GET", s0 + "staged").body);
    EXPECT_EQ(pending.status, 423) << pending.raw;
    schemas.add(true, "error.json", pending.body);
    schemas.check();
    EXPECT_EQ(device.order_faults.load(), 0);
}

// A body past the HTTP layer's limit is refused before the node reads it, with the node's
// own JSON error and nothing changed.
// What the HTTP layer refuses before any route sees it is still answered as the node answers:
// an error body (error.json) with the cross-origin headers; a request it could not read to
// its end also ends the connection, and says so.
TEST_F(Api, RefusalsOfTheHttpLayerAreErrorBodiesWithCrossOriginHeaders) {
    start();
    struct row {
        std::string request;
        int status;
        bool closes;
    };
    const row rows[] = {
        {"GET /x-nmos/ HTTP/1.1\r\n\r\n", 400, false},                       // no Host
        {"GET /x-nmos/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},          // a target that does not decode
        {"TRACE /x-nmos/ HTTP/1.1\r\nHost: x\r\n\r\n", 501, false},           // a method no route has
        {"FOO /x-nmos/node/v1.2/self HTTP/1.0\r\n\r\n", 501, false},
        {"GET /x-nmos/ HTTP/1.7\r\nHost: x\r\n\r\n", 505, true},              // read no further
        {"GET /x-nmos/ HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", 400, true},  // a header that does not read
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.request.substr(0, r.request.find('\r')));
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket sock(io);
        sock.connect({boost::asio::ip::address_v4::loopback(), port});
        const timeval limit{10, 0};  // a reply that never ends fails the read, never hangs it
        setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        boost::asio::write(sock, boost::asio::buffer(r.request));
        sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
        boost::asio::streambuf buf;
        boost::system::error_code ec;
        boost::asio::read(sock, buf, ec);
        EXPECT_EQ(ec, boost::asio::error::eof);
        const exchange e = parse_exchange(
            std::string(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data())));
        EXPECT_EQ(e.status, r.status) << e.raw;
        expect_json_reply(e);
        EXPECT_EQ(e.body.rfind("{\"code\":" + std::to_string(r.status) + ",\"error\":\"", 0), 0u) << e.body;
        EXPECT_EQ(e.header("content-length"), std::to_string(e.body.size())) << e.raw;
        if (r.closes) {
            EXPECT_EQ(e.all("connection"), std::vector<std::string>{"close"}) << e.raw;
        }
        schemas.add(false, "error.json", e.body);
    }
    EXPECT_TRUE(device.recorded().empty());
    schemas.check();
}

TEST_F(Api, OversizedBodyAnswers413WithAnErrorBody) {
    start();
    const std::string staged = "/x-nmos/connection/v1.0/single/senders/" + senders[0] + "/staged";
    const std::string before = ask("GET", staged).body;
    const std::size_t messages = device.recorded().size();
    const std::string body = R"({"receiver_id":")" + std::string(tools::limits::http_max_body, 'a') + "\"}";
    const exchange e = ask("PATCH", staged, body);
    EXPECT_EQ(e.status, 413) << e.raw.substr(0, 400);
    expect_json_reply(e);
    EXPECT_EQ(e.body.rfind(R"({"code":413,"error":")", 0), 0u) << e.body;
    schemas.add(true, "error.json", e.body);
    EXPECT_EQ(ask("GET", staged).body, before);
    EXPECT_EQ(device.recorded().size(), messages);
    schemas.check();
}

// What each route takes: a browser's preflight (OPTIONS) is answered 200 with it, another
// method 405 with it in "Allow"; a path the APIs do not have is 404 whatever the method, and
// a method no route has 501; every answer of 400 and up is an error body (error.json) with
// the cross-origin headers, and none changes anything. HEAD is GET without the bytes; an
// item with a trailing slash is the item.
TEST_F(Api, RoutesTellWhatTheyTake) {
    start();
    const std::string node = "/x-nmos/node/v1.2/", single = "/x-nmos/connection/v1.0/single/";
    const std::string bulk = "/x-nmos/connection/v1.0/bulk/";
    const std::string read_only = "GET, HEAD, OPTIONS", staged = "GET, HEAD, PATCH, OPTIONS";
    const std::string s0 = senders[0], r0 = receivers[0];
    const std::string not_implemented_body =
        R"({"code":501,"error":"Method not implemented","debug":"the node takes GET, PUT, POST, PATCH, HEAD and OPTIONS"})";
    struct row {
        std::string method, path;
        int status;
        std::string allow;  // empty: no Allow header
        std::string body;   // exact
    };
    const row rows[] = {
        {"OPTIONS", "/x-nmos/", 200, read_only, ""},
        {"OPTIONS", single + "receivers/" + r0 + "/staged", 200, staged, ""},
        {"OPTIONS", single + "senders/" + s0 + "/staged/", 200, staged, ""},
        {"OPTIONS", bulk + "senders", 200, "POST, OPTIONS", ""},
        {"OPTIONS", node + "receivers/" + r0 + "/target", 200, "PUT, OPTIONS", ""},
        {"OPTIONS", "/x-nmos/nothing", 404, "", not_found_body},
        {"OPTIONS", single + "senders/" + s0 + "/staged/extra", 404, "", not_found_body},
        {"DELETE", "/x-nmos/", 405, read_only, method_not_allowed_body},
        {"PATCH", node + "self", 405, read_only, method_not_allowed_body},
        {"POST", single + "receivers/" + r0 + "/staged", 405, staged, method_not_allowed_body},
        {"PUT", node + "receivers/", 405, read_only, method_not_allowed_body},
        // The receiver itself is read only: its target is the path below it.
        {"PUT", node + "receivers/" + r0, 405, read_only, method_not_allowed_body},
        {"PUT", node + "receivers/" + r0 + "/", 405, read_only, method_not_allowed_body},
        {"DELETE", node + "receivers/" + r0, 405, read_only, method_not_allowed_body},
        {"GET", node + "receivers/" + r0 + "/target", 405, "PUT, OPTIONS", method_not_allowed_body},
        {"GET", bulk + "receivers", 405, "POST, OPTIONS", get_on_bulk_body},
        {"DELETE", "/x-nmos/nothing", 404, "", not_found_body},
        // Below a document there is nothing.
        {"GET", node + "self/extra", 404, "", not_found_body},
        {"GET", node + "self/extra/more", 404, "", not_found_body},
        {"GET", node + "senders/" + s0 + "/extra", 404, "", not_found_body},
        {"PUT", node + "receivers/" + r0 + "/target/extra", 404, "", not_found_body},
        {"PUT", node + "senders/" + s0 + "/target", 404, "", not_found_body},
        {"GET", single + "senders/" + s0 + "/staged/extra", 404, "", not_found_body},
        {"PATCH", single + "senders/" + s0 + "/staged/extra", 404, "", not_found_body},
        {"PATCH", single + "receivers/" + r0 + "/active", 405, read_only, method_not_allowed_body},
        {"GET", single + "receivers/" + r0 + "/transportfile", 404, "", not_found_body},
        {"GET", single + "senders/" + s0 + "//staged", 404, "", not_found_body},
        {"POST", bulk + "senders/extra", 404, "", not_found_body},
        // Methods no route has: the HTTP layer's refusal, in the node's form.
        {"TRACE", "/x-nmos/", 501, "", not_implemented_body},
        {"FOO", node + "self", 501, "", not_implemented_body},
        {"TRACE", "/x-nmos/nothing", 501, "", not_implemented_body},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.method + " " + r.path);
        const std::string before = ask("GET", node + "receivers/" + r0).body;
        // A browser's preflight names the method and headers it is about to send.
        const exchange e =
            r.method == "OPTIONS"
                ? curl("OPTIONS", url(r.path), "",
                       {"-H", "Origin: http://controller.example", "-H", "Access-Control-Request-Method: PATCH", "-H",
                        "Access-Control-Request-Headers: content-type"})
                : ask(r.method, r.path, r.method == "GET" ? "" : "{}");
        EXPECT_EQ(e.status, r.status) << e.raw;
        EXPECT_EQ(e.all("allow"), r.allow.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.allow});
        expect_cross_origin(e, r.method == "OPTIONS" ? "content-type" : own_allowed_headers);
        if (!r.body.empty()) {
            EXPECT_EQ(e.all("content-type"), std::vector<std::string>{"application/json"}) << e.raw;
            EXPECT_EQ(e.body, r.body);
            schemas.add(false, "error.json", e.body);
        } else {
            EXPECT_EQ(e.body, "");
            EXPECT_EQ(e.header("content-length"), "0") << e.raw;
        }
        EXPECT_EQ(ask("GET", node + "receivers/" + r0).body, before);
    }

    // A preflight is allowed the headers it asks for, when they are a bounded list of
    // header names; else the node's own.
    std::string many;
    for (int i = 0; i < int(tools::limits::nmos_cors_request_headers_max_count) + 1; ++i)
        many += (i ? ", x-h" : "x-h") + std::to_string(i);
    const std::string long_name(tools::limits::nmos_cors_request_headers_max_length + 1, 'x');
    struct preflight {
        std::vector<std::string> asked;  // one header line each
        std::string allowed;
    };
    const preflight preflights[] = {
        {{}, own_allowed_headers},
        {{"content-type"}, "content-type"},
        {{"Content-Type,X-Custom-Header ,  authorization"}, "Content-Type, X-Custom-Header, authorization"},
        {{"content-type", "x-request-id"}, "content-type, x-request-id"},
        {{" , content-type,,"}, "content-type"},
        {{"content-type, bad header"}, own_allowed_headers},
        {{"content-type, x(y)"}, own_allowed_headers},
        {{many}, own_allowed_headers},
        {{long_name}, own_allowed_headers},
    };
    for (const preflight& p : preflights) {
        SCOPED_TRACE(p.asked.empty() ? std::string("none") : p.asked[0].substr(0, 40));
        std::vector<std::string> extra{"-H", "Origin: http://controller.example", "-H",
                                       "Access-Control-Request-Method: PATCH"};
        for (const std::string& line : p.asked) extra.insert(extra.end(), {"-H", "Access-Control-Request-Headers: " + line});
        const exchange e = curl("OPTIONS", url(single + "senders/" + s0 + "/staged"), "", extra);
        EXPECT_EQ(e.status, 200) << e.raw;
        expect_cross_origin(e, p.allowed);
    }

    // HEAD and a trailing slash answer as GET does.
    for (const std::string& path : {node + "senders/" + senders[0], node + "receivers/" + receivers[1]}) {
        SCOPED_TRACE(path);
        const exchange get = ask("GET", path);
        ASSERT_EQ(get.status, 200) << get.raw;
        const exchange slash = ask("GET", path + "/");
        EXPECT_EQ(slash.status, 200) << slash.raw;
        EXPECT_EQ(slash.body, get.body);
        const exchange head = ask("HEAD", path + "/");
        EXPECT_EQ(head.status, 200) << head.raw;
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size())) << head.raw;
        expect_json_reply(head);
    }
    const exchange v10 = ask("GET", "/x-nmos/node/v1.0/senders/" + senders[0] + "/");
    EXPECT_EQ(v10.status, 404) << v10.raw;
    EXPECT_EQ(v10.body, not_found_body);
    schemas.check();
    EXPECT_TRUE(device.recorded().empty());
}

// The IS-04 target: a sender connects the receiver, {} disconnects what it connected; each
// answered 202 with the target as taken.
TEST_F(Api, TargetPutConnectsAndEmptyTargetUnsubscribes) {
    start();
    const std::string target = "/x-nmos/node/v1.2/receivers/" + receivers[0] + "/target";
    const std::string sink_path = "$.sessions.sinks[?(@.id==3)][0]";
    const exchange sender = ask("GET", "/x-nmos/node/v1.2/senders/" + senders[1]);
    ASSERT_EQ(sender.status, 200);
    auto subscription = [&] {
        return ask("GET", "/x-nmos/node/v1.2/receivers/" + receivers[0]).body;
    };

    const exchange put = ask("PUT", target, sender.body);
    EXPECT_EQ(put.status, 202) << put.raw;
    EXPECT_EQ(put.body, sender.body);
    expect_json_reply(put);
    // nodeapi-receiver-target.json is a sender or {} (its {} arm fails draft 4's own
    // schema, so each arm is checked as itself).
    schemas.add(false, "sender.json", put.body);
    ASSERT_TRUE(eventually([&] {
        return subscription().find(R"("subscription":{"sender_id":")" + senders[1] + "\"") != std::string::npos;
    })) << subscription();

    const std::size_t before = device.recorded().size();
    const exchange off = ask("PUT", target, "{}");
    EXPECT_EQ(off.status, 202) << off.raw;
    EXPECT_EQ(off.body, "{}");
    const auto after = device.recorded();
    ASSERT_EQ(after.size(), before + 1);
    // As master_enable false: the sink's source cleared.
    const std::string off_message = R"({"path":")" + sink_path + R"(","value":{"source":"","manual_SDP":""}})";
    EXPECT_EQ(after.back(), off_message);
    ASSERT_TRUE(eventually([&] {
        return subscription().find(R"("subscription":{"sender_id":null,"active":false})") != std::string::npos;
    })) << subscription();
    const exchange active = ask("GET", "/x-nmos/connection/v1.0/single/receivers/" + receivers[0] + "/active");
    EXPECT_NE(active.body.find(R"("sender_id":null,"master_enable":false)"), std::string::npos) << active.body;

    // Applied again, as every activation is.
    const exchange again = ask("PUT", target, "{}");
    EXPECT_EQ(again.status, 202) << again.raw;
    ASSERT_EQ(device.recorded().size(), before + 2);
    EXPECT_EQ(device.recorded().back(), off_message);
    schemas.check();
}

// The bad requests a controller sent: each is answered 400 with an error body (error.json)
// that says why, and nothing is staged, activated or sent to the device.
TEST_F(Api, BadRequestsChangeNothing) {
    start();
    const std::string single = "/x-nmos/connection/v1.0/single/";
    const std::string s0 = single + "senders/" + senders[0] + "/", r0 = single + "receivers/" + receivers[0] + "/";
    auto file = [](const std::string& sdp) {
        return R"({"master_enable":true,"transport_file":{"type":"application/sdp","data":)" + json_string(sdp) + "}}";
    };
    const std::string sdp = source_sdp("2");
    std::string slow = sdp;
    slow.replace(slow.find("/48000/"), 7, "/44100/");
    std::string legs;
    for (int i = 0; i < 10000; ++i) legs += std::string(i ? "," : "") + R"({"destination_port":5004})";
    struct row {
        bool receiver;
        std::string body;
    };
    const row rows[] = {
        {true, file("this is not SDP")},
        {true, file(sdp.substr(0, sdp.find("m=audio")))},
        {true, file(slow)},
        {true, file(source_sdp("2") + "a=x:" + std::string(1 << 20, 'x') + "\r\n")},
        {true, R"({"sender_id":"zzz"})"},
        {true, R"({"sender_id":")" + std::string(1000, 'a') + "\"}"},
        {true, R"({"transport_params":[)" + legs + "]}"},
        {true, R"({"transport_params":[{"multicast_ip":"239.9.9.9","source_ip":"10.0.0.9"}],"activation":{"mode":"activate_immediate"}})"},
        {true, R"({"master_enable":true,"colour":"red"})"},
        {true, R"({"master_enable":"yes"})"},
        {false, R"({"transport_params":[{"destination_port":5001}]})"},
        {false, R"({"transport_params":[{"source_ip":"10.9.9.9"}]})"},
        {false, R"({"transport_params":[{"rtp_enabled":"yes"}]})"},
        {false, R"({"receiver_id":5})"},
        {false, R"({"master_enable":true,"activation":{"mode":"now"}})"},
        {false, R"({"activation":{"mode":"activate_scheduled_relative","requested_time":"abc"}})"},
        {false, R"({"activation":{"mode":"activate_scheduled_relative","requested_time":"1:2:3"}})"},
        {false, R"({"activation":{"mode":"activate_scheduled_relative","requested_time":"a:b"}})"},
        {true, R"({"activation":{"mode":"activate_scheduled_relative","requested_time":"-1:-1"}})"},
        {false, R"({"activation":{"mode":"activate_immediate","requested_time":"1:0"}})"},
        {false, R"({"activation":{"mode":"activate_scheduled_absolute"}})"},
        {false, "not JSON"},
        {true, "[]"},
        {false, R"({"master_enable":true,"master_enable":false})"},
        {true, R"({"sender_id":null,"transport_params":[{"rtp_enabled":true,"rtp_enabled":true}]})"},
    };
    auto snapshot = [&] {
        std::string all;
        for (const std::string& path : {s0, r0})
            for (const char* sub : {"staged", "active"}) all += ask("GET", path + sub).body + "\n";
        return all;
    };
    const std::string before = snapshot();
    const std::size_t messages = device.recorded().size();
    for (const row& r : rows) {
        SCOPED_TRACE(r.body.substr(0, 120));
        const exchange e = ask("PATCH", (r.receiver ? r0 : s0) + "staged", r.body);
        EXPECT_EQ(e.status, 400) << e.raw.substr(0, 400);
        expect_json_reply(e);
        EXPECT_EQ(e.body.rfind(bad_request_prefix, 0), 0u) << e.body;
        schemas.add(true, "error.json", e.body);
        EXPECT_EQ(device.recorded().size(), messages);
    }
    // Addresses: one grammar (no leading zeros) and the destination rules; refused naming
    // the value, nothing staged or sent.
    auto with_address = [](const std::string& address) {
        std::string text = source_sdp("2");
        text.replace(text.find("239.1.1.2"), 9, address);
        return text;
    };
    const struct {
        bool receiver;
        std::string value, body;
    } addresses[] = {
        {false, "239.069.1.1", ""}, {false, "0.0.0.0", ""},     {false, "255.255.255.255", ""},
        {false, "127.0.0.1", ""},   {false, "224.0.0.1", ""},   {false, "169.254.7.7", ""},
        {true, "239.069.1.1", file(with_address("239.069.1.1"))},
        {true, "224.0.0.1", file(with_address("224.0.0.1"))},
        {true, "10.1.2.3", file(with_address("10.1.2.3"))},
        {true, "2 media sections", file(source_sdp("2") + "m=audio 5006 RTP/AVP 98\r\na=rtpmap:98 L24/48000/2\r\n")},
    };
    for (const auto& a : addresses) {
        SCOPED_TRACE(a.value);
        const std::string body =
            a.receiver ? a.body
                       : R"({"transport_params":[{"destination_ip":")" + a.value +
                             R"("}],"activation":{"mode":"activate_immediate"}})";
        const exchange e = ask("PATCH", (a.receiver ? r0 : s0) + "staged", body);
        EXPECT_EQ(e.status, 400) << e.raw.substr(0, 400);
        EXPECT_NE(e.body.find(a.value), std::string::npos) << e.body;
        schemas.add(true, "error.json", e.body);
        EXPECT_EQ(device.recorded().size(), messages);
    }
    EXPECT_EQ(snapshot(), before);
    // The sender's constraints state the same rule.
    const exchange constraints = ask("GET", s0 + "constraints");
    schemas.add(true, "v1.0-constraints-schema.json", constraints.body);
    EXPECT_NE(constraints.body.find(R"((?!127\\.))"), std::string::npos) << constraints.body;
    // In a bulk request each item is checked whole on its own: the bad one is answered 400
    // with why, the good one beside it is applied.
    const exchange bulk = ask("POST", "/x-nmos/connection/v1.0/bulk/receivers",
                              R"([{"id":")" + receivers[0] + R"(","params":{"sender_id":"zzz"}},{"id":")" + receivers[1] +
                                  R"(","params":)" + file(source_sdp("2")).insert(1, R"("activation":{"mode":"activate_immediate"},)") +
                                  "}]");
    EXPECT_EQ(bulk.status, 200) << bulk.raw;
    EXPECT_NE(bulk.body.find(R"({"id":")" + receivers[0] +
                             R"(","code":400,"error":"Unable to fulfill request","debug":"\"sender_id\" must be)"),
              std::string::npos)
        << bulk.body;
    EXPECT_NE(bulk.body.find(R"({"id":")" + receivers[1] + R"(","code":200})"), std::string::npos) << bulk.body;
    schemas.add(true, "v1.0-bulk-response-schema.json", bulk.body);
    EXPECT_EQ(device.recorded().size(), messages + 1);
    schemas.check();
}

// The JSON rules at every way in: a body naming a member twice is refused naming it, one
// with anything but whitespace after its value (a NUL, then more) is no JSON document;
// neither changes anything. Whitespace around the value is no fault.
TEST_F(Api, MembersNamedTwiceAndBytesAfterTheBodyAreRefused) {
    using namespace std::string_literals;
    start();
    const std::string single = "/x-nmos/connection/v1.0/single/";
    const std::string s0 = single + "senders/" + senders[0] + "/staged", r0 = single + "receivers/" + receivers[0] + "/staged";
    const std::string target = "/x-nmos/node/v1.2/receivers/" + receivers[0] + "/target";
    const std::string bulk = "/x-nmos/connection/v1.0/bulk/senders";
    const std::string item = R"({"id":")" + senders[0] + R"(","params":{"master_enable":false}})";
    // A body with a NUL goes through a file (an argument cannot hold one): past 64 KiB.
    const std::string tail = "\0"s + std::string(70 * 1024, '{');
    struct row {
        std::string method, path, body, debug;  // debug "": accepted
    } rows[] = {
        {"PATCH", s0, R"({"master_enable":true,"master_enable":false})", "the body names $.master_enable twice"},
        {"PATCH", r0, R"({"transport_params":[{"rtp_enabled":true,"rtp_enabled":false}]})",
         "the body names $.transport_params[0].rtp_enabled twice"},
        {"PUT", target, R"({"id":"a","id":"b"})", "the body names $.id twice"},
        {"POST", bulk, "[" + item + "," + R"({"id":"x","params":{},"params":{}}])", "the body names $[1].params twice"},
        {"PATCH", s0, R"({"master_enable":false})" + tail, "the body is no JSON document"},
        {"PATCH", r0, R"({"master_enable":false} {})", "the body is no JSON document"},
        {"PUT", target, "{}" + tail, "the body is no JSON document"},
        {"POST", bulk, "[" + item + "]" + tail, "the body is no JSON document"},
        {"PATCH", s0, " \r\n\t{\"master_enable\":false} \r\n\t", ""},
    };
    const std::size_t messages = device.recorded().size();
    for (const row& r : rows) {
        SCOPED_TRACE(r.method + " " + r.path + " " + r.body.substr(0, 100));
        const exchange e = ask(r.method, r.path, r.body);
        if (r.debug.empty()) {
            EXPECT_EQ(e.status, 200) << e.raw.substr(0, 400);
            continue;
        }
        EXPECT_EQ(e.status, 400) << e.raw.substr(0, 400);
        EXPECT_EQ(e.body, bad_request_prefix + r.debug + "\"}");
        schemas.add(true, "error.json", e.body);
        EXPECT_EQ(device.recorded().size(), messages);
    }
    schemas.check();
}

// Scheduled activations answer 202 and show what is pending in staged; a null mode cancels
// one; an absolute time (TAI) is carried out by the node's own timer, not before it.
TEST_F(Api, ScheduledActivationsRunAtTheirTime) {
    start();
    const std::string single = "/x-nmos/connection/v1.0/single/";
    const std::string s0 = single + "senders/" + senders[0] + "/";
    const std::string move = R"("transport_params":[{"destination_ip":"239.4.4.4","destination_port":5006}])";
    const std::size_t messages = device.recorded().size();

    exchange e = ask("PATCH", s0 + "staged",
                     "{" + move + R"(,"activation":{"mode":"activate_scheduled_relative","requested_time":"3600:0"}})");
    EXPECT_EQ(e.status, 202) << e.raw;
    expect_json_reply(e);
    schemas.add(true, "v1.0-sender-response-schema.json", e.body);
    // The answer and staged say when it falls due (TAI, an hour ahead).
    const std::string pending = R"(,"mode":"activate_scheduled_relative","requested_time":"3600:0"})";
    EXPECT_NE(e.body.find(pending), std::string::npos) << e.body;
    const std::size_t due_at = e.body.find(R"("activation":{"activation_time":")");
    ASSERT_NE(due_at, std::string::npos) << e.body;
    device::NMOS::Timestamp due_relative;
    ASSERT_TRUE(device::NMOS::ParseTaiTime(e.body.substr(due_at + 33, e.body.find('"', due_at + 33) - due_at - 33),
                                           due_relative))
        << e.body;
    EXPECT_NEAR(double(device::NMOS::nanoseconds_between(device::NMOS::tai_now(), due_relative)) / 1e9, 3600.0, 30.0);
    EXPECT_NE(ask("GET", s0 + "staged").body.find(pending), std::string::npos);
    e = ask("PATCH", s0 + "staged", R"({"activation":{"mode":null}})");
    EXPECT_EQ(e.status, 200) << e.raw;
    EXPECT_NE(e.body.find(R"("activation":{"activation_time":null,"mode":null,"requested_time":null})"),
              std::string::npos)
        << e.body;
    EXPECT_EQ(device.recorded().size(), messages);

    device::NMOS::Timestamp due = device::NMOS::tai_now();
    due.seconds += 1;
    e = ask("PATCH", s0 + "staged",
            "{" + move + R"(,"activation":{"mode":"activate_scheduled_absolute","requested_time":")" +
                device::NMOS::to_string(due) + "\"}}");
    EXPECT_EQ(e.status, 202) << e.raw;
    ASSERT_TRUE(eventually([&] { return device.recorded().size() == messages + 1; }))
        << "the scheduled activation's message to the device";
    EXPECT_EQ(device.recorded().back(), R"({"path":"$.sessions.sources[?(@.id==1)][0]","value":{"enabled":true,"streams":[{"address":"239.4.4.4:5006","address_user_defined":true}]}})");
    // The activation ends once the device's outcome is in: until then active may show the
    // device's new destination without it, as a client polling it would see.
    exchange active;
    EXPECT_TRUE(eventually([&] {
        active = ask("GET", s0 + "active");
        return active.body.find(R"("mode":"activate_scheduled_absolute")") != std::string::npos;
    })) << active.body;
    schemas.add(true, "v1.0-sender-response-schema.json", active.body);
    EXPECT_NE(active.body.find(R"("destination_ip":"239.4.4.4")"), std::string::npos) << active.body;
    EXPECT_NE(active.body.find(R"("mode":"activate_scheduled_absolute")"), std::string::npos) << active.body;
    // Carried out at (not before) the requested time.
    const std::size_t at = active.body.find(R"("activation_time":")");
    ASSERT_NE(at, std::string::npos) << active.body;
    device::NMOS::Timestamp activated;
    ASSERT_TRUE(device::NMOS::ParseTaiTime(active.body.substr(at + 19, active.body.find('"', at + 19) - at - 19),
                                           activated));
    EXPECT_TRUE(activated.seconds > due.seconds ||
                (activated.seconds == due.seconds && activated.nanoseconds >= due.nanoseconds))
        << active.body << " requested " << device::NMOS::to_string(due);
    EXPECT_NE(ask("GET", s0 + "staged").body.find(R"("activation":{"activation_time":null,"mode":null,"requested_time":null})"),
              std::string::npos);

    // A receiver's, relative: its transport file reaches the sink when due.
    const std::string r0 = single + "receivers/" + receivers[0] + "/";
    e = ask("PATCH", r0 + "staged",
            R"({"activation":{"mode":"activate_scheduled_relative","requested_time":"0:200000000"},"transport_file":{"type":"application/sdp","data":)" +
                json_string(source_sdp("2")) + "}}");
    EXPECT_EQ(e.status, 202) << e.raw;
    schemas.add(true, "v1.0-receiver-response-schema.json", e.body);
    ASSERT_TRUE(eventually([&] { return device.recorded().size() == messages + 2; }))
        << "the receiver's scheduled activation";
    EXPECT_NE(device.recorded().back().find("manual://"), std::string::npos) << device.recorded().back();
    schemas.check();
    EXPECT_EQ(device.order_faults.load(), 0);
}

// A route's id may be as long as the request line allows: long paths are matched without
// exhausting the stack and answered like any other unknown item, and the node goes on.
TEST_F(Api, LongPathsAreAnsweredAndTheNodeGoesOn) {
    start();
    struct row {
        std::string method, prefix, suffix, body;
        int status;
        std::string answer;
    };
    const std::string single = "/x-nmos/connection/v1.0/single/";
    const row rows[] = {
        {"GET", "/x-nmos/node/v1.2/devices/", "", "", 404, not_found_body},
        {"GET", single + "senders/", "/staged", "", 404, not_found_body},
        {"PATCH", single + "receivers/", "/staged", "{}", 404, not_found_body},
        {"PUT", "/x-nmos/node/v1.2/receivers/", "/target", "{}", 404, not_found_body},
        // A bulk route has nothing below it.
        {"POST", "/x-nmos/connection/v1.0/bulk/senders/", "", "[]", 404, not_found_body},
    };
    for (const row& r : rows) {
        // "METHOD <path> HTTP/1.1": the longest start line the server reads, and less.
        const std::size_t longest = tools::limits::http_max_start_line - r.method.size() - 10;
        for (std::size_t length : {std::size_t(7000), longest}) {
            SCOPED_TRACE(r.method + " " + r.prefix + " " + std::to_string(length));
            const std::string path = r.prefix + std::string(length - r.prefix.size() - r.suffix.size(), 'a') + r.suffix;
            const exchange e = ask(r.method, path, r.body);
            EXPECT_EQ(e.status, r.status) << e.raw.substr(0, 300);
            EXPECT_EQ(e.body, r.answer);
        }
    }
    const exchange e = ask("GET", "/x-nmos/");
    EXPECT_EQ(e.status, 200) << e.raw;
    EXPECT_TRUE(device.recorded().empty());
}

// Each request is logged with its method, target and duration; a closed connection's
// empty request is logged and answered with nothing. A client's load of requests (long
// bogus paths here) leaves a few of those records a second and a count of the others.
TEST_F(Api, EveryRequestIsLoggedAFewASecond) {
    start();
    test::syslog_capture log;
    // The record is written once the answer is on its way, so it may follow the answer; the
    // requests of a test before may have used up the records of the current second, so it
    // is asked again until one is written.
    EXPECT_TRUE(test::eventually([&] {
        ask("GET", "/x-nmos/?x=1");
        return log.text().find("NMOS handled an http GET request /x-nmos/?x=1 in ") != std::string::npos;
    })) << log.text();
    EXPECT_TRUE(test::eventually([&] {
        device.node->handle_request(nullptr, nullptr);
        return log.text().find("NMOS handled an http  request empty in 0 [ms].\n") != std::string::npos;
    })) << log.text();

    // One client on one kept-alive connection, each answer's status on a line.
    constexpr int requests = 200;
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "60", "-w", "%{http_code}\n"};
    for (int i = 0; i < requests; ++i)
        argv.insert(argv.end(), {"-o", "/dev/null", url("/x-nmos/" + std::to_string(i) + std::string(1024, 'b'))});
    const auto began = std::chrono::steady_clock::now();
    const std::string statuses = test::run(argv, std::chrono::seconds(90));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), '\n'), requests) << statuses.substr(0, 200);
    EXPECT_EQ(statuses.find_first_not_of("404\n"), std::string::npos) << statuses.substr(0, 200);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    std::size_t records = 0;
    for (const auto& r : log.take_copy()) records += r.text.find("NMOS handled an http") != std::string::npos;
    EXPECT_LE(records, tools::limits::log_peer_records_per_window * static_cast<std::size_t>(seconds + 2));
    // The next record let through (in a later window) says how many were left out.
    EXPECT_TRUE(test::eventually([&] {
        device.node->handle_request(nullptr, nullptr);
        return log.text().find("records like the next one were left out") != std::string::npos;
    }));
}

// Requests change the device while the device publishes, copies its state and restarts
// the registration: the device mutex is always taken first, the node mutex inside it, and
// the device is never called with the node mutex held. A lock inversion deadlocks: the
// test then fails within its limit and ends the process.
TEST_F(Api, DeviceMutexFirstNodeMutexInsideWithConcurrentRequests) {
    start();
    const std::string single = "/x-nmos/connection/v1.0/single/";
    const std::string sdp = source_sdp("2");
    std::string sender_document;
    {
        const exchange e = ask("GET", "/x-nmos/node/v1.2/senders/" + senders[1]);
        ASSERT_EQ(e.status, 200);
        sender_document = e.body;
    }
    std::string other_document = sender_document;
    other_document.replace(other_document.find("/by-id/2"), 8, "/by-id/1");
    // A sink given a sender's manifest plays at once here: a target is answered when the sink
    // is set up, and a sink left resolving would hold every request for the outcome's limit.
    device.outcome = [](const std::string& text) -> std::optional<int> {
        if (text.find("$.sessions.sinks") != std::string::npos) return 2;
        return std::nullopt;
    };
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::mutex unexpected_lock;
    std::string unexpected_text;
    // Items may be away for a moment while a registration restart refills them: 404.
    auto expect = [&](const exchange& e) {
        if (e.status == 200 || e.status == 202 || e.status == 404) return;
        ++unexpected;
        std::lock_guard<std::mutex> lock(unexpected_lock);
        unexpected_text = e.raw;
    };
    auto device_worker = [&](int kind) {
        for (int i = 0; !stop.load(); ++i) {
            switch (kind) {
                case 0:
                    device.publish(device::channels::settings_channel,
                                   test::nmos::configuration_message(
                                       "$.sessions.sources[?(@.id==" + std::to_string(1 + i % 2) + ")][0]",
                                       test::nmos::session_source_json({unsigned(1 + i % 2), "S", "L24", "[0,1]"})));
                    break;
                case 1:
                    device.whole_state();
                    break;
                case 2:
                    device.set_state("$.NMOS.configuration.mode", std::to_string(i % 3));
                    std::this_thread::sleep_for(20ms);
                    break;
            }
        }
    };
    const int rounds = 25;
    auto request_worker = [&](int kind) {
        for (int i = 0; i < rounds; ++i) {
            switch (kind) {
                case 0:
                    expect(ask("PATCH", single + "senders/" + senders[i % 2] + "/staged",
                               R"({"master_enable":true,"transport_params":[{"destination_ip":"239.3.3.)" +
                                   std::to_string(i) +
                                   R"(","destination_port":5004}],"activation":{"mode":"activate_immediate"}})"));
                    break;
                case 1:
                    expect(ask("PATCH", single + "receivers/" + receivers[i % 2] + "/staged",
                               R"({"master_enable":true,"activation":{"mode":"activate_immediate"},"transport_file":{"type":"application/sdp","data":)" +
                                   json_string(sdp) + "}}"));
                    break;
                case 2:
                    expect(ask("PUT", "/x-nmos/node/v1.2/receivers/" + receivers[1] + "/target",
                               i % 2 ? sender_document : other_document));
                    break;
                case 3:
                    expect(ask("POST", "/x-nmos/connection/v1.0/bulk/senders",
                               R"([{"id":")" + senders[0] + R"(","params":{"master_enable":)" +
                                   (i % 2 ? "true" : "false") +
                                   R"(,"activation":{"mode":"activate_immediate"}}},{"id":")" + senders[1] +
                                   R"(","params":{"master_enable":true,"activation":{"mode":"activate_immediate"}}}])"));
                    break;
            }
        }
    };
    std::vector<std::thread> device_threads, request_threads;
    for (int kind = 0; kind < 3; ++kind) device_threads.emplace_back(device_worker, kind);
    for (int kind = 0; kind < 4; ++kind) request_threads.emplace_back(request_worker, kind);
    auto done = std::async(std::launch::async, [&] {
        for (auto& t : request_threads) t.join();
        stop = true;
        for (auto& t : device_threads) t.join();
    });
    if (done.wait_for(120s) != std::future_status::ready) {
        ADD_FAILURE() << "deadlock between the device mutex and the node mutex";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_EQ(unexpected.load(), 0) << unexpected_text;
    // Work reached the device meanwhile; a PATCH that restates what is active reaches it no
    // more, so not every round does.
    EXPECT_GT(device.configure_calls.load(), 0);
    EXPECT_EQ(device.order_faults.load(), 0);
}

// --- activation, staged and the documents a controller acts on ---------------------------

// The compact text of the member at path ("a/0/b") of a JSON body; "" when absent.
std::string at(const std::string& body, const std::string& path) {
    rapidjson::PoolDocument doc(0x7e90);
    doc.Parse(body.c_str());
    if (doc.HasParseError()) return "";
    const rapidjson::PoolValue* v = &doc;
    std::size_t start = 0;
    while (start <= path.size() && !path.empty()) {
        const std::size_t slash = path.find('/', start);
        const std::string key = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (v->IsArray()) {
            const unsigned i = unsigned(std::stoul(key));
            if (i >= v->Size()) return "";
            v = &(*v)[i];
        } else if (v->IsObject() && v->HasMember(key.c_str())) {
            v = &(*v)[key.c_str()];
        } else {
            return "";
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return rapidjson::ConstValueRef(*v).ToString();
}

// The same document without its "activation" (staged and active differ there by design).
std::string without_activation(const std::string& body) {
    rapidjson::PoolDocument doc(0x7e91);
    doc.Parse(body.c_str());
    if (doc.HasParseError() || !doc.IsObject()) return body;
    doc.RemoveMember("activation");
    return rapidjson::ConstValueRef(doc).ToString();
}

// A target whose stream the sink cannot play (the device refuses its port) is refused, not
// accepted to fail: 400 with the device's reason, the sink given back what it had, the
// receiver's views as they were.
TEST_F(Api, TargetTheSinkCannotPlayIsRefused) {
    start();
    const std::string target = "/x-nmos/node/v1.2/receivers/" + receivers[0] + "/target";
    const std::string doc = "/x-nmos/node/v1.2/receivers/" + receivers[0];
    const std::string active_path = "/x-nmos/connection/v1.0/single/receivers/" + receivers[0] + "/active";
    device.set_hook(device.outcome, [](const std::string& text) -> std::optional<int> {
        if (text.find("/by-id/") != std::string::npos) return -109;
        return std::nullopt;
    });
    const exchange sender = ask("GET", "/x-nmos/node/v1.2/senders/" + senders[1]);
    ASSERT_EQ(sender.status, 200);
    const std::string subscription = at(ask("GET", doc).body, "subscription");
    const std::string active = ask("GET", active_path).body;
    const exchange put = ask("PUT", target, sender.body);
    EXPECT_EQ(put.status, 400) << put.raw;
    expect_json_reply(put);
    schemas.add(false, "error.json", put.body);
    EXPECT_NE(at(put.body, "debug").find("(state code -109)"), std::string::npos) << put.body;
    EXPECT_EQ(device.recorded().back(),
              R"({"path":"$.sessions.sinks[?(@.id==3)][0]","value":{"source":"","manual_SDP":""}})");
    EXPECT_EQ(at(ask("GET", doc).body, "subscription"), subscription);
    EXPECT_EQ(ask("GET", active_path).body, active);
    device.set_hook(device.outcome, nullptr);
    schemas.check();
    EXPECT_EQ(device.order_faults.load(), 0);
}

// An explicit activation applies the staged set again and takes a new IS-04 version, also
// when nothing changed; a PATCH without activation that changes nothing keeps the version.
// Staged starts as what active says, and what an activation answers is what active then
// says and the device does.
TEST_F(Api, ActivationReappliesAndStagedSaysWhatItDoes) {
    start();
    const std::string single = "/x-nmos/connection/v1.0/single/";
    const std::string s0 = single + "senders/" + senders[0] + "/", r0 = single + "receivers/" + receivers[0] + "/";
    const std::string sender_doc = "/x-nmos/node/v1.2/senders/" + senders[0];
    const std::string receiver_doc = "/x-nmos/node/v1.2/receivers/" + receivers[0];
    const std::string immediate = R"({"activation":{"mode":"activate_immediate"}})";

    // A fresh sender: staged is active (the device sends), and activating it as it stands
    // changes nothing the device does.
    const exchange staged = ask("GET", s0 + "staged"), active = ask("GET", s0 + "active");
    EXPECT_EQ(without_activation(staged.body), without_activation(active.body));
    EXPECT_EQ(at(staged.body, "master_enable"), "true") << staged.body;
    schemas.add(true, "v1.0-sender-response-schema.json", staged.body);
    {
        rapidjson::PoolDocument body(0x7e92);
        body.Parse(staged.body.c_str());
        body["activation"].SetObject();
        body["activation"].AddMember("mode", "activate_immediate", body.GetAllocator());
        const exchange e = ask("PATCH", s0 + "staged", rapidjson::ConstValueRef(body).ToString());
        ASSERT_EQ(e.status, 200) << e.raw;
        schemas.add(true, "v1.0-sender-response-schema.json", e.body);
        const std::string now = ask("GET", s0 + "active").body;
        EXPECT_EQ(at(e.body, "master_enable"), "true") << e.body;
        EXPECT_EQ(at(e.body, "transport_params"), at(now, "transport_params"));
        EXPECT_EQ(at(now, "master_enable"), "true") << now;
        EXPECT_EQ(device.recorded().back(),
                  R"({"path":"$.sessions.sources[?(@.id==1)][0]","value":{"enabled":true,"streams":[{"address":"239.1.1.1","address_user_defined":true}]}})");
    }

    // A receiver given a file, then the same three rows for sender and receiver.
    ASSERT_EQ(ask("PATCH", r0 + "staged",
                  R"({"activation":{"mode":"activate_immediate"},"transport_file":{"type":"application/sdp","data":)" +
                      json_string(source_sdp("2")) + "}}")
                  .status,
              200);
    // A receiver whose sink plays the staged file already is sent nothing: a change that
    // changes nothing touches no stream.
    const struct {
        std::string name, path, resource, body;
        bool reapplied;
        std::size_t sent;
    } rows[] = {
        {"sender, nothing changed, activated", s0, sender_doc, immediate, true, 1},
        {"sender, nothing changed, staged only", s0, sender_doc, R"({"master_enable":true})", false, 0},
        {"receiver, nothing changed, activated", r0, receiver_doc, immediate, true, 0},
        {"receiver, nothing changed, staged only", r0, receiver_doc, R"({"master_enable":true})", false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string version = at(ask("GET", r.resource).body, "version");
        const std::size_t messages = device.recorded().size();
        // Versions are TAI times to the nanosecond: a new one differs.
        std::this_thread::sleep_for(2ms);
        const exchange e = ask("PATCH", r.path + "staged", r.body);
        EXPECT_EQ(e.status, 200) << e.raw;
        EXPECT_EQ(device.recorded().size(), messages + r.sent);
        EXPECT_EQ(at(ask("GET", r.resource).body, "version") != version, r.reapplied);
        // (The fake sink reports no legs of its own: the receiver's active legs are its report.)
        if (r.reapplied && r.path == s0)
            EXPECT_EQ(at(e.body, "transport_params"), at(ask("GET", r.path + "active").body, "transport_params"));
    }
    // Switched off: the answer, active and the device agree.
    const exchange off = ask("PATCH", s0 + "staged", R"({"master_enable":false,"activation":{"mode":"activate_immediate"}})");
    ASSERT_EQ(off.status, 200) << off.raw;
    EXPECT_EQ(at(off.body, "master_enable"), "false");
    EXPECT_EQ(at(ask("GET", s0 + "active").body, "master_enable"), "false");
    EXPECT_NE(device.recorded().back().find(R"("enabled":false)"), std::string::npos) << device.recorded().back();
    schemas.check();
    EXPECT_EQ(device.order_faults.load(), 0);
}

// Receiver transport files and parameters: parameters win over the file's values and,
// alone, change the staged file in place; staged legs match the staged file from the start;
// a port count takes the first port; a unicast file has no group; a half-null file is
// refused. Every answer, staged and active validates.
TEST_F(Api, ReceiverParametersAndTransportFiles) {
    start();
    const std::string r0 = "/x-nmos/connection/v1.0/single/receivers/" + receivers[0] + "/";
    auto sdp = [](const std::string& c, const std::string& m) {
        return "v=0\r\no=- 7 1 IN IP4 127.0.0.1\r\ns=S\r\nc=IN IP4 " + c + "\r\nt=0 0\r\nm=audio " + m +
               " RTP/AVP 98\r\na=rtpmap:98 L24/48000/2\r\n";
    };
    auto file = [&](const std::string& c, const std::string& m) {
        return R"("transport_file":{"type":"application/sdp","data":)" + json_string(sdp(c, m)) + "}";
    };
    const std::string now = R"("activation":{"mode":"activate_immediate"})";
    const struct {
        std::string name, body;
        int status;
        std::string multicast_ip, port;  // staged leg 0 afterwards (JSON texts)
        std::string played;              // in the sink's SDP afterwards
    } rows[] = {
        {"file and a group of its own", "{" + now + "," + file("239.72.5.2/32", "5004") +
                                            R"(,"transport_params":[{"multicast_ip":"239.72.5.9"}]})",
         200, "\"239.72.5.9\"", "5004", "c=IN IP4 239.72.5.9/32"},
        {"parameters alone: a new group", "{" + now + R"(,"transport_params":[{"multicast_ip":"239.72.5.11"}]})", 200,
         "\"239.72.5.11\"", "5004", "c=IN IP4 239.72.5.11/32"},
        {"parameters alone: a new port", "{" + now + R"(,"transport_params":[{"destination_port":5008}]})", 200,
         "\"239.72.5.11\"", "5008", "m=audio 5008 RTP/AVP 98"},
        {"a port count plays the first port", "{" + now + "," + file("239.72.5.3/32", "5006/2") + "}", 200,
         "\"239.72.5.3\"", "5006", "m=audio 5006/2"},
        {"unicast to the receiver has no group", "{" + now + "," + file("127.0.0.1", "5010") + "}", 200, "null",
         "5010", "c=IN IP4 127.0.0.1"},
        {"data null, type a text", R"({"transport_file":{"data":null,"type":"application/sdp"}})", 400, "null", "5010",
         "c=IN IP4 127.0.0.1"},
        {"data a text, type null", R"({"transport_file":{"data":)" + json_string(sdp("239.72.5.4/32", "5004")) +
                                       R"(,"type":null}})",
         400, "null", "5010", "c=IN IP4 127.0.0.1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const exchange e = ask("PATCH", r0 + "staged", r.body);
        EXPECT_EQ(e.status, r.status) << e.raw;
        schemas.add(true, r.status == 200 ? "v1.0-receiver-response-schema.json" : "error.json", e.body);
        const std::string staged = ask("GET", r0 + "staged").body, active = ask("GET", r0 + "active").body;
        schemas.add(true, "v1.0-receiver-response-schema.json", staged);
        schemas.add(true, "v1.0-receiver-response-schema.json", active);
        EXPECT_EQ(at(staged, "transport_params/0/multicast_ip"), r.multicast_ip) << staged;
        EXPECT_EQ(at(staged, "transport_params/0/destination_port"), r.port) << staged;
        const auto recorded = device.recorded();
        ASSERT_FALSE(recorded.empty());
        EXPECT_NE(recorded.back().find(r.played), std::string::npos) << recorded.back();
        // Staged goes back unchanged.
        const exchange back = ask("PATCH", r0 + "staged", staged);
        EXPECT_EQ(back.status, 200) << back.raw;
        EXPECT_EQ(back.body, staged);
    }
    schemas.check();
}

// A sink playing a file given by other means: staged shows its file with the legs as the
// file gives them, so GET staged and PATCH it back changes nothing; active shows the legs
// the sink reports (a port count's first port, no group for unicast). All validate.
TEST_F(Api, ReceiverStagedLegsMatchTheFileItPlays) {
    start();
    const std::string r0 = "/x-nmos/connection/v1.0/single/receivers/" + receivers[0] + "/";
    // An any-source multicast file has no source (the sink reports none); a unicast one
    // comes from the origin.
    const struct {
        std::string c, m, reported_address, reported_port, reported_source;
        std::string multicast_ip, port, source_ip;  // staged and active leg 0
    } rows[] = {
        {"239.1.1.2/32", "5004", "239.1.1.2", "5004", "", "\"239.1.1.2\"", "5004", "null"},
        {"127.0.0.1", "5006/2", "127.0.0.1", "5006/2", "127.0.0.1", "null", "5006", "\"127.0.0.1\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.m);
        const std::string sdp = "v=0\r\no=- 9 1 IN IP4 127.0.0.1\r\ns=S\r\nc=IN IP4 " + r.c + "\r\nt=0 0\r\nm=audio " +
                                r.m + " RTP/AVP 98\r\na=rtpmap:98 L24/48000/2\r\n";
        {
            boost::lock_guard lock(device.mutex);
            device.sinks[3] = R"({"id":3,"name":"Sink three","source":"manual://","manual_SDP":)" + json_string(sdp) +
                              R"(,"state":{"code":3,"sdp":{"interfaces":[{"address":")" + r.reported_address +
                              R"(","port":")" + r.reported_port + R"(","source":")" + r.reported_source +
                              R"("}]}}})";
            device.raw->publish(device::channels::settings_channel,
                                test::nmos::configuration_message("$.sessions.sinks[?(@.id==3)][0]", device.sinks[3]));
        }
        std::string staged;
        ASSERT_TRUE(eventually([&] {
            staged = ask("GET", r0 + "staged").body;
            return at(staged, "transport_file/data") == json_string(sdp);
        })) << staged;
        const std::string active = ask("GET", r0 + "active").body;
        for (const std::string* doc : {static_cast<const std::string*>(&staged), &active}) {
            EXPECT_EQ(at(*doc, "transport_params/0/multicast_ip"), r.multicast_ip) << *doc;
            EXPECT_EQ(at(*doc, "transport_params/0/source_ip"), r.source_ip) << *doc;
            EXPECT_EQ(at(*doc, "transport_params/0/destination_port"), r.port) << *doc;
            schemas.add(true, "v1.0-receiver-response-schema.json", *doc);
        }
        const exchange back = ask("PATCH", r0 + "staged", staged);
        EXPECT_EQ(back.status, 200) << back.raw;
        EXPECT_EQ(back.body, staged);
    }
    schemas.check();
}

// Sender documents: a multicast sender names no receiver in IS-04 (IS-05 active keeps it),
// a unicast one says rtp.ucast and names its receiver while it sends; switched off, it names
// none, is not active and has no transport file.
TEST_F(Api, SenderDocumentsTellTheTruth) {
    start();
    const std::string s0 = "/x-nmos/connection/v1.0/single/senders/" + senders[0] + "/";
    const std::string sender_doc = "/x-nmos/node/v1.2/senders/" + senders[0];
    auto patch = [&](const std::string& body) { return ask("PATCH", s0 + "staged", body); };
    const std::string receiver = R"("receiver_id":")" + receivers[0] + "\"";
    const std::string now = R"("activation":{"mode":"activate_immediate"})";

    ASSERT_EQ(patch("{" + receiver + "," + now + "}").status, 200);
    std::string is04 = ask("GET", sender_doc).body;
    EXPECT_EQ(at(is04, "subscription/receiver_id"), "null") << is04;
    EXPECT_EQ(at(is04, "transport"), "\"urn:x-nmos:transport:rtp.mcast\"");
    EXPECT_EQ(at(ask("GET", s0 + "active").body, "receiver_id"), "\"" + receivers[0] + "\"");
    schemas.add(false, "sender.json", is04);

    ASSERT_EQ(patch("{" + now + R"(,"transport_params":[{"destination_ip":"10.20.30.40"}]})").status, 200);
    is04 = ask("GET", sender_doc).body;
    EXPECT_EQ(at(is04, "subscription/receiver_id"), "\"" + receivers[0] + "\"") << is04;
    EXPECT_EQ(at(is04, "transport"), "\"urn:x-nmos:transport:rtp.ucast\"") << is04;
    schemas.add(false, "sender.json", is04);
    EXPECT_EQ(ask("GET", s0 + "transportfile").status, 307);

    // Parked: it names no receiver and is not active (IS-05 active keeps the id).
    ASSERT_EQ(patch(R"({"master_enable":false,)" + now + "}").status, 200);
    exchange e = ask("GET", s0 + "transportfile");
    EXPECT_EQ(e.status, 404) << e.raw;
    schemas.add(true, "error.json", e.body);
    is04 = ask("GET", sender_doc).body;
    EXPECT_EQ(at(is04, "subscription"), R"({"receiver_id":null,"active":false})") << is04;
    EXPECT_EQ(at(ask("GET", s0 + "active").body, "receiver_id"), "\"" + receivers[0] + "\"");
    schemas.add(false, "sender.json", is04);
    ASSERT_EQ(patch(R"({"master_enable":true,)" + now + "}").status, 200);
    EXPECT_EQ(ask("GET", s0 + "transportfile").status, 307);
    is04 = ask("GET", sender_doc).body;
    EXPECT_EQ(at(is04, "subscription"), R"({"receiver_id":")" + receivers[0] + R"(","active":true})") << is04;

    schemas.check();
}

// The subnet's directed broadcast and network address: refused and excluded by the
// constraints, an address beside them taken.
TEST_F(Api, SenderRefusesTheSubnetsBroadcastAndNetworkAddress) {
    device.host.endpoints[0].address = "198.19.105.1";
    start();
    const std::string s0 = "/x-nmos/connection/v1.0/single/senders/" + senders[0] + "/";
    const std::string constraints = ask("GET", s0 + "constraints").body;
    schemas.add(true, "v1.0-constraints-schema.json", constraints);
    const std::string pattern = at(constraints, "0/destination_ip/pattern");
    EXPECT_NE(pattern.find(R"((?!198\\.19\\.105\\.255$))"), std::string::npos) << pattern;
    EXPECT_NE(pattern.find(R"((?!198\\.19\\.105\\.0$))"), std::string::npos) << pattern;
    const struct {
        std::string address;
        int status;
    } rows[] = {{"198.19.105.255", 400}, {"198.19.105.0", 400}, {"198.19.105.254", 200}, {"198.19.104.255", 200}};
    for (const auto& r : rows) {
        const exchange e = ask("PATCH", s0 + "staged",
                               R"({"activation":{"mode":"activate_immediate"},"transport_params":[{"destination_ip":")" +
                                   r.address + "\"}]}");
        EXPECT_EQ(e.status, r.status) << r.address << e.raw;
        if (r.status == 400) EXPECT_NE(at(e.body, "debug").find(r.address), std::string::npos) << e.body;
    }
    schemas.check();
}

// A source whose stream failed to set up (a negative state code) is shown as switched off
// by IS-05 active and the IS-04 sender, without a transport file, until it streams again.
TEST_F(Api, SenderOfASourceThatDoesNotStreamSaysSo) {
    start();
    const std::string s0 = "/x-nmos/connection/v1.0/single/senders/" + senders[0] + "/";
    const std::string sender_doc = "/x-nmos/node/v1.2/senders/" + senders[0];
    auto publish_code = [&](int code) {
        std::string source = test::nmos::session_source_json(device.state.sources[0]);
        source.insert(source.size() - 1, ",\"state\":{\"code\":" + std::to_string(code) + "}");
        device.publish(device::channels::settings_channel,
                       test::nmos::configuration_message("$.sessions.sources[?(@.id==1)][0]", source));
    };
    for (int code : {-99, 2, -100, 1}) {
        SCOPED_TRACE(code);
        publish_code(code);
        const bool streams = code >= 0;
        ASSERT_TRUE(eventually([&] { return at(ask("GET", s0 + "active").body, "master_enable") == (streams ? "true" : "false"); }));
        const std::string is04 = ask("GET", sender_doc).body;
        EXPECT_EQ(at(is04, "subscription/active"), streams ? "true" : "false") << is04;
        const exchange file = ask("GET", s0 + "transportfile");
        EXPECT_EQ(file.status, streams ? 307 : 404) << file.raw;
        schemas.add(false, "sender.json", is04);
        schemas.add(true, "v1.0-sender-response-schema.json", ask("GET", s0 + "active").body);
    }
    schemas.check();
}

// A change the device applied but could not save is a 500 with the device's reason, and
// active, staged and the IS-04 subscription say what the device now does.
TEST_F(Api, AppliedButNotSavedIsA500AndActiveSaysWhatTheDeviceDoes) {
    start();
    const std::string r0 = "/x-nmos/connection/v1.0/single/receivers/" + receivers[0] + "/";
    const std::string s0 = "/x-nmos/connection/v1.0/single/senders/" + senders[0] + "/";
    device.set_hook(device.not_saved, [](const std::string&) { return true; });
    exchange e = ask("PATCH", r0 + "staged",
                     R"({"sender_id":")" + senders[1] +
                         R"(","activation":{"mode":"activate_immediate"},"transport_file":{"type":"application/sdp","data":)" +
                         json_string(source_sdp("2")) + "}}");
    EXPECT_EQ(e.status, 500) << e.raw;
    expect_json_reply(e);
    schemas.add(true, "error.json", e.body);
    EXPECT_EQ(at(e.body, "debug"), "\"Applied but not saved: read-only folder\"") << e.body;
    const std::string active = ask("GET", r0 + "active").body, staged = ask("GET", r0 + "staged").body;
    EXPECT_EQ(at(active, "sender_id"), "\"" + senders[1] + "\"") << active;
    EXPECT_EQ(at(active, "transport_file/data"), json_string(source_sdp("2")));
    EXPECT_EQ(at(staged, "sender_id"), "\"" + senders[1] + "\"") << staged;
    const std::string is04 = ask("GET", "/x-nmos/node/v1.2/receivers/" + receivers[0]).body;
    EXPECT_EQ(at(is04, "subscription/sender_id"), "\"" + senders[1] + "\"") << is04;

    e = ask("PATCH", s0 + "staged", R"({"activation":{"mode":"activate_immediate"},"transport_params":[{"destination_ip":"239.6.6.6"}]})");
    EXPECT_EQ(e.status, 500) << e.raw;
    schemas.add(true, "error.json", e.body);
    EXPECT_EQ(at(ask("GET", s0 + "active").body, "transport_params/0/destination_ip"), "\"239.6.6.6\"");
    EXPECT_EQ(at(ask("GET", s0 + "staged").body, "transport_params/0/destination_ip"), "\"239.6.6.6\"");
    device.set_hook(device.not_saved, nullptr);
    schemas.check();
}

// A scheduled activation whose sender goes (its source deleted over REST) while the message
// is with the device: the node looks it up again instead of using the freed item, on the
// applied path and on the refused one; a sender made again under the same id is not the
// one that was scheduled.
TEST_F(Api, ScheduledActivationMeetsItsSenderDeletedMeanwhile) {
    start();
    const std::string s0 = "/x-nmos/connection/v1.0/single/senders/" + senders[0] + "/";
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "applied");
        ASSERT_TRUE(eventually([&] { return ask("GET", s0 + "staged").status == 200; }));
        std::atomic<bool> met{false};
        device.set_hook(device.during_configure, [&](const std::string& text) {
            if (text.find("239.7.7.7") == std::string::npos || met.exchange(true)) return;
            // The source deleted on the scheduled activation's thread, while the node's
            // mutex is released: its items go at once.
            device.raw->publish(device::channels::settings_channel,
                                test::nmos::configuration_message("$.sessions.sources[?(@.id==1)][0]", "null"));
        });
        device.set_hook(device.refuse, [refused](const std::string& text) {
            return refused && text.find("239.7.7.7") != std::string::npos;
        });
        const exchange e = ask("PATCH", s0 + "staged",
                               R"({"transport_params":[{"destination_ip":"239.7.7.7"}],"activation":{"mode":"activate_scheduled_relative","requested_time":"0:50000000"}})");
        ASSERT_EQ(e.status, 202) << e.raw;
        ASSERT_TRUE(eventually([&] { return met.load(); }));
        // The node goes on answering.
        EXPECT_TRUE(eventually([&] { return ask("GET", "/x-nmos/node/v1.2/senders/").status == 200; }));
        device.set_hook(device.during_configure, nullptr);
        device.set_hook(device.refuse, nullptr);
        if (!refused) {
            // The applied message published the source again: a new sender, nothing pending.
            const std::string staged = ask("GET", s0 + "staged").body;
            EXPECT_EQ(at(staged, "activation/mode"), "null") << staged;
        }
    }
    EXPECT_EQ(device.order_faults.load(), 0);
}

// An immediate activation is answered after the device's outcome: a stream the device
// could not set up is a 500 (a 400 where a constraint was broken) with its reason, the
// device is given back what it had, and active and staged stay as they were. What the
// device would refuse at a scheduled time is refused when the PATCH arrives.
TEST_F(Api, ActivationsTheDeviceCannotCarryOutAreUndoneAndAnswered) {
    start();
    const std::string s0 = "/x-nmos/connection/v1.0/single/senders/" + senders[0] + "/";
    const std::string s1 = "/x-nmos/connection/v1.0/single/senders/" + senders[1] + "/";
    const std::string r0 = "/x-nmos/connection/v1.0/single/receivers/" + receivers[0] + "/";
    const std::string bad_sink_sdp = source_sdp("2");
    device.set_hook(device.outcome, [bad_sink_sdp](const std::string& text) -> std::optional<int> {
        if (text.find("239.66.6.6") != std::string::npos) return -99;
        if (text.find("239.1.1.2/32") != std::string::npos) return -30;
        if (text.find("port 1025") != std::string::npos || text.find("audio 1025 ") != std::string::npos) return -109;
        return 2;
    });
    auto last_message = [&] {
        const auto all = device.recorded();
        return all.empty() ? std::string() : all.back();
    };
    auto file = [](const std::string& sdp) {
        return R"(,"transport_file":{"type":"application/sdp","data":)" + json_string(sdp) + "}";
    };
    // A sink's publications reach its receiver on the node's intake, after the answer, and
    // this device's sink documents carry no SDP for the legs: what the activation set.
    auto settled = [&](const std::string& path) {
        std::string last = ask("GET", path).body;
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(100ms);
            std::string now = ask("GET", path).body;
            if (now == last) break;
            last = now;
        }
        return at(last, "sender_id") + at(last, "master_enable") + at(last, "activation") + at(last, "transport_file");
    };

    // A sender whose stream the device cannot set up.
    std::string active = ask("GET", s0 + "active").body, staged = ask("GET", s0 + "staged").body;
    exchange e = ask("PATCH", s0 + "staged",
                     R"({"transport_params":[{"destination_ip":"239.66.6.6"}],"activation":{"mode":"activate_immediate"}})");
    EXPECT_EQ(e.status, 500) << e.raw;
    expect_json_reply(e);
    schemas.add(true, "error.json", e.body);
    EXPECT_NE(at(e.body, "debug").find("(state code -99)"), std::string::npos) << e.body;
    EXPECT_NE(last_message().find(R"("address":"239.1.1.1:5004")"), std::string::npos) << last_message();
    EXPECT_EQ(ask("GET", s0 + "active").body, active);
    EXPECT_EQ(ask("GET", s0 + "staged").body, staged);

    // A receiver whose sink cannot play what it is given keeps playing what it had.
    e = ask("PATCH", r0 + "staged",
            R"({"sender_id":")" + senders[0] + R"(","activation":{"mode":"activate_immediate"})" + file(source_sdp("1")) + "}");
    ASSERT_EQ(e.status, 200) << e.raw;
    active = settled(r0 + "active");
    staged = ask("GET", r0 + "staged").body;
    e = ask("PATCH", r0 + "staged",
            R"({"sender_id":")" + senders[1] + R"(","activation":{"mode":"activate_immediate"})" + file(bad_sink_sdp) + "}");
    EXPECT_EQ(e.status, 500) << e.raw;
    schemas.add(true, "error.json", e.body);
    EXPECT_NE(at(e.body, "debug").find("outputs are used by another sink (state code -30)"), std::string::npos) << e.body;
    EXPECT_NE(last_message().find(json_string(source_sdp("1"))), std::string::npos) << last_message();
    EXPECT_EQ(settled(r0 + "active"), active);
    EXPECT_EQ(ask("GET", r0 + "staged").body, staged);
    // A port the sink cannot use is the request's fault: 400.
    // (refused when staged: no port outside the constraints reaches the device).
    std::string low_port = source_sdp("1");
    low_port.replace(low_port.find("audio 5004 "), 11, "audio 1025 ");
    e = ask("PATCH", r0 + "staged", R"({"activation":{"mode":"activate_immediate"})" + file(low_port) + "}");
    EXPECT_EQ(e.status, 400) << e.raw;
    EXPECT_NE(at(e.body, "debug").find("is not one of the constraints' ports"), std::string::npos) << e.body;
    EXPECT_EQ(settled(r0 + "active"), active);
    // A sink refused before the activation and still refused after it: a 500 all the same.
    device.set_hook(device.outcome, [](const std::string&) -> std::optional<int> { return -30; });
    std::string moved = source_sdp("1");
    moved.replace(moved.find("239.1.1.1/32"), 12, "239.1.1.7/32");
    e = ask("PATCH", r0 + "staged", R"({"activation":{"mode":"activate_immediate"})" + file(moved) + "}");
    ASSERT_EQ(e.status, 500) << e.raw;
    const std::string refused_active = ask("GET", r0 + "active").body;
    std::string again = source_sdp("1");
    again.replace(again.find("239.1.1.1/32"), 12, "239.1.1.8/32");
    e = ask("PATCH", r0 + "staged", R"({"activation":{"mode":"activate_immediate"})" + file(again) + "}");
    EXPECT_EQ(e.status, 500) << e.raw;
    EXPECT_NE(at(e.body, "debug").find("(state code -30)"), std::string::npos) << e.body;
    EXPECT_EQ(ask("GET", r0 + "active").body, refused_active);
    device.set_hook(device.outcome, [bad_sink_sdp](const std::string& text) -> std::optional<int> {
        return text.find("239.1.1.2/32") != std::string::npos ? std::optional<int>(-30) : std::optional<int>(2);
    });

    // Refused when the PATCH arrives, never at the due time: a transport file longer than
    // the sink takes, and another sender's destination.
    const std::size_t before = device.recorded().size();
    const std::string long_sdp = source_sdp("1") + "a=x-pad:" + std::string(16 * 1024, 'x') + "\r\n";
    e = ask("PATCH", r0 + "staged",
            R"({"activation":{"mode":"activate_scheduled_relative","requested_time":"1:0"})" + file(long_sdp) + "}");
    EXPECT_EQ(e.status, 400) << e.raw;
    EXPECT_NE(at(e.body, "debug").find("longer than 16384 bytes"), std::string::npos) << e.body;
    e = ask("PATCH", s1 + "staged",
            R"({"transport_params":[{"destination_ip":"239.1.1.1"}],"activation":{"mode":"activate_scheduled_relative","requested_time":"1:0"}})");
    EXPECT_EQ(e.status, 400) << e.raw;
    EXPECT_NE(at(e.body, "debug").find("is the destination of sender " + senders[0]), std::string::npos) << e.body;
    EXPECT_EQ(at(ask("GET", s1 + "staged").body, "activation/mode"), "null");
    EXPECT_EQ(device.recorded().size(), before);
    device.set_hook(device.outcome, nullptr);
    EXPECT_EQ(device.order_faults.load(), 0);
    schemas.check();
}

// A JSON string's text without its quotes (escapes kept).
std::string unquoted(const std::string& json) {
    return json.size() >= 2 && json.front() == '"' && json.back() == '"' ? json.substr(1, json.size() - 2) : json;
}

// A target PUT waiting for its sink (which stays resolving) holds neither the reads nor
// the node: GETs asked meanwhile answer while it is still pending. It answers 202 once its
// bound passed, and an outcome that comes after that undoes nothing.
TEST_F(Api, ReadsAnswerWhileATargetWaitsAndALateOutcomeUndoesNothing) {
    start();
    const std::string target = "/x-nmos/node/v1.2/receivers/" + receivers[0] + "/target";
    const std::string r0 = "/x-nmos/connection/v1.0/single/receivers/" + receivers[0] + "/";
    device.set_hook(device.outcome, [](const std::string& text) -> std::optional<int> {
        if (text.find("/by-id/") != std::string::npos) return 1;  // resolving, for ever
        return std::nullopt;
    });
    const exchange sender = ask("GET", "/x-nmos/node/v1.2/senders/" + senders[1]);
    ASSERT_EQ(sender.status, 200);
    const int calls = device.configure_calls.load();
    const auto sent = std::chrono::steady_clock::now();
    auto put = std::async(std::launch::async, [&] { return ask("PUT", target, sender.body); });
    ASSERT_TRUE(eventually([&] { return device.configure_calls.load() > calls; })) << "the target's message";
    for (const std::string& path : {std::string("/x-nmos/node/v1.2/self"), r0 + "active"}) {
        const exchange e = ask("GET", path);
        EXPECT_EQ(e.status, 200) << path << ": " << e.raw;
        EXPECT_EQ(put.wait_for(0s), std::future_status::timeout) << path << " was answered only after the target";
    }
    const exchange answered = put.get();
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(answered.status, 202) << answered.raw;
    // The bound: waited for (the sink never said), never beyond it by much.
    EXPECT_GE(waited, tools::limits::nmos_activation_outcome_timeout);
    EXPECT_LT(waited, tools::limits::nmos_activation_outcome_timeout + 10s);

    // The sink fails after the answer: nothing is sent to undo it.
    const std::size_t messages = device.recorded().size();
    std::string failed;
    {
        boost::lock_guard lock(device.mutex);
        failed = device.sinks[3];
        failed.replace(failed.find(R"("code":1)"), 8, R"("code":-93)");
        device.sinks[3] = failed;
    }
    device.publish(device::channels::settings_channel,
                   test::nmos::configuration_message("$.sessions.sinks[?(@.id==3)][0]", failed));
    // A change made after it has seen whatever the late outcome could have set off.
    EXPECT_EQ(ask("PATCH", r0 + "staged", "{}").status, 200);
    EXPECT_EQ(device.recorded().size(), messages);
    device.set_hook(device.outcome, nullptr);
    EXPECT_EQ(device.order_faults.load(), 0);
}

// A target PUT, an immediate activation and a scheduled one whose sink another face (REST,
// CometD) changes while it is under way answer for their own change only: the other face's
// change stays, even when it fails, and nothing is sent to undo it.
TEST_F(Api, AChangeByAnotherFaceMeanwhileIsNeverUndone) {
    start();
    const std::string sink_path = "$.sessions.sinks[?(@.id==3)][0]";
    const std::string r0 = "/x-nmos/connection/v1.0/single/receivers/" + receivers[0] + "/";
    const std::string other = R"({"path":")" + sink_path + R"(","value":{"source":"http://192.0.2.77/other","manual_SDP":""}})";
    const exchange sender = ask("GET", "/x-nmos/node/v1.2/senders/" + senders[1]);
    ASSERT_EQ(sender.status, 200);
    auto other_face = [&] {
        device::Document message(0x7e91);
        message.Parse(other.c_str());
        device.bridge_configure(message);
    };
    auto sink_source = [&] {
        boost::lock_guard lock(device.mutex);
        return unquoted(at(device.sinks[3], "source"));
    };
    struct row {
        const char* what;
        std::function<exchange()> request;
        int status;
    } rows[] = {
        {"target PUT",
         [&] { return ask("PUT", "/x-nmos/node/v1.2/receivers/" + receivers[0] + "/target", sender.body); }, 202},
        {"immediate activation",
         [&] {
             return ask("PATCH", r0 + "staged",
                        R"({"sender_id":")" + senders[0] +
                            R"(","master_enable":true,"activation":{"mode":"activate_immediate"},"transport_file":{"type":"application/sdp","data":)" +
                            json_string(source_sdp("1")) + "}}");
         },
         200},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The other face's source fails (-93); the request's own stays resolving (target)
        // or is taken at once (activation), and the other face comes while it is under way.
        device.set_hook(device.outcome, [](const std::string& text) -> std::optional<int> {
            if (text.find("192.0.2.77") != std::string::npos) return -93;
            if (text.find("/by-id/") != std::string::npos) return 1;
            return std::nullopt;
        });
        const int calls = device.configure_calls.load();
        auto request = std::async(std::launch::async, r.request);
        // The other face's change as soon as the request's message reached the device (it
        // waits for the device mutex until that message is applied).
        ASSERT_TRUE(eventually([&] { return device.configure_calls.load() > calls; })) << "the request's message";
        other_face();
        const exchange e = request.get();
        ASSERT_TRUE(eventually([&] { return sink_source() == "http://192.0.2.77/other"; })) << sink_source();
        EXPECT_EQ(e.status, r.status) << e.raw;
        // Nothing after the other face's message: its change stands.
        EXPECT_EQ(ask("PATCH", r0 + "staged", "{}").status, 200);
        EXPECT_EQ(device.recorded().back(), other) << r.what;
        EXPECT_EQ(sink_source(), "http://192.0.2.77/other");
        device.set_hook(device.outcome, nullptr);
    }
    EXPECT_EQ(device.order_faults.load(), 0);
}

// A sender's immediate and scheduled activations whose source another face changes while
// their outcome is awaited answer for their own change only: the other face's change stays,
// even when it fails, and nothing is sent to undo it.
TEST_F(Api, ASendersActivationNeverUndoesAnotherFacesChange) {
    start();
    const std::string s0 = "/x-nmos/connection/v1.0/single/senders/" + senders[0] + "/";
    const std::string source_path = "$.sessions.sources[?(@.id==1)][0]";
    const std::string other =
        R"({"path":")" + source_path + R"(","value":{"streams":[{"address":"239.7.7.7","address_user_defined":true}]}})";
    auto other_face = [&] {
        device::Document message(0x7e92);
        message.Parse(other.c_str());
        device.bridge_configure(message);
    };
    auto scheduled_done = [&] { return at(ask("GET", s0 + "staged").body, "activation/mode") == "null"; };
    struct row {
        const char* what;
        std::string body;
        int status;
    } rows[] = {
        {"immediate activation",
         R"({"transport_params":[{"destination_ip":"239.5.5.5"}],"activation":{"mode":"activate_immediate"}})", 200},
        {"scheduled activation",
         R"({"transport_params":[{"destination_ip":"239.5.5.6"}],"activation":{"mode":"activate_scheduled_relative","requested_time":"0:200000000"}})",
         202},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The activation's own stream is still being set up (0) when the other face's
        // change comes; that change fails (-93).
        device.set_hook(device.outcome, [](const std::string& text) -> std::optional<int> {
            if (text.find("239.7.7.7") != std::string::npos) return -93;
            if (text.find("239.5.5.") != std::string::npos) return 0;
            return std::nullopt;
        });
        const int calls = device.configure_calls.load();
        auto request = std::async(std::launch::async, [&] { return ask("PATCH", s0 + "staged", r.body); });
        ASSERT_TRUE(eventually([&] { return device.configure_calls.load() > calls; }, 15s)) << "the activation's message";
        other_face();
        const exchange e = request.get();
        EXPECT_EQ(e.status, r.status) << e.raw;
        ASSERT_TRUE(eventually(scheduled_done, 15s)) << ask("GET", s0 + "staged").body;
        ASSERT_TRUE(eventually([&] { return at(ask("GET", s0 + "active").body, "transport_params/0/destination_ip") ==
                                            "\"239.7.7.7\""; }))
            << ask("GET", s0 + "active").body;
        // Nothing after the other face's message: its change stands.
        EXPECT_EQ(ask("PATCH", s0 + "staged", "{}").status, 200);
        EXPECT_EQ(device.recorded().back(), other);
        device.set_hook(device.outcome, nullptr);
    }
    EXPECT_EQ(device.order_faults.load(), 0);
}

// An undo is decided where the device applies it: another face's change that reaches the
// device after the activation judged its outcome and before its undo is applied stays, for a
// receiver's and a sender's activation and a target PUT.
TEST_F(Api, AnUndoNeverLandsOnAChangeMadeJustBeforeIt) {
    start();
    const std::string s0 = "/x-nmos/connection/v1.0/single/senders/" + senders[0] + "/";
    const std::string r0 = "/x-nmos/connection/v1.0/single/receivers/" + receivers[0] + "/";
    const exchange sender = ask("GET", "/x-nmos/node/v1.2/senders/" + senders[1]);
    ASSERT_EQ(sender.status, 200);
    // Each row's other change differs from what the sink held before it.
    auto sink_other = [](const std::string& host) {
        return R"({"path":"$.sessions.sinks[?(@.id==3)][0]","value":{"source":"http://)" + host +
               R"(/other","manual_SDP":""}})";
    };
    const std::string source_other =
        R"({"path":"$.sessions.sources[?(@.id==1)][0]","value":{"streams":[{"address":"239.7.7.7","address_user_defined":true}]}})";
    auto sink_source = [&] {
        boost::lock_guard lock(device.mutex);
        return unquoted(at(device.sinks[3], "source"));
    };
    auto source_destination = [&] { return at(ask("GET", s0 + "active").body, "transport_params/0/destination_ip"); };
    struct row {
        const char* what;
        std::function<exchange()> request;
        int status;
        std::string other;
        std::function<bool()> other_stands;
    } rows[] = {
        {"receiver activation",
         [&] {
             return ask("PATCH", r0 + "staged",
                        R"({"sender_id":")" + senders[1] +
                            R"(","master_enable":true,"activation":{"mode":"activate_immediate"},"transport_file":{"type":"application/sdp","data":)" +
                            json_string(source_sdp("2")) + "}}");
         },
         500, sink_other("192.0.2.77"), [&] { return sink_source() == "http://192.0.2.77/other"; }},
        {"target PUT",
         [&] { return ask("PUT", "/x-nmos/node/v1.2/receivers/" + receivers[0] + "/target", sender.body); }, 500,
         sink_other("192.0.2.78"), [&] { return sink_source() == "http://192.0.2.78/other"; }},
        {"sender activation",
         [&] {
             return ask("PATCH", s0 + "staged",
                        R"({"transport_params":[{"destination_ip":"239.66.6.6"}],"activation":{"mode":"activate_immediate"}})");
         },
         500, source_other, [&] { return source_destination() == "\"239.7.7.7\""; }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The request's own change fails; the other face's change takes the device mutex
        // right before the request's second message (its undo) does.
        device.set_hook(device.outcome, [](const std::string& text) -> std::optional<int> {
            if (text.find("239.66.6.6") != std::string::npos || text.find("239.1.1.2/32") != std::string::npos ||
                text.find("/by-id/") != std::string::npos)
                return -30;
            return std::nullopt;
        });
        auto seen = std::make_shared<int>(0);
        const std::string other = r.other;
        device.set_hook(device.during_configure, [this, seen, other](const std::string& text) {
            if (text == other || ++*seen != 2) return;
            device::Document message(0x7e93);
            message.Parse(other.c_str());
            device.apply(message, false);
        });
        const int refused = device.conditions_refused.load();
        const exchange e = r.request();
        EXPECT_EQ(e.status, r.status) << e.raw;
        EXPECT_EQ(device.conditions_refused.load(), refused + 1);
        ASSERT_TRUE(eventually(r.other_stands)) << r.what;
        EXPECT_EQ(ask("PATCH", r0 + "staged", "{}").status, 200);
        EXPECT_TRUE(r.other_stands());
        EXPECT_EQ(device.recorded().back(), r.other);
        device.set_hook(device.during_configure, nullptr);
        device.set_hook(device.outcome, nullptr);
    }
    EXPECT_EQ(device.order_faults.load(), 0);
}

// One port rule on every path: a target whose sender's transport file names a port outside
// the receiver's constraints is refused as the PATCH of that file is (400, the same reason),
// and nothing reaches the sink.
TEST_F(Api, TargetOutsideTheConstraintsIsRefusedAsThePatchIs) {
    start();
    const std::string r0 = "/x-nmos/connection/v1.0/single/receivers/" + receivers[0] + "/";
    const exchange sender = ask("GET", "/x-nmos/node/v1.2/senders/" + senders[1]);
    ASSERT_EQ(sender.status, 200);
    std::string body = sender.body;
    const std::string href = unquoted(at(body, "manifest_href"));
    ASSERT_NE(href.find("/by-id/"), std::string::npos) << body;
    const std::string moved = href.substr(0, href.find("/by-id/")) + "/port-5916/2";
    body.replace(body.find(href), href.size(), moved);
    const std::string active = ask("GET", r0 + "active").body;
    const std::size_t messages = device.recorded().size();

    const exchange put = ask("PUT", "/x-nmos/node/v1.2/receivers/" + receivers[0] + "/target", body);
    EXPECT_EQ(put.status, 400) << put.raw;
    expect_json_reply(put);
    schemas.add(false, "error.json", put.body);
    std::string file = source_sdp("2");
    file.replace(file.find("audio 5004 "), 11, "audio 5916 ");
    const exchange patch = ask("PATCH", r0 + "staged",
                               R"({"activation":{"mode":"activate_immediate"},"transport_file":{"type":"application/sdp","data":)" +
                                   json_string(file) + "}}");
    EXPECT_EQ(patch.status, 400) << patch.raw;
    const std::string reason = unquoted(at(patch.body, "debug"));
    EXPECT_NE(reason.find("is not one of the constraints' ports"), std::string::npos) << patch.body;
    EXPECT_NE(at(put.body, "debug").find(reason), std::string::npos) << put.body;
    EXPECT_EQ(device.recorded().size(), messages);
    EXPECT_EQ(ask("GET", r0 + "active").body, active);
    schemas.check();
}

// An any-source multicast transport file (no source-filter) has no source: null in staged
// as in active; a filter's source is shown.
TEST_F(Api, AnySourceMulticastShowsNoSourceInStaged) {
    start();
    const std::string r0 = "/x-nmos/connection/v1.0/single/receivers/" + receivers[0] + "/";
    struct row {
        const char* what;
        std::string file;
        std::string source_ip;
    } rows[] = {
        {"any source", source_sdp("1"), "null"},
        {"filtered", source_sdp("1") + "a=source-filter: incl IN IP4 239.1.1.1 192.0.2.9\r\n", "\"192.0.2.9\""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const exchange e = ask("PATCH", r0 + "staged",
                               R"({"transport_file":{"type":"application/sdp","data":)" + json_string(r.file) + "}}");
        ASSERT_EQ(e.status, 200) << e.raw;
        EXPECT_EQ(at(e.body, "transport_params/0/source_ip"), r.source_ip) << e.body;
        EXPECT_EQ(at(ask("GET", r0 + "staged").body, "transport_params/0/source_ip"), r.source_ip);
    }
}

// A change that reaches a device which takes none now (it is stopping) is refused whole: 503
// with Retry-After, nothing staged or activated.
TEST_F(Api, ChangesToAStoppingDeviceAreRefusedWhole) {
    start();
    const std::string r0 = "/x-nmos/connection/v1.0/single/receivers/" + receivers[0] + "/";
    const std::string s0 = "/x-nmos/connection/v1.0/single/senders/" + senders[0] + "/";
    const exchange sender = ask("GET", "/x-nmos/node/v1.2/senders/" + senders[1]);
    const std::string staged_r = ask("GET", r0 + "staged").body, active_r = ask("GET", r0 + "active").body;
    const std::string staged_s = ask("GET", s0 + "staged").body, active_s = ask("GET", s0 + "active").body;
    device.stopping = true;
    struct row {
        const char* what;
        std::string method, path, body;
    } rows[] = {
        {"receiver activation", "PATCH", r0 + "staged",
         R"({"activation":{"mode":"activate_immediate"},"transport_file":{"type":"application/sdp","data":)" +
             json_string(source_sdp("2")) + "}}"},
        {"sender activation", "PATCH", s0 + "staged",
         R"({"transport_params":[{"destination_ip":"239.4.4.9"}],"activation":{"mode":"activate_immediate"}})"},
        {"target", "PUT", "/x-nmos/node/v1.2/receivers/" + receivers[0] + "/target", sender.body},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const exchange e = ask(r.method, r.path, r.body);
        EXPECT_EQ(e.status, 503) << e.raw;
        expect_json_reply(e);
        EXPECT_EQ(e.header("retry-after"), std::to_string(tools::limits::device_starting_retry_after_s));
        EXPECT_NE(at(e.body, "debug").find("stopping"), std::string::npos) << e.body;
    }
    const exchange bulk = ask("POST", "/x-nmos/connection/v1.0/bulk/receivers",
                              R"([{"id":")" + receivers[0] + R"(","params":)" + rows[0].body + "}]");
    EXPECT_EQ(bulk.status, 200) << bulk.raw;
    EXPECT_EQ(at(bulk.body, "0/code"), "503") << bulk.body;
    EXPECT_EQ(ask("GET", r0 + "staged").body, staged_r);
    EXPECT_EQ(ask("GET", r0 + "active").body, active_r);
    EXPECT_EQ(ask("GET", s0 + "staged").body, staged_s);
    EXPECT_EQ(ask("GET", s0 + "active").body, active_s);
    device.stopping = false;
}

}  // namespace
