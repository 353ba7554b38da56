// SDP parse and parse+write rates over given files, run side by side with other parsers
// on the same files (same protocol and output keys as the peer programs in ../shared/perf).
//
//   bench_sdp_files [-d SECONDS_PER_PHASE] [-w WARMUP_SECONDS_PER_PHASE] [--dump] FILE.sdp...
//
// Each file is read once; it must parse with at least one media section. After a warm-up
// of both operations, phase "parse" (parse, release) and phase "parse_write" (parse,
// to_string, release) each run about SECONDS, split evenly between the files. Output: one
// "file=" line per file, then parses_per_sec= and parse_write_per_sec= (total operations /
// total time). Exit 1 on usage or I/O errors, 2 when a file does not parse.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sdp/session_description.h"
#include "tools/log.h"

namespace {

struct sdp_file {
    std::string path;
    std::string text;
    std::size_t medias = 0;
    std::uint64_t parses = 0;
    double parse_secs = 0;
    std::uint64_t parse_writes = 0;
    double parse_write_secs = 0;
};

double now_sec() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char* base_name(const std::string& p) {
    const auto slash = p.rfind('/');
    return p.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// One operation; the result feeds a checksum so nothing is optimised away.
long once(const sdp_file& f, bool write) {
    auto doc = sdp::session_description::parse(f.text);
    return write ? static_cast<long>(doc->to_string().size()) : static_cast<long>(doc->media.size());
}

// Runs one operation on one file for about secs; the clock is read every 64 operations.
std::uint64_t run_phase(const sdp_file& f, bool write, double secs, double& elapsed, long& sink) {
    std::uint64_t n = 0;
    const double t0 = now_sec();
    double t;
    do {
        for (int i = 0; i < 64; ++i) sink += once(f, write);
        n += 64;
        t = now_sec();
    } while (t - t0 < secs);
    elapsed = t - t0;
    return n;
}

void no_syslog(int, const char*) {}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: bench_sdp_files [-d SECONDS_PER_PHASE] [-w WARMUP_SECONDS_PER_PHASE] [--dump] "
                         "FILE.sdp...\n");
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    double secs = 1.0, warm = 0.2;
    bool dump = false;
    std::vector<sdp_file> files;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-d") && i + 1 < argc)
            secs = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "-w") && i + 1 < argc)
            warm = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--dump"))
            dump = true;
        else if (argv[i][0] == '-' && argv[i][1] != '\0')
            usage();
        else
            files.push_back(sdp_file{argv[i], {}});
    }
    if (files.empty() || secs <= 0 || secs > 600 || warm < 0 || warm > 60) usage();
    tools::set_syslog_writer(&no_syslog);  // unreadable attributes would log each time

    for (auto& f : files) {
        std::ifstream in(f.path, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        if (!in) {
            std::fprintf(stderr, "bench_sdp_files: %s: cannot read\n", f.path.c_str());
            return 1;
        }
        f.text = body.str();
        try {
            auto doc = sdp::session_description::parse(f.text);
            f.medias = doc->media.size();
            if (dump) std::printf("--- %s (to_string)\n%s", base_name(f.path), doc->to_string().c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_sdp_files: %s: %s\n", f.path.c_str(), e.what());
        }
        if (f.medias == 0) {
            std::fprintf(stderr, "bench_sdp_files: %s: not parsed as an SDP with media\n", f.path.c_str());
            return 2;
        }
    }

    long sink = 0;
    double el;
    const double per_file = secs / files.size(), warm_per_file = warm / files.size();
    for (int w = 0; w < 2 && warm > 0; ++w)
        for (auto& f : files) run_phase(f, w == 1, warm_per_file, el, sink);

    std::uint64_t tot_p = 0, tot_pw = 0;
    double tot_p_s = 0, tot_pw_s = 0;
    for (auto& f : files) {
        f.parses = run_phase(f, false, per_file, f.parse_secs, sink);
        tot_p += f.parses;
        tot_p_s += f.parse_secs;
    }
    for (auto& f : files) {
        f.parse_writes = run_phase(f, true, per_file, f.parse_write_secs, sink);
        tot_pw += f.parse_writes;
        tot_pw_s += f.parse_write_secs;
    }
    for (const auto& f : files)
        std::printf("file=%s bytes=%zu medias=%zu parses=%llu parses_per_sec=%.0f parse_writes=%llu "
                    "parse_write_per_sec=%.0f\n",
                    base_name(f.path), f.text.size(), f.medias, static_cast<unsigned long long>(f.parses),
                    f.parses / f.parse_secs, static_cast<unsigned long long>(f.parse_writes),
                    f.parse_writes / f.parse_write_secs);
    std::printf("impl=tovren-sdp files=%zu seconds_per_phase=%.2f checksum=%ld\n", files.size(), secs, sink);
    std::printf("parses_per_sec=%.0f\n", tot_p / tot_p_s);
    std::printf("parse_write_per_sec=%.0f\n", tot_pw / tot_pw_s);
    return 0;
}
