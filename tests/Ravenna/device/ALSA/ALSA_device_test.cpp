// The ALSA device over a table-driven daemon side: identity, the sound card's "ios", the
// frame size saved with the configuration, the PTP mapping, the codec rules of its
// sessions, the rate and channel operations (zone sources: ALSA_netns_test.cpp).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/ALSA/ALSA_sessions.h"
#include "Ravenna/device/ALSA/table_callback.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "common/log_capture.h"
#include "device/support/recording_cometd.h"
#include "device/value_checks.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

namespace {

using device::ALSA_device;

// Runs one event loop on a thread of its own, with the server and the loop registered in slot 0 of
// the resolver. A test fills the table cb first, then calls make() or started(), and reads the
// outcome from state(), recorder or cb.calls().
struct ALSAFixture : testing::Test {
    // Sources publish through the interface server of slot 0.
    void SetUp() override {
        // Port 0 lets the system pick a free port, so runs side by side do not fight over one.
        server = std::make_shared<httprtsp::server>("127.0.1.31", "0", std::make_shared<httprtsp::request_handler>(),
                                                    loop, 0);
        tools::resolver::manager::set_item<httprtsp::server>(new tools::resolver::singleton_item<httprtsp::server>(server), 0);
        tools::resolver::manager::set_item<boost::asio::io_service>(
            new tools::resolver::singleton_item<boost::asio::io_service>(loop), 0);
        // The thread starts last: a handler that runs on the loop finds both items already
        // registered.
        runner = std::thread([this] { loop->run(); });
    }
    void TearDown() override {
        // The fixture lets go of the device while the loop still runs and both resolver items
        // exist. stop() makes run() return even with handlers pending, and after the join no
        // handler of the loop can run beside the server's stop.
        dev.reset();
        work.reset();
        loop->stop();
        if (runner.joinable()) runner.join();
        server->stop();
        tools::resolver::manager::remove_item<httprtsp::server>();
        tools::resolver::manager::remove_item<boost::asio::io_service>();
    }
    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>();
    // Keeps run() from returning while nothing is queued; without it the runner could end before a
    // test posts anything. Declared after loop, which it refers to.
    std::unique_ptr<boost::asio::io_service::work> work = std::make_unique<boost::asio::io_service::work>(*loop);
    std::thread runner;
    std::shared_ptr<httprtsp::server> server;
    // Only constructs the device. init_data() is left to the caller, so a test can look at a
    // device whose saved configuration has not been loaded. Each call replaces recorder too, so
    // messages of an earlier device do not mix in.
    std::shared_ptr<ALSA_device> make(std::string path = "") {
        recorder = std::make_shared<test::recording_handler>();
        dev = std::make_shared<ALSA_device>(false, cb, std::move(path), "", recorder, loop, nullptr,
                                            std::make_shared<test::rv_network>());
        return dev;
    }
    std::shared_ptr<ALSA_device> started(std::string path = "") {
        make(std::move(path))->init_data();
        return dev;
    }
    // The device's whole state as parsed JSON.
    rapidjson::Document state() const {
        rapidjson::Document d;
        // Going through text gives the returned document its own memory, so it stays usable after
        // the device changes or is released.
        d.Parse(rapidjson::ConstValueRef(*dev->get_state()).ToString().c_str());
        // EXPECT and not ASSERT: googletest's fatal checks return without a value and so fit only
        // void functions.
        EXPECT_FALSE(d.HasParseError());
        return d;
    }
    // Joins the names in document order, each with a comma after it, so one comparison checks
    // presence and order together: {"a":1,"b":2} gives "a,b,".
    static std::string member_names(const rapidjson::Value& object) {
        std::string out;
        for (auto& m : object.GetObject()) out += std::string(m.name.GetString()) + ",";
        return out;
    }
    std::string temp_dir() {
        // mkdtemp writes the final name over the X's, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/alsa_test_XXXXXX";
        const char* d = mkdtemp(pattern);
        EXPECT_NE(d, nullptr);
        return d ? std::string(d) : std::string("/tmp");
    }

    // The device goes on reading this table after its start: tests change rate or mode under a
    // running device and expect the new values. It is declared before dev and therefore destroyed
    // after it.
    test::table_callback cb;
    std::shared_ptr<test::recording_handler> recorder;
    std::shared_ptr<ALSA_device> dev;
};

// The second name has exactly 32 characters and must come back whole, the third has 40 and keeps
// its first 32, so a limit that is off by one fails on one of them.
TEST_F(ALSAFixture, IdentityInOrderWithTheNameCutTo32) {
    struct Case {
        std::string name, stored;
    } cases[] = {
        {"Tovren studio", "Tovren studio"},
        {std::string(32, 'n'), std::string(32, 'n')},
        {"0123456789012345678901234567890123456789", "01234567890123456789012345678901"},
    };
    for (const auto& c : cases) {
        cb.device_name = c.name;
        started();
        const auto s = state();
        const auto& id = s["value"]["identity"];
        EXPECT_EQ(member_names(id), "vendor,serial,product,name,vendor_uid,") << c.name;
        EXPECT_STREQ(id["vendor"].GetString(), "Velmora");
        EXPECT_STREQ(id["serial"].GetString(), "SN-0001");
        EXPECT_STREQ(id["product"].GetString(), "Tovren");
        EXPECT_EQ(std::string(id["name"].GetString()), c.stored);
        EXPECT_STREQ(id["vendor_uid"].GetString(), "5D3C1E7A-94B2-4F06-8A1D-2C7E9B40F513");
        EXPECT_EQ(dev->device_state(), 1);
        EXPECT_EQ(dev->vendor_id_text(), "Velmora Tovren (on studio1)");
        // Without this the next make() would construct the new device while the old one still
        // lives, since the assignment drops the old one only afterwards.
        dev.reset();
    }
}

TEST_F(ALSAFixture, StartUpSetsPTPDomain0AndDSCP46ThroughTheDriver) {
    started();
    const auto calls = cb.calls();
    // Fatal, because front() on an empty vector is undefined. Comparing the first call checks the
    // order as well: nothing else may reach the driver before the PTP set-up.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "set_PTPConfig 0 46");
}

// The counts differ, 2 and 8, so swapped directions cannot pass. The two "ins" carry the names
// "ALSA Output 1" and "ALSA Output 2", the eight "outs" the names of the inputs; the names count
// from 1 while the arrays count from 0.
TEST_F(ALSAFixture, IosCountsDriverOutputsAsInsAndInputsAsOuts) {
    cb.outputs = 2;
    cb.inputs = 8;
    cb.rate = 96000;
    started();
    const auto s = state();
    const auto& ios = s["value"]["ios"];
    ASSERT_TRUE(ios.IsArray());
    ASSERT_EQ(ios.Size(), 1u);
    const auto& io = ios[0];
    EXPECT_STREQ(io["id"].GetString(), "Audio Device");
    EXPECT_STREQ(io["name"].GetString(), "Audio Device");
    ASSERT_EQ(io["ins"].Size(), 2u);
    ASSERT_EQ(io["outs"].Size(), 8u);
    for (unsigned k = 0; k < 2; ++k) {
        EXPECT_EQ(std::string(io["ins"][k]["name"].GetString()), "ALSA Output " + std::to_string(k + 1));
        EXPECT_EQ(io["ins"][k]["state"]["_status"].GetInt(), 1);
    }
    for (unsigned k = 0; k < 8; ++k) {
        EXPECT_EQ(std::string(io["outs"][k]["name"].GetString()), "ALSA Input " + std::to_string(k + 1));
        EXPECT_EQ(io["outs"][k]["state"]["_status"].GetInt(), 1);
    }
    EXPECT_EQ(io["configuration"]["sampleRate"].GetUint(), 96000u);
}

// The saved value is the driver's frame size divided by the rate's multiple of 44100 or 48000.
// 96000 is 2 times 48000, so 256 becomes 128; 192000 is 4 times, so 256 becomes 64; 352800 is 8
// times 44100, so 512 becomes 64.
TEST_F(ALSAFixture, FrameSizeAt1FSIsSavedWithTheConfiguration) {
    struct Case {
        unsigned rate, frame, expected;
    } cases[] = {{48000, 64, 64}, {96000, 256, 128}, {192000, 256, 64}, {352800, 512, 64}, {384000, 1024, 128}};
    const std::string dir = temp_dir();
    for (const auto& c : cases) {
        cb.rate = c.rate;
        cb.frame_size = c.frame;
        const std::string path = dir + "/config_" + std::to_string(c.rate) + ".json";
        started(path);
        ASSERT_TRUE(dev->save_configuration(path)) << c.rate;
        std::ifstream in(path);
        // The extra parentheses around the first iterator keep the compiler from reading this line
        // as the declaration of a function.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        rapidjson::Document saved;
        saved.Parse(text.c_str());
        ASSERT_FALSE(saved.HasParseError()) << text;
        ASSERT_TRUE(saved.HasMember("_frame_size_at_1FS")) << text;
        EXPECT_EQ(saved["_frame_size_at_1FS"].GetUint(), c.expected) << c.rate;
        dev.reset();
        std::remove(path.c_str());
        // A save can leave a .bak beside the file. Both must go, because rmdir below removes only
        // an empty directory.
        std::remove((path + ".bak").c_str());
    }
    rmdir(dir.c_str());
}

TEST_F(ALSAFixture, FrameSizeChangePublishesTheNewValueAtTheRoot) {
    cb.rate = 96000;
    cb.frame_size = 256;
    started();
    // Throws away what the start published, so the count of one below covers the frame size change
    // alone.
    recorder->take();
    dev->vdi_on_frame_size_changed();
    const auto published = recorder->take();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].channel, "/ravenna/settings");
    // 256 frames at 96000 are 128 at 1FS. The message carries just the changed member under "$",
    // not the whole state.
    EXPECT_EQ(published[0].text, R"({"path":"$","value":{"_frame_size_at_1FS":128}})");
    EXPECT_EQ(dev->vdi_get_input_delay(), 512u);
    EXPECT_EQ(dev->vdi_get_output_delay(), 512u);
}

// Driver states 0, 1 and 2 become lock 1, 2 and 3; the values tried outside that range, 3 and -1,
// become 0. Port state 0 is reported as 8 whatever the driver's state.
TEST_F(ALSAFixture, PTPStatusMapping) {
    // The device is not started: these PTP calls answer from the driver table without a loaded
    // configuration.
    make();
    struct Case {
        std::int32_t driver_state, lock;
    } cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {-1, 0}};
    for (const auto& c : cases) {
        cb.PTP_status = TPTPStatus{};
        cb.PTP_status.i32PTPState = c.driver_state;
        cb.PTP_status.ui64GMID = 0x0011223344556677ull;
        cb.PTP_status.i32Jitter = 42;
        device::CPTPStatus status;
        // Values put in beforehand show which fields the call leaves alone. If it reset the whole
        // struct, the 5 and the 9 would be lost.
        status.i32State[1] = 5;
        status.ui64PortGMID[0] = 9;
        ASSERT_TRUE(dev->device_specific_get_PTP_status(status));
        EXPECT_EQ(status.i32LockStatus, c.lock) << c.driver_state;
        EXPECT_EQ(status.ui64GMID, 0x0011223344556677ull);
        EXPECT_EQ(status.i32Jitter, 42);
        EXPECT_EQ(status.i32State[0], 8);
        EXPECT_EQ(status.i32State[1], 5);  // untouched
        EXPECT_EQ(status.ui64PortGMID[0], 9u);
    }
    // A failed driver call changes nothing.
    cb.PTP_status_result = false;
    device::CPTPStatus status;
    // The mapping above yields 0 to 3, so a remaining 77 proves that the failed call did not write
    // the field.
    status.i32LockStatus = 77;
    EXPECT_FALSE(dev->device_specific_get_PTP_status(status));
    EXPECT_EQ(status.i32LockStatus, 77);
    EXPECT_EQ(status.i32State[0], 0);

    device::CPTPMasterInfo info;
    // This device neither reports nor accepts PTP master data, so both directions answer false.
    EXPECT_FALSE(dev->device_specific_get_PTP_master_info(info));
    EXPECT_FALSE(dev->device_specific_set_PTP_master_info(info));

    cb.PTP_config = TPTPConfig{5, 34};
    device::CPTPConfig config;
    EXPECT_TRUE(dev->device_specific_get_PTP_configuration(config));
    EXPECT_EQ(config.ui8Domain, 5);
    EXPECT_EQ(config.ui8DSCP, 34);
    cb.PTP_config_result = false;
    // The table still holds domain 5 from above. A 0 here therefore shows that nothing was copied
    // once the driver reported failure.
    device::CPTPConfig untouched;
    EXPECT_FALSE(dev->device_specific_get_PTP_configuration(untouched));
    EXPECT_EQ(untouched.ui8Domain, 0);
}

// At 48000 and 384000 the mode does not count: L24 is accepted and DSD refused even in a DSD mode.
// At 352800 the mode decides: 0 takes L24, while 2, 3 and 4 take DSD64, DSD128 and DSD256 and
// refuse PCM or another DSD rate. An empty codec name is refused too.
TEST(ALSACodecs, AcceptedByRateAndAudioMode) {
    using VelmoraRAVENNACommon::eAudioMode;
    struct Case {
        unsigned rate;
        unsigned mode;
        const char* codec;
        bool accepted;
    } cases[] = {
        {48000, 0, "L24", true},      {48000, 0, "L16", true},        {48000, 0, "DSD64", false},
        {48000, 3, "L24", true},      {48000, 4, "DSD256", false},    {384000, 4, "DSD256", false},
        {384000, 2, "L24", true},     {352800, 0, "L24", true},       {352800, 0, "DSD64", false},
        {352800, 2, "DSD64", true},   {352800, 2, "DSD64_32", true},  {352800, 2, "L24", false},
        {352800, 3, "DSD128", true},  {352800, 3, "DSD128_32", true}, {352800, 3, "DSD64", false},
        {352800, 4, "DSD256", true},  {352800, 4, "DSD128", false},   {352800, 4, "L16", false},
        {44100, 0, "AM824", false},   {44100, 0, "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(device::ALSA_codec_accepted(c.rate, c.mode, c.codec), c.accepted)
            << c.rate << " mode " << c.mode << " " << c.codec;
}

TEST_F(ALSAFixture, SinkRefusesCodecWithState104) {
    struct Case {
        unsigned rate;
        VelmoraRAVENNACommon::eAudioMode mode;
        const char* codec;
        bool accepted;
    } cases[] = {
        {48000, VelmoraRAVENNACommon::eAudioMode_PCM, "L24", true},
        {48000, VelmoraRAVENNACommon::eAudioMode_PCM, "DSD64", false},
        {352800, VelmoraRAVENNACommon::eAudioMode_DSD256, "DSD128", false},
        {352800, VelmoraRAVENNACommon::eAudioMode_DSD256, "DSD256", true},
    };
    started();
    for (const auto& c : cases) {
        // Rate and mode change after the start, so the sink has to be checked against what the
        // driver says now, not against values kept from the start.
        cb.rate = c.rate;
        cb.mode = c.mode;
        // A new sink for each case, so the -104 left by one refusal cannot show up in the next.
        auto sink = std::dynamic_pointer_cast<device::ALSA_session_sink>(dev->create_session_sink(device::standard_device::any_id));
        ASSERT_TRUE(sink);
        EXPECT_EQ(sink->configure_io_from_codec(c.codec), c.accepted) << c.codec;
        // The state is looked at only after a refusal; for an accepted codec the test makes no
        // claim about it.
        if (!c.accepted) {
            EXPECT_EQ(sink->session_state(), -104) << c.codec;
        }
    }
}

// At 352800 the driver's mode picks codec and payload type together, 99 to 101 for DSD. The other
// rows give L24 with 98, including 384000 with a DSD mode. One source serves all rows, so both
// values have to follow the driver at the time of the call.
TEST_F(ALSAFixture, SourceAnnouncesTheDriversDSDCodecAt352800) {
    struct Case {
        unsigned rate;
        VelmoraRAVENNACommon::eAudioMode mode;
        const char* codec;
        unsigned payload;
    } cases[] = {
        {48000, VelmoraRAVENNACommon::eAudioMode_PCM, "L24", 98},
        {384000, VelmoraRAVENNACommon::eAudioMode_DSD128, "L24", 98},
        {352800, VelmoraRAVENNACommon::eAudioMode_PCM, "L24", 98},
        {352800, VelmoraRAVENNACommon::eAudioMode_DSD64, "DSD64_32", 99},
        {352800, VelmoraRAVENNACommon::eAudioMode_DSD128, "DSD128_32", 100},
        {352800, VelmoraRAVENNACommon::eAudioMode_DSD256, "DSD256", 101},
    };
    cb.inputs = cb.outputs = 16;
    started();
    auto source = std::dynamic_pointer_cast<device::ALSA_session_source>(
        dev->create_session_source(false, device::standard_device::any_id));
    ASSERT_TRUE(source);
    for (const auto& c : cases) {
        cb.rate = c.rate;
        cb.mode = c.mode;
        // The source is queried with the device mutex held. The lock ends with each pass, so the
        // one taken after the loop does not meet it.
        boost::lock_guard lock(dev->device_mutex());
        EXPECT_EQ(source->get_codec(), c.codec) << c.rate << " " << c.mode;
        EXPECT_EQ(unsigned(source->get_payload_type()), c.payload) << c.rate << " " << c.mode;
        EXPECT_TRUE(source->validate_codec());
    }
    // A codec the sound card does not play is refused with -106, and the log names it.
    cb.rate = 48000;
    cb.mode = VelmoraRAVENNACommon::eAudioMode_PCM;
    boost::lock_guard lock(dev->device_mutex());
    // Setting the codec succeeds although the card cannot play it at this rate; the refusal comes
    // from validate_codec(), which also leaves the state at -106.
    ASSERT_TRUE(source->set_codec("AM824"));
    test::syslog_capture log;
    EXPECT_FALSE(source->validate_codec());
    EXPECT_EQ(source->session_state(), -106);
    EXPECT_NE(log.text().find("codec AM824 not played at 48000 Hz"), std::string::npos) << log.text();
}

TEST_F(ALSAFixture, SetSamplingRateOnlyActsOnAChange) {
    const std::string dir = temp_dir();
    const std::string path = dir + "/config.json";
    cb.rate = 48000;
    started(path);
    // Whatever the start left at this path is removed, so from here the file's existence tells
    // whether a call has saved.
    std::remove(path.c_str());
    cb.clear();
    EXPECT_TRUE(dev->vdi_set_sampling_rate(48000));
    EXPECT_FALSE(std::ifstream(path).good()) << "an unchanged rate saves nothing";

    cb.rate = 96000;  // the driver moved
    // The driver already stands at 96000 when this call comes. What makes it a change is the 48000
    // the device was started with, so the comparison must not be made with the driver's current
    // rate.
    EXPECT_TRUE(dev->vdi_set_sampling_rate(96000));
    EXPECT_TRUE(std::ifstream(path).good()) << "a new rate is saved";
    const auto s = state();
    EXPECT_EQ(s["value"]["ios"][0]["configuration"]["sampleRate"].GetUint(), 96000u);
    dev.reset();
    std::remove(path.c_str());
    std::remove((path + ".bak").c_str());
    rmdir(dir.c_str());
}

// Until init_data has loaded the saved configuration (the web server already routes to the
// device meanwhile), a change and the "save" command are refused as "starting" and change
// nothing (a status read too), the file above all; after the load the change is taken and saved with
// everything the file held.
TEST_F(ALSAFixture, NothingIsChangedOrSavedBeforeTheSavedConfigurationIsLoaded) {
    const std::string dir = temp_dir();
    const std::string path = dir + "/config.json";
    // The 99 is there to survive: it must still be in the file after the later change, which a
    // save made from defaults would lose.
    const std::string saved = R"({"sessions":{"sinks_safety_playout_delay_at_1FS":99,"sinks_SSM":false}})";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // device is made.
    std::ofstream(path) << saved;
    make(path);
    auto file = [&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    rapidjson::PoolDocument change(-1);
    change.Parse(R"({"path":"$.sessions.sinks_SSM","value":true})");
    rapidjson::PoolDocument save(-1);
    save.Parse(R"({"channel":"/service/ravenna/commands","data":{"command":"save"}})");
    // Two ways a client can reach the configuration from outside. Both must throw the same text
    // and leave the setting and the file as they were.
    const struct {
        const char* what;
        std::function<void()> call;
    } refused[] = {{"a change", [&] { dev->configure(change); }},
                   {"the save command", [&] { dev->handle_message(std::make_shared<test::recording_client>(), save); }}};
    for (const auto& r : refused) {
        try {
            r.call();
            // Reached only when the call returns normally. It records the failure without ending
            // the test, so the checks below still show what the call changed.
            ADD_FAILURE() << r.what << ": taken before the load";
        } catch (const device::unavailable& e) {
            EXPECT_STREQ(e.what(), "starting: the saved configuration is not loaded yet") << r.what;
        }
        EXPECT_FALSE(dev->sinks_SSM()) << r.what;
        EXPECT_EQ(file(), saved) << r.what;
    }
    EXPECT_TRUE(dev->save_configuration(path));  // an internal save writes nothing either
    EXPECT_EQ(file(), saved);
    // A status read is refused alike: the defaults are not the device.
    EXPECT_THROW(dev->check_state_loaded(), device::unavailable);

    // The same change object that was refused above is taken after this call, so the load is the
    // only difference between the two outcomes.
    dev->init_data();
    EXPECT_NO_THROW(dev->check_state_loaded());
    EXPECT_EQ(dev->sinks_safety_playout_delay_at_1FS(), 99);
    dev->configure(change);
    EXPECT_TRUE(dev->sinks_SSM());
    EXPECT_NE(file().find(R"("sinks_safety_playout_delay_at_1FS":99)"), std::string::npos) << file();
    EXPECT_NE(file().find(R"("sinks_SSM":true)"), std::string::npos) << file();
    dev.reset();
    std::filesystem::remove_all(dir);
}

// The change stays applied and the asker learns that, with the reason, not that it failed.
TEST_F(ALSAFixture, ConfigureWhoseSaveFailsIsAppliedButNotSaved) {
    // Nobody can create a directory under /proc, not even root, so the save fails in the same way
    // whoever runs the test.
    started("/proc/alsa_test_nowhere/config.json");
    rapidjson::PoolDocument message(-1);
    message.Parse(R"({"path":"$.sessions.sinks_SSM","value":true})");
    try {
        dev->configure(message);
        ADD_FAILURE() << "a failed save raised nothing";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Applied but not saved: No such file or directory");
    }
    EXPECT_TRUE(dev->sinks_SSM());
    // The reason is kept without the "Applied but not saved" prefix, so it can still be asked for
    // after the exception is gone.
    EXPECT_EQ(dev->unsaved_reason(), "No such file or directory");
}

// A path that names nothing is refused, and nothing is saved for it.
TEST_F(ALSAFixture, ConfigureOfAPathThatNamesNothingIsRefusedAndSavesNothing) {
    const std::string dir = temp_dir();
    started(dir + "/config.json");
    rapidjson::PoolDocument message(-1);
    message.Parse(R"({"path":"$.ios[0].configured","value":true})");
    // The type differs from the device::unavailable thrown before the load, so a caller can tell a
    // wrong request from one that came too early.
    EXPECT_THROW(dev->configure(message), device::refused);
    std::ifstream saved(dir + "/config.json");
    // The folder was empty before the start, so this also fails if starting without a saved file
    // writes one.
    EXPECT_FALSE(saved.good());
    std::remove((dir + "/config.json").c_str());
    ::rmdir(dir.c_str());
}

TEST(ALSAExecutable, LinkFolderOfALongestPathIsTerminated) {
    // A link target of 4095 characters, the longest Linux keeps: read whole and terminated.
    std::string target = "/";
    while (target.size() + 8 <= 4095 - 4) target += "abcdefg/";
    // The loop stops at 1 + 511 * 8 = 4089 characters, two "x" bring the path to 4091, and "/exe"
    // makes it 4095.
    target += std::string(4095 - 4 - target.size(), 'x');
    target += "/exe";
    ASSERT_EQ(target.size(), 4095u);
    const std::string link = "/tmp/alsa_test_link_" + std::to_string(getpid());
    // symlink does not ask whether its target exists. The link may dangle, as only its text is
    // read.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string folder = ALSA_device::link_folder(link);
    unlink(link.c_str());
    // The last four characters, "/exe", are cut off, so the folder comes back without a slash at
    // its end. A link that cannot be read gives an empty string.
    EXPECT_EQ(folder, target.substr(0, target.size() - 4));
    EXPECT_EQ(ALSA_device::link_folder("/tmp/alsa_test_no_such_link"), "");
}

TEST_F(ALSAFixture, FirmwareVersionFromTheSecondLineOfVERSION) {
    // The device looks for VERSION one folder above that of the running executable, which here is
    // the test program itself.
    const std::string version = ALSA_device::link_folder("/proc/self/exe") + "/../VERSION";
    struct Case {
        const char* content;  // null: no file
        const char* expected; // null: no member
    } cases[] = {{"build 7\n1.4.2\n", "1.4.2"}, {"build 7\n", nullptr}, {"build 7\n\n3\n", nullptr}, {nullptr, nullptr}};
    // The second line alone counts: "build 7", an empty line and "3" give no member, so the search
    // does not move on to the third line.
    for (const auto& c : cases) {
        // The case without a file depends on this; otherwise it would read what the case before it
        // wrote.
        std::remove(version.c_str());
        if (c.content) std::ofstream(version) << c.content;
        started();
        const auto s = state();
        if (c.expected) {
            // Fatal, because rapidjson asserts when a missing member is accessed by name.
            ASSERT_TRUE(s["value"].HasMember("_firmware_version")) << c.content;
            EXPECT_STREQ(s["value"]["_firmware_version"].GetString(), c.expected);
        } else {
            EXPECT_FALSE(s["value"].HasMember("_firmware_version")) << (c.content ? c.content : "no file");
        }
        dev.reset();
    }
    std::remove(version.c_str());
}

}  // namespace
