// SAP reception costs: datagrams decoded and tracked per second, and the expiry pass.
// The listener is fed by hand; its receiver is left silent (no socket traffic).

#include <malloc.h>

#include <atomic>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "httprtsp/io_service_helper.h"
#include "sap/listener.h"
#include "sap/services.h"
#include "tools/limits.h"

namespace {

const std::string sdp_template =
    "v=0\r\no=- 1311738121 1311738121 IN IP4 198.18.0.1\r\ns=Stage left\r\nc=IN IP4 239.69.11.44/32\r\n"
    "t=0 0\r\na=clock-domain:PTPv2 0\r\nm=audio 5004 RTP/AVP 98\r\nc=IN IP4 239.69.11.44/32\r\n"
    "a=rtpmap:98 L24/48000/2\r\na=ptime:1\r\na=ts-refclk:ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:0\r\n"
    "a=mediaclk:direct=0\r\n";

std::string datagram(const std::string& origin, std::uint16_t hash, const std::string& sdp) {
    std::ostringstream out;
    out << sap::packet(hash, origin, "application/sdp", sdp, sap::packet::announcement);
    return out.str();
}

std::string origin_of(std::size_t i) {
    return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
}

struct fixture {
    httprtsp::io_service_helper pool{1};
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1700000000);
    std::unique_ptr<sap::listener> listener;
    boost::asio::ip::udp::endpoint from{boost::asio::ip::make_address("198.18.0.9"), 9875};

    fixture() {
        auto clock = now;
        // TEST-NET-1 is on no interface: the receiver's join fails and it stays silent.
        auto receiver = std::make_shared<sap::multicast::receiver>("239.255.255.255", 9875, "192.0.2.1",
                                                                   pool.io_service_);
        listener = std::make_unique<sap::listener>(receiver, 30000, "239.255.255.255", 9875,
                                                   [clock] { return clock->load(); });
    }
};

void BM_PacketDecode(benchmark::State& state) {
    const std::string d = datagram("198.18.0.1", 0x1234, sdp_template);
    for (auto _ : state) {
        sap::packet p(d.size());
        std::istringstream in(d);
        in >> p;
        benchmark::DoNotOptimize(p.payload.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.size()));
}
BENCHMARK(BM_PacketDecode);

// Repetitions of known sessions: decode, look up, compare, refresh.
void BM_ListenerRepeatKnown(benchmark::State& state) {
    fixture f;
    std::vector<std::string> known;
    for (int i = 0; i < state.range(0); ++i) known.push_back(datagram(origin_of(i), 0x1000 + i, sdp_template));
    for (const auto& d : known) f.listener->slot_on_message_received(f.from, d);
    std::size_t i = 0;
    for (auto _ : state) {
        f.listener->slot_on_message_received(f.from, known[i]);
        if (++i == known.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListenerRepeatKnown)->Arg(1)->Arg(100)->Arg(10000);

// A new key per datagram: the table fills up, then the least recently heard goes.
void BM_ListenerNewKeys(benchmark::State& state) {
    fixture f;
    std::vector<std::string> fresh;
    for (std::size_t i = 0; i < 40000; ++i)
        fresh.push_back(datagram(origin_of(i), static_cast<std::uint16_t>(1 + i % 65000), sdp_template));
    std::size_t i = 0;
    for (auto _ : state) {
        f.listener->slot_on_message_received(f.from, fresh[i]);
        if (++i == fresh.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListenerNewKeys);

// Through the browser too: every new or changed session is parsed as SDP.
void BM_BrowserNewSessions(benchmark::State& state) {
    httprtsp::io_service_helper pool(1);
    sap::service_browser browser(pool.io_service_, "192.0.2.1", "239.255.255.255", 9875, 30000, true);
    boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address("198.18.0.9"), 9875);
    std::vector<std::string> fresh;
    for (std::size_t i = 0; i < 20000; ++i)
        fresh.push_back(datagram(origin_of(i), static_cast<std::uint16_t>(1 + i % 65000), sdp_template));
    std::size_t i = 0;
    for (auto _ : state) {
        browser.get_listener().slot_on_message_received(from, fresh[i]);
        if (++i == fresh.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BrowserNewSessions);

void fill(fixture& f, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        f.listener->slot_on_message_received(f.from, datagram(origin_of(i), 0x1000, sdp_template));
}

// The pass over 10,000 heard sessions when none is due.
void BM_ExpiryPassNoneDue(benchmark::State& state) {
    fixture f;
    fill(f, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) f.listener->check_remove_old_sessions();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExpiryPassNoneDue)->Arg(10000);

// The pass over 10,000 heard sessions that all expire (the table is refilled untimed).
void BM_ExpiryPassAllDue(benchmark::State& state) {
    fixture f;
    for (auto _ : state) {
        state.PauseTiming();
        fill(f, static_cast<std::size_t>(state.range(0)));
        *f.now += 3601;
        state.ResumeTiming();
        f.listener->check_remove_old_sessions();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExpiryPassAllDue)->Arg(10000)->Unit(benchmark::kMillisecond);

// What the listener holds after a hostile LAN peer's flood: 30,000 datagrams of random
// bytes (up to the datagram limit) behind a SAP header, each with a key of its own; then
// 65,536 valid sessions, which fill the table to its bound. Heap in use (malloc's books),
// in KiB above what the fixture held before. One pass: the figures are the result.
void BM_ListenerMemoryAfterFlood(benchmark::State& state) {
    for (auto _ : state) {
        fixture f;
        std::mt19937 random(2974);
        std::vector<std::string> junk;
        for (std::size_t i = 0; i < 30000; ++i) {
            std::string d(9 + random() % (tools::limits::sap_datagram_max - 9), '\0');
            for (auto& c : d) c = static_cast<char>(random());
            d[0] = 0x20;  // version 1, IPv4 origin, announcement, in the clear
            d[1] = 0;
            d[2] = static_cast<char>(1 + (i >> 8) % 255);
            d[3] = static_cast<char>(i & 0xff);
            junk.push_back(std::move(d));
        }
        malloc_trim(0);
        const auto in_use = [] { return static_cast<double>(mallinfo2().uordblks) / 1024.0; };
        const double base = in_use();
        for (const auto& d : junk) f.listener->slot_on_message_received(f.from, d);
        state.counters["junk_KiB"] = in_use() - base;
        for (std::size_t i = 0; i < 65536; ++i)
            f.listener->slot_on_message_received(f.from, datagram(origin_of(i), 0x1000, sdp_template));
        state.counters["sessions"] = static_cast<double>(f.listener->sessions().size());
        state.counters["sessions_KiB"] = in_use() - base;
        *f.now += 3601;
        f.listener->check_remove_old_sessions();
        state.counters["expired_KiB"] = in_use() - base;
    }
}
BENCHMARK(BM_ListenerMemoryAfterFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
