// The node's Node and Connection APIs under wrk on loopback, over a fake device with 64
// session sources and 64 sinks:
// - GET self, the senders list, the flows list and one sender's active parameters at 1, 4
//   and 16 connections: requests/s, p50 and p99 latency, and the node mutex's hold per
//   request (the same answer built and written under the mutex, timed in process);
// - PATCH of one sender's staged parameters (a configuration message to the device and
//   its publication back on every request): requests/s and latency at 1 connection;
// - bulk POST of 1, 16 and 256 sender items: requests/s and latency at 1 connection.
// Usage: bench_ravenna_nmos_api [seconds per run]
// The node's log lines go to /dev/null; the figures are written to standard error.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Ravenna/device/NMOS/NMOS.h"
#include "Ravenna/device/NMOS/support/fake_device.h"
#include "support/run_output.h"
#include "tools/log.h"

namespace {

using namespace std::chrono_literals;

using bench::run_output;

// What measure() could read from one wrk run. The latencies stay text because wrk prints them with
// a varying unit, such as 85.00us or 1.20ms; a dash or a zero rate means the figure was not found
// in the output.
struct wrk_result {
    double rate = 0;
    std::string p50 = "-", p99 = "-";
    std::string errors;  // non-2xx or socket errors wrk reported
};

// Returns the word that follows the first occurrence of key, skipping blanks and ending at a
// blank, a newline or the end of the text. With key "50%", the line "50%   85.00us" gives
// "85.00us"; a missing key gives "-", which prints as is in the tables.
std::string after(const std::string& text, const std::string& key) {
    const auto p = text.find(key);
    if (p == std::string::npos) return "-";
    std::size_t b = p + key.size();
    while (b < text.size() && text[b] == ' ') ++b;
    std::size_t e = b;
    while (e < text.size() && text[e] != ' ' && text[e] != '\n') ++e;
    return text.substr(b, e - b);
}

// wrk with a Lua script when method is not GET (method, body and JSON content type).
wrk_result measure(const std::string& url, unsigned connections, unsigned seconds, const std::string& method = "GET",
                   const std::string& body = "") {
    // wrk refuses to run with fewer connections than threads, so a single connection gets one
    // thread and larger counts get two.
    std::vector<std::string> args{"wrk", connections < 2 ? "-t1" : "-t2", "-c" + std::to_string(connections),
                                  "-d" + std::to_string(seconds) + "s", "--latency"};
    std::string script;
    // wrk has no command line option for the method or the body, so anything but GET needs a
    // script.
    if (method != "GET") {
        script = "/tmp/nmos_api_bench_" + std::to_string(::getpid()) + ".lua";
        // The stream lives only in this block, so the script is flushed and closed before wrk is
        // started to read it.
        std::ofstream lua(script);
        std::string quoted;
        // The body lands inside a double-quoted Lua string, so {"a":1} has to be written as
        // {\"a\":1}. Only quotes and backslashes are handled: a body must hold no raw newline,
        // which would end the Lua string early.
        for (char c : body) {
            if (c == '\\' || c == '"') quoted += '\\';
            quoted += c;
        }
        lua << "wrk.method = \"" << method << "\"\nwrk.body = \"" << quoted
            << "\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
        args.insert(args.end(), {"-s", script});
    }
    args.push_back(url);
    const std::string out = run_output(args);
    if (!script.empty()) std::remove(script.c_str());
    wrk_result r;
    const auto p = out.find("Requests/sec:");
    // 13 is the length of "Requests/sec:"; atof skips the blanks after it and stops at the end of
    // the number.
    r.rate = p == std::string::npos ? 0.0 : std::atof(out.c_str() + p + 13);
    // The search for the percentiles starts at this heading because wrk prints a thread statistics
    // table before it, where a share such as 87.50% would also match "50%".
    const auto d = out.find("Latency Distribution");
    if (d != std::string::npos) {
        const std::string tail = out.substr(d);
        r.p50 = after(tail, "50%");
        r.p99 = after(tail, "99%");
    }
    // wrk prints these lines only when there were such errors, so errors stays empty otherwise.
    // Each is copied up to its newline; without one, substr stops at the end of the output.
    for (const char* key : {"Non-2xx or 3xx responses:", "Socket errors:"}) {
        const auto e = out.find(key);
        if (e != std::string::npos) r.errors += out.substr(e, out.find('\n', e) - e) + " ";
    }
    return r;
}

// Microseconds per hold of the node mutex while one answer is built and written.
template <class F>
double hold_us(device::NMOS::NMOS& node, F build) {
    // The result is the mean over these rounds: 50000 us in total would give 25 us per hold.
    const int rounds = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        // Declared before answer and text, the lock is released after both are destroyed, so
        // freeing the answer counts as part of the hold. The time to acquire the mutex is counted
        // too.
        std::lock_guard<device::NMOS::node_mutex> lock(node.GetMutex());
        rapidjson::PoolDocument answer(0x7e30);
        build(answer, answer.GetAllocator());
        const std::string text = rapidjson::ConstValueRef(answer).ToString();
        // Every route is expected to yield some text; an empty one stops the program instead of
        // giving a figure for an answer that was not built.
        if (text.empty()) std::abort();
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned seconds = argc > 1 ? unsigned(std::atoi(argv[1])) : 3;
    tools::set_syslog_writer([](int, const char*) {});
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);

    test::nmos::fake_device device;
    device.host.endpoints = {{"127.0.0.1", 8080, "00-00-5e-00-53-0c", "eth0", "local"}};
    device.state.sources.clear();
    // Sources take ids 1 to 64 and the sinks further down 101 to 164, so the two ranges do not
    // overlap.
    for (unsigned i = 1; i <= 64; ++i) device.state.sources.push_back({i, "Source " + std::to_string(i), "L24", "[0,1]"});
    device.make_node();
    const std::uint16_t port = test::nmos::reserved_port();
    // The same port goes into the fake device's state and into the node's settings below, and the
    // wait for the server compares against it.
    device.state.api_port = port;
    device.set_state("$", "{\"NMOS\":{\"api\":{\"enable\":true,\"port\":" + std::to_string(port) + "}}}");
    device.node->init_start();
    device.publish(device::channels::settings_channel, device.whole_state());
    // One deadline covers both waits: if the server takes 12 s to appear, 18 s remain for the
    // senders and receivers.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (device.node->GetServerPort() != port && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    for (unsigned i = 101; i <= 164; ++i) device.add_sink(i, "Sink " + std::to_string(i));
    std::vector<std::string> senders;
    while (senders.empty() && std::chrono::steady_clock::now() < deadline) {
        {
            // Held only for this block, so the node's other threads can take the mutex during the
            // sleep and bring the items in.
            std::lock_guard<device::NMOS::node_mutex> lock(device.node->GetMutex());
            // Both counts are checked under one lock, and the ids are copied only when both are
            // complete. The list therefore stays empty until then, which is what keeps the outer
            // loop going.
            if (device.node->GetReceivers().size() == 64 && device.node->GetSenders().size() == 64)
                for (const auto& s : device.node->GetSenders()) senders.push_back(s->GetNMOSId());
        }
        std::this_thread::sleep_for(10ms);
    }
    // Either wait may have ended at the deadline, so both conditions are tested again here.
    if (device.node->GetServerPort() != port || senders.size() != 64) {
        std::fprintf(stderr, "the node did not come up\n");
        return 1;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto& node = *device.node;
    const std::string sender_id = senders[0];

    struct route {
        const char* name;
        std::string path;
        // Microseconds from hold_us, measured once per route and repeated on each of its rows,
        // whatever the connection count.
        double hold;
    };
    // The holds are timed while this list is being built, before wrk first runs, so no benchmark
    // requests compete for the mutex during them.
    std::vector<route> routes = {
        {"self", "/x-nmos/node/v1.2/self/",
         hold_us(node, [&](rapidjson::PoolValue& v, rapidjson::PoolAllocator& a) { node.GetSelf().Get(v, a); })},
        {"senders", "/x-nmos/node/v1.2/senders/",
         hold_us(node, [&](rapidjson::PoolValue& v, rapidjson::PoolAllocator& a) { node.GetSenders().Get(v, a); })},
        {"flows", "/x-nmos/node/v1.2/flows/",
         hold_us(node, [&](rapidjson::PoolValue& v, rapidjson::PoolAllocator& a) { node.GetFlows().Get(v, a); })},
        {"sender active", "/x-nmos/connection/v1.0/single/senders/" + sender_id + "/active/",
         hold_us(node,
                 [&](rapidjson::PoolValue& v, rapidjson::PoolAllocator& a) {
                     node.GetSenders().GetConnection(v, a, sender_id, "active");
                 })},
    };
    std::fprintf(stderr, "64 sources, 64 sinks; %u s per run\n", seconds);
    std::fprintf(stderr, "%-14s %6s %12s %10s %10s %14s\n", "GET", "conns", "requests/s", "p50", "p99",
                 "mutex hold us");
    // Four routes at three connection counts make 12 runs, about 36 s at the default of 3 s each.
    for (const route& r : routes) {
        for (unsigned connections : {1u, 4u, 16u}) {
            const wrk_result w = measure(base + r.path, connections, seconds);
            std::fprintf(stderr, "%-14s %6u %12.0f %10s %10s %14.1f %s\n", r.name, connections, w.rate, w.p50.c_str(),
                         w.p99.c_str(), r.hold, w.errors.c_str());
        }
    }

    std::fprintf(stderr, "\n%-22s %12s %10s %10s\n", "change (1 connection)", "requests/s", "p50", "p99");
    {
        // Every request of the run carries this same body; the raw string keeps the JSON readable,
        // and measure() escapes its quotes for Lua.
        const wrk_result w = measure(base + "/x-nmos/connection/v1.0/single/senders/" + sender_id + "/staged", 1,
                                     seconds, "PATCH",
                                     R"({"master_enable":true,"transport_params":[{"destination_ip":"239.9.9.9","destination_port":5004}]})");
        std::fprintf(stderr, "%-22s %12.0f %10s %10s %s\n", "PATCH sender", w.rate, w.p50.c_str(), w.p99.c_str(),
                     w.errors.c_str());
    }
    for (unsigned items : {1u, 16u, 256u}) {
        std::string body = "[";
        // Item i names sender i modulo 64, so 1 and 16 items name distinct senders, while 256
        // items name each of the 64 senders four times in one request.
        for (unsigned i = 0; i < items; ++i) {
            if (i) body += ",";
            body += R"({"id":")" + senders[i % senders.size()] + R"(","params":{"master_enable":true}})";
        }
        body += "]";
        const wrk_result w = measure(base + "/x-nmos/connection/v1.0/bulk/senders", 1, seconds, "POST", body);
        const std::string name = "bulk POST " + std::to_string(items);
        std::fprintf(stderr, "%-22s %12.0f %10s %10s %s\n", name.c_str(), w.rate, w.p50.c_str(), w.p99.c_str(),
                     w.errors.c_str());
    }
    // Must follow the last run: the server wrk talks to and the node reference above both depend
    // on this node.
    device.drop_node();
    return 0;
}
