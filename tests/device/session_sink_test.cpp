// The sink framework over the test device: source normalisation, the configuration forms,
// manual and file sources, the rules for a new SDP, the written state and channel maps.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "device/value_checks.h"

#include "device/support/sink_device.h"
#include "device/virtual_enable_shared_from_this.h"
#include "sdp/session_description.h"

namespace {

using lock_type = boost::unique_lock<::device::device_mutex_type>;

// The keyed path addresses the sink with id 1 as an update. The tests use the bare
// "$.sessions.sinks" for the creation form, which follows other rules even on a sink that already
// exists: a name alone restarts there, while here it only renames.
const std::string sink_path = "$.sessions.sinks[?(@.id==1)][0]";

// Both parts are pasted in unescaped, so value must already be JSON text: a string needs its own
// quotes, and a path must hold no double quote.
std::string msg(const std::string& path, const std::string& value) {
    return R"({"path":")" + path + R"(","value":)" + value + "}";
}

// A two-channel L24 stream; port and origin version are the parts tests vary.
std::string stream_sdp(const std::string& origin_version = "1", const std::string& port = "5004",
                       const std::string& extra_session = "", const std::string& session_c = "") {
    // SDP fixes the order of its lines, hence two separate slots: session_c lands before t=, where
    // a session-level connection belongs, and extra_session after it among the attributes. The
    // media section has its own c=, so a session-level one added here is not the address in use.
    return "v=0\r\no=- 42 " + origin_version + " IN IP4 192.168.1.10\r\ns=Stream one\r\n" + session_c +
           "t=0 0\r\na=clock-domain:PTPv2 0\r\n" + extra_session + "m=audio " + port +
           " RTP/AVP 97\r\nc=IN IP4 239.1.2.3/15\r\na=rtpmap:97 L24/48000/2\r\n"
           "a=source-filter: incl IN IP4 239.1.2.3 192.168.1.10\r\n";
}

sdp::session_description_ptr parse(const std::string& text) { return sdp::session_description::parse(text); }

// An io of eight outputs: maps up to eight channels are taken.
const char* const eight_outputs = R"([{"id":"io0","outs":[{},{},{},{},{},{},{},{}]}])";

// The fixture holds one device with a single framework sink of id 1. Tests that loop over rows
// call make() first, so that counters, state and stored settings of one row cannot leak into the
// next.
struct Sink : testing::Test {
    void SetUp() override {
        // The member initialisers below have run by now, so the first device and sink were built
        // before this reset.
        test::test_device::set_id_counter(0);
        dev->set_ios(eight_outputs);
    }
    // Replaces the device and the sink together. Whatever a test put on the old device, such as
    // its sdp_store entries, has to be set again afterwards.
    void make(unsigned ports) {
        dev = std::make_shared<test::sink_device>(ports);
        dev->set_ios(eight_outputs);
        sink = dev->add_framework_sink(1);
    }
    std::string state() const { return dev->sink_state_text(1); }
    // Must stay declared before sink: members are initialised in declaration order, and the
    // initialiser of sink calls into dev.
    std::shared_ptr<test::sink_device> dev = std::make_shared<test::sink_device>(1);
    std::shared_ptr<test::framework_sink> sink = dev->add_framework_sink(1);
};

TEST(VirtualSharedFromThis, OneOwnerCountThroughEveryBaseAndBadWeakPtrWithoutOwner) {
    test::sink_device dev(1);
    // An object on the stack has no shared_ptr owning it, so there is no owner count for
    // shared_from_this to join and it has to throw.
    test::framework_sink unowned(dev, 7);
    EXPECT_THROW(unowned.shared_from_this(), std::bad_weak_ptr);

    auto owned = std::make_shared<test::framework_sink>(dev, 8);
    // The result is held as a pointer to a base class. A count of 2, from owned and again, proves
    // that both share one control block; a separate count made for the base would leave owned at
    // 1.
    std::shared_ptr<device::standard_session_sink> again = owned->shared_from_this();
    EXPECT_EQ(again.get(), owned.get());
    EXPECT_EQ(owned.use_count(), 2);
}

TEST_F(Sink, SourceTextsAreNormalisedComparedAndWrittenBack) {
    struct row {
        const char* before;  // source stored before the message
        const char* value;   // JSON value of "source"
        bool changed;
        const char* stored;
        const char* written;  // "source" of the state
    } rows[] = {
        {"", R"("Studio A")", true, "ravenna_session:Studio A", "Studio A"},
        {"", R"("ravenna_content:x")", true, "ravenna_session:ravenna_content:x", "ravenna_content:x"},
        {"", R"("ravenna_node:n:p")", true, "ravenna_node:n:p", "ravenna_node:n:p"},
        {"", R"("rtsp://h:554/p")", true, "rtsp://h:554/p", "rtsp://h:554/p"},
        {"", R"("sap://S")", true, "sap://S", "sap://S"},
        {"", R"("http://h/a.sdp")", true, "http://h/a.sdp", "http://h/a.sdp"},
        {"", R"("file://a.sdp")", true, "file://a.sdp", "file://a.sdp"},
        {"", R"("RTSP://upper")", true, "ravenna_session:RTSP://upper", "RTSP://upper"},
        {"x", "null", true, "", ""},
        {"", R"("")", false, "", ""},
        {"ravenna_session:A", R"("A")", false, "ravenna_session:A", "A"},
        {"manual://Sess", R"("manual://")", false, "manual://Sess", "manual://Sess"},
        {"manual://Sess", R"("manual://Other")", true, "manual://Other", "manual://Other"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        make(1);
        // Stores the text as it stands, without the normalisation under test, so the row decides
        // exactly what the new value is compared with.
        sink->source(r.before);
        device::Document value(-1);
        value.Parse(r.value);
        bool changed = false;
        {
            lock_type lock(dev->device_mutex());
            sink->set_source(value, changed);
        }
        EXPECT_EQ(changed, r.changed);
        EXPECT_EQ(sink->get_source(), r.stored);
        // The closing quote is part of the searched text, so a longer source that merely begins
        // with the expected one does not match.
        EXPECT_NE(state().find(std::string(R"("source":")") + r.written + "\""), std::string::npos) << state();
    }
}

TEST_F(Sink, WhatEachMessageRestartsOrResolves) {
    struct row {
        const char* what;
        std::string message;
        int starts, stops;  // after the message
        bool resolved;      // disconnect and resolve ran (the manual source starts once)
        std::int32_t code;  // state code after it (start sets 1; a plain restart stores 0 first)
    } rows[] = {
        {"keyed name only renames", msg(sink_path, R"({"name":"n"})"), 0, 0, false, 5},
        {"keyed delay restarts", msg(sink_path, R"({"delay":10})"), 1, 1, false, 1},
        {"creation name restarts", msg("$.sessions.sinks", R"({"name":"n"})"), 1, 1, false, 1},
        {"stream map restarts", msg(sink_path + ".streams[0]", R"({"map":[1,2]})"), 1, 1, false, 1},
        {"manual SDP resolves", msg(sink_path, R"({"source":"manual://","manual_SDP":"v=0"})"), 1, 1, true, 1},
        {"manual SDP of another source", msg(sink_path, R"({"manual_SDP":"v=0"})"), 0, 1, true, 5},
        {"same source changes nothing", msg(sink_path, R"({"source":"sap://A"})"), 0, 0, false, 5},
        {"the settings it has, sent again, change nothing",
         msg(sink_path, R"({"source":"sap://A","manual_SDP":"","delay":0,"accept_less_channels":false,)"
                        R"("streams":[{"map":[],"ignore_refclk_GMID":true}]})"),
         0, 0, false, 5},
        {"one setting that differs restarts", msg(sink_path, R"({"source":"sap://A","manual_SDP":"","delay":1})"), 1,
         1, false, 1},
        {"empty message changes nothing", msg("", "{}"), 0, 0, false, 5},
        {"creation source resolves", msg("$.sessions.sinks", R"({"source":"file://missing"})"), 0, 1, true, -97},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        make(1);
        sink->source("sap://A");  // SAP is off: no resolver
        {
            lock_type lock(dev->device_mutex());
            // 5 is a marker written by hand. If it is still there after the message, neither a
            // start nor a failed source has stored a code of its own.
            sink->session_state(5);
        }
        dev->configure_sink(1, r.message);
        EXPECT_EQ(sink->starts, r.starts);
        EXPECT_EQ(sink->stops, r.stops);
        EXPECT_EQ(sink->session_state(), r.code);
    }
}

// A change that restarts nothing is published all the same, once; what changes nothing is not.
TEST_F(Sink, ARenameAloneIsPublishedOnce) {
    {
        lock_type lock(dev->device_mutex());
        sink->session_state(5);
        // Cleared after the state is set, so that only what the following messages publish is
        // counted.
        sink->published_codes.clear();
    }
    dev->configure_sink(1, msg(sink_path, R"({"name":"renamed"})"));
    EXPECT_EQ(sink->starts, 0);
    // The one entry is the marker 5: the rename publishes the sink with the state it already had.
    EXPECT_EQ(sink->published_codes, std::vector<std::int32_t>{5});
    EXPECT_NE(state().find(R"("name":"renamed")"), std::string::npos) << state();
    dev->configure_sink(1, msg(sink_path, R"({"name":"renamed"})"));
    EXPECT_EQ(sink->published_codes.size(), 1u);
    // The source it has, sent again: where the sink stands is told, nothing restarted.
    sink->source("sap://A");
    dev->configure_sink(1, msg(sink_path, R"({"source":"sap://A","manual_SDP":""})"));
    EXPECT_EQ(sink->starts, 0);
    // Unlike the repeated name, a message that carries the source adds an entry even though its
    // values are the ones in place.
    EXPECT_EQ(sink->published_codes, (std::vector<std::int32_t>{5, 5}));
}

// A URL of a scheme the sink cannot fetch is refused; a plain name stays a session name.
TEST_F(Sink, ASourceOfAnUnknownSchemeIsRefusedAndChangesNothing) {
    // The errors are compared as whole strings, so the schemes and their order here must match the
    // sink's message exactly.
    const std::string known = "(known: rtsp://, ravenna_session:, ravenna_node:, file://, sap://, manual://, http://)";
    struct row {
        const char* source;
        std::string error;
        const char* stored;
    } rows[] = {
        {"htp://198.19.101.1:9090/by-id/1", "source scheme htp:// is unknown " + known, "sap://A"},
        {"HTTP://h/a.sdp", "source scheme HTTP:// is unknown " + known, "sap://A"},
        {"://x", "source scheme :// is unknown " + known, "sap://A"},
        {"Studio A", "", "ravenna_session:Studio A"},
        {"ravenna_session:odd://name", "", "ravenna_session:odd://name"},
        {"file://a.sdp", "", "file://a.sdp"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.source);
        make(1);
        sink->source("sap://A");  // SAP is off: no resolver
        std::string error;
        // Only the handler for refused fills error, and it has to come before the general one. Any
        // other exception leaves error empty, and the row is then judged by the stored source:
        // "Studio A" must have been stored before its resolver failed.
        try {
            dev->configure_sink(1, msg(sink_path, std::string(R"({"source":")") + r.source + "\"}"));
        } catch (const device::refused& e) {
            error = e.what();
        } catch (const std::exception&) {
            // Taken: a session name's resolver has no event loop in this test.
        }
        EXPECT_EQ(error, r.error);
        EXPECT_EQ(sink->get_source(), r.stored);
    }
}

// Creation takes the shape the device publishes too: the first stream's map comes after
// the top-level one.
TEST_F(Sink, CreationFormReadsTopLevelMapAndTheStreamMap) {
    dev->configure_sink(1, msg("$.sessions.sinks", R"({"map":[3,4]})"));
    EXPECT_EQ(sink->channel_map(), (std::vector<int>{3, 4}));
    dev->configure_sink(1, msg("$.sessions.sinks", R"({"map":[3,4],"streams":[{"map":[7]}]})"));
    EXPECT_EQ(sink->channel_map(), (std::vector<int>{7}));
    // An update changes the map in the first stream only: one at the top level is refused,
    // naming it, and nothing of the message is taken.
    const int starts = sink->starts;
    // The creation messages above have restarted the sink already, so the count is compared with
    // the value saved just before. Delay 9 is valid by itself; finding it not applied shows that
    // the message is refused as a whole, not member by member.
    try {
        dev->configure_sink(1, msg(sink_path, R"({"delay":9,"map":[5]})"));
        ADD_FAILURE() << "a top-level map taken in an update";
    } catch (const device::refused& e) {
        EXPECT_NE(std::string(e.what()).find("map"), std::string::npos) << e.what();
    }
    EXPECT_EQ(sink->channel_map(), (std::vector<int>{7}));
    EXPECT_NE(sink->delay(), 9u);
    EXPECT_EQ(sink->starts, starts);
    dev->configure_sink(1, msg(sink_path, R"({"streams":[{"map":[5]}]})"));
    EXPECT_EQ(sink->channel_map(), (std::vector<int>{5}));
    dev->configure_sink(1, msg(sink_path + ".streams[0]", R"({"map":[6]})"));
    EXPECT_EQ(sink->channel_map(), (std::vector<int>{6}));
}

// A delay may be a number or a string of plain digits. Null is stored as 4294967295, the largest
// 32-bit value, and the same number sent as a number is refused below, so a sender reaches that
// value through null only.
TEST_F(Sink, DelayAndBooleanOptionValues) {
    struct row {
        const char* value;
        std::uint32_t delay;
    } rows[] = {{"null", 4294967295u}, {R"("12")", 12}, {"48", 48}, {R"("0")", 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        make(1);
        dev->configure_sink(1, msg(sink_path, std::string(R"({"delay":)") + r.value + "}"));
        EXPECT_EQ(sink->delay(), r.delay);
    }
    make(1);
    // Gives the refused messages a known delay to leave alone. It also causes the single start
    // that the loop expects to find unchanged after each of them.
    dev->configure_sink(1, msg(sink_path, R"({"delay":7})"));
    // Negative, past the largest delay, not a number: refused with nothing applied.
    for (const char* bad : {R"({"io":"io0","delay":"ten"})", R"({"io":"io0","delay":"-1"})",
                            R"({"io":"io0","delay":"+12"})", R"({"io":"io0","delay":-2})",
                            R"({"io":"io0","delay":4294967295})", R"({"io":"io0","delay":1.5})",
                            R"({"io":"io0","accept_less_channels":1})",
                            R"({"io":"io0","streams":[{"ignore_refclk_GMID":"no"}]})"}) {
        EXPECT_THROW(dev->configure_sink(1, msg(sink_path, bad)), device::refused) << bad;
        EXPECT_EQ(sink->delay(), 7u) << bad;
        // Each bad message also carries the valid "io0". An io that is still empty shows that the
        // values are checked before the first one is applied.
        EXPECT_EQ(sink->get_io(), "") << bad;
        EXPECT_EQ(sink->starts, 1) << bad;  // no restart for the refused message
    }
    dev->configure_sink(1, msg(sink_path, R"({"streams":[{"ignore_refclk_GMID":true}]})"));
    // The two options sit at different levels, accept_less_channels at the top and
    // ignore_refclk_GMID in the stream, and setting one leaves the other as it was.
    EXPECT_FALSE(sink->accept_less_channels());
    EXPECT_TRUE(sink->ignore_refclk_GMID());
    dev->configure_sink(1, msg(sink_path, R"({"accept_less_channels":true,"streams":[{"ignore_refclk_GMID":false}]})"));
    EXPECT_TRUE(sink->accept_less_channels());
    EXPECT_FALSE(sink->ignore_refclk_GMID());
}

TEST_F(Sink, ManualAndFileSources) {
    dev->sdp_store["good.sdp"] = stream_sdp();
    dev->sdp_store["junk.sdp"] = "v=0\r\nx\r\n";
    struct row {
        const char* what;
        std::string source, manual;
        std::int32_t code;
        bool holds_sdp;
        const char* source_after;
    } rows[] = {
        {"manual with a name", "manual://", stream_sdp(), 1, true, "manual://Stream one"},
        {"empty manual text is an empty document", "manual://", "", 1, true, "manual://"},
        {"manual junk", "manual://", "v=0\nx\n", -97, false, "manual://"},
        {"stored file", "file://good.sdp", "", 1, true, "file://good.sdp"},
        {"stored file that does not parse", "file://junk.sdp", "", -97, false, "file://junk.sdp"},
        {"missing file", "file://none.sdp", "", -97, false, "file://none.sdp"},
        {"path outside the store", "file://../../etc/passwd", "", -97, false, "file://../../etc/passwd"},
        {"empty file name", "file://", "", -97, false, "file://"},
        {"dot dot", "file://..", "", -97, false, "file://.."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        make(1);
        dev->sdp_store["good.sdp"] = stream_sdp();
        dev->sdp_store["junk.sdp"] = "v=0\r\nx\r\n";
        // Planted under the very name the row asks for, so a plain lookup would find it. Code -97
        // therefore means that the name itself was turned down, not that the entry was absent.
        dev->sdp_store["../../etc/passwd"] = "v=0\r\ns=must never be read\r\n";
        std::string value = R"({"source":")" + r.source + R"(")";
        device::Document manual(-1);
        // Going through a JSON value escapes the line ends of the SDP. Pasted in raw, its CR and
        // LF would make the message invalid JSON.
        manual.SetString(r.manual.c_str(), rapidjson::SizeType(r.manual.size()), manual.GetAllocator());
        value += R"(,"manual_SDP":)" + rapidjson::ConstValueRef(manual).ToString() + "}";
        dev->configure_sink(1, msg("$.sessions.sinks", value));
        EXPECT_EQ(sink->session_state(), r.code);
        EXPECT_EQ(bool(sink->sdp()), r.holds_sdp);
        EXPECT_EQ(sink->get_source(), r.source_after);
        EXPECT_FALSE(sink->resolver());
        EXPECT_EQ(state().find("must never be read"), std::string::npos);
    }
}

// While receiving, a new SDP is compared by what the stream uses. A new origin version does not
// count, nor does a session-level c= when the media section has its own; a new port or another
// session attribute does.
TEST_F(Sink, NewSdpWhileReceivingIsTakenOnlyWhenItChangesWhatIsUsed) {
    struct row {
        const char* what;
        std::string next;
        bool restarted;
    } rows[] = {
        {"same text", stream_sdp(), false},
        {"other origin", stream_sdp("2"), false},
        {"other origin and session c=", stream_sdp("3", "5004", "", "c=IN IP4 10.0.0.1\r\n"), false},
        {"other port", stream_sdp("1", "5006"), true},
        {"other session attribute", stream_sdp("1", "5004", "a=recvonly\r\n"), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        make(1);
        // Makes start leave the sink in state 3, which counts as receiving. The last part of the
        // test keeps the default start, so there the same SDP connected twice gives two starts.
        sink->start_state = 3;
        sink->connect(0, parse(stream_sdp()));
        ASSERT_EQ(sink->starts, 1);
        sink->connect(0, parse(r.next));
        EXPECT_EQ(sink->starts, r.restarted ? 2 : 1);
        // Without a restart the first SDP stays stored: after "other origin" the text still has
        // version 1, not 2. Both sides are parsed and written again, so differences in formatting
        // cannot matter.
        EXPECT_EQ(sink->sdp()->to_string(), r.restarted ? parse(r.next)->to_string() : parse(stream_sdp())->to_string());
    }
    // Not receiving: an equal SDP starts again.
    make(1);
    sink->connect(0, parse(stream_sdp()));
    sink->connect(0, parse(stream_sdp()));
    EXPECT_EQ(sink->starts, 2);
}

// The port given to connect counts from 0. input_ports tells which ports receive: 0 for the first,
// 1 for the second, 2 for both. Both are used only when the SDP has a DUP group and the device has
// two ports; on one port the same SDP gives 0.
TEST_F(Sink, PortsAndDuplicatedStreams) {
    const std::string group = stream_sdp("1", "5004", "a=group:DUP primary secondary\r\n");
    struct row {
        const char* what;
        unsigned device_ports;
        std::string sdp;
        unsigned port;
        int input_ports;
        int starts;
    } rows[] = {
        {"port 0", 2, stream_sdp(), 0, 0, 1},
        {"port 1 on two ports", 2, stream_sdp(), 1, 1, 1},
        {"group on two ports", 2, group, 0, 2, 1},
        {"group on one port", 1, group, 0, 0, 1},
        {"port 1 on one port is refused, start still runs", 1, stream_sdp(), 1, 0, 1},
        {"port 2 stores but does not start", 2, stream_sdp(), 2, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        make(r.device_ports);
        sink->connect(r.port, parse(r.sdp));
        EXPECT_EQ(int(sink->input_ports()), r.input_ports);
        EXPECT_EQ(sink->starts, r.starts);
        // Holds for each row: even for port 2, which the device does not have and which starts
        // nothing, the SDP is kept.
        EXPECT_TRUE(sink->sdp());
    }
}

TEST_F(Sink, WrittenStateOfTheReceivedPorts) {
    make(2);
    EXPECT_NE(state().find(R"("sdp":{"name":"","sdp":""},"code":0,"input_interfaces":0,"rtspHost":"")"),
              std::string::npos)
        << state();

    // What a port without a usable stream shows. It has no channelCount at all, rather than a
    // zero.
    const std::string empty = R"({"clockDomain":"","address":"","port":"","payload":"","source":""})";
    // Derived from stream_sdp(): the address comes from c=, the port from m=, the payload joins
    // format 97 with its rtpmap, the source is the last address of the source-filter, and the
    // channel count is the rtpmap's trailing 2.
    const std::string full =
        R"({"clockDomain":"PTPv2 0","address":"239.1.2.3/15","port":"5004","payload":"97 L24/48000/2",)"
        R"("source":"192.168.1.10","channelCount":2})";
    struct row {
        const char* what;
        std::string sdp;
        unsigned port;
        // One entry per device port. A single stream fills the entry of the port it was connected
        // on, from media section 0, and leaves the other empty. With a DUP group entry 0 reads
        // section 0 and entry 1 reads section 1, as in the last row with ports 5004 and 5006.
        std::string interfaces;
    } rows[] = {
        {"port 1 reads media 0", stream_sdp(), 1, "[" + empty + "," + full + "]"},
        {"port 0", stream_sdp(), 0, "[" + full + "," + empty + "]"},
        {"both ports, second media missing", stream_sdp("1", "5004", "a=group:DUP a b\r\n"), 0,
         "[" + full + "," + empty + "]"},
        {"no channel count on the rtpmap",
         "v=0\r\ns=S\r\nt=0 0\r\nm=audio 5004 RTP/AVP 97\r\nc=IN IP4 239.1.2.3\r\na=rtpmap:97 L24/48000\r\n", 0,
         R"([{"clockDomain":"","address":"239.1.2.3","port":"5004","payload":"97 L24/48000","source":""},)" + empty +
             "]"},
        {"format that is no number",
         "v=0\r\ns=S\r\nt=0 0\r\nm=audio 5004 RTP/AVP 99999\r\na=rtpmap:97 L24/48000/2\r\n", 0,
         "[" + empty + "," + empty + "]"},
        // A session-level c= is the connection of every section without its own.
        {"no connection of its own", "v=0\r\ns=S\r\nc=IN IP4 239.9.9.9\r\nt=0 0\r\nm=audio 5004 RTP/AVP 97\r\n"
                                     "a=rtpmap:97 L24/48000/2\r\nm=audio 5006 RTP/AVP 97\r\n", 0,
         R"([{"clockDomain":"","address":"239.9.9.9","port":"5004","payload":"97 L24/48000/2","source":"",)"
         R"("channelCount":2},)" + empty + "]"},
        {"session-level c= before the one media section", stream_sdp("1", "5004", "", "c=IN IP4 239.7.7.7/32\r\n"),
         0, "[" + full + "," + empty + "]"},
        {"only a session-level c=, one section",
         "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=S\r\nc=IN IP4 239.9.9.9/32\r\nt=0 0\r\n"
         "m=audio 5006 RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\n", 1,
         "[" + empty + R"(,{"clockDomain":"","address":"239.9.9.9/32","port":"5006","payload":"97 L24/48000/2",)"
         R"("source":"","channelCount":2}])"},
        {"only a session-level c=, both ports",
         "v=0\r\ns=S\r\nc=IN IP4 239.9.9.9\r\nt=0 0\r\na=group:DUP a b\r\nm=audio 5004 RTP/AVP 97\r\n"
         "a=rtpmap:97 L24/48000/2\r\nm=audio 5006 RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\n", 0,
         R"([{"clockDomain":"","address":"239.9.9.9","port":"5004","payload":"97 L24/48000/2","source":"",)"
         R"("channelCount":2},{"clockDomain":"","address":"239.9.9.9","port":"5006","payload":"97 L24/48000/2",)"
         R"("source":"","channelCount":2}])"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        make(2);
        sink->connect(r.port, parse(r.sdp));
        // The closing brace pins "interfaces" as the last member of its object, so extra entries
        // or members after it would fail the match.
        std::string expected = R"("interfaces":)" + r.interfaces + "}";
        // Reading the state records nothing, a missing media section included.
        test::syslog_capture log;
        for (int read = 0; read < 3; ++read) EXPECT_NE(state().find(expected), std::string::npos) << state();
        // The capture begins after connect, so records made while connecting do not count here.
        EXPECT_EQ(log.text(), "");
    }
}

TEST_F(Sink, AutoMapTakesTheFirstFreeRunOfTheIo) {
    dev->set_ios(R"([{"id":"out","outs":[{},{},{},{},{},{},{},{}]},{"id":"bare"}])");
    dev->add_framework_sink(2);
    // Occupies outputs 0 and 1 of the shared io, which makes 2 the first output free for sink 1.
    dev->configure_sink(2, msg("$.sessions.sinks", R"({"io":"out","map":[0,1]})"));
    dev->configure_sink(1, msg("$.sessions.sinks", R"({"io":"out"})"));
    lock_type lock(dev->device_mutex());
    // The rows build on each other, because the sink is not made anew. A failed call keeps the
    // previous map: 16 exceeds the eight outputs and leaves {2, 3}. Asking for 0 empties the map,
    // which frees 2 and 3 again, so 6 fits as 2 to 7. Then 7 fails.
    struct row {
        unsigned channels;
        bool found;
        std::vector<int> map;
    } rows[] = {{2, true, {2, 3}}, {16, false, {2, 3}}, {0, true, {}}, {6, true, {2, 3, 4, 5, 6, 7}}, {7, false, {2, 3, 4, 5, 6, 7}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.channels);
        EXPECT_EQ(sink->auto_map(r.channels), r.found);
        EXPECT_EQ(sink->channel_map(), r.map);
    }
    // Its own map counts as in use.
    device::Document none(-1);
    none.Parse(R"("none")");
    {
        // The thread still holds the lock taken above, so this works only with a mutex that its
        // owner may lock again.
        lock_type other(dev->device_mutex());
        // Moving sink 2 off the io frees outputs 0 and 1. Sink 1 still holds 2 to 7, so 0 and 1
        // are the first free pair for it.
        dev->sinks().at(2)->set_io(none);
    }
    EXPECT_TRUE(sink->auto_map(2));
    EXPECT_EQ(sink->channel_map(), (std::vector<int>{0, 1}));
    EXPECT_TRUE(sink->auto_map(2));
    EXPECT_EQ(sink->channel_map(), (std::vector<int>{2, 3}));  // [0, 1] was its own
    dev->configure_sink(1, msg("$.sessions.sinks", R"({"io":"bare"})"));
    EXPECT_TRUE(sink->auto_map(2));  // no "outs": no outputs, n = 0
    EXPECT_EQ(sink->channel_map(), (std::vector<int>{}));
    sink->set_io(none);
    EXPECT_FALSE(sink->auto_map(2));
    // An io the device does not have is refused.
    EXPECT_THROW(dev->configure_sink(1, msg("$.sessions.sinks", R"({"io":"unknown"})")), device::refused);
    // Still the value from set_io above: the refused message did not replace it.
    EXPECT_EQ(sink->get_io(), "none");
}

TEST_F(Sink, ARavennaSourceOfNoKnownFormIsRefusedToTheCaller) {
    // Sent in a message, this text would be stored as "ravenna_session:ravenna_content:x" and
    // count as a session name. Stored directly, it reaches resolve as neither a session nor a node
    // source, which is the case that throws.
    sink->source("ravenna_content:x");  // only set_source adds the session prefix
    lock_type lock(dev->device_mutex());
    try {
        sink->resolve(false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not a valid session source.");
    }
}

TEST_F(Sink, StateCodesReachTheDeviceModel) {
    // A device of its own, without the fixture's sink, so that the sink comes from the message
    // alone.
    auto fresh = std::make_shared<test::sink_device>(1);
    fresh->configure_text(msg("$.sessions.sinks[?(@.id==0)][0]", R"({"name":"s","source":"file://../x"})"));
    // Reads the text of the whole device rather than of one sink. The file name leads outside the
    // store, so the failure code -97 must show up there.
    const std::string model = fresh->state_text();
    EXPECT_NE(model.find(R"("code":-97)"), std::string::npos) << model;
}

}  // namespace
