// Feeds arbitrary bytes to the HTTP/RTSP reader the way a connection does, then writes
// every message read back to its wire form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "httprtsp/message_format.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "tools/limits.h"
#include "tools/log.h"

// Refused messages are logged, one record each: formatting and writing them would cost more
// than reading the message.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tools::set_log_level(tools::log_silent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    httprtsp::httprtsp_message_format format;
    for (std::size_t i = 0; i < size; ++i) {
        auto r = format.consume(static_cast<char>(data[i]));
        if (boost::logic::indeterminate(r)) continue;
        if (auto m = format.msg) {
            if (m->body && m->body->size() > tools::limits::http_max_body) std::abort();
            std::size_t total = 0;
            for (const auto& b : format.format(m)) total += b.size();
            (void)total;
            (void)m->to_string();
            (void)m->keep_alive();
            if (auto req = std::dynamic_pointer_cast<httprtsp::request>(m)) {
                // The answer to a request carries its body unless the request is a HEAD.
                httprtsp::reply answer(*req);
                answer.content("body");
                std::size_t written = 0;
                for (const auto& b : answer.to_buffers()) written += b.size();
                const bool head = req->method == "HEAD" && req->protocol.rfind("HTTP/", 0) == 0;
                std::size_t header = 0;
                answer.answers_head = true;
                for (const auto& b : answer.to_buffers()) header += b.size();
                if (written != header + (head ? 0 : 4)) std::abort();
            }
        }
        format.reset();
    }
    return 0;
}
