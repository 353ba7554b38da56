// Saves on a real full disk: a 16 KiB tmpfs (mounted by persistence_full_disk.sh in a
// private mount namespace, its path given as the first argument). A save that does not
// fit reports false and leaves the main file and its backup exactly as they were, however
// often it is tried; the next load finds the last good configuration.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Ravenna/device/persist_device.h"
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

std::shared_ptr<test::persist_device> make_device(const std::string& path) {
    auto d = std::make_shared<test::persist_device>(std::make_shared<test::recording_handler>(),
                                                    std::make_shared<test::rv_network>(),
                                                    std::make_shared<boost::asio::io_service>(), path, "",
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
