#pragma once
// The daemon's start-up file, "velmora_ravenna_daemon.conf": key=value entries, one a line.
//
//   config_pathname        one word; empty selects paired-DAC mode
//   web_app_path           one word; default beside the executable (default_web_app_path)
//   interface_name         one word
//   device_name            the rest of the line, spaces included
//   web_app_port           a port, 1 to 65535; absent or empty: the server takes a free one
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
// the next line. A value that does not read as its key asks (a number with anything after
// its digits, a port outside 1-65535, enable_ipc other than 0 or 1, a name or path that is
// not valid UTF-8) ends the reading and is an error: the daemon does not start on a file it
// only half understood (a junk enable_ipc once left config_pathname unread, and the device
// came up in paired mode).
// An unknown key is skipped with a warning: a stray line joins the next key and hides it.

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
    std::string path;        // the file read, empty when none was found
    std::string error;       // why the reading stopped early, naming the key; empty when it did not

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

// What the reader logs besides its errors: everything (the daemon object's start-up), or
// only what is wrong with the file (the process's check before it watches the network).
enum class startup_notes { all, problems_only };

// Reads the entries of in into settings; keys absent from in keep what settings holds.
// false when a value did not read: settings.error says which, the later keys are unread.
bool read_startup_entries(std::istream& in, daemon_startup_settings& settings,
                          startup_notes notes = startup_notes::all);

// Opens the first of paths that opens and reads it (from_file true, path set). When none
// opens, applies the fallback configuration path, web path, interface and port (from_file
// false). Other values are left as settings holds them. A value that did not read is in
// settings.error; startup_settings_usable logs it.
bool read_startup_file(daemon_startup_settings& settings,
                       const std::vector<std::string>& paths = default_startup_file_paths(),
                       startup_notes notes = startup_notes::all);

// Whether the daemon may start with what was read: every value read and, from a file, an
// interface named. Logs what is wrong at error level, naming the file and the key.
bool startup_settings_usable(const daemon_startup_settings& settings);
