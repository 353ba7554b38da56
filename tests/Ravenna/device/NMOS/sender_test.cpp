// Senders: identity from the device state, tracking of the source's publications, the
// IS-05 documents and the PATCH with its configuration message, recorded by a fake
// callback. Every document the tables reach is checked against the AMWA schemas.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "Ravenna/device/NMOS/NMOSSenders.h"
#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "Ravenna/device/NMOS/support/fixtures.h"
#include "Ravenna/device/NMOS/support/recording_callback.h"
#include "Ravenna/device/NMOS/support/schema_validator.h"
#include "common/log_capture.h"

namespace {

using namespace device::NMOS;
using test::nmos::device_state;
using test::nmos::document_of;
using test::nmos::node_model;
using test::nmos::schema_case;

// Tests senders on a node model, with a callback that records configuration messages in place of a
// device. sender_node feeds one device state to the model and the senders; publish() plays a
// publication of the source and patch() sends a request body. A sender has a staged and an active
// side: publications move the active side, a PATCH changes the staged one, and an activation turns
// the whole staged set into one configuration message. Documents gathered on the way are validated
// together at the end of a test.
const std::string kPath = "$.sessions.sources[?(@.id==1)][0]";

std::string text_of(const rapidjson::PoolValue& v) { return rapidjson::ConstValueRef(v).ToString(); }

// A node fed with a device state, its senders, and a recording callback.
struct sender_node {
    // Declared ahead of the senders, whose initializer uses model.node: members are built in the
    // order of their declaration.
    node_model model;
    NMOSSenders senders{model.node};
    // Takes the place of the device in a PATCH. It records each configuration message, and a test
    // may set on_configure to react to one, for example by publishing or by throwing.
    test::nmos::recording_callback callback;
    // Owns the parsed texts for the life of this object, since json() returns references into
    // them. They are held by pointer, so that growth of the vector moves the pointers and leaves
    // the documents where they are.
    std::vector<std::unique_ptr<rapidjson::PoolDocument>> docs;

    // The interface count of the argument replaces the one in the given state, so that model and
    // state agree. Model and senders then read the same parsed value.
    explicit sender_node(unsigned interfaces, const device_state& state = device_state()) : model(interfaces) {
        device_state s = state;
        s.interfaces = interfaces;
        const auto& value = json(s.json());
        model.apply(value);
        senders.Update(value);
    }
    const rapidjson::PoolValue& json(const std::string& text) {
        docs.push_back(std::make_unique<rapidjson::PoolDocument>(0x7e60));
        return test::nmos::parse(*docs.back(), text);
    }
    // Throws for an unknown id, so that a wrong id ends the test with a message naming it and not
    // with a null dereference.
    NMOSSender& sender(const std::string& id = "1") {
        auto* r = senders.GetResource(id);
        if (!r) throw std::runtime_error("no sender " + id);
        return static_cast<NMOSSender&>(*r);
    }
    // A single-source publication, as the bridge hands it to the sender.
    bool publish(const std::string& source, const std::string& id = "1") {
        // Uses CreateResource, so a publication may be the first thing heard of a session. For a
        // known id it gives back the sender already there; tests rely on that when they keep a
        // reference to a sender across several publications.
        return senders.CreateResource(id)->Update(json(source));
    }
    // Fetches one IS-05 sub-resource as compact JSON text and checks the result code against the
    // expected one. The text is returned in either case; for a name that is not found it is the
    // "{}" prepared here.
    std::string connection(const std::string& sub, ConnectionResponse expected = ConnectionSuccess,
                           const std::string& id = "1") {
        rapidjson::PoolDocument doc(0x7e61);
        doc.SetObject();
        EXPECT_EQ(sender(id).GetConnection(doc, doc.GetAllocator(), sub), expected) << sub;
        return text_of(doc);
    }
    struct patch_outcome {
        ConnectionResponse result;
        std::string answer;
        // The messages recorded during this one PATCH, without those of earlier calls.
        std::vector<std::string> sent;
    };
    // Notes how many messages the callback holds before the call and returns those beyond that
    // number as sent. An exception from the callback passes through to the test, and no outcome is
    // returned then.
    patch_outcome patch(const std::string& body, const std::string& id = "1") {
        const auto& value = json(body);
        rapidjson::PoolDocument answer(0x7e62);
        answer.SetObject();
        const std::size_t before = callback.messages.size();
        const ConnectionResponse result = sender(id).Patch(value, callback, answer, answer.GetAllocator());
        return {result, text_of(answer),
                std::vector<std::string>(callback.messages.begin() + long(before), callback.messages.end())};
    }
};

// "value" of a recorded message, after checking its path.
std::string sent_value(const std::string& message) {
    rapidjson::PoolDocument doc(0x7e63);
    test::nmos::parse(doc, message);
    // kPath names session 1, so this helper serves the messages of that sender alone.
    EXPECT_EQ(text_of(doc["path"]), "\"" + kPath + "\"") << message;
    return text_of(doc["value"]);
}

// Returns the member as JSON text, so a string keeps its quotes: "null" is a null, "\"null\""
// would be a string. As the result is JSON again, calls can be nested to reach an inner member, as
// in member(member(answer, "activation"), "mode").
std::string member(const std::string& document, const char* name) {
    rapidjson::PoolDocument doc(0x7e64);
    test::nmos::parse(doc, document);
    return text_of(rapidjson::ConstValueRef(doc)[name]);
}

// "transport_params" entry in document order.
std::string leg(const std::string& dst_port, const std::string& src_port, const std::string& src_ip,
                const std::string& dst_ip, bool rtp) {
    // The arguments are inserted as JSON text. A port may thus be 5004 or "\"auto\"", and an
    // address has to bring its own quotes.
    return "{\"destination_port\":" + dst_port + ",\"source_port\":" + src_port + ",\"source_ip\":" + src_ip +
           ",\"destination_ip\":" + dst_ip + ",\"rtp_enabled\":" + (rtp ? "true" : "false") + "}";
}
// The leg of a sender whose source has not published an address yet.
const std::string kAutoLeg = leg("\"auto\"", "\"auto\"", "\"auto\"", "\"auto\"", false);

// Validates two groups of documents, each against its own schema folder. Both folders are
// required, even when one group is empty. Verdicts are looked up by case name, so the names within
// a group should differ.
void expect_valid(const std::vector<schema_case>& is04, const std::vector<schema_case>& is05) {
    TOVREN_REQUIRE_NMOS_SCHEMAS(test::nmos::schema_folder());
    TOVREN_REQUIRE_NMOS_SCHEMAS(test::nmos::is05_schema_folder());
    for (const auto& pair : {std::make_pair(&is04, test::nmos::schema_folder()),
                             std::make_pair(&is05, test::nmos::is05_schema_folder())}) {
        if (pair.first->empty()) continue;
        const auto run = test::nmos::validate(*pair.first, pair.second);
        // When the check did not run there is nothing to look up, so the helper ends here and
        // shows the checker's error.
        ASSERT_TRUE(run.ran) << run.error;
        for (const auto& c : *pair.first) EXPECT_EQ(run.verdicts.at(c.name), "ok") << c.name << "\n" << c.document;
    }
}

// ---------------------------------------------------------------------------------------
// Identity and the IS-04 document

TEST(SenderIdentity, OnePerSourceWithDerivedIds) {
    device_state s;
    s.sources = {{1, "One", "L24", "[0,1]"}, {2, "Two", "L16", "[2,3]"}};
    sender_node n(2, s);
    ASSERT_EQ(n.senders.size(), 2u);
    const std::string node_id = n.model.node.GetNodeId();
    for (const std::string id : {"1", "2"}) {
        NMOSSender& sender = n.sender(id);
        // Computed again from the node id and the text "Sender 1" or "Sender 2". The id thus
        // depends on these two parts alone, and the same node and session lead to the same id
        // again.
        EXPECT_EQ(sender.GetNMOSId(), NMOSBaseResource::CreateNMOSId(node_id + "Sender " + id));
        // The flow it names is the flow the node serves for the same session.
        EXPECT_EQ(sender.GetFlowId(), n.model.flows.GetResource(id)->GetNMOSId());
        EXPECT_EQ(sender.GetDescription(), "Velmora Ravenna Audio Sender");
        EXPECT_EQ(sender.GetLabel(), id == "1" ? "One" : "Two");
        const std::string doc = document_of(sender);
        // Compares an ordered list, so this pins the order of the members as well as their names.
        EXPECT_EQ(test::nmos::member_names(doc),
                  (std::vector<std::string>{"description", "id", "version", "label", "tags", "flow_id", "transport",
                                            "device_id", "manifest_href", "interface_bindings", "subscription"}));
        EXPECT_EQ(member(doc, "transport"), "\"urn:x-nmos:transport:rtp.mcast\"");
        EXPECT_EQ(member(doc, "device_id"), "\"" + n.model.device().GetNMOSId() + "\"");
        EXPECT_EQ(member(doc, "manifest_href"), "\"http://192.168.1.10:8080/by-id/" + id + "\"");
        EXPECT_EQ(member(doc, "interface_bindings"), "[\"eth0\",\"eth1\"]");
        // "active" follows the active master enable (the fixture's sources are enabled).
        EXPECT_EQ(member(doc, "subscription"), "{\"receiver_id\":null,\"active\":true}");
    }
    // The same state again changes nothing.
    device_state again = s;
    // sender_node set the interface count on its own copy of the state. Without the same count
    // here this would not be the state already applied.
    again.interfaces = 2;
    // Update returns what it changed, so an empty result means that no sender was touched.
    EXPECT_TRUE(n.senders.Update(n.json(again.json())).empty());
}

// None of these shapes has an array at sessions.sources: a level is missing, is an object or an
// array where the other is wanted, or the state itself is an array. Each has to be passed over
// without an exception and without a sender.
TEST(SenderIdentity, StatesWithoutSourcesCreateNothing) {
    for (const std::string state : {"{}", "{\"sessions\":{}}", "{\"sessions\":{\"sinks\":[]}}",
                                    "{\"sessions\":{\"sources\":{}}}", "{\"sessions\":[]}", "[]"}) {
        node_model model(1);
        NMOSSenders senders(model.node);
        rapidjson::PoolDocument doc(0x7e65);
        EXPECT_TRUE(senders.Update(test::nmos::parse(doc, state)).empty()) << state;
        EXPECT_EQ(senders.size(), 0u) << state;
    }
}

// The internal id is the compact JSON text of the source's id, whatever its size.
TEST(SenderIdentity, LargeIdsKeepTheirText) {
    sender_node n(1);
    rapidjson::PoolDocument doc(0x7e66);
    n.senders.Update(test::nmos::parse(
        doc, "{\"sessions\":{\"sources\":[{\"id\":4294967295,\"name\":\"Big\",\"enabled\":true,\"streams\":[{}]}]}}"));
    // 4294967295 is the largest 32-bit unsigned number. Read as a signed one it would turn into
    // -1, and both the manifest address and the derived id would change with it.
    NMOSSender& big = n.sender("4294967295");
    EXPECT_EQ(big.GetManifestHref(), "http://192.168.1.10:8080/by-id/4294967295");
    EXPECT_EQ(big.GetNMOSId(), NMOSBaseResource::CreateNMOSId(n.model.node.GetNodeId() + "Sender 4294967295"));
}

// ---------------------------------------------------------------------------------------
// Source tracking

TEST(SenderTracking, PublicationTable) {
    sender_node n(2);
    // Start from a fresh sender of session 5, so every step is seen from the defaults.
    NMOSSender& s = static_cast<NMOSSender&>(*n.senders.CreateResource("5"));
    const Timestamp created = s.GetActiveData().activation_time;
    // A new sender already carries an activation time. The first row of the table, which changes
    // nothing, has to leave it as it is.
    EXPECT_NE(created, Timestamp());

    // The rows run in order on one sender, and each publication is applied to what the rows before
    // it left. Expected values are often carried over from an earlier row, so a row cannot be
    // moved or taken out without checking those after it.
    struct row {
        std::string what;
        std::string source;
        // What Update returns. The same flag decides whether the version is renewed and whether
        // the registered mark is cleared.
        bool changed;
        bool new_activation_time;
        // A publication without a name keeps the last one, as the row "port only" shows.
        std::string label;
        // Read from "enabled": true and the number 1 give true, while the text "yes" gives false.
        bool master;
        std::string leg0;  // destination ip/destination port/source port/source ip/rtp
        // Stays as it was when address_sec is missing, empty or not a text, so a secondary leg
        // once set is still there after the source has dropped it.
        std::string leg1;
    } rows[] = {
        {"empty addresses keep the defaults", R"({"id":5,"enabled":false,"streams":[{"address":"","address_sec":""}]})",
         false, false, "", false, "auto/auto/auto/auto/0", "auto/auto/auto/auto/0"},
        {"first address with port", R"({"id":5,"name":"Five","enabled":true,"streams":[{"address":"239.1.1.5:5006"}]})",
         true, true, "Five", true, "239.1.1.5/5006/5006/192.168.1.10/1", "auto/auto/auto/auto/0"},
        {"same again", R"({"id":5,"name":"Five","enabled":true,"streams":[{"address":"239.1.1.5:5006"}]})", false,
         false, "Five", true, "239.1.1.5/5006/5006/192.168.1.10/1", "auto/auto/auto/auto/0"},
        {"rename only", R"({"id":5,"name":"Fünf","enabled":true,"streams":[{"address":"239.1.1.5:5006"}]})", true,
         false, "Fünf", true, "239.1.1.5/5006/5006/192.168.1.10/1", "auto/auto/auto/auto/0"},
        {"port only", R"({"id":5,"enabled":true,"streams":[{"address":"239.1.1.5:5008"}]})", true, false, "Fünf",
         true, "239.1.1.5/5008/5008/192.168.1.10/1", "auto/auto/auto/auto/0"},
        {"no port gives 5004", R"({"enabled":true,"streams":[{"address":"239.1.1.6"}]})", true, true, "Fünf", true,
         "239.1.1.6/5004/5004/192.168.1.10/1", "auto/auto/auto/auto/0"},
        {"switched off", R"({"enabled":false,"streams":[{"address":"239.1.1.6"}]})", true, false, "Fünf", false,
         "239.1.1.6/5004/5004/192.168.1.10/1", "auto/auto/auto/auto/0"},
        {"number 1 is true", R"({"enabled":1})", true, false, "Fünf", true, "239.1.1.6/5004/5004/192.168.1.10/1",
         "auto/auto/auto/auto/0"},
        {"text is false", R"({"enabled":"yes"})", true, false, "Fünf", false, "239.1.1.6/5004/5004/192.168.1.10/1",
         "auto/auto/auto/auto/0"},
        {"secondary leg", R"({"streams":[{"address":"239.1.1.6","address_sec":"239.2.1.6:5010"}]})", true, true,
         "Fünf", false, "239.1.1.6/5004/5004/192.168.1.10/1", "239.2.1.6/5010/5010/192.168.2.10/1"},
        {"secondary gone keeps leg 1", R"({"streams":[{"address":"239.1.1.6"}]})", false, false, "Fünf", false,
         "239.1.1.6/5004/5004/192.168.1.10/1", "239.2.1.6/5010/5010/192.168.2.10/1"},
        {"three pieces give 5004", R"({"streams":[{"address":"239.1.1.7:5006:x"}]})", true, true, "Fünf", false,
         "239.1.1.7/5004/5004/192.168.1.10/1", "239.2.1.6/5010/5010/192.168.2.10/1"},
        {"empty, non-text addresses keep the legs", R"({"streams":[{"address":"","address_sec":5}]})", false, false,
         "Fünf", false, "239.1.1.7/5004/5004/192.168.1.10/1", "239.2.1.6/5010/5010/192.168.2.10/1"},
        {"no streams keeps the legs", R"({"name":"Fünf"})", false, false, "Fünf", false,
         "239.1.1.7/5004/5004/192.168.1.10/1", "239.2.1.6/5010/5010/192.168.2.10/1"},
        {"streams of another shape keep the legs", R"({"streams":{"address":"239.9.9.9"}})", false, false, "Fünf",
         false, "239.1.1.7/5004/5004/192.168.1.10/1", "239.2.1.6/5010/5010/192.168.2.10/1"},
        {"first stream not an object", R"({"streams":["239.9.9.9"]})", false, false, "Fünf", false,
         "239.1.1.7/5004/5004/192.168.1.10/1", "239.2.1.6/5010/5010/192.168.2.10/1"},
        {"empty streams", R"({"streams":[]})", false, false, "Fünf", false, "239.1.1.7/5004/5004/192.168.1.10/1",
         "239.2.1.6/5010/5010/192.168.2.10/1"},
        {"null source", "null", false, false, "Fünf", false, "239.1.1.7/5004/5004/192.168.1.10/1",
         "239.2.1.6/5010/5010/192.168.2.10/1"},
    };
    auto leg_text = [](const NMOSSenderTransportParams& p) {
        return p.destination_ip + "/" + p.destination_port + "/" + p.source_port + "/" + p.source_ip + "/" +
               (p.rtp_enabled ? "1" : "0");
    };
    std::vector<schema_case> is04, is05;
    for (const auto& r : rows) {
        const Timestamp before = s.GetActiveData().activation_time;
        const std::string version = s.GetVersion();
        // Set again for every row, so that the check below can tell a change, which clears the
        // mark, from a publication without one, which leaves it alone.
        s.SetRegistered(true);
        EXPECT_EQ(n.publish(r.source, "5"), r.changed) << r.what;
        EXPECT_EQ(s.GetActiveData().activation_time != before, r.new_activation_time) << r.what;
        EXPECT_EQ(s.GetVersion() != version, r.changed) << r.what;
        EXPECT_EQ(s.GetRegistered(), !r.changed) << r.what;
        EXPECT_EQ(s.GetLabel(), r.label) << r.what;
        EXPECT_EQ(s.GetActiveData().master_enable, r.master) << r.what;
        EXPECT_EQ(leg_text(s.GetActiveData().transport_params[0]), r.leg0) << r.what;
        EXPECT_EQ(leg_text(s.GetActiveData().transport_params[1]), r.leg1) << r.what;
        is04.push_back({r.what, "sender.json", document_of(s)});
        is05.push_back({r.what, "v1.0-sender-response-schema.json", n.connection("active", ConnectionSuccess, "5")});
    }
    // With nothing staged, staged follows what the source does: an activation of it as it
    // stands changes nothing.
    const std::string staged = n.connection("staged", ConnectionSuccess, "5");
    const std::string active = n.connection("active", ConnectionSuccess, "5");
    // The comparison covers the legs and the master enable but not the activation member, which
    // differs: active carries the time of its activation and staged has nulls.
    EXPECT_EQ(member(staged, "transport_params"), member(active, "transport_params"));
    EXPECT_EQ(member(staged, "master_enable"), member(active, "master_enable"));
    expect_valid(is04, is05);
}

// A secondary address on a node with one interface: the leg takes the destination, but there
// is no interface address to send from (asking for one would throw out of the intake).
TEST(SenderTracking, SecondaryLegBeyondTheInterfaces) {
    sender_node n(1);
    EXPECT_TRUE(n.publish(R"({"id":1,"streams":[{"address":"239.1.1.1","address_sec":"239.2.1.1:5006"}]})"));
    const auto& secondary = n.sender().GetActiveData().transport_params[1];
    EXPECT_EQ(secondary.destination_ip, "239.2.1.1");
    EXPECT_EQ(secondary.destination_port, "5006");
    EXPECT_EQ(secondary.source_ip, "auto");
    EXPECT_TRUE(secondary.rtp_enabled);
    // The document shows one leg per interface, two at most. With a single interface the secondary
    // leg exists in the data above but is left out here.
    EXPECT_EQ(member(n.connection("active"), "transport_params"),
              "[" + leg("5004", "5004", "\"192.168.1.10\"", "\"239.1.1.1\"", true) + "]");
}

TEST(SenderTracking, MissingStreamsIsLogged) {
    sender_node n(1);
    // Made before the publication, so that it sees what the publication logs.
    test::syslog_capture log;
    // Returns false because the name is the one the sender already has and missing streams leave
    // the legs alone. The log entry is the one trace of them.
    EXPECT_FALSE(n.publish(R"({"id":1,"name":"Source one"})"));
    EXPECT_NE(log.text().find("rapidJson: member streams not found; please fix it!"), std::string::npos)
        << log.text();
}

// ---------------------------------------------------------------------------------------
// IS-05 documents

TEST(SenderDocuments, NewSenderStagedActiveAndConstraints) {
    sender_node n(1);
    // Session 9 is in no device state. The sender is made by its id alone and shows the defaults.
    NMOSSender& s = static_cast<NMOSSender&>(*n.senders.CreateResource("9"));
    const std::string nulls = "{\"activation_time\":null,\"mode\":null,\"requested_time\":null}";
    // Compared as whole text, which also pins the order of the members. Staged has three nulls in
    // its activation, while active below carries the time from the creation of the sender.
    EXPECT_EQ(n.connection("staged", ConnectionSuccess, "9"),
              "{\"activation\":" + nulls +
                  ",\"master_enable\":false,\"receiver_id\":null,\"transport_params\":[" + kAutoLeg + "]}");
    EXPECT_EQ(n.connection("active", ConnectionSuccess, "9"),
              "{\"activation\":{\"activation_time\":\"" + to_string(s.GetActiveData().activation_time) +
                  "\",\"mode\":null,\"requested_time\":null},\"master_enable\":false,\"receiver_id\":null,"
                  "\"transport_params\":[" +
                  kAutoLeg + "]}");
    // The ports a PATCH may name beside "auto". Odd ones such as 5001 are refused because they are
    // not in this list.
    const std::string ports = "{\"enum\":[5000,5002,5004,5006,5008,5010]}";
    // Addresses without leading zeros, none a sender may not send to (the node's own too),
    // and no "auto": a sender does not offer to choose its destination itself.
    const std::string address_pattern =
        "^(?!0\\\\.0\\\\.0\\\\.0$)(?!127\\\\.)(?!169\\\\.254\\\\.)(?!224\\\\.0\\\\.0\\\\.)(?!2(4[0-9]|5[0-5])\\\\.)"
        "(?!192\\\\.168\\\\.1\\\\.10$)(?!192\\\\.168\\\\.1\\\\.0$)(?!192\\\\.168\\\\.1\\\\.255$)((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\\\.){3}(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])$";
    EXPECT_EQ(n.connection("constraints", ConnectionSuccess, "9"),
              "[{\"destination_ip\":{\"pattern\":\"" + address_pattern + "\"},\"destination_port\":" + ports +
                  ",\"rtp_enabled\":{\"enum\":[true,false]},\"source_ip\":{\"enum\":[\"192.168.1.10\"]},\"source_port\":" +
                  ports + "}]");
}

TEST(SenderDocuments, SubResourceTable) {
    sender_node n(1);
    const std::string href = n.sender().GetManifestHref();
    // The list for the empty name shows the sub-resources with a slash at the end, but the lookup
    // takes them without it: "staged" is found, "staged/" is not. Upper and lower case count as
    // well, so "Staged" is not found either.
    struct row {
        std::string sub;
        ConnectionResponse result;
        std::string value;  // empty: only the result is checked
    } rows[] = {
        {"", ConnectionSuccess, "[\"constraints/\",\"staged/\",\"active/\",\"transportfile/\"]"},
        {"transportfile", ConnectionRedirect, "{\"location\":\"" + href + "\"}"},
        {"constraints", ConnectionSuccess, ""},
        {"staged", ConnectionSuccess, ""},
        {"active", ConnectionSuccess, ""},
        {"staged/", ConnectionNotFound, "{}"},
        {"transport", ConnectionNotFound, "{}"},
        {"Staged", ConnectionNotFound, "{}"},
    };
    for (const auto& r : rows) {
        // connection() compares the result code itself. The text is compared only where a row
        // gives one.
        const std::string value = n.connection(r.sub, r.result);
        if (!r.value.empty()) {
            EXPECT_EQ(value, r.value) << r.sub;
        }
    }
    EXPECT_EQ(href, "http://192.168.1.10:8080/by-id/1");
}

// Legs 0 and 1 at most in the parameter documents; one constraint entry and one binding per
// interface.
TEST(SenderDocuments, InterfaceCounts) {
    for (unsigned interfaces : {1u, 2u, 3u}) {
        // The fixture is made for two interfaces at most. The endpoint list of the host is then
        // set by hand: two entries, a third one added for the last round, and resize cuts the list
        // to one for the first.
        sender_node n(std::min(interfaces, 2u));
        n.model.host.endpoints = test::nmos::endpoints(2);
        if (interfaces == 3) n.model.host.endpoints.push_back({"192.168.3.10", 8080, "00-00-5e-00-53-0e", "eth2", "local"});
        n.model.host.endpoints.resize(interfaces);
        NMOSSender& s = static_cast<NMOSSender&>(*n.senders.CreateResource("7"));
        rapidjson::PoolDocument doc(0x7e67);
        s.GetStaged(doc, doc.GetAllocator());
        EXPECT_EQ(doc["transport_params"].Size(), std::min(interfaces, 2u)) << interfaces;
        s.GetConstraints(doc, doc.GetAllocator());
        ASSERT_EQ(doc.Size(), interfaces);
        // An entry offers the addresses of all interfaces as its source and not only the one at
        // its own index.
        for (unsigned i = 0; i < interfaces; ++i) EXPECT_EQ(doc[i]["source_ip"]["enum"].Size(), interfaces);
        const std::string bindings = member(document_of(s), "interface_bindings");
        EXPECT_EQ(bindings, interfaces == 1   ? "[\"eth0\"]"
                            : interfaces == 2 ? "[\"eth0\",\"eth1\"]"
                                              : "[\"eth0\",\"eth1\",\"eth2\"]");
        std::vector<schema_case> is05 = {
            {"constraints " + std::to_string(interfaces), "v1.0-constraints-schema.json", n.connection("constraints", ConnectionSuccess, "7")},
            {"staged " + std::to_string(interfaces), "v1.0-sender-response-schema.json", n.connection("staged", ConnectionSuccess, "7")},
        };
        expect_valid({{"sender " + std::to_string(interfaces), "sender.json", document_of(s)}}, is05);
    }
}

// Writes the same text once as a port and once as a string. Both give null for an empty text and
// keep "auto". The port form is otherwise a 32-bit number: "+5" becomes 5, 2147483647 is the
// largest that fits, and 2147483648 becomes 0, as do texts that are not a plain integer such as
// "abc", "1;x" or " 5" with its space.
TEST(SenderDocuments, MemberWriters) {
    struct row {
        std::string text;
        std::string as_port;
        std::string as_string;
    } rows[] = {
        {"auto", "\"auto\"", "\"auto\""},   {"", "null", "null"},
        {"5004", "5004", "\"5004\""},       {"+5", "5", "\"+5\""},
        {"-7", "-7", "\"-7\""},             {"abc", "0", "\"abc\""},
        {"1;x", "0", "\"1;x\""},            {"2147483647", "2147483647", "\"2147483647\""},
        {"2147483648", "0", "\"2147483648\""}, {"-2147483648", "-2147483648", "\"-2147483648\""},
        {"-2147483649", "0", "\"-2147483649\""}, {"+", "0", "\"+\""},
        {" 5", "0", "\" 5\""},
    };
    for (const auto& r : rows) {
        rapidjson::PoolDocument doc(0x7e68);
        rapidjson::PoolValue v(rapidjson::kObjectType);
        Utils::SetIntValueIf(v, r.text, doc.GetAllocator());
        EXPECT_EQ(text_of(v), r.as_port) << r.text;
        // Writes into the value that already holds the port form, so the second call has to
        // replace what the first one left.
        Utils::SetStringValueIf(v, r.text, doc.GetAllocator());
        EXPECT_EQ(text_of(v), r.as_string) << r.text;
    }
}

// ---------------------------------------------------------------------------------------
// PATCH

// The sender of session 1 follows a running source at 239.1.1.1:5004 (the fixture state).
struct SenderPatch : ::testing::Test {
    // A node with one interface. Its constraints have one entry, so a body may carry one leg.
    sender_node n{1};
    // Filled through keep() and validated in TearDown, so a test needs one run of the checker for
    // all the answers it collected.
    std::vector<schema_case> is05;

    // The tests of this fixture build on a sending source at 239.1.1.1. A failure here keeps the
    // test body from running on other ground.
    void SetUp() override {
        ASSERT_TRUE(n.sender().GetActiveData().master_enable);
        ASSERT_EQ(n.sender().GetActiveData().transport_params[0].destination_ip, "239.1.1.1");
    }
    void keep(const std::string& name, const std::string& document) {
        is05.push_back({name, "v1.0-sender-response-schema.json", document});
    }
    void TearDown() override { expect_valid({}, is05); }
};

// Each body PATCHed alone: without an activation it is only staged (nothing reaches the
// device, active stays, the answer's activation is all null); a following
// activate_immediate then sends the whole staged set. A body that activates itself sends
// at once.
TEST_F(SenderPatch, BodyTable) {
    struct row {
        std::string what;
        std::string body;
        ConnectionResponse result;
        std::string sent;  // the activation's message "value"; empty: nothing sent
        // Staged master enable after the PATCH. Staged starts as a copy of the sending active
        // side, so it is true unless an accepted body switches it off.
        bool master;
        std::string receiver;  // staged receiver id afterwards ("" = none)
        std::string leg0;      // staged destination ip/port
        std::string leg1;
    };
    // Staged starts as active: the source sends to 239.1.1.1:5004. An activation applies the
    // whole staged set.
    const std::string active_leg = "239.1.1.1/5004";
    const std::string same = R"({"enabled":true,"streams":[{"address":"239.1.1.1","address_user_defined":true}]})";
    const row rows[] = {
        {"empty object", "{}", ConnectionSuccess, same, true, "", active_leg, "auto/auto"},
        {"empty array", "[]", ConnectionBadRequest, "", true, "", active_leg, "auto/auto"},
        {"master only", R"({"master_enable":true})", ConnectionSuccess, same, true, "", active_leg, "auto/auto"},
        {"master off", R"({"master_enable":false})", ConnectionSuccess,
         R"({"enabled":false,"streams":[{"address":"239.1.1.1","address_user_defined":true}]})", false, "",
         active_leg, "auto/auto"},
        {"master of another type", R"({"master_enable":"true"})", ConnectionBadRequest, "", true, "", active_leg,
         "auto/auto"},
        {"nothing known", R"({"foo":1,"master_enable":null})", ConnectionBadRequest, "", true, "", active_leg,
         "auto/auto"},
        {"destination without master", R"({"transport_params":[{"destination_ip":"239.69.1.2","destination_port":5008}]})",
         ConnectionSuccess, R"({"enabled":true,"streams":[{"address":"239.69.1.2:5008","address_user_defined":true}]})",
         true, "", "239.69.1.2/5008", "auto/auto"},
        {"port only uses the active address", R"({"transport_params":[{"destination_port":5008}]})", ConnectionSuccess,
         R"({"enabled":true,"streams":[{"address":"239.1.1.1:5008","address_user_defined":true}]})", true, "",
         "239.1.1.1/5008", "auto/auto"},
        {"more legs than the constraints", R"({"transport_params":[{},{"destination_ip":"239.2.2.2"}]})",
         ConnectionBadRequest, "", true, "", active_leg, "auto/auto"},
        {"immediate", R"({"master_enable":true,"activation":{"mode":"activate_immediate","requested_time":null}})",
         ConnectionSuccess, same, true, "", active_leg, "auto/auto"},
        {"null mode cancels, activates nothing", R"({"activation":{"mode":null,"requested_time":null}})",
         ConnectionSuccess, same, true, "", active_leg, "auto/auto"},
        {"null activation", R"({"activation":null})", ConnectionBadRequest, "", true, "", active_leg, "auto/auto"},
        {"null transport params", R"({"transport_params":null})", ConnectionBadRequest, "", true, "", active_leg,
         "auto/auto"},
        // Not the device's: the id becomes active with the activation, which applies the rest again.
        {"receiver id", R"({"receiver_id":"6f1c2a4e-5d3b-4c8a-9e7f-0a1b2c3d4e5f"})", ConnectionSuccess, same, true,
         "6f1c2a4e-5d3b-4c8a-9e7f-0a1b2c3d4e5f", active_leg, "auto/auto"},
        {"auto port, address auto", R"({"transport_params":[{"destination_ip":"auto","destination_port":"auto","source_ip":"192.168.1.10","source_port":5004}]})",
         ConnectionSuccess, R"({"enabled":true,"streams":[{"address":"239.1.1.1","address_user_defined":true}]})", true,
         "", "auto/auto", "auto/auto"},
    };
    const std::string all_null = "{\"activation_time\":null,\"mode\":null,\"requested_time\":null}";
    for (const auto& r : rows) {
        // A new node for each row, so that nothing staged by one row reaches the next.
        sender_node fresh(1);
        const std::string active_before = fresh.connection("active");
        // Tells the rows that activate themselves from those that only stage. The latter first
        // have to show that nothing was sent and then get an activation of their own.
        const bool immediate = r.body.find("activate_immediate") != std::string::npos;
        auto out = fresh.patch(r.body);
        EXPECT_EQ(out.result, r.result) << r.what;
        const auto& staged = fresh.sender().GetStagedData();
        EXPECT_EQ(staged.master_enable, r.master) << r.what;
        EXPECT_EQ(staged.receiver_id, r.receiver) << r.what;
        EXPECT_EQ(staged.transport_params[0].destination_ip + "/" + staged.transport_params[0].destination_port, r.leg0)
            << r.what;
        EXPECT_EQ(staged.transport_params[1].destination_ip + "/" + staged.transport_params[1].destination_port, r.leg1)
            << r.what;
        keep(r.what + " answer", out.answer);
        const std::string activation = member(out.answer, "activation");
        if (!immediate) {
            EXPECT_TRUE(out.sent.empty()) << r.what << ": staged only";
            EXPECT_EQ(activation, all_null) << r.what;
            EXPECT_EQ(fresh.connection("active"), active_before) << r.what << ": active unchanged";
            // Nothing was staged by a refused body, so such a row is finished here.
            if (r.result != ConnectionSuccess) continue;
            // Then activated: what was staged goes to the device.
            out = fresh.patch(R"({"activation":{"mode":"activate_immediate"}})");
            EXPECT_EQ(out.result, ConnectionSuccess) << r.what;
        }
        if (r.sent.empty()) {
            EXPECT_TRUE(out.sent.empty()) << r.what;
        } else {
            // One message per activation, however many members were staged.
            ASSERT_EQ(out.sent.size(), 1u) << r.what;
            EXPECT_EQ(sent_value(out.sent[0]), r.sent) << r.what;
        }
        // By now out belongs to the PATCH that activated, which is either the one from the row or
        // the one sent after it.
        EXPECT_EQ(member(member(out.answer, "activation"), "mode"), "\"activate_immediate\"") << r.what;
        EXPECT_NE(member(member(out.answer, "activation"), "activation_time"), "null") << r.what;
        // No publication follows the message in this test, so this sees what the activation itself
        // puts on the active side: the mode and the receiver id.
        EXPECT_EQ(fresh.sender().GetActiveData().mode, "activate_immediate") << r.what;
        EXPECT_EQ(fresh.sender().GetActiveData().receiver_id, r.receiver) << r.what;
        // Activated again: what staged then says (active's set) is applied again.
        EXPECT_EQ(fresh.patch(R"({"activation":{"mode":"activate_immediate"}})").sent.size(), 1u) << r.what;
        // Afterwards the staged activation is clear again.
        const std::string staged_doc = fresh.connection("staged");
        EXPECT_EQ(member(staged_doc, "activation"), all_null) << r.what;
        keep(r.what + " staged", staged_doc);
        keep(r.what + " active", fresh.connection("active"));
    }
}

// Staged in two PATCHes, then activated: both parts go to the device in one message.
TEST_F(SenderPatch, StagedInStepsIsActivatedOnce) {
    EXPECT_TRUE(n.patch(R"({"master_enable":true})").sent.empty());
    EXPECT_TRUE(n.patch(R"({"transport_params":[{"destination_port":5010}]})").sent.empty());
    // The port is staged by now but must not show on the active side before the activation.
    EXPECT_EQ(n.sender().GetActiveData().transport_params[0].destination_port, "5004");
    const auto out = n.patch(R"({"activation":{"mode":"activate_immediate"}})");
    ASSERT_EQ(out.sent.size(), 1u);
    EXPECT_EQ(sent_value(out.sent[0]),
              R"({"enabled":true,"streams":[{"address":"239.1.1.1:5010","address_user_defined":true}]})");
    keep("steps answer", out.answer);
}

// Bodies of another shape, and addresses or ports that cannot be sent, refuse the whole body
// before anything is staged: the "master_enable" beside them is not taken either.
TEST_F(SenderPatch, RefusedBodiesStageNothing) {
    // Where the shape permits, a row has a proper master_enable beside its fault, so that a body
    // applied in part would show. Some times are refused for their size: "1:1000000000" has a full
    // second of nanoseconds, where 999999999 is the most; 99999999999999999999 does not fit into
    // 64 bits; and 999999999999 seconds come to about 1e21 nanoseconds, past the 9.2e18 a signed
    // 64-bit count can hold.
    const std::string rows[] = {
        R"("text")",
        R"(5)",
        R"(null)",
        R"([{"master_enable":true}])",
        R"({"master_enable":true,"transport_params":{}})",
        R"({"master_enable":true,"transport_params":"239.1.1.1"})",
        R"({"master_enable":true,"transport_params":[5]})",
        R"({"master_enable":true,"transport_params":[[]]})",
        R"({"master_enable":true,"activation":"now"})",
        R"({"master_enable":true,"activation":[]})",
        R"({"master_enable":true,"transport_params":[{"destination_port":"1;x"}]})",
        R"({"master_enable":true,"transport_params":[{"destination_port":"5004"}]})",
        R"({"master_enable":true,"transport_params":[{"destination_port":0}]})",
        R"({"master_enable":true,"transport_params":[{"destination_port":65536}]})",
        R"({"master_enable":true,"transport_params":[{"destination_port":5004.5}]})",
        R"({"master_enable":true,"transport_params":[{"destination_port":null}]})",
        R"({"master_enable":true,"transport_params":[{"source_port":-1}]})",
        R"({"master_enable":true,"transport_params":[{"source_port":"auto;"}]})",
        R"({"master_enable":true,"transport_params":[{"destination_ip":"239.1.1"}]})",
        R"({"master_enable":true,"transport_params":[{"destination_ip":"300.1.1.1"}]})",
        R"({"master_enable":true,"transport_params":[{"destination_ip":"239.1.1.1:5004"}]})",
        R"({"master_enable":true,"transport_params":[{"destination_ip":"239.1.1.1;reboot"}]})",
        R"({"master_enable":true,"transport_params":[{"destination_ip":"ff02::1"}]})",
        R"({"master_enable":true,"transport_params":[{"destination_ip":null}]})",
        R"({"master_enable":true,"transport_params":[{"source_ip":"eth0"}]})",
        R"({"master_enable":true,"transport_params":[{"destination_ip":"239.1.1.2"},{"destination_ip":"AUTO"}]})",
        // Against the constraints: an odd port, a source address of no interface, RTP off.
        R"({"master_enable":true,"transport_params":[{"destination_ip":"239.1.1.2","destination_port":5001}]})",
        R"({"master_enable":true,"transport_params":[{"source_port":5001}]})",
        R"({"master_enable":true,"transport_params":[{"source_ip":"10.9.9.9"}]})",
        R"({"master_enable":true,"transport_params":[{"rtp_enabled":false}]})",
        R"({"master_enable":true,"transport_params":[{"rtp_enabled":"yes"}]})",
        R"({"master_enable":true,"transport_params":[{"destination_ip":"239.1.1.2","fec_enabled":true}]})",
        R"({"master_enable":true,"transport_params":[]})",
        // Against the schema's shape.
        R"({"master_enable":true,"surprise":1})",
        R"({"master_enable":true,"receiver_id":5})",
        R"({"master_enable":true,"receiver_id":"zzz"})",
        R"({"master_enable":true,"receiver_id":"6F1C2A4E-5D3B-4C8A-9E7F-0A1B2C3D4E5F"})",
        R"({"master_enable":true,"activation":null})",
        R"({"master_enable":true,"activation":{}})",
        R"({"master_enable":true,"activation":{"mode":"now"}})",
        R"({"master_enable":true,"activation":{"mode":"activate_immediate","extra":1}})",
        R"({"master_enable":true,"activation":{"mode":"activate_immediate","requested_time":"1:0"}})",
        R"({"master_enable":true,"activation":{"mode":"activate_scheduled_relative"}})",
        R"({"master_enable":true,"activation":{"mode":"activate_scheduled_absolute","requested_time":null}})",
        R"({"master_enable":true,"activation":{"mode":null,"requested_time":"1:0"}})",
        R"({"master_enable":true,"activation":{"mode":"activate_scheduled_relative","requested_time":"abc"}})",
        R"({"master_enable":true,"activation":{"mode":"activate_scheduled_relative","requested_time":"1:2:3"}})",
        R"({"master_enable":true,"activation":{"mode":"activate_scheduled_relative","requested_time":"a:b"}})",
        R"({"master_enable":true,"activation":{"mode":"activate_scheduled_relative","requested_time":"-1:-1"}})",
        R"({"master_enable":true,"activation":{"mode":"activate_scheduled_relative","requested_time":"1:1000000000"}})",
        R"({"master_enable":true,"activation":{"mode":"activate_scheduled_relative","requested_time":"99999999999999999999:0"}})",
        R"({"master_enable":true,"activation":{"mode":"activate_scheduled_relative","requested_time":"999999999999:0"}})",
        R"({"master_enable":true,"activation":{"mode":"activate_scheduled_relative","requested_time":5}})",
    };
    // Copied into a vector because two more bodies are put together at run time.
    std::vector<std::string> bodies(std::begin(rows), std::end(rows));
    // Sizes a peer may send: a long id, ten thousand legs.
    bodies.push_back(R"({"master_enable":true,"receiver_id":")" + std::string(1000, 'a') + "\"}");
    std::string legs;
    // The comma goes in front of every leg but the first, so the text is proper JSON and the
    // refusal is about the number of legs, not the syntax.
    for (int i = 0; i < 10000; ++i) legs += std::string(i ? "," : "") + R"({"destination_ip":"239.1.1.2"})";
    bodies.push_back(R"({"master_enable":true,"transport_params":[)" + legs + "]}");
    for (auto body : bodies) {
        // The sender sends; a refused "master_enable":false beside the fault is not taken.
        const std::size_t at = body.find("\"master_enable\":true");
        // 20 is the length of the text "master_enable":true with its quotes. Bodies without that
        // text, such as 5 or null, are sent as they are.
        if (at != std::string::npos) body.replace(at, 20, "\"master_enable\":false");
        sender_node fresh(1);
        const std::string version = fresh.sender().GetVersion();
        const std::string staged_before = fresh.connection("staged");
        const auto out = fresh.patch(body);
        EXPECT_EQ(out.result, ConnectionBadRequest) << body;
        EXPECT_TRUE(out.sent.empty()) << body;
        EXPECT_EQ(fresh.sender().GetVersion(), version) << body;
        // Compares the whole staged document, so a trace of the refused body in a leg, the
        // receiver id or the activation would show as well.
        EXPECT_EQ(fresh.connection("staged"), staged_before) << body;
        // Staged took true from the sending source. A false here would mean that the refused body
        // was applied in part.
        EXPECT_TRUE(fresh.sender().GetStagedData().master_enable) << body;
        keep(body, out.answer);
    }
}

// A leg whose destination is "auto" on both sides has no address to send: the text "auto"
// would become the source's destination.
TEST(SenderPatchLegs, NoAddressOnEitherSideIsRefused) {
    sender_node n(1);
    // Session 8 is made by its id and has had no publication, so the active side cannot supply an
    // address either.
    NMOSSender& fresh = static_cast<NMOSSender&>(*n.senders.CreateResource("8"));
    for (const char* body : {R"({"transport_params":[{"destination_port":5008}]})",
                             R"({"master_enable":true,"transport_params":[{"destination_ip":"auto"}]})",
                             R"({"master_enable":true,"transport_params":[null]})"}) {
        const auto out = n.patch(body, "8");
        EXPECT_EQ(out.result, ConnectionBadRequest) << body;
        EXPECT_TRUE(out.sent.empty()) << body;
        EXPECT_FALSE(fresh.GetStagedData().master_enable) << body;
    }
    // Once the source has published its address, the same body is taken.
    n.publish(R"({"id":8,"enabled":true,"streams":[{"address":"239.1.1.8"}]})", "8");
    const auto out =
        n.patch(R"({"transport_params":[{"destination_port":5008}],"activation":{"mode":"activate_immediate"}})", "8");
    EXPECT_EQ(out.result, ConnectionSuccess);
    ASSERT_EQ(out.sent.size(), 1u);
    // Searches the raw message, since sent_value() expects the path of session 1.
    EXPECT_NE(out.sent[0].find(R"("address":"239.1.1.8:5008")"), std::string::npos) << out.sent[0];
}

// A leg that sends nothing is shown with rtp_enabled false and may be restated so (or as
// {}); false cannot stop a sending leg, and a destination makes a leg send.
TEST(SenderPatchLegs, FalseOnlyRestatesALegThatSendsNothing) {
    sender_node n(2);
    NMOSSender& s = static_cast<NMOSSender&>(*n.senders.CreateResource("1"));
    n.publish(R"({"id":1,"enabled":true,"streams":[{"address":"239.1.1.8"}]})", "1");
    // The starting point of the table: only a primary address was published, so leg 0 sends and
    // leg 1 does not.
    ASSERT_TRUE(s.GetStagedData().transport_params[0].rtp_enabled);
    ASSERT_FALSE(s.GetStagedData().transport_params[1].rtp_enabled);
    // The second leg as the staged document shows it, so that a client can read staged and send it
    // back unchanged.
    const std::string off_leg =
        R"({"rtp_enabled":false,"destination_ip":"auto","destination_port":"auto","source_ip":"auto","source_port":"auto"})";
    // Adds the activation and closes the body, which is why the row texts lack their last brace.
    const std::string now = R"(,"activation":{"mode":"activate_immediate"}})";
    const struct {
        std::string body;
        ConnectionResponse result;
        std::string sent;  // the streams sent, empty: nothing
    } rows[] = {
        {R"({"transport_params":[{"destination_port":5008},)" + off_leg + "]" + now, ConnectionSuccess,
         R"({"enabled":true,"streams":[{"address":"239.1.1.8:5008","address_user_defined":true}]})"},
        {R"({"transport_params":[{"destination_port":5008},{}])" + now, ConnectionSuccess,
         R"({"enabled":true,"streams":[{"address":"239.1.1.8:5008","address_user_defined":true}]})"},
        {R"({"transport_params":[{"rtp_enabled":false},{}])" + now, ConnectionBadRequest, ""},
        {R"({"transport_params":[{},{"rtp_enabled":false,"destination_ip":"239.1.1.9"}])" + now, ConnectionBadRequest,
         ""},
        {R"({"transport_params":[{},{"destination_port":5008}])" + now, ConnectionBadRequest, ""},
        {R"({"transport_params":[{},{"destination_ip":"239.1.1.9"}])" + now, ConnectionSuccess,
         R"({"enabled":true,"streams":[{"address":"239.1.1.8","address_user_defined":true,"address_sec":"239.1.1.9","address_user_defined_sec":true}]})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.body);
        const auto out = n.patch(r.body, "1");
        EXPECT_EQ(out.result, r.result);
        // Stops a row that sent too much or too little before sent[0] is read.
        ASSERT_EQ(out.sent.size(), r.sent.empty() ? 0u : 1u);
        if (!r.sent.empty()) EXPECT_EQ(sent_value(out.sent[0]), r.sent);
    }
    // The device now sends on both legs: staged shows both as sending.
    n.publish(R"({"id":1,"enabled":true,"streams":[{"address":"239.1.1.8","address_sec":"239.1.1.9"}]})", "1");
    EXPECT_TRUE(s.GetStagedData().transport_params[1].rtp_enabled);
}

// A PATCH that only moves the destination keeps the source as the device runs it: the
// "enabled" it sends is what staged (a copy of active) says.
TEST_F(SenderPatch, MovingADestinationKeepsTheSourceAsItRuns) {
    // The device publishes the source it now runs, as the real one does.
    n.callback.on_configure = [&](const device::Value& message) {
        // Takes the enable flag and the first address out of the message and publishes them as the
        // source's new state, so that active follows each PATCH. The address comes from text_of
        // with its quotes and is inserted without adding others.
        const device::Value& value = message["value"];
        n.publish(R"({"id":1,"name":"Source one","enabled":)" + text_of(value["enabled"]) +
                  R"(,"streams":[{"address":)" + text_of(value["streams"][0]["address"]) + "}]}");
    };
    const char* move =
        R"({"transport_params":[{"destination_ip":"239.69.1.2","destination_port":5008}],"activation":{"mode":"activate_immediate"}})";
    auto first = n.patch(move);
    ASSERT_EQ(first.sent.size(), 1u);
    EXPECT_EQ(sent_value(first.sent[0]),
              R"({"enabled":true,"streams":[{"address":"239.69.1.2:5008","address_user_defined":true}]})");
    auto off = n.patch(R"({"master_enable":false,"activation":{"mode":"activate_immediate"}})");
    ASSERT_EQ(off.sent.size(), 1u);
    EXPECT_EQ(sent_value(off.sent[0]),
              R"({"enabled":false,"streams":[{"address":"239.69.1.2:5008","address_user_defined":true}]})");
    EXPECT_EQ(member(off.answer, "master_enable"), "false");
    // The same body again, now on a source that is switched off. It names no master_enable, so the
    // message has to say false and not start the source.
    auto again = n.patch(move);
    ASSERT_EQ(again.sent.size(), 1u);
    EXPECT_EQ(member(sent_value(again.sent[0]), "enabled"), "false");
    keep("move answer", first.answer);
    keep("off answer", off.answer);
}

// With two legs, each address is its own leg's active address when the staged one is "auto".
TEST(SenderPatchLegs, EachLegTakesItsOwnActiveAddress) {
    sender_node n(2);
    // Two different addresses, so that a mix-up of the legs would show in the message.
    n.publish(R"({"id":1,"enabled":true,"streams":[{"address":"239.1.1.1","address_sec":"239.2.1.1"}]})");
    const auto out = n.patch(
        R"({"transport_params":[{"rtp_enabled":true},{"destination_port":5006}],"activation":{"mode":"activate_immediate"}})");
    EXPECT_EQ(out.result, ConnectionSuccess);
    ASSERT_EQ(out.sent.size(), 1u);
    EXPECT_EQ(sent_value(out.sent[0]),
              R"({"enabled":true,"streams":[{"address":"239.1.1.1","address_user_defined":true,"address_sec":"239.2.1.1:5006","address_user_defined_sec":true}]})");
    EXPECT_TRUE(n.sender().GetStagedData().transport_params[0].rtp_enabled);
    expect_valid({}, {{"two legs answer", "v1.0-sender-response-schema.json", out.answer},
                      {"two legs active", "v1.0-sender-response-schema.json", n.connection("active")}});
}

// A refused port used to stay staged and spoil every later PATCH.
TEST_F(SenderPatch, ARefusedPortDoesNotStayStaged) {
    EXPECT_EQ(n.patch(R"({"transport_params":[{"destination_port":"1;x"}]})").result, ConnectionBadRequest);
    const auto later = n.patch(
        R"({"master_enable":true,"transport_params":[{"destination_ip":"239.3.3.3"}],"activation":{"mode":"activate_immediate"}})");
    EXPECT_EQ(later.result, ConnectionSuccess);
    ASSERT_EQ(later.sent.size(), 1u);
    // The address goes out without a port. Had the refused port stayed staged, it would be part of
    // this text or the PATCH would have been refused.
    EXPECT_EQ(sent_value(later.sent[0]),
              R"({"enabled":true,"streams":[{"address":"239.3.3.3","address_user_defined":true}]})");
}

// A refused body says why, and is never an exception: the earlier members are not staged.
TEST_F(SenderPatch, RefusalsSayWhyAndNeverThrow) {
    const struct {
        // The start of the expected reason; it is compared as a prefix, so the wording behind it
        // is left open.
        std::string body, why;
    } rows[] = {
        {R"({"master_enable":false,"activation":{"mode":"activate_immediate","requested_time":"a:1"}})",
         "\"activation\".\"requested_time\" must be null or \"<seconds>:<nanoseconds>\""},
        {R"({"master_enable":false,"activation":{"mode":"now"}})", "\"activation\".\"mode\" must be null"},
        {R"({"master_enable":false,"transport_params":[{"destination_port":5001}]})",
         "\"transport_params\"[0].\"destination_port\" must be \"auto\" or one of the constraints' ports"},
        {R"({"master_enable":false,"colour":"red"})", "the body has no member \"colour\""},
    };
    for (const auto& r : rows) {
        rapidjson::PoolDocument body(0x7e6d), answer(0x7e6e);
        test::nmos::parse(body, r.body);
        answer.SetObject();
        // Goes through StagePatch, because Patch returns only the result code while StagedPatch
        // also carries the reason in why.
        NMOSSender::StagedPatch staged;
        EXPECT_NO_THROW(staged = n.sender().StagePatch(body, answer, answer.GetAllocator())) << r.body;
        EXPECT_TRUE(staged.answered) << r.body;
        EXPECT_EQ(staged.result, ConnectionBadRequest) << r.body;
        EXPECT_EQ(staged.why.compare(0, r.why.size(), r.why), 0) << staged.why;
        EXPECT_TRUE(n.sender().GetStagedData().master_enable) << r.body;
    }
    EXPECT_TRUE(n.callback.messages.empty());
}

// A scheduled activation is staged and shown, sends nothing until it falls due; a null mode
// cancels it; one that falls due sends what was staged then.
TEST_F(SenderPatch, ScheduledActivationWaitsUntilDue) {
    NMOSSender& s = n.sender();
    // "2:500" is two seconds and 500 nanoseconds, counted from the PATCH.
    const auto scheduled = n.patch(
        R"({"master_enable":false,"transport_params":[{"destination_ip":"239.7.7.7","destination_port":5006}],)"
        R"("activation":{"mode":"activate_scheduled_relative","requested_time":"2:500"}})");
    EXPECT_EQ(scheduled.result, ConnectionSuccess);
    EXPECT_TRUE(scheduled.sent.empty());
    // HasPendingActivation is what tells a scheduled activation from a plain staged change: both
    // are accepted and send nothing.
    EXPECT_TRUE(s.HasPendingActivation());
    const std::string pending = n.connection("staged");
    // The absolute TAI time it falls due.
    const std::string due_text = member(member(pending, "activation"), "activation_time");
    // The text still has its quotes, so a filled one is longer than two characters. The next line
    // drops the first and the last of them.
    ASSERT_GT(due_text.size(), 2u) << pending;
    const Timestamp due = from_string(due_text.substr(1, due_text.size() - 2));
    // 2 seconds and 500 nanoseconds make 2000000500, and a little time has passed since the PATCH,
    // so that is the upper limit. The lower one allows for a second of delay on a slow machine.
    const std::int64_t ahead = nanoseconds_between(tai_now(), due);
    EXPECT_GT(ahead, 1000000000);
    EXPECT_LE(ahead, 2000000500);
    // The requested time stays as the client wrote it, relative, while the activation time beside
    // it is absolute.
    EXPECT_EQ(member(member(pending, "activation"), "requested_time"), "\"2:500\"");
    EXPECT_EQ(member(scheduled.answer, "activation"), member(pending, "activation"));
    keep("scheduled answer", scheduled.answer);
    keep("pending staged", pending);
    // A change while it waits is refused: the pending activation locks the sender.
    const auto joined = n.patch(R"({"receiver_id":"6f1c2a4e-5d3b-4c8a-9e7f-0a1b2c3d4e5f"})");
    EXPECT_EQ(joined.result, ConnectionLocked);
    EXPECT_TRUE(joined.sent.empty());
    // The id of the refused body must not have been staged, or it would take effect with the
    // pending activation.
    EXPECT_EQ(s.GetStagedData().receiver_id, "");
    EXPECT_TRUE(s.HasPendingActivation());
    // Due: one message with everything staged, then the activation is over.
    const auto message = s.ScheduledMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(sent_value(text_of(*message)),
              R"({"enabled":false,"streams":[{"address":"239.7.7.7:5006","address_user_defined":true}]})");
    // The test carries out a due activation itself and does not wait two seconds. ScheduledMessage
    // hands out the message, and ActivateScheduled, called after it, moves staged to active and
    // ends the pending state.
    s.ActivateScheduled();
    EXPECT_FALSE(s.HasPendingActivation());
    EXPECT_EQ(s.GetActiveData().mode, "activate_scheduled_relative");
    EXPECT_EQ(s.GetActiveData().receiver_id, "");
    EXPECT_NE(member(n.connection("active"), "activation").find("\"requested_time\":\"2:500\""), std::string::npos)
        << "the active requested time is the request's";
    EXPECT_EQ(member(n.connection("staged"), "activation"),
              R"({"activation_time":null,"mode":null,"requested_time":null})");

    // Cancelled: nothing pending, nothing sent.
    n.patch(R"({"activation":{"mode":"activate_scheduled_absolute","requested_time":"100:0"}})");
    // 100 seconds on the absolute scale lies long in the past, and still the PATCH only stages the
    // activation. It stays pending until it is carried out or cancelled.
    EXPECT_TRUE(s.HasPendingActivation());
    const auto cancelled = n.patch(R"({"activation":{"mode":null}})");
    EXPECT_EQ(cancelled.result, ConnectionSuccess);
    EXPECT_TRUE(cancelled.sent.empty());
    EXPECT_FALSE(s.HasPendingActivation());
    EXPECT_EQ(member(cancelled.answer, "activation"), R"({"activation_time":null,"mode":null,"requested_time":null})");
    keep("cancelled answer", cancelled.answer);
}

// A null receiver id clears it; the id itself is never sent.
TEST_F(SenderPatch, ReceiverIdIsStagedNotSent) {
    auto set = n.patch(R"({"receiver_id":"6f1c2a4e-5d3b-4c8a-9e7f-0a1b2c3d4e5f","activation":{"mode":"activate_immediate"}})");
    EXPECT_EQ(member(set.answer, "receiver_id"), "\"6f1c2a4e-5d3b-4c8a-9e7f-0a1b2c3d4e5f\"");
    ASSERT_EQ(set.sent.size(), 1u);
    // Searches the whole message for the start of the id, so it may not turn up under any member
    // name.
    EXPECT_EQ(set.sent[0].find("6f1c2a4e"), std::string::npos) << set.sent[0];
    // Only a unicast sender names its receiver in IS-04; this one sends multicast.
    EXPECT_NE(document_of(n.sender()).find(R"("subscription":{"receiver_id":null)"), std::string::npos);
    // IS-05 active has the id although the IS-04 document above shows null.
    EXPECT_EQ(n.sender().GetActiveData().receiver_id, "6f1c2a4e-5d3b-4c8a-9e7f-0a1b2c3d4e5f");
    // The answer shows the staged side, so the null is visible without an activation.
    auto cleared = n.patch(R"({"receiver_id":null})");
    EXPECT_EQ(member(cleared.answer, "receiver_id"), "null");
    keep("receiver set", set.answer);
    keep("receiver cleared", cleared.answer);
}

// The IS-04 subscription names the receiver only of a unicast sender that sends: a parked
// or failed one names none and is not active, and has no transport file (its manifest answers
// 404 then too); IS-05 active keeps the id it was given throughout. Each change of the
// subscription is a new version.
TEST(SenderDocuments, ASubscriptionNamesItsReceiverOnlyWhileSendingUnicast) {
    const std::string receiver = "6f1c2a4e-5d3b-4c8a-9e7f-0a1b2c3d4e5f";
    struct row {
        std::string what;
        std::string address;
        bool enabled;
        // State code in the publication. The rows use 1 for setting up, 2 for streaming and a
        // negative number, here -104, for a failure.
        int code;
        bool names;   // the subscription names the receiver
        bool active;  // the subscription is active, and a transport file is served
    } rows[] = {
        {"unicast, streaming", "192.168.1.20", true, 2, true, true},
        {"unicast, setting up", "192.168.1.20", true, 1, true, true},
        {"unicast, parked", "192.168.1.20", false, 1, false, false},
        {"unicast, parked while streaming", "192.168.1.20", false, 2, false, false},
        {"unicast, failed", "192.168.1.20", true, -104, false, false},
        {"unicast, streaming again", "192.168.1.20", true, 2, true, true},
        {"multicast, streaming", "239.1.1.1", true, 2, false, true},
        {"multicast, parked", "239.1.1.1", false, 1, false, false},
    };
    sender_node n(1);
    // The receiver id is activated once before the rows. The publications leave it alone, so the
    // rows differ only in what the subscription makes of it.
    ASSERT_EQ(n.patch(R"({"receiver_id":")" + receiver + R"(","activation":{"mode":"activate_immediate"}})").result,
              ConnectionSuccess);
    std::vector<schema_case> is04;
    // The rows run in order, and each is compared with the subscription the one before it left.
    std::string shown_before = member(document_of(n.sender()), "subscription");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string version = n.sender().GetVersion();
        n.publish(R"({"id":1,"name":"Source one","enabled":)" + std::string(r.enabled ? "true" : "false") +
                  R"(,"state":{"code":)" + std::to_string(r.code) + R"(},"streams":[{"address":")" + r.address +
                  R"(","map":[0,1]}]})");
        const std::string doc = document_of(n.sender());
        const std::string shown = member(doc, "subscription");
        EXPECT_EQ(shown, std::string(R"({"receiver_id":)") + (r.names ? "\"" + receiver + "\"" : "null") +
                             R"(,"active":)" + (r.active ? "true" : "false") + "}");
        // A new version is demanded only when the subscription text differs. From "streaming" to
        // "setting up" it stays the same, and the row makes no claim about the version.
        if (shown != shown_before) EXPECT_NE(n.sender().GetVersion(), version);
        shown_before = shown;
        EXPECT_EQ(member(n.connection("active"), "receiver_id"), "\"" + receiver + "\"");
        // Called for the check of the result code inside connection(); the text is dropped.
        n.connection("transportfile", r.active ? ConnectionRedirect : ConnectionNotFound);
        is04.push_back({r.what, "sender.json", doc});
    }
    expect_valid(is04, {});
}

// An activation and a change of the IS-04 document renew the version: staging, a no-op
// and a refusal do not.
TEST_F(SenderPatch, VersionFollowsTheDocument) {
    // The rows share one sender. The activation with the receiver id stands there twice: the
    // second time it brings no new value and still renews the version, because the activation
    // itself counts. The last row has the same id without an activation, stages it and renews
    // nothing.
    struct row {
        std::string body;
        bool renewed;
    } rows[] = {{"{}", false},
                {R"({"master_enable":true})", false},
                {R"({"activation":{"mode":null}})", false},
                {R"({"master_enable":1})", false},
                {"[1]", false},
                {R"({"receiver_id":"6f1c2a4e-5d3b-4c8a-9e7f-0a1b2c3d4e5f","activation":{"mode":"activate_immediate"}})", true},
                {R"({"receiver_id":"6f1c2a4e-5d3b-4c8a-9e7f-0a1b2c3d4e5f","activation":{"mode":"activate_immediate"}})", true},
                {R"({"receiver_id":"6f1c2a4e-5d3b-4c8a-9e7f-0a1b2c3d4e5f"})", false}};
    for (const auto& r : rows) {
        const std::string version = n.sender().GetVersion();
        // Set again for every row, so that a cleared mark can only come from this PATCH.
        n.sender().SetRegistered(true);
        n.patch(r.body);
        EXPECT_EQ(n.sender().GetVersion() != version, r.renewed) << r.body;
        EXPECT_EQ(n.sender().GetRegistered(), !r.renewed) << r.body;
    }
}

// The typical connection: the device takes the message, publishes the changed source back
// into the node on the same thread, and the active side has followed when the PATCH returns.
TEST_F(SenderPatch, ActiveSideFollowsTheDevicesPublication) {
    // Starts from a source that is switched off, so that enabling it is a visible change. No
    // reaction is set on the callback yet, so the publication for this step is made by hand.
    n.patch(R"({"master_enable":false,"activation":{"mode":"activate_immediate"}})");
    n.publish(R"({"id":1,"name":"Source one","enabled":false,"streams":[{"address":"239.1.1.1:5004"}]})");
    const Timestamp before = n.sender().GetActiveData().activation_time;
    // From here on the publication is made inside the callback. It changes the active side while
    // Patch has not returned yet, so what Patch read of that side before the call may be out of
    // date after it.
    n.callback.on_configure = [&](const device::Value& message) {
        const device::Value& value = message["value"];
        n.publish(R"({"id":1,"name":"Source one","enabled":)" + text_of(value["enabled"]) +
                  R"(,"streams":[{"address":)" + text_of(value["streams"][0]["address"]) + "}]}");
    };
    const auto out = n.patch(
        R"({"master_enable":true,"activation":{"mode":"activate_immediate","requested_time":null},"transport_params":[{"destination_ip":"239.69.1.2","destination_port":5004}]})");
    ASSERT_EQ(out.result, ConnectionSuccess);
    const auto& active = n.sender().GetActiveData();
    EXPECT_TRUE(active.master_enable);
    // A publication carries no mode. This one comes from the activation step, which follows the
    // message within the same PATCH.
    EXPECT_EQ(active.mode, "activate_immediate");
    EXPECT_EQ(active.transport_params[0].destination_ip, "239.69.1.2");
    // The port makes a round trip: as the default it is left out of the address in the message,
    // and it comes back as 5004 when the publication is read.
    EXPECT_EQ(active.transport_params[0].destination_port, "5004");
    EXPECT_NE(active.activation_time, before);
    EXPECT_EQ(member(member(out.answer, "activation"), "mode"), "\"activate_immediate\"");
    keep("typical answer", out.answer);
    keep("typical active", n.connection("active"));
    expect_valid({{"typical sender", "sender.json", document_of(n.sender())}}, {});
}

// A device that refuses the message ends the PATCH with its error: nothing is activated and
// the version stays.
TEST_F(SenderPatch, DeviceRefusalIsNoSuccess) {
    n.callback.on_configure = [](const device::Value&) { throw std::runtime_error("address refused"); };
    const std::string version = n.sender().GetVersion();
    EXPECT_THROW(n.patch(R"({"master_enable":true,"activation":{"mode":"activate_immediate"}})"), std::runtime_error);
    // The callback records a message before it runs on_configure, so the refused one is counted.
    EXPECT_EQ(n.callback.messages.size(), 1u);
    // The exception leaves Patch between the message and the activation, so active never gets the
    // mode.
    EXPECT_EQ(n.sender().GetActiveData().mode, "");
    EXPECT_EQ(n.sender().GetVersion(), version);
}

// The steps of a PATCH, for a caller that sends the message without the node's mutex: the
// message is handed out, nothing is answered until activation.
TEST_F(SenderPatch, StagedStepsHandTheMessageOut) {
    NMOSSender& s = n.sender();
    rapidjson::PoolDocument body(0x7e69), answer(0x7e6a);
    test::nmos::parse(body, R"({"master_enable":true,"activation":{"mode":"activate_immediate"}})");
    answer.SetObject();
    // Checks and stages the body and puts the configuration message into the result. The caller
    // sends that message and then calls ActivatePatch, which makes staged active and writes the
    // answer.
    NMOSSender::StagedPatch staged = s.StagePatch(body, answer, answer.GetAllocator());
    EXPECT_EQ(staged.result, ConnectionSuccess);
    // False tells the caller that the answer is still to come from ActivatePatch. When it is true
    // the PATCH is finished, and there is no message to send.
    EXPECT_FALSE(staged.answered);
    ASSERT_TRUE(staged.message);
    EXPECT_EQ(text_of(*staged.message),
              "{\"path\":\"" + kPath +
                  "\",\"value\":{\"enabled\":true,\"streams\":[{\"address\":\"239.1.1.1\",\"address_user_defined\":true}]}}");
    // Still the empty object prepared above: an answer written now would claim an activation that
    // has not happened.
    EXPECT_EQ(text_of(answer), "{}");
    EXPECT_EQ(s.GetActiveData().mode, "");
    s.ActivatePatch(answer, answer.GetAllocator());
    EXPECT_EQ(s.GetActiveData().mode, "activate_immediate");
    EXPECT_EQ(member(member(text_of(answer), "activation"), "mode"), "\"activate_immediate\"");
    keep("stepped answer", text_of(answer));

    // {} and refusals are answered at once and hand out no message.
    for (const char* text : {"{}", R"({"master_enable":"x"})"}) {
        rapidjson::PoolDocument b(0x7e6b), a(0x7e6c);
        test::nmos::parse(b, text);
        a.SetObject();
        const NMOSSender::StagedPatch at_once = s.StagePatch(b, a, a.GetAllocator());
        EXPECT_TRUE(at_once.answered) << text;
        EXPECT_FALSE(at_once.message) << text;
    }
    // Neither step is given the callback, so nothing was recorded; sending is left to the caller.
    EXPECT_TRUE(n.callback.messages.empty());
}

}  // namespace

namespace {

// The manifest (the source's SDP) changes with every stream value it is written from, and
// each change is a new version of the sender; a publication that changes none of them is not.
TEST(SenderManifest, EveryChangeOfTheSdpValuesIsANewVersion) {
    sender_node n(1);
    // Lacks its last member and the closing brace; source() below adds the streams and closes the
    // object.
    const std::string base = R"({"id":1,"name":"Source one","enabled":true,"output_interfaces":0,"state":{"code":2},)";
    auto source = [&](const std::string& stream) { return base + R"("streams":[{)" + stream + "}]}"; };
    const std::string stream =
        R"("address":"239.1.1.1","codec":"L24","ttl":15,"payload_type":98,"frameSize":48,"map":[0,1],"refclk_ptp_traceable":false)";
    // Sets the values the changes start from. The result is not checked, as it says nothing about
    // a single value.
    n.publish(source(stream));
    // A label and the replacement as a whole member. The part before the colon also tells which
    // member of the stream to replace.
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"codec", R"("codec":"L16")"},
        {"ttl", R"("ttl":32)"},
        {"payload_type", R"("payload_type":97)"},
        {"channels", R"("map":[0,1,2])"},
        {"packet time", R"("frameSize":6)"},
        {"reference clock", R"("refclk_ptp_traceable":true)"},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.first);
        // Keeps the quotes round the name, so that the search cannot hit a part of a longer name.
        const std::string name = change.second.substr(0, change.second.find(':'));
        std::string changed = stream;
        const std::size_t at = changed.find(name);
        // The old value ends before the next comma or brace, so "ttl":15 ends right after the 15.
        // The last member has neither behind it; npos then makes replace run to the end of the
        // text.
        const std::size_t end = changed.find_first_of(",}", changed.find(':', at));
        std::size_t stop = end;
        // A list has commas of its own. For "map":[0,1] the first comma is the one after the 0, so
        // the end is moved behind the closing bracket.
        if (changed[changed.find(':', at) + 1] == '[') stop = changed.find(']', at) + 1;
        changed.replace(at, stop - at, change.second);
        const std::string version = n.sender().GetVersion();
        EXPECT_TRUE(n.publish(source(changed))) << changed;
        EXPECT_NE(n.sender().GetVersion(), version);
        // Back as it was: another new version; the same text again: none.
        EXPECT_TRUE(n.publish(source(stream)));
        const std::string back = n.sender().GetVersion();
        EXPECT_FALSE(n.publish(source(stream)));
        EXPECT_EQ(n.sender().GetVersion(), back);
    }
}

}  // namespace
