// The framework's CometD request channels over the test device: "update" answers the asker
// alone (suspended or not), unknown commands and queries are errors, the discovery queries
// with nothing registered, and the session-name rules behind "used".
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/value_checks.h"

#include "device/support/test_device.h"
#include "tools/resolver.h"

namespace {

// Feeds Bayeux messages as JSON text to a test device and looks at three outcomes: what the asking
// client received, what the device's own recorder heard, and which exception came out. The take()
// calls fetch what was collected and are made after each message, so one row of a table does not
// spill into the next. The id counter belongs to the class, not to a device, and is reset so that
// each test starts from the same ids.
struct Commands : testing::Test {
    void SetUp() override { test::test_device::set_id_counter(0); }

    // Runs a Bayeux message given as JSON text through handle_message.
    void send(const std::string& json) {
        device::Document message(-1);
        message.Parse(json.c_str());
        // A parse error fails the test at the message text itself, before the device could react
        // to a malformed document.
        ASSERT_FALSE(message.HasParseError()) << json;
        // Exceptions from the handler pass through send(); error_of() and the EXPECT_THROW checks
        // depend on that.
        dev->handle_message(client, message);
    }
    // The text of the error a message ends with; empty when it ends well.
    std::string error_of(const std::string& json) {
        try {
            send(json);
        } catch (const std::exception& e) {
            return e.what();
        }
        return std::string();
    }
    void set_source(std::uint32_t id, const std::string& source) {
        // The sink is changed directly rather than through a message, so the device lock is taken
        // here.
        boost::lock_guard lock(dev->device_mutex());
        device::Document v(-1);
        v.SetString(source.c_str(), v.GetAllocator());
        bool changed = false;
        dev->sink(id)->set_source(v, changed);
    }

    std::shared_ptr<test::test_device> dev = std::make_shared<test::test_device>();
    std::shared_ptr<test::recording_client> client = std::make_shared<test::recording_client>();
};

// The device answers with its whole state under the path "$". Data without a "command" member
// counts as an update too, whether it is an empty object, a string or null.
TEST_F(Commands, UpdateAnswersTheWholeStateToTheAskerAlone) {
    dev->set_identity_name("Studio");
    dev->add_sink(7);
    // Taken before the requests and compared after each one, so it also shows that asking changes
    // nothing in the state.
    const std::string whole = dev->state_text();
    for (const char* data : {R"({"command":"update"})", R"({})", R"("update")", R"(null)", R"({"other":1})"}) {
        SCOPED_TRACE(data);
        send(std::string(R"({"channel":"/service/ravenna/commands","data":)") + data + "}");
        auto answers = client->take();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].channel, "/ravenna/settings");
        EXPECT_EQ(answers[0].text, R"({"path":"$","value":)" + whole + "}");
        EXPECT_TRUE(dev->recorder()->take().empty()) << "nobody else hears it";
    }
}

TEST_F(Commands, UpdateIsAnsweredWhilePublicationIsSuspended) {
    dev->raise_publish_suspension();
    send(R"({"channel":"/service/ravenna/commands","data":{"command":"update"}})");
    dev->lower_publish_suspension();
    auto answers = client->take();
    ASSERT_EQ(answers.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests for a prefix; the state
    // itself is not compared.
    EXPECT_EQ(answers[0].text.rfind(R"({"path":"$","value":{)", 0), 0u) << answers[0].text;
}

// The client's mistake (refused: REST 400, CometD successful false), named, with the known ones.
TEST_F(Commands, UnknownCommandsAndQueriesAreRefusedByNameAndAnswerNothing) {
    const std::string commands = " (known: update)";
    // The leading space belongs to the expected text: an empty query name gives "Unknown query: "
    // followed by " (known: ...", with two spaces in a row.
    const std::string queries = " (known: sessions, sessions_ex, devices, devices_ex)";
    struct row {
        const char* data;
        const char* channel;
        std::string error;
    } rows[] = {
        {R"({"command":"bogus"})", "commands", "Unknown command: bogus" + commands},
        {R"({"command":"Update"})", "commands", "Unknown command: Update" + commands},
        {R"({"command":7})", "commands", "Unknown command: 7" + commands},
        {R"({"command":"reboot"})", "commands", "Unknown command: reboot" + commands},  // the device layer's
        {R"({"query":"Sessions"})", "query", "Unknown query: Sessions" + queries},
        {R"({"query":"sessions "})", "query", "Unknown query: sessions " + queries},
        {R"({"query":""})", "query", "Unknown query: " + queries},
        {R"({"query":5})", "query", "Unknown query: " + queries},
        {R"({})", "query", "Unknown query: " + queries},
        {R"("sessions")", "query", "Unknown query: " + queries},
        {R"({"query":"frameSize"})", "query", "Unknown query: frameSize" + queries},  // the device layer's
    };
    // Each message is sent twice, once for the error's text and once for its type. Matching is
    // exact, so "Update" and "sessions " are refused. A numeric command appears in the text as 7,
    // while a query that is not a string is reported as an empty name.
    for (const row& r : rows) {
        SCOPED_TRACE(r.data);
        const std::string message = std::string(R"({"channel":"/service/ravenna/)") + r.channel + R"(","data":)" + r.data + "}";
        EXPECT_EQ(error_of(message), r.error);
        EXPECT_THROW(send(message), device::refused);
        EXPECT_TRUE(client->take().empty());
        EXPECT_TRUE(dev->recorder()->take().empty());
    }
}

// A message is ignored without an error if its channel is unknown, missing or not a string, or if
// it is not an object at all.
TEST_F(Commands, OtherChannelsAndNonObjectsAreLeftAlone) {
    for (const char* m : {R"({"channel":"/service/ravenna/other","data":{"command":"update"}})",
                          R"({"channel":"/ravenna/settings","data":{"command":"update"}})", R"({"data":{}})", R"([])",
                          R"({"channel":5,"data":{}})"}) {
        SCOPED_TRACE(m);
        EXPECT_EQ(error_of(m), "");
        EXPECT_TRUE(client->take().empty());
    }
}

// The value is applied without an answer to the sender; a message without a path is refused with
// an exception.
TEST_F(Commands, SettingsGoToConfigure) {
    send(R"({"channel":"/service/ravenna/settings","data":{"path":"$.sessions.sinks_SSM","value":true}})");
    EXPECT_TRUE(dev->sinks_SSM());
    EXPECT_TRUE(client->take().empty());
    // configure's errors reach the caller.
    EXPECT_EQ(error_of(R"({"channel":"/service/ravenna/settings","data":{"value":1}})"),
              "configuration message without a text \"path\"");
}

// With no services registered the session queries give empty lists rather than errors.
// "devices_ex" is answered under the name "devices", and "devices" itself throws.
TEST_F(Commands, DiscoveryQueriesWithNothingRegistered) {
    struct row {
        const char* query;
        const char* answer;
    } rows[] = {
        {"sessions", R"({"query":"sessions","result":[]})"},
        {"sessions_ex", R"({"query":"sessions_ex","result":[]})"},
        {"devices_ex", R"({"query":"devices","result":[]})"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.query);
        send(std::string(R"({"channel":"/service/ravenna/query","data":{"query":")") + r.query + R"("}})");
        auto answers = client->take();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].channel, "/ravenna/query");
        EXPECT_EQ(answers[0].text, r.answer);
        EXPECT_TRUE(dev->recorder()->take().empty());
    }
    // "devices" asks the advertisement service of the client's port, which is not there.
    const std::string error = error_of(R"({"channel":"/service/ravenna/query","data":{"query":"devices"}})");
    EXPECT_NE(error.find("not registered"), std::string::npos) << error;
    EXPECT_TRUE(client->take().empty());
}

// The text after "://" is taken if there is one, otherwise the text after the first ":", otherwise
// the whole text. So "ravenna_node:Node:path" keeps its second colon and gives "Node:path".
TEST_F(Commands, SessionNameWithoutPrefix) {
    struct row {
        const char* text;
        const char* name;
    } rows[] = {
        {"ravenna_session:Tone", "Tone"},
        {"sap://Tone", "Tone"},
        {"rtsp://10.0.0.1:554/by-name/Tone", "10.0.0.1:554/by-name/Tone"},
        {"ravenna_node:Node:path", "Node:path"},
        {"http://h/x", "h/x"},
        {"Tone", "Tone"},
        {"", ""},
        {"a:b://c", "c"},  // "://" wins over an earlier ":"
        {":", ""},
    };
    for (const row& r : rows) EXPECT_EQ(dev->get_session_name_without_prefix(r.text), r.name) << r.text;
}

TEST_F(Commands, IsSessionListened) {
    dev->add_sink(1);
    dev->add_sink(2);
    set_source(1, "sap://Tone");
    set_source(2, "Other");  // stored as "ravenna_session:Other"
    struct row {
        const char* name;
        bool strip;
        bool listened;
    } rows[] = {
        {"sap://Tone", false, true},   {"Tone", false, false},         {"Tone", true, true},
        {"ravenna_session:Tone", true, true}, {"ravenna_session:Other", false, true}, {"Other", false, false},
        {"Other", true, true},         {"sap://Other", true, true},    {"Third", true, false},
        {"", true, false},
    };
    for (const row& r : rows) EXPECT_EQ(dev->is_session_listened(r.name, r.strip), r.listened) << r.name << r.strip;
    // A sink without a source matches only an empty name.
    dev->add_sink(3);
    // The same empty name was not listened to in the table above, when both sinks had a source;
    // the new sink's empty source is what makes it match.
    EXPECT_TRUE(dev->is_session_listened("", true));
    EXPECT_TRUE(dev->is_session_listened("", false));
}

}  // namespace
