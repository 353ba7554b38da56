// Feeds arbitrary bytes to the WebSocket frame reader the way a connection does, and
// frames every payload read back out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "httprtsp/message_format.h"
#include "tools/limits.h"
#include "tools/log.h"

// Refused frames are logged, one record each; most inputs have some. Formatting and writing
// them cost more than reading the frames.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tools::set_log_level(tools::log_silent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    httprtsp::websocket_message_format format;
    httprtsp::websocket_message_format writer;
    for (std::size_t i = 0; i < size; ++i) {
        auto r = format.consume(static_cast<char>(data[i]));
        if (boost::logic::indeterminate(r)) continue;
        auto m = format.msg;
        if (m->body->size() > tools::limits::websocket_max_message) std::abort();
        if (r) {
            const std::size_t payload = m->body->size();
            auto frame = writer.format(m);
            if (frame.size() != 1 || frame[0].size() < payload + 2) std::abort();
        }
        format.reset();
    }
    return 0;
}
