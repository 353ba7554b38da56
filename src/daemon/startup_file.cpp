#include "daemon/startup_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "tools/limits.h"
#include "tools/log.h"

namespace limits = tools::limits;

const char* const startup_fallback_config_pathname = "/etc/tovren/ravenna_config.json";
const char* const startup_fallback_web_app_path = "/usr/share/tovren/webapp";
const char* const startup_fallback_interface_name = "eth0";
const char* const startup_fallback_web_app_port = "9090";

namespace {

constexpr std::array<unsigned, 9> max_tic_frame_sizes = {1024, 1536, 2048, 3072, 4096, 6144, 8192, 12288, 16384};

std::string first_word(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    return word;
}

// The word is read as T from its start, as a stream would; an empty word fails.
template <typename T>
bool read_number(const std::string& word, T& out) {
    std::istringstream in(word);
    T value{};
    if (!(in >> value)) return false;
    out = value;
    return true;
}

unsigned corrected_tic_frame_size(int asked) {
    if (asked > int(limits::daemon_tic_frame_size_max)) {
        RV_LOG(4, "tic_frame_size_at_1fs is greater than 1536, value used will be 1536");
        return limits::daemon_tic_frame_size_max;
    }
    if (asked < int(limits::daemon_tic_frame_size_min)) {
        RV_LOG(4, "tic_frame_size_at_1fs is less than 48, value used will be 512");
        return limits::daemon_tic_frame_size_default;
    }
    if (asked % 8 != 0) {
        const int modified = asked - asked % 8;
        RV_LOG(4, "asked tic_frame_size_at_1fs is %d, this value is modified to %d (ensure a multiple of 8)", asked,
               modified);
        return unsigned(modified);
    }
    return unsigned(asked);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

daemon_startup_settings::daemon_startup_settings()
    : web_app_path(default_web_app_path()),
      tic_frame_size_at_1fs(limits::daemon_tic_frame_size_default),
      max_tic_frame_size(limits::daemon_max_tic_frame_size_default),
      default_sample_rate(limits::daemon_default_sample_rate) {}

std::vector<std::string> default_startup_file_paths() {
    return {"velmora_ravenna_daemon.conf", "/etc/velmora_ravenna_daemon.conf"};
}

std::string default_web_app_path() {
    std::string folder;
    std::array<char, 4096> target{};
    const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size() - 1);
    if (n > 0) {
        folder.assign(target.data(), std::size_t(n));
        const auto slash = folder.rfind('/');
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    }
    const std::string advanced = folder + "/webapp/advanced";
    return is_directory(advanced) ? advanced : folder + "/../../ZRL/zarn/webapp/package";
}

void read_startup_entries(std::istream& in, daemon_startup_settings& s) {
    std::string key;
    while (std::getline(in, key, '=')) {
        if (in.eof()) break;  // trailing text without "=": no entry
        key.erase(0, key.find_first_not_of("\n\r\t"));
        std::string line;
        std::getline(in, line);  // the value's own line, whatever it holds

        if (key == "device_name") {
            s.device_name = line;
            continue;
        }
        const std::string word = first_word(line);
        if (key == "config_pathname") {
            s.config_pathname = word;
        } else if (key == "web_app_path") {
            s.web_app_path = word;
        } else if (key == "interface_name") {
            s.interface_name = word;
        } else if (key == "web_app_port") {
            s.web_app_port = word;
        } else if (key == "source_name_prefix") {
            s.source_name_prefix = word;
        } else if (key == "watchdog_process_name") {
            s.watchdog_process_name = word;
        } else if (key == "tic_frame_size_at_1fs") {
            int asked = 0;
            if (!read_number(word, asked)) break;
            s.tic_frame_size_at_1fs = corrected_tic_frame_size(asked);
        } else if (key == "max_tic_frame_size") {
            unsigned frames = 0;
            if (!read_number(word, frames)) break;
            bool known = false;
            for (unsigned size : max_tic_frame_sizes) known = known || size == frames;
            s.max_tic_frame_size = known ? frames : limits::daemon_max_tic_frame_size_default;
        } else if (key == "enable_ipc") {
            bool on = false;
            if (!read_number(word, on)) break;  // only "0" and "1" read as a bool
            s.enable_ipc = on;
        } else if (key == "default_sample_rate") {
            unsigned rate = 0;
            if (!read_number(word, rate)) break;
            s.default_sample_rate = rate;
            RV_LOG(6, "Sample rate config %u\n", rate);
        }
    }
}

bool read_startup_file(daemon_startup_settings& s, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        std::ifstream in(path);
        if (!in.is_open()) continue;
        s.from_file = true;
        read_startup_entries(in, s);
        return true;
    }
    s.from_file = false;
    s.config_pathname = startup_fallback_config_pathname;
    s.web_app_path = startup_fallback_web_app_path;
    s.interface_name = startup_fallback_interface_name;
    s.web_app_port = startup_fallback_web_app_port;
    return false;
}
