// Per-call cost of reading, writing and comparing a typical two-media AES67 SDP.

#include <string>

#include <benchmark/benchmark.h>

#include "sdp/session_description.h"

namespace {

// The two media sections are a duplicated pair: a=group:DUP names the a=mid values primary and
// secondary, so a renamed mid has to change in both places. The timing lines agree too: 1 ms at
// 48000 Hz is the framecount of 48.
const std::string kRedundantStream =
    "v=0\r\n"
    "o=- 6754321 0 IN IP4 192.168.10.20\r\n"
    "s=Node 20 Out 1-8\r\n"
    "t=0 0\r\n"
    "a=clock-domain:PTPv2 0\r\n"
    "a=group:DUP primary secondary\r\n"
    "m=audio 5004 RTP/AVP 98\r\n"
    "c=IN IP4 239.10.20.1/31\r\n"
    "a=source-filter: incl IN IP4 239.10.20.1 192.168.10.20\r\n"
    "a=rtpmap:98 L24/48000/8\r\n"
    "a=ptime:1\r\n"
    "a=framecount:48\r\n"
    "a=clock-domain:PTPv2 0\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-02:0\r\n"
    "a=mediaclk:direct=1827345\r\n"
    "a=mid:primary\r\n"
    "a=recvonly\r\n"
    "m=audio 5004 RTP/AVP 98\r\n"
    "c=IN IP4 239.10.21.1/31\r\n"
    "a=source-filter: incl IN IP4 239.10.21.1 192.168.11.20\r\n"
    "a=rtpmap:98 L24/48000/8\r\n"
    "a=ptime:1\r\n"
    "a=framecount:48\r\n"
    "a=clock-domain:PTPv2 0\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-02:0\r\n"
    "a=mediaclk:direct=1827345\r\n"
    "a=mid:secondary\r\n"
    "a=recvonly\r\n";

void BM_Parse(benchmark::State& state) {
    // The parsed document is a temporary, so each iteration pays for releasing it as well as for
    // building it.
    for (auto _ : state) benchmark::DoNotOptimize(sdp::session_description::parse(kRedundantStream));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRedundantStream.size()));
}
BENCHMARK(BM_Parse);

void BM_ToString(benchmark::State& state) {
    // Parsed once ahead of the loop, so that only to_string is measured.
    auto doc = sdp::session_description::parse(kRedundantStream);
    for (auto _ : state) benchmark::DoNotOptimize(doc->to_string());
}
BENCHMARK(BM_ToString);

// A sink checking a re-announced SDP that differs only in its origin's version.
void BM_CompareIgnoringOriginAndConnection(benchmark::State& state) {
    auto held = sdp::session_description::parse(kRedundantStream);
    std::string next = kRedundantStream;
    // The first match is in the o= line, where "6754321 0 IN IP4" becomes "6754321 1 IN IP4". If
    // the pattern were absent, find would give npos and replace would throw std::out_of_range.
    next.replace(next.find(" 0 IN IP4"), 2, " 1");
    auto fresh = sdp::session_description::parse(next);
    for (auto _ : state) benchmark::DoNotOptimize(held->compare(fresh, true, true));
}
BENCHMARK(BM_CompareIgnoringOriginAndConnection);

}  // namespace

BENCHMARK_MAIN();
