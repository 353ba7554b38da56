// The daemon object over the simulated driver, through real frames on the stand-in
// transport: its simple driver operations, the ALSA device's vdc_ operations, the driver's
// own requests and the rate changes that restart a real ALSA device from registry slot 0.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "common/eventually.h"
#include "common/log_capture.h"
#include "daemon/log_messages.h"
#include "daemon/ALSA_daemon.h"
#include "daemon/daemon_fixture.h"
#include "daemon/driver_sim/driver_endpoint.h"
#include "daemon/driver_sim/driver_model.h"
#include "daemon/fake_dac_process.h"
#include "tools/resolver.h"

namespace {

using driver_sim::fault;
using test::daemon_object::bytes;
using test::daemon_object::le;

template <typename T>
T value_of(const bytes& b) {
    T v{};
    if (b.size() == sizeof v) std::memcpy(&v, b.data(), sizeof v);
    return v;
}

// Leaves the reply size alone, so the answer keeps its usual data beside the error. This differs
// from err_without_data() below, and the tests use the pair to tell a check of errCode from a
// check of the size.
fault err(std::int32_t code) {
    fault f;
    f.err_code = code;
    return f;
}
// Forces the number of data bytes and leaves errCode at its default. A daemon call that rejects
// such an answer therefore logs code 0, as in "vdc_get_PTPConfig error 0", or names the size
// itself.
fault sized(std::uint32_t size) {
    fault f;
    f.reply_size = size;
    return f;
}
// Wrong in both ways at once. It shows which of the two checks a daemon call makes first, since
// either one alone would make the call fail.
fault err_without_data(std::int32_t code) {
    fault f;
    f.err_code = code;
    f.reply_size = 0;
    return f;
}

// The base fixture supplies the daemon, the simulated driver and the link between them. The link
// starts closed: a test has to call start_link() before the driver can answer, and some tests
// first check what happens without it.
class Daemon : public test::daemon_object::daemon_fixture {
protected:
    Daemon() : daemon_fixture("alsa_daemon", "127.0.1.41") {}

    // Writes the device's state out as text and parses it again, so the tests compare what a
    // reader of the state would see. It looks at the first io alone and gives 0 when there is
    // none, so a device without sessions fails a comparison instead of indexing an empty array.
    static unsigned ios_rate(device::ALSA_device& dev) {
        rapidjson::Document d;
        d.Parse(rapidjson::ConstValueRef(*dev.get_state()).ToString().c_str());
        const auto& ios = d["value"]["ios"];
        return ios.IsArray() && !ios.Empty() ? ios[0]["configuration"]["sampleRate"].GetUint() : 0;
    }
};

// ---------------------------------------------------------------------------------------
// Simple driver operations

TEST_F(Daemon, SimpleOperationsSendTheirMessageAndLogEachFailureOnce) {
    // Each row gives the message id and the exact payload expected on the wire. The interface name
    // travels with its terminating zero byte, and both frame sizes as 64-bit values although the
    // numbers are small.
    struct op {
        const char* name;
        std::int32_t id;
        std::function<bool(ALSA_daemon&)> call;
        bytes data;
    } ops[] = {
        {"start_alsa", 0, [](ALSA_daemon& d) { return d.start_alsa(); }, {}},
        {"stop_alsa", 1, [](ALSA_daemon& d) { return d.stop_alsa(); }, {}},
        {"reset_alsa", 2, [](ALSA_daemon& d) { return d.reset_alsa(); }, {}},
        {"start_io", 3, [](ALSA_daemon& d) { return d.start_io(); }, {}},
        {"stop_io", 4, [](ALSA_daemon& d) { return d.stop_io(); }, {}},
        {"set_interface_name", 15, [](ALSA_daemon& d) { return d.set_interface_name("veth0"); },
         bytes{'v', 'e', 't', 'h', '0', 0}},
        {"set_tic_frame_size_at_1fs", 9, [](ALSA_daemon& d) { return d.set_tic_frame_size_at_1fs(256); },
         le<std::uint64_t>(256)},
        {"set_max_tic_frame_size", 10, [](ALSA_daemon& d) { return d.set_max_tic_frame_size(16384); },
         le<std::uint64_t>(16384)},
    };
    // This pass has to run before start_link(). A link failure is logged as "err -1", while a
    // refusal by the driver reads "msgReply err" with the driver's code, and the second pass
    // relies on that difference.
    for (const auto& o : ops) {
        SCOPED_TRACE(o.name);
        {  // link closed
            test::syslog_capture log;
            EXPECT_FALSE(o.call(*daemon));
            EXPECT_EQ(test::log_messages(log), std::string("ALSA_daemon::") + o.name + "() err -1\n");
        }
    }
    start_link();
    for (const auto& o : ops) {
        SCOPED_TRACE(o.name);
        driver->clear_faults();
        // The simulator's call list keeps growing through the test. The count taken here lets
        // calls_since(mark) return just what this one operation sent, and the same pattern is used
        // throughout the tests below.
        auto mark = driver->calls().size();
        {
            test::syslog_capture log;
            EXPECT_TRUE(o.call(*daemon));
            EXPECT_EQ(test::log_messages(log), "");
            const auto calls = calls_since(mark);
            // An assertion and not an expectation, because the next two lines index the first
            // call.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].request.id, o.id);
            EXPECT_EQ(calls[0].request.data, o.data);
        }
        driver->set_fault(o.id, err(-4));
        {
            test::syslog_capture log;
            EXPECT_FALSE(o.call(*daemon));
            EXPECT_EQ(test::log_messages(log), std::string("ALSA_daemon::") + o.name + "() msgReply err -4\n");
        }
        // Any non-zero errCode is a failure here, positive ones too.
        driver->set_fault(o.id, err(3));
        EXPECT_FALSE(o.call(*daemon));
    }
    driver->clear_faults();
    // The accepted calls must also have taken effect in the simulator: 256 and 16384 arrive whole,
    // and the name is stored without the zero byte that ended it on the wire.
    EXPECT_EQ(driver->state().tic_frame_size_at_1fs, 256u);
    EXPECT_EQ(driver->state().max_tic_frame_size, 16384u);
    EXPECT_EQ(driver->state().interface_name, "veth0");
}

// ---------------------------------------------------------------------------------------
// Queries

TEST_F(Daemon, RateAndModeComeFromTheDaemonsCopyReadOnlyWhenAsked) {
    {
        test::syslog_capture log;
        // Both values are tried even though the first read already failed, hence two log lines
        // from one call.
        EXPECT_FALSE(daemon->refresh_driver_values());
        EXPECT_EQ(test::log_messages(log),
                  "ALSA_daemon::vdc_get_sampling_rate() err -1\nALSA_daemon::vdc_get_audio_mode() err -1\n");
    }
    // With no successful read the daemon answers its defaults, 44100 and PCM. The simulated driver
    // runs at 48000, so the different number after start_link() proves that a read took place.
    EXPECT_EQ(daemon->vdc_get_sampling_rate(), 44100u);
    EXPECT_EQ(daemon->vdc_get_audio_mode(), VelmoraRAVENNACommon::eAudioMode_PCM);
    start_link();
    // Not read yet: the first call reads both, later ones cost nothing.
    auto mark = driver->calls().size();
    EXPECT_EQ(daemon->vdc_get_sampling_rate(), 48000u);
    EXPECT_EQ(daemon->vdc_get_audio_mode(), VelmoraRAVENNACommon::eAudioMode_PCM);
    // The rate getter fetched the mode as well, so the mode getter after it added no request. The
    // mode query carries a 32-bit zero as its payload.
    EXPECT_EQ(ids_since(mark), (std::vector<std::int32_t>{VX_ALSA_Msg_GetSampleRate, VX_ALSA_Msg_GetAudioMode}));
    EXPECT_EQ(calls_since(mark).at(1).request.data, le<std::uint32_t>(0));

    // A failed read keeps what the copy had.
    ASSERT_TRUE(sim->driver().handle({VX_ALSA_Msg_SetSampleRate, 0, le<std::uint32_t>(96000)}).has_value());
    // The request just above went straight to the simulated driver, past the daemon. The driver is
    // now at 96000 while the daemon's copy says 48000, so a failed refresh that still altered the
    // copy would show.
    driver->set_fault(VX_ALSA_Msg_GetSampleRate, sized(0));  // answered without data
    EXPECT_FALSE(daemon->refresh_driver_values());
    EXPECT_EQ(daemon->vdc_get_sampling_rate(), 48000u);
    driver->set_fault(VX_ALSA_Msg_GetSampleRate, err(-4));
    {
        test::syslog_capture log;
        EXPECT_FALSE(daemon->refresh_driver_values());
        EXPECT_EQ(test::log_messages(log), "vdc_get_sampling_rate error -4\n");
    }
    EXPECT_EQ(daemon->vdc_get_sampling_rate(), 48000u);
    // The fault on the rate is still set, so now both reads fail. The two log lines show that a
    // refused rate does not keep the mode from being asked for.
    driver->set_fault(VX_ALSA_Msg_GetAudioMode, err(-5));
    {
        test::syslog_capture log;
        EXPECT_FALSE(daemon->refresh_driver_values());
        EXPECT_EQ(test::log_messages(log), "vdc_get_sampling_rate error -4\nvdc_get_audio_mode error -5\n");
    }
    driver->clear_faults();
    EXPECT_TRUE(daemon->refresh_driver_values());
    EXPECT_EQ(daemon->vdc_get_sampling_rate(), 96000u);
    // Each round changes the driver behind the daemon's back, then checks the getter before and
    // after a refresh. The modes differ from PCM and from each other, so a stale copy cannot pass
    // by chance.
    for (std::uint32_t mode : {2u, 3u, 4u}) {
        const unsigned before = daemon->vdc_get_audio_mode();
        ASSERT_TRUE(sim->driver().handle({VX_ALSA_Msg_SetAudioMode, 0, le(mode)}).has_value());
        EXPECT_EQ(unsigned(daemon->vdc_get_audio_mode()), before);  // until read again
        ASSERT_TRUE(daemon->refresh_driver_values());
        EXPECT_EQ(daemon->vdc_get_audio_mode(), mode);
    }
}

TEST_F(Daemon, FrameSizeFollowsTheRateBands) {
    // The expected factor on tic is 1 up to 48000 and doubles with each band: 48001 gives 2 x 1536
    // = 3072, 96001 gives 4 x 64 = 256, and 12288001 gives 512 x 8 = 4096. The result is capped at
    // max: 192000 would give 4 x 512 = 2048 but yields 1024. Rate 0 and 24576001, past the last
    // band, fall back to a factor of 1.
    struct row {
        unsigned rate, tic, max, want;
    } rows[] = {
        {48000, 512, 1024, 512},     {44100, 512, 1024, 512},      {96000, 512, 1024, 1024},
        {192000, 512, 1024, 1024},   {384000, 1536, 16384, 12288}, {48001, 1536, 16384, 3072},
        {96001, 64, 16384, 256},     {192001, 64, 16384, 512},     {384001, 64, 16384, 1024},
        {768001, 8, 16384, 256},     {1536001, 8, 16384, 512},     {3072001, 8, 16384, 1024},
        {6144001, 8, 16384, 2048},   {12288001, 8, 16384, 4096},   {24576001, 64, 16384, 64},
        {0, 64, 1024, 64},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ALSA_daemon::frame_size_at(r.rate, r.tic, r.max), r.want) << r.rate << " " << r.tic;

    // From the daemon's copy of the driver's rate, without asking the driver.
    start_link();
    // With these sizes the three rates give 1536, 3072 and 12288, all below the cap, so each rate
    // has a result of its own.
    daemon->store_frame_sizes(1536, 16384);
    for (std::uint32_t rate : {48000u, 96000u, 384000u}) {
        ASSERT_TRUE(sim->driver().handle({VX_ALSA_Msg_SetSampleRate, 0, le(rate)}).has_value());
        ASSERT_TRUE(daemon->refresh_driver_values());
        // Taken after the refresh, which itself sends two queries. Marked any earlier, the list
        // expected to be empty below would hold them.
        const auto mark = driver->calls().size();
        EXPECT_EQ(daemon->vdc_get_frame_size(), ALSA_daemon::frame_size_at(rate, 1536, 16384));
        EXPECT_EQ(ids_since(mark), std::vector<std::int32_t>{});
    }
}

TEST_F(Daemon, StreamsAreAddedWithTheirSixtyFourBitHandlesAndRemoved) {
    start_link();
    CRTP_stream_info info;  // zeroed with its version set
    // Starts at 0 so that the comparison with first_handle shows a handle was really filled in.
    // That handle is too large for 32 bits, which exposes any narrowing on the way.
    unsigned long handle = 0;
    ASSERT_TRUE(daemon->vdc_add_RTPStream(info, handle));
    EXPECT_GE(handle, driver_sim::first_handle);  // not cut to 32 bits
    ASSERT_TRUE(driver->find_stream(handle).has_value());
    EXPECT_EQ(driver->find_stream(handle)->raw.size(), 402u);

    ASSERT_TRUE(driver->set_stream_status(handle, 16, 64));
    // Starts at values unlike the 16 and 64 set in the driver, so an answer that was not copied
    // out would be noticed.
    CRTP_stream_status status{1, 1};
    ASSERT_TRUE(daemon->vdc_get_RTPStream_status(handle, status));
    EXPECT_EQ(status.status, 16u);
    EXPECT_EQ(status.min_time, 64u);

    std::string name = "renamed";
    const auto mark = driver->calls().size();
    // The rename succeeds without any message: the driver is not told of stream names.
    EXPECT_TRUE(daemon->vdc_update_RTPStream_name(handle, name));
    EXPECT_TRUE(ids_since(mark).empty());

    ASSERT_TRUE(daemon->vdc_remove_RTPStream(handle));
    EXPECT_FALSE(driver->find_stream(handle).has_value());
    {
        // A handle the driver no longer holds (removed, or given by a driver that went) is
        // not sent to it: it is gone, and the status of it is none.
        const auto before = driver->calls().size();
        EXPECT_TRUE(daemon->vdc_remove_RTPStream(handle));
        status = {1, 1};
        EXPECT_FALSE(daemon->vdc_get_RTPStream_status(handle, status));
        EXPECT_EQ(status.status, 0u);  // zeroed on failure too
        EXPECT_TRUE(ids_since(before).empty());
    }
    {
        // One it holds and refuses to remove is the driver's failure, logged with its code.
        unsigned long held = 0;
        ASSERT_TRUE(daemon->vdc_add_RTPStream(info, held));
        // The fault is set only once the stream exists, because the daemon must believe the driver
        // holds the handle for the request to be sent at all. The log then has two lines, one for
        // the attempt and one for the refusal.
        driver->set_fault(VX_ALSA_Msg_RemoveRTPStream, err(-3));
        test::syslog_capture log;
        EXPECT_FALSE(daemon->vdc_remove_RTPStream(held));
        EXPECT_EQ(test::log_messages(log), "vdc_remove_RTPStream\nvdc_remove_RTPStream error -3\n");
        driver->clear_faults();
    }

    // An answer of the wrong size leaves the caller's handle as it was.
    driver->set_fault(VX_ALSA_Msg_AddRTPStream, sized(4));
    {
        test::syslog_capture log;
        // The value 77 is a marker. A handle takes 8 bytes, so a 4-byte answer could have
        // overwritten half of it if the data were copied before the size was checked.
        unsigned long kept = 77;
        EXPECT_FALSE(daemon->vdc_add_RTPStream(info, kept));
        EXPECT_EQ(kept, 77u);
        EXPECT_EQ(test::log_messages(log), "vdc_add_RTPStream wrong reply size: 4\n");
    }
    driver->set_fault(VX_ALSA_Msg_AddRTPStream, err(-12));
    {
        test::syslog_capture log;
        unsigned long kept = 77;
        EXPECT_FALSE(daemon->vdc_add_RTPStream(info, kept));
        EXPECT_EQ(kept, 77u);
        EXPECT_EQ(test::log_messages(log), "vdc_add_RTPStream error -12\n");
    }
    // A short status answer fails like a driver failure.
    driver->clear_faults();
    // A live handle is needed here. The first one was removed, and the daemon answers for a handle
    // it does not know without asking the driver, so the fault would never be met.
    ASSERT_TRUE(daemon->vdc_add_RTPStream(info, handle));
    driver->set_fault(VX_ALSA_Msg_GetRTPStreamStatus, sized(4));
    {
        test::syslog_capture log;
        EXPECT_FALSE(daemon->vdc_get_RTPStream_status(handle, status));
        // The code logged is 0 because the driver reported no error; the wrong size alone made the
        // call fail.
        EXPECT_EQ(test::log_messages(log), "vdc_get_RTPStream_status error 0\n");
    }
}

TEST_F(Daemon, PTPConfigurationAndStatus) {
    start_link();
    TPTPConfig set{3, 46};
    ASSERT_TRUE(daemon->vdc_set_PTPConfig(set));
    // Filled with values that differ from the 3 and 46 being set, so the comparison cannot succeed
    // on what was already there.
    TPTPConfig got{9, 9};
    ASSERT_TRUE(daemon->vdc_get_PTPConfig(got));
    EXPECT_EQ(got.ui8Domain, 3);
    EXPECT_EQ(got.ui8DSCP, 46);

    // Eight different bytes in the identifier reveal a swapped or shifted field, and the negative
    // jitter reveals a lost sign.
    driver->set_ptp_status(2, 0x0011223344556677ull, -17);
    TPTPStatus status{};
    ASSERT_TRUE(daemon->vdc_get_PTPStatus(status));
    EXPECT_EQ(status.i32PTPState, 2);
    EXPECT_EQ(std::uint64_t{status.ui64GMID}, 0x0011223344556677ull);
    EXPECT_EQ(status.i32Jitter, -17);

    driver->set_fault(VX_ALSA_Msg_SetPTPConfig, err(-7));
    {
        test::syslog_capture log;
        EXPECT_FALSE(daemon->vdc_set_PTPConfig(set));
        EXPECT_EQ(test::log_messages(log), "ALSA_daemon::vdc_set_PTPConfig() msgReply err -7\n");
    }
    driver->set_fault(VX_ALSA_Msg_GetPTPConfig, sized(1));
    {
        test::syslog_capture log;
        // Set back to 9 so that the 0 expected next proves the failed call cleared the caller's
        // record instead of leaving it alone.
        got = {9, 9};
        EXPECT_FALSE(daemon->vdc_get_PTPConfig(got));
        EXPECT_EQ(got.ui8Domain, 0);
        EXPECT_EQ(test::log_messages(log), "vdc_get_PTPConfig error 0\n");
    }
    // The size is tested before errCode, and the warning comes once per process.
    {
        test::syslog_capture log;
        // Three wrong sizes follow one another, 12, 0 and 24 bytes, and the log checked at the end
        // may hold one warning for all of them.
        driver->set_fault(VX_ALSA_Msg_GetPTPStatus, sized(12));
        EXPECT_FALSE(daemon->vdc_get_PTPStatus(status));
        EXPECT_EQ(status.i32PTPState, 0);
        // If errCode were looked at first, this answer would log "error -4". The expected log has
        // no such line, which is how the order of the checks is tested.
        driver->set_fault(VX_ALSA_Msg_GetPTPStatus, err_without_data(-4));
        EXPECT_FALSE(daemon->vdc_get_PTPStatus(status));
        driver->set_fault(VX_ALSA_Msg_GetPTPStatus, sized(24));
        EXPECT_FALSE(daemon->vdc_get_PTPStatus(status));
        // Once in the life of the process (a repeated run of this test warns no more).
        static bool first_in_process = true;
        EXPECT_EQ(test::log_messages(log), first_in_process
                                               ? "vdc_get_PTPStatus struct size missmatch. A Driver update is requested.\n"
                                               : "");
        first_in_process = false;
    }
    driver->set_fault(VX_ALSA_Msg_GetPTPStatus, err(-4));  // the full record with an error
    {
        test::syslog_capture log;
        EXPECT_FALSE(daemon->vdc_get_PTPStatus(status));
        EXPECT_EQ(test::log_messages(log), "vdc_get_PTPStatus error -4\n");
    }
}

TEST_F(Daemon, ChannelCounts) {
    start_link();
    // Unequal counts, and neither of them 8, so the fixed 8 and 8 below cannot come from the
    // driver and swapped directions would show up later.
    driver->set_channels(2, 6);
    unsigned in = 0, out = 0;
    auto mark = driver->calls().size();
    daemon->vdc_get_channels(&in, &out);
    EXPECT_EQ(in, 8u);
    EXPECT_EQ(out, 8u);
    EXPECT_TRUE(ids_since(mark).empty());  // fixed counts: the driver is not asked

    daemon->set_fixed_channel_counts(false);
    // A refused or missized answer costs its own direction alone, which falls back to 8 while the
    // other keeps the driver's count. A link failure on the inputs ends the call: the outputs are
    // not asked for and both stay at 8.
    struct row {
        const char* what;
        std::int32_t faulty_id;
        fault f;
        unsigned in, out;
        std::vector<std::int32_t> asked;
        std::string log;
    } rows[] = {
        {"both answered", 0, {}, 2, 6, {13, 14}, ""},
        {"inputs refused, outputs still asked", 13, err(-4), 8, 6, {13, 14},
         "vdc_get_channels error (VX_ALSA_Msg_GetNumberOfInputs)-4\n"},
        {"inputs of 3 bytes", 13, sized(3), 8, 6, {13, 14}, "vdc_get_channels error (VX_ALSA_Msg_GetNumberOfInputs)0\n"},
        {"outputs refused", 14, err(-5), 2, 8, {13, 14},
         "vdc_get_channels (VX_ALSA_Msg_GetNumberOfOutputs) error -5\n"},
        {"outputs of 8 bytes", 14, sized(8), 2, 8, {13, 14},
         "vdc_get_channels (VX_ALSA_Msg_GetNumberOfOutputs) error 0\n"},
        {"inputs announce more than they carry (link failure)", 13, [] {
             fault f;
             // The answer announces more bytes than it brings, so reading it fails on the link
             // itself. The daemon gets its own code -10 instead of an errCode from the driver.
             f.announce = 1001;
             return f;
         }(),
         8, 8, {13}, "vdc_get_channels error (VX_ALSA_Msg_GetNumberOfInputs)-10\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        driver->clear_faults();
        // In this table 0 means no fault. It is also the id of the start request, so a row that
        // wanted to break that one could not be written this way.
        if (r.faulty_id) driver->set_fault(r.faulty_id, r.f);
        mark = driver->calls().size();
        test::syslog_capture log;
        in = out = 0;
        daemon->vdc_get_channels(&in, &out);
        EXPECT_EQ(in, r.in);
        EXPECT_EQ(out, r.out);
        EXPECT_EQ(ids_since(mark), r.asked);
        EXPECT_EQ(test::log_messages(log), r.log);
    }
    driver->clear_faults();
    mark = driver->calls().size();
    // Leaving out the input pointer does not save a request: the check on at(1) needs a second one
    // to have gone out. That second request carries 8 as a 32-bit payload.
    daemon->vdc_get_channels(nullptr, &out);  // a missing pointer is skipped
    EXPECT_EQ(out, 6u);
    EXPECT_EQ(calls_since(mark).at(1).request.data, le<std::uint32_t>(8));
}

// ---------------------------------------------------------------------------------------
// Driver requests

TEST_F(Daemon, DriverRequestsThatChangeNothing) {
    start_link();
    // The data must be exactly 4 bytes: another length gives -315, and no data gives -318, as does
    // a rate of 0. The 2-byte rate is the low half of 48000 (0xBB80), a plausible number that is
    // still refused for its length. Outside paired mode, writes are accepted without effect and
    // reads answer 0 and switched on. Ids without a meaning are answered with 0 and no data.
    struct row {
        const char* what;
        std::int32_t id;
        bytes data;
        std::int32_t err_code;
        bytes answer;
    } rows[] = {
        {"rate 0", 5, le<std::uint32_t>(0), -318, {}},
        {"rate of 2 bytes", 5, bytes{0x80, 0xBB}, -315, {}},
        {"rate of 8 bytes", 5, le<std::uint64_t>(96000), -315, {}},
        {"rate without data", 5, {}, -318, {}},
        {"volume outside paired mode", 23, le<std::int32_t>(-20), 0, {}},
        {"volume of 2 bytes", 23, bytes{1, 2}, -315, {}},
        {"volume without data", 23, {}, -318, {}},
        {"switch outside paired mode", 24, le<std::uint32_t>(0), 0, {}},
        {"switch of 5 bytes", 24, bytes{0, 0, 0, 0, 0}, -315, {}},
        {"read volume outside paired mode", 25, {}, 0, le<std::int32_t>(0)},
        {"read switch outside paired mode", 26, {}, 0, le<std::uint32_t>(1)},
        {"unused id 12", 12, {}, 0, {}},
        {"unused id 12 with data", 12, le<std::uint32_t>(7), 0, {}},
        {"unknown id 99", 99, {}, 0, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto mark = driver->calls().size();
        // Plays the driver's part: the request goes to the daemon and the call returns its answer,
        // or nothing when none came. The assertion that follows guards the reads of that answer.
        const auto answer = sim->inject(r.id, r.data);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->id, r.id);
        EXPECT_EQ(answer->err_code, r.err_code);
        EXPECT_EQ(answer->data, r.answer);
        EXPECT_TRUE(ids_since(mark).empty());  // the daemon asked the driver nothing
    }
}

// No device is made, so the registry has nothing to restart. The daemon must find that out before
// it touches the driver, and it answers with the same -88 as for a rate change that fails halfway.
TEST_F(Daemon, ARateChangeWithoutADeviceIsRefused) {
    start_link();
    const auto mark = driver->calls().size();
    const auto answer = sim->inject(5, le<std::uint32_t>(96000));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->err_code, -88);
    // Only the two queries: the ALSA side was never stopped.
    EXPECT_EQ(ids_since(mark), (std::vector<std::int32_t>{6, 7}));
    EXPECT_EQ(driver->state().sample_rate, 48000u);
}

TEST_F(Daemon, DriverRateChangeRestartsTheDeviceAtTheNewRateAndSavesIt) {
    start_link();
    auto dev = make_device();
    ASSERT_EQ(ios_rate(*dev), 48000u);
    ASSERT_TRUE(daemon->start_alsa());

    const auto mark = driver->calls().size();
    const auto answer = sim->inject(5, le<std::uint32_t>(96000));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->err_code, 0);
    EXPECT_TRUE(answer->data.empty());

    const auto calls = calls_since(mark);
    const auto ids = ids_since(mark);
    // Seven requests come in a fixed order: 6 and 7 query rate and mode, 1 stops ALSA, 5 sets the
    // rate, 6 and 7 read both back, and 27 sets the playout delay. The last must be 0, the start.
    // What the restarting sessions send in between is left open, so just the two ends are
    // compared.
    ASSERT_GE(ids.size(), 8u);
    // The new rate and mode are read back before the sessions restart at them.
    EXPECT_EQ(std::vector<std::int32_t>(ids.begin(), ids.begin() + 7),
              (std::vector<std::int32_t>{6, 7, 1, 5, 6, 7, 27}));
    EXPECT_EQ(calls[3].request.data, le<std::uint32_t>(96000));
    EXPECT_EQ(calls[6].request.data, le<std::uint32_t>(0));  // no playout delay outside paired mode
    EXPECT_EQ(ids.back(), 0);
    EXPECT_EQ(driver->state().sample_rate, 96000u);
    EXPECT_TRUE(driver->state().alsa_started);
    EXPECT_EQ(ios_rate(*dev), 96000u);

    // The file is read without waiting, so the save must be finished by the time the driver has
    // its answer.
    std::ifstream saved(config_path);
    ASSERT_TRUE(saved.is_open());
    std::stringstream text;
    text << saved.rdbuf();
    rapidjson::Document file;
    file.Parse(text.str().c_str());
    ASSERT_FALSE(file.HasParseError());
    ASSERT_TRUE(file.HasMember("ios"));
    EXPECT_EQ(file["ios"][0]["configuration"]["sampleRate"].GetUint(), 96000u);

    // The same rate again: two queries, nothing restarted.
    const auto again = driver->calls().size();
    // Dereferences the answer directly, unlike the checked one above, so a missing answer here is
    // not reported as a plain test failure but is undefined behaviour.
    ASSERT_EQ(sim->inject(5, le<std::uint32_t>(96000))->err_code, 0);
    EXPECT_EQ(ids_since(again), (std::vector<std::int32_t>{6, 7}));
}

TEST_F(Daemon, DSDRatesSetTheModeAndRunTheDeviceAt352800) {
    start_link();
    auto dev = make_device();
    // All three rates are multiples of 352800: 2822400 is 8 times it, 5644800 is 16 times and
    // 11289600 is 32 times. The mode tells them apart, and no row repeats the mode before it, so
    // each request is a real change.
    const struct {
        std::uint32_t asked;
        std::uint32_t mode;
    } rows[] = {{5644800, 3}, {2822400, 2}, {11289600, 4}};
    (void)dev;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.asked);
        const auto mark = driver->calls().size();
        test::syslog_capture log;
        const auto answer = sim->inject(5, le(r.asked));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->err_code, 0);
        const auto calls = calls_since(mark);
        // The queries 6 and 7 and the stop come first, so index 3 is where a PCM change would set
        // the rate. For DSD the mode is set there instead.
        ASSERT_GE(calls.size(), 4u);
        EXPECT_EQ(calls[3].request.id, VX_ALSA_Msg_SetAudioMode);
        EXPECT_EQ(calls[3].request.data, le(r.mode));
        EXPECT_EQ(driver->state().audio_mode, r.mode);
        // The device is restarted at 352800 (its ios then show what the driver reports).
        const std::string logged = test::log_messages(log);
        EXPECT_NE(logged.find("vdi_set_sampling_rate 352800\n"), std::string::npos) << logged;
        EXPECT_EQ(calls.back().request.id, VX_ALSA_Msg_StartALSA);
    }
}

TEST_F(Daemon, DSDIndexGivesTheAudioMode) {
    start_link();
    make_device();
    // Index 1, 2 and 4 give mode 2, 3 and 4, sent as message 8. Any other index here is treated as
    // PCM, and the plain rate goes out as message 5. Neighbouring rows differ in rate or mode, so
    // none is answered as already set.
    const struct {
        unsigned rate, dsd_index;
        std::int32_t id;
        std::uint32_t data;
    } rows[] = {
        {352800, 1, 8, 2}, {352800, 2, 8, 3}, {352800, 4, 8, 4},
        {88200, 3, 5, 88200},  // 3 is no DSD index: PCM
        {192000, 7, 5, 192000}, {44100, 0, 5, 44100},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.dsd_index);
        const auto mark = driver->calls().size();
        ASSERT_TRUE(daemon->vdc_set_sampling_rate(r.rate, r.dsd_index));
        const auto calls = calls_since(mark);
        ASSERT_GE(calls.size(), 4u);
        EXPECT_EQ(calls[3].request.id, r.id);
        EXPECT_EQ(calls[3].request.data, le(r.data));
    }
}

TEST_F(Daemon, AFailedRateChangeRestartsTheALSASide) {
    start_link();
    auto dev = make_device();
    // The expected ids show how far each change got. A refused stop ends it at once, with nothing
    // to start again. Once the stop went through, a failing rate request is followed by message 0,
    // so the driver is not left stopped. This holds for a link failure (-10) as well as for a
    // refusal.
    const struct {
        const char* what;
        std::int32_t faulty_id;
        fault f;
        std::vector<std::int32_t> ids;
        std::string log;
        std::uint32_t rate;  // a new one each time: the simulator keeps a refused rate
    } rows[] = {
        {"stop refused", 1, err(-4), {6, 7, 1}, "ALSA_daemon::stop_alsa() msgReply err -4\n", 192000},
        {"rate refused", 5, err(-9), {6, 7, 1, 5, 0}, "vdc_set_sampling_rate error -9\n", 176400},
        {"rate unanswered", 5, [] {
             fault f;
             f.announce = 1001;
             return f;
         }(),
         {6, 7, 1, 5, 0}, "ALSA_daemon::vdc_set_sampling_rate() err -10\n", 88200},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        driver->clear_faults();
        driver->set_fault(r.faulty_id, r.f);
        const auto mark = driver->calls().size();
        test::syslog_capture log;
        const auto answer = sim->inject(5, le(r.rate));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->err_code, -88);
        EXPECT_EQ(ids_since(mark), r.ids);
        const std::string logged = test::log_messages(log);
        EXPECT_NE(logged.find(r.log), std::string::npos) << logged;
        EXPECT_EQ(ios_rate(*dev), 48000u);  // sessions untouched
    }
    // A failed playout delay is only logged.
    driver->clear_faults();
    driver->set_fault(VX_ALSA_Msg_SetPlayoutDelay, err(-2));
    // 96000 was not used in the rows above, so this is a real change. It succeeds and the device
    // moves to the new rate even though message 27 was refused.
    EXPECT_EQ(sim->inject(5, le<std::uint32_t>(96000))->err_code, 0);
    EXPECT_EQ(ios_rate(*dev), 96000u);
}

TEST_F(Daemon, PlayoutDelay) {
    // The delay is three tenths of a second in samples: 48000 gives 14400 and 44100 gives 13230.
    // It stops growing at the value for 384000, so 768000 yields 115200 and not 230400.
    const struct {
        unsigned rate, delay;
    } rows[] = {{48000, 14400},   {44100, 13230},   {96000, 28800},  {192000, 57600},
                {352800, 105840}, {384000, 115200}, {768000, 115200}, {88200, 26460}};
    for (const auto& r : rows) EXPECT_EQ(ALSA_daemon::paired_playout_delay(r.rate), r.delay) << r.rate;

    start_link();
    for (bool paired : {false, true}) {
        SCOPED_TRACE(paired);
        set_paired(paired);
        const auto mark = driver->calls().size();
        test::syslog_capture log;
        ASSERT_TRUE(daemon->set_playout_delay());
        const auto calls = calls_since(mark);
        ASSERT_FALSE(calls.empty());
        // Looks at the last request because the daemon may first read the rate, which it does when
        // it has no copy yet. The 14400 expected in paired mode follows from the driver's 48000.
        EXPECT_EQ(calls.back().request.id, VX_ALSA_Msg_SetPlayoutDelay);
        EXPECT_EQ(calls.back().request.data, le<std::uint32_t>(paired ? 14400 : 0));
        EXPECT_EQ(test::log_messages(log), paired ? "ALSA_daemon::set_playout_delay() to 14400\n"
                                     : "ALSA_daemon::set_playout_delay() to 0\n");
    }
}

TEST_F(Daemon, MasterVolumeAndSwitchReachTheDriverInPairedModeOnly) {
    start_link();
    set_paired(false);
    auto mark = driver->calls().size();
    daemon->korva_master_output_volume_changed(-20);
    daemon->korva_master_output_switch_changed(true);
    EXPECT_TRUE(ids_since(mark).empty());

    set_paired(true);
    mark = driver->calls().size();
    daemon->korva_master_output_volume_changed(-20);
    // The argument means muted while the driver's value means switched on, so the two are
    // opposite: true is sent as 0 and false as 1.
    daemon->korva_master_output_switch_changed(true);
    daemon->korva_master_output_switch_changed(false);
    const auto calls = calls_since(mark);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].request.id, 23);
    EXPECT_EQ(calls[0].request.data, le<std::int32_t>(-20));
    EXPECT_EQ(calls[1].request.id, 24);
    EXPECT_EQ(calls[1].request.data, le<std::uint32_t>(0));  // muted
    EXPECT_EQ(calls[2].request.data, le<std::uint32_t>(1));
    EXPECT_EQ(driver->state().master_volume, -20);

    driver->set_fault(VX_ALSA_Msg_SetMasterOutputVolume, err(-3));
    test::syslog_capture log;
    daemon->korva_master_output_volume_changed(-30);
    EXPECT_EQ(test::log_messages(log), "ALSA_daemon::korva_master_output_volume_changed() msgReply err -3\n");

    // In paired mode without a DAC, the reads answer the volume control's values.
    const auto volume = sim->inject(25, {});
    ASSERT_TRUE(volume.has_value());
    // The answer is 0 and not the -20 sent above. Those calls passed their values on to the driver
    // and left the volume control's own values as they were.
    EXPECT_EQ(volume->data, le<std::int32_t>(0));
    const auto on = sim->inject(26, {});
    ASSERT_TRUE(on.has_value());
    EXPECT_EQ(on->data, le<std::uint32_t>(1));
    EXPECT_EQ(sim->inject(23, le<std::int32_t>(-12))->err_code, 0);
}

// In paired mode the driver's master volume and switch are the paired DAC's selected
// output: a fake DAC's main output (selected by default) takes them and answers the reads.
TEST_F(Daemon, PairedModeDriverVolumeRequestsReachThePairedDAC) {
    start_link();
    set_paired(true);
    test::fake_dac dac(1.0);
    ASSERT_EQ(daemon->volume_control().register_device(0x7f000001, dac.port), 1);
    // Registering already made the daemon talk to the DAC. Dropping those messages keeps them out
    // of the counts below.
    dac.clear();

    EXPECT_EQ(sim->inject(23, le<std::int32_t>(-20))->err_code, 0);
    EXPECT_EQ(sim->inject(24, le<std::uint32_t>(0))->err_code, 0);  // switch off: muted
    // Sent to the DAC after the answers, off the driver's listener thread.
    int attenuation = 0, mutes = 0;
    EXPECT_TRUE(test::eventually([&] {
        // The list is not emptied by reading it, so the counts start again on every poll;
        // otherwise one message seen twice would count as two. The gain of -20 is expected as an
        // attenuation of -200, ten times the driver's number.
        attenuation = mutes = 0;
        for (auto& r : dac.recorded()) {
            attenuation += r.message.find(R"("attenuation":-200)") != std::string::npos;
            mutes += r.message.find(R"("Mute":true)") != std::string::npos;
        }
        return attenuation >= 1 && mutes >= 1;
    })) << "the DAC never got the volume and the mute";
    // The wait ends with at least one of each, while these two checks demand exactly one, so a
    // value sent twice fails here.
    EXPECT_EQ(attenuation, 1);
    EXPECT_EQ(mutes, 1);

    // The reads answer from the DAC's mirror once the DAC has reported the change.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::optional<driver_sim::message> gain, on;
    do {
        gain = sim->inject(25, {});
        on = sim->inject(26, {});
        // Leaves the loop when both values are right in the same round. On a time-out the last
        // answers stay in the two variables, and the checks below show what was read instead.
        if (gain && on && gain->data == le<std::int32_t>(-20) && on->data == le<std::uint32_t>(0)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(gain && on);
    EXPECT_EQ(gain->data, le<std::int32_t>(-20));
    EXPECT_EQ(on->data, le<std::uint32_t>(0));
    // The fake DAC is destroyed at the end of this function, but the daemon belongs to the fixture
    // and lives longer, so the DAC is taken off its list first.
    daemon->volume_control().unregister_device(0x7f000001, dac.port);
}

// A DAC that stalls while it joins the volume fan-out (its start waits on it for the whole
// request time-out) holds the fan-out meanwhile: the driver's volume and switch requests
// are still answered at once, and reach the DACs once the fan-out is free again.
TEST_F(Daemon, ADACThatStallsWhileJoiningNeverHoldsUpTheDriversRequests) {
    start_link();
    set_paired(true);
    test::fake_dac ready(1.0);
    ASSERT_EQ(daemon->volume_control().register_device(0x7f000001, ready.port), 1);
    // Held by pointer so that the test can destroy it midway, which is how the stall is ended
    // below.
    auto stalled = std::make_unique<test::fake_dac>(1.0);
    stalled->fault(R"("kind":"stall","seconds":60,"count":-1)");
    // Registering blocks while the DAC stalls, so it runs on a thread of its own. The future is
    // declared after both DACs and is therefore destroyed before them: its destructor waits for
    // the thread, which uses one of them by reference.
    auto joining = std::async(std::launch::async, [&] {
        return daemon->volume_control().register_device(0x7f000001, stalled->port);
    });
    // Waits until the stalled DAC has been contacted. Injecting the requests any sooner could hit
    // the moment before the join has taken hold of the fan-out, and the test would prove nothing.
    ASSERT_TRUE(test::eventually([&] { return !stalled->recorded().empty(); })) << "the stalled DAC was never asked";
    ready.clear();

    const auto gain = sim->inject(23, le<std::int32_t>(-30));
    const auto on = sim->inject(24, le<std::uint32_t>(0));
    // Sampled without waiting, right after the two answers and before the stalled DAC is
    // destroyed. Any later it could no longer tell whether the answers came during the join.
    const bool still_joining = joining.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    ASSERT_TRUE(gain && on) << "a driver request waited on the stalled DAC";
    EXPECT_EQ(gain->err_code, 0);
    EXPECT_EQ(on->err_code, 0);
    EXPECT_TRUE(still_joining) << "the answers came only once the DAC's start had ended";

    stalled.reset();  // its connections close: the start fails at once
    // The DAC counts as registered even though its start failed: the result is 1, as for the one
    // that answers.
    EXPECT_EQ(joining.get(), 1);
    EXPECT_TRUE(test::eventually([&] {
        int n = 0;
        for (auto& r : ready.recorded())
            n += r.message.find(R"("attenuation":-300)") != std::string::npos ||
                 r.message.find(R"("Mute":true)") != std::string::npos;
        // One message for the gain, -30 sent as -300, and one for the mute. Because the list was
        // cleared after joining, neither can be left over from the registration.
        return n == 2;
    })) << "the volume and the mute never reached the other DAC";
    daemon->volume_control().unregister_device(0x7f000001, ready.port);
}

// The serial number is asked for on the pairing threads while a start on the main thread
// reads the start-up file again (an address change runs destroy and init back to back):
// it reads its own copy of the interface name, never the one being rewritten.
TEST_F(Daemon, TheSerialNumberIsReadWhileAStartRereadsTheInterfaceName) {
    const std::string a = dir.path + "/a.conf", b = dir.path + "/b.conf";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read.
    std::ofstream(a) << "config_pathname=/c.json\ninterface_name=lo\n";
    std::ofstream(b) << "config_pathname=/c.json\ninterface_name=an-interface-name-well-beyond-the-short-form\n";
    daemon->read_startup_file({a});
    std::atomic<bool> done{false};
    // The result is thrown away, since the point is the concurrent access: the long name in the
    // second file does not fit a string's internal buffer in the common libraries, so each switch
    // may free memory a careless reader still uses.
    std::thread reader([&] {
        while (!done) (void)daemon->vdc_get_serial_number();
    });
    // Even rounds read the second file and odd ones the first. The last round is 199, which is
    // odd, so the name ends as "lo", as checked below.
    for (int i = 0; i < 200; ++i) daemon->read_startup_file({i % 2 ? a : b});
    // Has to come before the join, because the reader loops until it sees the flag.
    done = true;
    reader.join();
    EXPECT_EQ(daemon->interface_name(), "lo");
    EXPECT_FALSE(daemon->vdc_get_serial_number().empty());
}

// A rate change asked for by the driver runs on the listener thread while the main thread
// may shut the core down: the registry's entry goes, and the device must outlive the change.
TEST_F(Daemon, TheDeviceOutlivesAShutDownDuringARateChange) {
    start_link();
    auto dev = make_device();
    auto* device_mutex = &dev->device_mutex();
    // Holding the device's own mutex stops the rate change at a known point, with the change
    // already under way and the device not yet stopped.
    std::unique_lock held(*device_mutex);

    // The call returns once the change is answered, and the change needs the mutex held here. Made
    // on this thread it would wait for itself.
    auto answer = std::async(std::launch::async, [this] { return sim->inject(5, le<std::uint32_t>(96000)); });
    // The change has reached the device when the playout delay went out: next it waits for
    // the device mutex in vdi_stop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto reached = [&] {
        for (auto id : driver->call_ids())
            if (id == VX_ALSA_Msg_SetPlayoutDelay) return true;
        return false;
    };
    while (!reached() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(reached());

    // Shut-down on this thread: the entry goes and the last outside reference with it.
    std::weak_ptr<device::ALSA_device> watch = dev;
    // Drops the registry's reference, and the reset on the next line drops this test's own. After
    // both, only the running change can keep the device alive.
    tools::resolver::manager::remove_item<device::device>();
    dev.reset();
    EXPECT_FALSE(watch.expired());  // held by the change
    // The mutex lives inside the device, so the check above matters: had the device gone, this
    // would touch freed memory. It must also come before the wait for the answer, which cannot
    // arrive while the mutex is held.
    held.unlock();

    const auto result = answer.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->err_code, 0);
    EXPECT_EQ(driver->state().sample_rate, 96000u);
    EXPECT_TRUE(watch.expired());  // released when the change let go
}

}  // namespace
