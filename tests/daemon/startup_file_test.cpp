// The daemon's start-up file: keys, value shapes, corrections with their log lines, the
// fallback when no file exists, and the names the daemon keeps between reads.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "daemon/log_messages.h"
#include "daemon/ALSA_daemon.h"
#include "daemon/startup_file.h"

namespace {

// Feeds start-up text to the reader and pins the stored values, log lines, error text and the
// verdict on whether the daemon may start. Cases about content go through an in-memory stream.
// Cases about paths, the fallback or messages that name the file write a temporary one and hand
// over a list of paths. The final test reads twice through one ALSA_daemon, because the names it
// holds are shared between its reads. Where log lines are compared, the capture has to exist
// before the call that writes them.
daemon_startup_settings read_text(const std::string& text) {
    daemon_startup_settings s;
    std::istringstream in(text);
    read_startup_entries(in, s);
    return s;
}

// Owns a file on disk for as long as the object lives: the constructor creates and fills it, the
// destructor removes it. Keep it as a named local that outlasts the reads using its path.
struct temp_file {
    explicit temp_file(const std::string& text) {
        // mkstemp replaces the X's in place, so the pattern has to be a writable array rather than
        // a pointer to a literal.
        char pattern[] = "/tmp/daemon_startup_XXXXXX";
        const int fd = ::mkstemp(pattern);
        EXPECT_GE(fd, 0);
        ::close(fd);
        // The path has to be set before write, which opens the file by name and not through the
        // descriptor closed above.
        path = pattern;
        write(text);
    }
    ~temp_file() { std::remove(path.c_str()); }
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a following read. Truncation makes a second call replace the text, as the
    // two-read daemon test needs.
    void write(const std::string& text) const { std::ofstream(path, std::ios::trunc) << text; }
    std::string path;
};

// The numbers given differ from the defaults (512, 1024, 44100), so a key that went unread fails
// here. They are also values the reader takes uncorrected: 256 is a multiple of 8 between 48 and
// 1536.
TEST(StartupFile, EveryKeyReadAsItsTableSays) {
    const auto s = read_text(
        "config_pathname=/var/lib/tovren/config.json\n"
        "web_app_path=/srv/web\n"
        "interface_name=eth1\n"
        "device_name=Living room  player \n"
        "web_app_port=8080\n"
        "tic_frame_size_at_1fs=256\n"
        "max_tic_frame_size=12288\n"
        "source_name_prefix=Zone\n"
        "watchdog_process_name=player\n"
        "enable_ipc=1\n"
        "default_sample_rate=96000\n");
    EXPECT_EQ(s.config_pathname, "/var/lib/tovren/config.json");
    EXPECT_EQ(s.web_app_path, "/srv/web");
    EXPECT_EQ(s.interface_name, "eth1");
    EXPECT_EQ(s.device_name, "Living room  player ");  // the rest of the line, spaces kept
    // The port is held as text, unlike the frame sizes and the rate, so that an empty string can
    // stand for no port given.
    EXPECT_EQ(s.web_app_port, "8080");
    EXPECT_EQ(s.tic_frame_size_at_1fs, 256u);
    EXPECT_EQ(s.max_tic_frame_size, 12288u);
    EXPECT_EQ(s.source_name_prefix, "Zone");
    EXPECT_EQ(s.watchdog_process_name, "player");
    EXPECT_TRUE(s.enable_ipc);
    EXPECT_EQ(s.default_sample_rate, 96000u);
}

// These are the defaults of a file that was read but leaves keys out. They differ from the
// fallbacks used when no file opens, where config_pathname is filled in and the port is 9090.
TEST(StartupFile, MissingKeysKeepTheirDefaults) {
    const auto s = read_text("interface_name=eth0\n");
    EXPECT_EQ(s.config_pathname, "");
    EXPECT_EQ(s.web_app_path, default_web_app_path());
    EXPECT_EQ(s.web_app_port, "");
    EXPECT_EQ(s.tic_frame_size_at_1fs, 512u);
    EXPECT_EQ(s.max_tic_frame_size, 1024u);
    EXPECT_FALSE(s.enable_ipc);
    EXPECT_EQ(s.default_sample_rate, 44100u);
}

// An empty value used to take the whole next line as its value, losing that key.
TEST(StartupFile, AnEmptyValueIsEmptyAndTheNextLineKeepsItsKey) {
    // A path ends at its first blank: "/c.json extra words" gives "/c.json", and the remaining
    // words are dropped with their line, so interface_name after them is still found. The last
    // case ends without a newline, so the end of input has to close a value too.
    const struct {
        std::string text, config, web, interface;
    } cases[] = {
        {"config_pathname=\nweb_app_path=/x\ninterface_name=eth2\n", "", "/x", "eth2"},
        {"config_pathname=\r\nweb_app_path=/x\r\ninterface_name=eth2\r\n", "", "/x", "eth2"},
        {"config_pathname=   \nweb_app_path=/x\n", "", "/x", ""},
        {"web_app_path=\ninterface_name=\nconfig_pathname=/c.json\n", "/c.json", "", ""},
        {"config_pathname=/c.json extra words\ninterface_name=eth3\n", "/c.json", default_web_app_path(), "eth3"},
        {"config_pathname=", "", default_web_app_path(), ""},
    };
    for (const auto& c : cases) {
        const auto s = read_text(c.text);
        EXPECT_EQ(s.config_pathname, c.config) << c.text;
        // A key given empty and a key left out are different things here: "web_app_path=" stores
        // an empty string, while no such line leaves default_web_app_path().
        EXPECT_EQ(s.web_app_path, c.web) << c.text;
        EXPECT_EQ(s.interface_name, c.interface) << c.text;
    }
}

// A file saved on another system: CRLF line ends, a byte-order mark before the first key.
// The mark once hid config_pathname (and so chose paired-DAC mode), the CR stayed in names.
TEST(StartupFile, LineEndCarriageReturnsAndAByteOrderMarkAreNotPartOfTheEntries) {
    // The mark is a literal of its own because a hex escape takes in every hex digit after it:
    // joined to "config_pathname", \xBF would swallow the c. The third case ends in a bare CR with
    // no newline, which still counts as a line end.
    const struct {
        std::string text, config, device, port;
    } cases[] = {
        {"config_pathname=/c.json\r\ndevice_name=SF test\r\nweb_app_port=81\r\n", "/c.json", "SF test", "81"},
        {"\xEF\xBB\xBF" "config_pathname=/c.json\ndevice_name=SF test\n", "/c.json", "SF test", ""},
        {"\xEF\xBB\xBF" "config_pathname=/c.json\r\ndevice_name=SF test\r", "/c.json", "SF test", ""},
        {"device_name=a\rb \r\n", "", "a\rb ", ""},  // only the CR of the line end goes
    };
    for (const auto& c : cases) {
        const auto s = read_text(c.text);
        EXPECT_EQ(s.config_pathname, c.config) << c.text;
        EXPECT_EQ(s.device_name, c.device) << c.text;
        EXPECT_EQ(s.web_app_port, c.port) << c.text;
        // The mark and the CRs have to be dropped quietly, not reported as part of an unreadable
        // value.
        EXPECT_TRUE(s.error.empty()) << c.text << ": " << s.error;
    }
}

// A key runs up to the next '=', even across a line end. So "# the port\nweb_app_port" is one
// unknown key and its 81 is skipped, whereas "# note" after the last entry meets no '=' and spoils
// nothing. Only the first '=' separates, which is why "a=b" survives as a value.
TEST(StartupFile, KeysMatchExactlyAfterLeadingLineEndsAndTabs) {
    const struct {
        std::string text, interface, port;
    } cases[] = {
        {"\n\n\tinterface_name=eth4\n", "eth4", ""},
        {" interface_name=eth4\n", "", ""},               // a space is part of the key
        {"interface_name =eth4\n", "", ""},
        {"INTERFACE_NAME=eth4\n", "", ""},
        {"unknown=value with words\nweb_app_port=81\n", "", "81"},  // skipped with its value
        {"# the port\nweb_app_port=81\n", "", ""},   // a comment line joins the next key
        {"web_app_port=81\n# note\n", "", "81"},
        {"interface_name=a=b\n", "a=b", ""},
    };
    for (const auto& c : cases) {
        const auto s = read_text(c.text);
        EXPECT_EQ(s.interface_name, c.interface) << c.text;
        EXPECT_EQ(s.web_app_port, c.port) << c.text;
    }
}

// Too large a tic size is brought to the bound 1536, but too small a one goes to the default 512,
// not to 48. Others are rounded down to a multiple of 8, as 100 becomes 12 * 8 = 96. The bounds 48
// and 1536 pass without a message, and -8 counts as a number that is too small, not as an
// unreadable value.
TEST(StartupFile, FrameSizesAreCorrectedWithTheirWarnings) {
    const struct {
        std::string tic;
        unsigned want;
        std::string log;
    } tic_cases[] = {
        {"512", 512, ""},
        {"100", 96, "asked tic_frame_size_at_1fs is 100, this value is modified to 96 (ensure a multiple of 8)"},
        {"2000", 1536, "tic_frame_size_at_1fs is greater than 1536, value used will be 1536"},
        {"40", 512, "tic_frame_size_at_1fs is less than 48, value used will be 512"},
        {"-8", 512, "tic_frame_size_at_1fs is less than 48, value used will be 512"},
        {"48", 48, ""},
        {"1536", 1536, ""},
    };
    for (const auto& c : tic_cases) {
        // A new capture for each case, made before the read, keeps one case's warning out of the
        // next comparison.
        test::syslog_capture log;
        const auto s = read_text("tic_frame_size_at_1fs=" + c.tic + "\n");
        EXPECT_EQ(s.tic_frame_size_at_1fs, c.want) << c.tic;
        EXPECT_EQ(test::log_messages(log), c.log) << c.tic;
    }
    const struct {
        std::string max;
        // A number that is not accepted becomes the default 1024, even when it is too large: 32768
        // is not lowered to 16384. This is correction, not failure, so the start-up goes on.
        unsigned want;
    } max_cases[] = {{"5000", 1024}, {"12288", 12288}, {"16384", 16384}, {"1536", 1536}, {"0", 1024}, {"32768", 1024}};
    for (const auto& c : max_cases) {
        test::syslog_capture log;
        EXPECT_EQ(read_text("max_tic_frame_size=" + c.max + "\n").max_tic_frame_size, c.want) << c.max;
        EXPECT_EQ(test::log_messages(log), "") << c.max;  // silently
    }
}

TEST(StartupFile, SampleRateIsLogged) {
    test::syslog_capture log;
    EXPECT_EQ(read_text("default_sample_rate=48000\n").default_sample_rate, 48000u);
    // The rate is logged even when taken as given, whereas an accepted frame size such as 512 logs
    // nothing.
    EXPECT_EQ(test::log_messages(log), "Sample rate config 48000\n");
}

// A value that does not read as its key asks ends the reading there, and the daemon does
// not start on what it read: a junk enable_ipc once left config_pathname unread and the
// device started in paired mode without a word.
TEST(StartupFile, AnUnreadableValueStopsTheStartUp) {
    // The flag is compared as text, so "01" is refused although its number is 1. A number too
    // large to hold, such as 99999999999, gets the same message as a word. Empty is an error for
    // the flag and for max_tic_frame_size, but not for the port, as the second table shows.
    const struct {
        std::string bad, error;
    } cases[] = {
        {"enable_ipc=2", "enable_ipc \"2\" is not 0 or 1"},
        {"enable_ipc=yes", "enable_ipc \"yes\" is not 0 or 1"},
        {"enable_ipc=", "enable_ipc \"\" is not 0 or 1"},
        {"enable_ipc=01", "enable_ipc \"01\" is not 0 or 1"},
        {"tic_frame_size_at_1fs=many", "tic_frame_size_at_1fs \"many\" is not a decimal number"},
        {"tic_frame_size_at_1fs=512abc", "tic_frame_size_at_1fs \"512abc\" is not a decimal number"},
        {"tic_frame_size_at_1fs=99999999999", "tic_frame_size_at_1fs \"99999999999\" is not a decimal number"},
        {"max_tic_frame_size=", "max_tic_frame_size \"\" is not a decimal number"},
        {"max_tic_frame_size=-1024", "max_tic_frame_size \"-1024\" is not a decimal number"},
        {"default_sample_rate=fast", "default_sample_rate \"fast\" is not a decimal number"},
        {"default_sample_rate=-1", "default_sample_rate \"-1\" is not a decimal number"},
        {"default_sample_rate=48000Hz", "default_sample_rate \"48000Hz\" is not a decimal number"},
        // The resolver took 99999 as port 34463, 0 as any port and a service name as its port.
        {"web_app_port=99999", "web_app_port \"99999\" is not a port (1-65535)"},
        {"web_app_port=65536", "web_app_port \"65536\" is not a port (1-65535)"},
        {"web_app_port=0", "web_app_port \"0\" is not a port (1-65535)"},
        {"web_app_port=-80", "web_app_port \"-80\" is not a port (1-65535)"},
        {"web_app_port=http", "web_app_port \"http\" is not a port (1-65535)"},
    };
    for (const auto& c : cases) {
        // The bad line stands between good ones: interface_name before it shows that earlier
        // values are kept, and the keys after it show that reading stopped there.
        temp_file file("interface_name=eth5\n" + c.bad + "\nconfig_pathname=/c.json\nweb_app_port=82\nenable_ipc=1\n");
        daemon_startup_settings s;
        // True means only that a file was opened. The bad value is reported in s.error, so a
        // caller also has to ask startup_settings_usable.
        EXPECT_TRUE(read_startup_file(s, {file.path}));
        EXPECT_EQ(s.error, c.error) << c.bad;
        EXPECT_EQ(s.interface_name, "eth5") << c.bad;
        EXPECT_EQ(s.config_pathname, "") << c.bad;  // not read: and not started either
        EXPECT_FALSE(s.enable_ipc) << c.bad;
        // Started after the read, so that only what startup_settings_usable logs is compared.
        test::syslog_capture log;
        EXPECT_FALSE(startup_settings_usable(s)) << c.bad;
        // s.error carries no path; the refusal puts the path of the file that was read in front of
        // it.
        EXPECT_EQ(test::log_messages(log), file.path + ": not started: " + c.error + "\n") << c.bad;
    }
    const struct {
        // Both ends of the range, 1 and 65535, are accepted. The port is stored in plain decimal
        // form, so "08080" comes back as "8080", and an empty or blank value means no port rather
        // than an error.
        std::string good, port;
    } ports[] = {{"web_app_port=1", "1"}, {"web_app_port=65535", "65535"}, {"web_app_port=08080", "8080"},
                 {"web_app_port=", ""}, {"web_app_port=  \t", ""}};
    for (const auto& c : ports) {
        const auto s = read_text("interface_name=eth5\n" + c.good + "\n");
        EXPECT_EQ(s.error, "") << c.good;
        EXPECT_EQ(s.web_app_port, c.port) << c.good;
    }
    EXPECT_FALSE(read_text("enable_ipc=0\n").enable_ipc);
    EXPECT_TRUE(read_text("enable_ipc=1\n").enable_ipc);
}

// Names and paths go on to the device, its announcements and D-Bus: a value that is not
// UTF-8 text stops the start-up like any value that does not read; other text is read.
TEST(StartupFile, TextThatIsNotUtf8StopsTheStartUp) {
    // Byte sequences that are not valid UTF-8. Each is set between plain letters below, so the
    // check has to look inside the value and not only at its start or end.
    const char* shapes[] = {"\xED\xB0\x80", "\xED\xA0\x80", "\xED\xA0\xBD\xED\xB8\x80", "\xC0\xAE",
                            "\xE0\x80\xAE", "\xFF",         "\xFE",                     "\xE2\x82"};
    // The keys whose values are free text. web_app_port is absent because its own range check
    // already refuses anything but a number.
    for (const char* key : {"device_name", "source_name_prefix", "config_pathname", "web_app_path",
                            "watchdog_process_name", "interface_name"}) {
        for (const char* shape : shapes) {
            const auto s = read_text(std::string(key) + "=a" + shape + "b\ninterface_name=eth5\nenable_ipc=1\n");
            // This message names the key alone; the errors for numbers, ports and the flag quote
            // the value, which here could not be shown as text.
            EXPECT_EQ(s.error, std::string(key) + " is not valid UTF-8 text") << key << " " << shape;
            EXPECT_FALSE(s.enable_ipc) << "not read on";
        }
    }
    // Valid multi-byte characters come through byte for byte. The literal is split before "dio"
    // because d is a hex digit and would otherwise join the escape.
    const auto s = read_text("device_name=St\xC3\xBC" "dio \xE2\x82\xAC 1\ninterface_name=eth5\n");
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.device_name, "St\xC3\xBC" "dio \xE2\x82\xAC 1");
}

// An empty, junk or incomplete file used to leave the process watching for ever in
// silence: without an interface it does not start, and says so.
TEST(StartupFile, AFileWithoutAnInterfaceIsNotUsable) {
    // Junk without any '=' forms no key and so draws no warning, only the refusal. In "junk
    // line\ninterface_name=eth0" the junk becomes part of the key, so the interface is lost along
    // with the unknown key.
    const struct {
        std::string text;
        bool usable;
        std::string log;
    } cases[] = {
        {"", false, "not started: interface_name missing\n"},
        {"config_pathname=/c.json\nweb_app_port=81\n", false, "not started: interface_name missing\n"},
        {"interface_name=\nconfig_pathname=/c.json\n", false, "not started: interface_name missing\n"},
        {"interface_name=   \nconfig_pathname=/c.json\n", false, "not started: interface_name missing\n"},
        {"\x7f\x45LF junk\x01 without an equals sign", false, "not started: interface_name missing\n"},
        {"junk line\ninterface_name=eth0\n", false,
         "start-up file: unknown key \"junk line\\ninterface_name\" skipped\nnot started: interface_name missing\n"},
        {"interface_name=eth0\n", true, ""},
    };
    for (const auto& c : cases) {
        temp_file file(c.text);
        // Made before the read here, because the unknown-key warning comes from reading and the
        // refusal from the check after it, and both are compared.
        test::syslog_capture log;
        daemon_startup_settings s;
        EXPECT_TRUE(read_startup_file(s, {file.path}));
        EXPECT_EQ(startup_settings_usable(s), c.usable) << c.text;
        std::string want = c.log;
        // The file's path before the refusal.
        const auto at = want.find("not started");
        // The temporary path is known only at run time, so it is inserted at the refusal, which
        // may follow a warning line. The usable case has no refusal and its expected text stays
        // empty.
        if (at != std::string::npos) want.insert(at, file.path + ": ");
        // The mode chosen is said of every file read (tested on its own below).
        std::istringstream lines(test::log_messages(log));
        std::string got;
        for (std::string line; std::getline(lines, line);)
            if (line.find(" mode: ") == std::string::npos) got += line + "\n";
        EXPECT_EQ(got, want) << c.text;
    }
    // No file at all: the fallbacks, eth0 among them, start.
    daemon_startup_settings none;
    // False from the read does not forbid starting: with no file the fallback interface satisfies
    // the check on the next line.
    EXPECT_FALSE(read_startup_file(none, {"/nonexistent/a.conf"}));
    EXPECT_TRUE(startup_settings_usable(none));
}

// Unknown keys are skipped with a warning, shown on one line and cut; the process's own
// check reads quietly apart from them (the start-up logs the rest).
TEST(StartupFile, UnknownKeysAreWarnedAboutAndNotesFollowTheMode) {
    test::syslog_capture log;
    // Longer than the 64 characters a warning shows, so the message below ends in the first 64 and
    // "...".
    const std::string long_key(100, 'k');
    // An unknown key takes its value with it but does not end the reading: the port is lost to the
    // comment line, yet interface_name after the long key is still read.
    const auto s = read_text("# the port\nweb_app_port=81\n" + long_key + "=1\ninterface_name=eth0\n");
    EXPECT_EQ(s.web_app_port, "");
    EXPECT_EQ(s.interface_name, "eth0");
    EXPECT_EQ(test::log_messages(log), "start-up file: unknown key \"# the port\\nweb_app_port\" skipped\n"
                                       "start-up file: unknown key \"" + long_key.substr(0, 64) + "...\" skipped\n");

    const std::string text = "tic_frame_size_at_1fs=100\ndefault_sample_rate=48000\nbogus=1\n";
    daemon_startup_settings quiet;
    std::istringstream in(text);
    // In this mode the correction of 100 to 96 is still made; only its message and the one for the
    // sample rate are held back. The capture is the one used above, so the comparison relies on
    // log_messages not returning the two earlier warnings again.
    EXPECT_TRUE(read_startup_entries(in, quiet, startup_notes::problems_only));
    EXPECT_EQ(quiet.tic_frame_size_at_1fs, 96u);
    EXPECT_EQ(test::log_messages(log), "start-up file: unknown key \"bogus\" skipped\n");
}

TEST(StartupFile, FirstFileThatOpensWinsAndNoFileGivesTheFallbacks) {
    temp_file second("interface_name=eth7\nconfig_pathname=/c.json\n");
    daemon_startup_settings s;
    // The paths are tried in order, and one that does not open is passed over without failing the
    // read.
    EXPECT_TRUE(read_startup_file(s, {"/nonexistent/velmora_ravenna_daemon.conf", second.path}));
    EXPECT_TRUE(s.from_file);
    EXPECT_EQ(s.interface_name, "eth7");

    // Fresh settings, so that no value from the file read above can pass for a fallback.
    daemon_startup_settings none;
    test::syslog_capture log;
    EXPECT_FALSE(read_startup_file(none, {"/nonexistent/a.conf", "/nonexistent/b.conf"}));
    EXPECT_EQ(test::log_messages(log), std::string("configuration mode: config_pathname ") +
                                           startup_fallback_config_pathname + " (no start-up file found)\n");
    EXPECT_FALSE(none.from_file);
    EXPECT_FALSE(none.config_pathname.empty());  // so not paired-DAC mode
    EXPECT_EQ(none.config_pathname, startup_fallback_config_pathname);
    EXPECT_EQ(none.web_app_path, startup_fallback_web_app_path);
    EXPECT_EQ(none.interface_name, "eth0");
    // The port and the paths are where the fallbacks depart from the defaults for missing keys;
    // the sizes, the rate and the flag are the same in both.
    EXPECT_EQ(none.web_app_port, "9090");
    EXPECT_EQ(none.tic_frame_size_at_1fs, 512u);
    EXPECT_EQ(none.max_tic_frame_size, 1024u);
    EXPECT_EQ(none.default_sample_rate, 44100u);
    EXPECT_FALSE(none.enable_ipc);

    // The daemon's own read reaches the same fallbacks. A non-empty config_pathname is what keeps
    // it out of paired mode.
    ALSA_daemon daemon;
    daemon.read_startup_file({"/nonexistent/a.conf"});
    EXPECT_FALSE(daemon.paired_mode());
    EXPECT_EQ(daemon.interface_name(), "eth0");
}

// Between the two reads the same file is rewritten with config_pathname alone. The interface,
// device, prefix and watchdog names must then come from the first read, while the mode follows the
// newest config_pathname and the tic size returns to its default.
TEST(StartupFile, TheDaemonKeepsItsNamesAcrossReadsAndFollowsThePairedMode) {
    temp_file file(
        "interface_name=eth8\ndevice_name=Kitchen\nsource_name_prefix=Z\nwatchdog_process_name=p\n"
        "config_pathname=\ntic_frame_size_at_1fs=256\n");
    ALSA_daemon daemon;
    test::syslog_capture log;
    auto first = daemon.read_startup_file({file.path});
    EXPECT_TRUE(daemon.paired_mode());
    // Searched for instead of compared whole, since the capture covers both reads and holds other
    // lines as well.
    EXPECT_NE(log.text().find("paired-DAC mode: no config_pathname given in " + file.path), std::string::npos);
    EXPECT_EQ(first.tic_frame_size_at_1fs, 256u);

    file.write("config_pathname=/c.json\n");
    auto second = daemon.read_startup_file({file.path});
    EXPECT_FALSE(daemon.paired_mode());
    EXPECT_NE(log.text().find("configuration mode: config_pathname /c.json"), std::string::npos);
    EXPECT_EQ(daemon.interface_name(), "eth8");
    // The kept names are also filled into the returned settings, so a caller sees eth8 even though
    // the second file has no interface_name.
    EXPECT_EQ(second.interface_name, "eth8");
    EXPECT_EQ(second.device_name, "Kitchen");
    EXPECT_EQ(second.source_name_prefix, "Z");
    EXPECT_EQ(second.watchdog_process_name, "p");
    EXPECT_EQ(daemon.vdc_get_device_name(), "Kitchen");
    // The other values live for one read only.
    EXPECT_EQ(second.tic_frame_size_at_1fs, 512u);
}

}  // namespace
