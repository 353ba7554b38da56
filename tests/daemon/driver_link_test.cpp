// The driver link against the simulated driver over real NETLINK_USERSOCK sockets.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/netlink.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Ravenna/device/ALSA/PTP_records.h"
#include "daemon/VX_ALSA_messaging.h"
#include "daemon/driver_sim/driver_endpoint.h"
#include "daemon/driver_sim/driver_model.h"
#include "tools/limits.h"

namespace {

using driver_sim::fault;
using bytes = std::vector<std::uint8_t>;

// Reply data is malloc'ed by the link; this owns it.
struct reply_holder {
    // Zeroed from the start, so the destructor frees a null pointer, which does nothing, when no
    // reply data came.
    VX_ALSA_msg msg{};
    ~reply_holder() { std::free(msg.data); }
    bytes data() const {
        const auto* p = static_cast<const std::uint8_t*>(msg.data);
        return p ? bytes(p, p + msg.dataSize) : bytes{};
    }
};

// Two results come back separately: the return value tells whether the exchange itself worked,
// while the driver's own verdict is in r.msg.errCode. A test that checks only the first would miss
// a request the driver turned down.
int request(const VX_ALSA_messaging& link, std::int32_t id, const bytes& data, reply_holder& r) {
    VX_ALSA_msg q{};
    q.id = id;
    q.dataSize = static_cast<std::uint32_t>(data.size());
    // The message borrows the caller's bytes and does not own them. Empty data becomes a null
    // pointer with size 0; a null pointer with a nonzero size is what sendMessage refuses with -2.
    q.data = data.empty() ? nullptr : const_cast<std::uint8_t*>(data.data());
    return link.sendMessage(&q, &r.msg);
}

template <typename T>
bytes le(T v) {
    // Copies the value as it lies in memory, so the order is the host's: on a little-endian
    // machine 48000, or 0xBB80, becomes 80 BB 00 00.
    bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// A stream record written with the documented offsets (packed, host order).
bytes stream_record(std::uint32_t session_id, const std::string& name) {
    bytes r(402, 0);
    auto put32 = [&](std::size_t off, std::uint32_t v) { std::memcpy(&r[off], &v, 4); };
    put32(0, 402);
    // At most 63 characters are copied, so byte 74 stays zero and ends even the longest name.
    std::memcpy(&r[11], name.data(), std::min<std::size_t>(name.size(), 63));
    put32(102, 0xEF010203);  // 239.1.2.3
    std::uint16_t port = 5004;
    std::memcpy(&r[109], &port, 2);
    put32(125, 48000);
    std::memcpy(&r[129], "L24", 3);
    r[140] = 8;
    put32(142, session_id);
    // The first eight entries route each channel to itself and the others hold 0xFFFFFFFF. The
    // last entry starts at 146 + 4 * 63 = 398 and so ends exactly at the record's 402 bytes.
    for (int i = 0; i < 64; ++i) put32(146 + 4 * i, i < 8 ? i : 0xFFFFFFFF);
    return r;
}

// Puts a link and a simulated driver in one process. The simulator comes first because its port
// goes into TOVREN_DRIVER, which the link needs when it starts. The link itself stays closed until
// a test calls start(), leaving room to set faults for the greeting or to check a closed link.
// TearDown stops the link while the simulator member still exists, and stopping is harmless for a
// link that was never started.
class DriverLink : public ::testing::Test {
protected:
    void SetUp() override {
        driver = std::make_shared<driver_sim::model>();
        sim = std::make_unique<driver_sim::endpoint>(driver);
        ::setenv("TOVREN_DRIVER", ("usersock:" + std::to_string(sim->port())).c_str(), 1);
    }
    void TearDown() override {
        link.stopMessaging();
        ::unsetenv("TOVREN_DRIVER");
    }
    void start() { ASSERT_TRUE(link.startMessaging()); }

    std::shared_ptr<driver_sim::model> driver;
    std::unique_ptr<driver_sim::endpoint> sim;
    VX_ALSA_messaging link;
};

// A frame is 40 bytes plus the data, rounded up to a multiple of four: 5 bytes give 45 and so 48,
// 402 give 442 and so 444, and both 999 and 1000 end at 1040. With 1001 bytes the link refuses
// with -3 and the driver sees no call.
TEST_F(DriverLink, RequestFramesAndSizeLimit) {
    start();
    const auto pid = static_cast<std::uint32_t>(::getpid());
    struct row {
        std::size_t size;
        int result;
        std::uint32_t nl_length;  // 0: nothing reaches the driver
    } rows[] = {{0, 0, 40}, {5, 0, 48}, {402, 0, 444}, {999, 0, 1040}, {1000, 0, 1040}, {1001, -3, 0}};
    for (const auto& c : rows) {
        SCOPED_TRACE(c.size);
        bytes name(c.size, 'e');
        // The last byte becomes zero so that the driver gets a terminated name; the size stays the
        // same.
        if (!name.empty()) name.back() = 0;
        const auto before = driver->calls().size();
        reply_holder r;
        EXPECT_EQ(request(link, VX_ALSA_Msg_SetInterfaceName, name, r), c.result);
        const auto calls = driver->calls();
        if (c.nl_length == 0) {
            EXPECT_EQ(calls.size(), before);
            continue;
        }
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().nl_length, c.nl_length);
        EXPECT_EQ(calls.back().nl_flags, 0);
        EXPECT_EQ(calls.back().nl_port, pid);
        EXPECT_EQ(calls.back().request.data, name);
        // The empty name travels well, hence result 0, but the driver rejects its content; the
        // error shows only in errCode.
        EXPECT_EQ(r.msg.errCode, c.size == 0 ? driver_sim::err_bad_data : 0);
    }
}

TEST_F(DriverLink, AnswerShapes) {
    start();
    struct row {
        const char* what;
        std::int32_t id;
        // By position, the values replace the answer's id, its errCode, the number of data bytes
        // it carries and the size it announces; the flag after them suppresses the answer. An
        // empty braces pair leaves that part as the driver made it.
        fault f;
        int result;
        std::int32_t err_code;
        std::size_t data_size;
    } rows[] = {
        {"no data", VX_ALSA_Msg_StartALSA, {}, 0, 0, 0},
        {"u32 data", VX_ALSA_Msg_GetSampleRate, {}, 0, 0, 4},
        {"driver failure", VX_ALSA_Msg_StartALSA, {{}, -4, {}, {}, false, {}}, 0, -4, 0},
        {"1000 bytes fill a whole frame", VX_ALSA_Msg_GetSampleRate, {{}, {}, 1000u, {}, false, {}}, 0, 0, 1000},
        {"announces 1001", VX_ALSA_Msg_GetSampleRate, {{}, {}, {}, 1001u, false, {}}, -10, 0, 0},
        {"negative size", VX_ALSA_Msg_GetSampleRate, {{}, {}, {}, 0xFFFFFFFFu, false, {}}, -10, 0, 0},
        {"cut frame", VX_ALSA_Msg_GetSampleRate, {{}, {}, {}, 8u, false, {}}, -10, 0, 0},
        {"cut whole data", VX_ALSA_Msg_GetSampleRate, {{}, {}, 0u, 4u, false, {}}, -10, 0, 0},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        driver->clear_faults();
        driver->set_fault(c.id, c.f);
        reply_holder r;
        r.msg.data = nullptr;
        ASSERT_EQ(request(link, c.id, {}, r), c.result);
        if (c.result != 0) {
            // The holder frees whatever pointer it finds, so a rejected answer must leave it null.
            // For example, an answer that carries 4 bytes but announces 8 gives -10 and no data.
            EXPECT_EQ(r.msg.data, nullptr);
            continue;
        }
        EXPECT_EQ(r.msg.id, c.id);
        EXPECT_EQ(r.msg.errCode, c.err_code);
        EXPECT_EQ(r.msg.dataSize, c.data_size);
        EXPECT_EQ(r.msg.data == nullptr, c.data_size == 0);
    }
    // The last row ended in a rejected answer. A plain request now has to get its own reply, which
    // shows that nothing of the bad frames was left in the way.
    driver->clear_faults();
    reply_holder r;
    ASSERT_EQ(request(link, VX_ALSA_Msg_GetSampleRate, {}, r), 0);
    EXPECT_EQ(r.data(), le<std::uint32_t>(48000));
}

TEST_F(DriverLink, MissingAnswerFailsWithTheReceiveError) {
    start();
    // The fault belongs to the StopALSA id alone, so the sample rate request below is answered
    // normally without clearing it.
    driver->set_fault(VX_ALSA_Msg_StopALSA, fault{{}, {}, {}, {}, true, {}});
    reply_holder r;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(request(link, VX_ALSA_Msg_StopALSA, {}, r), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("recvmsg()"), std::string::npos);
    // The next request pairs with its own answer.
    reply_holder rate;
    ASSERT_EQ(request(link, VX_ALSA_Msg_GetSampleRate, {}, rate), 0);
    EXPECT_EQ(rate.data(), le<std::uint32_t>(48000));
}

// A driver that answers a stream request after the link gave up waiting: the late answer is
// not taken for the next request's, and the stream it tells of is kept for its removal.
TEST_F(DriverLink, AStreamAnsweredLateIsNeitherPairedNorForgotten) {
    start();
    fault late;
    late.delay_ms = 2500;  // beyond the link's wait for an answer
    driver->set_fault(VX_ALSA_Msg_AddRTPStream, late);
    reply_holder added;
    ::testing::internal::CaptureStderr();
    // The link gives up with -1 before the 2500 ms are over, although the driver goes on to create
    // the stream.
    EXPECT_EQ(request(link, VX_ALSA_Msg_AddRTPStream, stream_record(7, "late"), added), -1);
    ::testing::internal::GetCapturedStderr();
    driver->clear_faults();
    // Sent while the driver still holds the late answer back: it comes first.
    reply_holder rate;
    ASSERT_EQ(request(link, VX_ALSA_Msg_GetSampleRate, {}, rate), 0);
    EXPECT_EQ(rate.msg.id, VX_ALSA_Msg_GetSampleRate);
    EXPECT_EQ(rate.data(), le<std::uint32_t>(48000));
    // The driver holds a stream whose request failed for the caller. Its handle reaches the link
    // only in the late answer, and takeLateStreams() is the way to get it for removal.
    const auto streams = driver->streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(link.takeLateStreams(), std::vector<std::uint64_t>{streams[0].handle});
    EXPECT_TRUE(link.takeLateStreams().empty());  // each is given once
}

// The state of the link is checked with otherwise valid pointers first: closed gives -1. Once it
// is open, a missing message or reply, or a size without data, gives -2.
TEST_F(DriverLink, ArgumentChecks) {
    VX_ALSA_msg q{}, r{};
    EXPECT_EQ(link.sendMessage(&q, &r), -1);  // not open
    VX_ALSA_msg a{};
    EXPECT_EQ(link.replyMessage(&a), -1);
    start();
    EXPECT_EQ(link.sendMessage(nullptr, &r), -2);
    EXPECT_EQ(link.sendMessage(&q, nullptr), -2);
    q.dataSize = 4;  // announces data it does not point to
    EXPECT_EQ(link.sendMessage(&q, &r), -2);
}

TEST_F(DriverLink, Hello) {
    struct row {
        const char* what;
        fault f;
        bool started;
        const char* printed;
    } rows[] = {
        {"plain", {}, true, nullptr},
        {"answer under id 21", {21, {}, {}, {}, false, {}}, false, "(error code -15)\n"},
        {"errCode -4", {{}, -4, {}, {}, false, {}}, false, "(error code -4)\n"},
        {"errCode 3 succeeds", {{}, 3, {}, {}, false, {}}, true, nullptr},
        {"no answer", {{}, {}, {}, {}, true, {}}, false, "(error code -1)\n"},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        // The greeting is sent inside startMessaging(), so its fault must be in place before the
        // start. Each row's setting replaces the one before it.
        driver->set_fault(VX_ALSA_Msg_Hello, c.f);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(link.startMessaging(), c.started);
        const auto out = ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        if (c.printed) {
            EXPECT_NE(out.find(std::string("Communication with the kernel module failed ") + c.printed),
                      std::string::npos)
                << out;
        }
        VX_ALSA_msg q{}, r{};
        q.id = VX_ALSA_Msg_StartALSA;
        // The same request tells whether the link was really left open: it passes after an
        // accepted greeting and fails after a refused one.
        EXPECT_EQ(link.sendMessage(&q, &r) == 0, c.started);
        // Also called after a failed start, so that each row begins with a closed link.
        link.stopMessaging();
        EXPECT_EQ(link.sendMessage(&q, &r), -1);
    }
}

// Covers a missing number, one that is not a number, port 0, which netlink keeps for the kernel,
// another prefix, and a number too large for 32 bits. Each one must stop the start with a message
// that names the variable.
TEST_F(DriverLink, StandInNameMustBeAPort) {
    for (const char* bad : {"usersock:", "usersock:x1", "usersock:0", "netlink:5", "usersock:99999999999"}) {
        SCOPED_TRACE(bad);
        ::setenv("TOVREN_DRIVER", bad, 1);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(link.startMessaging());
        EXPECT_NE(::testing::internal::GetCapturedStdout().find("TOVREN_DRIVER"), std::string::npos);
    }
}

TEST_F(DriverLink, StreamsRecordsAndPtpRecordsTravelByteForByte) {
    start();
    const bytes record = stream_record(4711, "studio A");
    reply_holder added;
    ASSERT_EQ(request(link, VX_ALSA_Msg_AddRTPStream, record, added), 0);
    ASSERT_EQ(added.msg.errCode, 0);
    ASSERT_EQ(added.msg.dataSize, 8u);
    std::uint64_t handle = 0;
    std::memcpy(&handle, added.msg.data, 8);
    // The handle needs more than 32 bits. That makes the shortened handle further down a different
    // value, which would not be so with a small one.
    EXPECT_GT(handle, 0xFFFFFFFFull);
    const auto s = driver->find_stream(handle);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->raw, record);
    EXPECT_EQ(s->record.session_id, 4711u);
    EXPECT_EQ(s->record.name, "studio A");
    EXPECT_EQ(s->record.codec, "L24");
    EXPECT_EQ(s->record.channels, 8);
    EXPECT_EQ(s->record.udp_dest_port, 5004);
    EXPECT_EQ(s->record.dest_ip, 0xEF010203u);
    EXPECT_EQ(s->record.routing[7], 7u);
    EXPECT_EQ(s->record.routing[8], 0xFFFFFFFFu);

    ASSERT_TRUE(driver->set_stream_status(handle, 16, 96));
    reply_holder status;
    ASSERT_EQ(request(link, VX_ALSA_Msg_GetRTPStreamStatus, le(handle), status), 0);
    // The expected answer is two 32-bit values in a row, 16 and then 96, eight bytes in all.
    bytes expect = le<std::uint32_t>(16);
    for (auto b : le<std::uint32_t>(96)) expect.push_back(b);
    EXPECT_EQ(status.data(), expect);

    // A handle cut to 32 bits is unknown to the driver.
    reply_holder cut;
    ASSERT_EQ(request(link, VX_ALSA_Msg_RemoveRTPStream, le<std::uint64_t>(handle & 0xFFFFFFFF), cut), 0);
    EXPECT_EQ(cut.msg.errCode, driver_sim::err_unknown);
    reply_holder removed;
    ASSERT_EQ(request(link, VX_ALSA_Msg_RemoveRTPStream, le(handle), removed), 0);
    EXPECT_EQ(removed.msg.errCode, 0);
    EXPECT_FALSE(driver->find_stream(handle));

    // Each byte of the id differs and the jitter is negative, so swapped bytes or a lost sign
    // would show.
    driver->set_ptp_status(2, 0x0011223344556677ull, -5);
    reply_holder ptp;
    ASSERT_EQ(request(link, VX_ALSA_Msg_GetPTPStatus, {}, ptp), 0);
    ASSERT_EQ(ptp.msg.dataSize, sizeof(TPTPStatus));
    TPTPStatus st;
    std::memcpy(&st, ptp.msg.data, sizeof st);
    // Packed fields are read by value: a reference to the unaligned one is undefined.
    const std::int32_t state = st.i32PTPState, jitter = st.i32Jitter;
    const std::uint64_t gmid = st.ui64GMID;
    EXPECT_EQ(state, 2);
    EXPECT_EQ(gmid, 0x0011223344556677ull);
    EXPECT_EQ(jitter, -5);

    TPTPConfig cfg{3, 46};
    reply_holder set_cfg, get_cfg;
    // The configuration goes out as two single bytes, the domain 3 and then the DSCP 46, and has
    // to come back in that order.
    ASSERT_EQ(request(link, VX_ALSA_Msg_SetPTPConfig, bytes{cfg.ui8Domain, cfg.ui8DSCP}, set_cfg), 0);
    ASSERT_EQ(request(link, VX_ALSA_Msg_GetPTPConfig, {}, get_cfg), 0);
    EXPECT_EQ(get_cfg.data(), (bytes{3, 46}));

    reply_holder unknown;
    // An id the driver does not know still gets an answer: the exchange returns 0 and the refusal
    // is in errCode.
    ASSERT_EQ(request(link, 12, {}, unknown), 0);
    EXPECT_EQ(unknown.msg.errCode, driver_sim::err_unknown);
}

// The direction is reversed here: the simulator sends the request and the link's listener answers.
// Without an override of onReceiveMessage the answer repeats the request's id, with errCode 999
// and no data, whether or not the request carried any.
TEST_F(DriverLink, BaseHandlerAnswers999) {
    start();
    for (std::int32_t id : {5, 12, 25}) {
        SCOPED_TRACE(id);
        const auto a = sim->inject(id, id == 5 ? le<std::uint32_t>(96000) : bytes{});
        ASSERT_TRUE(a);
        EXPECT_EQ(a->id, id);
        EXPECT_EQ(a->err_code, 999);
        EXPECT_TRUE(a->data.empty());
    }
}

TEST_F(DriverLink, ListenerDropsFramesShorterThanTheirData) {
    start();
    // Encodes four data bytes but announces eight, so the frame is 40 + 4 = 44 bytes long and
    // cannot hold what it promises.
    auto frame = driver_sim::frame::encode(driver_sim::message{25, 0, {1, 2, 3, 4}}, sim->port(), 8u);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(sim->inject_raw(frame));
    ASSERT_TRUE(sim->inject_raw(bytes(20, 0)));  // not even a header
    // Answered in order: the answer to this one proves the two before were seen.
    const auto a = sim->inject(26, {});
    const auto out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, 26);
    // Had the listener answered one of the dropped frames, that answer would have matched no
    // waiting request and been counted here.
    EXPECT_EQ(sim->unpaired_answers(), 0u);
    EXPECT_NE(out.find("Received message dropped: 44 bytes do not hold its 8 data bytes"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Received message dropped: 20 bytes"), std::string::npos) << out;
}

// A driver started in place of another has greeted no daemon; the answers of a daemon's
// listener still reach it (to the request after the stop's bye). They are answers: had it
// answered one as a request, with one more request after that "bye", the listener would
// answer both, the frames doubling until both sides blocked (a daemon stop that hung).
TEST_F(DriverLink, AnAnswerFromAListenerTheDriverNeverGreetedIsNotARequest) {
    // Port 0 shows that no daemon has greeted this simulator; the fixture's link is left closed
    // for the whole test.
    ASSERT_EQ(sim->daemon_port(), 0u);
    const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
    ASSERT_GE(s, 0);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    // Over the kernel's largest process id, so no daemon's listener of a test run beside
    // this one holds it; this process's own id keeps it unique.
    const auto pid_limit = static_cast<std::uint32_t>(tools::limits::driver_hold_pid_max);
    self.nl_pid = driver_sim::listener_port_of(pid_limit + static_cast<std::uint32_t>(::getpid()));
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&self), sizeof self), 0) << std::strerror(errno);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = sim->port();
    // Id 21 is that of the bye, so taking this answer for a request would raise the count of byes,
    // which is checked below.
    const auto answer = driver_sim::frame::encode(driver_sim::message{21, 999, {}}, self.nl_pid);
    ASSERT_EQ(::sendto(s, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(answer.size()));

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The simulator handles the frame in its own time, so the test looks every 5 ms and gives up
    // after 5 seconds.
    while (sim->unpaired_answers() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sim->unpaired_answers(), 1u);
    EXPECT_EQ(driver->state().byes, 0u);
    EXPECT_TRUE(driver->calls().empty());
    std::uint8_t frame[256];
    // The frame has been counted by now, so a look without waiting is enough: an error means that
    // nothing was sent back.
    EXPECT_LT(::recv(s, frame, sizeof frame, MSG_DONTWAIT), 0) << "the driver sent something back";
    ::close(s);
}

// A driver request answered only after the daemon has carried it out with requests of
// its own, as a rate change does.
class rate_changing_link : public VX_ALSA_messaging {
protected:
    int onReceiveMessage(VX_ALSA_msg* q) override {
        VX_ALSA_msg a{};
        a.id = q->id;
        // Anything but a SetSampleRate with exactly four data bytes is answered at once with
        // errCode 0. The size check also guards the read of the rate as a 32-bit value below.
        if (q->id != VX_ALSA_Msg_SetSampleRate || q->dataSize != 4) return replyMessage(&a);
        for (std::int32_t id : {VX_ALSA_Msg_StopALSA, VX_ALSA_Msg_SetSampleRate, VX_ALSA_Msg_SetPlayoutDelay,
                                VX_ALSA_Msg_StartALSA}) {
            VX_ALSA_msg r{}, m{};
            m.id = id;
            // Only SetSampleRate passes on the requested rate; the playout delay is sent as 0, and
            // the other two requests carry no data.
            std::uint32_t v = id == VX_ALSA_Msg_SetSampleRate ? *static_cast<std::uint32_t*>(q->data) : 0;
            if (id == VX_ALSA_Msg_SetSampleRate || id == VX_ALSA_Msg_SetPlayoutDelay) {
                m.dataSize = 4;
                m.data = &v;
            }
            // A failed step turns the final answer into -88, but the steps after it still run, so
            // StartALSA is sent even when the rate was refused.
            if (sendMessage(&m, &r) != 0 || r.errCode != 0) a.errCode = -88;
            std::free(r.data);
        }
        return replyMessage(&a);
    }
};

TEST_F(DriverLink, InjectedRequestWaitsWhileTheDriverAnswers) {
    rate_changing_link daemon;
    ASSERT_TRUE(daemon.startMessaging());
    // The injected request stays open until the override replies, and the driver has to answer
    // four nested requests before that. A driver that served one exchange at a time would block
    // here.
    const auto a = sim->inject(VX_ALSA_Msg_SetSampleRate, le<std::uint32_t>(96000));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->err_code, 0);
    EXPECT_EQ(driver->state().sample_rate, 96000u);
    // The greeting (20) comes first, then stop, rate, delay and start as 1, 5, 27 and 0. Only
    // their order is checked, so other calls may lie between them.
    EXPECT_TRUE(driver_sim::is_subsequence({20, 1, 5, 27, 0}, driver->call_ids()));
    daemon.stopMessaging();
    EXPECT_TRUE(driver_sim::is_subsequence({20, 1, 5, 27, 0, 21}, driver->call_ids()));
}

TEST_F(DriverLink, StopSendsByeOnlyWhenListening) {
    // Never started: nothing sent, nothing closed twice.
    ::testing::internal::CaptureStdout();
    link.stopMessaging();
    link.stopMessaging();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "VX_ALSA_messaging stopping\nVX_ALSA_messaging stopped\n"
              "VX_ALSA_messaging stopping\nVX_ALSA_messaging stopped\n");
    EXPECT_TRUE(driver->calls().empty());

    start();
    link.stopMessaging();
    link.stopMessaging();
    // Two stops after one start give one greeting and one bye: the second stop finds the link
    // closed and sends nothing.
    EXPECT_EQ(driver->call_ids(), (std::vector<std::int32_t>{20, 21}));
    EXPECT_EQ(driver->state().byes, 1u);
}

TEST_F(DriverLink, FourThreadsPairEveryAnswerWithItsRequest) {
    start();
    constexpr int threads = 4, per_thread = 150;
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Each request gets its own number, since 150 rounds stay far below the step of
                // 100000: the third thread starts at 200001. An answer handed to the wrong thread
                // therefore carries a number that does not fit.
                const std::uint32_t session = static_cast<std::uint32_t>(t * 100000 + i + 1);
                reply_holder added;
                if (request(link, VX_ALSA_Msg_AddRTPStream, stream_record(session, "s"), added) != 0 ||
                    added.msg.errCode != 0 || added.msg.dataSize != 8) {
                    ++failures;
                    continue;
                }
                std::uint64_t handle;
                std::memcpy(&handle, added.msg.data, 8);
                const auto s = driver->find_stream(handle);
                if (!s || s->record.session_id != session) ++mismatches;
                // Both halves of the status derive from the session number, so a mix of two
                // answers is noticed as well as a whole wrong one.
                driver->set_stream_status(handle, session, session ^ 0x5A5A);
                reply_holder status;
                if (request(link, VX_ALSA_Msg_GetRTPStreamStatus, le(handle), status) != 0 ||
                    status.msg.dataSize != 8) {
                    ++failures;
                    continue;
                }
                std::uint32_t got[2];
                std::memcpy(got, status.msg.data, 8);
                if (got[0] != session || got[1] != (session ^ 0x5A5A)) ++mismatches;
                reply_holder removed;
                if (request(link, VX_ALSA_Msg_RemoveRTPStream, le(handle), removed) != 0 || removed.msg.errCode != 0)
                    ++failures;
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(driver->streams().empty());
}

// The count includes the dot entries and, for the descriptor folder, the descriptor opened to read
// it. Both calls have the same surplus, so only a comparison of two counts means something. A
// folder that cannot be opened gives 0.
std::size_t entries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

TEST_F(DriverLink, StartStopCyclesLeaveNoDescriptorOrThread) {
    // Taken after SetUp and before the first start, so the simulator's own descriptors and threads
    // are part of the baseline.
    const auto fds = entries("/proc/self/fd");
    const auto tasks = entries("/proc/self/task");
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(link.startMessaging()) << i;
        link.stopMessaging();
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    // A listener thread still running after stopMessaging() returned would show up as an extra
    // task.
    EXPECT_EQ(entries("/proc/self/task"), tasks);
    EXPECT_EQ(driver->state().byes, 200u);
}

}  // namespace

// --- the driver's return: noticed, and the streams of the driver that went forgotten --------

namespace {

bool readable(int fd) {
    // With a timeout of 0 poll only looks: it neither waits nor consumes the wake-up, so a test
    // can ask again.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Adds a stream as the daemon does: its handle kept for the driver that gave it.
std::uint64_t add_stream(VX_ALSA_messaging& link, std::uint32_t session_id) {
    // The epoch is read before the request goes out. Should the driver be replaced before the
    // answer is noted, the old number no longer matches and the handle is not credited to the new
    // driver.
    const unsigned epoch = link.driverEpoch();
    reply_holder r;
    if (request(link, VX_ALSA_Msg_AddRTPStream, stream_record(session_id, "s"), r) != 0 || r.msg.dataSize != 8)
        return 0;
    std::uint64_t handle = 0;
    std::memcpy(&handle, r.msg.data, sizeof handle);
    link.noteStreamAdded(handle, epoch);
    return handle;
}

std::size_t count_calls(const driver_sim::model& m, std::int32_t id) {
    std::size_t n = 0;
    for (const auto& c : m.calls()) n += c.request.id == id;
    return n;
}

}  // namespace

TEST_F(DriverLink, ADriverReplacedBetweenTwoRequestsIsSeenByItsSocketAndHearsNothingOfTheOldOne) {
    start();
    const std::uint64_t handle = add_stream(link, 1);
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(link.streamOfThisDriver(handle));
    EXPECT_FALSE(link.checkDriverSocket()) << "the greeted driver is still there";
    EXPECT_FALSE(readable(link.ownerWakeFd()));

    // Another driver on the same port, no request refused in between.
    const std::uint32_t port = sim->port();
    // The old endpoint must be gone before the new one is made, because a netlink port can be
    // bound only once.
    sim.reset();
    auto second = std::make_shared<driver_sim::model>();
    sim = std::make_unique<driver_sim::endpoint>(second, port);
    EXPECT_FALSE(link.driverReturnPending()) << "nothing is polled: only a look at its socket tells";
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(link.checkDriverSocket());
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(link.checkDriverSocket()) << "one report per replacement";
    EXPECT_TRUE(link.driverReturnPending());
    EXPECT_TRUE(readable(link.ownerWakeFd())) << "the owner is woken";
    EXPECT_TRUE(link.greetedDriverGone());
    EXPECT_FALSE(link.streamOfThisDriver(handle)) << "the stream went with its driver";

    // An add answered across the change is not taken for the new driver's.
    const unsigned before_change = link.driverEpoch() - 1;
    // One less than the current epoch is what a caller would have read before the replacement; the
    // handle is made up, as only its epoch matters.
    link.noteStreamAdded(handle + 100, before_change);
    EXPECT_FALSE(link.streamOfThisDriver(handle + 100));
    const std::uint64_t fresh = add_stream(link, 2);
    EXPECT_TRUE(link.streamOfThisDriver(fresh));

    EXPECT_TRUE(link.takeDriverReturn());
    // Taking the report clears it, so an owner handles each return once.
    EXPECT_FALSE(link.takeDriverReturn());
    ::testing::internal::CaptureStdout();
    link.stopMessaging();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_calls(*second, VX_ALSA_Msg_Bye), 0u) << "no bye to a driver the link never greeted";
    EXPECT_EQ(count_calls(*driver, VX_ALSA_Msg_Bye), 0u);
}

TEST_F(DriverLink, ARefusedRequestForgetsTheStreamsAndTheSocketShowsTheDriverBack) {
    start();
    const std::uint64_t handle = add_stream(link, 1);
    ASSERT_NE(handle, 0u);
    const std::uint32_t port = sim->port();
    sim.reset();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    reply_holder r;
    // No socket is left on the port, so the send fails. This failure alone marks the driver as
    // lost and drops its streams, with no call of checkDriverSocket().
    EXPECT_LT(request(link, VX_ALSA_Msg_GetSampleRate, {}, r), 0);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(link.driverLost());
    EXPECT_FALSE(link.streamOfThisDriver(handle));
    EXPECT_TRUE(readable(link.ownerWakeFd())) << "the owner looks for the driver from now on";
    char drain[8];
    // Reading the 8 bytes uses up the first wake-up. Without it the later check could not tell the
    // wake-up for the driver's return from this one.
    ASSERT_EQ(::read(link.ownerWakeFd(), drain, sizeof drain), 8);
    EXPECT_FALSE(link.checkDriverSocket()) << "no driver socket yet";
    EXPECT_FALSE(link.driverReturnPending());

    auto second = std::make_shared<driver_sim::model>();
    sim = std::make_unique<driver_sim::endpoint>(second, port);
    // The new socket on the old port is enough: the loss is cleared and the return reported before
    // any request is sent to the new driver.
    EXPECT_TRUE(link.checkDriverSocket());
    EXPECT_FALSE(link.driverLost());
    EXPECT_TRUE(readable(link.ownerWakeFd()));
    EXPECT_TRUE(link.takeDriverReturn());
}
