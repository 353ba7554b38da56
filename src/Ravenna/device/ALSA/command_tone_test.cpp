/*
 * Plays a fixed test file through aplay when a request asks for it. handle_request answers first,
 * stops running players, then turns the body into an index and the index into a command, and waits
 * for that command to end. The body only selects an entry: its text never becomes part of the
 * command line.
 */
#include "Ravenna/device/ALSA/command_tone_test.h"

#include <cstdlib>
#include <exception>

#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "tools/log.h"
#include "tools/spawn.h"

namespace {

// The position is the tone's index: 0 for two channels, 1 for eight. Both files must match the
// 44100 given to the player.
constexpr const char* tone_files[] = {
    "/lumo/app/Vendor/Media/test_tone_2ch_44100.wav",
    "/lumo/app/Vendor/Media/test_tone_8ch_44100.wav",
};

}  // namespace

std::vector<std::string> command_tone_test::tone_command(unsigned index) {
    // Also catches wrapped negatives: "-1" arrives as 4294967295.
    if (index >= sizeof tone_files / sizeof tone_files[0]) return {};
    return {"aplay", "-D", "hw:1,0", "-t", "wav", "-r", "44100", tone_files[index]};
}

unsigned command_tone_test::tone_index(const std::string& body) {
    // strtoul as the player's index was always read: "abc" and "" are 0, "-1" wraps.
    return static_cast<unsigned>(std::strtoul(body.c_str(), nullptr, 10));
}

void command_tone_test::handle_request(std::shared_ptr<httprtsp::connection> connection,
                                       std::shared_ptr<const httprtsp::request> request) {
    if (!request || !connection) return;
    // A request without a body counts as an empty one and so plays tone 0.
    const std::string body = request->body ? std::string(request->body->begin(), request->body->end()) : std::string();
    RV_LOG(6, "command_tone_test: tone type = %s\n", body.c_str());

    auto reply = std::make_shared<httprtsp::reply>(*request);
    reply->status(httprtsp::reply::ok, false);
    reply->content(std::string());
    try {
        connection->send_message(reply);
    } catch (const std::exception&) {
        // The client has gone; the tone is still played as asked.
    }

    // Done before the index is looked at, so an index with no tone still silences the one playing.
    int status = tools::spawn_and_wait({"killall", "aplay"});
    const unsigned index = tone_index(body);
    const std::vector<std::string> command = tone_command(index);
    if (command.empty())
        RV_LOG(4, "command_tone_test: unmaped index: %d\n", static_cast<int>(index));
    else
        status = tools::spawn_and_wait(command);
    if (status < 0) RV_LOG(4, "aplay command exit code = %d\n", status);
}
