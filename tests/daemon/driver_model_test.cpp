// The simulated driver's answers, without sockets: what later tests and daemon runs stand on.

#include <gtest/gtest.h>

#include <cstring>

#include "daemon/driver_sim/driver_endpoint.h"
#include "daemon/driver_sim/driver_model.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using driver_sim::err_bad_data;
using driver_sim::err_unknown;

// Copies the bytes of v in host order, which is how the model reads them back. The type argument
// sets the payload length, so it has to be spelled out: le<std::uint32_t>(96000) is four bytes, 00
// 77 01 00 on a little-endian machine, and a wrong width would be refused for its size.
template <typename T>
bytes le(T v) {
    bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Every row runs against the same model in order, so the table is also a sequence: an accepted
// rate puts the audio mode back to 0, and the row that sets mode 3 has to follow it for the state
// check at the end to hold.
TEST(DriverModel, AnswersByIdAndData) {
    struct row {
        std::int32_t id;
        bytes data;
        std::int32_t err_code;
        std::size_t reply_size;
    } rows[] = {
        {0, {}, 0, 0},
        {5, le<std::uint32_t>(96000), 0, 0},
        {5, le<std::uint32_t>(2822400), err_bad_data, 0},  // DSD goes as a mode
        {5, {0x80, 0x77}, err_bad_data, 0},
        {6, {}, 0, 4},
        {7, le<std::uint32_t>(0), 0, 4},
        {8, le<std::uint32_t>(3), 0, 0},
        {8, le<std::uint32_t>(1), err_bad_data, 0},
        {9, le<std::uint64_t>(512), 0, 0},
        {10, le<std::uint32_t>(1024), err_bad_data, 0},
        {13, {}, 0, 4},
        {14, le<std::uint32_t>(8), 0, 4},
        {15, {'e', 't', 'h', '0', 0}, 0, 0},
        {15, {'e', 't', 'h', '0'}, err_bad_data, 0},
        {16, bytes(401, 0), err_bad_data, 0},
        {16, bytes(402, 0), err_bad_data, 0},  // struct_version not 402
        {17, le<std::uint64_t>(driver_sim::first_handle), err_unknown, 0},
        {20, {}, 0, 0},
        {23, le<std::int32_t>(-20), 0, 0},
        {24, le<std::uint32_t>(0), 0, 0},
        {27, le<std::uint32_t>(14400), 0, 0},
        {29, le<std::uint64_t>(1), err_unknown, 0},
        {30, {0, 46}, 0, 0},
        {30, {0}, err_bad_data, 0},
        {31, {}, 0, 2},
        {32, {}, 0, 16},
        {11, {}, err_unknown, 0},
        {28, {}, err_unknown, 0},
        {33, {}, err_unknown, 0},
        {-1, {}, err_unknown, 0},
    };
    driver_sim::model m;
    for (const auto& c : rows) {
        SCOPED_TRACE(c.id);
        const auto a = m.handle(driver_sim::message{c.id, 0, c.data});
        // Stops the test here if there is no answer, since the lines below dereference it.
        ASSERT_TRUE(a);
        EXPECT_EQ(a->msg.id, c.id);
        EXPECT_EQ(a->msg.err_code, c.err_code);
        EXPECT_EQ(a->msg.data.size(), c.reply_size);
        EXPECT_FALSE(a->announced);
    }
    // Refused rows must leave the state alone. The rate is still 96000 after 2822400 was refused,
    // the mode still 3 after 1 was, and the DSCP still 46 after the one-byte config.
    const auto s = m.state();
    EXPECT_EQ(s.sample_rate, 96000u);
    EXPECT_EQ(s.audio_mode, 3u);
    EXPECT_EQ(s.interface_name, "eth0");
    EXPECT_EQ(s.master_volume, -20);
    EXPECT_EQ(s.ptp_dscp, 46);
    EXPECT_EQ(m.calls().size(), std::size(rows));  // refused requests are logged too
}

// Each fault sits on its own id, so none affects another's answer. The braces follow the member
// order of fault: answer id, errCode, reply size, announced size, no answer, delay.
TEST(DriverModel, FaultsOverrideTheAnswer) {
    driver_sim::model m;
    m.set_fault(13, {{}, -4, {}, {}, false, {}});
    m.set_fault(14, {{}, {}, 3u, {}, false, {}});
    m.set_fault(16, {{}, {}, {}, 1001u, false, {}});
    m.set_fault(20, {21, {}, {}, {}, false, {}});
    m.set_fault(0, {{}, {}, {}, {}, true, {}});
    EXPECT_EQ(m.handle({13, 0, {}})->msg.err_code, -4);
    EXPECT_EQ(m.handle({14, 0, {}})->msg.data.size(), 3u);
    // An all-zero record is refused because its struct_version is 0, yet the announced size still
    // applies: faults are laid over refusals as well.
    EXPECT_EQ(m.handle({16, 0, bytes(402, 0)})->announced, 1001u);
    EXPECT_EQ(m.handle({20, 0, {}})->msg.id, 21);
    EXPECT_FALSE(m.handle({0, 0, {}}));
    // A dropped answer is still logged, with answered left empty.
    EXPECT_FALSE(m.calls().back().answered);
    m.clear_faults();
    EXPECT_EQ(m.handle({13, 0, {}})->msg.err_code, 0);
}

TEST(DriverModel, HandlesAreAbove32BitsAndUnique) {
    driver_sim::model m;
    bytes record(402, 0);
    // Low byte, then high byte: 402 is 0x0192, so the record starts 92 01 00 00, the
    // struct_version the model insists on.
    record[0] = 402 & 0xFF;
    record[1] = 402 >> 8;
    std::uint64_t last = 0;
    for (int i = 0; i < 3; ++i) {
        const auto a = m.handle({16, 0, record});
        ASSERT_EQ(a->msg.data.size(), 8u);
        std::uint64_t h;
        std::memcpy(&h, a->msg.data.data(), 8);
        EXPECT_GT(h, 0xFFFFFFFFull);
        EXPECT_NE(h, last);
        // The handles are 0x100000011, 0x100010012 and 0x100020013, so their low halves 0x11,
        // 0x10012 and 0x20013 differ too.
        EXPECT_NE(h & 0xFFFFFFFF, last & 0xFFFFFFFF);  // a cut handle never names another
        last = h;
    }
    EXPECT_EQ(m.streams().size(), 3u);
}

// A reset drops the streams of a daemon that went without removing them; the handles go
// on from where they were, so an old handle never names a new stream, and what was set
// (rate, interface, volume) stays.
TEST(DriverModel, ResetDropsEveryStreamAndKeepsTheSettings) {
    driver_sim::model m;
    bytes record(402, 0);
    record[0] = 402 & 0xFF;
    record[1] = 402 >> 8;
    ASSERT_EQ(m.handle({5, 0, le<std::uint32_t>(96000)})->msg.err_code, 0);
    ASSERT_EQ(m.handle({15, 0, {'e', 't', 'h', '0', 0}})->msg.err_code, 0);
    std::uint64_t old_handle = 0;
    // Each pass overwrites old_handle, so it ends up naming the second stream.
    for (int i = 0; i < 2; ++i) std::memcpy(&old_handle, m.handle({16, 0, record})->msg.data.data(), 8);
    ASSERT_EQ(m.streams().size(), 2u);
    EXPECT_EQ(m.handle({2, 0, {}})->msg.err_code, 0);
    EXPECT_TRUE(m.streams().empty());
    EXPECT_EQ(m.handle({17, 0, le<std::uint64_t>(old_handle)})->msg.err_code, driver_sim::err_unknown);
    std::uint64_t fresh = 0;
    std::memcpy(&fresh, m.handle({16, 0, record})->msg.data.data(), 8);
    EXPECT_NE(fresh, old_handle);
    EXPECT_EQ(m.streams().size(), 1u);
    EXPECT_EQ(m.state().sample_rate, 96000u);
    EXPECT_EQ(m.state().interface_name, "eth0");
}

// The order counts: in {20, 0, 2} the 2 is matched by the last element, which leaves nothing to
// match the 0. An empty want list matches whatever was logged.
TEST(DriverModel, CallLogSubsequence) {
    using driver_sim::is_subsequence;
    EXPECT_TRUE(is_subsequence({0, 2, 15}, {20, 0, 6, 2, 7, 15, 9}));
    EXPECT_FALSE(is_subsequence({2, 0}, {20, 0, 2}));
    EXPECT_TRUE(is_subsequence({}, {1}));
}

TEST(DriverFrame, EncodesTheSimulatorsOwnLayout) {
    const auto f = driver_sim::frame::encode({25, -3, {1, 2, 3, 4, 5}}, 77);
    // 40 header bytes and 5 of data make 45, rounded up to 48. The reads below index into the
    // frame, so a wrong size has to end the test.
    ASSERT_EQ(f.size(), 48u);
    std::uint32_t length, port, size;
    std::int32_t id, err;
    std::memcpy(&length, &f[0], 4);
    std::memcpy(&port, &f[12], 4);
    std::memcpy(&id, &f[16], 4);
    std::memcpy(&err, &f[20], 4);
    std::memcpy(&size, &f[24], 4);
    EXPECT_EQ(length, 48u);
    EXPECT_EQ(port, 77u);
    EXPECT_EQ(id, 25);
    EXPECT_EQ(err, -3);
    // The data size leaves out the three zero bytes of padding that the length above includes.
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(bytes(f.begin() + 40, f.end()), (bytes{1, 2, 3, 4, 5, 0, 0, 0}));
}

}  // namespace
