// Time the WebSocket reader takes for a message at the size limit (8 MiB of text), as one
// masked frame and as eight fragments of 1 MiB, fed in the connection's 8 KiB reads.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "httprtsp/message_format.h"
#include "tools/limits.h"

namespace {

constexpr std::size_t read_size = 8192;  // one read of the connection

std::string frame(int first, const std::string& payload) {
    static const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string f(1, static_cast<char>(first));
    f.push_back(static_cast<char>(0x80 | 127));
    const std::uint64_t n = payload.size();
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xff));
    f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return f;
}

// JSON-like text with some multi-byte characters, as a large Bayeux message would carry.
std::string text(std::size_t size) {
    const std::string piece = "{\"channel\":\"/x\",\"data\":\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac\"},";
    std::string t;
    while (t.size() + piece.size() <= size) t += piece;
    t.append(size - t.size(), 'a');
    return t;
}

// Feeds the wire in reads of read_size, each taken as the connection takes it.
bool read_message(httprtsp::websocket_message_format& f, const std::string& wire) {
    bool complete = false;
    for (std::size_t at = 0; at < wire.size(); at += read_size) {
        const std::size_t end = std::min(wire.size(), at + read_size);
        for (std::size_t i = at; i < end;) {
            std::size_t used = 1;
            auto r = f.consume_some(wire.data() + i, end - i, used);
            i += used;
            if (boost::logic::indeterminate(r)) continue;
            complete = static_cast<bool>(r);
            f.reset();
        }
    }
    return complete;
}

void run(benchmark::State& state, const std::string& wire) {
    httprtsp::websocket_message_format f;
    for (auto _ : state) {
        if (!read_message(f, wire)) state.SkipWithError("message not read");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

void one_frame(benchmark::State& state) {
    static const std::string wire = frame(0x81, text(tools::limits::websocket_max_message));
    run(state, wire);
}

void eight_fragments(benchmark::State& state) {
    static const std::string wire = [] {
        const std::string t = text(tools::limits::websocket_max_message);
        const std::size_t part = t.size() / 8;
        std::string w;
        for (int i = 0; i < 8; ++i)
            w += frame((i == 0 ? 0x01 : 0x00) | (i == 7 ? 0x80 : 0x00), t.substr(i * part, part));
        return w;
    }();
    run(state, wire);
}

}  // namespace

BENCHMARK(one_frame)->Unit(benchmark::kMillisecond);
BENCHMARK(eight_fragments)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
