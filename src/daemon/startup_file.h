#pragma once
// The daemon's start-up file, "velmora_ravenna_daemon.conf": key=value entries, one a line.
//
//   config_pathname        one word; empty selects paired-DAC mode
//   web_app_path           one word; default beside the executable (default_web_app_path)
//   interface_name         one word
//   device_name            the rest of the line, spaces included
//   web_app_port           one word
//   tic_frame_size_at_1fs  decimal; above 1536 -> 1536, below 48 -> 512, else down to a multiple of 8
//   max_tic_frame_size     1024, 1536, 2048, 3072, 4096, 6144, 8192, 12288 or 16384, else 1024
//   source_name_prefix     one word
//   watchdog_process_name  one word
//   enable_ipc             0 or 1
//   default_sample_rate    unsigned
//
// A key is the text up to "=", with leading line ends and tabs removed (not spaces), and
// must match exactly; other keys are skipped with their value. A value is read from the
// rest of its own line, so an empty value ("config_pathname=") is empty and never takes
// the next line. A value that does not read as its key asks (a number, enable_ipc other
// than 0 or 1) ends the reading: the keys after it keep what they held.

#include <istream>
#include <string>
#include <vector>

struct daemon_startup_settings {
    std::string config_pathname;
    std::string web_app_path;
    std::string interface_name;
    std::string device_name;
    std::string web_app_port;
    unsigned tic_frame_size_at_1fs;
    unsigned max_tic_frame_size;
    std::string source_name_prefix;
    std::string watchdog_process_name;
    bool enable_ipc = false;
    unsigned default_sample_rate;
    bool from_file = false;  // false: no start-up file was found, the fallback values apply

    // The defaults of keys absent from the file (web_app_path: default_web_app_path()).
    daemon_startup_settings();
};

// Where the start-up file is looked for, in order: the working directory, then /etc.
std::vector<std::string> default_startup_file_paths();

// Used when no start-up file is found: a configuration file (so not paired-DAC mode) and
// a web directory.
extern const char* const startup_fallback_config_pathname;
extern const char* const startup_fallback_web_app_path;
extern const char* const startup_fallback_interface_name;
extern const char* const startup_fallback_web_app_port;

// The executable's directory + "/webapp/advanced", or + "/../../ZRL/zarn/webapp/package"
// when the former is not a directory.
std::string default_web_app_path();

// Reads the entries of in into settings; keys absent from in keep what settings holds.
void read_startup_entries(std::istream& in, daemon_startup_settings& settings);

// Opens the first of paths that opens and reads it (from_file true). When none opens,
// applies the fallback configuration path, web path, interface and port (from_file false).
// Other values are left as settings holds them.
bool read_startup_file(daemon_startup_settings& settings,
                       const std::vector<std::string>& paths = default_startup_file_paths());
