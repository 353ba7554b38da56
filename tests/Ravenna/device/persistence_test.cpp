// The configuration file and the SDP store with real files: what a save writes, the
// no-change rule, the backup copy, the load order through the configuration routing,
// files that cannot be used, saves racing from two threads and a saving process killed
// at random moments. The device layer's own sinks, sources and network are used.

#include <fcntl.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/device_network_base.h"
#include "Ravenna/device/persist_device.h"
#include "Ravenna/device/support/recording_bridge.h"
#include "common/ends_in_time.h"
#include "common/eventually.h"
#include "common/log_capture.h"
#include "device/support/closed_port.h"
#include "device/value_checks.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

namespace {

namespace fs = std::filesystem;
using tools::resolver::manager;
using tools::resolver::singleton_item;
using lock_guard = boost::lock_guard<::device::device_mutex_type>;
using strings = std::vector<std::string>;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

device::Document json(const std::string& text) {
    device::Document d(-1);
    d.Parse(text);
    return d;
}

std::string member_text(const std::string& document, const char* path) {
    device::Document d = json(document);
    const device::Value* v = rapidjson::getSubValue2("$", d, path);
    return v ? rapidjson::ConstValueRef(*v).ToString() : std::string("<missing>");
}

struct stamp {
    ino_t inode;
    struct timespec mtime;
    bool operator==(const stamp& o) const {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

stamp stamp_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return {st.st_ino, st.st_mtim};
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The unprivileged reader ("nobody").
constexpr uid_t nobody_uid = 65534;

// Whether the user can open the file for reading (this thread's file-system uid, for a
// moment).
bool readable_by(uid_t uid, const std::string& p) {
    const int previous = ::setfsuid(uid);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ::setfsuid(previous);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A fresh folder of mode 0755 in the temporary directory (TMPDIR or /tmp), outside the
// build tree, removed with everything in it at the end.
struct everyone_directory {
    everyone_directory() {
        std::string name = (fs::temp_directory_path() / "tovren-persist-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp in " + name);
        path = name;
        fs::permissions(path, fs::perms(0755));
    }
    ~everyone_directory() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    everyone_directory(const everyone_directory&) = delete;
    everyone_directory& operator=(const everyone_directory&) = delete;
    fs::path path;
};

const char* const stage_sdp =
    "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=stage\r\nc=IN IP4 239.1.2.3/15\r\nt=0 0\r\n"
    "m=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/2\r\n";

struct Persist : testing::Test {
    void SetUp() override {
        dir = test::test_directory();
        path = (dir / "config.json").string();
        runner = std::thread([this] { loop->run(); });
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop), 0);
        server = std::make_shared<httprtsp::server>("127.0.0.1", "0", std::make_shared<httprtsp::request_handler>(),
                                                    loop, 0);
        manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(server), 0);
        manager::set_item<CIGMP>(new singleton_item<CIGMP>(std::make_shared<CIGMP>("127.0.0.1", "0")), 0);
        dev = make_device();
    }
    std::shared_ptr<test::persist_device> make_device() {
        auto d = std::make_shared<test::persist_device>(std::make_shared<test::recording_handler>(),
                                                        std::make_shared<device::device_network_base>(), loop, path,
                                                        "", (dir / "sdp").string());
        d->set_nmos(false);
        d->PTP_config = {3, 46};
        d->init_data();
        d->recorder()->take();
        d->take_events();
        devices.push_back(d);
        return d;
    }
    void TearDown() override {
        for (auto& d : devices) {
            d->destroy_stop();
            d->destroy_data();
        }
        devices.clear();
        dev.reset();
        work.reset();
        loop->stop();
        if (runner.joinable()) runner.join();
        server->stop();
        manager::remove_item<CIGMP>();
        manager::remove_item<httprtsp::server>();
        manager::remove_item<boost::asio::io_service>();
    }
    bool save(test::persist_device& d) { return d.save_configuration(path); }
    bool load(test::persist_device& d, bool skip_rate = true, bool keep = false) {
        return d.load_configuration(path, skip_rate, keep);
    }
    // A device with network and sink options, two sources (7 with a chosen address, 9
    // with the automatic one) and a sink reading the SDP store. Names of the device and
    // of sources are left alone: they need a DNS-SD service, which these tests lack.
    void populate(test::persist_device& d) {
        d.configure_text(R"({"path":"$.network.qos.dscp","value":40})");
        d.configure_text(R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":64})");
        d.configure_text(R"({"path":"$.sessions.sinks_safety_playout_delay_auto","value":true})");
        d.configure_text(R"({"path":"$.sessions.sinks_SSM","value":true})");
        ASSERT_TRUE(d.new_source(7));
        ASSERT_TRUE(d.new_source(9));
        d.configure_text(
            R"({"path":"$.sessions.sources[?(@.id==7)][0]","value":{"streams":[{"address":"239.9.9.7"}]}})");
        ASSERT_TRUE(d.device_specific_write_SDP_to_storage("stage.sdp", stage_sdp));
        d.configure_text(
            R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"fixed_id":5,"name":"rx5","io":"io0",)"
            R"("source":"file://stage.sdp","delay":128,"map":[0,1]}})");
        d.take_events();
    }

    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>();
    std::unique_ptr<boost::asio::io_service::work> work = std::make_unique<boost::asio::io_service::work>(*loop);
    std::thread runner;
    std::shared_ptr<httprtsp::server> server;
    std::vector<std::shared_ptr<test::persist_device>> devices;
    std::shared_ptr<test::persist_device> dev;
    fs::path dir;
    std::string path;
};

// --- what a save writes ------------------------------------------------------------------

TEST_F(Persist, SaveWritesTheDocumentInItsOrderCompactly) {
    populate(*dev);
    dev->extra = "concrete";
    ASSERT_TRUE(save(*dev));
    const std::string text = read_file(path);
    device::Document d = json(text);
    ASSERT_TRUE(d.IsObject()) << text;
    EXPECT_EQ(rapidjson::ConstValueRef(d).ToString(), text);  // compact: no whitespace
    strings order;
    for (auto& m : d.GetObject()) order.push_back(m.name.GetString());
    EXPECT_EQ(order, (strings{"ios", "network", "sessions", "extra"}));  // no name set: no identity
    EXPECT_EQ(member_text(text, "$.ios[0].configuration.sampleRate"), "48000");
    EXPECT_EQ(member_text(text, "$.network.qos.dscp"), "40");
    EXPECT_EQ(member_text(text, "$.sessions.sinks_safety_playout_delay_at_1FS"), "64");
    EXPECT_EQ(member_text(text, "$.sessions.sinks_SSM"), "true");
    EXPECT_EQ(text.find("sinks_safety_playout_delay_auto"), std::string::npos);
    EXPECT_EQ(text.find("\"state\""), std::string::npos);

    const device::Value& sources = d["sessions"]["sources"];
    ASSERT_EQ(sources.Size(), 2u);
    EXPECT_EQ(sources[0]["id"].GetUint(), 7u);
    EXPECT_EQ(member_text(text, "$.sessions.sources[0].streams[0].address"), R"("239.9.9.7")");
    EXPECT_EQ(member_text(text, "$.sessions.sources[0].streams[0].address_user_defined"), "true");
    EXPECT_EQ(sources[1]["id"].GetUint(), 9u);
    // The address the device chose is kept, marked as not the user's.
    EXPECT_EQ(member_text(text, "$.sessions.sources[1].streams[0].address"), R"("239.2.0.1")");
    EXPECT_EQ(member_text(text, "$.sessions.sources[1].streams[0].address_user_defined"), "false");
    EXPECT_EQ(member_text(text, "$.sessions.sinks[0].source"), R"("file://stage.sdp")");
    EXPECT_EQ(member_text(text, "$.sessions.sinks[0].delay"), "128");
}

TEST_F(Persist, DeviceWithoutSessionsOrNameSavesOnlyTheTwoSessionOptions) {
    ASSERT_TRUE(save(*dev));
    const std::string text = read_file(path);
    EXPECT_EQ(member_text(text, "$.sessions"), R"({"sinks_safety_playout_delay_at_1FS":0,"sinks_SSM":false})");
    EXPECT_EQ(member_text(text, "$.identity"), "<missing>");
}

// A bridge's request still answered while the stop releases the bridges (the node's server
// runs until its pool is joined) is refused whole, and a save that still comes then (a change
// applied just before the stop, a rate change from the driver) writes the bridges' parts as
// they were: the next start finds the node's settings.
TEST_F(Persist, WhatComesWhileTheBridgesGoIsRefusedOrSavedWithTheirParts) {
    test::recording_bridge::register_as("NMOS");
    auto d = std::make_shared<test::persist_device>(std::make_shared<test::recording_handler>(),
                                                    std::make_shared<device::device_network_base>(), loop, path, "",
                                                    (dir / "sdp").string());
    d->set_nmos(true);
    d->init_data();
    devices.push_back(d);
    auto bridge = test::recording_bridge::last_created();
    ASSERT_NE(bridge, nullptr);
    d->configure_text(R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":64})");
    ASSERT_TRUE(save(*d));
    ASSERT_EQ(member_text(read_file(path), "$._bridges_saved"), R"(["NMOS"])");

    std::string refusal = "<applied>";
    bool saved = false;
    bridge->on_destroy = [&] {
        device::Document message = json(R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":96})");
        try {
            d->bridge_configure(message);
        } catch (const device::unavailable& e) {
            refusal = e.what();
        } catch (const std::exception& e) {
            refusal = std::string("<other refusal> ") + e.what();
        }
        saved = save(*d);
    };
    bridge.reset();
    d->destroy_stop();

    EXPECT_EQ(refusal, device::device_base::stopping_reason);
    EXPECT_TRUE(saved);
    const std::string text = read_file(path);
    EXPECT_EQ(member_text(text, "$._bridges_saved"), R"(["NMOS"])") << text;
    EXPECT_EQ(member_text(text, "$.sessions.sinks_safety_playout_delay_at_1FS"), "64") << text;
    // And a save after the bridges went, from any thread, still writes their parts.
    ASSERT_TRUE(d->save_configuration((dir / "again.json").string()));
    EXPECT_EQ(member_text(read_file(dir / "again.json"), "$._bridges_saved"), R"(["NMOS"])");
}

TEST_F(Persist, HookRefusingTheSaveWritesNothing) {
    dev->save_answer = false;
    EXPECT_FALSE(save(*dev));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(Persist, UnchangedSaveTouchesNoFileAndAChangeKeepsThePreviousAsBackup) {
    ASSERT_TRUE(save(*dev));
    const std::string first = read_file(path);
    const stamp before = stamp_of(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a rewrite would move mtime
    ASSERT_TRUE(save(*dev));
    EXPECT_TRUE(stamp_of(path) == before);
    EXPECT_FALSE(fs::exists(path + ".bak"));

    dev->configure_text(R"({"path":"$.sessions.sinks_SSM","value":true})");
    ASSERT_TRUE(save(*dev));
    EXPECT_EQ(read_file(path + ".bak"), first);
    EXPECT_EQ(member_text(read_file(path), "$.sessions.sinks_SSM"), "true");
    const stamp backup = stamp_of(path + ".bak");
    ASSERT_TRUE(save(*dev));
    EXPECT_TRUE(stamp_of(path + ".bak") == backup);  // not replaced by an identical copy
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// With the process umask at 0 (daemon mode) the files are still not writable by others.
TEST_F(Persist, FilesGetTheirModesWhateverTheUmask) {
    const mode_t previous = ::umask(0);
    EXPECT_TRUE(save(*dev));
    dev->configure_text(R"({"path":"$.sessions.sinks_SSM","value":true})");
    EXPECT_TRUE(save(*dev));
    EXPECT_TRUE(dev->device_specific_write_SDP_to_storage("a.sdp", stage_sdp));
    ::umask(previous);
    EXPECT_EQ(mode_of(path), 0644u);
    EXPECT_EQ(mode_of(path + ".bak"), 0644u);
    EXPECT_EQ(mode_of(dir / "sdp" / "a.sdp"), 0644u);
    EXPECT_EQ(mode_of(dir / "sdp"), 0755u);
}

// Paired-DAC mode keeps no file: saving succeeds silently and writes nowhere.
TEST_F(Persist, EmptyPathKeepsNoFile) {
    auto d = std::make_shared<test::persist_device>(std::make_shared<test::recording_handler>(),
                                                    std::make_shared<device::device_network_base>(), loop, "");
    d->set_nmos(false);
    d->init_data();
    devices.push_back(d);
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    test::syslog_capture log;
    const bool saved = d->save_configuration("");
    const bool loaded = d->load_configuration("", true, false);
    fs::current_path(cwd);
    EXPECT_TRUE(saved);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(fs::is_empty(dir));
}

// --- loading -------------------------------------------------------------------------------

TEST_F(Persist, RoundTripKeepsSourceAndSinkIds) {
    populate(*dev);
    ASSERT_TRUE(save(*dev));
    const std::string saved = read_file(path);
    // A stored source name is registered over DNS-SD, which these tests lack: the names
    // (the defaults, which a new source has anyway) are taken out of the file.
    device::Document unnamed = json(saved);
    for (auto& s : unnamed["sessions"]["sources"].GetArray()) s.EraseMember("name");
    write_file(path, rapidjson::ConstValueRef(unnamed).ToString());
    const std::string loaded_text = read_file(path);

    auto other = make_device();
    ASSERT_TRUE(load(*other));
    {
        lock_guard lock(other->device_mutex());
        std::vector<std::uint32_t> source_ids;
        for (auto& s : other->sources()) source_ids.push_back(s.first);
        EXPECT_EQ(source_ids, (std::vector<std::uint32_t>{7, 9}));
        EXPECT_EQ(other->sources().at(7)->get_address(0), "239.9.9.7");
        ASSERT_EQ(other->sinks().size(), 1u);
        EXPECT_EQ(other->sinks().begin()->first, 5u);
        EXPECT_EQ(other->sinks().begin()->second->get_source(), "file://stage.sdp");
        EXPECT_EQ(other->sinks().begin()->second->delay(), 128u);
        EXPECT_EQ(other->sinks_safety_playout_delay_at_1FS(), 64);
        EXPECT_TRUE(other->sinks_SSM());
        EXPECT_EQ(other->network()->stream_qos(), 40u);
    }
    // The load wrote nothing (the file was good), and the restored device saves the same
    // text.
    EXPECT_EQ(read_file(path), loaded_text);
    const std::string again_path = (dir / "again.json").string();
    ASSERT_TRUE(other->save_configuration(again_path));
    EXPECT_EQ(read_file(again_path), saved);
}

TEST_F(Persist, LoadAppliesTheFileInItsOrderWithOneWholeStatePublication) {
    auto bridge = std::make_shared<test::recording_bridge>(*dev, "order");
    dev->add_bridge(bridge);
    dev->new_source(3);  // deleted by the load
    dev->take_events();
    write_file(path, R"({"identity":{"name":"Loaded"},"ios":[{"configuration":{"sampleRate":96000}}],)"
                     R"("network":{"qos":{"dscp":34}},"sessions":{"sinks_safety_playout_delay_auto":true,)"
                     R"("sinks_safety_playout_delay_at_1FS":32,"sinks_SSM":true,)"
                     R"("sources":[{"id":11,"io":"io0","streams":[{"map":[0]},{"map":[1]}]}],)"
                     R"("sinks":[{"id":11,"name":"b","io":"io0","source":"manual://","manual_SDP":"v=0\r\ns=b\r\n",)"
                     R"("streams":[{"map":[0,1]}]}]}})");
    const stamp before = stamp_of(path);
    bridge->clear();
    dev->recorder()->take();
    ASSERT_TRUE(load(*dev, false, false));
    EXPECT_EQ(dev->take_events(),
              (strings{"configure $.identity.name", "rate 96000", "configure $.network", "hook object",
                       "configure $.sessions.sinks_safety_playout_delay_auto",
                       "configure $.sessions.sinks_safety_playout_delay_at_1FS", "configure $.sessions.sinks_SSM",
                       "create source 11", "create sink"}));
    const strings set_states = bridge->set_states();
    ASSERT_FALSE(set_states.empty());
    EXPECT_EQ(set_states.back().substr(0, 2), "$ ");
    // The removal of source 3 went out before the suspension; then one whole state.
    strings paths;
    for (auto& p : dev->recorder()->take()) paths.push_back(member_text(p.text, "$.path"));
    EXPECT_EQ(paths, (strings{R"("$.sessions.sources[?(@.id==3)][0]")", R"("$")"}));
    EXPECT_EQ(dev->get_sampling_rate(), 96000u);
    EXPECT_FALSE(dev->loading());
    EXPECT_EQ(dev->publish_suspend_count(), 0);
    EXPECT_TRUE(stamp_of(path) == before);  // the configure calls of the load saved nothing
    lock_guard lock(dev->device_mutex());
    ASSERT_EQ(dev->sources().count(11), 1u);
    ASSERT_EQ(dev->sinks().size(), 1u);
    EXPECT_NE(dev->sinks().begin()->first, 11u);  // 11 is the source's; the sink got a new id
}

// Receivers hold a source's SDP: the group the device chose stays the source's across a
// restart, also when a source before it went. A stored choice that no longer fits (the
// interface's network changed, another source has it) is made again.
TEST_F(Persist, ChosenMulticastAddressesSurviveARestart) {
    ASSERT_TRUE(dev->new_source(17));
    ASSERT_TRUE(dev->new_source(18));
    {
        lock_guard lock(dev->device_mutex());
        ASSERT_EQ(dev->sources().at(17)->get_address(0), "239.1.0.1");
        ASSERT_EQ(dev->sources().at(18)->get_address(0), "239.2.0.1");
    }
    dev->configure_text(R"({"path":"$.sessions.sources[?(@.id==17)][0]","value":null})");
    ASSERT_TRUE(save(*dev));
    device::Document unnamed = json(read_file(path));  // names need DNS-SD (see above)
    for (auto& s : unnamed["sessions"]["sources"].GetArray()) s.EraseMember("name");
    write_file(path, rapidjson::ConstValueRef(unnamed).ToString());
    auto other = make_device();
    ASSERT_TRUE(load(*other));
    {
        lock_guard lock(other->device_mutex());
        ASSERT_EQ(other->sources().size(), 1u);
        EXPECT_EQ(other->sources().at(18)->get_address(0), "239.2.0.1");
        EXPECT_FALSE(other->sources().at(18)->get_address_user_defined(0));
    }

    write_file(path, R"({"sessions":{"sources":[)"
                     R"({"id":4,"io":"io0","streams":[{"address":"239.5.7.7","address_user_defined":false}]},)"
                     R"({"id":5,"io":"io0","streams":[{"address":"239.3.0.1","address_user_defined":false}]},)"
                     R"({"id":6,"io":"io0","streams":[{"address":"239.3.0.1","address_user_defined":false}]}]}})");
    auto third = make_device();
    ASSERT_TRUE(load(*third));
    lock_guard lock(third->device_mutex());
    ASSERT_EQ(third->sources().size(), 3u);
    EXPECT_EQ(third->sources().at(4)->get_address(0), "239.1.0.1");  // of another network
    EXPECT_EQ(third->sources().at(5)->get_address(0), "239.3.0.1");
    EXPECT_EQ(third->sources().at(6)->get_address(0), "239.2.0.1");  // 5 has it
}

// A stored "http://" sink whose server is down at start-up keeps its id and shows why
// (-93), also after the device's start of every session, instead of "validated".
TEST_F(Persist, AStoredUrlSinkWhoseServerIsDownShowsWhyAfterTheStart) {
    write_file(path, R"({"sessions":{"sinks":[{"id":6,"name":"late","io":"io0","source":"http://127.0.0.1:)" +
                         test::closed_port() + R"(/a.sdp","streams":[{"map":[0,1]}]}]}})");
    ASSERT_TRUE(load(*dev));
    auto state = [&] {
        lock_guard lock(dev->device_mutex());
        auto it = dev->sinks().find(6);
        return it == dev->sinks().end() ? 0 : it->second->session_state();
    };
    ASSERT_TRUE(test::eventually([&] { return state() == -93; })) << "the failed GET; state " << state();
    dev->start_sources_and_sinks();
    EXPECT_EQ(state(), -93);
}

// What was acknowledged is kept: an io name set over the API is saved with its io and
// comes back at the next start; a file from before (no names) loads as it did.
TEST_F(Persist, IoNamesSetOverTheApiAreSavedAndComeBack) {
    dev->configure_text(R"({"path":"$.ios[0].ins[1]","value":{"name":"persist-me"}})");
    dev->configure_text(R"({"path":"$.ios[0].outs[0]","value":{"name":"zz-io"}})");
    ASSERT_TRUE(save(*dev));
    const std::string saved = read_file(path);
    EXPECT_EQ(member_text(saved, "$.ios[0].ins"), R"([null,{"name":"persist-me"}])") << saved;
    EXPECT_EQ(member_text(saved, "$.ios[0].outs"), R"([{"name":"zz-io"}])") << saved;

    auto other = make_device();
    ASSERT_TRUE(load(*other));
    const std::string ios = other->ios_text();
    EXPECT_NE(ios.find(R"({"name":"persist-me")"), std::string::npos) << ios;
    EXPECT_NE(ios.find(R"({"name":"zz-io")"), std::string::npos) << ios;
    EXPECT_NE(ios.find(R"({"name":"ins 1")"), std::string::npos) << ios;
    other->update_ios(false);  // a rate or channel change rebuilds the document
    EXPECT_NE(other->ios_text().find(R"({"name":"persist-me")"), std::string::npos);
    ASSERT_TRUE(save(*other));
    EXPECT_EQ(read_file(path), saved);

    write_file(path, R"({"ios":[{"configuration":{"sampleRate":48000}}],"sessions":{}})");
    auto older = make_device();
    ASSERT_TRUE(load(*older));
    EXPECT_EQ(older->ios_text().find("persist-me"), std::string::npos);
    EXPECT_NE(older->ios_text().find(R"({"name":"ins 2")"), std::string::npos);
}

// A destination an older version took and the device now refuses: that source stays, not
// started (-105, no destination) with the reason in the log; nothing else is lost.
TEST_F(Persist, ASavedDestinationTheDeviceRefusesLeavesItsSourceStopped) {
    write_file(path, R"({"sessions":{"sinks_SSM":true,"sources":[)"
                     R"({"id":4,"io":"io0","streams":[{"address":"239.069.1.1","address_user_defined":true}]},)"
                     R"({"id":5,"io":"io0","streams":[{"address":"127.0.0.1:5004","address_user_defined":true}]},)"
                     R"({"id":6,"io":"io0","streams":[{"address":"239.6.0.1","address_user_defined":true}]}]}})");
    test::syslog_capture log;
    ASSERT_TRUE(load(*dev));
    for (const char* reason : {"source 4: saved address refused (239.069.1.1 is not an IPv4 address",
                               "source 5: saved address refused (127.0.0.1 is a loopback address"})
        EXPECT_NE(log.text().find(reason), std::string::npos) << reason << "\n" << log.text();
    lock_guard lock(dev->device_mutex());
    ASSERT_EQ(dev->sources().size(), 3u);
    for (std::uint32_t id : {4u, 5u}) {
        EXPECT_EQ(dev->sources().at(id)->get_address(0), "") << id;
        EXPECT_EQ(dev->sources().at(id)->session_state(), -105) << id;
    }
    EXPECT_EQ(dev->sources().at(6)->get_address(0), "239.6.0.1");
    EXPECT_NE(dev->sources().at(6)->session_state(), -105);
    EXPECT_TRUE(dev->sinks_SSM());
}

TEST_F(Persist, SkipRateLeavesTheRateAndKeepSessionsLeavesTheSessions) {
    dev->new_source(3);
    write_file(path, R"({"ios":[{"configuration":{"sampleRate":96000}}],"sessions":{"sources":[]}})");
    ASSERT_TRUE(load(*dev, true, true));
    EXPECT_EQ(dev->get_sampling_rate(), 48000u);
    lock_guard lock(dev->device_mutex());
    EXPECT_EQ(dev->sources().count(3), 1u);
}

TEST_F(Persist, StoredSessionsThatCannotBeMadeAreSkipped) {
    write_file(path, R"({"sessions":{"sources":[{"io":"io0","streams":[{}]},)"
                     R"({"id":0,"io":"io0","streams":[{}]},{"id":12,"io":"io0"},)"
                     R"({"id":13,"io":"io0","streams":[{}]}]}})");
    test::syslog_capture log;
    ASSERT_TRUE(load(*dev));
    const std::string text = log.text();
    std::size_t count = 0;
    for (std::size_t at = text.find("Unable to create a session source"); at != std::string::npos;
         at = text.find("Unable to create a session source", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
    lock_guard lock(dev->device_mutex());
    std::vector<std::uint32_t> ids;
    for (auto& s : dev->sources()) ids.push_back(s.first);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{13}));
}

// A throw inside the load leaves no flag raised: later saves and publications work.
TEST_F(Persist, ThrowingHookLeavesNoFlagRaised) {
    write_file(path, R"({"sessions":{"sinks_SSM":true}})");
    dev->throw_in_hook = true;
    EXPECT_TRUE(load(*dev));
    EXPECT_FALSE(dev->loading());
    EXPECT_EQ(dev->publish_suspend_count(), 0);
    EXPECT_TRUE(dev->sinks_SSM());
    dev->configure_text(R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":8})");
    ASSERT_TRUE(save(*dev));
    EXPECT_EQ(member_text(read_file(path), "$.sessions.sinks_safety_playout_delay_at_1FS"), "8");
}

// --- broken and unreadable files -----------------------------------------------------------

struct broken_case {
    const char* what;
    const char* main;    // nullptr: no main file
    const char* logged;  // why the main file was not used
};

void PrintTo(const broken_case& c, std::ostream* out) { *out << c.what; }

class Backup : public Persist, public testing::WithParamInterface<broken_case> {};

// The backup is applied and written back as the main file; the file that failed never
// becomes the backup, also when the first change after the start-up is saved.
TEST_P(Backup, BrokenMainFallsBackAndIsWrittenAgainFromTheBackup) {
    const broken_case c = GetParam();
    const std::string backup = R"({"sessions":{"sinks_safety_playout_delay_at_1FS":16,"sinks_SSM":true}})";
    write_file(path + ".bak", backup);
    if (c.main) write_file(path, c.main);
    test::syslog_capture log;
    ASSERT_TRUE(load(*dev)) << c.what;
    EXPECT_EQ(dev->sinks_safety_playout_delay_at_1FS(), 16) << c.what;
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.what << ": " << log.text();
    EXPECT_NE(log.text().find("read configuration from backup file"), std::string::npos) << c.what;
    // A new main file holds the state as applied; the backup is left as it was, and a file
    // that held anything is kept aside byte for byte, logged by its new name.
    EXPECT_EQ(member_text(read_file(path), "$.sessions"), R"({"sinks_safety_playout_delay_at_1FS":16,"sinks_SSM":true})");
    EXPECT_EQ(read_file(path + ".bak"), backup) << c.what;
    const fs::path aside = path + ".unreadable-1";
    if (c.main && *c.main) {
        EXPECT_EQ(read_file(aside), c.main) << c.what;
        EXPECT_NE(log.text().find("kept as " + aside.string()), std::string::npos) << c.what << ": " << log.text();
    } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(aside))) << c.what;
    }

    dev->configure_text(R"({"path":"$.sessions.sinks_SSM","value":false})");
    ASSERT_TRUE(save(*dev));
    EXPECT_EQ(member_text(read_file(path + ".bak"), "$.sessions.sinks_safety_playout_delay_at_1FS"), "16") << c.what;
    EXPECT_EQ(member_text(read_file(path), "$.sessions"), R"({"sinks_safety_playout_delay_at_1FS":16,"sinks_SSM":false})");
}

constexpr const char* unparsable = "Unable to parse Json document";
constexpr const char* wrong_shape = "Not a configuration document";

INSTANTIATE_TEST_SUITE_P(
    Cases, Backup,
    testing::Values(broken_case{"missing", nullptr, "Unable to read configuration from storage"},
                    broken_case{"empty", "", "Unable to read configuration from storage"},
                    broken_case{"whitespace only", " \n\t ", unparsable},
                    broken_case{"cut short", R"({"sessions":{"sinks_SS)", unparsable},
                    broken_case{"two values", "{} {}", unparsable}, broken_case{"array", "[1,2,3]", wrong_shape},
                    broken_case{"empty object", "{}", wrong_shape},
                    broken_case{"no sessions", R"({"network":{"qos":{"dscp":34}}})", wrong_shape},
                    broken_case{"sessions not an object", R"({"sessions":[1]})", wrong_shape},
                    broken_case{"sources not a list", R"({"sessions":{"sources":{"io":"io0"}}})", wrong_shape},
                    broken_case{"network not an object", R"({"network":7,"sessions":{}})", wrong_shape},
                    broken_case{"number out of range", R"({"sessions":{"sinks_safety_playout_delay_at_1FS":1e999}})",
                                unparsable},
                    broken_case{"stray brace", R"({"sessions":{}}})", unparsable}));

// A first start finds neither file: the defaults stay and nothing is logged as an error; a
// missing file beside a broken backup still is.
TEST_F(Persist, NoFileAtAllIsAFirstStartWithoutError) {
    struct file_case {
        const char* what;
        const char* backup;  // nullptr: none
        bool error;
    };
    for (const file_case& c : {file_case{"neither file", nullptr, false}, file_case{"broken backup", "{}", true}}) {
        fs::remove(path);
        fs::remove(path + ".bak");
        if (c.backup) write_file(path + ".bak", c.backup);
        test::syslog_capture log;
        EXPECT_FALSE(load(*dev)) << c.what;
        bool error = false;
        for (const auto& r : log.take()) error = error || r.priority <= 3;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_FALSE(fs::exists(path)) << c.what;
    }
}

// Without a usable backup the device keeps its defaults; the file that was read and holds
// no configuration is kept aside, each under a name of its own, logged.
TEST_F(Persist, MainWithoutConfigurationAndNoBackupIsReportedCorrupt) {
    int n = 0;
    for (const char* text : {"   \n", "{}", "[1,2,3]"}) {
        write_file(path, text);
        test::syslog_capture log;
        EXPECT_FALSE(load(*dev)) << text;
        EXPECT_NE(log.text().find(path + " -> corrupted"), std::string::npos) << text << ": " << log.text();
        EXPECT_NE(log.text().find("Unable to retrieve configuration"), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(path)) << text;
        EXPECT_EQ(read_file(path + ".unreadable-" + std::to_string(++n)), text);
    }
}

// A file corrupted while the device runs never becomes the backup: the next save keeps it
// aside and leaves the backup, so that corrupting the file again and again never costs the
// last configuration that read.
TEST_F(Persist, AFileCorruptedWhileRunningNeverBecomesTheBackup) {
    dev->configure_text(R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":11})");
    ASSERT_TRUE(save(*dev));
    dev->configure_text(R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":22})");
    ASSERT_TRUE(save(*dev));
    const std::string good_backup = read_file(path + ".bak");
    ASSERT_EQ(member_text(good_backup, "$.sessions.sinks_safety_playout_delay_at_1FS"), "11");
    int value = 22;
    for (const char* corruption : {R"({"sessions":{"sinks_SSM":1e999}})", "{\"sessions\":{}}}", "not json"}) {
        SCOPED_TRACE(corruption);
        write_file(path, corruption);
        test::syslog_capture log;
        value += 11;
        dev->configure_text(R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":)" +
                            std::to_string(value) + "}");
        ASSERT_TRUE(save(*dev));
        EXPECT_EQ(read_file(path + ".bak"), good_backup);
        EXPECT_EQ(member_text(read_file(path), "$.sessions.sinks_safety_playout_delay_at_1FS"), std::to_string(value));
        const int n = value / 11 - 2;
        EXPECT_EQ(read_file(path + ".unreadable-" + std::to_string(n)), corruption);
        EXPECT_NE(log.text().find("kept as " + path + ".unreadable-" + std::to_string(n)), std::string::npos)
            << log.text();
    }
    // A main file that reads takes the backup's place again at the next change.
    const std::string last = read_file(path);
    dev->configure_text(R"({"path":"$.sessions.sinks_SSM","value":true})");
    ASSERT_TRUE(save(*dev));
    EXPECT_EQ(read_file(path + ".bak"), last);
}

// A newest file that exists but cannot be read right now is not thrown away by the load:
// the backup is applied and both copies stay as they are. Having failed to load, it never
// becomes the backup: the next save replaces it.
TEST_F(Persist, UnreadableMainIsKept) {
    write_file(path + ".bak", R"({"sessions":{"sinks_SSM":true}})");
    const std::string newest = R"({"sessions":{"sinks_safety_playout_delay_at_1FS":99}})";

    // A directory in its place: opens, but reading fails.
    fs::create_directory(path);
    ASSERT_TRUE(load(*dev));
    EXPECT_TRUE(dev->sinks_SSM());
    EXPECT_TRUE(fs::is_directory(path));
    fs::remove(path);

    // Mode 000 for an unprivileged reader: this thread reads as "nobody". Its files are in a
    // folder of their own outside the build tree, which may lie where only root can enter.
    const everyone_directory outside;
    const std::string unreadable = (outside.path / "config.json").string();
    write_file(unreadable, newest);
    write_file(unreadable + ".bak", R"({"sessions":{"sinks_SSM":true}})");
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
    ASSERT_EQ(::chmod((unreadable + ".bak").c_str(), 0644), 0);
    ASSERT_TRUE(readable_by(nobody_uid, unreadable + ".bak"))
        << outside.path << " is not reachable by uid " << nobody_uid << ": set TMPDIR to a folder every user can enter";
    ASSERT_FALSE(readable_by(nobody_uid, unreadable));
    auto d = make_device();
    const int previous = ::setfsuid(nobody_uid);
    const bool loaded = d->load_configuration(unreadable, true, false);
    ::setfsuid(previous);
    EXPECT_EQ(::setfsuid(-1), previous);
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(d->sinks_SSM());
    ::chmod(unreadable.c_str(), 0644);
    EXPECT_EQ(read_file(unreadable), newest);

    d->configure_text(R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":5})");
    ASSERT_TRUE(d->save_configuration(unreadable));
    EXPECT_EQ(read_file(unreadable + ".bak"), R"({"sessions":{"sinks_SSM":true}})");
    EXPECT_EQ(member_text(read_file(unreadable), "$.sessions.sinks_safety_playout_delay_at_1FS"), "5");
}

// --- what stands at the configuration's names is not a regular file ----------------------

struct foreign_case {
    const char* what;
    const char* at;  // "config.json" or "config.json.bak"
    // Makes the thing at name; returns what must still be there afterwards (checked by
    // foreign_intact).
    enum kind { link_outside, link_not_json, link_dangling, fifo, folder } make;
    const char* logged;  // names the kind
};

void PrintTo(const foreign_case& c, std::ostream* out) { *out << c.what; }

class Foreign : public Persist, public testing::WithParamInterface<foreign_case> {};

// A link (whatever it names), a FIFO or a folder at the name of the file or of its backup
// is never read, followed, deleted or written through: the load logs it by name and uses
// the other copy, a save fails (the change stays pending) and leaves it where it is, and the
// file a link names outside the folder keeps its content.
TEST_P(Foreign, NeitherFollowedNorDeletedNorWritten) {
    const foreign_case c = GetParam();
    const everyone_directory outside;
    const fs::path target = outside.path / "passwd";
    const std::string target_text = c.make == foreign_case::link_not_json ? "root:x:0:0:root:/root:/bin/bash\n"
                                                                          : R"({"sessions":{"sinks_SSM":true}})";
    write_file(target, target_text);
    const fs::path name = dir / c.at;
    const bool main = std::string(c.at) == "config.json";
    // The other copy holds a configuration of its own.
    const std::string other = R"({"sessions":{"sinks_safety_playout_delay_at_1FS":16}})";
    write_file(main ? fs::path(path + ".bak") : fs::path(path), other);
    switch (c.make) {
        case foreign_case::link_outside:
        case foreign_case::link_not_json: fs::create_symlink(target, name); break;
        case foreign_case::link_dangling: fs::create_symlink(outside.path / "new.json", name); break;
        case foreign_case::fifo: ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); break;
        case foreign_case::folder: fs::create_directory(name); break;
    }
    auto intact = [&] {
        switch (c.make) {
            case foreign_case::link_outside:
            case foreign_case::link_not_json:
                return fs::is_symlink(name) && fs::read_symlink(name) == target && read_file(target) == target_text;
            case foreign_case::link_dangling:
                return fs::is_symlink(name) && !fs::exists(outside.path / "new.json");
            case foreign_case::fifo: return fs::is_fifo(fs::symlink_status(name));
            case foreign_case::folder: return fs::is_directory(fs::symlink_status(name));
        }
        return false;
    };

    test::syslog_capture log;
    // A reader that opens the FIFO would wait for a writer for ever: one comes by now and
    // then (and closes at once), and its coming is the failure.
    std::atomic<bool> done{false}, waited{false};
    std::thread writer([&] {
        if (c.make != foreign_case::fifo) return;
        while (!done) {
            const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                waited = true;
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    struct join_writer {
        std::atomic<bool>& done;
        std::thread& t;
        ~join_writer() {
            done = true;
            t.join();
        }
    } joined{done, writer};
    ASSERT_TRUE(load(*dev)) << c.what;
    // The other copy was applied, not what the link names.
    EXPECT_EQ(dev->sinks_safety_playout_delay_at_1FS(), 16) << c.what;
    EXPECT_FALSE(dev->sinks_SSM()) << c.what;
    EXPECT_TRUE(intact()) << c.what;

    dev->configure_text(R"({"path":"$.sessions.sinks_SSM","value":false})");
    EXPECT_FALSE(save(*dev)) << c.what;
    EXPECT_NE(dev->unsaved_reason(), "") << c.what;
    EXPECT_TRUE(intact()) << c.what;
    EXPECT_NE(log.text().find(name.string() + " is " + c.logged + ", not a regular file"), std::string::npos)
        << c.what << ": " << log.text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp"))) << c.what;
    // The regular copy beside it is left as it was.
    EXPECT_EQ(read_file(main ? fs::path(path + ".bak") : fs::path(path)), other) << c.what;
    EXPECT_FALSE(waited) << c.what << ": the FIFO was opened for reading";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Foreign,
    testing::Values(
        foreign_case{"link to a configuration outside", "config.json", foreign_case::link_outside, "a symbolic link"},
        foreign_case{"link to a file that is no JSON", "config.json", foreign_case::link_not_json, "a symbolic link"},
        foreign_case{"link to nothing yet", "config.json", foreign_case::link_dangling, "a symbolic link"},
        foreign_case{"FIFO", "config.json", foreign_case::fifo, "a FIFO"},
        foreign_case{"folder", "config.json", foreign_case::folder, "a folder"},
        foreign_case{"backup a link", "config.json.bak", foreign_case::link_outside, "a symbolic link"}));

// A FIFO, a hard link or a symbolic link at each name the device reads or writes: a load
// and a save never wait on it (each is bounded) and never write through it (the file a
// link names keeps its text and mode). The temporary names are the device's own and are
// taken back; a link or FIFO at the file's or the backup's name is left as it is (the
// save stays pending), a hard link there is a regular file of the folder.
TEST_F(Persist, NoNameOfTheFolderMakesTheDeviceWaitOrWriteThrough) {
    enum thing { fifo, hard_link, symbolic_link };
    const char* const things[] = {"FIFO", "hard link", "symbolic link"};
    const std::string saved = R"({"sessions":{"sinks_safety_playout_delay_at_1FS":16,"sinks_SSM":false}})";
    for (const char* at : {"config.json", "config.json.tmp", "config.json.bak", "config.json.bak.tmp"}) {
        for (const thing t : {fifo, hard_link, symbolic_link}) {
            SCOPED_TRACE(std::string(things[t]) + " at " + at);
            for (const char* name : {"config.json", "config.json.tmp", "config.json.bak", "config.json.bak.tmp"})
                fs::remove(dir / name);
            const everyone_directory outside;
            const fs::path victim = outside.path / "victim.json";
            write_file(victim, saved);
            fs::permissions(victim, fs::perms(0600));
            const bool main = std::string(at) == "config.json", backup = std::string(at) == "config.json.bak";
            // The other copy holds the same configuration.
            write_file(main ? fs::path(path + ".bak") : fs::path(path), saved);
            const fs::path name = dir / at;
            switch (t) {
                case fifo: ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); break;
                case hard_link: fs::create_hard_link(victim, name); break;
                case symbolic_link: fs::create_symlink(victim, name); break;
            }
            auto d = make_device();
            bool loaded = false, saved_ok = false;
            EXPECT_TRUE(test::ends_in_time([&] {
                loaded = d->load_configuration(path, true, false);
                d->configure_text(R"({"path":"$.sessions.sinks_SSM","value":true})");
                saved_ok = d->save_configuration(path);
            }, {name}));
            EXPECT_TRUE(loaded);
            EXPECT_EQ(d->sinks_safety_playout_delay_at_1FS(), 16);
            EXPECT_EQ(read_file(victim), saved);
            EXPECT_EQ(mode_of(victim), 0600u);
            // Only a link or FIFO at a name that is not the device's own to take back stops it.
            const bool refused = (main || backup) && t != hard_link;
            EXPECT_EQ(saved_ok, !refused);
            if (refused) {
                EXPECT_TRUE(t == fifo ? fs::is_fifo(fs::symlink_status(name)) : fs::is_symlink(name));
            } else {
                EXPECT_EQ(member_text(read_file(path), "$.sessions.sinks_SSM"), "true");
                EXPECT_EQ(member_text(read_file(path + ".bak"), "$.sessions.sinks_SSM"), "false");
            }
            for (const char* temporary : {"config.json.tmp", "config.json.bak.tmp"})
                EXPECT_FALSE(fs::exists(fs::symlink_status(dir / temporary))) << temporary;
        }
    }
}

// The same at the SDP store's names, read by a "file://" sink and written by the store: no
// wait, nothing followed out of the store, and no text of a file logged unless it read as
// an SDP.
TEST_F(Persist, NoNameOfTheSdpStoreMakesTheDeviceWaitFollowOrLog) {
    enum thing { fifo, hard_link, symbolic_link };
    const char* const things[] = {"FIFO", "hard link", "symbolic link"};
    const fs::path store = dir / "sdp";
    fs::create_directories(store);
    const everyone_directory outside;
    const std::string secret = "root:x:0:0:secret-line:/root:/bin/bash\n";
    int sink = 0;
    for (const char* at : {"x.sdp", "x.sdp.tmp"}) {
        for (const thing t : {fifo, hard_link, symbolic_link}) {
            SCOPED_TRACE(std::string(things[t]) + " at " + at);
            fs::remove(store / "x.sdp");
            fs::remove(store / "x.sdp.tmp");
            const fs::path victim = outside.path / "victim";
            fs::remove(victim);
            write_file(victim, secret);
            fs::permissions(victim, fs::perms(0600));
            const fs::path name = store / at;
            switch (t) {
                case fifo: ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); break;
                case hard_link: fs::create_hard_link(victim, name); break;
                case symbolic_link: fs::create_symlink(victim, name); break;
            }
            const bool read_name = std::string(at) == "x.sdp";
            test::syslog_capture log;
            std::string text;
            bool read = false, written = false;
            EXPECT_TRUE(test::ends_in_time([&] {
                if (read_name) {
                    read = dev->device_specific_read_SDP_from_storage("x.sdp", text);
                    // A sink reading it: what it read is no SDP, so none of it is logged.
                    ++sink;
                    dev->configure_text(R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"name":"f)" +
                                        std::to_string(sink) + R"(","io":"io0","source":"file://x.sdp","map":[0,1]}})");
                } else {
                    written = dev->device_specific_write_SDP_to_storage("x.sdp", stage_sdp);
                }
            }, {name}));
            EXPECT_EQ(log.text().find("secret-line"), std::string::npos) << log.text();
            EXPECT_EQ(read_file(victim), secret);
            EXPECT_EQ(mode_of(victim), 0600u);
            if (read_name) {
                EXPECT_EQ(read, t == hard_link);
            } else {
                EXPECT_TRUE(written);
                EXPECT_EQ(read_file(store / "x.sdp"), stage_sdp);
                EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
            }
            std::vector<std::uint32_t> ids;
            {
                lock_guard lock(dev->device_mutex());
                for (auto& s : dev->sinks()) ids.push_back(s.first);
            }
            for (std::uint32_t id : ids)
                dev->configure_text(R"({"path":"$.sessions.sinks[?(@.id==)" + std::to_string(id) + R"()][0]","value":null})");
        }
    }
}

// The log names the real reason a file was not used, not a stale one.
TEST_F(Persist, ReadFailureLogsItsOwnReason) {
    write_file(path, R"({"sessions":{"sinks_SS)");
    test::syslog_capture log;
    EXPECT_FALSE(load(*dev));
    EXPECT_NE(log.text().find(path + " -> corrupted (Missing a closing quotation mark in string."), std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("No such file or directory"), std::string::npos) << log.text();
}

// --- a save that fails ----------------------------------------------------------------------

struct retry_case {
    const char* what;
    bool by_timer;  // else by the next change
};

void PrintTo(const retry_case& c, std::ostream* out) { *out << c.what; }

class Retry : public Persist, public testing::WithParamInterface<retry_case> {};

// A failed save (here a folder in the place of the temporary file) is reported with its
// reason and stays pending, the file untouched, until the fault is gone and the retry
// timer or the next change's save writes the newest state.
TEST_P(Retry, FailedSaveStaysPendingUntilASaveLands) {
    const retry_case c = GetParam();
    dev->set_save_retry_period(c.by_timer ? std::chrono::milliseconds(20) : std::chrono::hours(1));
    dev->init_start();  // starts the retry timer
    ASSERT_TRUE(save(*dev));
    const std::string before = read_file(path);
    fs::create_directory(path + ".tmp");
    // A system log that cannot be reached leaves errno changed: the reason is taken before.
    test::syslog_capture log(ENOENT);
    dev->configure_text(R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":40})");
    EXPECT_FALSE(save(*dev));
    EXPECT_EQ(dev->unsaved_reason(), "Is a directory");
    EXPECT_NE(log.text().find("configuration not saved (Is a directory)"), std::string::npos) << log.text();
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(dev->sinks_safety_playout_delay_at_1FS(), 40);  // applied

    if (c.by_timer) {
        // The fault stays until a retry has met it: the timer keeps going.
        ASSERT_TRUE(test::eventually([&] { return log.text().find("saving the configuration again") != std::string::npos; }))
            << "a retry by the timer";
        EXPECT_EQ(dev->unsaved_reason(), "Is a directory");
        fs::remove(path + ".tmp");
        ASSERT_TRUE(test::eventually([&] { return dev->unsaved_reason().empty(); })) << "the retry that lands";
    } else {
        fs::remove(path + ".tmp");
        dev->configure_text(R"({"path":"$.sessions.sinks_SSM","value":true})");
        ASSERT_TRUE(save(*dev));
        EXPECT_EQ(dev->unsaved_reason(), "");
        EXPECT_EQ(member_text(read_file(path), "$.sessions.sinks_SSM"), "true");
    }
    EXPECT_EQ(member_text(read_file(path), "$.sessions.sinks_safety_playout_delay_at_1FS"), "40") << c.what;
    EXPECT_EQ(read_file(path + ".bak"), before) << c.what;
    EXPECT_NE(log.text().find("configuration saved after an earlier failure"), std::string::npos) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, Retry,
                         testing::Values(retry_case{"by the timer", true}, retry_case{"by the next change", false}));

// --- the SDP store -------------------------------------------------------------------------

TEST_F(Persist, SDPStoreKeepsNamesInsideItsDirectory) {
    write_file(dir / "outside", "secret");
    for (const char* name : {"", ".", "..", "../outside", "a/b", "/etc/passwd"}) {
        std::string text;
        EXPECT_FALSE(dev->device_specific_write_SDP_to_storage(name, "x")) << name;
        EXPECT_FALSE(dev->device_specific_read_SDP_from_storage(name, text)) << name;
    }
    std::string ignored;
    EXPECT_FALSE(dev->device_specific_read_SDP_from_storage(std::string("ok\0../outside", 13), ignored));
    EXPECT_EQ(read_file(dir / "outside"), "secret");

    std::string text = "unchanged";
    EXPECT_FALSE(dev->device_specific_read_SDP_from_storage("missing.sdp", text));
    ASSERT_TRUE(dev->device_specific_write_SDP_to_storage("s.sdp", stage_sdp));
    ASSERT_TRUE(dev->device_specific_read_SDP_from_storage("s.sdp", text));
    EXPECT_EQ(text, stage_sdp);
    ASSERT_TRUE(dev->device_specific_write_SDP_to_storage("empty", ""));
    EXPECT_TRUE(dev->device_specific_read_SDP_from_storage("empty", text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(dev->device_specific_delete_all_SDP());
    EXPECT_FALSE(fs::exists(dir / "sdp"));
    EXPECT_TRUE(fs::exists(dir / "outside"));
}

// --- concurrency and crashes ---------------------------------------------------------------

// Two threads change and save at once while a third reads the file: every read finds a
// whole document, and the last state is the one in the file at the end.
TEST_F(Persist, ConcurrentSavesLeaveTheNewestSnapshot) {
    dev->record = false;
    dev->extra = std::string(20000, 'x');
    std::atomic<int> value{0};
    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, unreadable{0};
    auto saver = [&] {
        for (int i = 0; i < 150; ++i) {
            {
                lock_guard lock(dev->device_mutex());
                const int v = ++value;
                dev->configure_text(R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":)" +
                                    std::to_string(v) + "}");
            }
            if (!save(*dev)) ++failures;
        }
    };
    std::thread reader([&] {
        while (!done) {
            device::Document d(-1);
            std::string text;
            if (dev->device_specific_read_configuration_from_storage(path, text) && json(text).HasParseError())
                ++unreadable;
        }
    });
    std::thread a(saver), b(saver);
    a.join();
    b.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(unreadable, 0);
    EXPECT_EQ(member_text(read_file(path), "$.sessions.sinks_safety_playout_delay_at_1FS"), "300");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// A process saving in a loop is killed with SIGKILL at random moments; after each kill
// the next load finds a complete configuration, the last one written or the one before.
TEST_F(Persist, KilledWhileSavingAlwaysLeavesACompleteConfiguration) {
    std::mt19937 random(12345);
    long last_seen = -1;
    for (int round = 0; round < 40; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(ready[1], 1);
            ::close(ready[0]);
            // Each round starts its values above the last one's; 40 rounds stay within the
            // safety delay's range (up to 65536).
            ::execl(PERSIST_CRASH_CHILD, PERSIST_CRASH_CHILD, path.c_str(), std::to_string(round * 1500).c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        char byte = 0;
        // The child writes one byte after its first save; a bounded wait for it.
        struct timeval tv {10, 0};
        fd_set set;
        FD_ZERO(&set);
        FD_SET(ready[0], &set);
        ASSERT_EQ(::select(ready[0] + 1, &set, nullptr, nullptr, &tv), 1) << "child did not start";
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(ready[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;

        auto d = make_device();
        d->record = false;
        ASSERT_TRUE(load(*d)) << "round " << round;
        const long value = d->sinks_safety_playout_delay_at_1FS();
        EXPECT_GE(value, round * 1500) << "round " << round;
        EXPECT_GT(value, last_seen);
        last_seen = value;
        // The loaded state carries the child's whole document, not a part of it.
        ASSERT_TRUE(fs::exists(path));
        const std::string text = read_file(path);
        EXPECT_EQ(member_text(text, "$.extra").size(), 100002u) << "round " << round;
        d->destroy_stop();
        d->destroy_data();
        devices.pop_back();
    }
}

}  // namespace

// A saved file (and its backup) holding text that is not UTF-8, as an older version could
// save it: the start goes on, each such value is refused and logged, the rest is applied,
// and the file is not thrown away.
// The JSON rules of the saved file: anything but whitespace after its value (a NUL, then
// more) makes it a file that does not read (kept aside, the backup used); a member named
// twice costs that member only (no reader can tell which of the two was saved).
TEST_F(Persist, BytesAfterTheDocumentAndMembersNamedTwice) {
    using namespace std::string_literals;
    const std::string backup = R"({"sessions":{"sinks_safety_playout_delay_at_1FS":16,"sinks_SSM":true}})";
    for (const std::string& after : {"\0"s, "\0{{{"s, " \0 "s, "{}"s, " x"s}) {
        SCOPED_TRACE(::testing::PrintToString(after));
        fs::remove(path + ".unreadable-1");
        write_file(path + ".bak", backup);
        const std::string main = R"({"sessions":{"sinks_safety_playout_delay_at_1FS":99,"sinks_SSM":false}})" + after;
        write_file(path, main);
        test::syslog_capture log;
        auto d = make_device();
        ASSERT_TRUE(load(*d));
        EXPECT_EQ(d->sinks_safety_playout_delay_at_1FS(), 16);
        EXPECT_NE(log.text().find("Unable to parse Json document"), std::string::npos) << log.text();
        EXPECT_EQ(read_file(path + ".unreadable-1"), main) << "kept aside byte for byte";
    }
    // Whitespace after the value is no fault.
    write_file(path, R"({"sessions":{"sinks_safety_playout_delay_at_1FS":99}})" " \r\n\t");
    auto spaced = make_device();
    ASSERT_TRUE(load(*spaced));
    EXPECT_EQ(spaced->sinks_safety_playout_delay_at_1FS(), 99);

    write_file(path, R"({"sessions":{"sinks_SSM":true,"sinks_safety_playout_delay_at_1FS":16,)"
                     R"("sinks_safety_playout_delay_at_1FS":32},"ios":[{"configuration":{"sampleRate":48000}}]})");
    test::syslog_capture log;
    auto d = make_device();
    ASSERT_TRUE(load(*d));
    EXPECT_TRUE(d->sinks_SSM()) << "the rest is loaded";
    EXPECT_EQ(d->sinks_safety_playout_delay_at_1FS(), 0) << "neither of the two";
    EXPECT_NE(log.text().find("$.sessions.sinks_safety_playout_delay_at_1FS is named twice"), std::string::npos)
        << log.text();
    EXPECT_FALSE(fs::exists(path + ".unreadable-2")) << "the file reads";
}

TEST_F(Persist, TextThatIsNotUtf8CostsOnlyItsValue) {
    dev->configure_text(R"({"path":"$.ios[0].ins[1]","value":{"name":"AAAA"}})");
    dev->configure_text(R"({"path":"$.ios[0].outs[0]","value":{"name":"BBBB"}})");
    populate(*dev);
    ASSERT_TRUE(save(*dev));
    // Source names need DNS-SD, which these tests lack (as in the round trip above).
    device::Document unnamed = json(read_file(path));
    for (auto& s : unnamed["sessions"]["sources"].GetArray()) s.EraseMember("name");
    const std::string saved = rapidjson::ConstValueRef(unnamed).ToString();
    ASSERT_NE(saved.find("\"rx5\""), std::string::npos) << saved;

    // A NUL (escaped) is no text the device takes either: it costs its value the same way.
    const std::string nul = "\\u0000";
    const std::vector<std::pair<const char*, std::string>> shapes = {
        {"NUL", nul},
        {"lone low surrogate, escaped", "\\udc00"}, {"lone low surrogate", "\xED\xB0\x80"},
        {"lone high surrogate", "\xED\xA0\x80"},   {"CESU-8 pair", "\xED\xA0\xBD\xED\xB8\x80"},
        {"overlong", "\xC0\xAE"},                  {"overlong three bytes", "\xE0\x80\xAE"},
        {"FF", "\xFF"},                            {"FE", "\xFE"},
        {"cut sequence", "\xE2\x82"},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.first);
        std::string text = saved;
        text.replace(text.find("AAAA"), 4, "A" + shape.second + "A");
        text.replace(text.find("\"rx5\""), 5, "\"r" + shape.second + "5\"");
        text.replace(0, 1, "{\"identity\":{\"name\":\"n" + shape.second + "n\"},\"x" + shape.second + "\":1,");
        // A source whose name is such a text is still made, with its default name.
        text.replace(text.find("\"sources\":[{"), 12, "\"sources\":[{\"name\":\"s" + shape.second + "\",");
        write_file(path, text);
        write_file(path + ".bak", text);

        test::syslog_capture log;
        auto other = make_device();
        ASSERT_TRUE(load(*other));
        const std::string logged = log.text();
        const bool is_nul = shape.second == nul;
        for (const char* where : {"$.identity.name", "$.ios[0].ins[1].name", "$.sessions.sinks[0].name",
                                  "$.sessions.sources[0].name", is_nul ? "$.x" : "$.?"})
            EXPECT_NE(logged.find(std::string(where) + (is_nul ? " holds a NUL character" : " is not valid UTF-8 text")),
                      std::string::npos)
                << where << "\n" << logged;
        EXPECT_EQ(rapidjson::InvalidTextPath(*other->get_state()), "");
        // The rest came back.
        EXPECT_TRUE(other->sinks_SSM());
        EXPECT_NE(other->ios_text().find(R"({"name":"BBBB")"), std::string::npos);
        EXPECT_EQ(other->ios_text().find("AAAA"), std::string::npos);
        EXPECT_TRUE(fs::exists(path)) << "the file is no corrupt one";
        lock_guard lock(other->device_mutex());
        EXPECT_EQ(other->sources().size(), 2u);
        ASSERT_EQ(other->sinks().count(5), 1u);
        EXPECT_EQ(other->sinks().at(5)->get_source(), "file://stage.sdp");
    }
}
