// The paired-DAC mirror against the fake DAC (tests/common/fake_dac.py) over loopback TCP.
// Arbitrary settings messages reach the mirror as the answer of a command: the fake DAC
// answers with exactly the text a test gives it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "daemon/dac_messages.h"
#include "daemon/ravenna_device_client.h"

namespace {

using ravenna::json_document;
using namespace std::chrono_literals;

// Parse errors are not checked here, so callers must pass well-formed JSON.
json_document parse(const std::string& text) {
    json_document d(0xd100011);
    d.Parse(text);
    return d;
}

using test::answer_with;

// The value is pasted in as raw JSON, so a string has to bring its own quotes: settings("$.a",
// "1") gives {"path":"$.a","value":1}, while a name is passed as "zz" with the quotes included.
std::string settings(const std::string& path, const std::string& value) {
    return R"({"path":")" + path + R"(","value":)" + value + "}";
}

// sink(4) gives $.sessions.sinks[?(@.id==4)][0]. Tests append ".name" or ".streams[0]" to it to
// address a part of the sink.
std::string sink(int id) { return "$.sessions.sinks[?(@.id==" + std::to_string(id) + ")][0]"; }

// Two sinks: 4 (main output) and 7 (headphones).
const char* const whole_state =
    R"({"path":"$","value":{"_modules":[{"id":6,"attenuation":-100,"Mute":false},{"id":7,"attenuation":0}],)"
    R"("_user_interface":{"volume_channels_bitfield":65536},)"
    R"("sessions":{"sources":[],"sinks":[)"
    R"({"id":4,"name":"a","io":"6","source":"s4","delay":"48","state":{"code":3},"streams":[{"map":[0,1]}]},)"
    R"({"id":7,"name":"b","io":"7","source":"s7","delay":null,"state":{"code":2},"streams":[{"map":[]}]}]}}})";

// The sinks of a configuration in one line each: id:name:io:source:delay:code:map.
std::vector<std::string> sink_lines(const json_document& config) {
    // The typed getters need a number for delay and at least one stream in each sink, so this
    // works on what slotGetConfig returns, not on raw DAC text: sink 7 arrives with a null delay
    // and is read here as 65535. Lines keep the order of the array, which lets the tests check the
    // order of the records too.
    std::vector<std::string> out;
    for (const auto& s : config["sessions"]["sinks"].GetArray()) {
        std::string map;
        for (const auto& m : s["streams"][0]["map"].GetArray()) map += (map.empty() ? "" : ",") + std::to_string(m.GetInt());
        out.push_back(std::to_string(s["id"].GetUint()) + ":" + s["name"].GetString() + ":" + s["io"].GetString() +
                      ":" + s["source"].GetString() + ":" + std::to_string(s["delay"].GetUint()) + ":" +
                      std::to_string(s["state"]["code"].GetInt()) + ":" + map);
    }
    return out;
}

// Member order matters: dac comes first because the mirror is constructed with its port. The
// counters are initialised before the constructor body connects the slots that raise them, and
// they are atomic because slots can run on the mirror's listener thread.
class mirror_test : public ::testing::Test {
protected:
    mirror_test() : dac(1.0), mirror("127.0.0.1", dac.port_text()) {
        mirror.signalConnectionLost.connect([this] { ++lost; });
        mirror.signalStarted.connect([this] { ++started; });
    }
    // Starts from a fresh document on each call. Before a whole state has arrived slotGetConfig
    // leaves it untouched, so the result is then still an empty document and must not be indexed.
    json_document config() {
        json_document d(0xd100012);
        mirror.slotGetConfig(d);
        return d;
    }
    // The answer is set before Start, because Start itself sends the command that the state
    // answers. The function returns void because gtest's ASSERT macros need that.
    void start_with(const std::string& state) {
        answer_with(dac, "/service/ravenna/commands", {state});
        ASSERT_TRUE(mirror.Start());
    }
    // One settings message through the mirror, as the answer of a command.
    void feed(const std::string& message) {
        // The answer must be in place before the command goes out. Tests read the model straight
        // after feed returns, so they count on slotSendCommand having applied the answer by then.
        answer_with(dac, "/service/ravenna/commands", {message});
        mirror.slotSendCommand("probe");
    }

    test::fake_dac dac;
    CRavennaDeviceClient mirror;
    std::atomic<int> lost{0};
    std::atomic<int> started{0};
};

// Uses its own DAC and mirror for each delivery mode; the fixture's mirror is never started here.
// The mode and the sink are set on the DAC before Start so that the first whole state already
// carries them.
TEST_F(mirror_test, start_takes_the_whole_state_from_the_update_answer_or_the_first_poll) {
    for (const char* delivery : {"ack", "poll"}) {
        SCOPED_TRACE(delivery);
        test::fake_dac d(1.0);
        d.control(std::string(R"({"op":"set","update_delivery":")") + delivery + "\"}");
        d.push(sink(0), R"({"source":"ravenna_session:x","delay":12})");
        CRavennaDeviceClient m("127.0.0.1", d.port_text());
        std::promise<void> got;
        std::atomic<bool> once{false};
        // Connected before Start so that an early state is not missed. The flag is needed because
        // a second set_value on a promise throws, and a whole state may be signalled more than
        // once.
        m.signalSettings.connect([&](CRavennaDeviceClient::document_ptr data) {
            if ((*data)["path"] == "$" && !once.exchange(true)) got.set_value();
        });
        ASSERT_TRUE(m.Start());
        // When the state comes by poll it may arrive after Start has returned, hence the bounded
        // wait before the model is read.
        ASSERT_EQ(got.get_future().wait_for(10s), std::future_status::ready);
        json_document c(0xd100013);
        m.slotGetConfig(c);
        ASSERT_TRUE(c.IsObject());
        EXPECT_EQ(c["_modules"][0]["id"].GetInt(), 6);
        // The source contains a colon itself. The line reads as id 1, no name, io 6, source
        // ravenna_session:x, delay 12, code 3 and an empty map.
        EXPECT_EQ(sink_lines(c), (std::vector<std::string>{"1::6:ravenna_session:x:12:3:"}));
        auto channels = d.channels();
        // One handshake belongs to the request client and one to the listening client. The single
        // command shows that the state is asked for once, even when it is delivered by poll.
        EXPECT_EQ(std::count(channels.begin(), channels.end(), "/meta/handshake"), 2);
        EXPECT_EQ(std::count(channels.begin(), channels.end(), "/service/ravenna/commands"), 1);
    }
}

TEST_F(mirror_test, sink_records_follow_the_sessions_paths) {
    struct row {
        const char* what;
        std::string message;
        std::vector<std::string> sinks;
    };
    // Records are expected in ascending id order. Delays end up in 16 bits: null and "-1" read as
    // 65535, and 70000 becomes 70000 - 65536 = 4464. A sinks array updates or adds the sinks it
    // lists and keeps the others, so sink 4 stays although the array names only 7 and 2. Null
    // removes sink 4, but for id 0 it leaves a default record.
    const std::vector<row> rows = {
        {"the whole state", "", {"4:a:6:s4:48:3:0,1", "7:b:7:s7:65535:2:"}},
        {"null removes a sink", settings(sink(4), "null"), {"7:b:7:s7:65535:2:"}},
        {"null for id 0 makes an empty record", settings(sink(0), "null"), {"0::::0:0:", "4:a:6:s4:48:3:0,1", "7:b:7:s7:65535:2:"}},
        {"the first stream changes only the map", settings(sink(4) + ".streams[0]", R"({"map":[1,2],"name":"x"})"),
         {"4:a:6:s4:48:3:1,2", "7:b:7:s7:65535:2:"}},
        {"the first stream of a new sink creates it", settings(sink(9) + ".streams[0]", R"({"map":[5]})"),
         {"4:a:6:s4:48:3:0,1", "7:b:7:s7:65535:2:", "9::::0:0:5"}},
        {"a whole sink updates what it carries", settings(sink(7), R"({"source":"n","delay":"-1","state":{"code":1}})"),
         {"4:a:6:s4:48:3:0,1", "7:b:7:n:65535:1:"}},
        {"one field of a sink changes no record", settings(sink(4) + ".name", R"("zz")"),
         {"4:a:6:s4:48:3:0,1", "7:b:7:s7:65535:2:"}},
        {"the sinks array", settings("$.sessions.sinks", R"([{"id":7,"delay":70000},{"id":2,"io":"6"}])"),
         {"2::6::0:0:", "4:a:6:s4:48:3:0,1", "7:b:7:s7:4464:2:"}},
        {"a source changes nothing", settings("$.sessions.sources[?(@.id==1)][0]", R"({"name":"q"})"),
         {"4:a:6:s4:48:3:0,1", "7:b:7:s7:65535:2:"}},
        {"a whole state without sessions keeps the records", settings("$", R"({"_modules":[]})"),
         {"4:a:6:s4:48:3:0,1", "7:b:7:s7:65535:2:"}},
    };
    // Each row gets a new DAC and mirror loaded with whole_state, so no row depends on what an
    // earlier one changed.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test::fake_dac d(1.0);
        CRavennaDeviceClient m("127.0.0.1", d.port_text());
        answer_with(d, "/service/ravenna/commands", {whole_state});
        ASSERT_TRUE(m.Start());
        // An empty message stands for the state as loaded, with no further command sent.
        if (!r.message.empty()) {
            answer_with(d, "/service/ravenna/commands", {r.message});
            m.slotSendCommand("probe");
        }
        json_document c(0xd100014);
        m.slotGetConfig(c);
        EXPECT_EQ(sink_lines(c), r.sinks);
    }
}

// A path that matches something in the model is merged there. One that matches nothing must leave
// the model as it was and print the model, the path and the message to stderr.
TEST_F(mirror_test, other_paths_merge_into_the_model_or_print_where_they_lead_nowhere) {
    start_with(whole_state);
    feed(settings("$._modules[?(@.id==6)][0]", R"({"attenuation":-205,"Mute":true})"));
    auto c = config();
    EXPECT_EQ(c["_modules"][0]["attenuation"].GetInt(), -205);
    EXPECT_TRUE(c["_modules"][0]["Mute"].GetBool());

    testing::internal::CaptureStderr();
    feed(settings("$.nothing.here", "1"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("*m_ptrjsConfig : {"), std::string::npos) << err;
    EXPECT_NE(err.find("path = $.nothing.here\n"), std::string::npos) << err;
    EXPECT_NE(err.find(R"(data : {"path":"$.nothing.here","value":1})"), std::string::npos) << err;
    // Read again, because c was filled before the unknown path was fed.
    auto after = config();
    EXPECT_FALSE(after.HasMember("nothing"));
}

// Guards against emitting signalSettings while the mirror's lock is held: a slot that waits for
// another reader of the mirror would then block.
TEST_F(mirror_test, a_pushed_change_reaches_the_mirror_and_its_signal_after_the_lock_is_released) {
    start_with(whole_state);
    std::promise<bool> unlocked;
    std::atomic<bool> once{false};
    mirror.signalSettings.connect([&](CRavennaDeviceClient::document_ptr data) {
        // Reacts only to the pushed path, and once, since the promise can be set a single time.
        if ((*data)["path"] != "$._modules[?(@.id==6)][0]" || once.exchange(true)) return;
        // Another thread reads the mirror while this slot runs on the listener thread.
        auto reader = std::async(std::launch::async, [&] {
            json_document c(0xd100015);
            mirror.slotGetConfig(c);
            return c["_modules"][0]["attenuation"].GetInt() == -300;
        });
        // get() runs only if the reader finished in time. The result is true only if that reader
        // already saw -300, so the model has to be updated before the signal is raised. The 5 s
        // here is shorter than the test's own 10 s wait, so a blocked reader is reported as false
        // and not as a missing signal.
        unlocked.set_value(reader.wait_for(5s) == std::future_status::ready && reader.get());
    });
    dac.push("$._modules[?(@.id==6)][0]", R"({"attenuation":-300})");
    auto f = unlocked.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST_F(mirror_test, get_config_leaves_the_document_alone_before_any_whole_state) {
    json_document d = parse(R"({"keep":1})");
    mirror.slotGetConfig(d);
    // Compares the serialised text, so an added or dropped member would show as well.
    EXPECT_EQ(rapidjson::ConstValueRef(d).ToString(), R"({"keep":1})");
    // A message other than a whole state does not make a model either.
    answer_with(dac, "/service/ravenna/commands", {settings(sink(4), R"({"io":"6"})")});
    // Start succeeds although the answer is no whole state; the connection counts, not the
    // content.
    ASSERT_TRUE(mirror.Start());
    mirror.slotGetConfig(d);
    EXPECT_EQ(rapidjson::ConstValueRef(d).ToString(), R"({"keep":1})");
}

// Stop ends the connection but not the knowledge: the last model stays readable, and the sink
// records are carried into the next whole state.
TEST_F(mirror_test, model_and_records_survive_stop_and_start) {
    start_with(whole_state);
    EXPECT_EQ(started, 1);
    mirror.Stop();
    EXPECT_EQ(sink_lines(config()).size(), 2u);
    // Not started: a request fails without reaching the DAC.
    dac.clear();
    // The recording was cleared just before, so an empty one afterwards proves that nothing was
    // sent.
    EXPECT_FALSE(mirror.slotConfigure(parse(settings(sink(4), "null"))));
    EXPECT_TRUE(dac.recorded().empty());
    answer_with(dac, "/service/ravenna/commands", {settings("$", R"({"x":1})")});
    ASSERT_TRUE(mirror.Start());
    // x comes from the new whole state. That state has no sessions, so the two sinks can only come
    // from the records kept across the restart.
    auto c = config();
    EXPECT_EQ(c["x"].GetInt(), 1);
    EXPECT_EQ(sink_lines(c).size(), 2u);
    // Neither an ordinary Stop nor a request refused while stopped counts as a lost connection.
    EXPECT_EQ(lost, 0);
}

TEST_F(mirror_test, an_unacknowledged_configuration_is_a_lost_connection) {
    start_with(whole_state);
    // The fault affects one request: the first configuration gets an empty answer, fails and
    // raises the signal once. The same call then succeeds and the count stays at 1, so the mirror
    // remains usable without a new Start.
    dac.fault(R"("kind":"empty","channel":"/service/ravenna/settings")");
    EXPECT_FALSE(mirror.slotConfigure(parse(settings("$._modules[?(@.id==6)][0]", R"({"Mute":true})"))));
    EXPECT_EQ(lost, 1);
    EXPECT_TRUE(mirror.slotConfigure(parse(settings("$._modules[?(@.id==6)][0]", R"({"Mute":true})"))));
    EXPECT_EQ(lost, 1);
}

TEST(mirror_start, a_refusing_host_starts_offline) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel choose a free one at bind. getsockname then reads it back,
    // and closing the socket leaves a port number that refuses connections.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(s);  // nothing listens there now
    const std::string port = std::to_string(ntohs(sa.sin_port));
    CRavennaDeviceClient m("127.0.0.1", port);
    int lost = 0;
    m.signalConnectionLost.connect([&] { ++lost; });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.Start());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot establish a connection with 127.0.0.1:" + port + " starting offline\n"), std::string::npos)
        << err;
    // The signal is raised once even though no connection ever existed, so listeners learn of an
    // offline start the same way as of a later loss.
    EXPECT_EQ(lost, 1);
}

// The DAC's data or a dropped connection must not raise out of Start: its callers run on
// threads where nothing would catch it.
TEST(mirror_start, a_failing_exchange_after_connecting_is_a_lost_connection_not_an_exception) {
    // Where must_fail is false, Start may end either way and only the signals have to agree with
    // its result. exchange_only demands that the failure is reported by the exchange after
    // connecting, not as an offline start.
    struct row {
        const char* what;
        std::string fault;
        bool must_fail;
        bool exchange_only = false;
    };
    // This text goes inside a JSON string of the fault message, hence the doubled escaping: each
    // \\\" in the source is \" in that message and a plain quote once parsed. The delay "abc" is
    // what cannot be converted to a number.
    const std::string bad_delay = "[{\\\"channel\\\":\\\"/service/ravenna/commands\\\",\\\"successful\\\":true,"
                                  "\\\"id\\\":\\\"%ID%\\\"},{\\\"channel\\\":\\\"/ravenna/settings\\\",\\\"data\\\":"
                                  "{\\\"path\\\":\\\"$\\\",\\\"value\\\":{\\\"sessions\\\":{\\\"sinks\\\":"
                                  "[{\\\"id\\\":3,\\\"delay\\\":\\\"abc\\\"}]}}}}]";
    // "drop": the DAC answers, closes the connection and refuses every later one.
    const std::vector<row> rows = {
        {"a sink delay of abc in the update answer",
         R"("kind":"raw","channel":"/service/ravenna/commands","body":")" + bad_delay + "\"", true, true},
        {"the connection dropped at the update", R"("kind":"close","channel":"/service/ravenna/commands")", false},
        {"the DAC gone right after the request client's handshake", R"("kind":"drop","channel":"/meta/handshake")",
         true},
        {"the DAC gone right after the listening client's handshake",
         R"("kind":"drop","channel":"/meta/handshake","after":1)", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test::fake_dac d(1.0);
        d.fault(r.fault);
        CRavennaDeviceClient m("127.0.0.1", d.port_text());
        int lost = 0, started = 0;
        m.signalConnectionLost.connect([&] { ++lost; });
        m.signalStarted.connect([&] { ++started; });
        // Starts as true, so if Start threw, ok would keep that value and the checks below would
        // fail as well.
        bool ok = true;
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(ok = m.Start());
        const std::string err = testing::internal::GetCapturedStderr();
        if (r.must_fail) {
            EXPECT_FALSE(ok);
            // The data fails the exchange after connecting. A DAC gone fails it too, or
            // already the clients' construction when a subscription sees the refusal.
            const bool exchange = err.find("CRavennaDeviceClient::Impl::Start: exception! ") != std::string::npos;
            const bool offline = err.find(" starting offline\n") != std::string::npos;
            // Without exchange_only exactly one of the two messages must appear; both or neither
            // fails the row.
            EXPECT_TRUE(r.exchange_only ? exchange : exchange != offline) << err;
        }
        // Exactly one of the two signals is raised, matching the result: lost for a failed Start,
        // started for a successful one.
        EXPECT_EQ(lost, ok ? 0 : 1);
        EXPECT_EQ(started, ok ? 1 : 0);
        // Stop is called after failed starts too, so it must cope with a mirror that never got
        // going.
        m.Stop();
    }
}

TEST(sink_info, fields_are_read_as_the_device_writes_them) {
    struct row {
        const char* value;
        std::string expected;  // io:name:source:delay:code:map, or "throws"
    };
    // Delay keeps the low 16 bits: -2 becomes 65536 - 2 = 65534 and 70000 becomes 4464. Null reads
    // as 65535, but a delay that is absent stays at 0, as the streams row shows. 1e300 gives 0,
    // and a null entry in the map gives 0 while keeping its position.
    const std::vector<row> rows = {
        {R"({"io":"6","name":"n","source":"s","delay":"48","state":{"code":3},"streams":[{"map":[1,null,3]}]})",
         "6:n:s:48:3:1,0,3"},
        {R"({"delay":"-1"})", ":::65535:0:"},
        {R"({"delay":"+5"})", ":::5:0:"},
        {R"({"delay":70000})", ":::4464:0:"},
        {R"({"delay":-2})", ":::65534:0:"},
        {R"({"delay":null,"name":null,"io":null,"state":{"code":null}})", ":::65535:0:"},
        {R"({"delay":1e300})", ":::0:0:"},
        {R"({"delay":"abc"})", "throws"},
        {R"({"delay":""})", "throws"},
        {R"({"streams":[]})", ":::0:0:"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        // A new record for each row, so fields the value does not carry show their defaults.
        CSinkInfo s(5);
        auto v = parse(r.value);
        if (r.expected == "throws") {
            // Text that is no number, the empty string included, raises the conversion error out
            // of configure. The mirror's Start has to catch it, which the "abc" row of the failing
            // exchange test checks.
            EXPECT_THROW(s.configure(sink(5), v), boost::bad_lexical_cast);
            continue;
        }
        s.configure(sink(5), v);
        std::string map;
        for (auto m : s.map()) map += (map.empty() ? "" : ",") + std::to_string(m);
        EXPECT_EQ(s.io() + ":" + s.name() + ":" + s.source() + ":" + std::to_string(s.delay()) + ":" +
                      std::to_string(s.code()) + ":" + map,
                  r.expected);
    }
}

}  // namespace
