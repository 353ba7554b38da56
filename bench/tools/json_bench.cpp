// JSON device documents: applying configuration messages to a device-sized model, and
// parsing and writing that model, next to stock RapidJSON with its default allocator.

#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tools/json.h"

namespace {

// The id is also the last octet of both addresses, so it has to stay within 255; device_text goes
// up to 128. It is written as a bare number, the form in which the path filter of message_text
// compares it.
std::string session(const char* kind, int id) {
    std::string n = std::to_string(id);
    return std::string("{\"id\":") + n + ",\"name\":\"" + kind + " session number " + n +
           "\",\"source\":\"rtsp://192.168.1." + n + ":554/by-name/stream-" + n +
           "\",\"state\":2,\"enabled\":true,\"delay\":480,\"codec\":\"L24\",\"channels\":8,"
           "\"address\":\"239.1.2." + n + "\",\"port\":5004,\"ttl\":64,\"payload\":98,"
           "\"map\":[0,1,2,3,4,5,6,7],\"label\":\"a label long enough for renames\"}";
}

// About 64 sinks and 64 sources plus the device's own settings.
std::string device_text() {
    // Sinks take ids 1 to 64 and sources 65 to 128, so no id occurs twice in the model.
    std::string t =
        "{\"identity\":{\"name\":\"device name of thirty-two chars.\",\"vendor\":\"v\",\"serial\":\"0001\"},"
        "\"network\":{\"PTP\":{\"Master\":{\"Prio1\":128,\"Prio2\":128},\"Status\":{\"GMID\":\"00-11-22-33-44-55-66-77\","
        "\"LockStatus\":\"locked\"}},\"interfaces\":[{\"name\":\"eth0\",\"address\":\"192.168.1.10\"}]},"
        "\"sessions\":{\"sinks\":[";
    for (int i = 1; i <= 64; ++i) t += (i > 1 ? "," : "") + session("sink", i);
    t += "],\"sources\":[";
    for (int i = 65; i <= 128; ++i) t += (i > 65 ? "," : "") + session("source", i);
    t += "]}}";
    return t;
}

// The path picks a sink by its id, and the value carries only some of the members that session
// writes. Taking the variant modulo 10 keeps the name suffix to one digit and the delay to three,
// so repeated updates stay close in size. Id 10 with variant 1 gives the name "renamed sink 10-1",
// delay 241 and enabled true.
std::string message_text(int id, int variant) {
    std::string n = std::to_string(id);
    std::string v = std::to_string(variant % 10);
    return "{\"path\":\"$.sessions.sinks[?(@.id==" + n + ")][0]\",\"value\":{\"name\":\"renamed sink " + n + "-" + v +
           "\",\"source\":\"sap://239.9.9." + n + "\",\"delay\":" + std::to_string(240 + variant % 10) +
           ",\"enabled\":" + (variant % 2 ? "true" : "false") + ",\"map\":[7,6,5,4,3,2,1,0]}}";
}

void BM_ApplyConfigurationMessage(benchmark::State& state) {
    rapidjson::PoolDocument model(0x1);
    model.Parse(device_text());
    std::string messages[8];
    // The ids run 1, 10, 19 and so on to 1 + 7 * 9 = 64, the last sink, which spreads the lookups
    // over the whole array. A wider step would address sinks that do not exist.
    for (int i = 0; i < 8; ++i) messages[i] = message_text(1 + i * 9, i);
    rapidjson::PoolAllocator& a = model.GetAllocator();
    // Baseline taken after the model is parsed, so that the counters below show only what the
    // updates add to its allocator.
    const std::size_t size = a.Size();
    const std::size_t capacity = a.Capacity();
    std::int64_t applied = 0, missed = 0;
    for (auto _ : state) {
        // After the first eight messages the same values return to the same sinks, so a steady
        // growth of the model would come from replacing values, not from new content.
        const std::string& text = messages[applied % 8];
        // Built anew in each iteration: parsing the message and releasing it are part of the
        // measured cost, as they are in BM_StockParseOfMessage.
        rapidjson::PoolDocument message(0x2);
        message.Parse(text);
        rapidjson::ConstValueRef m(message);
        const rapidjson::PoolValue& path = m["path"];
        // The result points into the model itself, so the update below changes the model in place;
        // null means that the path matched nothing.
        rapidjson::PoolValue* target =
            rapidjson::getSubValue2("$", model, std::string(path.GetString(), path.GetStringLength()));
        if (target)
            rapidjson::ValueRef::UpdateFrom_Parser(m["value"], *target);
        else
            ++missed;
        // Missed messages count here too, so the item rate stands for real updates only while
        // missed_paths is 0.
        ++applied;
    }
    // Growth of the model over all messages: both must stay 0.
    state.counters["model_bytes_per_msg"] =
        benchmark::Counter(double(a.Size() - size) / double(applied ? applied : 1));
    state.counters["model_chunk_bytes_added"] = double(a.Capacity() - capacity);
    state.counters["missed_paths"] = double(missed);
    state.SetItemsProcessed(applied);
}
BENCHMARK(BM_ApplyConfigurationMessage);

// Covers the parse alone, with no path lookup or update, so it compares with just a part of
// BM_ApplyConfigurationMessage.
void BM_StockParseOfMessage(benchmark::State& state) {
    std::string messages[8];
    for (int i = 0; i < 8; ++i) messages[i] = message_text(1 + i * 9, i);
    std::int64_t n = 0;
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(messages[n++ % 8].c_str());
        benchmark::DoNotOptimize(d.IsObject());
    }
    state.SetItemsProcessed(n);
}
BENCHMARK(BM_StockParseOfMessage);

void BM_ParseDevice(benchmark::State& state) {
    const std::string text = device_text();
    for (auto _ : state) {
        // Constructed inside the loop so that setting up the document and releasing its memory are
        // timed with the parse.
        rapidjson::PoolDocument d(0x3);
        d.Parse(text);
        benchmark::DoNotOptimize(d.IsObject());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ParseDevice);

void BM_StockParseDevice(benchmark::State& state) {
    const std::string text = device_text();
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(text.c_str());
        benchmark::DoNotOptimize(d.IsObject());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_StockParseDevice);

void BM_ToStringDevice(benchmark::State& state) {
    rapidjson::PoolDocument d(0x4);
    d.Parse(device_text());
    rapidjson::ValueRef root(d);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string s = root.ToString();
        // Summed from the text really produced, since the writer need not return the same length
        // as device_text.
        bytes += s.size();
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(BM_ToStringDevice);

void BM_StockWriteDevice(benchmark::State& state) {
    rapidjson::Document d;
    const std::string text = device_text();
    d.Parse(text.c_str());
    std::size_t bytes = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        d.Accept(w);
        // Copied out of the buffer so that this benchmark ends with a std::string, as
        // BM_ToStringDevice does; the copy is therefore part of the measured time.
        std::string s(sb.GetString(), sb.GetSize());
        bytes += s.size();
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(BM_StockWriteDevice);

}  // namespace

BENCHMARK_MAIN();
