// Player IPC costs: a request's round trip through real FIFOs against a player that is our
// own module with the ids reversed, and, for the record, what a sender loses when no
// player answers (the whole answer budget) or nobody reads (a full FIFO fails at once).
// FIFOs use ids unique to this process and are removed at the end.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "VXAL/VXAL_IPC/VXAL_IPC.h"
#include "tools/log.h"

namespace {

int echo(void*, unsigned, const void* in, unsigned in_size, void* out, unsigned* out_size) {
    std::memcpy(out, in, in_size);
    *out_size = in_size;
    return 0;
}

std::string path(const char* kind, unsigned id) { return std::string("/tmp/VXAL_IPC_") + kind + "_" + std::to_string(id); }

unsigned next_id() {
    static unsigned n = 0;
    return 3000000u + static_cast<unsigned>(::getpid() % 100000) * 16u + n++;
}

struct pair {
    unsigned ours = next_id(), theirs = next_id();
    VXAL_IPC_HANDLE daemon = nullptr, player = nullptr;
    explicit pair(bool with_player) {
        VXAL_IPC_init(ours, theirs, &echo, nullptr, &daemon);
        if (with_player) VXAL_IPC_init(theirs, ours, &echo, nullptr, &player);
    }
    ~pair() {
        if (player) VXAL_IPC_destroy(player);
        if (daemon) VXAL_IPC_destroy(daemon);
        for (unsigned id : {ours, theirs}) {
            ::unlink(path("Request", id).c_str());
            ::unlink(path("Answer", id).c_str());
        }
    }
};

void quiet(int, const char*) {}

void BM_RoundTrip(benchmark::State& state) {
    tools::set_syslog_writer(&quiet);
    pair p(true);
    if (!p.daemon || !p.player) {
        state.SkipWithError("FIFOs could not be opened");
        return;
    }
    const auto size = static_cast<unsigned>(state.range(0));
    std::vector<std::uint8_t> in(size, 0x5a), out(size);
    for (auto _ : state) {
        unsigned out_size = size;
        int result = 0;
        if (VXAL_IPC_SendIOCTL(p.daemon, 1, in.data(), size, out.data(), &out_size, &result) != 0) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(8)->Arg(2048)->UseRealTime()->Unit(benchmark::kMicrosecond);

// No player: every request waits out the answer budget and fails with -4.
void BM_StallWithoutPlayer(benchmark::State& state) {
    tools::set_syslog_writer(&quiet);
    pair p(false);
    for (auto _ : state) {
        if (VXAL_IPC_SendIOCTL(p.daemon, 2, nullptr, 0, nullptr, nullptr, nullptr) != VXAL_IPC_ERR_TIMEOUT)
            state.SkipWithError("expected no answer");
    }
}
BENCHMARK(BM_StallWithoutPlayer)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Nobody reads the player's request FIFO and it is full: the request fails at once.
void BM_SendToFullFifo(benchmark::State& state) {
    tools::set_syslog_writer(&quiet);
    pair p(false);
    const int fd = ::open(path("Request", p.theirs).c_str(), O_WRONLY | O_NONBLOCK);
    const std::vector<std::uint8_t> chunk(4096, 0);
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    for (auto _ : state) {
        if (VXAL_IPC_SendIOCTL(p.daemon, 3, chunk.data(), 16, nullptr, nullptr, nullptr) != VXAL_IPC_ERR_IO)
            state.SkipWithError("expected a write failure");
    }
    ::close(fd);
}
BENCHMARK(BM_SendToFullFifo)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Failed requests log a few lines each on standard output; the figures go to the original
// standard output and the log lines to /dev/null.
int main(int argc, char** argv) {
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    std::ofstream figures("/proc/self/fd/" + std::to_string(saved));
    ::dup2(null, 1);
    ::close(null);
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&figures);
    reporter.SetErrorStream(&figures);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
