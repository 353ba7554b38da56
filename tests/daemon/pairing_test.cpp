// Pairing with the DAC, the watchdog and the player's requests, on one host: the daemon
// over the in-process simulated driver, fake DACs (tests/common/fake_dac.py) on port 80 of
// loopback addresses of their own (127.0.32.x; binding port 80 needs root), and the
// player's requests through the IPC callback. The FIFO IPC itself, with the daemon's
// fixed ids, is tested in pairing_ipc_test.cpp in a private /tmp.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "common/log_capture.h"
#include "common/prerequisite.h"
#include "daemon/ALSA_daemon.h"
#include "daemon/driver_sim/driver_endpoint.h"
#include "daemon/driver_sim/driver_model.h"
#include "daemon/fake_dac_process.h"
#include "daemon/log_messages.h"
#include "daemon/pairing_fixture.h"
#include "tools/limits.h"

namespace {

using namespace std::chrono_literals;
using test::pairing::bytes;
using test::pairing::eventually;
using test::pairing::le;

// Player requests through the IPC's callback, as the server thread makes them.
struct answer {
    int result;
    bytes data;
};
answer request(ALSA_daemon& d, unsigned msg, const bytes& in = {}) {
    std::vector<std::uint8_t> out(2048, 0xee);
    unsigned out_size = 2048;
    const int rc = ALSA_daemon::IPC_IOCTL_Callback(&d, msg, in.empty() ? nullptr : in.data(),
                                                    static_cast<unsigned>(in.size()), out.data(), &out_size);
    out.resize(out_size);
    return {rc, out};
}

bytes index_block(std::uint16_t index) {
    bytes b(8, 0);
    std::memcpy(b.data(), &index, sizeof index);
    return b;
}

class Pairing : public test::pairing::daemon_fixture {};

// ---------------------------------------------------------------------------------------
// The player's requests

TEST_F(Pairing, PlayerRequestsAgainstTheDACList) {
    set_paired(true);
    const std::string long_name(70, 'K');
    test::syslog_capture log;
    // Nothing answers on these addresses: both are listed, neither gets a client.
    daemon->resolved(0, "KORVA first", "_http._tcp", "h", test::pairing::silent_address, 80, {});
    daemon->resolved(0, long_name.c_str(), "_http._tcp", "h", test::pairing::silent_address, 80, {});
    ASSERT_TRUE(test::pairing::wait_count(log, "Connection to Corvalink failed\n", 2));

    bytes long_answer(68, 0);
    std::memcpy(long_answer.data(), long_name.data(), 64);
    bytes first_answer(68, 0);
    std::memcpy(first_answer.data(), "KORVA first", 11);
    const std::uint8_t stale[2] = {0, 0};  // a valid index in the bytes past a short request

    struct row {
        const char* what;
        unsigned msg;
        bytes in;
        int result;
        bytes out;
    } rows[] = {
        {"selected index before any selection", 1, {}, -2, {}},
        {"name of entry 1, cut to 64 characters", 18, le<std::uint16_t>(1), 0, long_answer},
        {"name of entry 0", 18, le<std::uint16_t>(0), 0, first_answer},
        {"name of index 5 on a list of 2", 18, le<std::uint16_t>(5), -1, {}},
        {"name without an index", 18, {}, -1, {}},
        {"name with one byte of index", 18, bytes{0}, -1, {}},
        {"selection without an index", 0, {}, -1, {}},
        {"selection with one byte of index", 0, bytes{1}, -1, {}},
        {"selection of index 2 on a list of 2", 0, le<std::uint16_t>(2), -1, {}},
        {"sinks without a client", 32, {}, -3, {}},
        {"logo 3 without a client", 48, {}, -3, {}},
        {"logo 4 without a client", 49, {}, -3, {}},
        {"logo 0 without a client", 50, {}, -3, {}},
        {"unknown request", 99, le<std::uint32_t>(7), -1, {}},
    };
    log.take();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto a = request(*daemon, r.msg, r.in);
        EXPECT_EQ(a.result, r.result);
        EXPECT_EQ(a.data, r.out);
    }
    EXPECT_EQ(test::log_messages(log), "VXPTP_IPC_IOCTL_Callback: MsgId = 99 not catched\n");

    // A short request with a valid index in the bytes behind it still has no index.
    unsigned out_size = 2048;
    std::vector<std::uint8_t> out(2048);
    EXPECT_EQ(daemon->player_Callback(18, stale, 1, out.data(), &out_size), -1);
    EXPECT_EQ(out_size, 0u);
    EXPECT_EQ(daemon->player_Callback(0, stale, 1, out.data(), &out_size), -1);
    EXPECT_EQ(ALSA_daemon::IPC_IOCTL_Callback(nullptr, 1, nullptr, 0, out.data(), &out_size), -4);
}

// Past the cap a new name is not listed (logged once); listed names keep their index.
TEST_F(Pairing, TheDACListIsCapped) {
    set_paired(true);
    const std::size_t cap = tools::limits::daemon_dac_list_max;
    test::syslog_capture log;
    // No address: no client is tried, each listed resolve ends in one failure line.
    for (std::size_t i = 0; i < cap + 3; ++i)
        daemon->resolved(0, ("KORVA " + std::to_string(i)).c_str(), "_http._tcp", "h", "", 80, {});
    daemon->resolved(0, "KORVA 0", "_http._tcp", "h", "", 80, {});  // again, after the cap
    ASSERT_TRUE(test::pairing::wait_count(log, "Connection to Corvalink failed\n", cap + 1));
    const std::string text = log.text();
    EXPECT_EQ(test::pairing::count(text, "DAC list full"), 1u);
    EXPECT_NE(text.find("FOUND into vector at index 0\n"), std::string::npos);

    EXPECT_EQ(request(*daemon, 18, le<std::uint16_t>(0)).result, 0);
    const auto last = request(*daemon, 18, le<std::uint16_t>(static_cast<std::uint16_t>(cap - 1)));
    EXPECT_EQ(last.result, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last.data.data())), "KORVA " + std::to_string(cap - 1));
    EXPECT_EQ(request(*daemon, 18, le<std::uint16_t>(static_cast<std::uint16_t>(cap))).result, -1);
}

// With a DAC: the selection, the logo requests, the sinks request, a lost connection and
// the watchdog's reconnection.
TEST_F(Pairing, PlayerRequestsReachTheSelectedDAC) {
    TOVREN_REQUIRE(test::pairing::can_bind_port_80(), "fake DACs on port 80 need root");
    set_paired(true, "source_name_prefix=ZoneSource\n");
    auto dac = test::pairing::dac_at(test::pairing::dac_address(1));
    // The client sends a logo only when it differs from the last one the DAC reported: a
    // start from a logo none of the requests asks for makes each of them go out, whichever
    // of the DAC's echoes the client has heard by then.
    dac->push("$._user_interface.ZUDURUvarod", R"({"logo_type":7})");
    test::syslog_capture log;
    int error = 0;
    ASSERT_TRUE(daemon->start_watchdog(error));  // as start-up does, before the browse
    daemon->resolved(0, "KORVA A", "_http._tcp", "h", test::pairing::dac_address(1).c_str(), 80, {});
    ASSERT_TRUE(eventually([&] { return request(*daemon, 1).result == 0; }));
    EXPECT_EQ(request(*daemon, 1).data, index_block(0));
    // Selected first; its client is made after that (logged then).
    ASSERT_TRUE(eventually([&] {
        const std::string text = log.text();
        return text.find("KORVA and ZUDURUVAROD are paired\n") != std::string::npos ||
               text.find("A KORVA is found connected to it\n") != std::string::npos;
    }));
    dac->clear();

    for (const auto& row : {std::pair{48u, 3}, {49u, 4}, {50u, 0}}) {
        const unsigned msg = row.first;
        const int type = row.second;
        EXPECT_EQ(request(*daemon, msg).result, 0);
        EXPECT_TRUE(eventually([&] {
            return test::pairing::count(dac, R"("logo_type":)" + std::to_string(type) + "}") == 1;
        })) << msg;
    }
    EXPECT_EQ(request(*daemon, 32).result, 0);
    EXPECT_TRUE(eventually([&] { return test::pairing::count(dac, R"("source":"ZoneSource")") == 1; }));

    // The DAC's connection is lost: the entry is no longer present, nothing is selectable.
    daemon->stop_watchdog();
    daemon->ConnectionLost();
    EXPECT_EQ(request(*daemon, 48).result, -3);
    EXPECT_EQ(request(*daemon, 0, le<std::uint16_t>(0)).result, -3);
    EXPECT_EQ(request(*daemon, 1).data, index_block(0));  // the selection stays

    // The watchdog reconnects the selected DAC.
    log.take();
    ASSERT_TRUE(daemon->start_watchdog(error));
    EXPECT_TRUE(test::pairing::wait_count(log, "Reconnection to Corvalink succeedded. Notify players...\n", 1));
    EXPECT_TRUE(eventually([&] { return request(*daemon, 48).result == 0; }));
    // The player selects it again: a new client.
    EXPECT_EQ(request(*daemon, 0, le<std::uint16_t>(0)).result, 0);
    daemon->stop_watchdog();
}

// The DAC ends a long poll without an answer: the loss is reported on my DAC client's own
// listener thread, whose slot only lets go of the client; its release (joining that
// thread) happens elsewhere, here with no watchdog holding it. The watchdog then
// reconnects the selection.
TEST_F(Pairing, ALossOnTheClientsListenerThreadReleasesItElsewhere) {
    TOVREN_REQUIRE(test::pairing::can_bind_port_80(), "fake DACs on port 80 need root");
    set_paired(true);
    auto dac = test::pairing::dac_at(test::pairing::dac_address(9));
    test::syslog_capture log;
    daemon->resolved(0, "KORVA L", "_http._tcp", "h", test::pairing::dac_address(9).c_str(), 80, {});
    ASSERT_TRUE(eventually([&] { return request(*daemon, 48).result == 0; }));
    dac->clear();
    dac->control(R"({"op":"fault","kind":"close","count":1,"channel":"/meta/connect"})");
    ASSERT_TRUE(test::pairing::wait_count(log, "Connection with Corvalink lost ! Notify players...\n", 1));
    EXPECT_EQ(request(*daemon, 48).result, -3);
    // Released: the client said goodbye to the DAC.
    EXPECT_TRUE(eventually([&] { return test::pairing::count(dac, R"("channel":"/meta/disconnect")") >= 1; }));
    EXPECT_EQ(request(*daemon, 1).data, index_block(0));

    int error = 0;
    ASSERT_TRUE(daemon->start_watchdog(error));
    EXPECT_TRUE(test::pairing::wait_count(log, "Reconnection to Corvalink succeedded. Notify players...\n", 1));
    EXPECT_TRUE(eventually([&] { return request(*daemon, 48).result == 0; }));
    daemon->stop_watchdog();
}

// The paired DAC (its name holds the serial) replaces any selection; another one is only
// listed while a client exists. Here the serial is empty (no interface to read it from):
// every DAC counts as paired, and each resolve makes its client anew.
TEST_F(Pairing, EveryResolveOfAPairedDACSelectsIt) {
    TOVREN_REQUIRE(test::pairing::can_bind_port_80(), "fake DACs on port 80 need root");
    set_paired(true);
    auto a = test::pairing::dac_at(test::pairing::dac_address(2));
    auto b = test::pairing::dac_at(test::pairing::dac_address(3));
    daemon->resolved(0, "KORVA A", "_http._tcp", "h", test::pairing::dac_address(2).c_str(), 80, {});
    daemon->resolved(0, "KORVA B", "_http._tcp", "h", test::pairing::dac_address(3).c_str(), 80, {});
    EXPECT_TRUE(eventually([&] { return request(*daemon, 1).data == index_block(1); }));
    EXPECT_TRUE(eventually([&] { return test::pairing::count(b, R"("command":"update")") == 1; }));
    daemon->resolved(0, "KORVA A", "_http._tcp", "h", test::pairing::dac_address(2).c_str(), 80, {});
    EXPECT_TRUE(eventually([&] { return request(*daemon, 1).data == index_block(0); }));
    EXPECT_TRUE(eventually([&] { return test::pairing::count(a, R"("command":"update")") == 2; }));
}

// The selected DAC heard again at its address while its client is connected makes no new
// client (the browse reports a DAC again whenever its announcement is refreshed); another
// DAC still replaces it.
TEST_F(Pairing, TheSelectedDACHeardAgainKeepsItsClient) {
    TOVREN_REQUIRE(test::pairing::can_bind_port_80(), "fake DACs on port 80 need root");
    set_paired(true);
    auto a = test::pairing::dac_at(test::pairing::dac_address(7));
    auto b = test::pairing::dac_at(test::pairing::dac_address(8));
    daemon->resolved(0, "KORVA A", "_http._tcp", "h", test::pairing::dac_address(7).c_str(), 80, {});
    ASSERT_TRUE(eventually([&] { return test::pairing::count(a, R"("command":"update")") == 1; }));
    for (int i = 0; i < 3; ++i)
        daemon->resolved(0, "KORVA A", "_http._tcp", "h", test::pairing::dac_address(7).c_str(), 80, {});
    // Handled in order: once B has its client, the three above have been handled.
    daemon->resolved(0, "KORVA B", "_http._tcp", "h", test::pairing::dac_address(8).c_str(), 80, {});
    ASSERT_TRUE(eventually([&] { return test::pairing::count(b, R"("command":"update")") == 1; }));
    EXPECT_TRUE(eventually([&] { return request(*daemon, 1).data == index_block(1); }));
    EXPECT_EQ(test::pairing::count(a, R"("command":"update")"), 1u);  // each new client sends one
}

// ---------------------------------------------------------------------------------------
// The watchdog's process check

// The watched name is one argument of pidof, never shell text: the name below would
// create the marker through a shell. Not running: logo 2 every pass; running: logo 4 once
// (the DAC does not echo, so only the watchdog's own flag keeps it from repeating).
TEST_F(Pairing, TheWatchdogChecksTheWatchedProcessWithoutAShell) {
    TOVREN_REQUIRE(test::pairing::can_bind_port_80(), "fake DACs on port 80 need root");
    const std::string marker = dir.path + "/p";
    const std::string hostile = "x;touch${IFS}" + marker;
    set_paired(true, "watchdog_process_name=" + hostile + "\n");
    auto dac = test::pairing::dac_at(test::pairing::dac_address(4));
    // The client sends a logo only when it differs from the DAC's reported one: without
    // the DAC's echo every pass's logo 2 goes out.
    dac->control(R"({"op":"set","echo":false})");
    daemon->resolved(0, "KORVA W", "_http._tcp", "h", test::pairing::dac_address(4).c_str(), 80, {});
    ASSERT_TRUE(eventually([&] { return request(*daemon, 1).result == 0; }));
    int error = 0;
    ASSERT_TRUE(daemon->start_watchdog(error));
    EXPECT_TRUE(eventually([&] { return test::pairing::count(dac, R"("logo_type":2})") >= 3; }, 15s));
    EXPECT_TRUE(eventually([&] { return test::pairing::count(dac, R"("heartbeat":2})") == 1; }, 15s));
    EXPECT_EQ(test::pairing::count(dac, R"("heartbeat_check":true)"), 1u);
    daemon->stop_watchdog();
    EXPECT_FALSE(std::filesystem::exists(marker));

    // A stand-in of the watched name (a copy of sleep), ended by its process id. The name
    // is this process's own: pidof sees every process of the machine, tests beside this one too.
    const std::string name = "pairunit" + std::to_string(::getpid());
    set_paired(true, "watchdog_process_name=" + name + "\n");
    test::pairing::named_process watched(dir.path, name);
    dac->clear();
    ASSERT_TRUE(daemon->start_watchdog(error));
    // Three passes of a second each, every one spawning pidof: bounded at ten times that
    // for a sanitizer build on loaded cores.
    EXPECT_TRUE(eventually([&] { return test::pairing::count(dac, R"("heartbeat":)") >= 3; }, 30s));
    daemon->stop_watchdog();
    EXPECT_EQ(test::pairing::count(dac, R"("logo_type":4})"), 1u);
    EXPECT_EQ(test::pairing::count(dac, R"("logo_type":2})"), 0u);
}

// ---------------------------------------------------------------------------------------
// Work off the avahi thread and off the device mutex

// Outside paired mode a resolve switches the channel counts to the driver's through the
// device, whose mutex another thread may hold (with the DNS-SD lock taken inside it): the
// resolve returns at once, the device hears of it once the mutex is free.
TEST_F(Pairing, AResolveDoesNotWaitForTheDeviceMutex) {
    start_link();
    set_paired(false);
    auto dev = make_device();
    auto mark = driver->calls().size();
    {
        std::unique_lock held(dev->device_mutex());
        auto done = std::async(std::launch::async, [&] {
            daemon->resolved(0, "Zefran_Some device", "_http._tcp", "h", "127.0.0.1", 80, {});
        });
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    }
    EXPECT_TRUE(eventually([&] {
        for (auto id : ids_since(mark))
            if (id == VX_ALSA_Msg_GetNumberOfOutputs) return true;
        return false;
    }));
    const auto ids = ids_since(mark);
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0], VX_ALSA_Msg_GetNumberOfInputs);
    EXPECT_EQ(ids[1], VX_ALSA_Msg_GetNumberOfOutputs);
}

// Outside paired mode every "_http._tcp" service of the LAN is browsed: only a device of
// the family moves the channel counts to the driver's, and only the first one (after it
// nothing the switch reads has changed).
TEST_F(Pairing, OnlyTheFirstDeviceOfTheFamilySwitchesTheChannelCounts) {
    start_link();
    set_paired(false);
    auto dev = make_device();
    test::syslog_capture log;
    const auto mark = driver->calls().size();
    auto switches = [&] {
        std::size_t n = 0;
        for (auto id : ids_since(mark)) n += id == VX_ALSA_Msg_GetNumberOfInputs;
        return n;
    };
    auto resolve = [&](const std::string& name) {
        daemon->resolved(0, name.c_str(), "_http._tcp", "h", "127.0.0.1", 80, {});
    };
    // The worker handles resolves in order, a switch queued behind the resolve that asked
    // for it: once a later resolve's record is written, what came before has run. The
    // record is rate-bound, so the resolve is repeated until one is let through; the second
    // name comes after any switch the resolves before the first one queued.
    auto barrier = [&](const std::string& name) {
        for (const std::string& n : {name + " a", name + " b"}) {
            if (!eventually([&] {
                    resolve(n);
                    return log.text().find("Resolved: " + n + "\n") != std::string::npos;
                }))
                return false;
        }
        return true;
    };
    for (const char* name : {"HP LaserJet", "Zefran", "zefran_lower", "Printer Zefran_"}) resolve(name);
    ASSERT_TRUE(barrier("printer"));
    EXPECT_EQ(switches(), 0u);
    for (const char* name : {"Zefran_A", "Tavik_B", "Quen_C", "HP LaserJet 2"}) resolve(name);
    ASSERT_TRUE(barrier("device"));
    EXPECT_EQ(switches(), 1u);
}

// An RTSP client of the source registers its DAC (port 80) in the volume fan-out without
// holding up the caller (who holds the device mutex); the driver then gets the selected
// mute and gain, in that order. A DAC's knob change reaches the driver; leaving
// unregisters it.
TEST_F(Pairing, RTSPClientsJoinTheVolumeFanOutOffTheCallersThread) {
    TOVREN_REQUIRE(test::pairing::can_bind_port_80(), "fake DACs on port 80 need root");
    start_link();
    set_paired(true);
    auto dac = test::pairing::dac_at(test::pairing::dac_address(5));
    dac->push("$._modules[?(@.id==6)][0]", R"({"attenuation":-120,"Mute":true})");
    dac->control(R"({"op":"set","update_delivery":"ack"})");  // the state comes with the start
    // The registration waits on the DAC's first answer for longer than the caller is given
    // to return (within the client's request time-out, so the registration then succeeds).
    constexpr auto caller_bound = 10s;
    dac->control(R"({"op":"fault","kind":"stall","count":1,"channel":"/meta/handshake","seconds":)" +
                 std::to_string(std::chrono::seconds(caller_bound + 2s).count()) + "}");
    const unsigned address = test::pairing::address_of(test::pairing::dac_address(5));
    auto mark = driver->calls().size();
    auto done = std::async(std::launch::async, [&] { daemon->vdc_source_rtsp_client_Added(address, 5004); });
    ASSERT_EQ(done.wait_for(caller_bound), std::future_status::ready);
    // The DAC's first report passes on what changed from the client's initial values
    // (here the gain); then the registration's own mute and gain follow, last.
    auto ends_with_mute_then_gain = [&] {
        const auto calls = calls_since(mark);
        const std::size_t n = calls.size();
        return n >= 2 && calls[n - 2].request.id == VX_ALSA_Msg_SetMasterOutputSwitch &&
               calls[n - 2].request.data == le<std::uint32_t>(0) &&  // muted
               calls[n - 1].request.id == VX_ALSA_Msg_SetMasterOutputVolume &&
               calls[n - 1].request.data == le<std::int32_t>(-12);
    };
    EXPECT_TRUE(eventually(ends_with_mute_then_gain, 30s));

    mark = driver->calls().size();
    dac->push("$._modules[?(@.id==6)][0]", R"({"attenuation":-70})");
    ASSERT_TRUE(eventually([&] { return !ids_since(mark).empty(); }));
    const auto calls = calls_since(mark);
    EXPECT_EQ(calls[0].request.id, VX_ALSA_Msg_SetMasterOutputVolume);
    EXPECT_EQ(calls[0].request.data, le<std::int32_t>(-7));

    daemon->vdc_source_rtsp_client_Removed(address, 5004);
    EXPECT_TRUE(eventually([&] { return test::pairing::count(dac, R"("channel":"/meta/disconnect")") >= 1; }));
}

// The object goes while the worker waits on a slow DAC and more work is queued: the
// worker is joined, the queued work released, nothing runs on a freed object.
TEST_F(Pairing, TheWorkerIsJoinedWhenTheDaemonGoes) {
    TOVREN_REQUIRE(test::pairing::can_bind_port_80(), "fake DACs on port 80 need root");
    set_paired(true);
    auto dac = test::pairing::dac_at(test::pairing::dac_address(6));
    dac->reply_delay(1.0);
    for (int i = 0; i < 3; ++i)
        daemon->resolved(0, ("KORVA " + std::to_string(i)).c_str(), "_http._tcp", "h",
                         test::pairing::dac_address(6).c_str(), 80, {});
    ASSERT_TRUE(eventually([&] { return test::pairing::count(dac, R"("channel":"/meta/handshake")") >= 1; }));
    std::weak_ptr<ALSA_daemon> watch = daemon;
    daemon.reset();
    EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------------------------------
// The volume listener's actions

TEST_F(Pairing, VolumeListenerActions) {
    start_link();
    ALSA_daemon::KORVAVolumeControlListenerImpl listener(daemon.get());
    struct row {
        const char* what;
        std::function<void()> call;
        const char* line;
        std::int32_t paired_id;  // the driver request in paired mode, -1: none
        bytes data;
    } rows[] = {
        {"selected gain", [&] { listener.SelectedGainChanged(-20); }, "SelectedGainChanged to -20\n",
         VX_ALSA_Msg_SetMasterOutputVolume, le<std::int32_t>(-20)},
        {"selected mute", [&] { listener.SelectedMuteChanged(true); }, "Selected mute MUTED\n",
         VX_ALSA_Msg_SetMasterOutputSwitch, le<std::uint32_t>(0)},
        {"selected unmute", [&] { listener.SelectedMuteChanged(false); }, "Selected mute UNMUTED\n",
         VX_ALSA_Msg_SetMasterOutputSwitch, le<std::uint32_t>(1)},
        {"main gain", [&] { listener.MainGainChanged(-3); }, "", -1, {}},
        {"main mute", [&] { listener.MainMuteChanged(true); }, "", -1, {}},
        {"headphone gain", [&] { listener.HeadphoneGainChanged(-9); }, "HeadphoneGainChanged to -9\n", -1, {}},
        {"headphone mute", [&] { listener.HeadphoneMuteChanged(true); }, "Headphone MUTED\n", -1, {}},
        {"headphone unmute", [&] { listener.HeadphoneMuteChanged(false); }, "Headphone UNMUTED\n", -1, {}},
        {"control on headphone", [&] { listener.VolumeControlChanged(true); }, "VolumeControlChanged to headphone\n",
         -1, {}},
        {"control on main", [&] { listener.VolumeControlChanged(false); }, "VolumeControlChanged to main output\n",
         -1, {}},
    };
    for (bool paired : {false, true}) {
        set_paired(paired);
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (paired ? " (paired)" : ""));
            const auto mark = driver->calls().size();
            test::syslog_capture log;
            r.call();
            EXPECT_EQ(test::log_messages(log), r.line);
            const auto calls = calls_since(mark);
            if (paired && r.paired_id >= 0) {
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_EQ(calls[0].request.id, r.paired_id);
                EXPECT_EQ(calls[0].request.data, r.data);
            } else {
                EXPECT_TRUE(calls.empty());
            }
        }
    }
}

}  // namespace
