// tovren-driver-sim: the simulated kernel audio driver for daemon runs.
//
//   tovren-driver-sim [--port <netlink port id>] [--fault <fault line>]... --control <unix socket path>
//
// A --fault line is the control socket's "fault" command, in force before the first request
// (a daemon that finds the driver back asks it before any control line could arrive).
// Serves the driver on NETLINK_USERSOCK (run the daemon with TOVREN_DRIVER=usersock:<port>
// in the same network namespace) and takes JSON lines on the control socket, one answer
// line each ({"ok":true,...} or {"ok":false,"error":...}):
//   {"cmd":"inject","id":5,"data":"<hex>"}      driver request; answers id, errCode, data
//   {"cmd":"set_stream_status","handle":H,"status":16,"min_time":64}
//   {"cmd":"set_ptp_status","state":2,"gmid":G,"jitter":0}
//   {"cmd":"set_ptp_config","domain":0,"dscp":46}
//   {"cmd":"set_channels","inputs":8,"outputs":8}
//   {"cmd":"fault","id":13,"errCode":-4|"reply_size":3|"announce":1001|"no_answer":true|"answer_id":21|"delay_ms":2500}
//   {"cmd":"clear_faults"}  {"cmd":"streams"}  {"cmd":"calls"}  {"cmd":"state"}  {"cmd":"quit"}
// Prints "driver-sim port=<port> control=<path>" once both are up; ends on SIGTERM, SIGINT
// or "quit".

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "daemon/driver_sim/driver_endpoint.h"

namespace {

using writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Two lower-case digits per byte, high nibble first: {0x0a, 0xff} gives "0aff" and an empty vector
// gives "". The bytes are unsigned, so both indexes stay within 0..15.
std::string to_hex(const std::vector<std::uint8_t>& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Inverse of to_hex that also takes upper-case digits. An empty string is valid and gives no
// bytes. On false, out must not be used: an odd length leaves its old content, and a bad digit
// leaves the bytes decoded before it.
bool from_hex(const std::string& s, std::vector<std::uint8_t>& out) {
    // Value of one hex digit, or -1 for any other character, so a bad digit can be told from a
    // real 0.
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (s.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = nib(s[i]), lo = nib(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // Both nibbles are 0..15, so the sum fits a byte: "1f" gives 1 * 16 + 15 = 31.
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

// A complete refusal line, without the newline that main adds. The writer escapes quotes and
// control characters in what, so text taken from a request can be put in it.
std::string error_line(const std::string& what) {
    rapidjson::StringBuffer sb;
    writer w(sb);
    w.StartObject();
    w.Key("ok"); w.Bool(false);
    w.Key("error"); w.String(what.c_str());
    w.EndObject();
    return sb.GetString();
}

// Reads an integer member into out; false when present but not an integer of that range.
template <typename T>
bool member(const rapidjson::Value& v, const char* name, T& out, bool& present) {
    // An absent member is not an error here: the result is true, present is false and out keeps
    // the caller's default. Callers that require the member must test present as well.
    present = false;
    auto it = v.FindMember(name);
    if (it == v.MemberEnd()) return true;
    present = true;
    const auto& m = it->value;
    // bool needs its own branch ahead of the others: is_signed is false for it, so it would
    // otherwise be read as an unsigned number and JSON true would be refused.
    if constexpr (std::is_same_v<T, bool>) {
        if (!m.IsBool()) return false;
        out = m.GetBool();
        return true;
    } else if constexpr (std::is_signed_v<T>) {
        if (!m.IsInt64()) return false;
        const auto x = m.GetInt64();
        // The value is read at 64 bits and compared before narrowing, so an oversized number is
        // refused rather than wrapped. For an int32 target, 2147483648 fails here.
        if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(x);
        return true;
    } else {
        // IsUint64 is false for negative numbers, so -1 is refused for every unsigned target. The
        // check below does the upper end: 256 fails for a uint8_t.
        if (!m.IsUint64()) return false;
        const auto x = m.GetUint64();
        if (x > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(x);
        return true;
    }
}

// Sets the fault a "fault" line describes; false when its fields are missing or ill-typed.
bool set_fault(driver_sim::model& model, const rapidjson::Value& d) {
    bool ok = true;
    // Returns whether the member is there, while a wrong type is remembered in ok. Parsing then
    // runs on to the end and one check decides for all the fields.
    auto maybe = [&](const char* name, auto& out) {
        bool p = false;
        if (!member(d, name, out, p)) ok = false;
        return p;
    };
    std::int32_t id = 0;
    if (!maybe("id", id)) return false;
    // Each line starts from a fresh fault, so a field it does not name keeps the default of
    // driver_sim::fault and not the value of an earlier line.
    driver_sim::fault f;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    bool flag = false;
    // i32, u32 and flag are reused from field to field. That works because a value is copied only
    // when its member is present; after an ill-typed member a leftover value may be copied, but
    // then ok is false and f is dropped.
    if (maybe("errCode", i32)) f.err_code = i32;
    if (maybe("answer_id", i32)) f.answer_id = i32;
    if (maybe("reply_size", u32)) f.reply_size = u32;
    if (maybe("announce", u32)) f.announce = u32;
    if (maybe("no_answer", flag)) f.no_answer = flag;
    if (maybe("delay_ms", u32)) f.delay_ms = u32;
    // Must come before the model is touched, so that a line with one bad field sets no fault at
    // all.
    if (!ok) return false;
    model.set_fault(id, f);
    return true;
}

// Turns one control line into one answer line. It keeps references to the endpoint and to the
// model the endpoint hands out, so the endpoint has to outlive it; main declares ep first for that
// reason.
class controller {
public:
    explicit controller(driver_sim::endpoint& ep) : m_ep(ep), m_model(ep.driver()) {}
    bool quit() const { return m_quit; }

    // Takes one line without its newline and returns the answer, also without one. Each branch
    // that reads fields checks ok before it calls the endpoint or the model, so an ill-typed line
    // is refused without effect.
    std::string handle(const std::string& line) {
        rapidjson::Document d;
        d.Parse(line.c_str(), line.size());
        if (d.HasParseError() || !d.IsObject()) return error_line("not a JSON object");
        auto cmd_it = d.FindMember("cmd");
        if (cmd_it == d.MemberEnd() || !cmd_it->value.IsString()) return error_line("no \"cmd\"");
        const std::string cmd = cmd_it->value.GetString();
        bool ok = true;
        // For required members: absent and ill-typed both clear ok. A branch can therefore read
        // all its fields and test once.
        auto need = [&](const char* name, auto& out) {
            bool p = false;
            const bool good = member(d, name, out, p);
            if (!good || !p) ok = false;
        };
        // For optional members: absent leaves the default in out, but a member that is present
        // with a wrong type or range still clears ok and refuses the line.
        auto maybe = [&](const char* name, auto& out) {
            bool p = false;
            if (!member(d, name, out, p)) ok = false;
            return p;
        };

        // The answer is begun as a success before the command is known. A branch that fails
        // returns error_line instead, and this half-written buffer is simply discarded.
        rapidjson::StringBuffer sb;
        writer w(sb);
        w.StartObject();
        w.Key("ok"); w.Bool(true);
        if (cmd == "inject") {
            std::int32_t id = 0;
            need("id", id);
            std::vector<std::uint8_t> data;
            // "data" may be left out, which injects a request with an empty payload. When present
            // it has to be a string of whole hex bytes.
            if (auto it = d.FindMember("data"); it != d.MemberEnd())
                if (!it->value.IsString() || !from_hex(it->value.GetString(), data)) ok = false;
            if (!ok) return error_line("inject needs an integer \"id\" and hex \"data\"");
            // The result can be empty, so it is tested before it is dereferenced.
            const auto a = m_ep.inject(id, data);
            if (!a) return error_line("no answer");
            w.Key("id"); w.Int(a->id);
            w.Key("errCode"); w.Int(a->err_code);
            w.Key("data"); w.String(to_hex(a->data).c_str());
        } else if (cmd == "set_stream_status") {
            std::uint64_t handle = 0;
            std::uint32_t status = 0, min_time = 0;
            need("handle", handle);
            need("status", status);
            // Without "min_time" the model is given 0; the stream's earlier value is not looked
            // up.
            maybe("min_time", min_time);
            if (!ok) return error_line("set_stream_status needs \"handle\" and \"status\"");
            if (!m_model.set_stream_status(handle, status, min_time)) return error_line("unknown handle");
        } else if (cmd == "set_ptp_status") {
            std::int32_t state = 0, jitter = 0;
            std::uint64_t gmid = 0;
            need("state", state);
            // Left out, "gmid" and "jitter" are passed as 0, so a line that only changes the state
            // must repeat them to keep them.
            maybe("gmid", gmid);
            maybe("jitter", jitter);
            if (!ok) return error_line("set_ptp_status needs \"state\"");
            m_model.set_ptp_status(state, gmid, jitter);
        } else if (cmd == "set_ptp_config") {
            // The uint8_t targets set the accepted range: member refuses anything above 255, for
            // "domain" and "dscp" alike.
            std::uint8_t domain = 0, dscp = 0;
            need("domain", domain);
            maybe("dscp", dscp);
            if (!ok) return error_line("set_ptp_config needs \"domain\"");
            m_model.set_ptp_config(domain, dscp);
        } else if (cmd == "set_channels") {
            std::uint32_t inputs = 0, outputs = 0;
            need("inputs", inputs);
            need("outputs", outputs);
            if (!ok) return error_line("set_channels needs \"inputs\" and \"outputs\"");
            m_model.set_channels(inputs, outputs);
        } else if (cmd == "fault") {
            if (!set_fault(m_model, d)) return error_line("fault needs an integer \"id\" and well-typed fields");
        } else if (cmd == "clear_faults") {
            m_model.clear_faults();
        } else if (cmd == "streams") {
            w.Key("streams");
            w.StartArray();
            for (const auto& s : m_model.streams()) {
                w.StartObject();
                // Written as a full 64-bit number, the type set_stream_status reads back, so a
                // client can return the handle unchanged.
                w.Key("handle"); w.Uint64(s.handle);
                w.Key("session_id"); w.Uint(s.record.session_id);
                w.Key("name"); w.String(s.record.name.c_str());
                w.Key("is_source"); w.Bool(s.record.is_source);
                w.Key("if_port_id"); w.Uint(s.record.if_port_id);
                w.Key("channels"); w.Uint(s.record.channels);
                w.Key("sampling_rate"); w.Uint(s.record.sampling_rate);
                w.Key("codec"); w.String(s.record.codec.c_str());
                w.Key("dest_ip"); w.Uint(s.record.dest_ip);
                w.Key("udp_dest_port"); w.Uint(s.record.udp_dest_port);
                w.Key("payload_type"); w.Uint(s.record.payload_type);
                w.Key("playout_delay"); w.Uint(s.record.playout_delay);
                w.Key("frame_size"); w.Uint(s.record.frame_size);
                w.Key("status"); w.Uint(s.status);
                w.Key("min_time"); w.Uint(s.min_time);
                // The raw bytes go out beside the decoded fields, so a test can compare the exact
                // record as well as its meaning.
                w.Key("record"); w.String(to_hex(s.raw).c_str());
                w.EndObject();
            }
            w.EndArray();
        } else if (cmd == "calls") {
            w.Key("calls");
            w.StartArray();
            for (const auto& c : m_model.calls()) {
                w.StartObject();
                w.Key("id"); w.Int(c.request.id);
                w.Key("size"); w.Uint(static_cast<unsigned>(c.request.data.size()));
                w.Key("data"); w.String(to_hex(c.request.data).c_str());
                w.Key("length"); w.Uint(c.nl_length);
                w.Key("port"); w.Uint(c.nl_port);
                w.Key("answered");
                // A key must be followed by exactly one value, so a call without an answer gets
                // null rather than no member.
                if (c.answered) w.Int(*c.answered); else w.Null();
                w.EndObject();
            }
            w.EndArray();
        } else if (cmd == "state") {
            // One local copy supplies all the model's fields below. The daemon's port is the
            // exception: it is asked of the endpoint.
            const auto s = m_model.state();
            w.Key("alsa_started"); w.Bool(s.alsa_started);
            w.Key("sample_rate"); w.Uint(s.sample_rate);
            w.Key("audio_mode"); w.Uint(s.audio_mode);
            w.Key("tic_frame_size_at_1fs"); w.Uint64(s.tic_frame_size_at_1fs);
            w.Key("max_tic_frame_size"); w.Uint64(s.max_tic_frame_size);
            w.Key("inputs"); w.Uint(s.inputs);
            w.Key("outputs"); w.Uint(s.outputs);
            w.Key("interface_name"); w.String(s.interface_name.c_str());
            w.Key("playout_delay"); w.Uint(s.playout_delay);
            w.Key("master_volume"); w.Int(s.master_volume);
            w.Key("master_switch"); w.Uint(s.master_switch);
            w.Key("hellos"); w.Uint(s.hellos);
            w.Key("byes"); w.Uint(s.byes);
            w.Key("daemon_port"); w.Uint(m_ep.daemon_port());
        } else if (cmd == "quit") {
            // Only sets a flag. The success line is still returned and sent, and main's loops stop
            // when they next test quit().
            m_quit = true;
        } else {
            return error_line("unknown cmd \"" + cmd + "\"");
        }
        w.EndObject();
        return sb.GetString();
    }

private:
    driver_sim::endpoint& m_ep;
    driver_sim::model& m_model;
    bool m_quit = false;
};

// Compared with what stays in the buffer once whole lines have been taken out, so it bounds the
// memory a client that never sends a newline can take.
constexpr std::size_t max_line = 64 * 1024;  // a control line longer than this is refused

// Returns 2 so that main can end with "return usage()"; failures to start the endpoint or the
// socket return 1 instead.
int usage() {
    std::fprintf(stderr, "usage: tovren-driver-sim [--port <id>] [--fault <fault line>]... --control <socket path>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t port = 0;
    std::string control;
    std::vector<std::string> faults;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The i + 1 < argc test makes an option without its value fall through to the usage
        // message, instead of reading past the arguments.
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long p = std::strtoul(argv[++i], &end, 10);
            // Requires the whole text to be a number: "12x" stops at the x and is refused. An
            // explicit 0 is refused too, since 0 is what the endpoint gets when no port is given.
            if (*end != '\0' || p == 0 || p > 0xFFFFFFFFul) return usage();
            port = static_cast<std::uint32_t>(p);
        } else if (a == "--control" && i + 1 < argc) {
            control = argv[++i];
        } else if (a == "--fault" && i + 1 < argc) {
            faults.emplace_back(argv[++i]);
        } else {
            return usage();
        }
    }
    sockaddr_un addr{};
    // One byte must stay free for the terminating zero, hence >= and not >. The empty test also
    // catches a missing --control.
    if (control.empty() || control.size() >= sizeof addr.sun_path) return usage();

    // A new thread inherits the signal mask of its creator. Blocked everywhere, SIGTERM and SIGINT
    // stay pending for the signalfd, where poll sees them, instead of ending the process before
    // the clean-up.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the endpoint's thread starts
    std::signal(SIGPIPE, SIG_IGN);
    const int sigfd = ::signalfd(-1, &signals, SFD_CLOEXEC);

    auto model = std::make_shared<driver_sim::model>();
    // Has to happen while main still holds the model: the pointer is moved into the endpoint below
    // and is empty afterwards.
    for (const auto& line : faults) {
        rapidjson::Document d;
        d.Parse(line.c_str(), line.size());
        if (d.HasParseError() || !d.IsObject() || !set_fault(*model, d)) {
            std::fprintf(stderr, "tovren-driver-sim: --fault %s: not a fault line\n", line.c_str());
            return usage();
        }
    }
    // Declared outside the try block so that the endpoint lives until main returns, while an
    // exception from its constructor is still reported.
    std::unique_ptr<driver_sim::endpoint> ep;
    try {
        ep = std::make_unique<driver_sim::endpoint>(std::move(model), port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovren-driver-sim: %s\n", e.what());
        return 1;
    }

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    // Copies no terminator; addr was zero-initialised and the length checked, so the path ends in
    // a zero byte anyway.
    std::memcpy(addr.sun_path, control.c_str(), control.size());
    ::unlink(control.c_str());
    // bind fails when the path already exists, so the unlink has to come first, for instance when
    // an earlier run left its socket file.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4) != 0) {
        std::fprintf(stderr, "tovren-driver-sim: control socket %s: %s\n", control.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("driver-sim port=%u control=%s\n", ep->port(), control.c_str());
    // Standard output is fully buffered when it is a pipe, so without the flush a parent waiting
    // for this line would not see it. The socket already listens, so the parent may connect at
    // once.
    std::fflush(stdout);

    controller ctl(*ep);
    int client = -1;
    std::string pending;
    while (!ctl.quit()) {
        // One client is served at a time. The second slot watches the listener only while there is
        // no client; further connections wait in the listen backlog until the current client
        // leaves.
        pollfd fds[2] = {{sigfd, POLLIN, 0}, {client >= 0 ? client : listener, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The signal is not read from the descriptor: that it is readable is enough to end.
        // Commands run on this same thread, so a signal is noticed only after the current one
        // returns.
        if (fds[0].revents) break;
        if (!fds[1].revents) continue;
        if (client < 0) {
            // A failed accept leaves client at -1, and the next round watches the listener again.
            // Clearing pending keeps an unfinished line of the previous client from being joined
            // to the first line of this one.
            client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            pending.clear();
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(client, buf, sizeof buf);
        // End of stream and read errors are treated alike: the client is dropped and the simulator
        // waits for the next one, with the model left as it is.
        if (n <= 0) {
            ::close(client);
            client = -1;
            continue;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // A read may hold several lines or part of one. After two whole lines and the start of a
        // third, two answers go out and the start stays in pending for the next read. Lines behind
        // a "quit" are not run.
        while (!ctl.quit() && (nl = pending.find('\n')) != std::string::npos) {
            const std::string answer = ctl.handle(pending.substr(0, nl)) + "\n";
            pending.erase(0, nl + 1);
            if (::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
        }
        // Before a read pending holds at most 65536 bytes, so with one 4096-byte read it never
        // exceeds 69632. The client is closed here because the rest of the long line would
        // otherwise be taken for new commands.
        if (pending.size() > max_line) {
            const std::string answer = error_line("line too long") + "\n";
            (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
            client = -1;
        }
    }
    // Reached by "quit", by a signal and by a poll error, with exit status 0 for all three.
    if (client >= 0) ::close(client);
    ::close(listener);
    ::unlink(control.c_str());
    return 0;
}
