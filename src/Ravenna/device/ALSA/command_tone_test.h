#pragma once
// "/commands/tone_test": a technician's test tone. The body is the tone's index as decimal
// text; the reply (200, empty) goes out at once, then any tone still playing is stopped and
// the chosen file is played on the sound card. The I/O thread that took the request waits
// until the player ends; a second request on the other thread stops the first tone.

#include <memory>
#include <string>
#include <vector>

#include "httprtsp/connection.h"

class command_tone_test : public httprtsp::request_handler_base {
public:
    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request) override;

    // The player's command line for a tone index; empty for an index with no tone.
    static std::vector<std::string> tone_command(unsigned index);
    // The index a body names: decimal digits after optional blanks and sign, as an
    // unsigned 32-bit value; 0 for an empty or non-numeric body.
    static unsigned tone_index(const std::string& body);
};
