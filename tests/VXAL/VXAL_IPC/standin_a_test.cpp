// The FIFO IPC against stand-in player A, an independent Python program that builds and
// reads the raw blocks itself: what it records is what went over the FIFO.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VXAL/VXAL_IPC/VXAL_IPC.h"
#include "VXAL/VXAL_IPC/standin_player.h"
#include "common/log_capture.h"

namespace {

using namespace test::vxal;
using namespace std::chrono_literals;

// Our side's callback: answers the input reversed, with msgId + 1 as result, and notes
// every request it served.
struct served {
    // The callback runs on the IPC's server thread while the test reads msgs, so both take this
    // lock.
    std::mutex mutex;
    std::vector<unsigned> msgs;
};

int reverse_callback(void* context, unsigned msg, const void* in, unsigned in_size, void* out, unsigned* out_size) {
    auto* s = static_cast<served*>(context);
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->msgs.push_back(msg);
    }
    const auto* p = static_cast<const std::uint8_t*>(in);
    auto* o = static_cast<std::uint8_t*>(out);
    for (unsigned i = 0; i < in_size; ++i) o[i] = p[in_size - 1 - i];
    *out_size = in_size;
    return static_cast<int>(msg) + 1;
}

// Our handle runs in this process and the player in a child process, so one side's blocks are
// built and read by separate code. Player commands go over a pipe, the IPC itself over the FIFOs.
class vxal_ipc_with_a : public ::testing::Test {
protected:
    // The daemon's ids in a private /tmp (private_tmp.sh), else ids unique to this process.
    static id_pair pick_ids() { return std::getenv("TOVREN_PRIVATE_TMP") ? id_pair{2, 1} : unique_ids(); }

    void SetUp() override {
        ASSERT_EQ(VXAL_IPC_init(ids.own, ids.peer, &reverse_callback, &ours, &h), 0);
        player = std::make_unique<standin_a>(ids.peer, ids.own);
        // The child reports when it is ready; without that report no test body runs.
        ASSERT_TRUE(player->ready()) << "stand-in player A did not start";
    }
    void TearDown() override {
        player.reset();
        if (h) {
            EXPECT_EQ(VXAL_IPC_destroy(h), 0);
        }
    }

    int send(unsigned msg, const bytes& in, bytes& out, int& result) { return send_request(h, msg, in, out, result); }

    id_pair ids = pick_ids();
    fifo_cleanup cleanup{ids};
    test::syslog_capture log;
    // The callback context. Each handle is destroyed in TearDown or earlier, before this member
    // goes away.
    served ours;
    VXAL_IPC_HANDLE h = nullptr;
    std::unique_ptr<standin_a> player;
};

TEST_F(vxal_ipc_with_a, requests_go_out_as_the_player_reads_them) {
    const struct {
        std::size_t size;
        int result;
    } cases[] = {{0, 0}, {4, -7}, {2048, 1}};
    // Counts our sends from 1 and serves three purposes: the expected SeqId, the message number
    // (201, 202, 203) and, less one, the index of the record.
    std::uint32_t seq = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const unsigned msg = 200 + seq;
        // Returns only after the player has confirmed it, so the answer is in place before the
        // request goes out.
        player->answer(msg, c.result, pattern(c.size, 11));
        bytes out(c.size);
        int result = 0;
        ASSERT_EQ(send(msg, pattern(c.size, 2), out, result), 0);
        EXPECT_EQ(out, pattern(c.size, 11));
        EXPECT_EQ(result, c.result);
        // The player's report comes through its pipe, separate from the answer FIFO, and may
        // arrive after the send has returned.
        ASSERT_TRUE(player->wait_requests(seq, 5s));
        const raw_record r = player->requests().at(seq - 1);
        EXPECT_EQ(r.size, 16u + c.size);
        EXPECT_EQ(r.seq, seq);  // the first request carries 1
        EXPECT_EQ(r.msg, msg);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.payload, pattern(c.size, 2));
        ++seq;
    }
}

TEST_F(vxal_ipc_with_a, the_players_requests_are_answered_as_it_expects) {
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{2048}}) {
        SCOPED_TRACE(size);
        raw_record answer;
        // The size is part of the message number: 2048 bytes go as message 2348, and our callback
        // answers with 2349.
        ASSERT_TRUE(player->send(300 + static_cast<unsigned>(size), pattern(size, 4), answer));
        const bytes in = pattern(size, 4);
        EXPECT_EQ(answer.size, 16u + size);
        EXPECT_EQ(answer.msg, 300u + size);
        EXPECT_EQ(answer.result, static_cast<int>(301 + size));
        EXPECT_EQ(answer.payload, bytes(in.rbegin(), in.rend()));
    }
    raw_record answer;
    ASSERT_TRUE(player->send(7, {}, answer));
    // The loop above made three sends, so this one is the player's fourth and our answer has to
    // carry 4.
    EXPECT_EQ(answer.seq, 4u);  // repeats the player's SeqId
}

TEST_F(vxal_ipc_with_a, a_refused_size_writes_nothing) {
    bytes big(2049);
    EXPECT_EQ(VXAL_IPC_SendIOCTL(h, 1, big.data(), 2049, nullptr, nullptr, nullptr), VXAL_IPC_ERR_SIZE);
    bytes out(2);
    int result = 0;
    ASSERT_EQ(send(2, {5, 6}, out, result), 0);
    ASSERT_TRUE(player->wait_requests(1, 5s));
    const auto got = player->requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, 2u);
    // The refused call used up no SeqId either: the first request on the wire still carries 1.
    EXPECT_EQ(got[0].seq, 1u);
}

TEST_F(vxal_ipc_with_a, late_stale_silent_and_oversized_answers) {
    // All four behaviours are set up first, each bound to its own message number, so the sends
    // below run without further commands.
    player->answer(10, 0, {1, 2, 3, 4}, 250ms);
    player->stale_first(11);
    player->silent(12);
    player->answer(13, 0, pattern(8));
    bytes out(4);
    int result = 0;

    ASSERT_EQ(send(10, {}, out, result), 0);
    EXPECT_EQ(out, (bytes{1, 2, 3, 4}));
    // Waited for over more than one poll (how many depends on the load: a poll may
    // overrun its 100 ms).
    std::string text = log.text();
    EXPECT_NE(text.find("retry 1, "), std::string::npos) << text;

    ASSERT_EQ(send(11, {9, 9, 9, 9}, out, result), 0);  // SeqId 1 dropped, SeqId 2 taken
    EXPECT_NE(log.text().find("Answer doesn't match our message SeqId = 1, 2; ui32MsgId = 11"), std::string::npos);

    EXPECT_EQ(send(12, {}, out, result), VXAL_IPC_ERR_TIMEOUT);
    EXPECT_NE(log.text().find("VXAL_IPC_SendIOCTL(12) failed\n"), std::string::npos);

    // The player answers 8 bytes while out has room for 4.
    EXPECT_EQ(send(13, {}, out, result), VXAL_IPC_ERR_SIZE);
}

TEST_F(vxal_ipc_with_a, a_bad_block_from_the_player_is_refused_whole) {
    // The payload starts with a well-formed request 0xbad, padded to 2048 bytes. If the server
    // refused just the outer header and read on, it would serve this one.
    bytes payload = raw_block(16, 5, 0xbad, 0, {});
    payload.resize(2048, 0);
    player->raw(raw_block(3000, 1, 0xbad, 0, payload));
    ASSERT_TRUE(wait_for_log(log, "wrong message size: 3000"));
    raw_record answer;
    ASSERT_TRUE(player->send(8, {1}, answer));
    EXPECT_EQ(answer.msg, 8u);
    std::lock_guard<std::mutex> lock(ours.mutex);
    // The list holds what reached our callback: request 8 and nothing from the refused block.
    EXPECT_EQ(ours.msgs, std::vector<unsigned>{8});
}

TEST_F(vxal_ipc_with_a, stop_byte_from_the_player_ends_our_server_thread) {
    player->raw({0xa5});
    ASSERT_TRUE(wait_for_log(log, "it is time to die\n"));
    ASSERT_TRUE(wait_for_log(log, "thread end...\n"));
    EXPECT_EQ(VXAL_IPC_destroy(h), 0);
    // Keeps TearDown from destroying the handle a second time.
    h = nullptr;
    EXPECT_EQ(log.text().find("join failed"), std::string::npos);
}

TEST_F(vxal_ipc_with_a, destroy_releases_our_waiting_thread_with_the_player_attached) {
    ASSERT_TRUE(wait_for_log(log, "thread start...\n"));
    EXPECT_EQ(VXAL_IPC_destroy(h), 0);
    h = nullptr;
    EXPECT_NE(log.text().find("it is time to die\n"), std::string::npos);
    EXPECT_EQ(log.text().find("join failed"), std::string::npos);
    // The player still finds its FIFOs and can start a new exchange with a new handle.
    ASSERT_EQ(VXAL_IPC_init(ids.own, ids.peer, &reverse_callback, &ours, &h), 0);
    raw_record answer;
    ASSERT_TRUE(player->send(9, {1, 2}, answer));
    EXPECT_EQ(answer.payload, (bytes{2, 1}));
}

}  // namespace
