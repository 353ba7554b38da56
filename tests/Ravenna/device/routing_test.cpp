// The device layer's CometD queries and commands and the routing of configuration messages
// over the test device: exact answers to the asker alone, the command hooks and their log
// texts, and each routing row with what it changes, calls and publishes.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/commands_device.h"
#include "Ravenna/device/support/recording_bridge.h"
#include "common/log_capture.h"
#include "device/value_checks.h"
#include "tools/resolver.h"

namespace {

using strings = std::vector<std::string>;

// A fresh device is built for each test, since gtest constructs the fixture anew, so a rate, name
// or flag changed in one test is gone in the next. Tests drive the device by two ways: send() goes
// through the Bayeux message entry and lets exceptions out, configure() calls the routing directly
// and turns an exception into its text. What happened is then read back from four places: the
// client's answers, the publication recorder, the device's hook list and the recording bridge.
struct Routing : testing::Test {
    void SetUp() override {
        // The bridge type is registered before init_data(), and the instance is picked up
        // afterwards with last_created(). Asking for it earlier would leave the tests without the
        // bridge that belongs to this device.
        test::recording_bridge::register_as("NMOS");
        // Two ios with numeric ids and two inputs and outputs, and one with the textual id io3 and
        // a single channel each way. The tests below rely on these counts: ins[1] of io 1 exists,
        // ins[2] does not.
        dev->ios = {{"1", "Main", 2, 2, 0}, {"2", "Aux", 2, 2, 0}, {"io3", "Named", 1, 1, 0}};
        dev->set_identity_name("Studio");
        dev->init_data();
        bridge = test::recording_bridge::last_created();
        // Initialisation may publish and call hooks. Both records are emptied here so that a
        // test's exact comparison sees just what the test itself caused.
        dev->recorder()->take();
        dev->take_hooks();
    }
    void TearDown() override {
        dev->destroy_stop();
        dev->destroy_data();
    }

    // A Bayeux message on channel with data (JSON text) through handle_message.
    void send(const std::string& channel, const std::string& data) {
        device::Document message(-1);
        // The data is pasted in as raw JSON, so a caller can pass an object, a number or a wrong
        // type, and must do its own escaping. A text that doesn't parse ends send() at the
        // assertion and nothing is delivered, but the calling test goes on, because a fatal gtest
        // assertion returns from the current function alone.
        message.Parse(("{\"channel\":\"" + channel + "\",\"data\":" + data + "}").c_str());
        ASSERT_FALSE(message.HasParseError()) << data;
        dev->handle_message(client, message);
    }
    // Gives the text of the one answer the client received. With no answer or several it returns a
    // text such as "answers: 0", which fails the caller's comparison readably and avoids indexing
    // an empty vector.
    std::string query(const std::string& name) {
        send("/service/ravenna/query", "{\"query\":\"" + name + "\"}");
        auto answers = client->take();
        if (answers.size() != 1) return "answers: " + std::to_string(answers.size());
        EXPECT_EQ(answers[0].channel, "/ravenna/query");
        return answers[0].text;
    }
    // A configuration message given as JSON text; the error it ends with, else "".
    std::string configure(const std::string& json) {
        // The exception's type is lost here, since the caller gets its text alone and "" stands
        // for success. Tests that care whether it was device::refused or device::not_found must
        // call the device or send() themselves.
        device::Document message(-1);
        message.Parse(json.c_str());
        EXPECT_FALSE(message.HasParseError()) << json;
        try {
            dev->configure(message);
        } catch (const std::exception& e) {
            return e.what();
        }
        return std::string();
    }
    // Channel, text and whether the sender is included, of each publication.
    strings published() {
        // Taking empties the recorder, so a second call shows what came since the first, and a
        // bare published() serves to discard earlier publications. An entry reads
        // "/ravenna/settings {...} -", where the trailing minus means the sender was left out and
        // a plus that it was included.
        strings out;
        for (auto& p : dev->recorder()->take()) out.push_back(p.channel + " " + p.text + (p.to_sender ? " +" : " -"));
        return out;
    }
    std::string ios() { return dev->ios_text(); }

    // Declared before dev because members are initialised in declaration order and dev's
    // initialiser uses loop.
    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>();
    // The last argument is the configuration path that comes back in the hook text "save
    // /tmp/conf.json".
    std::shared_ptr<test::commands_device> dev = std::make_shared<test::commands_device>(
        std::make_shared<test::recording_handler>(), std::make_shared<test::rv_network>(), loop, "/tmp/conf.json");
    std::shared_ptr<test::recording_client> client = std::make_shared<test::recording_client>();
    std::shared_ptr<test::recording_bridge> bridge;
};

// --- queries -------------------------------------------------------------------------

TEST_F(Routing, QueriesAnswerTheAskerAloneWithTheExactResult) {
    // The delays are 0, then two to five frames, then 1024 and 2048 for the smaller frames: 64
    // gives 128, 192, 256, 320, 1024, 2048. Rows 170 and 171 pin the edge where the two fixed
    // entries disappear; six frames are 1020 and 1026 there. A frame size of 0 isn't rejected and
    // yields repeated zeros. For codecs, 352800 brings in the DSD entries while the higher 384000
    // does not, so the choice is not a simple "at least" test.
    struct row {
        unsigned frame, rate;
        const char* query;
        const char* answer;
    } rows[] = {
        {64, 48000, "sessionSinkDelays", R"({"query":"sessionSinkDelays","result":[0,128,192,256,320,1024,2048]})"},
        {256, 48000, "sessionSinkDelays", R"({"query":"sessionSinkDelays","result":[0,512,768,1024,1280]})"},
        {170, 48000, "sessionSinkDelays", R"({"query":"sessionSinkDelays","result":[0,340,510,680,850,1024,2048]})"},
        {171, 48000, "sessionSinkDelays", R"({"query":"sessionSinkDelays","result":[0,342,513,684,855]})"},
        {0, 48000, "sessionSinkDelays", R"({"query":"sessionSinkDelays","result":[0,0,0,0,0,1024,2048]})"},
        {64, 48000, "sessionSourceCodecs", R"({"query":"sessionSourceCodecs","result":["L16","L24"]})"},
        {64, 352800, "sessionSourceCodecs",
         R"({"query":"sessionSourceCodecs","result":["L16","L24","DSD64","DSD64_32","DSD128","DSD128_32","DSD256"]})"},
        {64, 384000, "sessionSourceCodecs", R"({"query":"sessionSourceCodecs","result":["L16","L24"]})"},
        {64, 48000, "frameSize", R"({"query":"frameSize","result":[64]})"},
        {4096, 48000, "frameSize", R"({"query":"frameSize","result":[4096]})"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.query) + " frame " + std::to_string(r.frame) + " rate " + std::to_string(r.rate));
        // Both values are set before asking, on the one device the rows share, so a row depends on
        // no earlier row.
        dev->frame_size = r.frame;
        dev->rate = r.rate;
        EXPECT_EQ(query(r.query), r.answer);
        // The answer went to the asker through client; an empty recorder and bridge show that it
        // was not also broadcast.
        EXPECT_TRUE(published().empty());
        EXPECT_TRUE(bridge->publications().empty());
    }
}

TEST_F(Routing, QueriesAreAnsweredWhilePublicationIsSuspended) {
    // Kept in a named local so that it lives until the end of the test and both queries run during
    // the pause. The session list is empty because no session was added, and 64 is the frame size
    // the test device starts with.
    auto pause = dev->pause();
    EXPECT_EQ(query("frameSize"), R"({"query":"frameSize","result":[64]})");
    EXPECT_EQ(query("sessions"), R"({"query":"sessions","result":[]})");
}

TEST_F(Routing, OtherQueriesGoToTheFramework) {
    // The answer names the query "devices" although "devices_ex" was asked, so a client can't
    // match this answer by the name it sent.
    EXPECT_EQ(query("devices_ex"), R"({"query":"devices","result":[]})");
    // Near misses of a known query: another case, a trailing blank, a number and no name. None may
    // be taken for frameSize; they raise an error and leave the client without an answer.
    for (const char* data : {R"({"query":"FrameSize"})", R"({"query":"frameSize "})", R"({"query":7})", R"({})"}) {
        SCOPED_TRACE(data);
        try {
            send("/service/ravenna/query", data);
            ADD_FAILURE() << "answered";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 can match at the very start alone, which makes it a prefix
            // test. The rest of the message is left open.
            EXPECT_EQ(std::string(e.what()).rfind("Unknown query: ", 0), 0u) << e.what();
        }
        EXPECT_TRUE(client->take().empty());
    }
}

// --- commands --------------------------------------------------------------------------

TEST_F(Routing, CommandsLogTheirTextAndCallTheirHook) {
    struct row {
        const char* command;
        const char* log;
        const char* hook;
    } rows[] = {
        {"shutdown", "SHUTDOWN!!!!!!!!!!!!!!!!!!!!\n", "shutdown"},
        {"reboot", "REBOOT!!!!!!!!!!!!!!!!!!!!\n", "reboot"},
        {"reboot_rescue", "REBOOT IN RESCUE MODE!!!!!!!!!!!!!!!!!!!!\n", "reboot_rescue"},
        {"restart", "RESTART !!!!!!!!!!!!!!!!!!!!\n", "restart"},
        {"save", "SAVE!!!!!!!!!!!!!!!!!!!!\n", "save /tmp/conf.json"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        // Created anew for each row, so the capture holds that command's records and the count of
        // one is exact.
        test::syslog_capture logs;
        send("/service/ravenna/commands", std::string("{\"command\":\"") + r.command + "\"}");
        // The hook list is compared whole, so a command that also triggered a second hook would
        // fail. The save row carries the path given to the device's constructor.
        EXPECT_EQ(dev->take_hooks(), strings{r.hook});
        auto records = logs.take();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].priority, 5);
        EXPECT_NE(records[0].text.find(r.log), std::string::npos) << records[0].text;
        // A successful command is silent towards its sender; failure is reported by an exception
        // instead, as the failed save below shows.
        EXPECT_TRUE(client->take().empty());
        EXPECT_TRUE(published().empty());
    }
}

TEST_F(Routing, AFailedSaveIsAnErrorToTheAsker) {
    // Makes the scripted save hook report failure. The hook is still recorded at the end, which
    // proves the save was attempted and that the error comes from its result.
    dev->save_answer = false;
    try {
        send("/service/ravenna/commands", R"({"command":"save"})");
        ADD_FAILURE() << "a failed save answered as done";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to save the configuration.");
    }
    EXPECT_EQ(dev->take_hooks(), strings{"save /tmp/conf.json"});
}

TEST_F(Routing, OtherCommandsGoToTheFrameworkAndCallNoHook) {
    send("/service/ravenna/commands", R"({"command":"update"})");
    auto answers = client->take();
    ASSERT_EQ(answers.size(), 1u);
    // The update command answers with the whole state under the path "$". Just its beginning is
    // compared, so members added further back don't break the test.
    EXPECT_EQ(answers[0].text.rfind(R"({"path":"$","value":{"identity":{"name":"Studio"})", 0), 0u);
    // Command names match exactly, by case and by type: "Reboot" and an array holding "reboot" are
    // refused like an invented name. The refusal lists the known commands to help the sender.
    for (const char* data : {R"({"command":"bogus"})", R"({"command":"Reboot"})", R"({"command":["reboot"]})"}) {
        SCOPED_TRACE(data);
        try {
            send("/service/ravenna/commands", data);
            ADD_FAILURE() << "accepted";
        } catch (const device::refused& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Unknown command: ", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find("(known: update, save, restart, reboot, reboot_rescue, shutdown)"),
                      std::string::npos)
                << e.what();
        }
    }
    // Checked once after the loop, because hooks pile up until taken: neither the update nor a
    // refused command may have left one.
    EXPECT_TRUE(dev->take_hooks().empty());
}

// --- row 1: the device name ----------------------------------------------------------

// An empty name is no name to register: refused, and a name change touches nothing else.
TEST_F(Routing, ANameIsSetAnEmptyOneRefusedAndTheIoNamesStay) {
    // A channel gets a recognisable name first, so that a device name change which rebuilt or
    // reset the ios would be noticed. Its publication and hook are then dropped to keep the
    // comparisons below exact.
    EXPECT_EQ(configure(R"({"path":"$.ios[?(@.id=='1')][0].ins[0]","value":{"name":"zz-io"}})"), "");
    published();
    dev->take_hooks();
    EXPECT_EQ(configure(R"({"path":"$.identity.name","value":"Booth"})"), "");
    EXPECT_EQ(dev->identity(), "Booth");
    EXPECT_TRUE(dev->name_set());
    EXPECT_EQ(published(), strings{R"(/ravenna/settings {"path":"$.identity.name","value":"Booth"} -)"});

    const std::string ios_before = ios();
    // The same refusal must hold by the three routes to the name: the identity object, the name's
    // own path and the whole state. An empty text and null give different errors, so either of the
    // two is accepted in the loop.
    for (const char* message : {R"({"path":"$.identity","value":{"name":""}})", R"({"path":"$.identity.name","value":""})",
                                R"({"path":"$.identity.name","value":null})", R"({"path":"$","value":{"identity":{"name":null}}})"}) {
        SCOPED_TRACE(message);
        const std::string error = configure(message);
        EXPECT_TRUE(error == "the device name must not be empty" || error == "the device name must be a text") << error;
        EXPECT_EQ(dev->identity(), "Booth");
        EXPECT_EQ(ios(), ios_before);
        EXPECT_TRUE(published().empty());
        EXPECT_TRUE(dev->take_hooks().empty());
    }
    // Confirms that the snapshot really contains the renamed channel; without this the equality
    // checks in the loop would say nothing about io names.
    EXPECT_NE(ios_before.find(R"({"name":"zz-io")"), std::string::npos) << ios_before;
    // Covers the accepted renames as well as the refused ones, since the bridge's list isn't
    // emptied in between: name messages are not offered to bridges.
    EXPECT_TRUE(bridge->set_states().empty());
}

TEST_F(Routing, AWholeStateWithANameIsANameMessageOnly) {
    // Once a whole state carries an identity name, the rest of it is ignored. The sample rate of
    // 96000 in the same message must neither reach the rate hook nor change the starting rate of
    // 48000.
    EXPECT_EQ(configure(R"({"path":"$","value":{"identity":{"name":"Booth"},)"
                        R"("ios":[{"configuration":{"sampleRate":96000}}],"frame_size_at_1FS":64}})"),
              "");
    EXPECT_EQ(dev->identity(), "Booth");
    EXPECT_EQ(dev->rate, 48000u);
    EXPECT_TRUE(dev->take_hooks().empty());
    EXPECT_TRUE(bridge->set_states().empty());
}

// A refused name reaches the sender as every other refusal does.
TEST_F(Routing, NameErrorsReachTheSenderAndLeaveTheFlag) {
    // A valid name sets the flag first, so the rows can show that a refused name neither clears it
    // nor replaces "Booth".
    EXPECT_EQ(configure(R"({"path":"$.identity.name","value":"Booth"})"), "");
    published();
    struct row {
        // Held in raw literals, so the backslashes of the first row reach the JSON parser as
        // escapes and become a real carriage return and line feed, the control characters its
        // error speaks of.
        const char* message;
        const char* error;
    } rows[] = {
        {R"({"path":"$.identity.name","value":"x\r\ns=y"})", "the device name must not contain control characters"},
        {R"({"path":"$.identity.name","value":5})", "the device name must be a text"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        EXPECT_EQ(configure(r.message), r.error);
        EXPECT_EQ(dev->identity(), "Booth");
        EXPECT_TRUE(dev->name_set());
        EXPECT_TRUE(published().empty());
    }
}

// --- rows 2-5: input and output names -------------------------------------------------

TEST_F(Routing, InputAndOutputNamesAreRewrittenHookedAndEchoed) {
    // Paths are pasted into JSON text, hence the \" in the rows that quote the id with double
    // quotes; both quote styles must select the io. The hook text is the direction, the io id, the
    // zero-based channel index and the new name, so ins[1] of io 1 gives "ins 1 1 N".
    struct row {
        const char* path;
        const char* hook;
    } rows[] = {
        {R"($.ios[?(@.id=='1')][0].ins[1])", "ins 1 1 N"},
        {R"($.ios[?(@.id==\"2\")][0].ins[0])", "ins 2 0 N"},
        {R"($.ios[?(@.id=='1')][0].ins[?(@.id==0)][0])", "ins 1 0 N"},
        {R"($.ios[?(@.id=='2')][0].outs[1])", "outs 2 1 N"},
        {R"($.ios[?(@.id==\"1\")][0].outs[?(@.id==1)][0])", "outs 1 1 N"},
        {R"(prefix $.ios[?(@.id=='1')][0].ins[0].name)", "ins 1 0 N"},  // searched, not matched whole
        {R"($.ios[?(@.id=='io3')][0].ins[0])", "ins io3 0 N"},           // an id that is no number
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        const std::string message = std::string(R"({"path":")") + r.path + R"(","value":{"name":"N"}})";
        EXPECT_EQ(configure(message), "");
        EXPECT_EQ(dev->take_hooks(), strings{r.hook});
        // The expected echo is the sent message parsed and written out again. Comparing with the
        // raw text would fail on mere formatting, since the publication is serialised by the same
        // library.
        device::Document parsed(-1);
        parsed.Parse(message.c_str());
        EXPECT_EQ(published(), strings{"/ravenna/settings " + rapidjson::ConstValueRef(parsed).ToString() + " -"});
    }
    const std::string text = ios();
    // Adds up the rows for io 1: both inputs and the second output were renamed, while the first
    // output keeps its default "outs 1". Default names count from 1, whereas paths and hooks count
    // from 0.
    EXPECT_NE(text.find(R"("ins":[{"name":"N","state":{"_status":0}},{"name":"N")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("outs":[{"name":"outs 1","state":{"_status":0}},{"name":"N")"), std::string::npos) << text;
}

// Past the stored capacity a name is refused, not cut; the longest one fits whole.
TEST_F(Routing, ALongNameIsRefusedNotCut) {
    // Takes both sides of the limit: 33 bytes are refused with nothing stored, hooked or
    // published, and 32 are stored and handed to the hook in full.
    const std::string before = ios();
    EXPECT_EQ(configure(R"({"path":"$.ios[?(@.id=='1')][0].ins[0]","value":{"name":")" + std::string(33, 'x') + "\"}}"),
              "an io name is longer than 32 bytes");
    EXPECT_EQ(ios(), before);
    EXPECT_TRUE(dev->take_hooks().empty());
    EXPECT_TRUE(published().empty());
    const std::string name(32, 'x');
    EXPECT_EQ(configure(R"({"path":"$.ios[?(@.id=='1')][0].ins[0]","value":{"name":")" + name + "\"}}"), "");
    EXPECT_NE(ios().find("{\"name\":\"" + name + "\","), std::string::npos) << ios();
    EXPECT_EQ(dev->take_hooks(), strings{"ins 1 0 " + name});
}

TEST_F(Routing, ARenameOfNoChannelIsAnErrorAndChangesNothing) {
    const std::string before = ios();
    // The index rows separate two failures. 4294967295 is the largest unsigned 32-bit value and is
    // still looked up, giving "no input"; 99999999999 does not fit and is reported as out of
    // range. Wrong types, unknown members and an unknown io have their own texts. A known member
    // other than the name, as in the last row, is accepted without effect.
    struct row {
        const char* path;
        const char* value;
        const char* error;
    } rows[] = {
        {R"($.ios[?(@.id=='1')][0].ins[2])", R"({"name":"N"})", "no input 2 in io 1"},
        {R"($.ios[?(@.id=='1')][0].outs[?(@.id==7)][0])", R"({"name":"N"})", "no output 7 in io 1"},
        {R"($.ios[?(@.id=='1')][0].ins[4294967295])", R"({"name":"N"})", "no input 4294967295 in io 1"},
        {R"($.ios[?(@.id=='1')][0].ins[99999999999])", R"({"name":"N"})", "io index out of range: 99999999999"},
        {R"($.ios[?(@.id=='1')][0].ins[0])", R"({"name":3})", "an io name must be a text, not 3"},
        {R"($.ios[?(@.id=='1')][0].ins[0])", R"({"name":"a\u001bb"})", "an io name must not contain control characters"},
        {R"($.ios[?(@.id=='9')][0].ins[0])", R"({"name":"N"})", "no io 9"},
        {R"($.ios[?(@.id=='1')][0].ins[0])", R"({"label":"N"})", "an input has no member label"},
        {R"($.ios[?(@.id=='1')][0].outs[0])", R"({"nme":"N"})", "an output has no member nme"},
        {R"($.ios[?(@.id=='1')][0].ins[0])", R"("N")", "the value of an input must be an object"},
        {R"($.ios[?(@.id=='1')][0].ins[0])", R"({"name":null})", "an io name must be a text, not null"},
        // Nothing happens, without an error:
        {R"($.ios[?(@.id=='1')][0].ins[0])", R"({"state":{}})", ""},  // no name
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(configure(std::string(R"({"path":")") + r.path + R"(","value":)" + r.value + "}"), r.error);
        // An error alone would not be enough: the document must be unchanged too, and neither the
        // driver hook nor a client nor the bridge may hear of the message.
        EXPECT_EQ(ios(), before);
        EXPECT_TRUE(dev->take_hooks().empty());
        EXPECT_TRUE(published().empty());
        EXPECT_TRUE(bridge->set_states().empty());
    }
}

// --- row 6: an io's "configured" flag ------------------------------------------------

TEST_F(Routing, TheConfiguredFlagOfAnIo) {
    // The io is chosen by its id; the index after the filter has no influence, as the row with [5]
    // shows. Ios 2 and io3 are switched off and on again, so both end up configured.
    struct row {
        const char* path;
        const char* value;
        const char* io;
        const char* flag;
    } rows[] = {
        {R"($.ios[?(@.id=='2')][0])", R"({"configured":false})", "2", "false"},
        {R"($.ios[?(@.id==\"2\")][0])", R"({"configured":true})", "2", "true"},
        {R"($.ios[?(@.id=='io3')][0])", R"({"configured":false})", "io3", "false"},
        {R"($.ios[?(@.id=='io3')][5])", R"({"configured":true})", "io3", "true"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(configure(std::string(R"({"path":")") + r.path + R"(","value":)" + r.value + "}"), "");
        const std::string text = ios();
        const std::size_t at = text.find(std::string("{\"id\":\"") + r.io + "\"");
        ASSERT_NE(at, std::string::npos);
        // Cuts out the text of one io, up to the next "id" key. The search starts 5 characters on,
        // beyond the start of this io's own key. For the last io nothing is found and end is npos;
        // substr then clamps the length to the end of the text.
        const std::size_t end = text.find("\"id\":", at + 5);
        EXPECT_NE(text.substr(at, end - at).find(std::string("\"configured\":") + r.flag), std::string::npos) << text;
        EXPECT_EQ(published().size(), 1u);
    }
    // A flag that is no bool is refused, the io unchanged.
    const std::string before = ios();
    // The expected wording follows from the first character of the value: a quote means "a text",
    // the 2 of 2.5 means "a fraction", and 1 and 0 are quoted as they are. Numbers are thus not
    // taken as booleans.
    for (const char* v : {"1", "0", "2.5", "\"true\""}) {
        EXPECT_EQ(configure(std::string(R"({"path":"$.ios[?(@.id=='2')][0]","value":{"configured":)") + v + "}}"),
                  std::string("configured must be true or false, not ") +
                      (v[0] == '"' ? "a text" : v[0] == '2' ? "a fraction" : v))
            << v;
        EXPECT_EQ(ios(), before) << v;
        EXPECT_TRUE(published().empty()) << v;
    }
    // Another io keeps its flag; no "configured" changes nothing; a member an io has not
    // is the client's typo, refused.
    EXPECT_NE(ios().find(R"("configured":true)"), std::string::npos);
    // An io's name is a known member, so this passes without error, yet it changes and publishes
    // nothing, as the comparison after the next call confirms.
    EXPECT_EQ(configure(R"({"path":"$.ios[?(@.id=='1')][0]","value":{"name":"1"}})"), "");
    EXPECT_EQ(configure(R"({"path":"$.ios[?(@.id=='1')][0]","value":{"enabled":false}})"), "an io has no member enabled");
    EXPECT_EQ(ios(), before);
    EXPECT_TRUE(published().empty());
}

// The flag is changed under the device mutex: store_state copies and a rate change
// rewrites the same document from other threads.
TEST_F(Routing, TheConfiguredFlagWaitsForTheDeviceMutex) {
    // Two promises fix the order of the threads: held tells that the holder owns the mutex,
    // release tells it to let go.
    std::promise<void> held, release;
    std::thread holder([&] {
        boost::lock_guard lock(dev->device_mutex());
        held.set_value();
        release.get_future().wait();
    });
    // Without this wait the configure call could get the mutex before the holder does, and the
    // timeout expected below would not occur.
    held.get_future().wait();
    // The async policy is required: a deferred call would not start by itself, and wait_for would
    // report deferred instead of timeout.
    auto change = std::async(std::launch::async, [&] {
        return configure(R"({"path":"$.ios[?(@.id=='1')][0]","value":{"configured":false}})");
    });
    // A non-fatal check on purpose of control flow: returning here would skip the release and the
    // join, and destroying a joinable std::thread terminates the program. The fatal assertion
    // comes after the join.
    EXPECT_EQ(change.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the flag changed while another thread held the device mutex";
    release.set_value();
    holder.join();
    ASSERT_EQ(change.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(change.get(), "");
    EXPECT_NE(ios().find(R"("configured":false)"), std::string::npos);
}

// Flag changes against whole-state copies on another thread (a race shows under TSan).
TEST_F(Routing, TheConfiguredFlagAndStateCopiesAcrossThreads) {
    // Atomic because the reader polls it while this thread writes it. It must be set before the
    // join, or the reader would loop on and the join would not return.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) dev->get_state();
    });
    // The last round has i = 199, which is odd and writes true; the final check builds on that.
    for (int i = 0; i < 200; ++i)
        configure(std::string(R"({"path":"$.ios[?(@.id=='1')][0]","value":{"configured":)") +
                  (i % 2 ? "true" : "false") + "}}");
    stop = true;
    reader.join();
    EXPECT_NE(ios().find(R"("configured":true)"), std::string::npos);
}

// --- rows 7-9 ------------------------------------------------------------------------

TEST_F(Routing, TheIoSampleRate) {
    const std::string supported = " (supported: 44100, 48000, 88200, 96000)";
    struct row {
        const char* path;
        const char* value;
        // A std::string, unlike its neighbours, because several rows join their text with
        // supported at run time, and a plain pointer into such a temporary would dangle.
        std::string error;
        const char* hook;
        // The rate expected after the row. It carries over from row to row: the first three set
        // 96000, 44100 and 88200, and the later ones are refused or empty, so they must all leave
        // 88200. Reordering the rows means recalculating this column.
        unsigned rate;
        // False in the one row where the driver turns down an advertised rate. There the hook is
        // called with 48000, but the rate stays and the error names both values.
        bool device_takes = true;
    } rows[] = {
        {"$.ios[0].configuration", R"({"sampleRate":96000})", "", "rate 96000", 96000},
        {R"($.ios[?(@.id=='1')][0].configuration)", R"({"sampleRate":44100})", "", "rate 44100", 44100},
        {R"($.ios[?(@.id==\"io3\")][0].configuration)", R"({"sampleRate":88200})", "", "rate 88200", 88200},
        // Outside the advertised rates: the device is not asked.
        {"$.ios[0].configuration", R"({"sampleRate":0})", "sampleRate 0 is not supported" + supported, "", 88200},
        {"$.ios[0].configuration", R"({"sampleRate":12345})", "sampleRate 12345 is not supported" + supported, "",
         88200},
        {"$.ios[0].configuration", R"({"sampleRate":192000})", "sampleRate 192000 is not supported" + supported, "",
         88200},
        // Advertised, but refused by the device: the answer says so.
        {"$.ios[0].configuration", R"({"sampleRate":48000})",
         "sampleRate 48000 was refused by the driver; the rate stays 88200" + supported, "rate 48000", 88200, false},
        // Another type, null included, is the sender's mistake and is named as one.
        {"$.ios[0].configuration", R"({"sampleRate":-1})", "sampleRate must be an unsigned integer, not -1", "", 88200},
        {"$.ios[0].configuration", R"({"sampleRate":"48000"})", "sampleRate must be an unsigned integer, not a text", "",
         88200},
        {"$.ios[0].configuration", R"({"sampleRate":null})", "sampleRate must be an unsigned integer, not null", "",
         88200},
        {"$.ios[0].configuration", R"({"sampleRate":48000.5})", "sampleRate must be an unsigned integer, not 48000.5",
         "", 88200},
        {"$.ios[0].configuration", R"({"rate":96000})", "an io's configuration has no member rate", "", 88200},
        {"$.ios[0].configuration", R"({"sampleRate":96000,"x":1})", "an io's configuration has no member x", "", 88200},
        {"$.ios[0].configuration", R"([96000])", "the value of an io's configuration must be an object", "", 88200},
        {"$.ios[0].configuration", R"({})", "", "", 88200},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.path) + " " + r.value);
        dev->set_rate_answer = r.device_takes;
        EXPECT_EQ(configure(std::string(R"({"path":")") + r.path + R"(","value":)" + r.value + "}"), r.error);
        const strings hooks = dev->take_hooks();
        // An empty hook text means that no call is expected. It needs its own case, since
        // strings{""} is a list with one empty entry and not an empty list.
        EXPECT_EQ(hooks, *r.hook ? strings{r.hook} : strings{});
        EXPECT_EQ(dev->rate, r.rate);
        EXPECT_TRUE(bridge->set_states().empty());
    }
}

TEST_F(Routing, TheFrameSizeIsDroppedUnseen) {
    // The second message also asks for sinks_SSM. It is dropped along with the frame size, without
    // an error, so a whole state containing a frame size changes nothing else either.
    for (const char* m : {R"({"path":"$.frame_size_at_1FS","value":128})",
                          R"({"path":"$","value":{"frame_size_at_1FS":128,"sessions":{"sinks_SSM":true}}})"}) {
        SCOPED_TRACE(m);
        EXPECT_EQ(configure(m), "");
        EXPECT_TRUE(published().empty());
        EXPECT_TRUE(bridge->set_states().empty());
        EXPECT_FALSE(dev->sinks_SSM());
    }
}

TEST_F(Routing, EverythingElseGoesToTheBridgesInOrderThenAlwaysTheFramework) {
    // Added after the bridge from SetUp and therefore asked second. Both answer "not mine" at
    // first, so both see the first message and the framework still applies it.
    auto second = std::make_shared<test::recording_bridge>(*dev, "second");
    dev->add_bridge(second);
    EXPECT_EQ(configure(R"({"path":"$.sessions.sinks_SSM","value":true})"), "");
    EXPECT_EQ(bridge->set_states(), strings{"$.sessions.sinks_SSM true"});
    EXPECT_EQ(second->set_states(), strings{"$.sessions.sinks_SSM true"});
    EXPECT_TRUE(dev->sinks_SSM());

    bridge->set_state_answer = true;  // the first bridge takes it: the second is not asked
    EXPECT_EQ(configure(R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":32})"), "");
    // Unlike published(), set_states() keeps its entries, so the sizes are running totals: the
    // first bridge has now seen two messages, the second still one. The value 32 checked next
    // shows that the framework applies the setting even when a bridge has taken it.
    EXPECT_EQ(bridge->set_states().size(), 2u);
    EXPECT_EQ(second->set_states().size(), 1u);
    EXPECT_EQ(dev->sinks_safety_playout_delay_at_1FS(), 32);

    // The framework's refusals reach the caller before any bridge hears of the message.
    EXPECT_EQ(configure(R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":"x"})"),
              "sinks_safety_playout_delay_at_1FS must be an integer from 0 to 65536, not a text");
    EXPECT_EQ(bridge->set_states().size(), 2u);
    EXPECT_EQ(second->set_states().size(), 1u);
    // A path that neither the device nor a bridge's settings name.
    EXPECT_EQ(configure(R"({"path":"$.nothing","value":1})"), "Unknown path: $.nothing");
    EXPECT_EQ(configure(R"({"value":1})"), "configuration message without a text \"path\"");
    EXPECT_EQ(configure(R"({"path":5,"value":{}})"), "configuration message without a text \"path\"");
    // Calls the device directly because configure() in the fixture would hide the exception's
    // type. The temporary document lives until the end of the full expression, long enough for the
    // call.
    EXPECT_THROW(dev->configure(device::Document(-1).Parse(R"({"path":5,"value":{}})")), device::refused);
}

// Names set over the API outlive every rebuild of the ios document (a rate or channel
// change), also by the first io's position.
TEST_F(Routing, IoNamesSurviveTheRebuildOfTheIos) {
    // The first rename addresses the io by position, the second by id. The hooks below show that
    // position 0 was resolved to io id 1 before the name was passed on.
    EXPECT_EQ(configure(R"({"path":"$.ios[0].ins[1]","value":{"name":"first-io"}})"), "");
    EXPECT_EQ(configure(R"({"path":"$.ios[?(@.id=='2')][0].outs[0]","value":{"name":"aux-out"}})"), "");
    // The extra parentheses are needed: braces don't protect commas from the preprocessor, which
    // would otherwise see three macro arguments.
    EXPECT_EQ(dev->take_hooks(), (strings{"ins 1 1 first-io", "outs 2 0 aux-out"}));
    dev->update_ios(false);
    const std::string text = ios();
    EXPECT_NE(text.find(R"({"name":"first-io")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"name":"aux-out")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"name":"ins 1")"), std::string::npos) << text;  // the others stay the driver's
}

// What can be read of a channel can be written where it is a name; for anything else the
// refusal says which path writes it.
TEST_F(Routing, AChannelNameIsWrittenByItsOwnPathToo) {
    // A path ending in .name is turned into the object form before it is applied and published:
    // "$.ios[0].ins[1].name" with "N1" is echoed as "$.ios[0].ins[1]" with {"name":"N1"}. Clients
    // thus see one form whichever was sent. Rows with an empty echoed_path are refusals, with no
    // hook and no publication.
    struct row {
        const char* path;
        const char* value;
        const char* error;
        const char* hook;
        const char* echoed_path;
    } rows[] = {
        {"$.ios[0].ins[1].name", R"("N1")", "", "ins 1 1 N1", "$.ios[0].ins[1]"},
        {"$.ios[0].outs[0].name", R"("N2")", "", "outs 1 0 N2", "$.ios[0].outs[0]"},
        {R"($.ios[?(@.id=='2')][0].ins[?(@.id==1)][0].name)", R"("N3")", "", "ins 2 1 N3",
         R"($.ios[?(@.id=='2')][0].ins[?(@.id==1)][0])"},
        {"$.ios[0].ins[0].name", "7", "an io name must be a text, not 7", "", ""},
        {"$.ios[0].ins[9].name", R"("N")", "no input 9 in io 1", "", ""},
        {"$.ios[0].ins[0].id", R"("x")",
         R"(Unknown path: $.ios[0].ins[0].id (only a channel's name is written: {"path":"$.ios[0].ins[0]","value":{"name":...}}))",
         "", ""},
        {"$.sessions.sinks[?(@.id==4)][0].name", R"("x")",
         R"(Unknown path: $.sessions.sinks[?(@.id==4)][0].name (a session's members are written through its object: {"path":"$.sessions.sinks[?(@.id==4)][0]","value":{"name":...}}))",
         "", ""},
        {"$.sessions.sources[?(@.id==4)][0].streams[0].ttl", "3",
         R"(Unknown path: $.sessions.sources[?(@.id==4)][0].streams[0].ttl (a session's members are written through its object: {"path":"$.sessions.sources[?(@.id==4)][0].streams[0]","value":{"ttl":...}}))",
         "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(configure(std::string(R"({"path":")") + r.path + R"(","value":)" + r.value + "}"), r.error);
        EXPECT_EQ(dev->take_hooks(), *r.hook ? strings{r.hook} : strings{});
        const strings echoed = published();
        if (!*r.echoed_path) {
            EXPECT_TRUE(echoed.empty());
            continue;
        }
        // Parsed and serialised again so that both sides of the comparison have the library's
        // formatting.
        device::Document expected(-1);
        expected.Parse((std::string(R"({"path":")") + r.echoed_path + R"(","value":{"name":)" + r.value + "}}").c_str());
        EXPECT_EQ(echoed, strings{"/ravenna/settings " + rapidjson::ConstValueRef(expected).ToString() + " -"});
    }
    // Read after the last row, so it also shows that the refused rows did not disturb the three
    // names stored before them.
    const std::string text = ios();
    EXPECT_NE(text.find(R"({"name":"N1")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"name":"N2")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"name":"N3")"), std::string::npos) << text;
}

// A session id that names nothing is the caller's to know, as not found, by either way in.
TEST_F(Routing, DeletingASessionThatDoesNotExistIsNotFound) {
    for (const char* kind : {"sinks", "sources"}) {
        SCOPED_TRACE(kind);
        const std::string path = std::string("$.sessions.") + kind + "[?(@.id==99)][0]";
        // The second letter tells the kinds apart: "sinks" has an i there, "sources" an o.
        const std::string error = std::string(kind[1] == 'i' ? "Sink" : "Source") + " not found: session_id = 99";
        EXPECT_EQ(configure(R"({"path":")" + path + R"(","value":null})"), error);
        // The same deletion once more as a CometD message. Here the exception arrives with its
        // type, so not_found can be told from an ordinary refusal, which the text from configure()
        // can't show.
        try {
            send("/service/ravenna/settings", R"({"path":")" + path + R"(","value":null})");
            ADD_FAILURE() << "no error";
        } catch (const device::not_found& e) {
            EXPECT_EQ(e.what(), error);
        }
        EXPECT_TRUE(published().empty());
    }
}

TEST_F(Routing, SettingsOnCometDReachTheRouting) {
    // Joins the two halves tested above: a message on the settings channel must reach the same
    // routing that configure() calls, seen by the rate hook and the new rate.
    send("/service/ravenna/settings", R"({"path":"$.ios[0].configuration","value":{"sampleRate":96000}})");
    EXPECT_EQ(dev->take_hooks(), strings{"rate 96000"});
    EXPECT_EQ(dev->rate, 96000u);
}

}  // namespace
