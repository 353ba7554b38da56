// Requests parsed per second by the HTTP/RTSP reader, fed in one buffer and in 1-byte
// pieces (the pieces go through the same take-and-reset step a connection does).
#include <string>

#include <benchmark/benchmark.h>

#include "httprtsp/message_format.h"

namespace {

// Both texts are bodiless requests ending in an empty line, so each is one whole message, and the
// next iteration begins at the start of a new one.
const std::string browser_get =
    "GET /app/main.js HTTP/1.1\r\n"
    "Host: 192.168.1.20:8080\r\n"
    "Connection: keep-alive\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "Accept: */*\r\n"
    "Referer: http://192.168.1.20:8080/\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
    "\r\n";

const std::string rtsp_describe =
    "DESCRIBE rtsp://192.168.1.20:554/by-name/stream1 RTSP/1.0\r\n"
    "Accept: application/sdp\r\n"
    "CSeq: 3\r\n"
    "User-Agent: Lavf59.27.100\r\n"
    "\r\n";

// Counts the messages completed by these bytes. An unfinished message stays in f when the call
// returns, which is what lets byte_pieces hand over one byte per call.
int feed(httprtsp::httprtsp_message_format& f, const char* data, std::size_t size) {
    int complete = 0;
    for (std::size_t i = 0; i < size; ++i) {
        auto r = f.consume(data[i]);
        // This test has to come first: an undetermined result is also not true, so without it the
        // reset below would throw away the half-read message after every byte.
        if (boost::logic::indeterminate(r)) continue;
        if (r) ++complete;
        f.reset();
    }
    return complete;
}

void one_buffer(benchmark::State& state, const std::string& text) {
    httprtsp::httprtsp_message_format f;
    for (auto _ : state) benchmark::DoNotOptimize(feed(f, text.data(), text.size()));
    // One iteration reads the text once, so items per second are requests per second.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void byte_pieces(benchmark::State& state, const std::string& text) {
    httprtsp::httprtsp_message_format f;
    for (auto _ : state) {
        int complete = 0;
        // A text of N bytes makes N calls on the same f, and the call that ends the message adds
        // 1.
        for (std::size_t i = 0; i < text.size(); ++i) complete += feed(f, text.data() + i, 1);
        benchmark::DoNotOptimize(complete);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(one_buffer, browser_get, browser_get);
BENCHMARK_CAPTURE(byte_pieces, browser_get, browser_get);
BENCHMARK_CAPTURE(one_buffer, rtsp_describe, rtsp_describe);
BENCHMARK_CAPTURE(byte_pieces, rtsp_describe, rtsp_describe);

BENCHMARK_MAIN();
