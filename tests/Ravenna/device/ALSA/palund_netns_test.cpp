// The device core assembled by ALSA_Palund in host "a" of a pair fixture (real avahi, real
// HTTP server, the table-driven daemon side) and driven from host "b" with curl, the
// official CometD client and avahi-browse. The binary runs as PID 1 of a private PID and
// mount namespace (private_pids.sh), so the daemon's "killall aplay" reaches only the
// stand-in player of these tests, and the full-disk tmpfs stays private. Host b is entered
// through the host's /proc, which the wrapper keeps at $TOVREN_HOST_PROC.
//
// Run with "--daemon-child <port> <dir>" it is a second daemon process that only assembles
// the core and waits to be killed (the restart case).
#include <net/if.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/ALSA/ALSA_Palund.h"
#include "Ravenna/device/ALSA/ALSA_device.h"
#include "Ravenna/device/ALSA/ALSA_sessions.h"
#include "Ravenna/device/ALSA/command_tone_test.h"
#include "Ravenna/device/ALSA/table_callback.h"
#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/rest_api.h"
#include "common/log_capture.h"
#include "cometd/base.h"
#include "device/adservice.h"
#include "device/device.h"
#include "device/standard_network.h"
#include "httprtsp/file_request_handler.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "sap/services.h"
#include "tools/limits.h"
#include "tools/resolver.h"
#include "zeroconf/client.h"
#include "zeroconf/netns_peer.h"

namespace {

using tools::resolver::manager;

// Host a of the pair fixture, where this test runs.
constexpr const char* host_a = "198.18.0.1";
constexpr const char* if_a = "veth0";
constexpr std::chrono::seconds arrival{15};
constexpr const char* port = "39280";
constexpr const char* tone_2ch = "-D hw:1,0 -t wav -r 44100 /lumo/app/Vendor/Media/test_tone_2ch_44100.wav";
constexpr const char* tone_8ch = "-D hw:1,0 -t wav -r 44100 /lumo/app/Vendor/Media/test_tone_8ch_44100.wav";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

std::string make_dir() {
    char dir[] = "/tmp/palund_test_XXXXXX";
    if (!mkdtemp(dir)) return {};
    return dir;
}

struct http_answer {
    std::string status;  // "200", "000" when nothing answered
    std::vector<std::string> content_types;
    std::string body;
};

// argv running cmd in host b: its avahi daemon's network and mount namespaces, reached
// through the host's /proc (ours shows only our own processes).
std::vector<std::string> in_b(const std::vector<std::string>& cmd) {
    static const std::string pid = [] {
        std::string p = test::run({test::env("TOVREN_NETNS"), "pid", test::env("TOVREN_FIXTURE"), "b"});
        while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
        return p;
    }();
    const std::string ns = test::env("TOVREN_HOST_PROC") + "/" + pid + "/ns/";
    std::vector<std::string> argv{"nsenter", "--net=" + ns + "net", "--mount=" + ns + "mnt", "--"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return argv;
}

// Polls avahi-browse in host b until name resolves under type, or (gone) is no longer browsed
// at all. The gone check does not resolve: avahi-browse -rt waits for every resolve it began,
// and one of a service going meanwhile never ends.
bool browse_in_b(const std::string& type, const std::string& name, bool gone, test::browse_line* found = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        bool listed = false;
        if (gone) {
            for (auto& line : test::split(test::run(in_b({"avahi-browse", "-pt", type})), '\n')) {
                auto f = test::split(line, ';');  // +;iface;proto;name;type;domain
                if (f.size() > 3 && f[0] == "+" && test::unescape_label(f[3]) == name) listed = true;
            }
        } else {
            for (auto& l : test::resolved_lines(test::run(in_b({"avahi-browse", "-rpt", type})))) {
                if (l.name != name) continue;
                listed = true;
                if (found) *found = l;
            }
        }
        if (listed != gone) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// One request from host b with curl: the headers as received (-D -) and the body.
http_answer curl(const std::string& method, const std::string& path, const std::string* body) {
    std::vector<std::string> cmd{"curl", "-s", "-m", "20", "-D", "-", "-X", method};
    if (body) {
        cmd.push_back("--data-binary");
        cmd.push_back(*body);
    }
    cmd.push_back(std::string("http://") + host_a + ":" + port + path);
    const std::string out = test::run(in_b(cmd));
    http_answer a;
    a.status = "000";
    const auto end = out.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.body = out.substr(end + 4);
    std::istringstream lines(out.substr(0, end));
    std::string line;
    std::getline(lines, line);
    if (line.size() >= 12) a.status = line.substr(9, 3);
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r')) value.pop_back();
        if (name == "content-type") a.content_types.push_back(value);
    }
    return a;
}

http_answer curl(const std::string& method, const std::string& path, const std::string& body) {
    return curl(method, path, &body);
}

// "000" when the port refuses.
std::string status_only(const std::string& path) {
    return test::run(in_b({"curl", "-s", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                         std::string("http://") + host_a + ":" + port + path}));
}

// The stand-in player: first on PATH as "aplay"; appends "<pid> <sockets held> <argv>" to
// the record and plays (sleeps) until it is stopped.
void install_standin(const std::string& dir, const std::string& record) {
    write_file(dir + "/aplay",
               "#!/bin/sh\n"
               "s=$(ls -l /proc/$$/fd | grep -c socket:)\n"
               "echo \"$$ $s $*\" >> " + record + "\n"
               "trap 'kill $p 2>/dev/null; exit 143' TERM\n"
               "sleep 120 & p=$!\n"
               "wait $p\n",
               0755);
    setenv("PATH", (dir + ":" + test::env("PATH")).c_str(), 1);
}

struct played {
    pid_t pid = 0;
    int sockets = -1;
    std::string args;
};

std::vector<played> plays(const std::string& record) {
    std::vector<played> out;
    std::istringstream in(read_file(record));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        played p;
        f >> p.pid >> p.sockets;
        std::getline(f, p.args);
        if (!p.args.empty() && p.args.front() == ' ') p.args.erase(0, 1);
        out.push_back(p);
    }
    return out;
}

// A log record's text is "In <file>, line <n>: " and the message.
bool is_message(const std::string& record, const std::string& message) {
    const std::string tail = ": " + message;
    return record.size() >= tail.size() && record.compare(record.size() - tail.size(), tail.size(), tail) == 0;
}

bool alive(pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    // A zombie (reparented to us, PID 1 here) no longer plays.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Bounded polls on things another process changes.
template <class F>
bool eventually(F f, std::chrono::seconds limit = arrival) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

struct Palund : testing::Test {
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "needs the pair fixture (netns label)";
        ASSERT_EQ(getpid(), 1) << "must run as PID 1 of its own PID namespace (private_pids.sh)";
        ASSERT_FALSE(test::env("TOVREN_HOST_PROC").empty()) << "private_pids.sh keeps the host's /proc";
        dir = make_dir();
        ASSERT_FALSE(dir.empty());
        config = dir + "/config.json";
        record = dir + "/played";
        install_standin(dir, record);
        cb.device_name = test::unique_name("Palund");
        cb.host_name = test::unique_name("host");
    }
    void TearDown() override {
        if (!test::in_fixture()) return;
        stop_tones();
        core.reset();
        if (!dir.empty()) test::run({"rm", "-rf", dir});
    }
    // Ends every stand-in player by its pid (they are ours: PID 1 inherits orphans).
    void stop_tones() {
        for (const auto& p : plays(record)) {
            if (kill(p.pid, SIGTERM) == 0) waitpid(p.pid, nullptr, 0);
        }
    }
    bool init() { return core->Init(false, cb, config, dir, if_a, port); }
    played wait_play(std::size_t n) {
        if (!eventually([&] { return plays(record).size() >= n; })) return {};
        return plays(record)[n - 1];
    }

    std::string dir, config, record;
    test::table_callback cb;
    std::unique_ptr<ALSA_Palund> core = std::make_unique<ALSA_Palund>();
    test::syslog_capture log;
};

struct rest_case {
    const char* method;
    const char* path;
    const char* body;  // null: no body
    const char* status;
    const char* reply;  // whole body, or its beginning when prefix
    bool prefix;
};

TEST_F(Palund, EveryRestRouteAnswersWithOneContentType) {
    ASSERT_TRUE(init());
    const rest_case cases[] = {
        {"POST", "/API/configure_device", R"({"path":"$.identity.name","value":"Bench 2"})", "200",
         R"({"code":200,"error":"Success"})", false},
        {"GET", "/API/get_device_status", R"({"path":"$.identity.name"})", "200",
         R"({"code":200,"error":"Success","data":{"path":"$.identity.name","value":"Bench 2"}})", false},
        {"GET", "/API/get_device_status", R"({"path":"$"})", "200",
         R"({"code":200,"error":"Success","data":{"path":"$","value":{)", true},
        {"GET", "/API/get_device_status", R"({"path":"$.nope"})", "404",
         R"({"code":404,"error":"no such path: $.nope"})", false},
        // A last step ".id" answers the member, not the object that holds it.
        {"GET", "/API/get_device_status", R"({"path":"$.ios[0].id"})", "200",
         R"({"code":200,"error":"Success","data":{"path":"$.ios[0].id","value":")", true},
        {"GET", "/API/get_device_status", R"({"path":"$.identity.id"})", "404",
         R"({"code":404,"error":"no such path: $.identity.id"})", false},
        {"GET", "/API/get_device_status", R"({"path":"$.id"})", "404", R"({"code":404,"error":"no such path: $.id"})",
         false},
        // The node's API cannot listen on the web port: refused whole, nothing of it taken.
        {"POST", "/API/configure_device", R"({"path":"$.NMOS.api.port","value":39280})", "400",
         R"({"code":400,"error":"the NMOS api port 39280 is the device's web port: the node needs a port of its own"})",
         false},
        {"POST", "/API/configure_device", R"({"path":"$.NMOS","value":{"api":{"enable":true,"port":39280}}})", "400",
         R"({"code":400,"error":"the NMOS api port 39280 is the device's web port: the node needs a port of its own"})",
         false},
        {"GET", "/API/get_device_status", R"({"way":"$"})", "400",
         R"({"code":400,"error":"Invalid json; \"path\" entry missing"})", false},
        {"GET", "/API/configure_device", R"({"path":"$.identity.name","value":"x"})", "405",
         R"({"code":405,"error":"Only POST supported"})", false},
        {"PUT", "/API/send_command", R"({"command":"update"})", "405", R"({"code":405,"error":"Only POST supported"})",
         false},
        {"POST", "/API/get_device_status", R"({"path":"$"})", "405", R"({"code":405,"error":"Only GET supported"})",
         false},
        {"POST", "/API/send_query", R"({"query":"frameSize"})", "405", R"({"code":405,"error":"Only GET supported"})",
         false},
        {"POST", "/API/configure_device", nullptr, "400", R"({"code":400,"error":"Content empty"})", false},
        // The route is checked before the body.
        {"GET", "/API/nope", nullptr, "404", R"js({"code":404,"error":"Unknown route: /API/nope (known: /API/configure_device, /API/get_device_status, /API/send_command, /API/send_query)"})js", false},
        {"POST", "/API/configure_device", "xyz", "400", R"({"code":400,"error":"Unable to parse json content"})",
         false},
        {"POST", "/API/configure_device", R"({"path":"$"})", "400",
         R"({"code":400,"error":"Invalid json; \"path\" or \"value\" entries missing"})", false},
        {"POST", "/API/configure_device", R"(["path","value"])", "400",
         R"({"code":400,"error":"Invalid json; \"path\" or \"value\" entries missing"})", false},
        // A value the device refuses is the client's mistake: 400 with the reason.
        {"POST", "/API/configure_device", R"({"path":"$.network.PTP.Master","value":{"Prio1":256}})", "400",
         R"({"code":400,"error":"Prio1 256 is outside 0 to 255"})", false},
        {"POST", "/API/configure_device", R"({"path":"$.nope","value":1})", "400",
         R"({"code":400,"error":"Unknown path: $.nope"})", false},
        // What names no session is not found; nothing is deleted.
        {"POST", "/API/configure_device", R"({"path":"$.sessions.sinks[?(@.id==99)][0]","value":null})", "404",
         R"({"code":404,"error":"Sink not found: session_id = 99"})", false},
        {"POST", "/API/configure_device", R"({"path":"$.sessions.sources[?(@.id==99)][0]","value":null})", "404",
         R"({"code":404,"error":"Source not found: session_id = 99"})", false},
        // A rate the device does not have never reaches the driver.
        {"POST", "/API/configure_device", R"({"path":"$.ios[0].configuration","value":{"sampleRate":12345}})", "400",
         R"({"code":400,"error":"sampleRate 12345 is not supported (supported: )", true},
        {"GET", "/API/send_query", R"({"query":"frameSize"})", "200", R"({"code":200,"error":"Success","data":{)",
         true},
        {"GET", "/API/send_query", R"({"query":"nope"})", "400",
         R"({"code":400,"error":"Unknown query: nope (known: sessions, sessions_ex, devices, devices_ex, )", true},
        {"GET", "/API/send_query", R"({"ask":"frameSize"})", "400",
         R"({"code":400,"error":"Invalid json; \"query\" entries missing"})", false},
        {"POST", "/API/send_command", R"({"command":"update"})", "200", R"({"code":200,"error":"Success"})", false},
        {"POST", "/API/send_command", R"({"command":"nope"})", "400",
         R"({"code":400,"error":"Unknown command: nope (known: update, )", true},
        {"POST", "/API/send_command", R"({"do":"update"})", "400",
         R"({"code":400,"error":"Invalid json; \"command\" entries missing"})", false},
        {"GET", "/API", R"({"path":"$"})", "404", R"js({"code":404,"error":"Unknown route: /API (known: /API/configure_device, /API/get_device_status, /API/send_command, /API/send_query)"})js", false},
        {"GET", "/API/", R"({"path":"$"})", "404", R"js({"code":404,"error":"Unknown route: /API/ (known: /API/configure_device, /API/get_device_status, /API/send_command, /API/send_query)"})js", false},
        {"GET", "/API/get_device_stat", R"({"path":"$"})", "404",
         R"js({"code":404,"error":"Unknown route: /API/get_device_stat (known: /API/configure_device, /API/get_device_status, /API/send_command, /API/send_query)"})js", false},
        {"GET", "/API/get_device_status?path=$", R"({"path":"$"})", "404",
         R"js({"code":404,"error":"Unknown route: /API/get_device_status?path=$ (known: /API/configure_device, /API/get_device_status, /API/send_command, /API/send_query)"})js", false},
    };
    int errors = 0;
    for (const auto& c : cases) {
        const std::string what = std::string(c.method) + " " + c.path + " " + (c.body ? c.body : "(no body)");
        const std::string body = c.body ? c.body : "";
        const http_answer a = curl(c.method, c.path, c.body ? &body : nullptr);
        EXPECT_EQ(a.status, c.status) << what;
        if (c.prefix)
            EXPECT_EQ(a.body.substr(0, std::string(c.reply).size()), c.reply) << what << "\n" << a.body;
        else
            EXPECT_EQ(a.body, c.reply) << what;
        EXPECT_EQ(a.content_types, std::vector<std::string>{"application/json; charset=utf-8"}) << what;
        errors += std::string(c.status) != "200";
    }
    // The device took the new name.
    device::ALSA_device* dev = core->GetALSADevice();
    ASSERT_NE(dev, nullptr);
    EXPECT_NE(rapidjson::ConstValueRef(*dev->get_state()).ToString().find("\"name\":\"Bench 2\""), std::string::npos);

    // Every non-200 reply is logged under the same text, whatever the endpoint, within the
    // bound on records a peer causes: those left out are counted, never written as another text.
    int logged = 0;
    unsigned long long left_out = 0;
    for (const auto& r : log.take()) {
        logged += r.text.find(": configure_device error: ") != std::string::npos;
        const std::size_t at = r.text.find(" records like the next one were left out");
        if (at != std::string::npos) {
            std::size_t start = at;
            while (start > 0 && std::isdigit(static_cast<unsigned char>(r.text[start - 1]))) --start;
            left_out += std::stoull(r.text.substr(start, at - start));
        }
    }
    EXPECT_GE(logged, std::min(errors, int(tools::limits::log_peer_records_per_window)));
    EXPECT_LE(logged + int(left_out), errors);
}

TEST_F(Palund, CommandsGetDeviceStatusAnswersAnyRequestWithTheCompactState) {
    ASSERT_TRUE(init());
    const http_answer whole = curl("GET", "/API/get_device_status", R"({"path":"$"})");
    const std::string head = R"({"code":200,"error":"Success","data":)";
    ASSERT_EQ(whole.body.substr(0, head.size()), head);
    const std::string state = whole.body.substr(head.size(), whole.body.size() - head.size() - 1);
    for (const char* method : {"GET", "POST", "DELETE"}) {
        for (const char* path : {"/commands/get_device_status", "/commands/get_device_status?x=1"}) {
            const http_answer a = curl(method, path, std::string("anything"));
            EXPECT_EQ(a.status, "200") << method << " " << path;
            EXPECT_EQ(a.content_types, std::vector<std::string>{"text/plain; charset=utf-8"}) << method;
            EXPECT_EQ(a.body, state) << method << " " << path;
        }
    }
}

TEST_F(Palund, ConfigureReachesTheOfficialCometdClient) {
    ASSERT_TRUE(init());
    test::child client(in_b({"node", std::string(TESTS_DIR) + "/Ravenna/device/ALSA/palund_settings_client.mjs", host_a, port}));
    ASSERT_TRUE(client.wait_for_output("SUBSCRIBED", std::chrono::seconds(30))) << client.output();
    EXPECT_EQ(curl("POST", "/API/configure_device", R"({"path":"$.identity.name","value":"Bench 2"})").status, "200");
    EXPECT_TRUE(client.wait_for_output(R"(MSG {"path":"$.identity.name","value":"Bench 2"})", std::chrono::seconds(30)))
        << client.output();
}

// A rename still registering its name with DNS-SD when the core goes: the device ends
// with its timers while the event loop runs, not on a loop thread after the loop stopped
// (each timer's stop then waited out its whole bound).
TEST_F(Palund, DestroyDuringARenameEndsTheDeviceTimersAtOnce) {
    ASSERT_TRUE(init());
    const std::string name = test::unique_name("Renamed");
    EXPECT_EQ(curl("POST", "/API/configure_device", R"({"path":"$.identity.name","value":")" + name + "\"}").status,
              "200");
    core->Destroy();
    const std::string all = log.text();
    EXPECT_NE(all.find("[device_base] timer terminated"), std::string::npos) << all;
    EXPECT_EQ(all.find("never terminates"), std::string::npos) << all;
    EXPECT_EQ(all.find("still held elsewhere"), std::string::npos) << all;
}

// A change whose save fails (the configuration's disk is full) stays applied, and both
// ways in say so with the reason: REST 500 and a CometD error reply "Applied but not
// saved: ...". With space back, the next change saves it too.
TEST_F(Palund, FailedSaveIsAnsweredAppliedButNotSaved) {
    const std::string disk = dir + "/disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k"), 0) << "needs a private mount namespace";
    config = disk + "/config.json";
    ASSERT_TRUE(init());
    // Fill what is left of the disk.
    test::run({"sh", "-c", "cat /dev/zero > " + disk + "/filler 2>/dev/null; true"});
    const http_answer a = curl("POST", "/API/configure_device", R"({"path":"$.identity.name","value":"Full disk"})");
    EXPECT_EQ(a.status, "500");
    EXPECT_EQ(a.body, R"({"code":500,"error":"Applied but not saved: No space left on device"})");
    EXPECT_EQ(a.content_types, std::vector<std::string>{"application/json; charset=utf-8"});
    EXPECT_EQ(curl("GET", "/API/get_device_status", R"({"path":"$.identity.name"})").body,
              R"({"code":200,"error":"Success","data":{"path":"$.identity.name","value":"Full disk"}})");
    const std::string reply =
        test::run(in_b({"node", std::string(TESTS_DIR) + "/Ravenna/device/ALSA/palund_settings_client.mjs", host_a,
                        port, R"({"path":"$.sessions.sinks_SSM","value":true})"}));
    EXPECT_NE(reply.find(R"(REPLY {"successful":false,"error":"Applied but not saved: No space left on device"})"),
              std::string::npos)
        << reply;

    test::run({"rm", "-f", disk + "/filler"});
    EXPECT_EQ(curl("POST", "/API/configure_device", R"({"path":"$.sessions.sinks_safety_playout_delay_at_1FS","value":64})")
                  .body,
              R"({"code":200,"error":"Success"})");
    const std::string saved = read_file(config);
    EXPECT_NE(saved.find(R"("identity":{"name":"Full disk"})"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("sinks_SSM":true)"), std::string::npos) << saved;
    core.reset();
    umount2(disk.c_str(), MNT_DETACH);
}

TEST_F(Palund, InitPublishesAndDestroyWithdrawsLeavingTheRestEntries) {
    ASSERT_TRUE(init());
    test::browse_line found;
    ASSERT_TRUE(browse_in_b("_http._tcp", cb.device_name, false, &found)) << "browsed after Init";
    EXPECT_EQ(found.port, port);
    EXPECT_EQ(status_only("/commands/tone_test?ping"), "200");
    ASSERT_NE(wait_play(1).pid, 0);
    // The table of entries, each at slot 0 (the one interface's slot and the process-wide one).
    struct entry {
        const char* type;
        bool present;
        bool kept;  // stays after Destroy
    };
    auto entries = [] {
        return std::vector<entry>{
            {"zeroconf::client", manager::is_item<zeroconf::client>(0), false},
            {"io_service_helper", manager::is_item<httprtsp::io_service_helper>(0), false},
            {"io_service", manager::is_item<boost::asio::io_service>(0), false},
            {"request_handler", manager::is_item<httprtsp::request_handler>(0), false},
            {"server", manager::is_item<httprtsp::server>(0), false},
            {"CIGMP", manager::is_item<CIGMP>(0), false},
            {"service_browser", manager::is_item<sap::service_browser>(0), false},
            {"service_publisher", manager::is_item<sap::service_publisher>(0), false},
            {"adservice", manager::is_item<device::adservice>(0), false},
            {"cometd::handler", manager::is_item<cometd::handler>(0), false},
            {"file_request_handler", manager::is_item<httprtsp::file_request_handler>(0), false},
            {"standard_network", manager::is_item<device::standard_network>(0), false},
            {"device", manager::is_item<device::device>(0), false},
            {"command_tone_test", manager::is_item<command_tone_test>(0), false},
            {"get_device_status_handler", manager::is_item<get_device_status_handler>(0), true},
            {"api_handler", manager::is_item<api_handler>(0), true},
        };
    };
    for (const auto& e : entries()) EXPECT_TRUE(e.present) << e.type;
    EXPECT_FALSE(manager::is_item<httprtsp::server>(1)) << "one interface, one slot";
    stop_tones();

    core->Destroy();
    EXPECT_TRUE(browse_in_b("_http._tcp", cb.device_name, true)) << "withdrawn after Destroy";
    EXPECT_EQ(status_only("/API"), "000") << "the port refuses";
    EXPECT_EQ(core->GetALSADevice(), nullptr);
    for (const auto& e : entries()) EXPECT_EQ(e.present, e.kept) << e.type << " after Destroy";
    EXPECT_TRUE(std::ifstream(config).good()) << "saved on Destroy";
}

TEST_F(Palund, SecondInitSavesAndRebuilds) {
    ASSERT_TRUE(init());
    device::ALSA_device* first = core->GetALSADevice();
    ASSERT_NE(first, nullptr);
    std::remove(config.c_str());
    ASSERT_TRUE(init());
    EXPECT_TRUE(std::ifstream(config).good()) << "the first core was saved";
    EXPECT_NE(core->GetALSADevice(), nullptr);
    EXPECT_EQ(curl("GET", "/API/get_device_status", R"({"path":"$.identity.serial"})").body,
              R"({"code":200,"error":"Success","data":{"path":"$.identity.serial","value":"SN-0001"}})");
    EXPECT_EQ(status_only("/commands/tone_test"), "200");
    EXPECT_NE(wait_play(1).pid, 0);
    stop_tones();
}

// The generic core with a device of its own: SAP switched off, or a factory that fails.
class plain_core : public palund_base {
public:
    plain_core(test::table_callback& cb, std::string config, bool fail) : cb_(cb), fail_(fail) {
        config_path_ = std::move(config);
    }
    ~plain_core() override { destroy(); }

protected:
    std::shared_ptr<device::standard_network> create_network(void*) override {
        return std::make_shared<device::ALSA_network>();
    }
    std::shared_ptr<device::device> create_device(void*) override {
        if (fail_) throw std::runtime_error("no device today");
        return std::make_shared<device::ALSA_device>(
            false, cb_, config_path_, device_id_, tools::resolver::get<cometd::handler>(0),
            tools::resolver::get<boost::asio::io_service>(0), tools::resolver::get<httprtsp::file_request_handler>(0),
            tools::resolver::get<device::standard_network>(0));
    }

private:
    test::table_callback& cb_;
    bool fail_;
};

std::vector<CNetworkInterfaceInfo> one_interface() {
    CNetworkInterfaceInfo nic;
    nic.index = static_cast<std::int32_t>(if_nametoindex(if_a));
    nic.address = host_a;
    nic.port = port;
    return {nic};
}

TEST_F(Palund, WithoutSapNoSapEntries) {
    plain_core plain(cb, config, false);
    ASSERT_TRUE(plain.init(&cb, dir, one_interface(), 2, false, false));
    EXPECT_TRUE(manager::is_item<device::device>(0));
    EXPECT_FALSE(manager::is_item<sap::service_browser>(0));
    EXPECT_FALSE(manager::is_item<sap::service_publisher>(0));
    EXPECT_EQ(curl("GET", "/API/get_device_status", R"({"path":"$.identity.serial"})").status, "200");
    EXPECT_TRUE(plain.destroy());
    EXPECT_FALSE(plain.initialised());
    EXPECT_FALSE(manager::is_item<device::device>(0));
    EXPECT_TRUE(std::ifstream(config).good()) << "saved after a completed start-up";
}

// A failed assembly keeps what it registered; destroy then removes it without a save.
TEST_F(Palund, FailedAssemblyIsRemovedWithoutASave) {
    plain_core plain(cb, config, true);
    log.take();
    EXPECT_FALSE(plain.init(&cb, dir, one_interface(), 2, true, true));
    bool seen = false;
    for (const auto& r : log.take()) seen = seen || is_message(r.text, "runtime error while palund_base::Init: no device today\n");
    EXPECT_TRUE(seen);
    EXPECT_TRUE(plain.initialising());
    EXPECT_FALSE(plain.initialised());
    EXPECT_TRUE(manager::is_item<httprtsp::server>(0));
    EXPECT_TRUE(manager::is_item<device::standard_network>(0));
    EXPECT_TRUE(plain.destroy());
    EXPECT_FALSE(plain.initialising());
    EXPECT_FALSE(manager::is_item<httprtsp::server>(0));
    EXPECT_FALSE(manager::is_item<device::standard_network>(0));
    EXPECT_FALSE(manager::is_item<zeroconf::client>(0));
    EXPECT_EQ(status_only("/"), "000");
    EXPECT_FALSE(std::ifstream(config).good());
}

TEST_F(Palund, DestroyOfAnIdleCoreSavesNothing) {
    core->Destroy();
    EXPECT_FALSE(std::ifstream(config).good());
    EXPECT_FALSE(manager::is_item<device::device>(0));
}

TEST_F(Palund, DestructorLeavesTheToneEntry) {
    ASSERT_TRUE(init());
    core.reset();
    EXPECT_FALSE(manager::is_item<device::device>(0));
    EXPECT_FALSE(manager::is_item<httprtsp::server>(0));
    EXPECT_TRUE(manager::is_item<command_tone_test>(0));
    manager::remove_item<command_tone_test>();
}

TEST_F(Palund, BadInterfaceRegistersNothing) {
    // An interface without an IPv4 address, beside one that does not exist.
    test::run({"ip", "link", "add", "palund0", "type", "veth", "peer", "name", "palund1"});
    test::run({"ip", "link", "set", "palund0", "up"});
    ASSERT_NE(if_nametoindex("palund0"), 0u);
    for (const char* name : {"nope0", "palund0", ""}) {
        log.take();
        EXPECT_FALSE(core->Init(false, cb, config, dir, name, port)) << name;
        const std::string expected =
            std::string("ALSA_Palund::Init: unable to get the serverIP or interface index from interface ") + name + "\n";
        bool seen = false;
        for (const auto& r : log.take()) seen = seen || is_message(r.text, expected);
        EXPECT_TRUE(seen) << name;
        EXPECT_FALSE(manager::is_item<httprtsp::request_handler>(0)) << name;
        EXPECT_FALSE(manager::is_item<device::device>(0)) << name;
        EXPECT_FALSE(manager::is_item<zeroconf::client>(0)) << name;
    }
    EXPECT_EQ(status_only("/"), "000");
    test::run({"ip", "link", "del", "palund0"});
}

TEST_F(Palund, ToneIndexChoosesTheFile) {
    ASSERT_TRUE(init());
    struct tone_case {
        const char* body;
        const char* args;
    };
    const tone_case cases[] = {{"1", tone_8ch}, {"0", tone_2ch}, {"", tone_2ch}, {"abc", tone_2ch}};
    std::size_t n = 0;
    for (const auto& c : cases) {
        // The empty 200 reaches curl while the tone plays (the player sleeps for 2 minutes).
        const http_answer a = curl("POST", "/commands/tone_test", std::string(c.body));
        EXPECT_EQ(a.status, "200") << c.body;
        EXPECT_EQ(a.body, "") << c.body;
        const played p = wait_play(++n);
        EXPECT_EQ(p.args, c.args) << c.body;
        EXPECT_TRUE(alive(p.pid)) << c.body << ": still playing after the reply";
        // The next request's "killall aplay" ends this one.
    }
    // "7" stops the playing tone and plays nothing.
    const pid_t last = plays(record).back().pid;
    log.take();
    EXPECT_EQ(curl("GET", "/commands/tone_test", std::string("7")).status, "200");
    EXPECT_TRUE(eventually([&] { return !alive(last); })) << "killall ended the tone";
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : log.take())
            if (is_message(r.text, "command_tone_test: unmaped index: 7\n")) return true;
        return false;
    }));
    EXPECT_EQ(plays(record).size(), n);
}

std::atomic<int> interrupts{0};
void on_interrupt(int) { interrupts++; }

// The daemon's stop signal is not lost while a tone plays, and the player holds none of the
// daemon's sockets.
TEST_F(Palund, ToneKeepsSigintAndNoSocketReachesThePlayer) {
    ASSERT_TRUE(init());
    struct sigaction action {}, old{};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &action, &old), 0);
    interrupts = 0;
    EXPECT_EQ(curl("POST", "/commands/tone_test", std::string("1")).status, "200");
    const played p = wait_play(1);
    ASSERT_TRUE(alive(p.pid));
    EXPECT_EQ(p.sockets, 0) << "descriptors of the daemon reached the player";
    kill(getpid(), SIGINT);
    EXPECT_TRUE(eventually([] { return interrupts.load() == 1; }));
    EXPECT_TRUE(alive(p.pid));
    sigaction(SIGINT, &old, nullptr);
}

// A daemon killed while its tone plays: the next daemon binds the same port at once.
TEST_F(Palund, ToneOutlivingItsDaemonKeepsNoPort) {
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    test::child daemon({self, "--daemon-child", dir});
    ASSERT_TRUE(daemon.wait_for_output("READY", std::chrono::seconds(60))) << daemon.output();
    EXPECT_EQ(curl("POST", "/commands/tone_test", std::string("0")).status, "200");
    const played p = wait_play(1);
    ASSERT_TRUE(alive(p.pid));
    kill(daemon.pid(), SIGKILL);
    daemon.wait();
    ASSERT_TRUE(alive(p.pid)) << "the tone outlives its daemon";
    EXPECT_TRUE(init()) << "the port is free";
    EXPECT_EQ(status_only("/commands/get_device_status"), "200");
}

// The second daemon of ToneOutlivingItsDaemonKeepsNoPort.
int daemon_child(const std::string& dir) {
    test::table_callback cb;
    ALSA_Palund core;
    if (!core.Init(false, cb, dir + "/child.json", dir, if_a, port)) return 1;
    std::printf("READY\n");
    std::fflush(stdout);
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--daemon-child") return daemon_child(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
