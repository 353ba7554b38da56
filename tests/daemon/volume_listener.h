#pragma once
// The volume fan-out's listener, every call recorded as one line ("main_gain -20"), for the
// fan-out tests on loopback and in a harness pair.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/korva_volume_control.h"
#include "daemon/line_log.h"

namespace test {

class recording_listener : public KORVAVolumeControl::Listener, public line_log {
public:
    void SelectedGainChanged(int g) override { add("selected_gain " + std::to_string(g)); }
    void SelectedMuteChanged(bool m) override { add("selected_mute " + std::to_string(m)); }
    void MainGainChanged(int g) override { add("main_gain " + std::to_string(g)); }
    void MainMuteChanged(bool m) override { add("main_mute " + std::to_string(m)); }
    void HeadphoneGainChanged(int g) override { add("hp_gain " + std::to_string(g)); }
    void HeadphoneMuteChanged(bool m) override { add("hp_mute " + std::to_string(m)); }
    void VolumeControlChanged(bool h) override { add("volume_control " + std::to_string(h)); }

    // Until line arrived count times (at most line_wait); the lines at the end in *seen.
    ::testing::AssertionResult wait_for(const std::string& line, int count = 1,
                                        std::vector<std::string>* seen = nullptr) {
        return wait_until(
            [&](const std::vector<std::string>& lines) { return std::count(lines.begin(), lines.end(), line) >= count; },
            "\"" + line + "\" x" + std::to_string(count), seen);
    }
};

}  // namespace test
