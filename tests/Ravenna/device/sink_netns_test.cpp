// The device layer's sink over the test device, inside host a of a "pair" fixture so that
// its multicast memberships are real: the acceptance rules one row each over a base AES67
// SDP, SDPs of other shapes and tools, the playout delay and the routing, the stream record
// handed to the driver, memberships in /proc/net/igmp and /proc/net/mcfilter, and the
// status tick driven by scripted driver statuses.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/device_helpers.h"
#include "Ravenna/device/session_sink_base.h"
#include "Ravenna/device/support/sink_test_device.h"
#include "common/log_capture.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "netns_util.h"
#include "sdp/attribute.h"
#include "sdp/session_description.h"

namespace {

using namespace rvtest;
using device::session_sink_base;
using tools::resolver::manager;
using tools::resolver::singleton_item;

// The address is written out again in base_sdp and in several rows rather than built from this
// constant, so a change here needs the same change in those texts, or the membership checks would
// look for a group no sink joins.
constexpr const char* group = "239.69.1.10";
// Shared by base_sdp and SetUp: the SDP names this clock and the network's gmid is parsed from the
// same text, so the base stream matches the device by construction. The value has no "a=" in front
// because sdp::attribute::parse is given it as it stands.
constexpr const char* gm_refclk = "ts-refclk:ptp=IEEE1588-2008:00-00-5E-FF-FE-00-53-01:0";

// An AES67 stream from host b that the base device accepts.
const std::string base_sdp =
    "v=0\r\n"
    "o=- 1311738121 1311738121 IN IP4 198.18.0.2\r\n"
    "s=Stage box\r\n"
    "c=IN IP4 239.69.1.10/32\r\n"
    "t=0 0\r\n"
    "a=clock-domain:PTPv2 0\r\n"
    "m=audio 5004 RTP/AVP 98\r\n"
    "c=IN IP4 239.69.1.10/32\r\n"
    "a=rtpmap:98 L24/48000/2\r\n"
    "a=source-filter: incl IN IP4 239.69.1.10 198.18.0.2\r\n"
    "a=ptime:1\r\n"
    "a=framecount:48\r\n"
    "a=" + std::string(gm_refclk) + "\r\n"
    "a=mediaclk:direct=963214424\r\n";

// base_sdp with every line matching `pattern` replaced by `with` (a removal when empty).
std::string mutate(const std::string& pattern, const std::string& with, std::string text = base_sdp) {
    // Takes the text apart line by line and builds a new one, so nested calls work from the inside
    // out: the inner result is the outer one's input. Each line of the text must end in "\r\n",
    // since the position moves on by those two characters after every line.
    std::string out;
    std::regex re(pattern);
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find("\r\n", begin);
        const std::string line = text.substr(begin, end - begin);
        // regex_match needs the whole line to fit, without its line end. "c=.*" therefore changes
        // both c= lines of base_sdp, the session's and the media section's, while a bare "c="
        // would match neither of them.
        if (std::regex_match(line, re)) {
            // One line can become several when the replacement itself contains "\r\n", as in the
            // test that puts two rtpmap lines in place of one. Just the last of them gets its line
            // end here.
            if (!with.empty()) out += with + "\r\n";
        } else {
            out += line + "\r\n";
        }
        begin = end + 2;
    }
    return out;
}

// The text with the media section's own c= line left out (the session's stays).
std::string media_connection_removed(std::string text) {
    // The media c= line has the same text as the session's, so mutate cannot tell them apart.
    // Searching for it together with the m= line before it picks the right one. A text without
    // this exact pair comes back unchanged.
    const std::string with = "m=audio 5004 RTP/AVP 98\r\nc=IN IP4 239.69.1.10/32\r\n";
    const std::size_t at = text.find(with);
    if (at != std::string::npos) text.replace(at, with.size(), "m=audio 5004 RTP/AVP 98\r\n");
    return text;
}

// The line lands at the end of the text and so belongs to the last media section, as SDP
// attributes belong to the section they follow. The given text must already end in a line end.
std::string append(const std::string& line, std::string text = base_sdp) { return text + line + "\r\n"; }

// Gives 0 when the text does not parse to an AES67 reference clock. A misspelt clock in a test
// would therefore set the network's gmid to 0 and show up as a grandmaster mismatch, not as a
// parse error.
std::uint64_t gmid_of(const std::string& refclk) {
    auto a = std::dynamic_pointer_cast<sdp::AES67_ts_refclk_attribute>(sdp::attribute::parse(refclk));
    return a ? a->gmid : 0;
}

// Turns the raw bytes the test device kept for a stream back into the driver's struct. A wrong
// size is reported but does not end the test, so the copy is limited to the smaller of the two
// sizes and reads or writes past neither.
TRTP_stream_info record_of(const std::vector<std::uint8_t>& bytes) {
    TRTP_stream_info r;
    EXPECT_EQ(bytes.size(), sizeof r);
    std::memcpy(static_cast<void*>(&r), bytes.data(), std::min(bytes.size(), sizeof r));
    return r;
}

// A copy of a packed record's field (a reference to one would be misaligned).
template <class T>
T val(T v) {
    // EXPECT_EQ binds its arguments to references, which a field of a packed struct does not
    // allow. Passing the field by value first gives the macro an aligned temporary.
    return v;
}

std::uint32_t ip(const char* text) {
    std::uint32_t v = 0;
    ConvertIP_Strict(text, v);
    return v;
}

// A network whose poll may report a PTP change, as the device layer's network does when
// the driver's PTP state moves.
class polling_network : public test::rv_network {
public:
    // The base class does its own work first, then the change is reported from inside the timer
    // call, so the sinks are checked again before the status part of the same timer round. Nothing
    // is reported once the owner is gone or if it is not a device_base.
    void on_timer() override {
        rv_network::on_timer();
        if (!PTP_change_on_tick) return;
        if (auto d = std::dynamic_pointer_cast<::device::device_base>(owner.lock())) d->on_PTP_changed();
    }
    // Off by default, so a timer round changes nothing about PTP unless a test asks for it. Tests
    // that want one change at a chosen moment call on_PTP_changed on the device instead.
    bool PTP_change_on_tick = false;
};

// Builds a device around real parts: one HTTP server and one CIGMP per interface port, both found
// by the code under test through the resolver, and an io_service run by a second thread. Tests act
// from their own thread, so they take the device mutex wherever they read or drive a sink
// directly. Streams, handles and driver statuses come from the test device, while group
// memberships are the kernel's own.
class SinkNetns : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, but the fixture's TearDown still runs. It
        // therefore has to cope with a null device and a thread that was never started.
        if (!test::in_fixture()) GTEST_SKIP() << "runs inside a netns fixture (ctest -L netns)";
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop_), 0);
        // run() would return as soon as it found nothing to do. The work object, made together
        // with the fixture, keeps it waiting for handlers until TearDown lets go.
        runner_ = std::thread([this] { loop_->run(); });
        // ports() is virtual and is called here rather than in a constructor, so the override of
        // the two-port fixture takes effect.
        for (unsigned port = 0; port < ports(); ++port) {
            auto server = std::make_shared<httprtsp::server>(host_a, "0", std::make_shared<httprtsp::request_handler>(),
                                                             loop_, port);
            manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(server), port);
            servers_.push_back(server);
            auto igmp = std::make_shared<CIGMP>(host_a, "0");
            // Server and CIGMP are registered under the same index, the interface port, and igmps_
            // keeps the same order. igmps_[1] is thus the membership object of port 1.
            manager::set_item<CIGMP>(new singleton_item<CIGMP>(igmp), port);
            igmps_.push_back(igmp);
        }
        net_ = std::make_shared<polling_network>();
        // Grandmaster and domain agree with the a=ts-refclk line of base_sdp, whose last field is
        // domain 0. Tests cause a mismatch by changing either the SDP or these two values.
        net_->gmid = gmid_of(gm_refclk);
        net_->domain = 0;
        dev_ = std::make_shared<test::sink_test_device>(std::make_shared<test::recording_handler>(),
                                                       std::shared_ptr<test::rv_network>(net_), loop_);
        // One io with eight outputs, numbered 0 to 7. The last value makes it available:
        // OutputNotAvailableIsRefused sets it to 0 and gets -103.
        dev_->ios = {{"io0", "io0", 8, 8, 1}};
        dev_->set_nmos(false);
        dev_->record_trace = true;
        // The data is set up but init_start is not called, so tests make the ticks and retries
        // themselves and can count them exactly.
        dev_->init_data();
    }
    void TearDown() override {
        // The device goes first, while the io_service thread and the registered servers and CIGMP
        // objects still exist, so its sinks can leave their groups and close their streams through
        // them.
        if (dev_) {
            dev_->destroy_stop();
            dev_->destroy_data();
        }
        dev_.reset();
        // Dropping the work object alone would let run() finish only after pending handlers had
        // gone. stop() makes it return without waiting for them, for example for a request to a
        // server that never answers.
        work_.reset();
        loop_->stop();
        // Joining comes before the fixture's members are destroyed, since a std::thread destroyed
        // while still joinable ends the program. After a skipped SetUp there is no thread to join.
        if (runner_.joinable()) runner_.join();
        for (auto& s : servers_) s->stop();
        // The resolver is reached through static calls and outlives the fixture. Items left in it
        // would still be found by the next test in the same process.
        manager::remove_item<CIGMP>();
        manager::remove_item<httprtsp::server>();
        manager::remove_item<boost::asio::io_service>();
    }
    virtual unsigned ports() const { return 1; }

    // Creates a sink from a manual SDP and returns it even when the acceptance rules refuse it,
    // with the refusal in its state. Settings that are refused as configuration throw instead. The
    // default id 1 is the one the JSON paths in most tests name, and a delay of 0 means none
    // configured.
    std::shared_ptr<session_sink_base> sink(const std::string& sdp, std::vector<int> map = {0, 1}, unsigned delay = 0,
                                            bool ignore_gmid = false, std::uint32_t id = 1) {
        return dev_->create_sink(id, sdp, map, delay, ignore_gmid);
    }
    // Takes the mutex because the io_service thread may be changing the sink. Code that already
    // holds the lock reads session_state() directly. The values met in the tests are 0 for a
    // source not heard, 1 stopped or held, 2 started, 3 receiving, and a negative code for a
    // failure.
    std::int32_t state(const std::shared_ptr<session_sink_base>& s) {
        boost::lock_guard lock(dev_->device_mutex());
        return s->session_state();
    }
    // One status round, run in the calling thread: when it returns, state changes and publications
    // have been made and can be checked without waiting.
    void tick() { dev_->RTPStream_status_update(); }
    // take() empties the recorder, so publications on other channels are dropped here along with
    // the ones returned. A test that needs two channels from one step has to call take() once and
    // look through the result itself.
    std::vector<test::publication> published(const char* channel) {
        std::vector<test::publication> out;
        for (auto& p : dev_->recorder()->take())
            if (p.channel == channel) out.push_back(p);
        return out;
    }

    // The order of these members matters: the work object's initialiser uses *loop_, and members
    // are initialised in the order they are declared.
    std::shared_ptr<boost::asio::io_service> loop_ = std::make_shared<boost::asio::io_service>();
    std::unique_ptr<boost::asio::io_service::work> work_ = std::make_unique<boost::asio::io_service::work>(*loop_);
    std::thread runner_;
    std::vector<std::shared_ptr<httprtsp::server>> servers_;
    // count() on these objects tells how many joins the sinks hold, while igmp_groups reads the
    // kernel's list. The two differ when sinks share a group: two joins can stand for one kernel
    // membership.
    std::vector<std::shared_ptr<CIGMP>> igmps_;
    // Kept under its own type and shared with the device, so a test can change gmid, domain or the
    // poll flag while the device is using the network.
    std::shared_ptr<polling_network> net_;
    std::shared_ptr<test::sink_test_device> dev_;
};

// --- acceptance ------------------------------------------------------------------------

struct acceptance_row {
    const char* what;
    std::string sdp;
    // 2 means accepted, with a stream handed to the driver. A negative value is the code of the
    // rule that refused the stream.
    std::int32_t code;
    const char* log;  // expected in the log, "" for none checked
    // The defaults let a row stop after its log text. Only rows about mapping or the ignored
    // grandmaster give these two.
    std::vector<int> map = {0, 1};
    bool ignore_gmid = false;
};

TEST_F(SinkNetns, AcceptanceRulesFirstFailureWins) {
    const std::string url = "sink(manual://Stage box)";
    // The rows fix the order of the rules as well as their codes. With a wrong clock domain and a
    // 44100 rate in one SDP, the result is -21 and not -19, so the clock rule runs before the rate
    // rule. The port rows also show that the limit depends on the destination: 40000 is refused
    // for a unicast stream to this host and accepted for a multicast one.
    const std::vector<acceptance_row> rows = {
        {"base", base_sdp, 2, "Sink Stage box; Playout delay = 128"},
        {"no media", "v=0\r\no=- 1 1 IN IP4 198.18.0.2\r\ns=Stage box\r\nt=0 0\r\n", -99,
         "[0] 2.sink(manual://Stage box): SDP media missing"},
        {"clock domain", mutate("a=clock-domain:.*", "a=clock-domain:PTPv2 1"), -21,
         "[0] sink(manual://Stage box): RAVENNA clock domain doesn't match (PTPv2 1 != PTPv2 0)"},
        {"PTP domain", mutate("a=ts-refclk:.*", "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-FF-FE-00-53-01:1"), -21,
         "AES67 PTP domain doesn't match (1 != 0)"},
        {"grandmaster", mutate("a=ts-refclk:.*", "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-FF-FE-00-53-02:0"), -21,
         "AES67 PTP GMID doesn't match (00-00-5E-FF-FE-00-53-02 != 00-00-5E-FF-FE-00-53-01)"},
        {"grandmaster ignored", mutate("a=ts-refclk:.*", "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-FF-FE-00-53-02:0"), 2,
         "", {0, 1}, true},
        {"traceable", mutate("a=ts-refclk:.*", "a=ts-refclk:ptp=traceable"), 2,
         "[0] sink(manual://Stage box): AES67 ref clock is traceable"},
        {"no c=", mutate("c=.*", ""), -23, "[0] sink(manual://Stage box): connection (c=) missing"},
        {"session-level c= only", media_connection_removed(base_sdp), 2, ""},
        {"unicast to us on a high port", mutate("m=.*", "m=audio 40000 RTP/AVP 98", mutate("c=.*", "c=IN IP4 198.18.0.1")),
         -109, "stream's destination address port(40000) not supported"},
        {"unicast to us", mutate("c=.*", "c=IN IP4 198.18.0.1"), 2, ""},
        {"multicast on a high port", mutate("m=.*", "m=audio 40000 RTP/AVP 98"), 2, ""},
        {"port 1023", mutate("m=.*", "m=audio 1023 RTP/AVP 98"), -109, "port(1023) not supported"},
        {"port 70000", mutate("m=.*", "m=audio 70000 RTP/AVP 98"), -109, "not supported"},
        {"port not a number", mutate("m=.*", "m=audio 5oo4 RTP/AVP 98"), -109, "not supported"},
        {"port with a count", mutate("m=.*", "m=audio 5004/2 RTP/AVP 98"), 2, ""},
        // A port the driver refuses is the stream's port, refused before the driver.
        {"odd port", mutate("m=.*", "m=audio 5005 RTP/AVP 98"), -109, "port(5005) not supported"},
        {"payload", mutate("m=.*", "m=audio 5004 RTP/AVP 97", mutate("a=rtpmap.*", "a=rtpmap:96 L24/48000/2")), -22,
         "[0] sink(manual://Stage box): payload doesn't match"},
        {"format not a number", mutate("m=.*", "m=audio 5004 RTP/AVP x98"), -22, "payload doesn't match"},
        {"map size", base_sdp, -20, "[0] sink(manual://Stage box): match_is_map_size_valid not valid",
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {"rate", mutate("a=rtpmap.*", "a=rtpmap:98 L24/44100/2"), -19, "[0] sink(manual://Stage box): SDP_sample_rate_error"},
        {"rate not a number", mutate("a=rtpmap.*", "a=rtpmap:98 L24/48k/2"), -19, "SDP_sample_rate_error"},
        {"negative rate", mutate("a=rtpmap.*", "a=rtpmap:98 L24/-48000/2"), -19, "SDP_sample_rate_error"},
        {"two faults: the earlier rule wins",
         mutate("a=clock-domain:.*", "a=clock-domain:PTPv2 1", mutate("a=rtpmap.*", "a=rtpmap:98 L24/44100/2")), -21,
         "RAVENNA clock domain doesn't match"},
        {"rtcp with an address", append("a=rtcp:5005 IN IP4 239.69.1.10"), 2, ""},
        {"rtcp not a number", append("a=rtcp:five"), -98, "rtcp attribute (five) invalid"},
        {"udp-src not a number", append("a=udp-src:zz"), -98, "udp-src attribute (zz) invalid"},
        // A codec the driver does not carry is refused as that codec, named, before the
        // rate rule (MPEG audio runs at 90 kHz and read as a rate error).
        {"unknown codec", mutate("a=rtpmap.*", "a=rtpmap:98 MP3/48000/2"), -24,
         "[0] sink(manual://Stage box): codec MP3 not supported"},
        {"MPEG audio", mutate("a=rtpmap.*", "a=rtpmap:98 MPA/90000/2"), -24, "codec MPA not supported"},
        // GStreamer's RTSP server describes a multicast stream with port 0 until SETUP.
        {"GStreamer RTSP DESCRIBE before SETUP",
         "v=0\r\no=- 10819438009089939151 1 IN IP4 198.18.0.2\r\ns=Session streamed with GStreamer\r\n"
         "i=rtsp-server\r\nt=0 0\r\na=tool:GStreamer\r\na=type:broadcast\r\na=control:*\r\na=range:npt=now-\r\n"
         "m=audio 0 RTP/AVP 98\r\nc=IN IP4 239.69.1.10/16\r\na=rtpmap:98 L24/48000/2\r\na=control:stream=0\r\n"
         "a=ts-refclk:local\r\na=mediaclk:sender\r\na=ssrc:801392606 cname:user2116134391@host-4f3859f\r\n",
         -109, "[0] sink(manual://Session streamed with GStreamer): stream's destination address port(0) not supported"},
        {"mono without a channel count", mutate("a=rtpmap.*", "a=rtpmap:98 L24/48000"), 2, "", {0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Made afresh for each row, so a message logged for an earlier SDP cannot satisfy the
        // check of a later one.
        test::syslog_capture log;
        auto s = sink(row.sdp, row.map, 0, row.ignore_gmid);
        // A refused stream still leaves a sink, which carries the code. Only the stream and the
        // membership must be absent.
        ASSERT_TRUE(s);
        EXPECT_EQ(state(s), row.code);
        if (*row.log) {
            EXPECT_NE(log.text().find(row.log), std::string::npos) << log.text();
        }
        // Nothing held after a refusal: no stream, no membership.
        if (row.code < 0) {
            EXPECT_EQ(dev_->streams.size(), 0u);
            EXPECT_EQ(igmps_[0]->count(group), 0u);
        }
        // A null value for the path deletes the sink. This both tests that an accepted stream
        // takes its driver stream and membership with it and frees id 1 for the next row.
        dev_->configure_text("{\"path\":\"$.sessions.sinks[?(@.id==1)][0]\",\"value\":null}");
        ASSERT_FALSE(dev_->real_sink(1));
        EXPECT_EQ(dev_->streams.size(), 0u);
        EXPECT_EQ(igmps_[0]->count(group), 0u);
    }
}

// A manual SDP is configuration: an address this device cannot receive is refused where it
// is given. The same SDP heard from a peer (SAP, RTSP) gets the acceptance rule's code.
TEST_F(SinkNetns, AnAddressNoReceiverCanTakeIsRefusedAsConfigurationAndCodedFromAPeer) {
    // Two ways for an address to be unusable: the first is a well-formed unicast address that is
    // not this host's, the second is no IPv4 address at all, as 256 does not fit in one byte.
    for (const char* address : {"198.18.0.7", "256.0.0.1"}) {
        SCOPED_TRACE(address);
        const std::string bad = mutate("c=.*", std::string("c=IN IP4 ") + address);
        // The exception refuses the setting, but the sink made for it stays, without a stream. The
        // second half of the test uses this sink for the peer's answer.
        EXPECT_THROW(sink(bad), std::runtime_error);
        auto s = dev_->real_sink(1);
        ASSERT_TRUE(s);
        EXPECT_EQ(dev_->streams.size(), 0u);
        test::syslog_capture log;
        {
            boost::lock_guard lock(dev_->device_mutex());
            // Hands the description to the sink as an answer from its source on port 0, past the
            // check on manual settings. Now there is nobody to throw to, so the result has to show
            // in the state, as -95.
            s->resolved(0, sdp::session_description::parse(bad));
        }
        EXPECT_EQ(state(s), -95);
        EXPECT_NE(log.text().find("Unicast stream's destination address (" + std::string(address) +
                                  ") doesn't match our IP address (198.18.0.1)"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(dev_->streams.size(), 0u);
        EXPECT_EQ(igmps_[0]->count(group), 0u);
        dev_->configure_text("{\"path\":\"$.sessions.sinks[?(@.id==1)][0]\",\"value\":null}");
        ASSERT_FALSE(dev_->real_sink(1));
    }
}

TEST_F(SinkNetns, EmptyMapOnFullOutputsIsUnmapped) {
    // Changing ios alone is not enough: the device takes the new list over in update_ios.
    dev_->ios = {{"io0", "io0", 2, 2, 1}};
    dev_->update_ios(false);
    // An empty map asks for free outputs to be chosen. The stereo stream takes both outputs of
    // this io, so the second sink finds none left and ends at -101, not at the collision code -30
    // that a map naming taken outputs gets.
    auto first = sink(base_sdp, {});
    EXPECT_EQ(state(first), 2);
    test::syslog_capture log;
    auto second = sink(base_sdp, {}, 0, false, 2);
    EXPECT_EQ(state(second), -101);
    EXPECT_NE(log.text().find("[0] sink(manual://Stage box): channel_unmapped"), std::string::npos);
}

TEST_F(SinkNetns, ChannelMapChecks) {
    auto first = sink(base_sdp, {3, 4});
    EXPECT_EQ(state(first), 2);
    struct row {
        std::vector<int> map;
        std::int32_t code;
        const char* log;
    };
    // The three maps against a sink playing outputs 3 and 4: {5, 3} shares output 3 with it, {0,
    // 0} names one output twice within its own map, and {6, 7} is free. The first two share the
    // code -30 and differ only in the log.
    const std::vector<row> rows = {
        {{5, 3}, -30, "sink(manual://Stage box): channel_map_collision: output 3 is played by sink 1 (rx1)\n"},
        {{0, 0}, -30, "sink(manual://Stage box): channel_map_collision.2"},
        {{6, 7}, 2, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.map));
        test::syslog_capture log;
        auto s = sink(base_sdp, r.map, 0, false, 2);
        EXPECT_EQ(state(s), r.code);
        if (*r.log) {
            EXPECT_NE(log.text().find(r.log), std::string::npos) << log.text();
        }
        dev_->configure_text("{\"path\":\"$.sessions.sinks[?(@.id==2)][0]\",\"value\":null}");
    }
    // A map naming no output of the io is refused at the request: no sink is made.
    for (const std::vector<int>& map : {std::vector<int>{0, 8}, std::vector<int>{0, -1}}) {
        SCOPED_TRACE(::testing::PrintToString(map));
        // The io has outputs 0 to 7, so 8 and -1 are the nearest values outside on either side.
        EXPECT_THROW(sink(base_sdp, map, 0, false, 2), std::exception);
        EXPECT_FALSE(dev_->real_sink(2));
    }
}

// A sink refused because another one plays its outputs is checked again when that one goes
// or changes, with nothing sent to the refused sink itself.
TEST_F(SinkNetns, AMapCollisionIsCheckedAgainWhenTheOtherSinkGoesOrChanges) {
    // Collisions are resolved by the device going over its other sinks whenever outputs may have
    // become free. The test frees them in two ways, by deleting the holder and by moving its map,
    // and in between makes a change that frees nothing.
    auto holder = sink(base_sdp, {3, 4});
    ASSERT_EQ(state(holder), 2);
    auto waiting = sink(base_sdp, {3, 4}, 0, false, 2);
    ASSERT_EQ(state(waiting), -30);
    // A change of the other sink that frees nothing leaves it refused.
    dev_->configure_text(R"({"path":"$.sessions.sinks[?(@.id==1)][0]","value":{"delay":64}})");
    // The new delay sets the holder's stream up again, which stops it for a moment. The refused
    // sink must not slip in during that gap, so both states are checked.
    EXPECT_EQ(state(holder), 2);
    EXPECT_EQ(state(waiting), -30);
    // Drops what was published so far. The code 2 looked for below then has to come from the
    // restart that the deletion causes.
    dev_->recorder()->take();
    dev_->configure_text(R"({"path":"$.sessions.sinks[?(@.id==1)][0]","value":null})");
    EXPECT_EQ(state(waiting), 2) << "the other sink deleted";
    bool seen = false;
    for (const auto& p : published("/ravenna/settings"))
        seen |= p.text.find(R"("code":2)") != std::string::npos && p.text.find("id==2") != std::string::npos;
    EXPECT_TRUE(seen) << "clients see the sink start";
    // Sink 2 plays 3 and 4 by now, so {4, 5} collides on output 4 alone. Moving sink 2 to {0, 1}
    // frees it, and both can play.
    auto third = sink(base_sdp, {4, 5}, 0, false, 3);
    ASSERT_EQ(state(third), -30);
    dev_->configure_text(R"({"path":"$.sessions.sinks[?(@.id==2)][0].streams[0]","value":{"map":[0,1]}})");
    EXPECT_EQ(state(waiting), 2);
    EXPECT_EQ(state(third), 2) << "the other sink's map changed";
}

// Outputs go to the sinks that play: whichever order two sources answer in, the sink made
// earlier plays the outputs both map, and a sink waiting for its source takes nothing from
// one that plays. The refused sink's record names the one that plays.
TEST_F(SinkNetns, SharedOutputsGoToTheEarlierMadeSinkWhateverOrderTheSourcesAnswerIn) {
    // Both sinks are made with a source that has not answered, and the answers are then given by
    // hand in either order. The end state must be the same, while the log differs: the refused
    // sink either meets one that already plays, or loses its outputs to the one made earlier.
    for (const bool earlier_answers_first : {true, false}) {
        SCOPED_TRACE(earlier_answers_first ? "the earlier-made sink's source answers first"
                                           : "the later-made sink's source answers first");
        for (std::uint32_t id : {1u, 2u})
            dev_->configure_text(R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"fixed_id":)" +
                                 std::to_string(id) + R"(,"name":"rx)" + std::to_string(id) +
                                 R"(","io":"io0","map":[0,1],"source":"sap://waiting"}})");
        // Setting values on the path with id 0 creates a sink, and fixed_id chooses its real id.
        // That is why the sinks are looked up as 1 and 2 here.
        auto first = dev_->real_sink(1), second = dev_->real_sink(2);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(state(first), 0);
        EXPECT_EQ(state(second), 0);
        auto answer = [&](const std::shared_ptr<session_sink_base>& s) {
            boost::lock_guard lock(dev_->device_mutex());
            s->resolved(0, sdp::session_description::parse(base_sdp));
        };
        test::syslog_capture log;
        if (earlier_answers_first) {
            answer(first);
            answer(second);
            EXPECT_NE(log.text().find("channel_map_collision: output 0 is played by sink 1 (rx1)"), std::string::npos)
                << log.text();
        } else {
            // The later sink may play for as long as the earlier one has no description. Waiting
            // for a source reserves no outputs, so they are not silent in the meantime.
            answer(second);
            EXPECT_EQ(state(second), 2) << "the earlier-made sink waits for its source: it holds nothing";
            answer(first);
            EXPECT_NE(log.text().find("channel_map_collision: output 0 is taken by sink 1 (rx1), made earlier"),
                      std::string::npos)
                << log.text();
        }
        EXPECT_EQ(state(first), 2);
        EXPECT_EQ(state(second), -30);
        ASSERT_EQ(dev_->streams.size(), 1u);
        // The test device keeps its streams under the handle it gave out, so this proves that the
        // one remaining stream is the first sink's and not a leftover of the second.
        EXPECT_EQ(first->stream_handles()[0], dev_->streams.begin()->first);

        // The sink that plays loses its source: the refused one plays; when that source is
        // back, the earlier-made sink takes its outputs again.
        {
            boost::lock_guard lock(dev_->device_mutex());
            // The source takes its announcement back. Stopping the stream frees the outputs, and
            // the check of the other sinks that follows starts the refused one.
            first->withdrawn();
        }
        EXPECT_EQ(state(first), 0);
        EXPECT_EQ(state(second), 2) << "checked again when the one that played stopped";
        answer(first);
        EXPECT_EQ(state(first), 2);
        EXPECT_EQ(state(second), -30);
        EXPECT_EQ(dev_->streams.size(), 1u);
        // Both sinks are deleted so that the second pass makes them anew, again in the order 1 and
        // 2, with neither holding a stream.
        for (const char* id : {"1", "2"})
            dev_->configure_text(std::string(R"({"path":"$.sessions.sinks[?(@.id==)") + id + R"()][0]","value":null})");
        EXPECT_TRUE(dev_->streams.empty());
    }
}

// A sink whose source answers that it is gone (an HTTP or RTSP 404: deleted, switched off)
// plays nothing of it any more: its stream stops, its description goes, and a later sink on
// its outputs plays. When the source answers again, the earlier-made sink takes them back.
// A failure that says nothing of the source (no answer) leaves the stream as it is.
TEST_F(SinkNetns, ASinkWhoseSourceIsGoneLeavesItsOutputsAndTakesThemBackOnItsReturn) {
    // The three calls made on the sink, resolved, resolution_failed and source_gone, stand for the
    // outcomes of asking a source. The last two are given the same code -93, so the state alone
    // cannot tell them apart: the difference lies in whether the stream and the description stay.
    dev_->configure_text(R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"fixed_id":1,"name":"followed",)"
                         R"("io":"io0","map":[0,1],"source":"sap://away"}})");
    auto earlier = dev_->real_sink(1);
    ASSERT_TRUE(earlier);
    auto answer = [&] {
        boost::lock_guard lock(dev_->device_mutex());
        earlier->resolved(0, sdp::session_description::parse(base_sdp));
    };
    answer();
    ASSERT_EQ(state(earlier), 2);
    // The same two outputs in swapped order. The map is a different one but still collides, since
    // each single output counts and not the map as a whole.
    auto later = sink(mutate("s=.*", "s=Later"), {1, 0}, 0, false, 2);
    ASSERT_EQ(state(later), -30);
    {
        boost::lock_guard lock(dev_->device_mutex());
        earlier->resolution_failed(-93);  // no answer: nothing is known of the source
    }
    EXPECT_EQ(state(earlier), -93);
    EXPECT_TRUE(earlier->holds_stream()) << "a server that did not answer stops nothing";
    EXPECT_EQ(state(later), -30);
    // The second round checks that nothing is left behind by the first: giving the outputs away
    // and taking them back has to work any number of times.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            boost::lock_guard lock(dev_->device_mutex());
            earlier->source_gone(-93);
        }
        EXPECT_EQ(state(earlier), -93);
        EXPECT_FALSE(earlier->holds_stream());
        // With the description gone, a later start has nothing to set up. The sink can only return
        // to its outputs through a new answer.
        EXPECT_FALSE(earlier->sdp()) << "it shows no description it no longer follows";
        EXPECT_EQ(state(later), 2) << "the later sink plays the outputs left";
        ASSERT_EQ(dev_->streams.size(), 1u);
        EXPECT_EQ(later->stream_handles()[0], dev_->streams.begin()->first);
        answer();
        EXPECT_EQ(state(earlier), 2) << "the source is back";
        EXPECT_EQ(state(later), -30);
        ASSERT_EQ(dev_->streams.size(), 1u);
        EXPECT_EQ(earlier->stream_handles()[0], dev_->streams.begin()->first);
    }
}

// A sink whose stream cannot be set up takes nothing from the later sink that plays its
// outputs, at its first start or at any retry; once its description can be set up it takes
// them, as the earlier-made sink.
TEST_F(SinkNetns, ASinkThatCannotSetUpItsStreamLeavesAPlayingOneAlone) {
    // Both SDPs pass the acceptance rules and fail only while the stream is being set up, with
    // -98. The point is that the outputs must not be taken from the playing sink before it is
    // known that the set-up can succeed.
    struct row {
        const char* what;
        std::string sdp;
    } rows[] = {
        {"an rtcp attribute that does not read", append("a=rtcp:x")},
        {"a udp-src attribute that does not read", append("a=udp-src:x")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // This sink is created first but has id 2. The one made after it with id 1 still counts as
        // the earlier one, as it takes the outputs at the end.
        auto playing = sink(mutate("s=.*", "s=Playing"), {0, 1}, 0, false, 2);
        ASSERT_EQ(state(playing), 2);
        const std::uint64_t handle = playing->stream_handles()[0];
        // Snapshots of the driver calls. Equal counts later show that the playing stream was not
        // removed and added again between two looks at its state, which the state alone would
        // hide.
        const int adds = dev_->adds, removes = dev_->removes;
        auto failing = sink(r.sdp, {0, 1}, 0, false, 1);
        EXPECT_EQ(state(failing), -98);
        // These starts call the sink directly and so pass by the back-off that limits the device's
        // own retries. However often a start is tried, the playing sink must keep its outputs.
        for (int retry = 0; retry < 3; ++retry) {
            boost::lock_guard lock(dev_->device_mutex());
            failing->start();
        }
        // One retry as the device timer makes it, once its back-off has passed.
        std::this_thread::sleep_for(failing->stream_setup_retry().next_delay());
        {
            boost::lock_guard lock(dev_->device_mutex());
            // Makes sure the following retry really tries this sink. Without a retry due,
            // retry_failed_setups would have nothing to do and the checks below would pass without
            // testing anything.
            ASSERT_TRUE(failing->setup_retry_due(device::setup_retry::clock::now()));
        }
        dev_->retry_failed_setups();
        EXPECT_EQ(state(failing), -98);
        EXPECT_EQ(state(playing), 2);
        EXPECT_EQ(playing->stream_handles()[0], handle) << "the playing stream was never touched";
        EXPECT_EQ(dev_->adds, adds);
        EXPECT_EQ(dev_->removes, removes);
        // A description that can be set up: the earlier-made sink takes the outputs.
        dev_->configure_text(R"({"path":"$.sessions.sinks[?(@.id==1)][0]","value":{"manual_SDP":")" +
                             std::regex_replace(base_sdp, std::regex("\r\n"), "\\r\\n") + R"("}})");
        // A new manual SDP is a change of settings, so the sink starts again at once. This time
        // the set-up succeeds, and the playing sink drops to -30 because its outputs have gone to
        // sink 1.
        EXPECT_EQ(state(failing), 2);
        EXPECT_EQ(state(playing), -30);
        EXPECT_EQ(dev_->streams.size(), 1u);
        for (const char* id : {"1", "2"})
            dev_->configure_text(std::string(R"({"path":"$.sessions.sinks[?(@.id==)") + id + R"()][0]","value":null})");
        EXPECT_TRUE(dev_->streams.empty());
    }
}

// What played before the device stops every session (a driver return, a rate change) plays
// after it, set up once: a waiting sink made earlier does not take the outputs, and of two
// sinks that can play the earlier-made one keeps them.
TEST_F(SinkNetns, AStopAndStartOfEverySessionKeepsTheRouting) {
    // Three sinks want the same outputs: sink 1 never hears from its source, sink 2 plays and sink
    // 3 is refused. Each round stops and starts them all, and sink 2 has to come back, although
    // sink 1 is the earlier one and sink 3 could play just as well.
    dev_->configure_text(R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"fixed_id":1,"name":"waiting",)"
                         R"("io":"io0","map":[0,1],"source":"sap://nobody"}})");
    auto waiting = dev_->real_sink(1);
    auto playing = sink(base_sdp, {0, 1}, 0, false, 2);
    auto refused = sink(base_sdp, {1, 0}, 0, false, 3);
    ASSERT_EQ(state(playing), 2);
    ASSERT_EQ(state(refused), -30);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int adds = dev_->adds;
        // The last round goes through the device's own stop and start, by way of a rate change
        // there and back. The && also makes the test end here if either change is refused.
        if (round == 2) {
            ASSERT_TRUE(dev_->set_sample_rate(96000) && dev_->set_sample_rate(48000));
        } else {
            dev_->stop_sources_and_sinks(false);
            EXPECT_TRUE(dev_->streams.empty());
            EXPECT_EQ(state(refused), -30) << "the outputs stay the stopped sink's";
            dev_->start_sources_and_sinks();
        }
        EXPECT_FALSE(waiting->sdp());
        EXPECT_FALSE(waiting->holds_stream());
        EXPECT_EQ(state(playing), 2);
        EXPECT_EQ(state(refused), -30);
        ASSERT_EQ(dev_->streams.size(), 1u);
        EXPECT_EQ(playing->stream_handles()[0], dev_->streams.begin()->first);
        // This holds for the rate round too: the stream is at 48 kHz, so at 96000 the sink is
        // refused and adds nothing, and only the return to 48000 sets it up.
        EXPECT_EQ(dev_->adds - adds, 1) << "one set-up per start";
    }
}

// The start that ends a hold (the daemon's start: the saved sessions are loaded first) sets
// each sink up once, on the outputs it keeps: a later-made sink waits while an earlier-made
// one on its outputs has not heard from its source, and plays when that answer is a failure
// or when the window closes without one. No stream is set up only to be removed.
TEST_F(SinkNetns, AStartSetsUpOnlyTheSinkThatKeepsTheOutputs) {
    // Nobody calls accept on this socket. The kernel completes the connection from the listen
    // queue, so the sink's request goes out and stays unanswered for as long as the test needs.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // takes the GET, never answers
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    // sin_port was left at 0, so bind took any free port. getsockname reads which one, and the URL
    // is built from it.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/s.sdp";
    enum class outcome { description, gone, window_closes };
    for (const outcome o : {outcome::description, outcome::gone, outcome::window_closes}) {
        SCOPED_TRACE(int(o));
        // While streams are held, sinks can be created and described but set nothing up. This is
        // the situation of sessions being loaded before the start.
        dev_->hold_streams(true);
        dev_->configure_text(R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"fixed_id":1,"name":"earlier",)"
                             R"("io":"io0","map":[0,1],"source":")" + url + R"("}})");
        auto earlier = dev_->real_sink(1);
        // The maps decide who waits: {1, 2} shares output 1 with the earlier sink's {0, 1}, while
        // {4, 5} further down shares none and has no reason to wait.
        auto later = sink(mutate("s=.*", "s=Later"), {1, 2}, 0, false, 2);
        auto apart = sink(mutate("s=.*", "s=Apart"), {4, 5}, 0, false, 3);
        ASSERT_TRUE(earlier && later && apart);
        EXPECT_EQ(state(later), 1) << "held: no stream before the start";
        const int adds = dev_->adds, removes = dev_->removes;
        // The order is needed: the hold is lifted first, or the start would set up nothing, and
        // the window is opened before the start, or the later sink would not know that it should
        // wait.
        dev_->hold_streams(false);
        // The short window of 300 ms is for the case where it runs out, which the 400 ms sleep
        // below outlasts. The other two cases give their answer while the normal window is open.
        dev_->open_sink_start_window(o == outcome::window_closes ? std::chrono::milliseconds(300)
                                                                 : device::sink_start_earlier_answer_wait);
        dev_->start_sources_and_sinks();
        EXPECT_EQ(state(later), 1);
        EXPECT_FALSE(later->holds_stream()) << "it waits for the earlier-made sink's source";
        EXPECT_EQ(state(apart), 2) << "a sink on other outputs waits for nothing";
        switch (o) {
        case outcome::description: {
            boost::lock_guard lock(dev_->device_mutex());
            earlier->resolved(0, sdp::session_description::parse(base_sdp));
            break;
        }
        case outcome::gone: {
            boost::lock_guard lock(dev_->device_mutex());
            earlier->source_gone(-93);
            break;
        }
        case outcome::window_closes:
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            // No timer runs in this fixture, so closing the window has no effect until this call
            // lets the waiting sinks go on.
            session_sink_base::end_waits(*dev_);  // as the device timer does
            break;
        }
        const bool earlier_plays = o == outcome::description;
        // When the window closes, the earlier sink is still at 0: it has neither failed nor
        // answered, it only stops holding up the other one.
        EXPECT_EQ(state(earlier), earlier_plays ? 2 : (o == outcome::gone ? -93 : 0));
        EXPECT_EQ(state(later), earlier_plays ? -30 : 2);
        // One of the two is always the sink on the separate outputs. The other is the earlier or
        // the later sink, depending on the outcome. A count of 3 would mean that the later one had
        // been started too soon.
        EXPECT_EQ(dev_->adds - adds, 2) << "one set-up per stream that plays";
        EXPECT_EQ(dev_->removes, removes) << "no stream set up only to be removed";
        for (const char* id : {"1", "2", "3"})
            dev_->configure_text(std::string(R"({"path":"$.sessions.sinks[?(@.id==)") + id + R"()][0]","value":null})");
    }
    ::close(listener);
}

// A message that sets what the sink has leaves its stream alone; one that changes a
// setting sets the stream up again.
TEST_F(SinkNetns, TheSettingsSentAgainLeaveAPlayingStreamAlone) {
    auto s = sink(base_sdp, {0, 1});
    ASSERT_EQ(state(s), 2);
    const std::uint64_t handle = s->stream_handles()[0];
    const int adds = dev_->adds, removes = dev_->removes;
    std::string same = R"({"path":"$.sessions.sinks[?(@.id==1)][0]","value":{"source":"manual://","manual_SDP":)";
    // Line breaks may not stand unescaped inside a JSON string, so each CR LF of the SDP becomes
    // the four characters \r\n before it goes into the message.
    same += "\"" + std::regex_replace(base_sdp, std::regex("\r\n"), "\\r\\n") + "\"";
    same += R"(,"io":"io0","delay":0,"streams":[{"map":[0,1],"ignore_refclk_GMID":false}]}})";
    // The message names every setting with its present value. The sink has to compare them,
    // because setting a value again without comparing would interrupt the audio each time a client
    // sends its whole form.
    dev_->configure_text(same);
    EXPECT_EQ(state(s), 2);
    EXPECT_EQ(s->stream_handles()[0], handle);
    EXPECT_EQ(dev_->adds, adds);
    EXPECT_EQ(dev_->removes, removes);
    dev_->configure_text(R"({"path":"$.sessions.sinks[?(@.id==1)][0]","value":{"delay":256}})");
    EXPECT_EQ(state(s), 2);
    // A changed delay is part of the record the driver got when the stream was added. It reaches
    // the driver through one removal and one new stream, not through a change in place.
    EXPECT_EQ(dev_->adds, adds + 1);
    EXPECT_EQ(dev_->removes, removes + 1);
}

// A sink whose source has not answered yet (a server that takes the connection and says
// nothing) shows "not heard" (0) through the starts the device makes, as after a restart,
// not "validated" with an empty description.
TEST_F(SinkNetns, ASinkWaitingForItsSourceShowsNotHeard) {
    // As in the start test, the socket takes connections without ever answering, which keeps the
    // sink between asking its source and hearing from it.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/late.sdp";
    dev_->configure_text(R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"fixed_id":5,"name":"waiting",)"
                         R"("io":"io0","source":")" + url + R"("}})");
    auto waiting = dev_->real_sink(5);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(state(waiting), 0);
    // A PTP change makes every sink that does not receive start again. Without a description there
    // is nothing to check, and the state has to stay 0 instead of moving on.
    dev_->on_PTP_changed();
    EXPECT_EQ(state(waiting), 0) << "a start without a description";
    {
        boost::lock_guard lock(dev_->device_mutex());
        waiting->start();
        EXPECT_EQ(waiting->session_state(), 0);
        EXPECT_FALSE(waiting->sdp());
    }
    ::close(listener);
}

TEST_F(SinkNetns, OutputNotAvailableIsRefused) {
    // The last value of the io goes from 1 to 0 while the outputs stay at eight, so the refusal
    // comes from availability and not from a map that does not fit.
    dev_->ios = {{"io0", "io0", 8, 8, 0}};
    dev_->update_ios(false);
    EXPECT_EQ(state(sink(base_sdp)), -103);
}

// SDPs written by others: GStreamer's RTSP server for a multicast L24 stream (as its
// DESCRIBE answers), a typical AES67 device with RFC 7273 clock lines and a=rtcp, and the
// shape this device's own sources write.
TEST_F(SinkNetns, SdpsOfOtherShapesAreAccepted) {
    // The three texts cover the places a connection line can stand: in the media section only, in
    // the session part only, and in both. They also vary the port, the payload number, the clock
    // lines and the TTL after the group, none of which may lead to a refusal.
    const std::vector<std::pair<const char*, std::string>> sdps = {
        {"GStreamer RTSP server, multicast",
         "v=0\r\n"
         "o=- 1188340656180883 1 IN IP4 198.18.0.2\r\n"
         "s=Session streamed with GStreamer\r\n"
         "i=rtsp-server\r\n"
         "t=0 0\r\n"
         "a=tool:GStreamer\r\n"
         "a=type:broadcast\r\n"
         "a=range:npt=now-\r\n"
         "a=control:rtsp://198.18.0.2:8554/tone\r\n"
         "m=audio 5000 RTP/AVP 98\r\n"
         "c=IN IP4 239.69.1.10/16\r\n"
         "a=rtpmap:98 L24/48000/2\r\n"
         "a=ts-refclk:local\r\n"
         "a=mediaclk:sender\r\n"
         "a=control:stream=0\r\n"},
        {"AES67 device, session-level c=, traceable, rtcp",
         "v=0\r\n"
         "o=- 42 0 IN IP4 198.18.0.2\r\n"
         "s=Stage box\r\n"
         "c=IN IP4 239.69.1.10/32\r\n"
         "t=0 0\r\n"
         "a=recvonly\r\n"
         "m=audio 5004 RTP/AVP 96\r\n"
         "i=Channels 1-2\r\n"
         "a=rtpmap:96 L24/48000/2\r\n"
         "a=ptime:1\r\n"
         "a=rtcp:5005 IN IP4 239.69.1.10\r\n"
         "a=ts-refclk:ptp=IEEE1588-2008:traceable\r\n"
         "a=mediaclk:direct=0\r\n"},
        {"this device's own source",
         "v=0\r\n"
         "o=- 3 0 IN IP4 198.18.0.2\r\n"
         "s=Stage box\r\n"
         "c=IN IP4 239.69.1.10/15\r\n"
         "t=0 0\r\n"
         "a=clock-domain:PTPv2 0\r\n"
         "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-FF-FE-00-53-01:0\r\n"
         "a=mediaclk:direct=0\r\n"
         "m=audio 5004 RTP/AVP 98\r\n"
         "c=IN IP4 239.69.1.10/15\r\n"
         "a=rtpmap:98 L24/48000/2\r\n"
         "a=source-filter: incl IN IP4 239.69.1.10 198.18.0.2\r\n"
         "a=clock-domain:PTPv2 0\r\n"
         "a=sync-time:0\r\n"
         "a=framecount:32-64\r\n"
         "a=palign:0\r\n"
         "a=ptime:0.666666687\r\n"
         "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-FF-FE-00-53-01:0\r\n"
         "a=mediaclk:direct=0\r\n"
         "a=recvonly\r\n"},
    };
    for (const auto& [what, text] : sdps) {
        SCOPED_TRACE(what);
        auto s = sink(text);
        EXPECT_EQ(state(s), 2);
        EXPECT_EQ(dev_->streams.size(), 1u);
        // Read from the kernel's list for the interface, so it proves a real join. The check after
        // the deletion proves that the group was left again, before the next text joins the same
        // one.
        EXPECT_EQ(igmp_groups(if_a).count(group), 1u);
        dev_->configure_text("{\"path\":\"$.sessions.sinks[?(@.id==1)][0]\",\"value\":null}");
        EXPECT_EQ(igmp_groups(if_a).count(group), 0u);
    }
}

// ffmpeg's RTP muxer describes the stream it sends (session-level c= only, an extra b=
// line, payload 97): the sink takes it, joins and hands the driver the stream.
TEST_F(SinkNetns, FfmpegSdpIsAcceptedEndToEnd) {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/sink_ffmpeg_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/stream.sdp";
    // Only the description file is of interest, and 0.05 seconds of tone are enough for ffmpeg to
    // write it.
    test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
               "sine=frequency=1000:sample_rate=48000", "-t", "0.05", "-ac", "2", "-c:a", "pcm_s24be", "-f", "rtp",
               "-sdp_file", file, "rtp://239.69.1.10:5004?ttl=1"});
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is removed before its directory, since rmdir takes only an empty one. Both go
    // before the first check on the text, so a failure there leaves nothing in /tmp.
    std::remove(file.c_str());
    ::rmdir(dir);
    // Checks what ffmpeg wrote before the sink sees it. If ffmpeg describes its streams
    // differently, the test fails here and not with a puzzling state further down.
    ASSERT_NE(text.find("m=audio 5004 RTP/AVP 97"), std::string::npos) << text;
    ASSERT_NE(text.find("a=tool:libavformat"), std::string::npos) << text;

    auto s = sink(text);
    EXPECT_EQ(state(s), 2);
    ASSERT_EQ(dev_->streams.size(), 1u);
    const TRTP_stream_info r = record_of(dev_->streams.begin()->second);
    EXPECT_EQ(val(r.dest_ip), ip(group));
    EXPECT_EQ(val(r.udp_dest_port), 5004);
    EXPECT_EQ(val(r.payload_type), 97);
    EXPECT_STREQ(r.codec, "L24");
    EXPECT_EQ(val(r.channels), 2);
    EXPECT_EQ(val(r.sampling_rate), 48000u);
    EXPECT_EQ(igmp_groups(if_a).count(group), 1u);
}

// --- the stream record ------------------------------------------------------------------

TEST_F(SinkNetns, RecordOfTheBaseStream) {
    auto s = sink(base_sdp);
    ASSERT_EQ(state(s), 2);
    ASSERT_EQ(dev_->streams.size(), 1u);
    const TRTP_stream_info r = record_of(dev_->streams.begin()->second);

    // Starts from the struct's defaults and sets only what the SDP and the device decide. What
    // stays at its default is part of the expectation, because the whole record is compared at the
    // end.
    TRTP_stream_info expected;
    set_stream_name(&expected, "Stage box");
    // Twice the device's frame of 64 samples. The stream's own 48 samples per packet are fewer
    // than a frame and so do not raise it.
    expected.playout_delay = 128;
    expected.frame_size = 64;
    expected.rtcp_src_ip = ip(host_a);
    expected.dest_ip = ip(group);
    expected.udp_dest_port = 5004;
    expected.payload_type = 98;
    expected.rtp_timestamp_offset = 963214424;
    expected.sampling_rate = 48000;
    set_codec(&expected, "L24");
    expected.channels = 2;
    expected.session_id = 1;
    set_routing(&expected, 0, 0);
    set_routing(&expected, 1, 1);

    // The fields are compared one at a time so that a failure names the field. The memcmp after
    // them then covers whatever has no line of its own.
    EXPECT_EQ(val(r.struct_version), 402u);
    EXPECT_EQ(val(r.vlan_tagged), 0);
    EXPECT_EQ(val(r.vlan_id), 0);
    EXPECT_EQ(val(r.if_port_id), 0u);
    EXPECT_STREQ(r.stream_name, "Stage box");
    EXPECT_EQ(val(r.playout_delay), val(expected.playout_delay));
    EXPECT_EQ(val(r.frame_size), val(expected.frame_size));
    EXPECT_EQ(val(r.max_samples_per_packet), 0u);
    EXPECT_EQ(val(r.dscp), 0);
    EXPECT_EQ(val(r.rtcp_src_ip), val(expected.rtcp_src_ip));
    // The SDP names a sender in its source filter, yet the record carries none. With the default
    // options the group is joined for any source.
    EXPECT_EQ(val(r.src_ip), 0u);
    EXPECT_EQ(val(r.dest_ip), val(expected.dest_ip));
    EXPECT_EQ(val(r.ttl), 0);
    EXPECT_EQ(val(r.udp_src_port), 0);
    EXPECT_EQ(val(r.udp_dest_port), 5004);
    EXPECT_EQ(val(r.rtcp_src_port), 0);
    EXPECT_EQ(val(r.rtcp_dest_port), 0);
    EXPECT_EQ(val(r.payload_type), 98);
    EXPECT_EQ(val(r.SSRC), 0u);
    EXPECT_EQ(val(r.SSRC_present), 0);
    EXPECT_EQ(val(r.rtp_timestamp_offset), 963214424u);
    EXPECT_EQ(val(r.sampling_rate), 48000u);
    EXPECT_STREQ(r.codec, "L24");
    // In bytes: 3 for L24. The L16 stream in a later test gives 2.
    EXPECT_EQ(val(r.word_length), 3);
    EXPECT_EQ(val(r.channels), 2);
    EXPECT_EQ(val(r.is_source), 0);
    EXPECT_EQ(val(r.session_id), 1u);
    for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(get_routing(&r, i), get_routing(&expected, i)) << i;
    EXPECT_EQ(std::memcmp(&r, &expected, sizeof r), 0);
    boost::lock_guard lock(dev_->device_mutex());
    EXPECT_EQ(s->computed_playout_delay(), 128u);
}

TEST_F(SinkNetns, RecordPortsFromAttributes) {
    struct row {
        const char* what;
        std::string sdp;
        bool rtcp_enabled;
        std::uint16_t rtcp, udp_src;
        std::uint32_t offset;
    };
    const std::vector<row> rows = {
        {"rtcp with an address", append("a=rtcp:5007 IN IP4 239.69.1.10"), false, 5007, 0, 963214424},
        {"no rtcp, RTCP off", base_sdp, false, 0, 0, 963214424},
        {"no rtcp, RTCP on: port + 1", base_sdp, true, 5005, 0, 963214424},
        {"udp-src", append("a=udp-src:6000"), false, 0, 6000, 963214424},
        {"udp-src 0 stays 0", append("a=udp-src:0"), false, 0, 0, 963214424},
        {"sync-time before mediaclk", append("a=sync-time:77"), false, 0, 0, 77},
        {"port count", mutate("m=.*", "m=audio 5004/2 RTP/AVP 98"), false, 0, 0, 963214424},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Read when the record is built, so it is set before the sink is made. With RTCP on and no
        // a=rtcp line the port is the media port plus one, 5004 + 1 = 5005. An a=rtcp line gives
        // its own port even with RTCP off, as the first row shows.
        dev_->RTCP_enabled = r.rtcp_enabled;
        auto s = sink(r.sdp);
        ASSERT_EQ(state(s), 2);
        const TRTP_stream_info rec = record_of(dev_->streams.begin()->second);
        EXPECT_EQ(val(rec.udp_dest_port), 5004);
        EXPECT_EQ(val(rec.rtcp_src_port), r.rtcp);
        EXPECT_EQ(val(rec.rtcp_dest_port), r.rtcp);
        EXPECT_EQ(val(rec.udp_src_port), r.udp_src);
        // In the sync-time row both attributes are present, and 77 is used instead of the
        // mediaclk's 963214424 although its line comes later in the text. The choice goes by the
        // kind of attribute and not by position.
        EXPECT_EQ(val(rec.rtp_timestamp_offset), r.offset);
        dev_->configure_text("{\"path\":\"$.sessions.sinks[?(@.id==1)][0]\",\"value\":null}");
    }
}

TEST_F(SinkNetns, PlayoutDelay) {
    struct row {
        const char* what;
        unsigned delay, rate, fixed;
        bool safety_auto;
        std::int32_t safety;
        std::string sdp;
        unsigned expected;
    };
    const std::string no_framecount = mutate("a=framecount.*", "");
    const std::string at96k = mutate("a=rtpmap.*", "a=rtpmap:98 L24/96000/2");
    // Without other settings the delay is twice the larger of the frame and the stream's highest
    // framecount: 2 x 64 = 128 for 48, and 2 x 80 = 160 for "32-80". A configured 100 is raised to
    // 128, while 300 is kept. The device's fixed 200 applies to a sink that configures none.
    const std::vector<row> rows = {
        {"framecount 48, frame 64", 0, 48000, 0, false, 0, base_sdp, 128},
        {"framecount above the frame", 0, 48000, 0, false, 0, mutate("a=framecount.*", "a=framecount:32-80"), 160},
        {"safety 64 at 96 kHz", 0, 96000, 0, false, 64, mutate("a=framecount.*", "a=framecount:48", at96k), 256},
        {"safety skipped when automatic", 0, 96000, 0, true, 64, at96k, 128},
        {"configured 100 below two frames", 100, 48000, 0, false, 0, base_sdp, 128},
        {"configured 300", 300, 48000, 0, false, 0, base_sdp, 300},
        {"device's fixed delay", 0, 48000, 200, false, 0, base_sdp, 200},
        {"no framecount: two frames", 0, 48000, 0, false, 0, no_framecount, 128},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Sets the rate directly and not through set_sample_rate, which would stop and start
        // sessions. No sink exists at this point, so none has to follow the change.
        dev_->rate = r.rate;
        dev_->fixed_playout_delay = r.fixed;
        dev_->set_sink_options(r.safety_auto, r.safety, false);
        auto s = sink(r.sdp, {0, 1}, r.delay);
        ASSERT_EQ(state(s), 2);
        // The same number is checked in three places: the record the driver got, the sink's own
        // value and the stored state that clients read. They have to agree, or a client would show
        // a delay that is not the one played.
        EXPECT_EQ(val(record_of(dev_->streams.begin()->second).playout_delay), r.expected);
        {
            boost::lock_guard lock(dev_->device_mutex());
            EXPECT_EQ(s->computed_playout_delay(), r.expected);
            ::device::Document doc(-1);
            // A new document holds null, and rapidjson lets members be added only to an object.
            doc.SetObject();
            s->store_state(doc, doc.GetAllocator(), true);
            EXPECT_EQ(rapidjson::ConstValueRef(doc)["state"]["delay"].get().GetUint(), r.expected);
        }
        dev_->configure_text("{\"path\":\"$.sessions.sinks[?(@.id==1)][0]\",\"value\":null}");
    }
}

// The acceptance takes the rtpmap of the m= format; the record takes the first valid one.
// Channels beyond the map are routed nowhere, the rest of the table stays 0.
TEST_F(SinkNetns, RecordTakesTheFirstRtpmapAndRoutesTheRest) {
    // The inner call moves the stream to payload 97, and the outer one puts an rtpmap for 96 in
    // front of the matching one. The 97 line lets the stream be accepted at all, and the 96 line
    // is the one whose format ends up in the record.
    const std::string sdp =
        mutate("a=rtpmap.*", "a=rtpmap:96 L16/48000/4\r\na=rtpmap:97 L24/48000/2", mutate("m=.*", "m=audio 5004 RTP/AVP 97"));
    auto s = sink(sdp, {5, 2});
    ASSERT_EQ(state(s), 2);
    const TRTP_stream_info r = record_of(dev_->streams.begin()->second);
    EXPECT_STREQ(r.codec, "L16");
    EXPECT_EQ(val(r.word_length), 2);
    EXPECT_EQ(val(r.channels), 4);
    EXPECT_EQ(val(r.payload_type), 97);
    // Four channels from the L16 line meet a map of two: channels 0 and 1 go to outputs 5 and 2,
    // and channels 2 and 3 get 0xFFFFFFFF for no output. Entries from 4 on lie beyond the stream's
    // channels and stay 0, so 0 there does not mean output 0.
    const std::vector<std::uint32_t> routing = {5, 2, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0};
    for (unsigned i = 0; i < routing.size(); ++i) EXPECT_EQ(get_routing(&r, i), routing[i]) << i;
    for (unsigned i = 6; i < 64; ++i) EXPECT_EQ(get_routing(&r, i), 0u) << i;
    EXPECT_EQ(s->get_codec(), "L16");
    EXPECT_EQ(s->get_source_sample_rate(), 48000u);
    EXPECT_EQ(s->get_source_channel_count(), 4u);
}

// --- multicast membership ----------------------------------------------------------

TEST_F(SinkNetns, AnySourceMembershipIsSharedAndLeftByTheLastStop) {
    auto first = sink(base_sdp, {0, 1});
    ASSERT_EQ(state(first), 2);
    EXPECT_EQ(igmp_groups(if_a).count(group), 1u);
    // A second sink on the same group needs outputs of its own, or it would be refused for the map
    // before joining anything.
    auto second = sink(base_sdp, {2, 3}, 0, false, 2);
    ASSERT_EQ(state(second), 2);
    // The CIGMP object counts one join per sink and passes only the first on to the kernel, whose
    // own count stays at 1.
    EXPECT_EQ(igmps_[0]->count(group), 2u);
    EXPECT_EQ(igmp_groups(if_a).at(group), 1);  // one kernel membership for both
    {
        boost::lock_guard lock(dev_->device_mutex());
        // A reference into the sink's own data, so it is used only inside the block that holds the
        // lock.
        const auto& info = first->join_infos().at(0);
        EXPECT_FALSE(info.SSM);
        EXPECT_EQ(info.group, group);
        EXPECT_EQ(info.source, "198.18.0.2");
    }
    first->stop();
    EXPECT_EQ(state(first), 1);
    // The first sink's leave only lowers the count. Leaving in the kernel here would silence the
    // second sink, which still uses the group.
    EXPECT_EQ(igmp_groups(if_a).count(group), 1u);
    second->stop();
    EXPECT_EQ(igmp_groups(if_a).count(group), 0u);
    EXPECT_EQ(dev_->streams.size(), 0u);
}

TEST_F(SinkNetns, SourceSpecificMembershipNamesTheSource) {
    // The third option asks for source-specific joins. It is set before any sink is made, since it
    // counts at the moment of joining.
    dev_->set_sink_options(false, 0, true);
    struct row {
        const char* what;
        std::string sdp;
        const char* source;
        const char* log;
    };
    // Where the sender's address comes from: the source filter if it names the stream's own group,
    // otherwise the o= line. In the first row the two differ, .9 against .2, so the result shows
    // which one was used.
    const std::vector<row> rows = {
        {"from source-filter", mutate("a=source-filter.*", "a=source-filter: incl IN IP4 239.69.1.10 198.18.0.9"),
         "198.18.0.9", ""},
        {"from o= without source-filter", mutate("a=source-filter.*", ""), "198.18.0.2",
         "Not found valid source-filter attribute; we'll use address from origin"},
        {"source-filter naming another group falls back to o=",
         mutate("a=source-filter.*", "a=source-filter: incl IN IP4 239.69.1.99 198.18.0.9"), "198.18.0.2",
         "destination address (239.69.1.99) in source_filter attribute is invalid; should be 239.69.1.10"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test::syslog_capture log;
        auto s = sink(r.sdp);
        ASSERT_EQ(state(s), 2);
        if (*r.log) {
            EXPECT_NE(log.text().find(r.log), std::string::npos) << log.text();
        }
        bool found = false;
        // The kernel lists group and source as a pair in its multicast filter table. A join for
        // any source would not appear with this sender, so finding the pair proves the kind of
        // join.
        for (const auto& f : mcfilter(if_a))
            if (f.group == group && f.source == r.source) found = true;
        EXPECT_TRUE(found);
        {
            boost::lock_guard lock(dev_->device_mutex());
            EXPECT_TRUE(s->join_infos().at(0).SSM);
            EXPECT_EQ(s->join_infos().at(0).source, r.source);
        }
        dev_->configure_text("{\"path\":\"$.sessions.sinks[?(@.id==1)][0]\",\"value\":null}");
        for (const auto& f : mcfilter(if_a)) EXPECT_FALSE(f.group == group && f.source == r.source);
    }
}

TEST_F(SinkNetns, DriverRefusalLeavesTheGroup) {
    // Makes the test device refuse the first stream handed to it. By then the sink has joined its
    // group, and it has to undo that itself.
    dev_->refuse_add_at = 1;
    test::syslog_capture log;
    auto s = sink(base_sdp);
    EXPECT_EQ(state(s), -98);
    EXPECT_NE(log.text().find("unable to add the RTP Sink Stream Stage box"), std::string::npos);
    EXPECT_EQ(igmp_groups(if_a).count(group), 0u);
    EXPECT_EQ(igmps_[0]->count(group), 0u);
    boost::lock_guard lock(dev_->device_mutex());
    // Handle 0 stands for no stream on that port, and an empty join record for no group to leave.
    // Left as they were, a later stop would remove or leave something a second time.
    EXPECT_EQ(s->stream_handles().at(0), 0u);
    EXPECT_TRUE(s->join_infos().at(0).empty());
}

TEST_F(SinkNetns, JoinBeforeTheDriverAndNoStopHookFromTheDestructor) {
    // Made through the device's factory but not added to its sessions, so the two pointers here
    // are the only owners and the test decides when the destructor runs.
    auto created = dev_->create_session_sink(7);
    auto s = std::dynamic_pointer_cast<session_sink_base>(created);
    ASSERT_TRUE(s);
    // Throws away what was recorded during the set-up, so the comparisons below see only the calls
    // this sink causes.
    dev_->take_trace();
    s->connect(0, sdp::session_description::parse(base_sdp));
    EXPECT_EQ(state(s), 2);
    EXPECT_EQ(dev_->take_trace(), (std::vector<std::string>{"add_RTPStream 7", "on_sink_started"}));
    // Both pointers share one object, and the destructor runs when the second lets go. It still
    // has to close the stream and leave the group, but it must not call the stop hook on the
    // device.
    created.reset();
    s.reset();
    EXPECT_EQ(dev_->take_trace(), (std::vector<std::string>{"remove_RTPStream"}));
    EXPECT_EQ(igmp_groups(if_a).count(group), 0u);
}

// --- status tick --------------------------------------------------------------------------

CRTP_stream_status st(std::uint32_t flags, std::uint32_t min_time = 0) { return CRTP_stream_status{flags, min_time}; }

TEST_F(SinkNetns, FirstPacketsMakeItReceivingAndPublishStatus) {
    auto s = sink(base_sdp);
    ASSERT_EQ(state(s), 2);
    const unsigned long handle = dev_->streams.begin()->first;
    // One entry is used per tick and the last one repeats, so the second status would go on for
    // any further ticks. Scripts belong to a handle: a stream set up again gets a new handle and
    // reports nothing until it is given a script.
    dev_->status_script[handle] = {st(0), st(16, 48)};
    dev_->recorder()->take();

    tick();  // nothing yet: stays 2, no time limit before the first packets
    EXPECT_EQ(state(s), 2);
    auto status = published("/ravenna/status");
    ASSERT_EQ(status.size(), 1u);
    // The whole text is compared, so the order of the members counts as well. Clients get this on
    // every tick, also while nothing arrives.
    EXPECT_EQ(status[0].text,
              "{\"path\":\"$.sessions.sinks[?(@.id==1)][0].state\",\"value\":{\"rtp_interfaces\":[{\"status\":0,"
              "\"min_time\":0}],\"rtp_state\":2}}");
    EXPECT_EQ(status[0].allocator_id, 0x10001);

    tick();
    EXPECT_EQ(state(s), 3);
    auto all = dev_->recorder()->take();
    // Exactly two: the status of the tick, then the settings with the new code, since the state
    // went from 2 to 3. The time of 48 samples at 48000 per second appears as 1000 microseconds.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].channel, "/ravenna/status");
    EXPECT_EQ(all[0].text,
              "{\"path\":\"$.sessions.sinks[?(@.id==1)][0].state\",\"value\":{\"rtp_interfaces\":[{\"status\":16,"
              "\"min_time\":1000}],\"rtp_state\":1}}");
    EXPECT_EQ(all[1].channel, "/ravenna/settings");
    EXPECT_NE(all[1].text.find("\"code\":3"), std::string::npos);
    EXPECT_NE(all[1].text.find("\"rtcpPackets\":[{\"dlsr\":0,\"jitter\":0,\"lost\":0,\"lostTotal\":0}"),
              std::string::npos);
    EXPECT_NE(all[1].text.find("\"cname\":"), std::string::npos);

    // Saved and queried state carries neither.
    boost::lock_guard lock(dev_->device_mutex());
    ::device::Document doc(-1);
    doc.SetObject();
    // The same state as a document for saving or for a query. The RTCP figures and the cname
    // belong only to the publication at the change of state and must not reach stored settings.
    s->store_state(doc, doc.GetAllocator(), true);
    const std::string text = rapidjson::ConstValueRef(doc).ToString();
    EXPECT_EQ(text.find("rtcpPackets"), std::string::npos);
    EXPECT_EQ(text.find("cname"), std::string::npos);
    EXPECT_NE(text.find("\"rtp_state\":1"), std::string::npos);
}

TEST_F(SinkNetns, SixthSilentTickResolvesAgain) {
    auto s = sink(base_sdp);
    const unsigned long handle = dev_->streams.begin()->first;
    // One tick with packets makes the sink receiving, then the repeated 0 is silence for as long
    // as the test ticks. Silence is counted only in a receiving sink.
    dev_->status_script[handle] = {st(16), st(0)};
    tick();
    ASSERT_EQ(state(s), 3);
    const int adds = dev_->adds;
    test::syslog_capture log;
    // Five silent ticks are tolerated and the sixth acts. The count of added streams shows that
    // nothing was set up before that.
    for (int i = 1; i <= 5; ++i) {
        tick();
        EXPECT_EQ(state(s), 3) << "silent tick " << i;
    }
    EXPECT_EQ(dev_->adds, adds);
    tick();
    // Back to 2, and the manual source resolved again: a fresh stream was set up.
    EXPECT_EQ(state(s), 2);
    EXPECT_NE(log.text().find("Don't receveive any RTP packets since 10s -> resolve again"), std::string::npos);
    EXPECT_EQ(dev_->adds, adds + 1);
    boost::lock_guard lock(dev_->device_mutex());
    EXPECT_EQ(s->no_packet_ticks(), 0u);
}

TEST_F(SinkNetns, PacketsInBetweenRestartTheSilenceCount) {
    auto s = sink(base_sdp);
    const unsigned long handle = dev_->streams.begin()->first;
    // One tick with packets, five silent, one with packets, five silent. There are ten silent
    // ticks in all, more than the limit, but never six in a row, so the sink stays at 3 and the
    // count ends at 5.
    dev_->status_script[handle] = {st(16), st(0), st(0), st(0), st(0), st(0), st(16), st(0), st(0), st(0), st(0), st(0)};
    for (int i = 0; i < 12; ++i) tick();
    EXPECT_EQ(state(s), 3);
    boost::lock_guard lock(dev_->device_mutex());
    EXPECT_EQ(s->no_packet_ticks(), 5u);
}

TEST_F(SinkNetns, SixthSsrcErrorTickDisconnectsAndResolves) {
    auto s = sink(base_sdp);
    const unsigned long handle = dev_->streams.begin()->first;
    // The value 2 is the SSRC error alone, and 16 | 2 = 18 is the error together with received
    // packets. The second repeats, so every tick after the first counts one error.
    dev_->status_script[handle] = {st(2), st(16 | 2)};
    tick();  // SSRC error while not receiving: not counted
    {
        boost::lock_guard lock(dev_->device_mutex());
        EXPECT_EQ(s->ssrc_error_ticks(), 0u);
    }
    test::syslog_capture log;
    for (unsigned i = 1; i <= 5; ++i) {
        tick();  // the first of these makes it receiving and counts at once
        EXPECT_EQ(state(s), 3);
        boost::lock_guard lock(dev_->device_mutex());
        EXPECT_EQ(s->ssrc_error_ticks(), i);
    }
    // The message may not appear within the tolerated five ticks, which is checked before the
    // counters are noted for the sixth.
    EXPECT_EQ(log.text().find("SSRC error"), std::string::npos);
    const int adds = dev_->adds, removes = dev_->removes;
    tick();
    EXPECT_NE(log.text().find("SSRC error for more than 10s -> disconnect/resolve again"), std::string::npos);
    // The old stream has to go before the new one is added. It is a full set-up on a fresh stream,
    // so the sink falls back to 2 until packets are reported again.
    EXPECT_EQ(dev_->removes, removes + 1);
    EXPECT_EQ(dev_->adds, adds + 1);
    EXPECT_EQ(state(s), 2);
    boost::lock_guard lock(dev_->device_mutex());
    EXPECT_EQ(s->ssrc_error_ticks(), 0u);
}

TEST_F(SinkNetns, NoStatusReportedKeepsItStarted) {
    auto s = sink(base_sdp);
    // Ten ticks are more than the six that make a receiving sink resolve again. This one never
    // received, so no limit applies and it may wait for ever.
    for (int i = 0; i < 10; ++i) tick();  // the device reports nothing
    EXPECT_EQ(state(s), 2);
    boost::lock_guard lock(dev_->device_mutex());
    EXPECT_EQ(s->rtp_state(), 2);
}

TEST_F(SinkNetns, MinTimeIsComputedInSixtyFourBits) {
    auto s = sink(base_sdp);
    // 48000000 samples at 48000 per second are 1000 seconds, or 1000000000 microseconds. That
    // result fits in 32 bits, but the product 48000000 x 1000000 on the way to it does not.
    dev_->status_script[dev_->streams.begin()->first] = {st(16, 48000000)};
    dev_->recorder()->take();
    tick();
    auto status = published("/ravenna/status");
    ASSERT_FALSE(status.empty());
    EXPECT_NE(status[0].text.find("\"min_time\":1000000000"), std::string::npos) << status[0].text;
}

// A peer's bad numbers reach the sink on every path; none may stop the tick, a rate
// change or the publications.
TEST_F(SinkNetns, BadPeerNumbersStopNeitherTheTickNorPublication) {
    struct row {
        std::string sdp;
        std::int32_t code;
    };
    const std::vector<row> bad = {
        {mutate("m=.*", "m=audio 70000 RTP/AVP 98"), -109},
        {mutate("m=.*", "m=audio 5004 RTP/AVP x"), -22},
        {mutate("a=rtpmap.*", "a=rtpmap:98 L24/48k/2"), -19},
        {append("a=rtcp:abc IN IP4 239.69.1.10"), -98},
        {append("a=udp-src:-1"), -98},
    };
    // Six stereo sinks on separate outputs need twelve, more than the usual eight. Sharing outputs
    // would give -30 in place of the codes this test is about.
    dev_->ios = {{"io0", "io0", 16, 16, 1}};
    dev_->update_ios(false);
    auto good = sink(base_sdp, {0, 1}, 0, false, 1);
    ASSERT_EQ(state(good), 2);
    std::vector<std::shared_ptr<session_sink_base>> sinks;
    for (std::size_t i = 0; i < bad.size(); ++i) {
        // Row i gets outputs 2 + 2i and 3 + 2i and the id 2 + i, so the last of the five uses 10
        // and 11 with id 6. Outputs 0 and 1 and id 1 belong to the good sink.
        sinks.push_back(sink(bad[i].sdp, {int(2 + 2 * i), int(3 + 2 * i)}, 0, false, std::uint32_t(2 + i)));
        EXPECT_EQ(state(sinks.back()), bad[i].code) << i;
    }
    auto check_codes = [&] {
        for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(state(sinks[i]), bad[i].code) << i;
    };

    // A rate change: every sink restarts with publication suspended; afterwards the
    // counter is down again and one whole state went out.
    dev_->recorder()->take();
    EXPECT_NO_THROW(dev_->set_sample_rate(96000));
    // An exception between suspending and resuming would leave this count above zero, and the
    // device would publish nothing from then on.
    EXPECT_EQ(dev_->publish_suspend_count(), 0);
    auto settings = published("/ravenna/settings");
    // The many single changes made during the suspension come out as one publication of the whole
    // tree, recognised by its path "$".
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].text.rfind("{\"path\":\"$\",\"value\":", 0), 0u);
    EXPECT_EQ(state(good), -19);  // the good stream is at 48 kHz
    EXPECT_NO_THROW(dev_->set_sample_rate(48000));
    EXPECT_EQ(state(good), 2);
    check_codes();

    // The timer path: the PTP poll reports a change, every sink checks again, then the
    // status tick runs and publishes.
    net_->PTP_change_on_tick = true;
    dev_->recorder()->take();
    // Calls the device's complete timer round: the network's poll with its PTP report first, then
    // the status of the sinks. An exception from a bad sink in the first part would keep the
    // second from running.
    EXPECT_NO_THROW(dev_->timer_callback());
    EXPECT_EQ(net_->ticks, 1);
    EXPECT_EQ(state(good), 2);
    check_codes();
    bool status_of_good = false;
    for (auto& p : published("/ravenna/status"))
        status_of_good |= p.text.rfind("{\"path\":\"$.sessions.sinks[?(@.id==1)][0].state\"", 0) == 0;
    // Finding the good sink's status proves that the round went through to its end, past all the
    // refused sinks.
    EXPECT_TRUE(status_of_good);
}

// A receiving sink checks the PTP facts again; a mismatch stops it with the rule's code.
TEST_F(SinkNetns, PTPChangeStopsAReceivingSinkThatNoLongerMatches) {
    auto s = sink(base_sdp);
    dev_->status_script[dev_->streams.begin()->first] = {st(16)};
    tick();
    ASSERT_EQ(state(s), 3);
    // Changing the value tells nobody. The sinks look at it when on_PTP_changed reports it, so
    // each change here is followed by that call.
    net_->domain = 1;
    dev_->on_PTP_changed();
    EXPECT_EQ(state(s), -21);
    EXPECT_EQ(dev_->streams.size(), 0u);
    EXPECT_EQ(igmp_groups(if_a).count(group), 0u);
    net_->domain = 0;
    dev_->on_PTP_changed();  // a sink that does not receive starts again
    EXPECT_EQ(state(s), 2);
}

// A grandmaster change leaves a sink whose stream is with the driver (receiving or not yet)
// as it is while its description still matches: the stream is set up once, when the source's
// new description naming the new grandmaster comes. One that no longer matches stops.
TEST_F(SinkNetns, AGrandmasterChangeSetsAStreamUpOnlyForItsNewDescription) {
    const std::string moved_refclk = "ts-refclk:ptp=IEEE1588-2008:00-00-5E-FF-FE-00-53-02:0";
    for (const bool receiving : {false, true}) {
        SCOPED_TRACE(receiving ? "receiving" : "started");
        net_->gmid = gmid_of(gm_refclk);
        // The grandmaster is ignored for this sink, so its old description still matches after the
        // change. This is the case in which the stream has to be left alone.
        auto s = sink(base_sdp, {0, 1}, 0, true);
        if (receiving) {
            dev_->status_script[dev_->streams.begin()->first] = {st(16)};
            tick();
        }
        ASSERT_EQ(state(s), receiving ? 3 : 2);
        const int adds = dev_->adds, removes = dev_->removes;
        net_->gmid = gmid_of(moved_refclk);
        dev_->on_PTP_changed();
        EXPECT_EQ(dev_->adds, adds) << "the check with the old description sets nothing up";
        EXPECT_EQ(dev_->removes, removes);
        {
            boost::lock_guard lock(dev_->device_mutex());
            // The description differs from the present one only in its clock line. That is enough
            // for a new set-up, and a receiving sink goes back to 2 because its new stream has not
            // reported packets yet.
            s->resolved(0, sdp::session_description::parse(mutate("a=ts-refclk.*", "a=" + moved_refclk)));
        }
        EXPECT_EQ(state(s), 2);
        EXPECT_EQ(dev_->adds, adds + 1) << "the new description: one set-up";
        EXPECT_EQ(dev_->removes, removes + 1);
        dev_->configure_text(R"({"path":"$.sessions.sinks[?(@.id==1)][0]","value":null})");
    }
    // The grandmaster checked: a description naming the old one no longer matches.
    net_->gmid = gmid_of(gm_refclk);
    // The opposite case: with the grandmaster checked, the old description is wrong as soon as the
    // clock changes, and the sink may not go on playing while it waits for a new one.
    auto checked = sink(base_sdp, {0, 1}, 0, false);
    ASSERT_EQ(state(checked), 2);
    net_->gmid = gmid_of("ts-refclk:ptp=IEEE1588-2008:00-00-5E-FF-FE-00-53-02:0");
    dev_->on_PTP_changed();
    EXPECT_EQ(state(checked), -21);
    EXPECT_TRUE(dev_->streams.empty());
}

TEST_F(SinkNetns, RestartOnlyWhenReceivingWhenAsked) {
    auto s = sink(base_sdp);
    const int adds = dev_->adds;
    // The argument limits the restart to sinks that receive. This one is at 2, so the number of
    // added streams must not move.
    dev_->restart_sinks(true);  // started, not receiving: left alone
    EXPECT_EQ(dev_->adds, adds);
    dev_->status_script[dev_->streams.begin()->first] = {st(16)};
    tick();
    ASSERT_EQ(state(s), 3);
    dev_->restart_sinks(true);
    EXPECT_EQ(dev_->adds, adds + 1);
    EXPECT_EQ(state(s), 2);
    dev_->restart_sinks(false);
    // After the restart above the sink is at 2 again, as its new handle has no script. Without the
    // limit it is restarted all the same, which adds the second stream.
    EXPECT_EQ(dev_->adds, adds + 2);
}

// The device's outputs change under the sinks.
TEST_F(SinkNetns, OutputChanges) {
    // Follows two sinks through changes of the io. Every change takes three steps: a new list in
    // ios, update_ios to take it over, and io_changed on each sink concerned. In the last call the
    // first flag stands for a changed number of outputs and the second for a reset of the maps.
    auto receiving = sink(base_sdp, {6, 7}, 0, false, 1);
    dev_->status_script[dev_->streams.begin()->first] = {st(16)};
    tick();
    ASSERT_EQ(state(receiving), 3);
    // A sink made on ten outputs; the io shrinks back to eight under it: beyond them, it waits.
    dev_->ios = {{"io0", "io0", 10, 10, 1}};
    dev_->update_ios(false);
    // Outputs 8 and 9 exist only while the io has ten. Back at eight the sink keeps this map and
    // waits at -103, which is why it can start by itself once there are ten again.
    auto waiting = sink(base_sdp, {8, 9}, 0, false, 2);
    ASSERT_EQ(state(waiting), 2);
    dev_->ios = {{"io0", "io0", 8, 8, 1}};
    dev_->update_ios(false);
    waiting->io_changed(true, false);
    ASSERT_EQ(state(waiting), -103);
    EXPECT_EQ(state(receiving), 3);

    // Ten outputs: the waiting sink's map fits now and it starts; the receiving one stays.
    dev_->ios = {{"io0", "io0", 10, 10, 1}};
    dev_->update_ios(false);
    // Both sinks are told, but only the waiting one has something to do. For the receiving sink,
    // outputs 6 and 7 fit before and after, so its stream runs on.
    for (auto& s : {receiving, waiting}) s->io_changed(true, false);
    EXPECT_EQ(state(receiving), 3);
    EXPECT_EQ(state(waiting), 2);

    // Four outputs: the receiving sink's map no longer fits; it stops with -103.
    dev_->ios = {{"io0", "io0", 4, 4, 1}};
    dev_->update_ios(false);
    receiving->io_changed(true, false);
    EXPECT_EQ(state(receiving), -103);
    {
        boost::lock_guard lock(dev_->device_mutex());
        // Stopping with -103 has to take the stream from the driver as well. Otherwise it would go
        // on writing to outputs that are gone.
        EXPECT_EQ(receiving->stream_handles().at(0), 0u);
    }

    // A map reset: a receiving sink is mapped again from the first free outputs.
    waiting->io_changed(false, true);  // not receiving: stopped, map emptied, not started
    EXPECT_EQ(state(waiting), 1);
    EXPECT_TRUE(waiting->channel_map().empty());
    dev_->configure_text("{\"path\":\"$.sessions.sinks[?(@.id==2)][0]\",\"value\":null}");
    dev_->configure_text("{\"path\":\"$.sessions.sinks[?(@.id==1)][0]\",\"value\":null}");
    // The io still has four outputs and both other sinks are deleted, so everything is free. The
    // map {2, 3} is chosen so that the reset to the first free outputs, {0, 1}, is visible as a
    // change.
    auto again = sink(base_sdp, {2, 3}, 0, false, 3);
    dev_->status_script[dev_->streams.begin()->first] = {st(16)};
    tick();
    ASSERT_EQ(state(again), 3);
    again->io_changed(false, true);
    EXPECT_EQ(state(again), 2);
    EXPECT_EQ(again->channel_map(), (std::vector<int>{0, 1}));
}

TEST_F(SinkNetns, RenameReachesTheDriver) {
    auto s = sink(base_sdp);
    dev_->configure_text("{\"path\":\"$.sessions.sinks[?(@.id==1)][0]\",\"value\":{\"name\":\"Foyer\"}}");
    dev_->configure_text("{\"path\":\"$.sessions.sinks[?(@.id==1)][0]\",\"value\":{\"name\":\"Foyer\"}}");
    // The same name is sent twice but arrives at the driver once: setting the name the sink
    // already has is no change.
    EXPECT_EQ(dev_->renames, (std::vector<std::string>{"Foyer"}));
}

// --- two interface ports ----------------------------------------------------------------

class SinkTwoPortsNetns : public SinkNetns {
protected:
    // The only difference from the base fixture. SetUp then registers a server and a CIGMP for
    // index 1 as well, both on host a's address.
    unsigned ports() const override { return 2; }
};

// One stream sent twice, tied together by the DUP group and the mid of each section. The first
// section is for port 0 and the second for port 1. The different groups let the tests see which
// port joined what.
const std::string dup_sdp =
    "v=0\r\n"
    "o=- 77 0 IN IP4 198.18.0.2\r\n"
    "s=Redundant\r\n"
    "t=0 0\r\n"
    "a=group:DUP primary secondary\r\n"
    "m=audio 5004 RTP/AVP 98\r\n"
    "c=IN IP4 239.69.1.10/32\r\n"
    "a=rtpmap:98 L24/48000/2\r\n"
    "a=mid:primary\r\n"
    "m=audio 5004 RTP/AVP 98\r\n"
    "c=IN IP4 239.69.2.10/32\r\n"
    "a=rtpmap:98 L24/48000/2\r\n"
    "a=mid:secondary\r\n";

TEST_F(SinkTwoPortsNetns, BothPortsStreamAndJoin) {
    auto s = sink(dup_sdp);
    ASSERT_EQ(state(s), 2);
    EXPECT_EQ(dev_->streams.size(), 2u);
    // Each port joins only the group of its own section, through its own CIGMP object.
    EXPECT_EQ(igmps_[0]->count("239.69.1.10"), 1u);
    EXPECT_EQ(igmps_[1]->count("239.69.2.10"), 1u);
    std::vector<std::uint32_t> ports;
    // Each record carries the number of the port it is for, so two streams with the same port
    // number inside would show here as a wrong pair.
    for (auto& [h, bytes] : dev_->streams) ports.push_back(val(record_of(bytes).if_port_id));
    EXPECT_EQ(ports, (std::vector<std::uint32_t>{0, 1}));
}

TEST_F(SinkTwoPortsNetns, SessionLevelConnectionCountsOnlyForTheLastSection) {
    const std::string sdp = mutate("c=.*", "", mutate("t=0 0", "c=IN IP4 239.69.1.10/32\r\nt=0 0", dup_sdp));
    test::syslog_capture log;
    auto s = sink(sdp);
    EXPECT_EQ(state(s), -23);
    EXPECT_NE(log.text().find("[0] sink(manual://Redundant): connection (c=) missing"), std::string::npos);
}

TEST_F(SinkTwoPortsNetns, RefusalOnTheSecondPortRemovesTheFirst) {
    // The first port's stream is accepted and the second refused. A sink plays on both ports or on
    // none, so the failure has to take back the stream and the join that had already succeeded.
    dev_->refuse_add_at = 2;
    auto s = sink(dup_sdp);
    EXPECT_EQ(state(s), -98);
    EXPECT_EQ(dev_->streams.size(), 0u);
    EXPECT_EQ(igmps_[0]->count("239.69.1.10"), 0u);
    EXPECT_EQ(igmps_[1]->count("239.69.2.10"), 0u);
    // The kernel's list is checked too, since both ports use the same interface here and either
    // group could be left behind on it.
    EXPECT_EQ(igmp_groups(if_a).count("239.69.1.10"), 0u);
    EXPECT_EQ(igmp_groups(if_a).count("239.69.2.10"), 0u);
}

TEST_F(SinkTwoPortsNetns, RtpStateMatrix) {
    struct row {
        int ports;  // input_interfaces
        std::uint32_t s0, s1;
        std::int32_t rtp_state;
    };
    // The flags combine: 16 for received packets, 2 and 128 for errors, so 18 is 16 | 2 and 144 is
    // 128 | 16. On a single port an error outweighs packets and gives -1. With two ports, both
    // good give 1, both in error give -1, and one good beside a silent or faulty one gives 0. No
    // packets and no error at all give 2.
    const std::vector<row> rows = {
        {0, 0, 0, 2},    {0, 16, 0, 1},    {0, 18, 0, -1},  {0, 128, 0, -1},
        {1, 0, 0, 2},    {1, 0, 16, 1},    {1, 0, 144, -1},
        {2, 0, 0, 2},    {2, 16, 16, 1},   {2, 16, 0, 0},   {2, 0, 16, 0},
        {2, 128, 128, -1}, {2, 144, 130, -1}, {2, 128, 16, 0}, {2, 18, 16, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.ports << ": " << r.s0 << ", " << r.s1);
        std::shared_ptr<session_sink_base> s;
        if (r.ports == 2) {
            s = sink(dup_sdp);
        } else {
            s = sink(base_sdp);
            if (r.ports == 1) s->connect(1, sdp::session_description::parse(base_sdp));
        }
        ASSERT_EQ(state(s), 2);
        std::vector<unsigned long> handles;
        {
            boost::lock_guard lock(dev_->device_mutex());
            // The handles are copied under the lock, so the scripts can be written afterwards
            // without it.
            for (auto h : s->stream_handles()) handles.push_back((unsigned long)h);
        }
        // A handle of 0 means that the port has no stream. It is left out so that no script is
        // stored for a stream that does not exist.
        if (handles[0]) dev_->status_script[handles[0]] = {st(r.s0)};
        if (handles[1]) dev_->status_script[handles[1]] = {st(r.s1)};
        tick();
        {
            boost::lock_guard lock(dev_->device_mutex());
            EXPECT_EQ(s->rtp_state(), r.rtp_state);
        }
        // The scripts are dropped together with the sink, so that a status from this row cannot be
        // reported for a stream of the next.
        dev_->status_script.clear();
        dev_->configure_text("{\"path\":\"$.sessions.sinks[?(@.id==1)][0]\",\"value\":null}");
    }
}

}  // namespace
