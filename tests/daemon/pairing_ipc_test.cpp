// The daemon's FIFO IPC with the player (own id 2, player id 1) against the independent
// stand-in player A. The ids are fixed, so this runs in a private /tmp (private_tmp.sh);
// elsewhere it skips.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VXAL/VXAL_IPC/standin_player.h"
#include "common/prerequisite.h"
#include "daemon/pairing_fixture.h"
#include "tools/limits.h"

namespace {

using namespace std::chrono_literals;
using test::pairing::bytes;
using test::pairing::eventually;
using test::pairing::le;

constexpr unsigned player_id = 1, daemon_id = 2;

bytes index_block(std::uint16_t index) {
    bytes b(8, 0);
    b[0] = static_cast<std::uint8_t>(index);
    b[1] = static_cast<std::uint8_t>(index >> 8);
    return b;
}

class PairingIPC : public test::pairing::daemon_fixture {
protected:
    void SetUp() override {
        const char* private_tmp = std::getenv("TOVREN_PRIVATE_TMP");
        TOVREN_REQUIRE(private_tmp != nullptr && std::string(private_tmp) == "1",
                       "the daemon's fixed FIFO ids need a private /tmp (private_tmp.sh)");
        daemon_fixture::SetUp();
    }
    // The requests the player has reported so far (wait_requests reads them).
    std::vector<test::vxal::raw_record> requests_with(test::vxal::standin_a& player, unsigned msg) {
        std::vector<test::vxal::raw_record> out;
        for (auto& r : player.requests())
            if (r.msg == msg) out.push_back(r);
        return out;
    }
};

TEST_F(PairingIPC, ThePlayersRequestsAreAnsweredOverTheFIFOs) {
    set_paired(true);
    ASSERT_EQ(daemon->open_player_ipc(), 0);
    test::vxal::standin_a player(player_id, daemon_id);
    ASSERT_TRUE(player.ready());
    daemon->resolved(0, "KORVA 1", "_http._tcp", "h", "", 80, {});

    struct row {
        unsigned msg;
        bytes in;
        int result;
        std::uint32_t size;
    } rows[] = {{99, {}, -1, 16}, {1, {}, -2, 16}, {18, bytes{0}, -1, 16}, {48, {}, -3, 16}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.msg);
        test::vxal::raw_record a;
        ASSERT_TRUE(player.send(r.msg, r.in, a));
        EXPECT_EQ(a.result, r.result);
        EXPECT_EQ(a.size, r.size);
    }
    ASSERT_TRUE(eventually([&] {
        test::vxal::raw_record a;
        return player.send(18, le<std::uint16_t>(0), a) && a.result == 0 && a.size == 16 + 68;
    }));
    daemon->close_player_ipc();
    daemon->close_player_ipc();  // closed: nothing
}

// The daemon's notices: 16 when a DAC is resolved with a client, 17 when it is lost,
// 34 / 33 when the paired DAC plays our source or another.
TEST_F(PairingIPC, NoticesReachThePlayer) {
    TOVREN_REQUIRE(test::pairing::can_bind_port_80(), "fake DACs on port 80 need root");
    set_paired(true, "source_name_prefix=ZoneSource\n");
    auto dac = test::pairing::dac_at(test::pairing::dac_address(10));
    test::vxal::standin_a player(player_id, daemon_id);
    ASSERT_TRUE(player.ready());
    ASSERT_EQ(daemon->open_player_ipc(), 0);

    daemon->resolved(0, "KORVA N", "_http._tcp", "h", test::pairing::dac_address(10).c_str(), 80, {});
    ASSERT_TRUE(player.wait_requests(1, 20s));
    ASSERT_EQ(requests_with(player, 16).size(), 1u);
    EXPECT_EQ(requests_with(player, 16)[0].payload, index_block(0));

    daemon->MainSourceNameChanged("ZoneSource");
    daemon->MainSourceNameChanged("ZoneSource2");
    daemon->ConnectionLost();
    daemon->ConnectionLost();  // already lost: nothing more
    ASSERT_TRUE(player.wait_requests(4, 10s));
    EXPECT_FALSE(player.wait_requests(5, 500ms));
    ASSERT_EQ(requests_with(player, 17).size(), 1u);
    EXPECT_EQ(requests_with(player, 17)[0].payload, index_block(0));
    ASSERT_EQ(requests_with(player, 34).size(), 1u);
    EXPECT_EQ(requests_with(player, 33).size(), 1u);
    EXPECT_TRUE(requests_with(player, 34)[0].payload.empty());
}

// Closing while other threads send: those in flight finish before the handle goes, later
// ones find no handle and send nothing (a send through the freed handle is a
// use-after-free the sanitizers report).
TEST_F(PairingIPC, ClosingWaitsForSendersInFlightAndLaterOnesSendNothing) {
    set_paired(true, "source_name_prefix=ZoneSource\n");
    test::vxal::standin_a player(player_id, daemon_id);
    ASSERT_TRUE(player.ready());
    player.answer(33, 0, {}, 20ms);  // keeps each send in flight a while
    ASSERT_EQ(daemon->open_player_ipc(), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&] {
            while (!stop) {
                daemon->MainSourceNameChanged("Other");
                ++calls;
            }
        });
    EXPECT_TRUE(player.wait_requests(4, 10s));  // no ASSERT while the senders run
    daemon->close_player_ipc();
    // Everything sent before the close has reached the player once none comes for a while.
    std::size_t at_close = 4;
    while (player.wait_requests(at_close + 1, 500ms)) ++at_close;
    const int calls_at_close = calls.load();
    EXPECT_TRUE(eventually([&] { return calls.load() > calls_at_close + 100; }));  // sending nothing now
    stop = true;
    for (auto& t : senders) t.join();
    EXPECT_FALSE(player.wait_requests(at_close + 1, 500ms));
}

// The object goes while a player selection waits on a DAC that answers later than the IPC
// waits for its server thread: the object waits for the selection to end (going on with a
// freed object is a use-after-free the sanitizers report).
TEST_F(PairingIPC, TheObjectOutlivesAPlayerSelectionInFlight) {
    TOVREN_REQUIRE(test::pairing::can_bind_port_80(), "fake DACs on port 80 need root");
    set_paired(true);
    auto dac = test::pairing::dac_at(test::pairing::dac_address(11));
    test::vxal::standin_a player(player_id, daemon_id);
    ASSERT_TRUE(player.ready());
    ASSERT_EQ(daemon->open_player_ipc(), 0);
    daemon->resolved(0, "KORVA S", "_http._tcp", "h", test::pairing::dac_address(11).c_str(), 80, {});
    ASSERT_TRUE(player.wait_requests(1, 20s));  // 16: a client of it
    const std::size_t handshakes = test::pairing::count(dac, R"("channel":"/meta/handshake")");

    // The new client's first handshake is answered only after the IPC gave up its join.
    const auto stall = std::chrono::seconds(tools::limits::ipc_join_timeout) + 3s;
    dac->control(R"({"op":"fault","kind":"stall","count":1,"channel":"/meta/handshake","seconds":)" +
                 std::to_string(std::chrono::duration<double>(stall).count()) + "}");
    auto selection = std::async(std::launch::async, [&] {
        test::vxal::raw_record a;
        return player.send(0, le<std::uint16_t>(0), a) ? a.result : -100;
    });
    ASSERT_TRUE(eventually(
        [&] { return test::pairing::count(dac, R"("channel":"/meta/handshake")") > handshakes; }, 20s));
    std::weak_ptr<ALSA_daemon> watch = daemon;
    daemon.reset();
    EXPECT_TRUE(watch.expired());
    selection.wait();
}

}  // namespace
