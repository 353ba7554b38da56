// Saving the configuration file of a device with 64 sinks and 64 sources: a save whose
// text equals the file (it must leave the file alone: same inode and mtime), a save of a
// changed configuration (temporary file, fsync, backup link, rename, directory fsync), and
// a burst of 1,000 configuration messages each followed by a save. Files live on a tmpfs
// mounted in a private mount namespace when we may; else a /dev/shm directory; else a
// plain temporary directory (said on stderr), so the figures leave the disk out.
// Heap use is counted by wrapping malloc (not under the sanitizers, which own it).

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <linux/magic.h>

#include <benchmark/benchmark.h>

#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/device_network_base.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

#include "support/heap_counter.h"
#include "support/null_handler.h"

namespace {

namespace fs = std::filesystem;
using tools::resolver::manager;
using tools::resolver::singleton_item;

constexpr std::uint32_t session_count = 64;
constexpr int burst_messages = 1000;

const char* const stage_sdp =
    "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=stage\r\nc=IN IP4 239.1.2.3/15\r\nt=0 0\r\n"
    "m=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/2\r\n";

// The device layer's own sessions and SDP store, as the daemon saves them.
class persist_bench_device : public test::rv_device {
public:
    using rv_device::rv_device;
    std::shared_ptr<::device::standard_session_source> create_session_source(bool auto_unicast,
                                                                          std::uint32_t id) override {
        return ::device::device_base::create_session_source(auto_unicast, id);
    }
    std::shared_ptr<::device::standard_session_sink> create_session_sink(std::uint32_t id) override {
        return ::device::device_base::create_session_sink(id);
    }
    bool device_specific_write_SDP_to_storage(const std::string& name, const std::string& sdp) const override {
        return ::device::device_base::device_specific_write_SDP_to_storage(name, sdp);
    }
    bool device_specific_read_SDP_from_storage(const std::string& name, std::string& sdp) const override {
        return ::device::device_base::device_specific_read_SDP_from_storage(name, sdp);
    }
    bool new_source(std::uint32_t id) {
        boost::lock_guard lock(mutex_);
        auto s = ::device::device_base::create_session_source(false, id);
        if (s) sources_[s->session_id()] = s;
        return bool(s);
    }
    void configure_text(const std::string& text) {
        ::device::Document message(-1);
        message.Parse(text.c_str());
        boost::lock_guard lock(mutex_);
        configure(message);
    }
};

fs::path storage;  // the per-run directory
std::string config_path;
std::shared_ptr<persist_bench_device> dev;
int delay_value = 1;

// Before any thread starts: a private mount namespace needs an unshared fs context.
void choose_storage() {
    char pattern[] = "/tmp/tovren-persist-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tovren-bench", pattern, "tmpfs", 0, "size=64m,mode=0755") == 0) {
        storage = pattern;
        std::fprintf(stderr, "storage: tmpfs mounted on %s in a private mount namespace\n", pattern);
        return;
    }
    char shm[] = "/dev/shm/tovren-persist-bench-XXXXXX";
    struct statfs fs_info {};
    if (::mkdtemp(shm)) {
        if (::statfs(shm, &fs_info) == 0 && fs_info.f_type == TMPFS_MAGIC) {
            ::rmdir(pattern);
            storage = shm;
            std::fprintf(stderr, "storage: no tmpfs mount allowed; using tmpfs directory %s\n", shm);
            return;
        }
        ::rmdir(shm);
    }
    storage = pattern;
    std::fprintf(stderr, "storage: no tmpfs could be mounted or found; using temp dir %s (disk figures)\n", pattern);
}

struct stamp {
    ino_t inode = 0;
    struct timespec mtime {};
    bool operator==(const stamp& o) const {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

stamp stamp_of(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_mtim};
}

void change() {
    dev->configure_text(R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":)" +
                        std::to_string(++delay_value % 4096 + 1) + "}");
}

void report(benchmark::State& state, double seconds, std::uint64_t bytes, std::uint64_t blocks, double saves) {
    state.counters["us_per_save"] = seconds * 1e6 / saves;
    state.counters["saves_per_s"] = saves / seconds;
    state.counters["heap_B_per_save"] = double(bytes) / saves;
    state.counters["heap_allocs_per_save"] = double(blocks) / saves;
}

// The text equals the file: read and compare, nothing written.
void BM_save_unchanged(benchmark::State& state) {
    if (!dev->save_configuration(config_path)) state.SkipWithError("first save failed");
    const stamp before = stamp_of(config_path);
    const std::uint64_t bytes = heap_bytes.load(), blocks = heap_blocks.load();
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = dev->save_configuration(config_path);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok) state.SkipWithError("save failed");
    }
    report(state, seconds, heap_bytes.load() - bytes, heap_blocks.load() - blocks, double(state.iterations()));
    state.counters["file_untouched"] = stamp_of(config_path) == before ? 1 : 0;
    state.counters["file_bytes"] = double(fs::file_size(config_path));
}

// One setting changed before each save (outside the measure): the whole replace with fsync.
void BM_save_changed(benchmark::State& state) {
    double seconds = 0;
    std::uint64_t bytes = 0, blocks = 0;
    for (auto _ : state) {
        change();
        const std::uint64_t b0 = heap_bytes.load(), k0 = heap_blocks.load();
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = dev->save_configuration(config_path);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes += heap_bytes.load() - b0;
        blocks += heap_blocks.load() - k0;
        if (!ok) state.SkipWithError("save failed");
    }
    report(state, seconds, bytes, blocks, double(state.iterations()));
}

// 1,000 configuration messages, each followed by a save (message and save both measured).
void BM_burst(benchmark::State& state) {
    double seconds = 0;
    std::uint64_t bytes = 0, blocks = 0;
    for (auto _ : state) {
        const std::uint64_t b0 = heap_bytes.load(), k0 = heap_blocks.load();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < burst_messages; ++i) {
            change();
            if (!dev->save_configuration(config_path)) state.SkipWithError("save failed");
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes += heap_bytes.load() - b0;
        blocks += heap_blocks.load() - k0;
    }
    const double saves = double(state.iterations()) * burst_messages;
    report(state, seconds, bytes, blocks, saves);
    state.counters["burst_ms"] = seconds * 1e3 / double(state.iterations());
}

}  // namespace

BENCHMARK(BM_save_unchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_save_changed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_burst)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
    choose_storage();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    auto loop = std::make_shared<boost::asio::io_service>();
    auto work = std::make_unique<boost::asio::io_service::work>(*loop);
    std::thread runner([loop] { loop->run(); });
    manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop), 0);
    auto server = std::make_shared<httprtsp::server>("127.0.0.1", "0", std::make_shared<httprtsp::request_handler>(),
                                                     loop, 0);
    manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(server), 0);
    manager::set_item<CIGMP>(new singleton_item<CIGMP>(std::make_shared<CIGMP>("127.0.0.1", "0")), 0);

    config_path = (storage / "config.json").string();
    // No configuration path of its own: configure does not save; the benchmarks do.
    dev = std::make_shared<persist_bench_device>(std::make_shared<bench::null_handler>(),
                                                 std::make_shared<device::device_network_base>(), loop, "", "",
                                                 (storage / "sdp").string() + "/");
    dev->record_trace = false;
    dev->set_nmos(false);
    // Room for every sink on its own pair of channels: colliding maps are logged per sink at every save.
    dev->ios = {{"io0", "Main", 2 * session_count, 2 * session_count, 0}};
    dev->init_data();
    if (!dev->device_specific_write_SDP_to_storage("stage.sdp", stage_sdp)) {
        std::fprintf(stderr, "cannot write the SDP store\n");
        return 1;
    }
    for (std::uint32_t id = 1; id <= session_count; ++id) {
        if (!dev->new_source(id)) std::fprintf(stderr, "source %u not created\n", id);
        dev->configure_text(R"({"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"fixed_id":)" +
                            std::to_string(1000 + id) + R"(,"name":"rx)" + std::to_string(id) +
                            R"(","io":"io0","source":"file://stage.sdp","delay":128,"map":[)" +
                            std::to_string(2 * (id - 1)) + "," + std::to_string(2 * id - 1) + "]}}");
    }
    std::fprintf(stderr, "device: %zu sources, %zu sinks\n", dev->sources().size(), dev->sinks().size());

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    dev->destroy_stop();
    dev->destroy_data();
    dev.reset();
    work.reset();
    loop->stop();
    runner.join();
    server->stop();
    manager::remove_item<CIGMP>();
    manager::remove_item<httprtsp::server>();
    manager::remove_item<boost::asio::io_service>();
    for (const auto& entry : fs::directory_iterator(storage)) fs::remove_all(entry.path());
    ::umount2(storage.c_str(), MNT_DETACH);
    ::rmdir(storage.c_str());
    return 0;
}
