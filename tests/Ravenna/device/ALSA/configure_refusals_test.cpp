// Hostile configuration values sent to the ALSA device through its real ways in: REST
// "/API/configure_device" and CometD "/service/ravenna/settings" (long-polling over HTTP),
// both over a loopback HTTP server. Each must be answered with an error (REST 400, CometD
// "successful": false with an "error" text) and leave the whole device state and the saved
// configuration as they were.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/ALSA/loopback_device.h"
#include "Ravenna/device/ALSA/table_callback.h"
#include "Ravenna/device/device_network_base.h"
#include "Ravenna/device/rest_api.h"
#include "cometd/handler_impl.h"
#include "common/eventually.h"
#include "common/log_capture.h"
#include "common/raw_peer.h"
#include "device/adservice.h"
#include "device/fake_client.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/limits.h"
#include "tools/resolver.h"
#include "tools/utf8.h"

namespace {

using namespace std::string_literals;
using tools::resolver::manager;
using tools::resolver::singleton_item;

// The test server's address; a stream may not be sent to it.
constexpr const char* loopback = "127.0.1.49";

// Returns the file's bytes as one string. A file that cannot be opened gives an empty string and
// no error, so two reads of a missing file would compare equal; that is why the first test asserts
// that the saved configuration is not empty before it relies on the comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// GoogleTest builds a new fixture object for each test, so the sessions one test makes are not
// meant to be seen by the next. post(), handshake() and publish() go through the server's sockets,
// while state() reads the device directly, so a check does not depend on the request path it is
// checking.
struct Refusals : test::loopback_device {
    Refusals() : loopback_device(loopback) {}

    // One HTTP POST on a connection of its own: the reply.
    test::wire_message post(const std::string& target, const std::string& body) {
        // Content-Length is the byte count of body, and the request is sent as a std::string, so
        // bodies holding NUL bytes or broken UTF-8 go out whole. The checks are EXPECT because
        // ASSERT cannot be used in a function that returns a value; after a failure the caller
        // still gets reply, filled as far as it was read.
        test::raw_peer peer(address, port, address);
        EXPECT_TRUE(peer.send("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        test::wire_message reply;
        EXPECT_TRUE(peer.read(reply)) << "no reply to " << body.substr(0, 200);
        return reply;
    }
    // Returns the client id that later CometD messages carry, or an empty string when the reply is
    // not an array whose first entry has one. Callers assert that it is not empty: without a valid
    // id a publication could be refused for the id and not for the value under test.
    std::string handshake() {
        const auto reply = post("/cometd", R"([{"channel":"/meta/handshake","version":"1.0",)"
                                           R"("supportedConnectionTypes":["long-polling"]}])");
        rapidjson::Document d;
        d.Parse(reply.body.c_str());
        // The order matters: indexing something that is not an array, or an empty array, trips a
        // RapidJSON assertion instead of failing the test, so both are ruled out before d[0] is
        // touched.
        if (!d.IsArray() || d.Empty() || !d[0].HasMember("clientId")) return {};
        return d[0]["clientId"].GetString();
    }
    // The reply to one settings message published over CometD.
    rapidjson::Document publish(const std::string& client, const std::string& message) {
        // The message is spliced in as JSON text and not as a quoted string, so it becomes the
        // object under "data" and keeps whatever mistakes it was given. A reply that is not JSON
        // leaves the returned document null, which is why callers test IsArray() before they index
        // it.
        const auto reply = post("/cometd", R"([{"channel":"/service/ravenna/settings","clientId":")" + client +
                                               R"(","id":"7","data":)" + message + "}]");
        rapidjson::Document d;
        d.Parse(reply.body.c_str());
        return d;
    }
    // The whole state as one text, so a plain string comparison notices a change in any published
    // member, including ones the message did not aim at.
    std::string state() const { return rapidjson::ConstValueRef(*dev->get_state()).ToString(); }
};

// 102400 characters. The tables below use it as a name, a URL, a host name, an address and a path
// member.
const std::string huge(100 * 1024, 'x');
// Id 0 stands for a session still to be made: posting a value to this path creates a sink, and
// posting two values leaves two sinks. A test that wants to change an existing session reads its
// id from the state and puts that in the filter instead.
const std::string sink_path = R"($.sessions.sinks[?(@.id==0)][0])";
const std::string source_path = R"($.sessions.sources[?(@.id==0)][0])";

// A sink made from a manual SDP whose text after "s=x" is rest (line ends as JSON escapes).
std::string sink_with_sdp(const std::string& rest) {
    // JSON strings may not hold raw control characters, so a carriage return becomes the two
    // characters \r and a line feed \n. Nothing else is escaped: a quote or backslash in rest
    // would go into the JSON text as it is. The inner std::string(1, c) also gives both branches
    // of the conditional a common type.
    std::string escaped;
    for (char c : "v=0\r\ns=x\r\n" + rest) escaped += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    return R"({"name":"r","source":"manual://x","manual_SDP":")" + escaped + R"("})";
}

std::string message(const std::string& path, const std::string& value) {
    return R"({"path":")" + path + R"(","value":)" + value + "}";
}

// Each refused as a whole, by both ways in.
std::vector<std::string> hostile_messages() {
    std::vector<std::string> m;
    // Values for a new source. Several sit just outside a field's width: ttl 256 does not fit 8
    // bits and dscp 64 does not fit 6. The channel count 1099511627776 is 2 to the power 40, whose
    // low 32 bits are zero, so a reader that narrowed it before checking would see 0. Others have
    // the wrong JSON type, or are no object at all.
    for (const std::string& v : std::vector<std::string>
         {R"({"name":"s","io":"no-such-io"})", R"({"name":"s","channels":-1})", R"({"name":"s","channels":1099511627776})",
          R"({"name":"s","codec":"junk"})", R"({"name":"s","codec":"MP3"})",
          R"({"name":"s","streams":[{"codec":"L24","ttl":-5}]})", R"({"name":"s","streams":[{"ttl":256}]})",
          R"({"name":"s","streams":[{"payload_type":300}]})", R"({"name":"s","streams":[{"dscp":64}]})",
          R"({"name":"s","streams":[{"map":[0,1,2,3,4,5,6,7,0]}]})", R"({"name":"s","map":"0,1"})",
          R"({"name":"s","streams":[{"map":[0,1.5]}]})", R"({"name":"a\u0001b\u001bc\u007f"})",
          R"({"name":")" + std::string(64, 'n') + R"("})", R"({"name":")" + huge + R"("})",
          R"({"name":"s","address":"239.1.2.3\r\nx"})", R"({"name":"s","address":"nowhere"})",
          R"({"name":"s","enabled":"yes"})", R"({"name":"s","output_interfaces":1})", R"("text")", R"([1,2])",
          R"(5)",
          // The one grammar of a sender's destination.
          R"({"name":"s","address":"239.069.1.1"})", R"({"name":"s","address":"0.0.0.0"})",
          R"({"name":"s","address":"255.255.255.255"})", R"({"name":"s","address":"127.0.0.1:5004"})",
          R"({"name":"s","address":"224.0.0.1"})", R"({"name":"s","address":"169.254.3.4"})",
          std::string(R"({"name":"s","address":")") + loopback + R"("})",
          R"({"name":"s","streams":[{"address":"239.1.2.300"}]})"})
        m.push_back(message(source_path, v));
    // Values for a new sink. The fixed_id 4294967295 is the largest 32-bit number and is refused,
    // while 4294967294 is taken in the test of accepted edges, so the two together pin the limit.
    // The map with nine entries and the misspelt member "nme" check that extra content is refused
    // and not quietly dropped.
    for (const std::string& v : std::vector<std::string>
         {R"({"name":"r","io":"no-such-io"})", R"({"name":"r","channels":-1})", R"({"name":"r","delay":-1})",
          R"({"name":"r","delay":4294967295})", R"({"name":"r","delay":"12ab"})",
          R"({"name":"r","map":[0,1,2,3,4,5,6,7,0]})", R"({"name":"r","streams":[{"map":{}}]})",
          R"({"name":"r","source":"http://a/\r\nb"})", R"({"name":"r","source":")" + huge + R"("})",
          R"({"name":"r","manual_SDP":"v=0\u0000"})", R"({"name":"r\u0007"})", R"({"name":"r","fixed_id":-3})",
          R"({"name":"r","fixed_id":"7"})", R"({"name":"r","accept_less_channels":3})", R"("text")", R"([])",
          R"({"name":"r","fixed_id":4294967295})", R"({"name":"r","nme":"typo"})",
          // A URL of no scheme the sink knows: no session name either.
          R"({"name":"r","source":"htp://198.19.101.1:9090/by-id/1"})",
          // A receiver's stream address: a group outside 224.0.0.0/24 or its own interface's.
          sink_with_sdp("c=IN IP4 224.0.0.5/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\n"),
          sink_with_sdp("t=0 0\r\nm=audio 5004 RTP/AVP 98\r\nc=IN IP4 239.069.1.1/32\r\n"),
          sink_with_sdp("c=IN IP4 10.1.2.3\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\n")})
        m.push_back(message(sink_path, v));
    // Paths outside the two creation paths, each with its value as JSON text. Many stand one step
    // past a value that the test of accepted edges posts with success: Domain 128 against 127,
    // Prio1 256 against 255, a name of 33 characters against 32. The rest are wrong types, unknown
    // members and paths that lead nowhere.
    const std::vector<std::pair<std::string, std::string>> others = {
        {"$.sessions.sinks[?(@.id==99999999999)][0]", "null"},
        {"$.network.PTP", R"({"Domain":300})"},
        {"$.network.PTP", R"({"Domain":128})"},
        {"$.network.PTP", R"({"Domain":-1})"},
        {"$.network.PTP", R"({"DSCP":64})"},
        {"$.network.PTP.Master", R"({"Prio1":256})"},
        {"$.network.PTP.Master", R"({"Prio2":-1})"},
        {"$.network.PTP.Master", R"({"Announce":200})"},
        {"$.network.PTP.Master", R"({"Manual":"on"})"},
        {"$.network.PTP.Master.GMID", R"("00-00")"},
        {"$.network.qos", R"({"dscp":99})"},
        {"$.network.hostname", R"("a\u0001b")"},
        {"$.network.hostname", "\"" + huge + "\""},
        {"$.network.hostname", "12"},
        {"$.network.interfaces[0]", R"({"address":"0.1.2.3"})"},
        {"$.network.interfaces[0]", R"({"netmask":"255.0.255.0"})"},
        {"$.network.interfaces[7]", R"({"address":"10.0.0.1"})"},
        {"$.network.nothing", "1"},
        {"$.networkX", "1"},
        {"$.identity.name", R"("a\u0001b\u001bc\u007f")"},
        {"$.identity.name", "\"" + std::string(33, 'n') + "\""},
        {"$.identity.name", "17"},
        {"$.identity.name", R"("")"},
        {"$.identity.name", "null"},
        {"$.identity", R"({"name":""})"},
        {"$.ios[0].configuration", R"({"rate":96000})"},
        {"$.ios[0].configuration", R"("96000")"},
        {"$.ios[0].configuration", R"({"sampleRate":12345})"},
        {"$.ios[0].ins[0]", R"({"nme":"x"})"},
        {"$.network", "[" + [] {
             std::string numbers;
             // The comma goes in front of every number but the first, giving 7,7,7 and so on:
             // 100000 digits and 99999 commas, 199999 characters. The lambda is called on the spot
             // so that the long text can be built inside the initializer.
             for (int k = 0; k < 100000; ++k) numbers += (k ? ",7" : "7");
             return numbers;
         }() + "]"},
        {"$.network.interfaces", R"("junk")"},
        {"$.network", R"("junk")"},
        {"$.network.interfaces[0]", "[1]"},
        {"$.network.qos", "5"},
        {"$.identity.name", "[]"},
        {"$", R"({"identity":{"name":"x\ny"}})"},
        {"$", R"("text")"},
        {"$.ios[0].ins[0]", R"({"name":"a\u0001b"})"},
        {"$.ios[0].ins[0]", R"({"name":")" + std::string(33, 'i') + R"("})"},
        {"$.ios[0].ins[0]", R"({"name":7})"},
        {"$.ios[0].outs[99]", R"({"name":"x"})"},
        {"$.ios[0].outs[0]", R"({"name":"a\u001bb"})"},
        {"$.ios[0].outs[0]", R"("text")"},
        {"$.sessions.sinks_SSM", "5"},
        {"$.sessions.sinks_SSM", "[]"},
        {"$.sessions", R"({"sinks_SSM":"yes"})"},
        {"$.sessions.sinks_safety_playout_delay_at_1FS", "-1"},
        {"$.sessions.sinks_safety_playout_delay_at_1FS", "2147483647"},
        {"$.sessions.sinks_safety_playout_delay_at_1FS", "\"64\""},
        {"$.sessions.sinks_safety_playout_delay_auto", "\"on\""},
        {"$.NMOS.api.port", "-1"},
        {"$.NMOS.api.port", "70000"},
        {"$.NMOS.api.port", "\"1936\""},
        {"$.NMOS.api", R"({"enable":1})"},
        {"$.NMOS.configuration.mode", "99"},
        {"$.NMOS.configuration.address", "\"" + huge + "\""},
        {"$.NMOS.configuration", R"({"search_domain":"a\rb"})"},
        {"$.nothing", "1"},
        {"$.sessions.sinks", "[]"},
        {"$.sessions.sinks[?(@.id==1)][0].source", "\"x\""},
        {"$." + huge, "1"},
        {"$.identity\\u0001", "1"},
        {"$.identity.name\\n", "\"x\""},
    };
    for (const auto& o : others) m.push_back(message(o.first, o.second));
    // Written out by hand because message() puts quotes around the path and so cannot make one
    // that is a number.
    m.push_back(R"({"path":5,"value":{}})");
    return m;
}

// One baseline serves the entire list. State is compared after each delivery, first by REST and
// then by CometD, so the failure text can tell which way in let a change through. After such a
// change the later comparisons fail too, so the first failure is the one to look at.
TEST_F(Refusals, HostileValuesAreRefusedByRestAndCometdAndChangeNothing) {
    // A source and a sink to aim at, and a saved file to compare.
    ASSERT_EQ(post("/API/configure_device", message(source_path, R"({"name":"first"})")).start_line.substr(9, 3), "200");
    // "HTTP/1.1 " is nine characters long, so substr(9, 3) of a start line is the status code. The
    // same expression is used throughout the tests.
    ASSERT_EQ(post("/API/configure_device", message(sink_path, R"({"name":"in"})")).start_line.substr(9, 3), "200");
    const std::string client = handshake();
    ASSERT_FALSE(client.empty());
    // Taken after the source and the sink were made. Taken any earlier, it would differ from every
    // later state and each comparison would fail.
    const std::string before = state();
    const std::string saved = read_file(dir + "/config.json");
    ASSERT_FALSE(saved.empty());

    for (const std::string& m : hostile_messages()) {
        // Some messages are over 100000 characters long; the first 160 are enough to recognise one
        // in a failure.
        const std::string shown = m.substr(0, 160);
        const auto rest = post("/API/configure_device", m);
        EXPECT_EQ(rest.start_line.substr(9, 3), "400") << shown << "\n" << rest.body.substr(0, 300);
        rapidjson::Document body;
        body.Parse(rest.body.c_str());
        // An ASSERT, because the member lookups below need an object: on any other JSON type, or
        // on a member that is absent, RapidJSON would assert and end the program.
        ASSERT_TRUE(body.IsObject()) << shown;
        EXPECT_EQ(body["code"].GetInt(), 400) << shown;
        EXPECT_NE(std::string(body["error"].GetString()), "Success") << shown;
        EXPECT_EQ(state(), before) << "changed by REST: " << shown;

        const auto reply = publish(client, m);
        ASSERT_TRUE(reply.IsArray() && !reply.Empty()) << shown;
        EXPECT_FALSE(reply[0]["successful"].GetBool()) << shown;
        EXPECT_TRUE(reply[0].HasMember("error") && reply[0]["error"].IsString() &&
                    reply[0]["error"].GetStringLength() > 0)
            << shown;
        EXPECT_EQ(state(), before) << "changed by CometD: " << shown;
    }
    // Read once, after the whole list. A difference here says that something was written to the
    // saved configuration, but not which message caused it.
    EXPECT_EQ(read_file(dir + "/config.json"), saved);
}

// The client's mistakes outside configuration: named, answered 400 (404 for a path that
// names nothing), CometD successful false with the same text.
TEST_F(Refusals, UnknownQueriesCommandsAndPathsAreNamed) {
    // Like post(), but with the method as a parameter, since the query and status routes are asked
    // with GET. Those requests carry their JSON in the body as well, so Content-Length is needed
    // for them too.
    auto request = [&](const std::string& method, const std::string& target, const std::string& body) {
        test::raw_peer peer(address, port, address);
        EXPECT_TRUE(peer.send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        test::wire_message reply;
        EXPECT_TRUE(peer.read(reply)) << body;
        return reply;
    };
    const std::string client = handshake();
    ASSERT_FALSE(client.empty());
    // One mistake and the answer expected for it. The status is kept as text because it is
    // compared with the start line and also pasted into the expected body. A null channel marks a
    // REST route that is not tried over CometD.
    struct row {
        const char* method;
        const char* target;
        const char* channel;
        const char* body;
        const char* status;
        const char* error;
    } rows[] = {
        {"GET", "/API/send_query", "/service/ravenna/query", R"({"query":"sesions"})", "400",
         "Unknown query: sesions (known: sessions, sessions_ex, devices, devices_ex, sessionSinkDelays, "
         "sessionSourceCodecs, frameSize)"},
        {"POST", "/API/send_command", "/service/ravenna/commands", R"({"command":"sav"})", "400",
         "Unknown command: sav (known: update, save, restart, reboot, reboot_rescue, shutdown)"},
        {"GET", "/API/get_device_status", nullptr, R"({"path":"$.identty"})", "404", "no such path: $.identty"},
        {"GET", "/API/get_device_stat", nullptr, R"({"path":"$"})", "404",
         "Unknown route: /API/get_device_stat (known: /API/configure_device, /API/get_device_status, "
         "/API/send_command, /API/send_query)"},
        {"POST", "/API/configure_device", "/service/ravenna/settings",
         R"({"path":"$.sessions.sinks[?(@.id==99)][0]","value":null})", "404", "Sink not found: session_id = 99"},
        {"POST", "/API/configure_device", "/service/ravenna/settings",
         R"({"path":"$.sessions.sources[?(@.id==99)][0]","value":null})", "404", "Source not found: session_id = 99"},
        {"POST", "/API/configure_device", "/service/ravenna/settings",
         R"({"path":"$.ios[0].configuration","value":{"sampleRate":12345}})", "400",
         "sampleRate 12345 is not supported (supported: 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000)"},
        // Advertised, but the driver will not take it now: the device stays where it is.
        {"POST", "/API/configure_device", "/service/ravenna/settings",
         R"({"path":"$.ios[0].configuration","value":{"sampleRate":384000}})", "400",
         "sampleRate 384000 was refused by the driver; the rate stays 48000 (supported: 44100, 48000, 88200, 96000, "
         "176400, 192000, 352800, 384000)"},
        {"POST", "/API/configure_device", "/service/ravenna/settings",
         R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"name":"r","source":"htp://198.19.101.1:9090/by-id/1"}})",
         "400",
         "source scheme htp:// is unknown (known: rtsp://, ravenna_session:, ravenna_node:, file://, sap://, manual://, "
         "http://)"},
    };
    // With this rate gone from cb, a request for 384000 passes the check against the supported
    // list, where it still appears, and is turned down in the later step by the driver. The row
    // with 12345 stops at the earlier check, so the two rows cover both refusals and their
    // different texts.
    cb.rates.erase(384000);  // after the ios were built: still advertised
    const std::string before = state();
    for (const row& r : rows) {
        SCOPED_TRACE(r.body);
        const auto reply = request(r.method, r.target, r.body);
        EXPECT_EQ(reply.start_line.substr(9, 3), r.status);
        // The whole body is compared, not just a part, so the list of known names in the error is
        // fixed as well. The status is pasted without quotes: for "400" the body begins
        // {"code":400,"error":" and the number has to agree with the HTTP status checked above.
        EXPECT_EQ(reply.body, std::string(R"({"code":)") + r.status + R"(,"error":")" + r.error + "\"}");
        if (!r.channel) continue;
        // CometD reports the bare error text, without the REST code, in the reply to the message.
        // The HTTP status of this answer is not looked at, because here the refusal is carried by
        // "successful" inside the array.
        const auto answer = post("/cometd", R"([{"channel":")" + std::string(r.channel) + R"(","clientId":")" + client +
                                                R"(","id":"8","data":)" + r.body + "}]");
        rapidjson::Document d;
        d.Parse(answer.body.c_str());
        ASSERT_TRUE(d.IsArray() && !d.Empty()) << answer.body;
        EXPECT_FALSE(d[0]["successful"].GetBool());
        EXPECT_STREQ(d[0]["error"].GetString(), r.error);
    }
    EXPECT_EQ(state(), before);
    // The row with 384000 went to the driver by both ways in, so this checks that neither attempt
    // left it at another rate. The state comparison covers what the device publishes, and this one
    // covers what the driver was told.
    EXPECT_EQ(cb.rate, 48000u);
}

TEST_F(Refusals, AcceptedValuesAtTheEdgesOfTheirRanges) {
    const std::vector<std::string> accepted = {
        message("$.network.PTP", R"({"Domain":127})"),
        message("$.network.PTP.Master", R"({"Prio1":255,"Announce":-3})"),
        message("$.identity.name", "\"" + std::string(32, 'n') + "\""),
        message("$.ios[0].ins[1]", R"({"name":")" + std::string(32, 'i') + R"("})"),
        message("$.ios[?(@.id=='Audio Device')][0].outs[1]", R"({"name":"by-id"})"),
        message("$.sessions.sinks_safety_playout_delay_at_1FS", "64"),
        message("$.NMOS.configuration.mode", "1"),
        // The shape the device publishes creates a source with that codec and map.
        message(source_path, R"({"name":"shaped","streams":[{"codec":"L24","map":[2,3],"ttl":9}]})"),
        message(sink_path, R"({"name":"mapped","streams":[{"map":[4,5]}]})"),
        message(sink_path, R"({"name":"top","fixed_id":4294967294})"),
        message(source_path, R"({"name":"group","address":"239.69.1.1"})"),
        message(source_path, R"({"name":"unicast","address":"192.0.2.7:5004"})"),
        message(sink_path, sink_with_sdp("c=IN IP4 239.69.1.10/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\n")),
        message(sink_path, sink_with_sdp(std::string("c=IN IP4 ") + address + "\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\n")),
    };
    for (const auto& m : accepted) EXPECT_EQ(post("/API/configure_device", m).body, R"({"code":200,"error":"Success"})") << m;
    const std::string s = state();
    // These are substring searches in the state text, so they depend on the order in which members
    // are written: "ttl" has to follow "codec" directly, and "name" has to be the first member of
    // its object. They show that the values were applied and not merely answered with success.
    EXPECT_NE(s.find(R"("Domain":127)"), std::string::npos);
    EXPECT_NE(s.find(R"("codec":"L24","ttl":9)"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("map":[2,3])"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("map":[4,5])"), std::string::npos) << s;
    // This name was posted through a path that selects the io by its id instead of its index, so
    // finding it shows that such a filter reaches an output.
    EXPECT_NE(s.find(R"({"name":"by-id")"), std::string::npos) << s;
}

TEST_F(Refusals, ADuplicateSourceNameIsRefusedAndNothingIsMade) {
    const std::string m = message(source_path, R"({"name":"twice"})");
    EXPECT_EQ(post("/API/configure_device", m).start_line.substr(9, 3), "200");
    // The baseline includes the first source. A second one made under the same name, even a partly
    // made one that is published, would change the text.
    const std::string before = state();
    const auto again = post("/API/configure_device", m);
    EXPECT_EQ(again.start_line.substr(9, 3), "400");
    // The error has to quote the name, so a client can tell which one is taken.
    EXPECT_NE(again.body.find("twice"), std::string::npos) << again.body;
    EXPECT_EQ(state(), before);
}

// A rename is answered at once: its DNS-SD registration runs on the event loop, and the
// request does not wait for avahi (here one that never answers; the registration gives up
// after its own bound, during the tear-down).
TEST_F(Refusals, ARenameIsAnsweredWithoutWaitingForDnsSd) {
    // The answers for this name have to be scripted before the rename, because the registration
    // starts on the event loop as soon as the request has been handled.
    dns->script("Silent", "_http._tcp", {});
    EXPECT_EQ(post("/API/configure_device", message("$.identity.name", R"("Silent")")).body,
              R"({"code":200,"error":"Success"})");
    // The new name is in the state at once and can be checked directly. The publication happens
    // later on another thread of control, so the next check polls for it instead of looking a
    // single time.
    EXPECT_NE(state().find(R"("name":"Silent")"), std::string::npos);
    EXPECT_TRUE(test::eventually([&] {
        for (const auto& p : dns->publications())
            if (p.name == "Silent") return true;
        return false;
    })) << "the registration of the new name";
}

}  // namespace

// The JSON rules at both ways in: a message naming a member twice is refused naming it (a
// client's reader would take the other value than the device), and so is one with anything
// but whitespace after its value (a NUL, then more). Nothing changes, nothing is published.
TEST_F(Refusals, MembersNamedTwiceAndBytesAfterTheMessageAreRefused) {
    using namespace std::string_literals;
    ASSERT_EQ(post("/API/configure_device", message(source_path, R"({"name":"first"})")).start_line.substr(9, 3), "200");
    const std::string client = handshake();
    ASSERT_FALSE(client.empty());
    const std::string before = state();
    const std::string saved = read_file(dir + "/config.json");
    // The first two rows repeat a member of the message itself, the others one inside its value,
    // down to a stream within an array. The path in where then has to carry the index, as in
    // $.value.streams[0].ttl.
    struct row {
        std::string message, where;  // where: the member named twice, as REST names it
    } twice[] = {
        {R"({"path":"$.identity.name","value":"dupA","value":"dupB"})", "$.value"},
        {R"({"path":"$.identity.name","path":"$.network.hostname","value":"x"})", "$.path"},
        {R"({"path":"$.ios[0].configuration","value":{"sampleRate":48000,"sampleRate":96000}})", "$.value.sampleRate"},
        {message(source_path, R"({"name":"a","io":"x","name":"b"})"), "$.value.name"},
        {message("$.sessions.sources[?(@.id==1)][0]", R"({"streams":[{"ttl":9,"ttl":10}]})"), "$.value.streams[0].ttl"},
    };
    for (const row& r : twice) {
        SCOPED_TRACE(r.message);
        const auto rest = post("/API/configure_device", r.message);
        EXPECT_EQ(rest.start_line.substr(9, 3), "400");
        // REST puts "Invalid json content: " in front and counts the place from the root of the
        // posted message.
        EXPECT_EQ(rest.body, R"({"code":400,"error":"Invalid json content: )" + r.where + R"( is named twice"})");
        const auto reply = publish(client, r.message);
        ASSERT_TRUE(reply.IsArray() && !reply.Empty());
        EXPECT_FALSE(reply[0]["successful"].GetBool());
        // Over CometD the message lies under "data", so the leading $ is cut off and $.data put in
        // its place: $.value.sampleRate is expected as 400::$.data.value.sampleRate is named
        // twice. The code is part of the error text here, unlike in the refusals that come from
        // the configuration itself.
        EXPECT_EQ(std::string(reply[0]["error"].GetString()), "400::$.data" + r.where.substr(1) + " is named twice");
        EXPECT_EQ(state(), before);
    }
    // A valid message, so when it is refused in the loop below the bytes after it are the sole
    // reason. The last line of the test posts it with whitespace around it and expects success.
    const std::string good = R"({"path":"$.identity.name","value":"After"})";
    // Built here instead of through publish(), because the extra bytes have to follow the closing
    // bracket of the outer array, and publish() has no place for them.
    const std::string request = R"([{"channel":"/service/ravenna/settings","clientId":")" + client +
                                R"(","id":"7","data":)" + good + "}]";
    // The s suffix keeps the NUL bytes: "\0{{{"s is four bytes long, whereas the same literal
    // taken as a C string would end before its first character and test nothing. The request
    // length counts these bytes as well.
    for (const std::string& after : {"\0"s, "\0{{{"s, " \0 "s, " {}"s, "x"s}) {
        SCOPED_TRACE(::testing::PrintToString(after));
        const auto rest = post("/API/configure_device", good + after);
        EXPECT_EQ(rest.start_line.substr(9, 3), "400");
        EXPECT_NE(rest.body.find("more than one JSON value"), std::string::npos) << rest.body;
        // The body as a whole is not one JSON text, so the HTTP request itself fails with 400 and
        // there is no CometD reply to parse.
        EXPECT_EQ(post("/cometd", request + after).start_line.substr(9, 3), "400");
        EXPECT_EQ(state(), before);
    }
    // This has to come before the last post, which is accepted and renames the device.
    EXPECT_EQ(read_file(dir + "/config.json"), saved);
    // Whitespace around the value is none of these.
    EXPECT_EQ(post("/API/configure_device", " \r\n" + good + "\t\n ").start_line.substr(9, 3), "200");
}

// What a client is told of a change is what the device took: the members of a message the
// device does not apply never reach the other clients.
TEST_F(Refusals, TheEchoIsWhatWasApplied) {
    const std::string watcher = handshake();
    ASSERT_FALSE(watcher.empty());
    // The long poll keeps a connection to itself. While the server holds its answer back, the
    // changes are posted over other connections; sent on this one they would have to wait behind
    // the held request.
    test::raw_peer poll(address, port, address);
    // Sends the connect and does not wait for an answer. The reply is read separately, after the
    // change that should release it has been made.
    auto connect = [&] {
        const std::string body = R"([{"channel":"/meta/connect","clientId":")" + watcher +
                                 R"(","connectionType":"long-polling"}])";
        return poll.send("POST /cometd HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    const std::string subscribe = R"([{"channel":"/meta/subscribe","clientId":")" + watcher +
                                  R"(","subscription":"/ravenna/settings"}])";
    // The subscription has to be in place before a change is posted, or there would be no
    // publication for this client to receive.
    ASSERT_NE(post("/cometd", subscribe).body.find(R"("successful":true)"), std::string::npos);
    ASSERT_TRUE(connect());
    test::wire_message first;
    ASSERT_TRUE(poll.read(first));  // the first connect is answered at once
    ASSERT_TRUE(connect());         // held until a publication
    // The id is taken from the state, so that the second change can address the io by a filter on
    // its id. The lambda keeps the parsed document out of the rest of the test.
    const std::string io = [&] {
        rapidjson::Document d;
        d.Parse(state().c_str());
        return std::string(d["value"]["ios"][0]["id"].GetString());
    }();
    ASSERT_EQ(post("/API/configure_device", R"({"path":"$.identity","value":{"name":"Echoed","vendor":"Evil"}})").body,
              R"({"code":200,"error":"Success"})");
    test::wire_message held;
    ASSERT_TRUE(poll.read(held));
    // The request named $.identity and gave an object with two members, while the publication
    // names $.identity.name with the plain value. The path is narrowed to the one member that was
    // applied, which leaves no place for "vendor".
    EXPECT_NE(held.body.find(R"("data":{"path":"$.identity.name","value":"Echoed"})"), std::string::npos) << held.body;
    EXPECT_EQ(held.body.find("Evil"), std::string::npos) << held.body;
    // A long poll ends with its reply, so another one is sent before the next change is made.
    ASSERT_TRUE(connect());
    ASSERT_EQ(post("/API/configure_device",
                   R"({"path":"$.ios[?(@.id==')" + io + R"(')][0].ins[0]","value":{"name":"Mic","state":"x"}})")
                  .body,
              R"({"code":200,"error":"Success"})");
    ASSERT_TRUE(poll.read(held));
    // The two closing braces directly after "Mic" matter: a further member such as "state" would
    // stand between them and the match would fail.
    EXPECT_NE(held.body.find(R"(,"value":{"name":"Mic"}})"), std::string::npos) << held.body;
}

// A name the device cannot show or announce (empty, or null, which reads as empty) is
// refused naming it, for sources, sinks and io channels in every form; a source made
// without a name gets its default one, and names at their byte limits pass whole.
TEST_F(Refusals, EmptyNamesAreRefusedAndNamesAtTheirLimitsPass) {
    ASSERT_EQ(post("/API/configure_device", message(source_path, R"({"name":"first"})")).start_line.substr(9, 3), "200");
    ASSERT_EQ(post("/API/configure_device", message(sink_path, R"({"name":"in"})")).start_line.substr(9, 3), "200");
    rapidjson::Document d;
    d.Parse(state().c_str());
    const std::string io = d["value"]["ios"][0]["id"].GetString();
    // The ids are read from the state and not assumed. With them, source and sink address sessions
    // that exist, so the rows below can try a rename as well as a creation through source_path and
    // sink_path.
    const std::string source = "$.sessions.sources[?(@.id==" + std::to_string(d["value"]["sessions"]["sources"][0]["id"].GetUint()) + ")][0]";
    const std::string sink = "$.sessions.sinks[?(@.id==" + std::to_string(d["value"]["sessions"]["sinks"][0]["id"].GetUint()) + ")][0]";
    const std::string by_id = "$.ios[?(@.id=='" + io + "')][0]";
    const std::string client = handshake();
    const std::string before = state();
    const std::string saved = read_file(dir + "/config.json");
    // Names are given in two forms, as an object with a "name" member and as a plain text posted
    // to a path ending in .name. Both forms have to meet the same check and give the same error,
    // whether the io is chosen by index or by id.
    struct row {
        std::string path, value, error;
    } rows[] = {
        {source_path, R"({"name":""})", "a source name must not be empty"},
        {source_path, R"({"name":null})", "a source name must be a text, not null"},
        {source, R"({"name":""})", "a source name must not be empty"},
        {source, R"({"name":null})", "a source name must be a text, not null"},
        {sink_path, R"({"name":""})", "a sink name must not be empty"},
        {sink, R"({"name":""})", "a sink name must not be empty"},
        {"$.ios[0].ins[0]", R"({"name":""})", "an io name must not be empty"},
        {"$.ios[0].outs[1].name", R"("")", "an io name must not be empty"},
        {by_id + ".ins[1]", R"({"name":""})", "an io name must not be empty"},
        {by_id + ".outs[0].name", R"("")", "an io name must not be empty"},
    };
    for (const row& r : rows) {
        const std::string m = message(r.path, r.value);
        SCOPED_TRACE(m);
        const auto rest = post("/API/configure_device", m);
        EXPECT_EQ(rest.body, R"({"code":400,"error":")" + r.error + R"("})");
        const auto reply = publish(client, m);
        ASSERT_TRUE(reply.IsArray() && !reply.Empty());
        EXPECT_FALSE(reply[0]["successful"].GetBool());
        // The same text as in the REST body, with no code in front of it.
        EXPECT_EQ(std::string(reply[0]["error"].GetString()), r.error);
        EXPECT_EQ(state(), before);
    }
    EXPECT_EQ(read_file(dir + "/config.json"), saved);

    // No name: the default one, the device's name and the id.
    ASSERT_EQ(post("/API/configure_device", message(source_path, "{}")).body, R"({"code":200,"error":"Success"})");
    d.Parse(state().c_str());
    const std::string device_name = d["value"]["identity"]["name"].GetString();
    // This reference points into d, so it is usable only until d is parsed again further down. The
    // source made without a name is expected at index 1, after the one made at the start.
    const auto& sources = d["value"]["sessions"]["sources"];
    ASSERT_EQ(sources.Size(), 2u);
    // For a device called Box and a source with id 2 the expected name is Box_2.
    EXPECT_EQ(std::string(sources[1]["name"].GetString()), device_name + "_" + std::to_string(sources[1]["id"].GetUint()));

    // At the byte limits, in characters of two bytes: taken whole.
    std::string long_name;
    while (long_name.size() + 2 <= tools::limits::session_name_capacity) long_name += "\xC3\xA9";
    // The loop adds a character while both of its bytes still fit. An even capacity is filled
    // exactly; an odd one, say 33, stops at 32 bytes, so the name does not end in half a character
    // and cannot be refused for that.
    std::string io_name;
    while (io_name.size() + 2 <= tools::limits::io_channel_name_capacity) io_name += "\xC3\xA9";
    for (const auto& [path, value] : std::vector<std::pair<std::string, std::string>>{
             {source, R"({"name":")" + long_name + "\"}"},
             {sink, R"({"name":")" + long_name + "\"}"},
             {"$.ios[0].ins[0]", R"({"name":")" + io_name + "\"}"}}) {
        EXPECT_EQ(post("/API/configure_device", message(path, value)).body, R"({"code":200,"error":"Success"})") << path;
    }
    d.Parse(state().c_str());
    // The names are compared in full. A success answer alone would not show whether one had been
    // cut on its way into the state.
    EXPECT_EQ(std::string(d["value"]["sessions"]["sources"][0]["name"].GetString()), long_name);
    EXPECT_EQ(std::string(d["value"]["sessions"]["sinks"][0]["name"].GetString()), long_name);
    EXPECT_EQ(std::string(d["value"]["ios"][0]["ins"][0]["name"].GetString()), io_name);
}

// The same mistake gets the same answer: a session id that names nothing is 404 for a
// rename as for a delete; a refused sink or source uses up no id; a null rate is a value
// of the wrong type.
TEST_F(Refusals, AnswersThatAgreeForTheSameMistake) {
    using namespace std::string_literals;
    for (const std::string& path : {"$.sessions.sinks[?(@.id==999)][0]"s, "$.sessions.sources[?(@.id==999)][0]"s}) {
        // An object with a name is a rename, and null as the value deletes the session. Either one
        // has to look the id up first, and neither may create a session under the missing id.
        for (const char* value : {R"({"name":"x"})", "null"}) {
            const auto rest = post("/API/configure_device", message(path, value));
            EXPECT_EQ(rest.start_line.substr(9, 3), "404") << path << " " << value << ": " << rest.body;
            EXPECT_NE(rest.body.find("not found: session_id = 999"), std::string::npos) << rest.body;
        }
    }
    ASSERT_EQ(post("/API/configure_device", message(sink_path, R"({"name":"a"})")).start_line.substr(9, 3), "200");
    // The refusals are placed between two accepted sinks. One fails on the delay and the other on
    // the name, so an id handed out before either check was made would show as a gap.
    for (const char* refused : {R"({"name":"r","delay":-1})", R"({"name":""})"})
        ASSERT_EQ(post("/API/configure_device", message(sink_path, refused)).start_line.substr(9, 3), "400");
    ASSERT_EQ(post("/API/configure_device", message(source_path, R"({"name":"s","codec":"MP3"})")).start_line.substr(9, 3),
              "400");
    ASSERT_EQ(post("/API/configure_device", message(sink_path, R"({"name":"b"})")).start_line.substr(9, 3), "200");
    rapidjson::Document d;
    d.Parse(state().c_str());
    const auto& sinks = d["value"]["sessions"]["sinks"];
    ASSERT_EQ(sinks.Size(), 2u);
    // If the first sink has id 4, the second has to have 5. The refused source in between is
    // covered by this as well, in case both kinds of session draw their ids from one counter.
    EXPECT_EQ(sinks[1]["id"].GetUint(), sinks[0]["id"].GetUint() + 1) << "the refusals used up no id";

    // Null has to be refused with a text about its type, and not be read as 0 and then reported as
    // an unsupported rate.
    const auto rate = post("/API/configure_device", message("$.ios[0].configuration", R"({"sampleRate":null})"));
    EXPECT_EQ(rate.body, R"({"code":400,"error":"sampleRate must be an unsigned integer, not null"})");
}

// A source that needs an automatic multicast group when none of them is free is refused,
// saying so and that an address may be given; one given its address is taken.
TEST_F(Refusals, ASourceNoAutomaticGroupIsLeftForIsRefused) {
    // Uses up the automatic groups, one for each source made without an address. The names s1, s2
    // and so on have to differ, since a second source of the same name is refused. A failure stops
    // the test and prints the number of the source it happened at.
    for (unsigned n = 1; n <= tools::limits::source_automatic_groups; ++n)
        ASSERT_EQ(post("/API/configure_device", message(source_path, R"({"name":"s)" + std::to_string(n) + "\"}")).body,
                  R"({"code":200,"error":"Success"})")
            << n;
    const std::string before = state();
    const std::string saved = read_file(dir + "/config.json");
    const auto refused = post("/API/configure_device", message(source_path, R"({"name":"one too many"})"));
    EXPECT_EQ(refused.start_line.substr(9, 3), "400");
    // The quotes around address are escaped in the expected text because the comparison is made
    // with the raw JSON body and not with the parsed error.
    EXPECT_EQ(refused.body, R"({"code":400,"error":"no automatic multicast group is free on port 0 (all 127 are in use); )"
                            R"(give the source an \"address\""})");
    EXPECT_EQ(state(), before);
    EXPECT_EQ(read_file(dir + "/config.json"), saved);
    // An address given by the client needs no automatic group, so this source is made although
    // none is left.
    EXPECT_EQ(post("/API/configure_device", message(source_path, R"({"name":"given","address":"239.200.1.1"})")).body,
              R"({"code":200,"error":"Success"})");
    rapidjson::Document d;
    d.Parse(state().c_str());
    const auto& sources = d["value"]["sessions"]["sources"];
    ASSERT_EQ(sources.Size(), tools::limits::source_automatic_groups + 1);
    // Expects new sources at the end of the list. The id directly follows that of the last source
    // from the loop, although a refused request lies between the two.
    const auto& last = sources[sources.Size() - 1];
    EXPECT_EQ(std::string(last["name"].GetString()), "given");
    EXPECT_EQ(last["id"].GetUint(), sources[sources.Size() - 2]["id"].GetUint() + 1) << "the refusal used up no id";
}

// Text that is not UTF-8, escaped or raw, in every kind of place a message carries text:
// refused by both ways in, naming where it stood, and nothing changes (state, saved file,
// DNS-SD names).
TEST_F(Refusals, TextThatIsNotUtf8IsRefusedAndChangesNothing) {
    ASSERT_EQ(post("/API/configure_device", message(source_path, R"({"name":"first"})")).start_line.substr(9, 3), "200");
    ASSERT_EQ(post("/API/configure_device", message(sink_path, R"({"name":"in"})")).start_line.substr(9, 3), "200");
    const std::string client = handshake();
    ASSERT_FALSE(client.empty());
    const std::string before = state();
    const std::string saved = read_file(dir + "/config.json");

    // One kind of broken text and what can be expected of its refusal. When json is false the
    // reader fails before there are any members, so REST cannot name one and CometD rejects the
    // request as a whole. The escaped NUL is valid UTF-8 and is refused by other checks, so no
    // member name is expected for it either.
    struct shape {
        const char* what;
        std::string text;   // as it stands inside a JSON string
        bool names_member;  // the refusal names the member ("$.value...")
        bool json = true;   // false: no JSON text at all (a high surrogate escape not followed by a low one)
    };
    const std::vector<shape> shapes = {
        {"lone low surrogate, escaped", "\\udc00", true},
        {"lone high surrogate, escaped", "\\ud800", false, false},
        {"surrogates the wrong way round", "\\udc00\\ud800", false, false},
        {"lone low surrogate, raw", "\xED\xB0\x80", true},
        {"lone high surrogate, raw", "\xED\xA0\x80", true},
        {"CESU-8 pair", "\xED\xA0\xBD\xED\xB8\x80", true},
        {"overlong two bytes", "\xC0\xAE", true},
        {"overlong three bytes", "\xE0\x80\xAE", true},
        {"FF", "\xFF", true},
        {"FE", "\xFE", true},
        {"cut sequence", "\xE2\x82", true},
        {"cut four bytes", "\xF0\x9F\x98", true},
        {"NUL, escaped", "\\u0000", false},
    };
    // The capital X marks where the broken text goes. The letters around it keep it in the middle
    // of a string, and for a cut sequence the b that follows is not a continuation byte, so the
    // sequence stays incomplete.
    const std::vector<std::pair<std::string, std::string>> places = {
        {"$.identity.name", "\"aXb\""},
        {"$.identity", R"({"name":"aXb"})"},
        {source_path, R"({"name":"aXb"})"},
        {sink_path, R"({"name":"aXb"})"},
        {sink_path, R"({"name":"r","source":"rtsp://aXb/x"})"},
        {sink_path, sink_with_sdp("i=aXb\r\nc=IN IP4 239.69.1.10/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\n")},
        {"$.ios[0].ins[0]", R"({"name":"aXb"})"},
        {"$.network.hostname", "\"aXb\""},
        {"$.NMOS.configuration", R"({"search_domain":"aXb"})"},
        {"$.identity", R"({"aXb":"x"})"},  // a member name (one with a NUL is merely unknown)
    };
    for (const auto& s : shapes) {
        for (const auto& p : places) {
            // A member name with an escaped NUL is left out, because it is not broken text but a
            // name the device does not know.
            if (p.second == R"({"aXb":"x"})" && s.text == "\\u0000") continue;
            std::string value = p.second;
            value.replace(value.find('X'), 1, s.text);
            const std::string m = message(p.first, value);
            SCOPED_TRACE(std::string(s.what) + " in " + m);
            const auto rest = post("/API/configure_device", m);
            EXPECT_EQ(rest.start_line.substr(9, 3), "400") << rest.body.substr(0, 300);
            rapidjson::Document body;
            body.Parse(rest.body.c_str());
            ASSERT_TRUE(body.IsObject()) << "the refusal itself is JSON text";
            const std::string error = body["error"].GetString();
            // The name begins with $.value because the broken text lies inside the value. The
            // exact path after that is left open, as it differs from place to place.
            if (s.names_member) EXPECT_NE(error.find("$.value"), std::string::npos) << error;
            EXPECT_NE(error, "Success");
            EXPECT_EQ(state(), before) << "changed by REST";

            // Posted by hand because publish() returns the parsed body alone, and for a text that
            // is not JSON the HTTP status line is what has to be checked.
            const auto answer = post("/cometd", R"([{"channel":"/service/ravenna/settings","clientId":")" + client +
                                                    R"(","id":"7","data":)" + m + "}]");
            if (s.json) {
                rapidjson::Document reply;
                reply.Parse(answer.body.c_str());
                ASSERT_TRUE(reply.IsArray() && !reply.Empty()) << answer.start_line << " " << answer.body.substr(0, 200);
                EXPECT_FALSE(reply[0]["successful"].GetBool());
                EXPECT_TRUE(reply[0].HasMember("error") && reply[0]["error"].IsString());
            } else {
                EXPECT_EQ(answer.start_line.substr(9, 3), "400") << "a request that is no JSON";
            }
            EXPECT_EQ(state(), before) << "changed by CometD";
        }
    }
    // The path itself, and a refusal that cannot echo a broken id.
    const auto rest = post("/API/configure_device", "{\"path\":\"$.identity.na\xC0\xAEme\",\"value\":\"x\"}");
    EXPECT_EQ(rest.start_line.substr(9, 3), "400");
    EXPECT_NE(rest.body.find("$.path"), std::string::npos) << rest.body;
    // The data is a valid change and the fault lies in the message's own id. The whole message has
    // to be refused, without the rename being made first, and the reply leaves the id out because
    // copying it would put broken bytes into the server's own JSON.
    const auto answer = post("/cometd", "[{\"channel\":\"/service/ravenna/settings\",\"clientId\":\"" + client +
                                            "\",\"id\":\"\xFF\",\"data\":{\"path\":\"$.identity.name\",\"value\":\"x\"}}]");
    rapidjson::Document d;
    d.Parse(answer.body.c_str());
    ASSERT_TRUE(d.IsArray() && !d.Empty()) << answer.body;
    EXPECT_FALSE(d[0]["successful"].GetBool());
    EXPECT_FALSE(d[0].HasMember("id"));
    EXPECT_STREQ(d[0]["error"].GetString(), "400::$.id is not valid UTF-8 text");

    EXPECT_EQ(state(), before);
    EXPECT_EQ(read_file(dir + "/config.json"), saved);
    // Looks at what was handed to DNS-SD during the whole test, since a name could be announced
    // without leaving a trace in the state.
    for (const auto& p : dns->publications()) EXPECT_TRUE(tools::valid_utf8(p.name)) << "went to DNS-SD: " << p.name;
}

// Refusals are the peer's doing: a client repeating them leaves a few records a second of
// each kind in the log, not one per request.
TEST_F(Refusals, RepeatedRefusalsLeaveBoundedRecords) {
    // Two refusals that end up in the same kind of log record but have different causes. They are
    // told apart by the text in record, so each is held to the bound separately.
    struct kind {
        const char* request;  // one on a kept-alive connection, answered before the next
        const char* record;   // what each record of that kind holds
    };
    const kind kinds[] = {
        {"POST /API/get_device_stat HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", "Unknown route"},
        {"GET /API/configure_device HTTP/1.1\r\nHost: x\r\n\r\n", "Only POST supported"},
    };
    constexpr int repeats = 200;
    test::syslog_capture log;
    // Taken before the first request, so the time measured is no shorter than the time the server
    // spent on the requests. Starting later could give a bound that is too small.
    const auto begun = std::chrono::steady_clock::now();
    for (const kind& k : kinds) {
        // One connection for each kind, kept open for all 200 requests. Reading a reply before the
        // next request is sent means that the server has dealt with that refusal by then.
        test::raw_peer peer(address, port, address);
        for (int i = 0; i < repeats; ++i) {
            ASSERT_TRUE(peer.send(k.request));
            test::wire_message reply;
            ASSERT_TRUE(peer.read(reply)) << k.request;
            ASSERT_NE(reply.start_line.substr(9, 3), "200") << k.request;
        }
    }
    // Each window lets a few through; as many windows may have opened as have passed, plus one.
    const auto windows = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun) /
                             tools::limits::log_peer_window + 1;
    // The division of two durations gives a whole number, rounded down. With 2.5 windows passed it
    // gives 2, and one more covers the window already open, so three windows may each have let
    // their share of records through.
    const std::size_t bound = std::size_t(windows) * tools::limits::log_peer_records_per_window;
    const auto records = log.take();
    for (const kind& k : kinds) {
        std::size_t seen = 0;
        for (const auto& r : records)
            if (r.text.find("configure_device error") != std::string::npos && r.text.find(k.record) != std::string::npos)
                ++seen;
        // The lower bound keeps the test from passing with an empty log: zero records would
        // satisfy the upper bound without any refusal having been captured.
        EXPECT_GE(seen, 1u) << k.record << ": the first refusal is logged";
        EXPECT_LE(seen, bound) << k.record << ": " << repeats << " refusals";
    }
}

namespace {

// A Bayeux client over a WebSocket of its own, as a browser's: one masked text frame per
// request, the server's frames read one at a time.
class websocket_client {
public:
    // This only sets up the connection. open() has to succeed before publish() is called, because
    // it moves offset_ past the HTTP head and stores in id_ the client id that publish() puts into
    // its messages.
    websocket_client(const std::string& address, std::uint16_t port) : peer_(address, port, address) {}

    // The upgrade and the handshake; false when either fails.
    bool open() {
        peer_.send("GET /cometd HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        const std::string head = peer_.read_until("\r\n\r\n");
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos || head.rfind("HTTP/1.1 101", 0) != 0) return false;
        // Frames begin right after the blank line that ends the head, so four characters are added
        // for it. From here on offset_ counts from the start of everything received on the
        // connection and not from the last read.
        offset_ = end + 4;
        rapidjson::Document d;
        d.Parse(exchange(R"([{"channel":"/meta/handshake","version":"1.0","supportedConnectionTypes":["websocket"]}])")
                    .c_str());
        if (!d.IsArray() || d.Empty() || !d[0].HasMember("clientId")) return false;
        id_ = d[0]["clientId"].GetString();
        return true;
    }
    // The reply to one message on a channel.
    rapidjson::Document publish(const std::string& channel, const std::string& data) {
        rapidjson::Document d;
        d.Parse(exchange(R"([{"channel":")" + channel + R"(","clientId":")" + id_ + R"(","id":"5","data":)" + data + "}]")
                    .c_str());
        return d;
    }

private:
    // Sends one text frame, waits for one frame back and returns its payload. It expects the
    // server to answer each message with a single frame. An incomplete answer gives an empty
    // string, which parses to nothing, so open() returns false and the tests fail on their
    // IsArray() check.
    std::string exchange(const std::string& text) {
        // 0x81 is the final-frame bit 0x80 together with opcode 1, a text frame.
        std::string f(1, char(0x81));
        // The top bit of the second byte marks the frame as masked, as the protocol demands of a
        // client. A text of 5 bytes gives 0x85. A long text gives 0xFF and then its length in
        // eight bytes, highest first: 70000 is 0x11170, so the last three are 01 11 70.
        if (text.size() < 126) {
            f += char(0x80 | text.size());
        } else {
            f += char(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) f += char((std::uint64_t(text.size()) >> shift) & 0xff);
        }
        // The mask travels in the frame ahead of the payload, and the server applies the same XOR
        // to undo it, so a fixed value does for a test. Byte i uses mask byte i % 4, which makes
        // the fifth byte start again at 0x11.
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(mask, 4);
        for (std::size_t i = 0; i < text.size(); ++i) f += char(text[i] ^ mask[i % 4]);
        peer_.send(f);
        // The count passed is a total for the connection, so the frames already consumed, which
        // lie before offset_, are included in it. Two more bytes are enough to see how the length
        // is written.
        std::string all = peer_.read_at_least(offset_ + 2);
        if (all.size() < offset_ + 2) return {};
        // The low seven bits hold the length, or 126 or 127 when two or eight further bytes hold
        // it. A server does not mask its frames, so the payload follows the length directly and
        // there is no mask to skip.
        std::size_t length = static_cast<unsigned char>(all[offset_ + 1]) & 0x7f, header = 2;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extra) {
            all = peer_.read_at_least(offset_ + 2 + extra);
            if (all.size() < offset_ + 2 + extra) return {};
            length = 0;
            // Builds the length from its bytes, highest first: 01 2C gives (1 << 8) | 0x2C, which
            // is 300. The cast to unsigned char is needed where char is signed; without it a byte
            // of 0x80 or more would be extended with ones and spoil the higher bits.
            for (std::size_t k = 0; k < extra; ++k) length = (length << 8) | static_cast<unsigned char>(all[offset_ + 2 + k]);
            header += extra;
        }
        all = peer_.read_at_least(offset_ + header + length);
        if (all.size() < offset_ + header + length) return {};
        std::string payload = all.substr(offset_ + header, length);
        // Moved on only once the frame has arrived complete, so the next exchange starts at the
        // header of the following frame.
        offset_ += header + length;
        return payload;
    }

    test::raw_peer peer_;
    std::size_t offset_ = 0;
    std::string id_;
};

// The id path of the first session of a kind in the state text.
std::string first_session(const std::string& state_text, const char* kind) {
    // The state has to hold at least one session of the kind, or the index 0 would trip an
    // assertion. For sinks and an id of 3 the result is $.sessions.sinks[?(@.id==3)][0].
    rapidjson::Document d;
    d.Parse(state_text.c_str());
    return std::string("$.sessions.") + kind + "[?(@.id==" +
           std::to_string(d["value"]["sessions"][kind][0]["id"].GetUint()) + ")][0]";
}

}  // namespace

// A member of a session's stream the device does not know, a channel its io does not have
// and a name of spaces only are refused naming the mistake, by REST and CometD alike, and
// nothing changes; the objects the device publishes post back whole.
TEST_F(Refusals, StreamMembersChannelsAndBlankNamesAreRefusedNamingThem) {
    ASSERT_EQ(post("/API/configure_device", message(source_path, R"({"name":"first","io":"Audio Device"})")).body,
              R"({"code":200,"error":"Success"})");
    ASSERT_EQ(post("/API/configure_device", message(sink_path, R"({"name":"in","io":"Audio Device"})")).body,
              R"({"code":200,"error":"Success"})");
    const std::string source = first_session(state(), "sources");
    const std::string sink = first_session(state(), "sinks");
    const std::string client = handshake();
    ASSERT_FALSE(client.empty());
    websocket_client ws(address, port);
    ASSERT_TRUE(ws.open());
    const std::string before = state();
    const std::string saved = read_file(dir + "/config.json");
    // What follows the map entry in the error. A sink writes to its io and a source reads from it,
    // so a sink's map is checked against the outputs and a source's map against the inputs.
    const std::string outputs = "names no channel: io Audio Device has 8 outputs (0 to 7)";
    const std::string inputs = "names no channel: io Audio Device has 8 inputs (0 to 7)";
    // The same mistakes are tried on an existing session, on its stream alone through .streams[0],
    // and on a session about to be made. The error has to read the same by each route. The row
    // with one good and one unknown member checks that the good one is not applied before the
    // other is refused.
    struct row {
        std::string path, value, error;
    } rows[] = {
        {sink, R"({"streams":[{"ignore_refclk_gmid":false}]})", "a sink's stream has no member ignore_refclk_gmid"},
        {sink, R"({"streams":[{"mapp":[0,1]}]})", "a sink's stream has no member mapp"},
        {sink + ".streams[0]", R"({"mapp":[0,1]})", "a sink's stream has no member mapp"},
        {sink, R"({"name":"x","streams":[{"map":[0],"typo":1}]})", "a sink's stream has no member typo"},
        {sink, R"({"streams":[{},{"map":[0]}]})", "a sink's stream has 2 entries; a session has one stream"},
        {sink, R"({"streams":{"map":[0]}})", "a sink's stream must be an array of one object, not an object"},
        {sink, R"({"streams":[7]})", "a sink's stream must be an array of one object, not of 7"},
        {sink, R"({"streams":[{"map":[0,8]}]})", "map entry 8 " + outputs},
        {sink, R"({"streams":[{"map":[-1]}]})", "map entry -1 " + outputs},
        {sink_path, R"({"name":"r","streams":[{"bogus":1}]})", "a sink's stream has no member bogus"},
        {sink_path, R"({"name":"r","io":"Audio Device","map":[8]})", "map entry 8 " + outputs},
        {source, R"({"streams":[{"port":6000}]})", "a source's stream has no member port"},
        {source + ".streams[0]", R"({"port":6000})", "a source's stream has no member port"},
        {source, R"({"streams":[{"map":[6,8]}]})", "map entry 8 " + inputs},
        {source, R"({"streams":[{"map":[-1]}]})", "map entry -1 " + inputs},
        {source_path, R"({"name":"s","streams":[{"bogus":1}]})", "a source's stream has no member bogus"},
        {source_path, R"({"name":"s","io":"Audio Device","map":[0,8]})", "map entry 8 " + inputs},
        {source, R"({"name":"   "})", "a source name must not be only spaces"},
        {source_path, R"({"name":" "})", "a source name must not be only spaces"},
        {sink, R"({"name":"  "})", "a sink name must not be only spaces"},
        {"$.ios[0].ins[0]", R"({"name":"  "})", "an io name must not be only spaces"},
        {"$.ios[?(@.id=='Audio Device')][0].outs[1].name", R"(" ")", "an io name must not be only spaces"},
        {"$.identity.name", R"("   ")", "the device name must not be only spaces"},
    };
    for (const row& r : rows) {
        const std::string m = message(r.path, r.value);
        SCOPED_TRACE(m);
        const auto rest = post("/API/configure_device", m);
        EXPECT_EQ(rest.body, R"({"code":400,"error":")" + r.error + R"("})");
        // Both publications are sent before the loop looks at either reply, in the order written.
        // The replies are taken by reference because a RapidJSON document can be moved but not
        // copied. The state is compared once for all three ways in.
        for (const auto& reply : {publish(client, m), ws.publish("/service/ravenna/settings", m)}) {
            ASSERT_TRUE(reply.IsArray() && !reply.Empty());
            EXPECT_FALSE(reply[0]["successful"].GetBool());
            EXPECT_EQ(std::string(reply[0]["error"].GetString()), r.error);
        }
        EXPECT_EQ(state(), before);
    }
    EXPECT_EQ(read_file(dir + "/config.json"), saved);

    // What a client read back is taken: each session's object, read-only members and all,
    // and its first stream alone; channels at the io's edges too.
    rapidjson::Document d;
    // The loop below holds pointers into this snapshot, so d must not be parsed again until it has
    // finished. The posts in the loop change nothing in d, which lets the stream be taken from the
    // same snapshot as the whole object.
    d.Parse(state().c_str());
    // Written as JSON text by a plain writer: what a client would send.
    auto text = [](const rapidjson::Value& v) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        v.Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    };
    // The pairs hold pointers because RapidJSON values cannot be copied.
    for (const auto& [path, object] : {std::pair<std::string, const rapidjson::Value*>{source, &d["value"]["sessions"]["sources"][0]},
                                       {sink, &d["value"]["sessions"]["sinks"][0]}}) {
        const std::string whole = text(*object);
        EXPECT_EQ(post("/API/configure_device", message(path, whole)).body, R"({"code":200,"error":"Success"})") << whole;
        const std::string stream = text((*object)["streams"][0]);
        EXPECT_EQ(post("/API/configure_device", message(path + ".streams[0]", stream)).body,
                  R"({"code":200,"error":"Success"})")
            << stream;
    }
    // With eight channels 0 and 7 are the first and the last. The sink gets them in reverse order,
    // so the check below also shows that a map is stored as given and not sorted.
    for (const auto& [path, value] : std::vector<std::pair<std::string, std::string>>{
             {source, R"({"streams":[{"map":[0,7]}]})"}, {sink, R"({"streams":[{"map":[7,0]}]})"}})
        EXPECT_EQ(post("/API/configure_device", message(path, value)).body, R"({"code":200,"error":"Success"})") << path;
    d.Parse(state().c_str());
    EXPECT_EQ(text(d["value"]["sessions"]["sources"][0]["streams"][0]["map"]), "[0,7]");
    EXPECT_EQ(text(d["value"]["sessions"]["sinks"][0]["streams"][0]["map"]), "[7,0]");
}

// A refusal quotes at most a short prefix of what it refuses, whatever the size of the
// request: a query, a command, a member, a path. REST and CometD answer alike.
TEST_F(Refusals, ARefusalQuotesAShortPrefixOfWhatItRefuses) {
    ASSERT_EQ(post("/API/configure_device", message(source_path, R"({"name":"first"})")).start_line.substr(9, 3), "200");
    const std::string source = first_session(state(), "sources");
    const std::string junk(1024 * 1024, 'q');
    // The last three bytes are one character, the ellipsis, which marks the cut and comes on top
    // of the limit.
    const std::string quoted = std::string(tools::limits::refusal_quote_max, 'q') + "\xE2\x80\xA6";
    // The limit counts the quoted text as a whole, including what stands before the q letters. In
    // the row with the array, the bracket and the quote use up two bytes, and in the row with the
    // path $. does, so both expect two letters fewer than the limit.
    struct row {
        const char* method;
        const char* target;
        const char* channel;
        std::string body, status, error_begins;
    } rows[] = {
        {"GET", "/API/send_query", "/service/ravenna/query", R"({"query":")" + junk + R"("})", "400",
         "Unknown query: " + quoted + " (known: "},
        {"POST", "/API/send_command", "/service/ravenna/commands", R"({"command":")" + junk + R"("})", "400",
         "Unknown command: " + quoted + " (known: "},
        {"POST", "/API/send_command", "/service/ravenna/commands", R"({"command":[")" + junk + R"("]})", "400",
         "Unknown command: [\"" + std::string(tools::limits::refusal_quote_max - 2, 'q') + "\xE2\x80\xA6 (known: "},
        {"POST", "/API/configure_device", "/service/ravenna/settings", message(source, R"({")" + junk + R"(":1})"), "400",
         "a source has no member " + quoted},
        {"POST", "/API/configure_device", "/service/ravenna/settings",
         message(source, R"({"streams":[{")" + junk + R"(":1}]})"), "400", "a source's stream has no member " + quoted},
        {"POST", "/API/configure_device", "/service/ravenna/settings", message(source_path, R"({"name":"s","io":")" + junk + R"("})"),
         "400", "io is longer than"},
        {"GET", "/API/get_device_status", nullptr, R"({"path":"$.)" + junk + R"("})", "404", "no such path: $." +
         std::string(tools::limits::refusal_quote_max - 2, 'q') + "\xE2\x80\xA6"},
    };
    const std::string before = state();
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.target) + " " + r.error_begins.substr(0, 40));
        test::raw_peer peer(address, port, address);
        ASSERT_TRUE(peer.send(std::string(r.method) + " " + r.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(r.body.size()) + "\r\n\r\n" + r.body));
        test::wire_message rest;
        ASSERT_TRUE(peer.read(rest));
        EXPECT_EQ(rest.start_line.substr(9, 3), r.status);
        // The request was over a megabyte, so a reply below 1024 bytes shows that no part of the
        // answer carries the full text back.
        EXPECT_LT(rest.body.size(), 1024u);
        rapidjson::Document body;
        body.Parse(rest.body.c_str());
        ASSERT_TRUE(body.IsObject()) << rest.body.substr(0, 300);
        // Only the beginning is compared, up to the length of the expected text. What follows,
        // such as the list of known names, is left to the test that checks the errors in full.
        EXPECT_EQ(std::string(body["error"].GetString()).substr(0, r.error_begins.size()), r.error_begins);
        if (!r.channel) continue;
        // Each client (long-polling, then WebSocket) is made right before its one publication:
        // a client that never connects is dropped after the server's short time-out, which a
        // slow build's megabyte requests could outlast.
        const std::string client = handshake();
        ASSERT_FALSE(client.empty());
        const auto answer = post("/cometd", R"([{"channel":")" + std::string(r.channel) + R"(","clientId":")" + client +
                                                R"(","id":"8","data":)" + r.body + "}]");
        EXPECT_LT(answer.body.size(), 1024u);
        rapidjson::Document d;
        d.Parse(answer.body.c_str());
        websocket_client ws(address, port);
        ASSERT_TRUE(ws.open());
        // The document has to be moved into the list, as it cannot be copied, and d is not used
        // after this. The WebSocket message is sent at this point, right after its client was
        // opened.
        for (const auto& reply : {std::move(d), ws.publish(r.channel, r.body)}) {
            ASSERT_TRUE(reply.IsArray() && !reply.Empty());
            EXPECT_FALSE(reply[0]["successful"].GetBool());
            const std::string error = reply[0]["error"].GetString();
            EXPECT_LT(error.size(), 1024u);
            EXPECT_EQ(error.substr(0, r.error_begins.size()), r.error_begins);
        }
    }
    EXPECT_EQ(state(), before);

    // The cut never splits a character: two-byte characters end before the limit.
    std::string wide;
    while (wide.size() < 2 * tools::limits::refusal_quote_max) wide += "\xC3\xA9";
    // The single x shifts the two-byte characters by one. If the limit were 64, x and 31
    // characters would make 63 bytes and one more character would end at 65, so the cut has to
    // fall at 63.
    const std::string query = R"({"query":"x)" + wide + R"("})";
    test::raw_peer peer(address, port, address);
    ASSERT_TRUE(peer.send("GET /API/send_query HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(query.size()) +
                          "\r\n\r\n" + query));
    test::wire_message rest;
    ASSERT_TRUE(peer.read(rest));
    rapidjson::Document body;
    body.Parse(rest.body.c_str());
    ASSERT_TRUE(body.IsObject()) << rest.body.substr(0, 300);
    const std::string error = body["error"].GetString();
    EXPECT_TRUE(tools::valid_utf8(error));
    // After the x come limit - 2 bytes of whole characters and the three bytes of the ellipsis,
    // which gives the length compared. A cut in the middle of a character would leave a stray byte
    // ahead of the ellipsis and fail here as well as in the UTF-8 check.
    EXPECT_EQ(error.substr(0, std::strlen("Unknown query: x") + tools::limits::refusal_quote_max - 2 + 3),
              "Unknown query: x" + wide.substr(0, tools::limits::refusal_quote_max - 2) + "\xE2\x80\xA6");
}

// What a saved configuration holds loads as it was written, even where a client's request
// would be refused now: a channel the io has no more (its driver shrank it), a member an
// older version saved, a name of spaces only. The sessions come back with it.
TEST_F(Refusals, ASavedConfigurationLoadsWhatARequestWouldBeRefused) {
    const std::string file = dir + "/older.json";
    {
        // The braces around the stream matter: leaving them closes the file and writes out what is
        // buffered, so that the load below reads complete JSON.
        std::ofstream out(file);
        // Both sessions name channels beyond the io's eight, 12 for the source and 9 for the sink,
        // and the sink's map also holds -1. Posted by a client, these maps, the members "legacy"
        // and "old" and the names made of spaces would each be a reason to refuse.
        out << R"({"identity":{"name":"  "},"sessions":{)"
            << R"("sources":[{"id":5,"name":"  ","io":"Audio Device","enabled":true,)"
            << R"("streams":[{"codec":"L24","map":[6,12],"legacy":1}]}],)"
            << R"("sinks":[{"id":9,"name":" ","io":"Audio Device","source":"",)"
            << R"("streams":[{"map":[9,-1],"old":true}]}]}})";
    }
    ASSERT_TRUE(dev->load_configuration(file, true, false));
    rapidjson::Document d;
    d.Parse(state().c_str());
    const auto& sessions = d["value"]["sessions"];
    // The sizes are asserted first because the checks below index into both lists.
    ASSERT_EQ(sessions["sources"].Size(), 1u) << state();
    ASSERT_EQ(sessions["sinks"].Size(), 1u) << state();
    EXPECT_EQ(std::string(sessions["sources"][0]["name"].GetString()), "  ");
    // The channel is still 12: it was neither dropped nor moved into the range the io has.
    EXPECT_EQ(sessions["sources"][0]["streams"][0]["map"][1].GetInt(), 12);
    EXPECT_EQ(std::string(sessions["sinks"][0]["name"].GetString()), " ");
    EXPECT_EQ(sessions["sinks"][0]["streams"][0]["map"][0].GetInt(), 9);
    EXPECT_EQ(std::string(d["value"]["identity"]["name"].GetString()), "  ");
    // A request is refused the same again.
    const std::string source = first_session(state(), "sources");
    // Channel 13 is refused although the same source holds 12 at this moment, so what was let in
    // from the file does not widen what a request may set.
    EXPECT_EQ(post("/API/configure_device", message(source, R"({"streams":[{"map":[6,13]}]})")).start_line.substr(9, 3),
              "400");
}
