// Paired-DAC mirror, client and volume fan-out.
//  - Mirror update per pushed settings message, on a realistic DAC model (about 20 and
//    200 KB of JSON, 32 sinks): a module merge (the common echo of a gain or mute), a sink
//    update and a whole state. Fed in process, as the listener hands messages over.
//  - Memory over 10^5 echoes: the mirror's pool allocator only grows, so every merge
//    that allocates stays until the next whole state; pool bytes live before and after.
//  - GetConfig: one copy of the model with the sink records; making the DAC play a source
//    reads it three times (the current source and the two removal walks).
//  - One volume step fanned out to 1, 4 and 16 fake DACs (Python processes on loopback)
//    answering after 0, 20 or 200 ms: the clients are called one after the other under
//    the control's lock, so the step costs the sum. A DAC that never answers holds the
//    step for the whole request time-out (16 s).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon/fake_dac_process.h"
#include "daemon/korva_volume_control.h"
#include "support/heap_counter.h"

namespace {

using ravenna::json_document;
using document_ptr = CRavennaDeviceClient::document_ptr;

// A DAC model of roughly target_kb of JSON: two outputs, the display, 32 sinks and
// 32 sources, and as many further processing modules (with their parameters) as it takes.
std::string dac_state(std::size_t target_kb) {
    std::string modules = R"({"id":6,"attenuation":-100,"Mute":false,"routing":[{"output_map":{"module_id":1,"offset":0,"from_input":false}}]},)"
                          R"({"id":7,"attenuation":-200,"Mute":false,"routing":[{"output_map":{"module_id":2,"offset":0,"from_input":false}}]})";
    std::string sinks, sources;
    for (int i = 1; i <= 32; ++i) {
        const std::string n = std::to_string(i);
        sinks += std::string(i > 1 ? "," : "") + R"({"id":)" + n + R"(,"name":"sink )" + n + R"(","io":")" +
                 (i % 2 ? "6" : "7") + R"(","source":"ravenna_session:Studio )" + n +
                 R"(","delay":"480","state":{"code":3},"streams":[{"stats":{"lost":0,"late":0},"map":[0,1]}]})";
        sources += std::string(i > 1 ? "," : "") + R"({"id":)" + n + R"(,"name":"source )" + n +
                   R"(","io":"1","address":"239.1.0.)" + n + R"(","port":5004,"codec":"L24","frame_size":48,"map":[0,1]})";
    }
    const auto size = [&] { return modules.size() + sinks.size() + sources.size() + 400; };
    for (int id = 100; size() < target_kb * 1024; ++id) {
        modules += R"(,{"id":)" + std::to_string(id) + R"(,"type":"eq","bypass":false,"bands":[)";
        for (int b = 0; b < 8; ++b)
            modules += std::string(b ? "," : "") + R"({"frequency":)" + std::to_string(31 << b) +
                       R"(,"gain":0,"q":0.707,"enabled":true})";
        modules += "]}";
    }
    return R"({"path":"$","value":{"_modules":[)" + modules +
           R"(],"_user_interface":{"volume_channels_bitfield":65536,"ZUDURUvarod":{"text":"","text_color":0,)"
           R"("logo_type":0,"logo_blink":false,"heartbeat_check":false}},"sessions":{"sinks":[)" +
           sinks + "],\"sources\":[" + sources + "]}}}";
}

document_ptr parse(const std::string& text) {
    auto d = std::make_shared<json_document>(0xd300101);
    d->Parse(text);
    return d;
}

std::int64_t pool_bytes() { return rapidjson::PoolAllocator::s_lMemoryAllocated.load(); }

// A mirror that never connects: messages reach it as the listener would hand them over.
struct fed_mirror {
    explicit fed_mirror(std::size_t kb) : mirror("127.0.0.1", "1"), state(dac_state(kb)) {
        mirror.Deliver("/ravenna/settings", parse(state));
    }
    CRavennaDeviceClient mirror;
    std::string state;
};

const char* const kinds[] = {"module merge", "sink update", "whole state"};

void BM_mirror_update(benchmark::State& state) {
    fed_mirror m(static_cast<std::size_t>(state.range(0)));
    const int kind = static_cast<int>(state.range(1));
    state.SetLabel(kinds[kind]);
    // Parsed before timing: the listener hands over a parsed document.
    std::vector<document_ptr> messages;
    for (int i = 0; i < 64; ++i) {
        if (kind == 0)
            messages.push_back(parse(R"({"path":"$._modules[?(@.id==6)][0]","value":{"attenuation":)" +
                                     std::to_string(-10 * i) + "}}"));
        else if (kind == 1)
            messages.push_back(parse(R"({"path":"$.sessions.sinks[?(@.id==)" + std::to_string(1 + i % 32) +
                                     R"()][0]","value":{"id":1,"name":"x","io":"6","source":"ravenna_session:n)" +
                                     std::to_string(i) + R"(","delay":"480","state":{"code":3},"streams":[{"map":[0,1]}]}})"));
        else
            messages.push_back(parse(m.state));
    }
    const std::uint64_t heap0 = heap_bytes;
    std::size_t i = 0;
    for (auto _ : state) m.mirror.Deliver("/ravenna/settings", messages[i++ % messages.size()]);
    state.counters["state_KB"] = static_cast<double>(m.state.size()) / 1024;
    state.counters["heap_B_per_msg"] =
        benchmark::Counter(static_cast<double>(heap_bytes - heap0), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_mirror_update)
    ->ArgsProduct({{20, 200}, {0, 1, 2}})
    ->ArgNames({"KB", "kind"})
    ->Unit(benchmark::kMicrosecond);

// 10^5 echoes of a gain change merged into the model, then one whole state.
void BM_mirror_memory_over_echoes(benchmark::State& state) {
    fed_mirror m(static_cast<std::size_t>(state.range(0)));
    std::vector<document_ptr> echoes;
    for (int i = 0; i < 64; ++i)
        echoes.push_back(parse(R"({"path":"$._modules[?(@.id==6)][0]","value":{"attenuation":)" + std::to_string(-10 * i) +
                               R"(,"Mute":false}})"));
    const std::int64_t before = pool_bytes();
    for (auto _ : state)
        for (int i = 0; i < 100000; ++i) m.mirror.Deliver("/ravenna/settings", echoes[i % echoes.size()]);
    const std::int64_t after = pool_bytes();
    m.mirror.Deliver("/ravenna/settings", parse(m.state));
    state.counters["pool_KB_before"] = static_cast<double>(before) / 1024;
    state.counters["pool_KB_after_1e5"] = static_cast<double>(after) / 1024;
    state.counters["pool_KB_after_whole_state"] = static_cast<double>(pool_bytes()) / 1024;
}
BENCHMARK(BM_mirror_memory_over_echoes)->Arg(20)->Arg(200)->ArgName("KB")->Iterations(1)->Unit(benchmark::kMillisecond);

// One GetConfig copy; making the DAC play a source costs three of them.
void BM_get_config(benchmark::State& state) {
    fed_mirror m(static_cast<std::size_t>(state.range(0)));
    const std::uint64_t heap0 = heap_bytes;
    for (auto _ : state) {
        json_document d(0xd300102);
        m.mirror.slotGetConfig(d);
        benchmark::DoNotOptimize(d);
    }
    state.counters["copies_per_sink_creation"] = 3;
    state.counters["heap_KB_per_copy"] =
        benchmark::Counter(static_cast<double>(heap_bytes - heap0) / 1024, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_get_config)->Arg(20)->Arg(200)->ArgName("KB")->Unit(benchmark::kMicrosecond);

class quiet_listener : public KORVAVolumeControl::Listener {
public:
    void SelectedGainChanged(int) override {}
    void SelectedMuteChanged(bool) override {}
    void MainGainChanged(int) override {}
    void MainMuteChanged(bool) override {}
    void HeadphoneGainChanged(int) override {}
    void HeadphoneMuteChanged(bool) override {}
    void VolumeControlChanged(bool) override {}
};

// set_main_gain to every registered DAC; each answers after the given delay.
void BM_volume_step_fanout(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const double delay = static_cast<double>(state.range(1)) / 1000;
    std::vector<std::unique_ptr<test::fake_dac>> dacs;
    for (int i = 0; i < count; ++i) dacs.push_back(std::make_unique<test::fake_dac>(2.0));
    quiet_listener listener;
    KORVAVolumeControl control(listener);
    for (auto& d : dacs) control.register_device(0x7f000001, d->port);
    for (auto& d : dacs) d->reply_delay(delay);
    int gain = -10;
    for (auto _ : state) control.set_main_gain(gain = gain == -10 ? -11 : -10);
    for (auto& d : dacs) d->reply_delay(0);
    for (auto& d : dacs) control.unregister_device(0x7f000001, d->port);
}
BENCHMARK(BM_volume_step_fanout)
    ->ArgsProduct({{1, 4, 16}, {0, 20, 200}})
    ->ArgNames({"DACs", "delay_ms"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

// One DAC of four never answers the step: the caller waits for the request time-out.
void BM_volume_step_one_silent_dac(benchmark::State& state) {
    std::vector<std::unique_ptr<test::fake_dac>> dacs;
    for (int i = 0; i < 4; ++i) dacs.push_back(std::make_unique<test::fake_dac>(2.0));
    quiet_listener listener;
    KORVAVolumeControl control(listener);
    for (auto& d : dacs) control.register_device(0x7f000001, d->port);
    dacs[1]->fault(R"("kind":"stall","seconds":30,"channel":"/service/ravenna/settings")");
    for (auto _ : state) control.set_main_gain(-13);
    for (auto& d : dacs) control.unregister_device(0x7f000001, d->port);
}
BENCHMARK(BM_volume_step_one_silent_dac)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
