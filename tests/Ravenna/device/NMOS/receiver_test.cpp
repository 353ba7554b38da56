// The receivers: identity and the collection's update, the IS-04 document and target PUT,
// the tracking of the sink's publications, the IS-05 documents and the PATCH. Every
// document a test makes is checked against the AMWA schemas at its end.

#include <regex>

#include <gtest/gtest.h>

#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "Ravenna/device/NMOS/receiver_support.h"
#include "common/log_capture.h"

namespace {

using device::NMOS::NMOSReceiver;
using test::nmos::at;
using test::nmos::json_string;
using test::nmos::receiver_rig;
using test::nmos::sink_json;
using test::nmos::sink_publication;
using test::nmos::transport_files;

const std::regex time_text("\"[0-9]+:[0-9]+\"");

std::string href_message(const std::string& href) {
    return "{\"path\":\"$.sessions.sinks[?(@.id==1)][0]\",\"value\":{\"source\":" + json_string(href) + "}}";
}

std::string manual_message(const std::string& sdp) {
    return "{\"path\":\"$.sessions.sinks[?(@.id==1)][0]\",\"value\":{\"source\":\"manual://\",\"manual_SDP\":" +
           json_string(sdp) + "}}";
}

// sdp as a PATCH's "transport_file" member.
std::string file_member(const std::string& sdp) {
    return "\"transport_file\":{\"type\":\"application/sdp\",\"data\":" + json_string(sdp) + "}";
}

// A PATCH body: members (none or more) and sdp as its transport file.
std::string with_file(const std::string& members, const std::string& sdp) {
    return "{" + members + (members.empty() ? "" : ",") + file_member(sdp) + "}";
}

// The activation a PATCH needs to apply what it stages at once.
const std::string kNow = "\"activation\":{\"mode\":\"activate_immediate\"}";

// body (an object's text) activated at once.
std::string now(const std::string& body) {
    if (body == "{}") return "{" + kNow + "}";
    return body.substr(0, body.size() - 1) + "," + kNow + "}";
}

// The sink playing sdp (a one-media file) as a manual source, in state code.
sink_publication playing(const std::string& sdp, int code) {
    sink_publication p;
    p.source = "manual://Stage Left";
    p.manual_SDP = sdp;
    p.code = code;
    p.has_sdp = true;
    p.interfaces = {{"239.69.10.21/32", "5004", "192.168.50.11"}};
    return p;
}

// The message that switches the sink off: its source cleared.
const std::string stop_message =
    "{\"path\":\"$.sessions.sinks[?(@.id==1)][0]\",\"value\":{\"source\":\"\",\"manual_SDP\":\"\"}}";

// text with the first from replaced by to.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from + " in " + text);
    return text.replace(at, from.size(), to);
}

std::string sender_document(const std::string& id, const std::string& href,
                            const std::string& transport = "urn:x-nmos:transport:rtp.mcast") {
    return "{\"id\":" + json_string(id) + ",\"version\":\"1:0\",\"label\":\"S\",\"transport\":" +
           json_string(transport) + ",\"manifest_href\":" + json_string(href) + "}";
}

const char* kSenderA = "0c9ad1a7-4e0b-5f1e-9d2b-3b8a1f6c7e01";
const char* kSenderB = "6f0e2a51-9c34-5b7d-8e16-2d4c9a0b1f02";

TEST(Receivers, CollectionUpdateCreatesOneReceiverPerSink) {
    receiver_rig rig(1);
    for (const char* state : {"{}", "{\"sessions\":{}}", "{\"sessions\":{\"sources\":[]}}"}) {
        EXPECT_TRUE(rig.receivers.Update(rig.json(state)).empty()) << state;
        EXPECT_EQ(rig.receivers.size(), 0u) << state;
    }
    sink_publication one, two;
    two.name = "Sink two";
    const std::string state =
        "{\"sessions\":{\"sinks\":[" + sink_json(1, one) + "," + sink_json(2, two) + "]}}";
    const auto created = rig.receivers.Update(rig.json(state));
    ASSERT_EQ(created.size(), 2u);
    ASSERT_EQ(rig.receivers.size(), 2u);
    for (unsigned id : {1u, 2u}) {
        auto* r = rig.receivers.GetResource(std::to_string(id));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(created.count(r), 1u);
        EXPECT_EQ(r->GetNMOSId(),
                  device::NMOS::NMOSBaseResource::CreateNMOSId(rig.model.node.GetNodeId() + "Receiver " +
                                                               std::to_string(id)));
        EXPECT_EQ(r->GetDescription(), "Velmora Zefran Ravenna Audio Receiver");
        EXPECT_EQ(r->GetType(), "receiver");
    }
    EXPECT_EQ(rig.receivers.GetResource("1")->GetLabel(), "Sink one");
    EXPECT_EQ(rig.receivers.Update(rig.json(state)).size(), 0u);

    // A renamed sink is the one change; a sink that leaves the list keeps its receiver.
    two.name = "Renamed";
    const auto renamed = rig.receivers.Update(rig.json("{\"sessions\":{\"sinks\":[" + sink_json(2, two) + "]}}"));
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ((*renamed.begin())->GetLabel(), "Renamed");
    EXPECT_EQ(rig.receivers.size(), 2u);
    EXPECT_EQ(rig.receivers.Type(), "receivers");
}

TEST(Receivers, NewReceiverDocuments) {
    for (unsigned interfaces : {1u, 2u}) {
        SCOPED_TRACE(interfaces);
        receiver_rig rig(interfaces);
        NMOSReceiver& r = rig.receiver();
        const std::string doc = rig.document(r, "new");
        EXPECT_EQ(test::nmos::member_names(doc),
                  (std::vector<std::string>{"description", "id", "version", "label", "tags", "transport", "device_id",
                                            "interface_bindings", "subscription", "format", "caps"}));
        const std::string tail =
            "\"transport\":\"urn:x-nmos:transport:rtp\",\"device_id\":\"" + rig.model.node.GetDeviceId() +
            "\",\"interface_bindings\":" + (interfaces == 1 ? "[\"eth0\"]" : "[\"eth0\",\"eth1\"]") +
            ",\"subscription\":{\"sender_id\":null,\"active\":false},\"format\":\"urn:x-nmos:format:audio\","
            "\"caps\":{\"media_types\":[\"audio/L24\",\"audio/L16\"]}}";
        EXPECT_NE(doc.find(tail), std::string::npos) << doc;

        const std::string staged = rig.connection(r, "staged", "staged");
        const std::string leg0 =
            "{\"source_ip\":null,\"multicast_ip\":null,\"destination_port\":5004,\"interface_ip\":\"192.168.1.10\","
            "\"rtp_enabled\":true}";
        const std::string leg1 =
            "{\"source_ip\":null,\"multicast_ip\":null,\"destination_port\":5004,\"interface_ip\":\"192.168.2.10\","
            "\"rtp_enabled\":true}";
        EXPECT_EQ(staged, "{\"sender_id\":null,\"master_enable\":true,\"activation\":{\"mode\":null,"
                          "\"requested_time\":null,\"activation_time\":null},\"transport_file\":{\"data\":null,"
                          "\"type\":null},\"transport_params\":[" +
                              leg0 + (interfaces == 2 ? "," + leg1 : std::string()) + "]}");
        // The sink plays nothing: active shows no stream.
        std::string idle = staged;
        for (std::size_t at = idle.find("\"master_enable\":true"); at != std::string::npos;
             at = idle.find("\"master_enable\":true"))
            idle.replace(at, 20, "\"master_enable\":false");
        for (std::size_t at = idle.find("\"rtp_enabled\":true"); at != std::string::npos;
             at = idle.find("\"rtp_enabled\":true"))
            idle.replace(at, 18, "\"rtp_enabled\":false");
        EXPECT_EQ(rig.connection(r, "active", "active"), idle);

        EXPECT_EQ(rig.connection(r, "", ""), "[\"constraints/\",\"staged/\",\"active/\"]");
        for (const char* other : {"bogus", "staged/", "Staged", "transportfile"})
            EXPECT_EQ(rig.connection(r, other, other), "<not found>") << other;

        // Exactly what a PATCH takes: each leg on its own interface, the ports the sink plays.
        auto constraint = [](const char* address) {
            return std::string("{\"interface_ip\":{\"enum\":[\"") + address +
                   "\"]},\"destination_port\":{\"enum\":[5000,5002,5004,5006,5008,5010]},\"rtp_enabled\":{\"enum\":[true]},"
                   "\"source_ip\":{\"pattern\":\"^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\\\.){3}"
                   "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])$\"},\"multicast_ip\":{\"pattern\":\"^(?!224\\\\.0\\\\.0\\\\.)"
                   "(22[4-9]|23[0-9])(\\\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$\"}}";
        };
        EXPECT_EQ(rig.connection(r, "constraints", "constraints"),
                  "[" + constraint("192.168.1.10") +
                      (interfaces == 2 ? "," + constraint("192.168.2.10") : std::string()) + "]");
        rig.check_schemas();
    }
}

// Target PUTs in order on one receiver whose sink never plays: what each returns and what
// it sends the device. Every accepted one is an activation (a new version) and acts again.
TEST(Receivers, TargetPut) {
    struct row {
        std::string body;
        bool changed;
        std::vector<std::string> sent;
    };
    const std::string href = "http://192.168.50.11:8080/by-id/3";
    const std::vector<row> rows = {
        {sender_document(kSenderA, href), true, {href_message(href)}},
        // The sink does not play it: sent again.
        {sender_document(kSenderA, href), true, {href_message(href)}},
        {sender_document(kSenderB, href), true, {href_message(href)}},
        {sender_document(kSenderB, "http://192.168.50.12/x.sdp"), true, {href_message("http://192.168.50.12/x.sdp")}},
        // Every RTP sender is one the sink can play.
        {sender_document(kSenderA, "http://192.168.50.13/u.sdp", "urn:x-nmos:transport:rtp.ucast"), true,
         {href_message("http://192.168.50.13/u.sdp")}},
        {sender_document(kSenderB, "http://192.168.50.14/r.sdp", "urn:x-nmos:transport:rtp"), true,
         {href_message("http://192.168.50.14/r.sdp")}},
        {"[]", false, {}},
        {"\"x\"", false, {}},
        {sender_document(kSenderA, href, "urn:x-nmos:transport:dash"), false, {}},
        {"{\"id\":\"" + std::string(kSenderA) + "\",\"transport\":\"urn:x-nmos:transport:rtp.mcast\"}", false, {}},
        {"{\"manifest_href\":\"" + href + "\",\"transport\":\"urn:x-nmos:transport:rtp.mcast\"}", false, {}},
        {"{\"id\":\"" + std::string(kSenderA) + "\",\"manifest_href\":\"" + href + "\"}", false, {}},
        // Hrefs that would select another resolver of the sink are refused.
        {sender_document(kSenderA, "file://stored.sdp"), false, {}},
        {sender_document(kSenderA, "manual://"), false, {}},
        {sender_document(kSenderA, "Studio Mic@ravenna-host"), false, {}},
        {sender_document(kSenderA, "ravenna_session:Stage"), false, {}},
        {sender_document(kSenderA, "sap://Stage"), false, {}},
        {sender_document(kSenderA, "HTTP://192.168.50.11/x"), false, {}},
        {sender_document(kSenderA, ""), false, {}},
        // Members of another type are not taken.
        {"{\"id\":5,\"transport\":\"urn:x-nmos:transport:rtp.mcast\",\"manifest_href\":\"" + href + "\"}", false, {}},
        {"{\"id\":\"" + std::string(kSenderA) + "\",\"transport\":\"urn:x-nmos:transport:rtp.mcast\","
         "\"manifest_href\":[\"" + href + "\"]}", false, {}},
        {"{\"id\":\"" + std::string(kSenderA) + "\",\"transport\":null,\"manifest_href\":\"" + href + "\"}", false, {}},
        // {} unsubscribes as master_enable false does: the sink's source cleared, every time.
        {"{}", true, {stop_message}},
        {"{}", true, {stop_message}},
    };
    receiver_rig rig(1);
    NMOSReceiver& r = rig.receiver();
    for (const auto& x : rows) {
        rig.callback.messages.clear();
        const std::string before_version = r.GetVersion();
        const std::string before_sender = r.GetSubscriptionSenderId(), before_href = r.GetManifestHref();
        r.SetRegistered(true);
        EXPECT_EQ(rig.put(r, x.body), x.changed) << x.body;
        EXPECT_EQ(rig.callback.messages, x.sent) << x.body;
        EXPECT_EQ(r.GetRegistered(), !x.changed) << x.body;
        if (!x.changed) {
            EXPECT_EQ(r.GetVersion(), before_version) << x.body;
            EXPECT_EQ(r.GetSubscriptionSenderId(), before_sender) << x.body;
            EXPECT_EQ(r.GetManifestHref(), before_href) << x.body;
        }
    }
    EXPECT_EQ(r.GetSubscriptionSenderId(), "");
    EXPECT_EQ(r.GetManifestHref(), "");
}

// Target PUTs X, Y, X, X, {}, X, X against a sink that acts as the device's does (it takes
// each message's source and then publishes what it plays): after each, staged, active, the
// IS-04 subscription and the sink agree, and a sender the receiver had before is acted on.
TEST(Receivers, TargetSequenceKeepsEveryViewInStep) {
    const std::string file_x = transport_files().at("one_media");
    const std::string file_y = replaced(replaced(file_x, "239.69.10.21/32", "239.69.10.77/32"),
                                        "incl IN IP4 239.69.10.21 ", "incl IN IP4 239.69.10.77 ");
    const std::string href_x = "http://192.168.50.11:8080/by-id/3", href_y = "http://192.168.50.12:8080/by-id/5";
    const std::string forced_x = "{\"path\":\"$.sessions.sinks[?(@.id==1)][0]\",\"value\":{\"source\":" +
                                 json_string(href_x) + ",\"manual_SDP\":\"\"}}";
    enum outcome { plays, fails, stopped };
    struct row {
        std::string what, body;
        std::vector<std::string> sent;
        outcome then;
        const char* sender;  // staged and active sender, the subscription's; nullptr: null
        const char* file;    // the active (and staged) transport file; nullptr: null
    };
    const std::vector<row> rows = {
        {"X", sender_document(kSenderA, href_x), {href_message(href_x)}, plays, kSenderA, "x"},
        {"Y", sender_document(kSenderB, href_y), {href_message(href_y)}, plays, kSenderB, "y"},
        {"X again", sender_document(kSenderA, href_x), {href_message(href_x)}, plays, kSenderA, "x"},
        // Already playing it: nothing to send.
        {"X while it plays X", sender_document(kSenderA, href_x), {}, plays, kSenderA, "x"},
        {"{}", "{}", {stop_message}, stopped, nullptr, nullptr},
        {"X, not fetched", sender_document(kSenderA, href_x), {href_message(href_x)}, fails, kSenderA, nullptr},
        // The sink has the href but plays nothing: it is made to fetch it again.
        {"X again, fetched", sender_document(kSenderA, href_x), {forced_x}, plays, kSenderA, "x"},
    };
    receiver_rig rig(1);
    NMOSReceiver& r = rig.receiver();
    sink_publication sink;
    rig.callback.on_configure = [&](const device::Value& message) {
        const auto& value = message["value"];
        if (value.HasMember("source")) sink.source = value["source"].GetString();
        if (value.HasMember("manual_SDP")) sink.manual_SDP = value["manual_SDP"].GetString();
    };
    for (const auto& x : rows) {
        SCOPED_TRACE(x.what);
        rig.callback.messages.clear();
        const std::string version = r.GetVersion();
        EXPECT_TRUE(rig.put(r, x.body));
        EXPECT_NE(r.GetVersion(), version);
        EXPECT_EQ(rig.callback.messages, x.sent);
        // The device publishes the sink taking the source, then its outcome.
        sink.code = 1;
        sink.has_sdp = false;
        sink.sdp_text.clear();
        sink.interfaces.clear();
        rig.publish(r, 1, sink);
        if (x.then == plays) {
            const bool is_x = sink.source == href_x;
            sink.code = 2;
            sink.has_sdp = true;
            sink.sdp_text = is_x ? file_x : file_y;
            sink.interfaces = {{is_x ? "239.69.10.21/32" : "239.69.10.77/32", "5004", "192.168.50.11"}};
        } else {
            sink.code = x.then == fails ? -1 : 0;
        }
        rig.publish(r, 1, sink);
        const std::string sender = x.sender ? json_string(x.sender) : "null";
        const std::string file =
            !x.file ? "null" : json_string(std::string(x.file) == "x" ? file_x : file_y);
        const std::string staged = rig.connection(r, "staged", x.what + " staged");
        const std::string active = rig.connection(r, "active", x.what + " active");
        const std::string doc = rig.document(r, x.what);
        EXPECT_EQ(at(staged, "/sender_id"), sender);
        EXPECT_EQ(at(staged, "/master_enable"), x.then == stopped ? "false" : "true");
        if (x.file) EXPECT_EQ(at(staged, "/transport_file/data"), file);
        EXPECT_EQ(at(active, "/sender_id"), sender);
        EXPECT_EQ(at(active, "/master_enable"), x.then == plays ? "true" : "false");
        EXPECT_EQ(at(active, "/activation/mode"), "\"activate_immediate\"");
        EXPECT_EQ(at(active, "/transport_file/data"), file);
        EXPECT_EQ(at(active, "/transport_params/0/rtp_enabled"), x.then == plays ? "true" : "false");
        EXPECT_EQ(at(active, "/transport_params/0/multicast_ip"),
                  !x.file ? "null" : std::string(x.file) == "x" ? "\"239.69.10.21\"" : "\"239.69.10.77\"");
        EXPECT_EQ(at(doc, "/subscription"),
                  "{\"sender_id\":" + sender + ",\"active\":" + (x.then == plays ? "true" : "false") + "}");
    }
    rig.check_schemas();
}

// The device refusing the new source: the PUT fails with the device's exception and the
// receiver is as before, so the same target is tried again.
TEST(Receivers, RefusedTargetLeavesTheReceiverAsItWas) {
    receiver_rig rig(1);
    NMOSReceiver& r = rig.receiver();
    const std::string href = "http://192.168.50.11:8080/by-id/3";
    rig.refuse_messages();
    EXPECT_THROW(rig.put(r, sender_document(kSenderA, href)), std::runtime_error);
    EXPECT_EQ(r.GetManifestHref(), "");
    EXPECT_EQ(r.GetSubscriptionSenderId(), "");
    rig.callback.on_configure = nullptr;
    EXPECT_TRUE(rig.put(r, sender_document(kSenderA, href)));
    EXPECT_EQ(rig.callback.messages, (std::vector<std::string>{href_message(href), href_message(href)}));
}

// Publications of the sink after a target PUT, in order: following, receiving and the
// subscription they give.
TEST(Receivers, TrackingAfterTargetPut) {
    const std::string href = "http://192.168.50.11:8080/by-id/3";
    sink_publication playing;
    playing.source = href;
    playing.code = 2;
    playing.has_sdp = true;
    playing.interfaces = {{"239.69.10.21/32", "5004", "192.168.50.11"}};
    sink_publication receiving = playing;
    receiving.code = 3;
    sink_publication other = receiving;
    other.source = "Other Stream@other-host";
    sink_publication idle = other;
    idle.code = 1;
    struct row {
        const char* what;
        sink_publication publication;
        bool changed;
        std::string sender_id;  // compact JSON
        bool active;
    };
    const std::vector<row> rows = {
        // Its stream set up: active before a packet arrives.
        {"started", playing, true, json_string(kSenderA), true},
        {"receiving", receiving, false, json_string(kSenderA), true},
        {"receiving again", receiving, false, json_string(kSenderA), true},
        // Set up by other means: the stream it plays, of no sender known here.
        {"another source, still receiving", other, true, "null", true},
        {"another source, stopped", idle, true, "null", false},
        {"back to the href", receiving, true, json_string(kSenderA), true},
    };
    receiver_rig rig(1);
    NMOSReceiver& r = rig.receiver();
    ASSERT_TRUE(rig.put(r, sender_document(kSenderA, href)));
    for (const auto& x : rows) {
        SCOPED_TRACE(x.what);
        const std::string version = r.GetVersion();
        r.SetRegistered(true);
        EXPECT_EQ(rig.publish(r, 1, x.publication), x.changed);
        EXPECT_EQ(r.GetRegistered(), !x.changed);
        if (!x.changed) {
            EXPECT_EQ(r.GetVersion(), version);
        }
        const std::string doc = rig.document(r, x.what);
        EXPECT_EQ(at(doc, "/subscription/sender_id"), x.sender_id) << doc;
        EXPECT_EQ(at(doc, "/subscription/active"), x.active ? "true" : "false") << doc;
    }
    // The PUT's sender, activated at the PUT; the active legs follow the sink's SDP.
    const std::string active = rig.connection(r, "active", "active after put");
    EXPECT_EQ(at(active, "/sender_id"), json_string(kSenderA));
    EXPECT_EQ(at(active, "/activation/mode"), "\"activate_immediate\"");
    EXPECT_EQ(at(active, "/transport_params/0"),
              "{\"source_ip\":\"192.168.50.11\",\"multicast_ip\":\"239.69.10.21\",\"destination_port\":5004,"
              "\"interface_ip\":\"192.168.1.10\",\"rtp_enabled\":true}");
    EXPECT_NE(at(active, "/activation/activation_time"), "null");
    rig.check_schemas();
}

// A sink set up by other means than this node (SAP, DNS-SD, RTSP, HTTP, manual), in order on
// one receiver: active and the subscription show the stream it plays (no sender), every change
// of it a new version; a sink that stops (a failed start, its source deleted or emptied)
// shows none.
TEST(Receivers, SinksSetUpByOtherMeansShowTheirStream) {
    const std::string file = transport_files().at("one_media");
    const std::string other = replaced(replaced(file, "239.69.10.21/32", "239.69.10.77/32"),
                                       "incl IN IP4 239.69.10.21 ", "incl IN IP4 239.69.10.77 ");
    const std::string unicast = replaced(replaced(file, "c=IN IP4 239.69.10.21/32", "c=IN IP4 192.168.1.10"),
                                         "a=source-filter: incl IN IP4 239.69.10.21 192.168.50.11\r\n", "");
    struct row {
        std::string what, source, manual_SDP, sdp_text;
        int code;
        sink_publication::interface leg;
        bool changed;
        std::string file, multicast_ip, port, source_ip;  // compact JSON of what active shows
    };
    const std::string null = "null";
    const sink_publication::interface group{"239.69.10.21/32", "5004", "192.168.50.11"};
    const sink_publication::interface group_y{"239.69.10.77/32", "5004", "192.168.50.11"};
    const std::vector<row> rows = {
        {"SAP", "sap://Stage Left", "", file, 2, group, true, json_string(file), "\"239.69.10.21\"", "5004",
         "\"192.168.50.11\""},
        {"SAP again", "sap://Stage Left", "", file, 2, group, false, json_string(file), "\"239.69.10.21\"", "5004",
         "\"192.168.50.11\""},
        {"SAP receiving", "sap://Stage Left", "", file, 3, group, false, json_string(file), "\"239.69.10.21\"", "5004",
         "\"192.168.50.11\""},
        {"DNS-SD", "Other Stream", "", other, 3, group_y, true, json_string(other), "\"239.69.10.77\"", "5004",
         "\"192.168.50.11\""},
        {"RTSP, unicast", "rtsp://192.168.50.11/by-name/x", "", unicast, 2, {"192.168.1.10", "5006", ""}, true,
         json_string(unicast), null, "5006", null},
        {"HTTP", "http://192.168.50.11:8080/by-id/3", "", file, 2, group, true, json_string(file),
         "\"239.69.10.21\"", "5004", "\"192.168.50.11\""},
        // A manual source plays its text as given.
        {"manual", "manual://Stage Left", other, file, 2, group_y, true, json_string(other), "\"239.69.10.77\"",
         "5004", "\"192.168.50.11\""},
        {"manual refused", "manual://Stage Left", other, "", -20, {}, true, null, null, "5004", null},
        {"SAP again, playing", "sap://Stage Left", "", file, 2, group, true, json_string(file), "\"239.69.10.21\"",
         "5004", "\"192.168.50.11\""},
        // Its source deleted: given the description without media.
        {"source deleted", "sap://Stage Left", "", "v=0\r\n", -99, {}, true, null, null, "5004", null},
        {"source emptied", "", "", "", 1, {}, false, null, null, "5004", null},
    };
    receiver_rig rig(1);
    NMOSReceiver& r = rig.receiver();
    for (const auto& x : rows) {
        SCOPED_TRACE(x.what);
        sink_publication p;
        p.source = x.source;
        p.manual_SDP = x.manual_SDP;
        p.sdp_text = x.sdp_text;
        p.code = x.code;
        p.has_sdp = !x.leg.port.empty();
        if (p.has_sdp) p.interfaces = {x.leg};
        const std::string version = r.GetVersion();
        r.SetRegistered(true);
        EXPECT_EQ(rig.publish(r, 1, p), x.changed);
        EXPECT_EQ(r.GetVersion() != version, x.changed);
        const bool plays = x.code == 2 || x.code == 3;
        const std::string active = rig.connection(r, "active", x.what);
        EXPECT_EQ(at(active, "/sender_id"), "null");
        EXPECT_EQ(at(active, "/master_enable"), plays ? "true" : "false");
        EXPECT_EQ(at(active, "/transport_file/data"), x.file);
        EXPECT_EQ(at(active, "/transport_file/type"), plays ? "\"application/sdp\"" : "null");
        EXPECT_EQ(at(active, "/transport_params/0/multicast_ip"), x.multicast_ip);
        EXPECT_EQ(at(active, "/transport_params/0/destination_port"), x.port);
        EXPECT_EQ(at(active, "/transport_params/0/source_ip"), x.source_ip);
        EXPECT_EQ(at(active, "/transport_params/0/rtp_enabled"), plays ? "true" : "false");
        EXPECT_EQ(at(rig.document(r, x.what), "/subscription"),
                  std::string("{\"sender_id\":null,\"active\":") + (plays ? "true" : "false") + "}");
        // Nothing staged here: staged shows the file that plays.
        if (plays) EXPECT_EQ(at(rig.connection(r, "staged", x.what + " staged"), "/transport_file/data"), x.file);
    }
    rig.check_schemas();
}

// A following sink without an SDP yet, and a two-interface node whose sink receives on one
// interface only: legs without a stream show the reset values.
TEST(Receivers, TrackingLegsWithoutStream) {
    const std::string href = "http://192.168.50.11:8080/by-id/3";
    const std::string reset0 =
        "{\"source_ip\":null,\"multicast_ip\":null,\"destination_port\":5004,\"interface_ip\":\"192.168.1.10\","
        "\"rtp_enabled\":false}";
    const std::string reset1 =
        "{\"source_ip\":null,\"multicast_ip\":null,\"destination_port\":5004,\"interface_ip\":\"192.168.2.10\","
        "\"rtp_enabled\":false}";
    receiver_rig rig(2);
    NMOSReceiver& r = rig.receiver();
    ASSERT_TRUE(rig.put(r, sender_document(kSenderA, href)));

    sink_publication p;
    p.source = href;
    test::syslog_capture logs;
    // Its source is the PUT's href: the subscription names the sender, not active.
    EXPECT_TRUE(rig.publish(r, 1, p));
    EXPECT_EQ(at(rig.document(r, "resolving"), "/subscription"),
              "{\"sender_id\":" + json_string(kSenderA) + ",\"active\":false}");
    // A sink without an SDP has no interfaces: nothing to report (every publication).
    EXPECT_EQ(logs.text().find("interfaces"), std::string::npos) << logs.text();
    std::string active = rig.connection(r, "active", "no sdp");
    EXPECT_EQ(at(active, "/transport_params"), "[" + reset0 + "," + reset1 + "]");

    // One media on a two-port device: the framework writes empty texts for the second.
    p.has_sdp = true;
    p.code = 3;
    p.interfaces = {{"239.69.10.21/32", "5006", ""}, {"", "", ""}};
    EXPECT_TRUE(rig.publish(r, 1, p));
    active = rig.connection(r, "active", "one of two interfaces");
    EXPECT_EQ(at(active, "/transport_params/0"),
              "{\"source_ip\":null,\"multicast_ip\":\"239.69.10.21\",\"destination_port\":5006,"
              "\"interface_ip\":\"192.168.1.10\",\"rtp_enabled\":true}");
    EXPECT_EQ(at(active, "/transport_params/1"), reset1);

    // Documents without "source", "state" or "manual_SDP" change only the label.
    sink_publication renamed = p;
    renamed.name = "Renamed";
    for (const char* drop : {"source", "state", "manual_SDP"}) {
        rapidjson::PoolDocument doc(0x7e70);
        test::nmos::parse(doc, sink_json(1, renamed));
        doc.RemoveMember(drop);
        const bool label_changes = r.GetLabel() != renamed.name;
        EXPECT_EQ(r.Update(doc), label_changes) << drop;
        EXPECT_EQ(r.GetLabel(), "Renamed");
        EXPECT_TRUE(r.IsReceiving());
    }
    // A state without "code" is reported and counts as playing nothing.
    rapidjson::PoolDocument doc(0x7e71);
    test::nmos::parse(doc, sink_json(1, renamed));
    doc["state"].RemoveMember("code");
    EXPECT_TRUE(r.Update(doc));
    EXPECT_FALSE(r.IsReceiving());
    EXPECT_NE(logs.text().find("member code not found"), std::string::npos) << logs.text();
    rig.check_schemas();
}

// The IS-05 way: a PATCH with a transport file, then the sink plays it as a manual
// source and starts receiving.
TEST(Receivers, TrackingAfterPatch) {
    const std::string sdp = transport_files().at("one_media");
    receiver_rig rig(1);
    NMOSReceiver& r = rig.receiver();
    std::string answer;
    const std::string members = "\"sender_id\":\"" + std::string(kSenderB) +
                                "\",\"master_enable\":true,\"activation\":{\"mode\":\"activate_immediate\"}";
    ASSERT_EQ(rig.patch(r, with_file(members, sdp), answer, "patch"), 0);
    EXPECT_EQ(rig.callback.messages, (std::vector<std::string>{manual_message(sdp)}));
    EXPECT_EQ(at(answer, "/activation/mode"), "\"activate_immediate\"");

    sink_publication p = playing(sdp, 2);
    EXPECT_FALSE(rig.publish(r, 1, p));
    EXPECT_TRUE(r.IsFollowing());
    // Activated with the PATCH: configured with the sender's parameters, active before a
    // packet arrives.
    EXPECT_EQ(at(rig.document(r, "following"), "/subscription"),
              "{\"sender_id\":\"" + std::string(kSenderB) + "\",\"active\":true}");
    std::string active = rig.connection(r, "active", "following");
    EXPECT_EQ(at(active, "/sender_id"), json_string(kSenderB));

    // Packets arriving change nothing shown.
    p.code = 3;
    EXPECT_FALSE(rig.publish(r, 1, p));
    EXPECT_TRUE(r.IsReceiving());
    const std::string doc = rig.document(r, "receiving");
    EXPECT_EQ(at(doc, "/subscription"), "{\"sender_id\":\"" + std::string(kSenderB) + "\",\"active\":true}");
    active = rig.connection(r, "active", "receiving");
    EXPECT_EQ(at(active, "/sender_id"), json_string(kSenderB));
    EXPECT_EQ(at(active, "/transport_file/data"), json_string(sdp));
    EXPECT_TRUE(std::regex_match(at(active, "/activation/activation_time"), time_text)) << active;
    EXPECT_EQ(at(active, "/transport_params/0"),
              "{\"source_ip\":\"192.168.50.11\",\"multicast_ip\":\"239.69.10.21\",\"destination_port\":5004,"
              "\"interface_ip\":\"192.168.1.10\",\"rtp_enabled\":true}");
    EXPECT_EQ(at(rig.connection(r, "staged", "staged after"), "/activation/mode"), "null");

    // Another SDP set on the sink by other means is what it plays: active shows that file,
    // of no sender known here.
    p.manual_SDP = transport_files().at("two_media");
    EXPECT_TRUE(rig.publish(r, 1, p));
    EXPECT_EQ(at(rig.document(r, "other manual"), "/subscription/sender_id"), "null");
    active = rig.connection(r, "active", "other manual");
    EXPECT_EQ(at(active, "/transport_file/data"), json_string(p.manual_SDP));
    EXPECT_EQ(at(active, "/sender_id"), "null");
    rig.check_schemas();
}

// A PATCH after a target PUT: the subscription names the sender of the connection the sink
// plays, null for a stream of no NMOS sender, never the PUT's earlier sender.
TEST(Receivers, SubscriptionFollowsThePatchAfterAPut) {
    const std::string href = "http://192.168.50.11:8080/by-id/3";
    const std::string sdp = transport_files().at("one_media");
    receiver_rig rig(1);
    NMOSReceiver& r = rig.receiver();
    ASSERT_TRUE(rig.put(r, sender_document(kSenderA, href)));
    sink_publication p;
    p.source = href;
    p.code = 3;
    p.has_sdp = true;
    p.interfaces = {{"239.69.10.21/32", "5004", "192.168.50.11"}};
    rig.publish(r, 1, p);
    EXPECT_EQ(at(rig.document(r, "put"), "/subscription/sender_id"), json_string(kSenderA));
    std::string answer;
    ASSERT_EQ(rig.patch(r, with_file("\"sender_id\":null,\"activation\":{\"mode\":\"activate_immediate\"}", sdp),
                        answer, "patch"),
              0);
    p.source = "manual://Stage Left";
    p.manual_SDP = sdp;
    rig.publish(r, 1, p);
    EXPECT_EQ(at(rig.document(r, "patched"), "/subscription"), "{\"sender_id\":null,\"active\":true}");
    rig.check_schemas();
}

// master_enable false switches the sink off (its source cleared): the active side shows no
// stream; true connects the staged transport file again.
TEST(Receivers, MasterEnableOffAndOn) {
    const std::string sdp = transport_files().at("one_media");
    receiver_rig rig(1);
    NMOSReceiver& r = rig.receiver();
    std::string answer;
    ASSERT_EQ(rig.patch(r, now(with_file("\"master_enable\":true,\"sender_id\":\"" + std::string(kSenderB) + "\"", sdp)),
                        answer, "on"),
              0);
    sink_publication p = playing(sdp, 3);
    rig.publish(r, 1, p);
    ASSERT_TRUE(r.IsReceiving());

    rig.callback.messages.clear();
    ASSERT_EQ(rig.patch(r, now("{\"master_enable\":false}"), answer, "off"), 0);
    EXPECT_EQ(rig.callback.messages, (std::vector<std::string>{stop_message}));
    EXPECT_EQ(at(answer, "/master_enable"), "false");
    std::string active = rig.connection(r, "active", "active off");
    EXPECT_EQ(at(active, "/master_enable"), "false");
    EXPECT_EQ(at(active, "/sender_id"), "null");
    EXPECT_EQ(at(active, "/transport_file/data"), "null");
    EXPECT_EQ(at(active, "/transport_params/0/multicast_ip"), "null");
    EXPECT_EQ(at(active, "/transport_params/0/rtp_enabled"), "false");
    EXPECT_EQ(at(rig.document(r, "off"), "/subscription"), "{\"sender_id\":null,\"active\":false}");
    // The device publishes the cleared sink: still off.
    sink_publication off;
    off.code = 0;
    rig.publish(r, 1, off);
    EXPECT_EQ(at(rig.connection(r, "active", "off published"), "/master_enable"), "false");
    // Off again changes nothing: the sink has no source, nothing is sent.
    rig.callback.messages.clear();
    ASSERT_EQ(rig.patch(r, now("{\"master_enable\":false}"), answer, "off again"), 0);
    EXPECT_TRUE(rig.callback.messages.empty());
    rig.callback.messages.clear();

    ASSERT_EQ(rig.patch(r, now("{\"master_enable\":true}"), answer, "on again"), 0);
    EXPECT_EQ(rig.callback.messages, (std::vector<std::string>{manual_message(sdp)}));
    active = rig.connection(r, "active", "active on again");
    EXPECT_EQ(at(active, "/master_enable"), "true");
    EXPECT_EQ(at(active, "/transport_file/data"), json_string(sdp));
    EXPECT_EQ(at(active, "/sender_id"), json_string(kSenderB));
    rig.check_schemas();

    // With no transport file ever staged there is nothing to switch on again.
    receiver_rig other(1);
    NMOSReceiver& fresh = other.receiver();
    ASSERT_EQ(other.patch(fresh, now("{\"master_enable\":false}"), answer, "fresh off"), 0);
    EXPECT_EQ(other.patch(fresh, now("{\"master_enable\":true}"), answer, "fresh on"), 3);
    EXPECT_EQ(at(other.connection(fresh, "active", "fresh"), "/master_enable"), "false");
}

// Without an activation a PATCH only stages: nothing reaches the sink and active stays;
// staged in two PATCHes and then activated, the sink gets the file once and active shows
// both parts.
TEST(Receivers, StagingOnlyStages) {
    const std::string sdp = transport_files().at("one_media");
    receiver_rig rig(1);
    NMOSReceiver& r = rig.receiver();
    const std::string active_before = rig.connection(r, "active", "before");
    const std::string version = r.GetVersion();
    std::string answer;
    ASSERT_EQ(rig.patch(r, with_file("", sdp), answer, "file staged"), 0);
    EXPECT_EQ(at(answer, "/activation"), R"({"mode":null,"requested_time":null,"activation_time":null})");
    EXPECT_EQ(at(answer, "/transport_file/data"), json_string(sdp));
    ASSERT_EQ(rig.patch(r, "{\"sender_id\":\"" + std::string(kSenderB) + "\"}", answer, "sender staged"), 0);
    EXPECT_TRUE(rig.callback.messages.empty());
    EXPECT_EQ(rig.connection(r, "active", "after staging"), active_before);
    EXPECT_EQ(r.GetVersion(), version);
    ASSERT_EQ(rig.patch(r, "{" + kNow + "}", answer, "activated"), 0);
    EXPECT_EQ(rig.callback.messages, (std::vector<std::string>{manual_message(sdp)}));
    const std::string active = rig.connection(r, "active", "active activated");
    EXPECT_EQ(at(active, "/sender_id"), json_string(kSenderB));
    EXPECT_EQ(at(active, "/transport_file/data"), json_string(sdp));
    EXPECT_EQ(at(rig.document(r, "document activated"), "/subscription"),
              "{\"sender_id\":\"" + std::string(kSenderB) + "\",\"active\":true}");
    EXPECT_NE(r.GetVersion(), version);
    // Activated again: the staged file is applied again, and a new version taken.
    rig.callback.messages.clear();
    const std::string activated = r.GetVersion();
    ASSERT_EQ(rig.patch(r, "{" + kNow + "}", answer, "activated again"), 0);
    EXPECT_EQ(rig.callback.messages, (std::vector<std::string>{manual_message(sdp)}));
    EXPECT_NE(r.GetVersion(), activated);
    rig.check_schemas();
}

// Transport parameters win over the transport file's values and, given alone, change the
// staged file in place (its group, port and source); without a staged file they are staged
// as they stand, and an activation that would enable the receiver without any file is
// refused naming "transport_file".
TEST(Receivers, TransportParamsChangeTheStagedFile) {
    const std::string sdp = transport_files().at("one_media");
    receiver_rig rig(1);
    NMOSReceiver& r = rig.receiver();
    std::string answer;
    const std::string restated =
        R"({"transport_params":[{"multicast_ip":"239.69.10.21","source_ip":"192.168.50.11","destination_port":5004,"interface_ip":"192.168.1.10","rtp_enabled":true}]})";
    EXPECT_EQ(rig.patch(r, restated, answer, "no file"), 0);
    EXPECT_EQ(at(answer, "/transport_params/0/multicast_ip"), "\"239.69.10.21\"") << answer;
    EXPECT_EQ(rig.patch(r, R"({"transport_params":[{"destination_port":5006}]})", answer, "no file port"), 0);
    EXPECT_EQ(at(answer, "/transport_params/0/destination_port"), "5006") << answer;
    EXPECT_EQ(rig.patch(r, R"({"transport_params":[{"destination_port":5007}]})", answer, "odd port"), 3);
    const std::string staged_params = rig.connection(r, "staged", "staged params");
    EXPECT_EQ(rig.patch(r, R"({"master_enable":true,"activation":{"mode":"activate_immediate"}})", answer, "enable"), 3);
    EXPECT_EQ(rig.connection(r, "staged", "staged params kept"), staged_params);
    EXPECT_TRUE(rig.callback.messages.empty());
    ASSERT_EQ(rig.patch(r, with_file(kNow, sdp), answer, "file"), 0);
    sink_publication p = playing(sdp, 3);
    rig.publish(r, 1, p);
    rig.callback.messages.clear();
    EXPECT_EQ(rig.patch(r, restated, answer, "restated"), 0);
    EXPECT_EQ(at(rig.connection(r, "staged", "staged restated"), "/transport_file/data"), json_string(sdp));
    const struct {
        std::string body, leg, value, in_file;
    } rows[] = {
        {R"({"transport_params":[{"destination_port":5006}]})", "/transport_params/0/destination_port", "5006",
         "m=audio 5006 "},
        {R"({"transport_params":[{"multicast_ip":"239.1.1.1"}]})", "/transport_params/0/multicast_ip", "\"239.1.1.1\"",
         "c=IN IP4 239.1.1.1/32"},
        {R"({"transport_params":[{"source_ip":"10.0.0.1"}]})", "/transport_params/0/source_ip", "\"10.0.0.1\"",
         "a=source-filter: incl IN IP4 239.1.1.1 10.0.0.1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        EXPECT_EQ(rig.patch(r, row.body, answer, row.body), 0);
        EXPECT_EQ(at(answer, row.leg.c_str()), row.value) << answer;
        EXPECT_NE(at(answer, "/transport_file/data").find(row.in_file), std::string::npos) << answer;
        // Staged only: the sink still plays the file it was given.
        EXPECT_EQ(at(rig.connection(r, "active", "active after " + row.body), "/transport_params/0/destination_port"),
                  "5004");
    }
    EXPECT_TRUE(rig.callback.messages.empty());
    ASSERT_EQ(rig.patch(r, "{" + kNow + "}", answer, "activated"), 0);
    ASSERT_EQ(rig.callback.messages.size(), 1u);
    for (const auto& row : rows)
        EXPECT_NE(rig.callback.messages[0].find(row.in_file), std::string::npos) << rig.callback.messages[0];
    rig.check_schemas();
}

// A scheduled activation: staged and shown, nothing sent until due; due, the staged
// transport file goes to the device; a null mode cancels.
TEST(Receivers, ScheduledActivation) {
    const std::string sdp = transport_files().at("one_media");
    receiver_rig rig(1);
    NMOSReceiver& r = rig.receiver();
    std::string answer;
    const std::string scheduled =
        "\"activation\":{\"mode\":\"activate_scheduled_absolute\",\"requested_time\":\"1700000000:5\"}";
    ASSERT_EQ(rig.patch(r, with_file(scheduled, sdp), answer, "scheduled"), 0);
    EXPECT_TRUE(rig.callback.messages.empty());
    EXPECT_TRUE(r.HasPendingActivation());
    // A time in the past falls due at once; the answer says when (TAI).
    EXPECT_EQ(at(answer, "/activation/mode"), "\"activate_scheduled_absolute\"");
    EXPECT_EQ(at(answer, "/activation/requested_time"), "\"1700000000:5\"");
    EXPECT_TRUE(std::regex_match(at(answer, "/activation/activation_time"), time_text)) << answer;
    EXPECT_EQ(at(rig.connection(r, "staged", "pending"), "/activation/mode"), "\"activate_scheduled_absolute\"");
    EXPECT_EQ(at(rig.connection(r, "active", "pending active"), "/transport_file/data"), "null");
    const auto message = r.ScheduledMessage();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(rapidjson::ConstValueRef(*message).ToString(), manual_message(sdp));
    r.ActivateScheduled();
    EXPECT_FALSE(r.HasPendingActivation());
    const std::string active = rig.connection(r, "active", "due");
    EXPECT_EQ(at(active, "/activation/mode"), "\"activate_scheduled_absolute\"");
    EXPECT_EQ(at(active, "/activation/requested_time"), "\"1700000000:5\"");
    EXPECT_TRUE(std::regex_match(at(active, "/activation/activation_time"), time_text)) << active;
    EXPECT_EQ(at(active, "/transport_file/data"), json_string(sdp));
    EXPECT_EQ(at(rig.connection(r, "staged", "after"), "/activation/mode"), "null");

    ASSERT_EQ(rig.patch(r, R"({"activation":{"mode":"activate_scheduled_relative","requested_time":"5:0"}})", answer,
                        "again"),
              0);
    EXPECT_TRUE(r.HasPendingActivation());
    // Locked while it waits: only a cancellation is taken, and it may carry changes.
    EXPECT_EQ(rig.patch(r, R"({"sender_id":null})", answer, "locked"), device::NMOS::ConnectionLocked);
    EXPECT_EQ(rig.patch(r, with_file(kNow, sdp), answer, "locked immediate"), device::NMOS::ConnectionLocked);
    ASSERT_EQ(rig.patch(r, "{\"sender_id\":\"" + std::string(kSenderA) + "\",\"activation\":{\"mode\":null}}", answer,
                        "cancel"),
              0);
    EXPECT_EQ(r.GetStagedData().sender_id, kSenderA);
    EXPECT_FALSE(r.HasPendingActivation());
    EXPECT_EQ(at(answer, "/activation"), R"({"mode":null,"requested_time":null,"activation_time":null})");
    rig.check_schemas();
}

// PATCH bodies against a new receiver on a two-interface node: the answer code, what is
// sent to the device, and what the answer and the receiver then show.
TEST(Receivers, Patch) {
    const auto& files = transport_files();
    const std::string one = files.at("one_media"), two = files.at("two_media"), no_origin = files.at("no_origin");
    const auto& file = file_member;
    const std::string on = "\"master_enable\":true";
    struct row {
        std::string body;
        int code;
        std::vector<std::string> sent;
        std::vector<std::pair<const char*, std::string>> answer;  // pointer -> compact value
        std::vector<std::pair<const char*, std::string>> active;  // the active document afterwards
    };
    // Any-source multicast (the file names no source filter): no source, as IS-05 shows it.
    const std::string leg0_two =
        "{\"source_ip\":null,\"multicast_ip\":\"239.69.10.31\",\"destination_port\":5004,"
        "\"interface_ip\":\"192.168.1.10\",\"rtp_enabled\":true}";
    const std::string leg1_two =
        "{\"source_ip\":null,\"multicast_ip\":\"239.70.10.31\",\"destination_port\":5006,"
        "\"interface_ip\":\"192.168.2.10\",\"rtp_enabled\":true}";
    const std::string leg1_one =
        "{\"source_ip\":\"192.168.50.11\",\"multicast_ip\":null,\"destination_port\":5004,"
        "\"interface_ip\":\"192.168.2.10\",\"rtp_enabled\":true}";
    const std::string leg_ok = "{}";
    auto legs = [&](const std::string& first, const std::string& second = "{}") {
        return "\"transport_params\":[" + first + "," + second + "]";
    };
    const std::string eight = replaced(one, "L24/48000/2", "L24/48000/8");
    const std::string slow = replaced(one, "L24/48000/2", "L24/44100/2");
    const std::string am824 = replaced(one, "L24/48000/2", "AM824/48000/2");
    const std::string low_port = replaced(one, "m=audio 5004", "m=audio 80");
    const std::string no_media = one.substr(0, one.find("m=audio"));
    const std::string huge = one + "a=x-padding:" + std::string(40000, 'x') + "\r\n";
    const std::vector<row> rows = {
        {"{}", 0, {}, {{"/activation/activation_time", "null"}}, {}},
        // Transport files the sink plays.
        {"{" + on + "," + file(two) + "}", 0, {manual_message(two)},
         {{"/transport_params", "[" + leg0_two + "," + leg1_two + "]"}, {"/transport_file/data", json_string(two)},
          {"/activation/activation_time", "<time>"}},
         {{"/transport_params", "[" + leg0_two + "," + leg1_two + "]"}, {"/transport_file/data", json_string(two)}}},
        {"{" + on + "," + file(one) + "}", 0, {manual_message(one)},
         {{"/transport_params/0/multicast_ip", "\"239.69.10.21\""},
          {"/transport_params/0/source_ip", "\"192.168.50.11\""},
          {"/transport_params/1", leg1_one}},
         {{"/transport_params/0/multicast_ip", "\"239.69.10.21\""}}},
        {"{" + file(one) + "}", 0, {manual_message(one)}, {{"/transport_file/data", json_string(one)}}, {}},
        {"{" + on + "," + file(one) + "," +
             legs(R"({"multicast_ip":"239.69.10.21","source_ip":"192.168.50.11","destination_port":5004,"interface_ip":"auto","rtp_enabled":true})",
                  R"({"interface_ip":"192.168.2.10"})") + "}",
         0, {manual_message(one)}, {}, {}},
        {"{" + on + ",\"activation\":{\"mode\":\"activate_immediate\",\"requested_time\":null}," + file(one) + "}", 0,
         {manual_message(one)}, {{"/activation/mode", "\"activate_immediate\""}}, {{"/activation/mode", "\"activate_immediate\""}}},
        // Enabling with no transport file at all: nothing to play.
        {"{\"sender_id\":\"" + std::string(kSenderA) + "\",\"activation\":{\"mode\":\"activate_immediate\"}}", 3, {}, {},
         {}},
        {"{\"sender_id\":\"" + std::string(kSenderA) + "\",\"activation\":{\"mode\":null}}", 0, {},
         {{"/sender_id", json_string(kSenderA)}}, {{"/sender_id", "null"}}},
        // A sink with no source switched off: nothing to stop, nothing sent.
        {"{\"master_enable\":false}", 0, {}, {{"/master_enable", "false"}}, {{"/master_enable", "false"}}},
        {"{\"activation\":{\"mode\":null,\"requested_time\":null}}", 0, {}, {{"/activation/mode", "null"}}, {}},
        // What the sink would not play: refused before anything is sent.
        {"{" + on + ",\"transport_file\":{\"type\":\"application/sdp\",\"data\":\"this is not SDP\"}}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_file\":{\"type\":\"application/sdp\",\"data\":\"v=0\\nx\\n\"}}", 3, {}, {}, {}},
        {"{" + on + "," + file(no_origin) + "}", 3, {}, {}, {}},
        {"{" + on + "," + file(no_media) + "}", 3, {}, {}, {}},
        {"{" + on + "," + file(eight) + "}", 3, {}, {}, {}},
        {"{" + on + "," + file(slow) + "}", 3, {}, {}, {}},
        {"{" + on + "," + file(am824) + "}", 3, {}, {}, {}},
        {"{" + on + "," + file(low_port) + "}", 3, {}, {}, {}},
        {"{" + on + "," + file(huge) + "}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_file\":{\"type\":\"text/plain\",\"data\":\"v=0\"}}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_file\":{\"type\":\"application/sdp\"}}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_file\":{\"data\":" + json_string(one) + "}}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_file\":{\"type\":null,\"data\":null,\"extra\":1}}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_file\":null}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_file\":\"v=0\"}", 3, {}, {}, {}},
        // Transport parameters: the constraints; without a file they are staged as they
        // stand, but enable nothing.
        {"{" + on + ",\"activation\":{\"mode\":null}," + legs(R"({"destination_port":5006})") + "}", 0, {},
         {{"/transport_params/0/destination_port", "5006"}}, {}},
        {"{" + on + ",\"activation\":{\"mode\":null}," + legs(R"({"multicast_ip":"239.1.1.1"})") + "}", 0, {},
         {{"/transport_params/0/multicast_ip", "\"239.1.1.1\""}}, {}},
        {"{" + on + ",\"activation\":{\"mode\":\"activate_immediate\"}," + legs(R"({"destination_port":5006})") + "}",
         3, {}, {}, {}},
        {"{" + on + ",\"activation\":{\"mode\":null}," + legs(R"({"destination_port":5007})") + "}", 3, {}, {}, {}},
        // With a file, the parameters win over its values.
        {"{" + on + "," + file(one) + "," + legs(R"({"multicast_ip":"239.1.1.1"})") + "}", 0,
         {manual_message(replaced(replaced(one, "c=IN IP4 239.69.10.21/32", "c=IN IP4 239.1.1.1/32"),
                                  "incl IN IP4 239.69.10.21 ", "incl IN IP4 239.1.1.1 "))},
         {{"/transport_params/0/multicast_ip", "\"239.1.1.1\""}}, {}},
        {"{" + on + "," + file(one) + "," + legs(R"({"destination_port":5008})") + "}", 0,
         {manual_message(replaced(one, "m=audio 5004", "m=audio 5008"))}, {{"/transport_params/0/destination_port", "5008"}},
         {}},
        // Null is a value too and wins: any source (no filter); unicast, to the interface's
        // own address.
        {"{" + on + "," + file(one) + "," + legs(R"({"source_ip":null})") + "}", 0,
         {manual_message(replaced(one, "a=source-filter: incl IN IP4 239.69.10.21 192.168.50.11\r\n", ""))},
         {{"/transport_params/0/source_ip", "null"}, {"/transport_params/0/multicast_ip", "\"239.69.10.21\""}}, {}},
        {"{" + on + "," + file(one) + "," + legs(R"({"multicast_ip":null})") + "}", 0,
         {manual_message(replaced(replaced(one, "c=IN IP4 239.69.10.21/32", "c=IN IP4 192.168.1.10"),
                                  "incl IN IP4 239.69.10.21 ", "incl IN IP4 192.168.1.10 "))},
         {{"/transport_params/0/multicast_ip", "null"}, {"/transport_params/0/source_ip", "\"192.168.50.11\""}}, {}},
        // A group the sink does not join is no multicast_ip; no port above what it plays.
        {"{" + on + "," + file(one) + "," + legs(R"({"multicast_ip":"224.0.0.5"})") + "}", 3, {}, {}, {}},
        {"{" + on + "," + file(one) + "," + legs(R"({"multicast_ip":"192.168.50.1"})") + "}", 3, {}, {}, {}},
        {"{" + on + "," + file(one) + "," + legs(R"({"destination_port":32767})") + "}", 3, {}, {}, {}},
        {"{" + on + "," + legs(R"({"destination_port":5001})") + "}", 3, {}, {}, {}},
        {"{" + on + "," + legs(R"({"destination_port":"5006"})") + "}", 3, {}, {}, {}},
        {"{" + on + "," + legs(R"({"destination_port":5006.5})") + "}", 3, {}, {}, {}},
        {"{" + on + "," + legs(R"({"destination_port":null})") + "}", 3, {}, {}, {}},
        {"{" + on + "," + legs(R"({"rtp_enabled":false})") + "}", 3, {}, {}, {}},
        {"{" + on + "," + legs(R"({"interface_ip":"192.168.2.10"})") + "}", 3, {}, {}, {}},
        {"{" + on + "," + legs(R"({"fec_enabled":true})") + "}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_params\":[{}]}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_params\":[{},{},{}]}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_params\":[5006,5006]}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_params\":{\"destination_port\":5006}}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_params\":null}", 3, {}, {}, {}},
        // The schema's shape.
        {"[]", 3, {}, {}, {}},
        {"5", 3, {}, {}, {}},
        {"\"x\"", 3, {}, {}, {}},
        {"[1]", 3, {}, {}, {}},
        {"null", 3, {}, {}, {}},
        {"{\"label\":\"x\"}", 3, {}, {}, {}},
        {"{" + on + ",\"label\":\"x\"," + file(one) + "}", 3, {}, {}, {}},
        {"{\"master_enable\":0," + file(one) + "}", 3, {}, {}, {}},
        {"{\"master_enable\":1}", 3, {}, {}, {}},
        {"{\"sender_id\":\"zzz\"}", 3, {}, {}, {}},
        {"{\"sender_id\":5}", 3, {}, {}, {}},
        {"{\"sender_id\":\"" + std::string(1000, 'a') + "\"}", 3, {}, {}, {}},
        {"{" + on + ",\"activation\":null}", 3, {}, {}, {}},
        {"{" + on + ",\"activation\":\"activate_immediate\"}", 3, {}, {}, {}},
        {"{" + on + ",\"activation\":{}}", 3, {}, {}, {}},
        {"{" + on + ",\"activation\":{\"mode\":\"now\"}}", 3, {}, {}, {}},
        {"{" + on + ",\"activation\":{\"mode\":\"activate_immediate\",\"requested_time\":\"1:0\"}}", 3, {}, {}, {}},
        {"{" + on + ",\"activation\":{\"mode\":\"activate_scheduled_relative\"}}", 3, {}, {}, {}},
        {"{" + on + ",\"activation\":{\"mode\":\"activate_scheduled_relative\",\"requested_time\":\"abc\"}}", 3, {}, {}, {}},
        {"{" + on + ",\"activation\":{\"mode\":\"activate_scheduled_relative\",\"requested_time\":\"1:2:3\"}}", 3, {}, {}, {}},
        {"{" + on + ",\"activation\":{\"mode\":\"activate_scheduled_relative\",\"requested_time\":\"a:b\"}}", 3, {}, {}, {}},
        {"{" + on + ",\"activation\":{\"mode\":\"activate_scheduled_relative\",\"requested_time\":\"-1:-1\"}," + file(one) + "}", 3, {}, {}, {}},
    };
    receiver_rig all(2);  // every row's documents, checked in one run
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const row& x = rows[i];
        SCOPED_TRACE(x.body);
        receiver_rig rig(2);
        NMOSReceiver& r = rig.receiver();
        r.SetDeviceSampleRate(48000);
        const std::string staged_before = rig.connection(r, "staged", "before");
        const std::string version = r.GetVersion();
        test::syslog_capture logs;
        std::string answer;
        // Accepted bodies activated at once (staging alone: StagingOnlyStages).
        const bool activate = x.code == 0 && x.body.find("\"activation\"") == std::string::npos && x.body != "{}";
        EXPECT_EQ(rig.patch(r, activate ? now(x.body) : x.body, answer, "answer"), x.code);
        EXPECT_EQ(rig.callback.messages, x.sent);
        // Only a change of the IS-04 document takes the change rule.
        if (x.code != 0 || x.body == "{}") EXPECT_EQ(r.GetVersion(), version);
        for (const auto& check : x.answer) {
            const std::string got = at(answer, check.first);
            if (check.second == "<time>")
                EXPECT_TRUE(std::regex_match(got, time_text)) << check.first << " " << answer;
            else
                EXPECT_EQ(got, check.second) << check.first << " " << answer;
        }
        if (x.body == "{}" || x.code == 3) {
            // Nothing of a refused body is staged.
            EXPECT_EQ(answer, staged_before);
            EXPECT_EQ(rig.connection(r, "staged", "staged unchanged"), staged_before);
        }
        const std::string staged = rig.connection(r, "staged", "staged");
        // The staged activation part never outlives the answer.
        EXPECT_EQ(at(staged, "/activation/activation_time"), "null");
        EXPECT_EQ(at(staged, "/activation/requested_time"), "null");
        if (x.code == 0) {
            EXPECT_EQ(at(staged, "/activation/mode"), "null");
        }
        const std::string active = rig.connection(r, "active", "active");
        for (const auto& check : x.active) EXPECT_EQ(at(active, check.first), check.second) << check.first << " " << active;
        if (x.code == 3) {
            // Nothing of a refused body becomes active.
            receiver_rig fresh(2);
            EXPECT_EQ(active, fresh.connection(fresh.receiver(), "active", "fresh"));
        }
        EXPECT_EQ(logs.text().find("PATCH refused: ") != std::string::npos, x.code == 3) << logs.text();
        for (auto& c : rig.is05) {
            c.name = std::to_string(i) + " " + c.name;
            all.is05.push_back(c);
        }
    }
    all.check_schemas();
}

// Requested times that are no TAI time stamps: refused with their reason, never thrown,
// and nothing of the body staged.
TEST(Receivers, PatchRequestedTimes) {
    receiver_rig rig(1);
    NMOSReceiver& r = rig.receiver();
    for (const char* time : {"1700000000", "a:b", "1:2:3", "-1:-1", ":5", "1:1000000000"}) {
        rapidjson::PoolDocument response(0x7e72);
        response.SetObject();
        const std::string body = "{\"master_enable\":true,\"sender_id\":\"" + std::string(kSenderA) +
                                 "\",\"activation\":{\"mode\":\"activate_scheduled_relative\",\"requested_time\":\"" +
                                 time + "\"}}";
        NMOSReceiver::StagedPatch staged;
        EXPECT_NO_THROW(staged = r.StagePatch(rig.json(body), response, response.GetAllocator())) << time;
        EXPECT_EQ(staged.result, device::NMOS::ConnectionBadRequest) << time;
        EXPECT_EQ(staged.why, "\"activation\".\"requested_time\" must be null or \"<seconds>:<nanoseconds>\"") << time;
        EXPECT_EQ(r.GetStagedData().sender_id, "") << time;
    }
    EXPECT_TRUE(rig.callback.messages.empty());
}

// The device refusing the transport file arrives as an exception: a bad request, never a
// success, and nothing activated.
TEST(Receivers, PatchRefusedByTheDevice) {
    receiver_rig rig(1);
    NMOSReceiver& r = rig.receiver();
    rig.refuse_messages();
    const std::string sdp = transport_files().at("one_media");
    test::syslog_capture logs;
    std::string answer;
    EXPECT_EQ(rig.patch(r, with_file("\"master_enable\":true," + kNow, sdp), answer, "refused"), 3);
    EXPECT_EQ(rig.callback.messages, (std::vector<std::string>{manual_message(sdp)}));
    EXPECT_NE(logs.text().find("the device refused the change"), std::string::npos) << logs.text();
    // Nothing of it stays staged.
    EXPECT_EQ(r.GetStagedData().transport_file, "");
    EXPECT_EQ(at(answer, "/activation/activation_time"), "null");
    EXPECT_EQ(r.GetActiveData().transport_params[0].destination_port, "auto");
    rig.check_schemas();
}

// The steps a caller runs to send the message without the node's lock: the message owns
// its texts (the body is gone when it is read), and nothing is activated before the caller
// says so.
TEST(Receivers, PatchAndPutInSteps) {
    receiver_rig rig(1);
    NMOSReceiver& r = rig.receiver();
    const std::string sdp = transport_files().at("one_media");
    rapidjson::PoolDocument response(0x7e73);
    auto& a = response.GetAllocator();
    auto stage = [&](const std::string& body) {
        rapidjson::PoolDocument doc(0x7e74);
        test::nmos::parse(doc, body);
        response.SetObject();
        return r.StagePatch(doc, response, a);
    };
    auto body = [](const std::string& file) { return with_file("\"master_enable\":true," + kNow, file); };

    auto staged = stage(body(sdp));
    EXPECT_FALSE(staged.answered);
    ASSERT_NE(staged.message, nullptr);
    EXPECT_EQ(rapidjson::ConstValueRef(*staged.message).ToString(), manual_message(sdp));
    EXPECT_EQ(rapidjson::ConstValueRef(response).ToString(), "{}");
    EXPECT_EQ(r.GetActiveData().transport_params[0].multicast_ip, "");
    EXPECT_EQ(r.ActivatePatch(response, a), device::NMOS::ConnectionSuccess);
    EXPECT_EQ(at(rapidjson::ConstValueRef(response).ToString(), "/transport_params/0/multicast_ip"),
              "\"239.69.10.21\"");
    EXPECT_EQ(r.GetActiveData().transport_params[0].multicast_ip, "239.69.10.21");

    // Refused by the device after staging: answered 3, nothing activated.
    staged = stage(body(replaced(sdp, "239.69.10.21", "239.69.10.31")));
    ASSERT_FALSE(staged.answered);
    EXPECT_EQ(r.GetStagedData().transport_params[0].multicast_ip, "239.69.10.31");
    EXPECT_EQ(r.RefusePatch(response, a), device::NMOS::ConnectionBadRequest);
    EXPECT_EQ(r.GetActiveData().transport_params[0].multicast_ip, "239.69.10.21");
    EXPECT_EQ(r.GetStagedData().transport_params[0].multicast_ip, "239.69.10.21");

    // Answered at once: nothing to send.
    for (const char* answered : {"{}", "[]", "{\"activation\":{\"mode\":null}}", "{\"activation\":{\"requested_time\":\"1\"}}",
                                 "{\"master_enable\":false}"}) {
        staged = stage(answered);
        EXPECT_TRUE(staged.answered) << answered;
        EXPECT_EQ(staged.message, nullptr) << answered;
    }

    // A target: the message, and the receiver back as it was when the device refuses it.
    const std::string href = "http://192.168.50.11:8080/by-id/3";
    std::shared_ptr<rapidjson::PoolDocument> message;
    EXPECT_EQ(r.StagePut(rig.json(sender_document(kSenderA, href)), message), NMOSReceiver::PutChanged);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(rapidjson::ConstValueRef(*message).ToString(), href_message(href));
    EXPECT_EQ(r.GetManifestHref(), href);
    r.UnstagePut();
    EXPECT_EQ(r.GetManifestHref(), "");
    EXPECT_EQ(r.GetSubscriptionSenderId(), "");
    const std::string staged_before = rig.connection(r, "staged", "before {}");
    EXPECT_EQ(r.StagePut(rig.json("{}"), message), NMOSReceiver::PutChanged);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(rapidjson::ConstValueRef(*message).ToString(), stop_message);
    EXPECT_FALSE(r.GetStagedData().master_enable);
    r.UnstagePut();
    EXPECT_EQ(rig.connection(r, "staged", "{} refused"), staged_before);
}

}  // namespace
