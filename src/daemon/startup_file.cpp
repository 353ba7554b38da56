/*
 * Turns a key=value start-up text into daemon settings and decides whether the daemon may start
 * with them. The settings object is built with its defaults first; read_startup_file then takes
 * the first path that opens and hands its stream to read_startup_entries, which overwrites a field
 * for each key it knows. A value that does not read stops the loop and leaves its reason in the
 * error field, with earlier entries already applied. The boolean from read_startup_file only tells
 * whether a file was opened, so startup_settings_usable has to be asked afterwards.
 */
#include "daemon/startup_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <type_traits>

#include "tools/limits.h"
#include "tools/log.h"
#include "tools/utf8.h"

namespace limits = tools::limits;

// A const object at namespace scope is local to its file by default; the extern declarations in
// the header give these four external linkage.
const char* const startup_fallback_config_pathname = "/etc/tovren/ravenna_config.json";
const char* const startup_fallback_web_app_path = "/usr/share/tovren/webapp";
const char* const startup_fallback_interface_name = "eth0";
const char* const startup_fallback_web_app_port = "9090";

namespace {

constexpr std::array<unsigned, 9> max_tic_frame_sizes = {1024, 1536, 2048, 3072, 4096, 6144, 8192, 12288, 16384};

// Leading blanks are skipped and the rest of the line is dropped: " eth1 spare" gives "eth1", a
// blank line gives an empty word.
std::string first_word(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    return word;
}

// The whole word is the number, decimal, within T's range: "512abc", "" and "-1" for an
// unsigned are refused rather than read as 512, 0 and 4294967295.
template <typename T>
bool read_number(const std::string& word, T& out) {
    static_assert(std::is_integral<T>::value, "a whole number");
    if (word.empty()) return false;
    const char first = word[0];
    // strtoll and strtoull skip leading blanks themselves, and strtoull accepts a minus sign and
    // wraps the value, so the first character is checked here. "+5" therefore reads for a signed T
    // and is refused for an unsigned one.
    if (!(std::isdigit(static_cast<unsigned char>(first)) || (std::is_signed<T>::value && (first == '-' || first == '+'))))
        return false;
    // The conversions set errno on overflow but do not reset it on success, so an old value would
    // look like a failure.
    errno = 0;
    char* end = nullptr;
    if (std::is_signed<T>::value) {
        const long long v = std::strtoll(word.c_str(), &end, 10);
        // A lone "-" converts nothing and leaves end on the sign, so it fails the end test. The
        // range tests matter because T may be narrower than long long.
        if (errno != 0 || *end != '\0' || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
            return false;
        out = static_cast<T>(v);
    } else {
        const unsigned long long v = std::strtoull(word.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || v > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(v);
    }
    return true;
}

// A key as it can be shown in one log line: line ends and other control characters
// escaped, at most startup_key_shown characters.
std::string shown_key(const std::string& key) {
    std::string out;
    for (char c : key) {
        if (out.size() >= limits::startup_key_shown) {
            out += "...";
            break;
        }
        // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative and
        // turning into "?" where char is signed.
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += '?';
        else out += c;
    }
    return out;
}

// The correction applies whether or not log is set. The limits are compared as int, so a negative
// request counts as too small and gets 512, not 1536. Rounding comes last and cannot fall below
// the minimum, since 48 is itself a multiple of 8: 55 becomes 48, 100 becomes 96.
unsigned corrected_tic_frame_size(int asked, bool log) {
    if (asked > int(limits::daemon_tic_frame_size_max)) {
        if (log) RV_LOG(4, "tic_frame_size_at_1fs is greater than 1536, value used will be 1536");
        return limits::daemon_tic_frame_size_max;
    }
    if (asked < int(limits::daemon_tic_frame_size_min)) {
        if (log) RV_LOG(4, "tic_frame_size_at_1fs is less than 48, value used will be 512");
        return limits::daemon_tic_frame_size_default;
    }
    if (asked % 8 != 0) {
        const int modified = asked - asked % 8;
        if (log)
            RV_LOG(4, "asked tic_frame_size_at_1fs is %d, this value is modified to %d (ensure a multiple of 8)",
                   asked, modified);
        return unsigned(modified);
    }
    return unsigned(asked);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The three numbers have no initialiser in the struct and would be indeterminate if not set here.
// Building the object also touches the file system, through default_web_app_path.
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
    // readlink writes no terminating zero, so the length comes from n. On failure folder stays
    // empty and both candidates start at the root directory.
    if (n > 0) {
        folder.assign(target.data(), std::size_t(n));
        const auto slash = folder.rfind('/');
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    }
    const std::string advanced = folder + "/webapp/advanced";
    // The second candidate is returned without checking that it exists.
    return is_directory(advanced) ? advanced : folder + "/../../ZRL/zarn/webapp/package";
}

bool read_startup_entries(std::istream& in, daemon_startup_settings& s, startup_notes notes) {
    const bool all_notes = notes == startup_notes::all;
    s.error.clear();
    const auto refuse = [&s](const std::string& key, const std::string& word, const char* expected) {
        s.error = key + " \"" + word + "\" is not " + expected;
        return false;
    };
    // A byte-order mark written by an editor is not part of the first key.
    static const char bom[] = "\xEF\xBB\xBF";
    for (std::size_t i = 0; i < sizeof bom - 1 && in.peek() == static_cast<unsigned char>(bom[i]); ++i) in.get();
    std::string key;
    while (std::getline(in, key, '=')) {
        // Reaching the end here means no "=" was found. A final "key=" with nothing after it does
        // not stop here: it is handled as an entry with an empty value.
        if (in.eof()) break;  // trailing text without "=": no entry
        key.erase(0, key.find_first_not_of("\n\r\t"));
        std::string line;
        // Only the first "=" separates, so a value may contain more of them. When a key occurs
        // twice, the later entry wins.
        std::getline(in, line);  // the value's own line, whatever it holds
        if (!line.empty() && line.back() == '\r') line.pop_back();  // a CRLF line end

        // Names and paths go on to the device, its announcements and D-Bus: only text is read.
        const auto not_text = [&s, &key] {
            s.error = key + " is not valid UTF-8 text";
            return false;
        };
        if (key == "device_name") {
            if (!tools::valid_utf8(line)) return not_text();
            // Taken before the split into words, so blanks after the "=" become part of the name.
            s.device_name = line;
            continue;
        }
        const std::string word = first_word(line);
        const bool text_key = key == "config_pathname" || key == "web_app_path" || key == "interface_name" ||
                              key == "source_name_prefix" || key == "watchdog_process_name";
        if (text_key && !tools::valid_utf8(word)) return not_text();
        if (key == "config_pathname") {
            s.config_pathname = word;
        } else if (key == "web_app_path") {
            s.web_app_path = word;
        } else if (key == "interface_name") {
            s.interface_name = word;
        } else if (key == "web_app_port") {
            // The resolver would take 99999 as 34463 and a service name as its port.
            unsigned port = 0;
            if (!word.empty()) {
                if (!read_number(word, port) || port < limits::startup_port_min || port > limits::startup_port_max)
                    return refuse(key, word, "a port (1-65535)");
                // Stored from the number, not the text: "0080" becomes "80".
                s.web_app_port = std::to_string(port);
            } else {
                s.web_app_port.clear();
            }
        } else if (key == "source_name_prefix") {
            s.source_name_prefix = word;
        } else if (key == "watchdog_process_name") {
            s.watchdog_process_name = word;
        } else if (key == "tic_frame_size_at_1fs") {
            int asked = 0;
            if (!read_number(word, asked)) return refuse(key, word, "a decimal number");
            s.tic_frame_size_at_1fs = corrected_tic_frame_size(asked, all_notes);
        } else if (key == "max_tic_frame_size") {
            unsigned frames = 0;
            if (!read_number(word, frames)) return refuse(key, word, "a decimal number");
            bool known = false;
            for (unsigned size : max_tic_frame_sizes) known = known || size == frames;
            // An unlisted size is replaced without a note, and not by its nearest neighbour: 5000
            // gives 1024, not 4096. Only text that is not a number is an error.
            s.max_tic_frame_size = known ? frames : limits::daemon_max_tic_frame_size_default;
        } else if (key == "enable_ipc") {
            // An empty value is refused too, unlike an empty port.
            if (word != "0" && word != "1") return refuse(key, word, "0 or 1");
            s.enable_ipc = word == "1";
        } else if (key == "default_sample_rate") {
            unsigned rate = 0;
            if (!read_number(word, rate)) return refuse(key, word, "a decimal number");
            s.default_sample_rate = rate;
            if (all_notes) RV_LOG(6, "Sample rate config %u\n", rate);
        } else {
            RV_LOG(4, "start-up file: unknown key \"%s\" skipped\n", shown_key(key).c_str());
        }
    }
    return true;
}

bool read_startup_file(daemon_startup_settings& s, const std::vector<std::string>& paths, startup_notes notes) {
    // read_startup_entries clears this as well, but it does not run when no path opens, and an old
    // error would then make the settings unusable.
    s.error.clear();
    for (const auto& path : paths) {
        std::ifstream in(path);
        // Files are not merged: once one opens, the later paths are not tried, even if a value in
        // it fails to read.
        if (!in.is_open()) continue;
        s.from_file = true;
        s.path = path;
        // Said at every start: a key that did not read (a byte-order mark once hid
        // config_pathname) chose paired-DAC mode without a word.
        if (read_startup_entries(in, s, notes) && notes == startup_notes::all) {
            if (s.config_pathname.empty())
                RV_LOG(6, "paired-DAC mode: no config_pathname given in %s\n", path.c_str());
            else
                RV_LOG(6, "configuration mode: config_pathname %s\n", s.config_pathname.c_str());
        }
        return true;
    }
    s.from_file = false;
    s.path.clear();
    s.config_pathname = startup_fallback_config_pathname;
    s.web_app_path = startup_fallback_web_app_path;
    s.interface_name = startup_fallback_interface_name;
    s.web_app_port = startup_fallback_web_app_port;
    if (notes == startup_notes::all)
        RV_LOG(6, "configuration mode: config_pathname %s (no start-up file found)\n", s.config_pathname.c_str());
    return false;
}

bool startup_settings_usable(const daemon_startup_settings& s) {
    // Tested before the interface, because a reading that stopped early may not have reached
    // interface_name, and reporting it as missing would mislead.
    if (!s.error.empty()) {
        RV_LOG(3, "%s: not started: %s\n", s.path.c_str(), s.error.c_str());
        return false;
    }
    if (s.interface_name.empty()) {
        RV_LOG(3, "%s: not started: interface_name missing\n", s.path.c_str());
        return false;
    }
    return true;
}
