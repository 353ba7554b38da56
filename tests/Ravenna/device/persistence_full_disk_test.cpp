// Saves on a real full disk: a 16 KiB tmpfs (mounted by persistence_full_disk.sh in a
// private mount namespace, its path given as the first argument). A save that does not
// fit reports false and leaves the main file and its backup exactly as they were, however
// often it is tried; the next load finds the last good configuration. A save that fails
// on a full or read-only file system stays pending and lands once the fault is gone.

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Ravenna/device/persist_device.h"
#include "common/eventually.h"
#include "common/log_capture.h"

namespace {

namespace fs = std::filesystem;

std::string mountpoint;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::shared_ptr<test::persist_device> make_device(
    const std::string& path,
    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>()) {
    auto d = std::make_shared<test::persist_device>(std::make_shared<test::recording_handler>(),
                                                    std::make_shared<test::rv_network>(), std::move(loop), path, "",
                                                    mountpoint + "/sdp");
    d->record = false;
    return d;
}

void set_delay(test::persist_device& d, int value) {
    d.configure_text(R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":)" + std::to_string(value) +
                     "}");
}

TEST(FullDisk, FailedSavesKeepBothCopies) {
    ASSERT_FALSE(mountpoint.empty());
    const std::string path = mountpoint + "/config.json";
    auto d = make_device(path);
    set_delay(*d, 1);
    ASSERT_TRUE(d->save_configuration(path));
    const std::string first = read_file(path);
    set_delay(*d, 2);
    ASSERT_TRUE(d->save_configuration(path));
    const std::string second = read_file(path);
    ASSERT_EQ(read_file(path + ".bak"), first);

    // Larger than the whole file system: the write runs out of space.
    d->extra.assign(20000, 'x');
    for (int attempt = 0; attempt < 3; ++attempt) {
        set_delay(*d, 3 + attempt);
        test::syslog_capture log;
        EXPECT_FALSE(d->save_configuration(path)) << attempt;
        EXPECT_EQ(d->unsaved_reason(), "No space left on device") << attempt;
        EXPECT_NE(log.text().find("No space left on device"), std::string::npos) << log.text();
        EXPECT_EQ(read_file(path), second) << attempt;
        EXPECT_EQ(read_file(path + ".bak"), first) << attempt;
        EXPECT_FALSE(fs::exists(path + ".tmp")) << attempt;
    }

    auto restarted = make_device(path);
    ASSERT_TRUE(restarted->load_configuration(path, true, false));
    EXPECT_EQ(restarted->sinks_safety_playout_delay_at_1FS(), 2);

    // The space of the failed attempts was given back: a save that fits succeeds.
    d->extra.clear();
    EXPECT_TRUE(d->save_configuration(path));
    EXPECT_EQ(read_file(path + ".bak"), second);
}

// Fills what is left of the file system with one file.
void fill(const std::string& filler) {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(512, 'f');
    while (out.write(block.data(), std::streamsize(block.size())) && out.flush()) {
    }
}

void remount(unsigned long flags) {
    ASSERT_EQ(::mount("persist_full", mountpoint.c_str(), "tmpfs", MS_REMOUNT | flags, "size=16k"), 0)
        << std::strerror(errno);
}

// The retry timer (its period shortened) keeps trying while the fault lasts and writes the
// newest state once it is gone; the previous file becomes the backup as in any save.
TEST(FullDisk, FailedSaveStaysPendingUntilTheFaultIsGone) {
    ASSERT_FALSE(mountpoint.empty());
    const std::string filler = mountpoint + "/filler";
    const struct {
        const char* what;
        const char* reason;
        std::function<void()> make, clear;
    } faults[] = {
        {"full", "No space left on device", [&] { fill(filler); }, [&] { fs::remove(filler); }},
        {"read-only", "Read-only file system", [] { remount(MS_RDONLY); }, [] { remount(0); }},
    };
    auto loop = std::make_shared<boost::asio::io_service>();
    boost::asio::io_service::work work(*loop);
    std::thread runner([&] { loop->run(); });
    for (const auto& f : faults) {
        const std::string path = mountpoint + "/retry-" + f.what + ".json";
        auto d = make_device(path, loop);
        d->set_save_retry_period(std::chrono::milliseconds(20));
        d->init_start();  // starts the retry timer
        set_delay(*d, 1);
        ASSERT_TRUE(d->save_configuration(path)) << f.what;
        const std::string first = read_file(path);

        f.make();
        test::syslog_capture log;
        set_delay(*d, 2);
        EXPECT_FALSE(d->save_configuration(path)) << f.what;
        EXPECT_EQ(d->unsaved_reason(), f.reason) << f.what;
        EXPECT_EQ(read_file(path), first) << f.what;
        EXPECT_TRUE(test::eventually([&] { return log.text().find("saving the configuration again") != std::string::npos; }))
            << f.what << ": a retry by the timer";
        EXPECT_EQ(d->unsaved_reason(), f.reason) << f.what;

        f.clear();
        EXPECT_TRUE(test::eventually([&] { return d->unsaved_reason().empty(); })) << f.what << ": the retry that lands";
        auto restarted = make_device(path);
        ASSERT_TRUE(restarted->load_configuration(path, true, false)) << f.what;
        EXPECT_EQ(restarted->sinks_safety_playout_delay_at_1FS(), 2) << f.what;
        EXPECT_EQ(read_file(path + ".bak"), first) << f.what;
        d->destroy_stop();
        fs::remove(path);
        fs::remove(path + ".bak");
    }
    loop->stop();
    runner.join();
}

TEST(FullDisk, SDPThatDoesNotFitLeavesNoPartialFile) {
    ASSERT_FALSE(mountpoint.empty());
    auto d = make_device(mountpoint + "/unused.json");
    ASSERT_TRUE(d->device_specific_write_SDP_to_storage("a.sdp", "v=0\r\n"));
    EXPECT_FALSE(d->device_specific_write_SDP_to_storage("a.sdp", std::string(40000, 'a')));
    std::string text;
    ASSERT_TRUE(d->device_specific_read_SDP_from_storage("a.sdp", text));
    EXPECT_EQ(text, "v=0\r\n");
    EXPECT_FALSE(fs::exists(mountpoint + "/sdp/a.sdp.tmp"));
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc > 1) mountpoint = argv[1];
    return RUN_ALL_TESTS();
}
