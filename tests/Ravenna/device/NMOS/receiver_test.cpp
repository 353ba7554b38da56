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
            "\"transport\":\"urn:x-nmos:transport:rtp.mcast\",\"device_id\":\"" + rig.model.node.GetDeviceId() +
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
                          "\"type\":\"application/sdp\"},\"transport_params\":[" +
                              leg0 + (interfaces == 2 ? "," + leg1 : std::string()) + "]}");
        EXPECT_EQ(rig.connection(r, "active", "active"), staged);

        EXPECT_EQ(rig.connection(r, "", ""), "[\"constraints/\",\"staged/\",\"active/\"]");
        for (const char* other : {"bogus", "staged/", "Staged", "transportfile"})
            EXPECT_EQ(rig.connection(r, other, other), "<not found>") << other;

        const std::string constraint =
            std::string("{\"interface_ip\":{\"enum\":") +
            (interfaces == 1 ? "[\"192.168.1.10\"]" : "[\"192.168.1.10\",\"192.168.2.10\"]") +
            "},\"destination_port\":{\"enum\":[5000,5002,5004,5006,5008,5010]},\"rtp_enabled\":{},\"source_ip\":{},"
            "\"multicast_ip\":{}}";
        EXPECT_EQ(rig.connection(r, "constraints", "constraints"),
                  "[" + constraint + (interfaces == 2 ? "," + constraint : std::string()) + "]");
        rig.check_schemas();
    }
}

// Target PUTs in order on one receiver: what each returns and what it sends the device.
TEST(Receivers, TargetPut) {
    struct row {
        std::string body;
        bool changed;
        std::vector<std::string> sent;
    };
    const std::string href = "http://192.168.50.11:8080/by-id/3";
    const std::vector<row> rows = {
        {sender_document(kSenderA, href), true, {href_message(href)}},
        {sender_document(kSenderA, href), false, {}},
        // A new sender with the same href changes the receiver and sends nothing.
        {sender_document(kSenderB, href), true, {}},
        {sender_document(kSenderB, "http://192.168.50.12/x.sdp"), true, {href_message("http://192.168.50.12/x.sdp")}},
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
        // {} unsubscribes: the sender and href go; the sink plays nothing of this
        // receiver's (no publication has shown it following), so nothing is sent.
        {"{}", true, {}},
        {"{}", false, {}},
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
        {"resolving", playing, false, json_string(kSenderA), false},
        {"receiving", receiving, true, json_string(kSenderA), true},
        {"receiving again", receiving, false, json_string(kSenderA), true},
        {"another source, still receiving", other, false, "null", true},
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
    // Receiving with no sender staged keeps the PUT's sender: the active document names no
    // sender, and the active legs follow the sink's SDP.
    const std::string active = rig.connection(r, "active", "active after put");
    EXPECT_EQ(at(active, "/sender_id"), "null");
    EXPECT_EQ(at(active, "/transport_params/0"),
              "{\"source_ip\":\"192.168.50.11\",\"multicast_ip\":\"239.69.10.21\",\"destination_port\":5004,"
              "\"interface_ip\":\"192.168.1.10\",\"rtp_enabled\":true}");
    EXPECT_NE(at(active, "/activation/activation_time"), "null");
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
    EXPECT_FALSE(rig.publish(r, 1, p));
    EXPECT_NE(logs.text().find("interfaces"), std::string::npos) << logs.text();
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
    // A state without "code" is reported and counts as not receiving.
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
    ASSERT_EQ(rig.patch(r,
                        "{\"sender_id\":\"" + std::string(kSenderB) +
                            "\",\"master_enable\":true,\"activation\":{\"mode\":\"activate_immediate\"},"
                            "\"transport_file\":{\"type\":\"application/sdp\",\"data\":" +
                            json_string(sdp) + "}}",
                        answer, "patch"),
              0);
    EXPECT_EQ(rig.callback.messages, (std::vector<std::string>{manual_message(sdp)}));
    EXPECT_EQ(at(answer, "/activation/mode"), "\"activate_immediate\"");

    sink_publication p;
    p.source = "manual://Stage Left";
    p.manual_SDP = sdp;
    p.code = 2;
    p.has_sdp = true;
    p.interfaces = {{"239.69.10.21/32", "5004", "192.168.50.11"}};
    EXPECT_FALSE(rig.publish(r, 1, p));
    EXPECT_TRUE(r.IsFollowing());
    EXPECT_EQ(at(rig.document(r, "following"), "/subscription/sender_id"), "null");  // nothing subscribed yet
    std::string active = rig.connection(r, "active", "following");
    EXPECT_EQ(at(active, "/sender_id"), "null");

    p.code = 3;
    const std::string version = r.GetVersion();
    EXPECT_TRUE(rig.publish(r, 1, p));
    EXPECT_NE(r.GetVersion(), version);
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

    // The same manual source with another SDP is not ours.
    p.manual_SDP = transport_files().at("two_media");
    EXPECT_FALSE(rig.publish(r, 1, p));
    EXPECT_FALSE(r.IsFollowing());
    EXPECT_EQ(at(rig.document(r, "other manual"), "/subscription/sender_id"), "null");
    rig.check_schemas();
}

// PATCH bodies against a new receiver on a two-interface node: the answer code, what is
// sent to the device, and what the answer and the receiver then show.
TEST(Receivers, Patch) {
    const auto& files = transport_files();
    const std::string one = files.at("one_media"), two = files.at("two_media"), no_origin = files.at("no_origin");
    auto file = [](const std::string& sdp) {
        return "\"transport_file\":{\"type\":\"application/sdp\",\"data\":" + json_string(sdp) + "}";
    };
    const std::string on = "\"master_enable\":true";
    struct row {
        std::string body;
        int code;
        std::vector<std::string> sent;
        std::vector<std::pair<const char*, std::string>> answer;  // pointer -> compact value
        std::vector<std::pair<const char*, std::string>> active;  // the active document afterwards
    };
    const std::string leg0_two =
        "{\"source_ip\":\"192.168.50.11\",\"multicast_ip\":\"239.69.10.31\",\"destination_port\":5004,"
        "\"interface_ip\":\"192.168.1.10\",\"rtp_enabled\":true}";
    const std::string leg1_two =
        "{\"source_ip\":\"192.168.50.11\",\"multicast_ip\":\"239.70.10.31\",\"destination_port\":5006,"
        "\"interface_ip\":\"192.168.2.10\",\"rtp_enabled\":true}";
    const std::string leg1_one =
        "{\"source_ip\":\"192.168.50.11\",\"multicast_ip\":null,\"destination_port\":5004,"
        "\"interface_ip\":\"192.168.2.10\",\"rtp_enabled\":true}";
    const std::vector<row> rows = {
        {"{}", 0, {}, {{"/activation/activation_time", "null"}}, {}},
        {"[]", 0, {}, {{"/activation/activation_time", "null"}}, {}},
        {"{" + on + ",\"transport_params\":[{\"destination_port\":5006}]}", 0, {},
         {{"/transport_params/0/destination_port", "5006"}, {"/activation/requested_time", "null"},
          {"/activation/activation_time", "<time>"}},
         {{"/transport_params/0/destination_port", "5006"}}},
        {"{" + on + ",\"transport_params\":[{\"destination_port\":\"auto\"},{\"destination_port\":5010}]}", 0, {},
         {{"/transport_params/0/destination_port", "5004"}, {"/transport_params/1/destination_port", "5010"}},
         {{"/transport_params/1/destination_port", "5010"}}},
        // Only the destination port of a leg is taken.
        {"{" + on + ",\"transport_params\":[{\"multicast_ip\":\"239.1.1.1\",\"rtp_enabled\":false}]}", 0, {},
         {{"/transport_params/0/multicast_ip", "null"}, {"/transport_params/0/rtp_enabled", "true"}}, {}},
        // Refused ports: the leg keeps what it had; a second leg after a refused first is not read.
        {"{" + on + ",\"transport_params\":[{\"destination_port\":5001}]}", 3, {},
         {{"/transport_params/0/destination_port", "5004"}, {"/activation/activation_time", "null"}}, {}},
        {"{" + on + ",\"transport_params\":[{\"destination_port\":\"5006\"}]}", 3, {},
         {{"/transport_params/0/destination_port", "5004"}}, {}},
        {"{" + on + ",\"transport_params\":[{\"destination_port\":5006.5}]}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_params\":[{\"destination_port\":null}]}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_params\":[{\"destination_port\":5001},{\"destination_port\":5008}]}", 3, {},
         {{"/transport_params/1/destination_port", "5004"}}, {}},
        {"{" + on + ",\"transport_params\":[{\"destination_port\":5008},{\"destination_port\":5001}]}", 3, {},
         {{"/transport_params/0/destination_port", "5008"}, {"/transport_params/1/destination_port", "5004"}},
         {{"/transport_params/0/destination_port", "5004"}}},
        // This receiver cannot be disabled.
        {"{\"master_enable\":false}", 3, {}, {{"/master_enable", "true"}}, {}},
        {"{\"master_enable\":0," + file(one) + "}", 3, {}, {}, {{"/transport_params/0/multicast_ip", "null"}}},
        {"{\"master_enable\":1}", 0, {}, {}, {}},
        // A missing "master_enable" is bad unless another member is taken.
        {"{\"label\":\"x\"}", 3, {}, {}, {}},
        {"{\"transport_file\":{\"type\":\"text/plain\",\"data\":\"x\"}}", 3, {}, {}, {}},
        {"{\"sender_id\":\"" + std::string(kSenderA) + "\"}", 0, {}, {{"/sender_id", json_string(kSenderA)}}, {}},
        {"{\"transport_params\":[]}", 0, {}, {}, {}},
        {"{\"activation\":null}", 0, {}, {{"/activation/mode", "null"}}, {}},
        {"{" + file(one) + "}", 0, {manual_message(one)}, {{"/transport_file/data", json_string(one)}}, {}},
        // ... but a refused element keeps the body refused, whatever follows.
        {"{\"transport_params\":[{\"destination_port\":5001}],\"sender_id\":\"" + std::string(kSenderA) + "\"}", 3,
         {}, {}, {}},
        {"{" + on + ",\"transport_params\":[{\"destination_port\":5001}]," + file(one) + "}", 3, {}, {}, {}},
        // Members of the wrong type are refused, never read as another type.
        {"5", 3, {}, {}, {}},
        {"\"x\"", 3, {}, {}, {}},
        {"[1]", 3, {}, {}, {}},
        {"null", 3, {}, {}, {}},
        {"{" + on + ",\"transport_params\":{\"destination_port\":5006}}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_params\":null}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_params\":[5006]}", 3, {}, {}, {}},
        {"{" + on + ",\"activation\":\"activate_immediate\"}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_file\":\"" + std::string("v=0") + "\"}", 3, {}, {}, {}},
        {"{" + on + ",\"transport_file\":null}", 0, {}, {{"/transport_file/data", "null"}}, {}},
        // Activation: every accepted body is activated at once.
        {"{" + on + ",\"activation\":{\"mode\":\"activate_scheduled_absolute\",\"requested_time\":\"1700000000:5\"}}",
         0, {},
         {{"/activation/mode", "\"activate_scheduled_absolute\""}, {"/activation/requested_time", "null"},
          {"/activation/activation_time", "<time>"}},
         {{"/activation/mode", "\"activate_scheduled_absolute\""}, {"/activation/requested_time", "null"}}},
        {"{" + on + ",\"activation\":{\"mode\":null,\"requested_time\":null}}", 0, {},
         {{"/activation/mode", "null"}, {"/activation/requested_time", "null"}}, {}},
        // Transport files.
        {"{" + on + "," + file(two) + "}", 0, {manual_message(two)},
         {{"/transport_params", "[" + leg0_two + "," + leg1_two + "]"}, {"/transport_file/data", json_string(two)}},
         {{"/transport_params", "[" + leg0_two + "," + leg1_two + "]"}, {"/transport_file/data", "null"}}},
        {"{" + on + "," + file(one) + "}", 0, {manual_message(one)},
         {{"/transport_params/0/multicast_ip", "\"239.69.10.21\""},
          {"/transport_params/0/source_ip", "\"192.168.50.11\""},
          {"/transport_params/1", leg1_one}},
         {}},
        // No origin: sent with an empty SDP, not kept, and accepted.
        {"{" + on + "," + file(no_origin) + "}", 0, {manual_message("")},
         {{"/transport_file/data", "null"}, {"/transport_params/0/source_ip", "null"}}, {}},
        {"{" + on + ",\"transport_file\":{\"type\":\"application/sdp\"}}", 0, {manual_message("")}, {}, {}},
        {"{" + on + ",\"transport_file\":{\"type\":\"text/plain\",\"data\":\"v=0\"}}", 0, {},
         {{"/transport_file/data", "null"}}, {}},
        {"{" + on + ",\"transport_file\":{\"data\":" + json_string(one) + "}}", 0, {},
         {{"/transport_file/data", "null"}}, {}},
        // A text the SDP reader refuses.
        {"{" + on + ",\"transport_file\":{\"type\":\"application/sdp\",\"data\":\"v=0\\nx\\n\"}}", 3, {}, {}, {}},
    };
    receiver_rig all(2);  // every row's documents, checked in one run
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const row& x = rows[i];
        SCOPED_TRACE(x.body);
        receiver_rig rig(2);
        NMOSReceiver& r = rig.receiver();
        const std::string staged_before = rig.connection(r, "staged", "before");
        const std::string version = r.GetVersion();
        test::syslog_capture logs;
        std::string answer;
        EXPECT_EQ(rig.patch(r, x.body, answer, "answer"), x.code);
        EXPECT_EQ(rig.callback.messages, x.sent);
        // Every success takes the change rule, {} included.
        EXPECT_EQ(r.GetVersion() != version, x.code == 0);
        for (const auto& check : x.answer) {
            const std::string got = at(answer, check.first);
            if (check.second == "<time>")
                EXPECT_TRUE(std::regex_match(got, time_text)) << check.first << " " << answer;
            else
                EXPECT_EQ(got, check.second) << check.first << " " << answer;
        }
        if (x.body == "{}" || x.body == "[]") {
            EXPECT_EQ(answer, staged_before);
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
        const bool sdp_refused = x.body.find("v=0\\nx") != std::string::npos;
        EXPECT_EQ(logs.text().find("Parse error when trying to parse SDP from NMOS") != std::string::npos,
                  sdp_refused)
            << logs.text();
        for (auto& c : rig.is05) {
            c.name = std::to_string(i) + " " + c.name;
            all.is05.push_back(c);
        }
    }
    all.check_schemas();
}

TEST(Receivers, PatchRequestedTimes) {
    receiver_rig rig(1);
    NMOSReceiver& r = rig.receiver();
    std::string answer;
    // A text without one colon: logged, 3 at once with the answer untouched, and nothing
    // after it in the body is taken.
    {
        test::syslog_capture logs;
        EXPECT_EQ(rig.patch(r, "{\"master_enable\":true,\"activation\":{\"requested_time\":\"1700000000\"},"
                               "\"sender_id\":\"" + std::string(kSenderA) + "\"}",
                            answer, "no colon"),
                  3);
        EXPECT_EQ(answer, "{}");
        EXPECT_NE(logs.text().find("Patch contained unparseable data: invalid TAI format\n"), std::string::npos)
            << logs.text();
        EXPECT_EQ(r.GetStagedData().sender_id, "");
    }
    // A piece that is no number escapes as the conversion error (the HTTP layer answers).
    rapidjson::PoolDocument response(0x7e72);
    response.SetObject();
    EXPECT_ANY_THROW(r.Patch(rig.json("{\"master_enable\":true,\"activation\":{\"requested_time\":\"a:b\"}}"),
                             rig.callback, response, response.GetAllocator()));
    // A valid time is staged and cleared by the activation.
    EXPECT_EQ(rig.patch(r, "{\"master_enable\":true,\"activation\":{\"mode\":\"activate_scheduled_relative\","
                           "\"requested_time\":\"0:500000000\"}}",
                        answer, "relative"),
              0);
    EXPECT_EQ(r.GetStagedData().requested_time, device::NMOS::Timestamp());
    EXPECT_EQ(r.GetActiveData().mode, "activate_scheduled_relative");
    rig.check_schemas();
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
    EXPECT_EQ(rig.patch(r,
                        "{\"master_enable\":true,\"transport_params\":[{\"destination_port\":5008}],"
                        "\"transport_file\":{\"type\":\"application/sdp\",\"data\":" +
                            json_string(sdp) + "}}",
                        answer, "refused"),
              3);
    EXPECT_EQ(rig.callback.messages, (std::vector<std::string>{manual_message(sdp)}));
    EXPECT_NE(logs.text().find("Parse error when trying to parse SDP from NMOS"), std::string::npos);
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
    auto body = [](const std::string& file) {
        return "{\"master_enable\":true,\"transport_file\":{\"type\":\"application/sdp\",\"data\":" +
               json_string(file) + "}}";
    };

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
    staged = stage(body(transport_files().at("two_media")));
    ASSERT_FALSE(staged.answered);
    EXPECT_EQ(r.GetStagedData().transport_params[0].multicast_ip, "239.69.10.31");
    EXPECT_EQ(r.RefusePatch(response, a), device::NMOS::ConnectionBadRequest);
    EXPECT_EQ(r.GetActiveData().transport_params[0].multicast_ip, "239.69.10.21");

    // Answered at once: nothing to send.
    for (const char* answered : {"{}", "[]", "{\"master_enable\":false}", "{\"activation\":{\"requested_time\":\"1\"}}"}) {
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
    EXPECT_EQ(r.StagePut(rig.json("{}"), message), NMOSReceiver::PutUnchanged);
    EXPECT_EQ(message, nullptr);
}

}  // namespace
