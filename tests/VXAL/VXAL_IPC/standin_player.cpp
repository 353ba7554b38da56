#include "VXAL/VXAL_IPC/standin_player.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace test::vxal {

std::string request_path(unsigned id) { return "/tmp/VXAL_IPC_Request_" + std::to_string(id); }
std::string answer_path(unsigned id) { return "/tmp/VXAL_IPC_Answer_" + std::to_string(id); }

void remove_fifos(unsigned id) {
    ::unlink(request_path(id).c_str());
    ::unlink(answer_path(id).c_str());
}

// Process 1234 gets base 1000000 + 1234 * 64 = 1078976, and its calls take 1078976/1078977, then
// 1078978/1078979 and so on. 64 ids make 32 pairs; after that the count starts over with the names
// that are free again.
id_pair unique_ids() {
    static std::atomic<unsigned> counter{0};
    for (;;) {
        // Spread by process id so that test processes running side by side never meet.
        const unsigned base = 1000000u + static_cast<unsigned>(::getpid() % 400000) * 64u;
        const unsigned n = counter.fetch_add(2) % 64u;
        id_pair ids{base + n, base + n + 1};
        struct stat st {};
        // A pair is taken only if none of its four names exists. lstat fails only for a missing
        // name here, so even a dangling symlink counts as occupied.
        if (::lstat(request_path(ids.own).c_str(), &st) != 0 && ::lstat(request_path(ids.peer).c_str(), &st) != 0 &&
            ::lstat(answer_path(ids.own).c_str(), &st) != 0 && ::lstat(answer_path(ids.peer).c_str(), &st) != 0)
            return ids;
    }
}

namespace {

// Calls f with the name of each descriptor open in this process. If /proc/self/fd cannot be
// opened, f is not called and the counts built on it are 0.
template <typename F>
void for_each_fd(F f) {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // The listing itself needs a descriptor, which would make each count one too high.
        if (std::atoi(e->d_name) == ::dirfd(d)) continue;
        f(e->d_name);
    }
    ::closedir(d);
}

}  // namespace

int descriptors_on(const std::string& path) {
    int n = 0;
    for_each_fd([&](const char* name) {
        char target[512];
        const std::string link = std::string("/proc/self/fd/") + name;
        // readlink does not terminate its result, so one byte is kept free for the zero written
        // below.
        const ssize_t len = ::readlink(link.c_str(), target, sizeof(target) - 1);
        // Leaves only the lambda: this descriptor is skipped and the walk goes on.
        if (len <= 0) return;
        target[len] = '\0';
        if (path == target) ++n;
    });
    return n;
}

int descriptor_count() {
    int n = 0;
    for_each_fd([&](const char*) { ++n; });
    return n;
}

// A running thread cannot be stopped from outside, so fn gets a thread of its own and the caller
// waits for its promise. fn may capture the caller's locals by reference, because this function
// returns only after fn is done.
void run_bounded(const char* what, std::chrono::seconds bound, const std::function<void()>& fn) {
    // Shared with the detached thread, which may still be inside set_value when the caller has
    // already returned.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    if (fut.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s still running after %lld s\n", what, static_cast<long long>(bound.count()));
        // Ends the process without running destructors, since these could wait for the very thread
        // that hangs.
        std::_Exit(1);
    }
}

bool wait_for_log(test::syslog_capture& log, const std::string& text, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Searches everything captured so far, so a text logged before this call counts too. The
    // search comes before the deadline check, so the text is looked for at least once.
    while (log.text().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int send_request(VXAL_IPC_HANDLE h, unsigned msg, const bytes& in, bytes& out, int& result) {
    // The size of out is both the room and the answer size the caller expects; out is not resized
    // afterwards.
    unsigned out_size = static_cast<unsigned>(out.size());
    return VXAL_IPC_SendIOCTL(h, msg, in.data(), static_cast<unsigned>(in.size()), out.data(), &out_size, &result);
}

std::string to_hex(const bytes& b) {
    if (b.empty()) return "-";
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        // High half first: 0xa5 gives digits[10] and digits[5], "a5".
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

bytes from_hex(const std::string& hex) {
    bytes b;
    if (hex == "-") return b;
    // Takes two digits at a time; a single digit left at the end is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// pattern(4, 9) is 9, 16, 23, 30, wrapping at 256. Neighbouring bytes differ and another seed
// gives other content, so shifted, reversed or swapped payloads show up in a comparison.
bytes pattern(std::size_t n, std::uint8_t seed) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// The size field is taken as given and not derived from the payload, so tests can build blocks
// that announce more than they bring. A correct block needs 16 plus the payload length.
bytes raw_block(std::uint32_t size_field, std::uint32_t seq, std::uint32_t msg, std::int32_t result,
                const bytes& payload) {
    const VXAL_IPC_MsgBlockBase h{size_field, seq, msg, result};
    bytes b(sizeof(h));
    std::memcpy(b.data(), &h, sizeof(h));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// --- stand-in B -------------------------------------------------------------------

standin_b::standin_b(unsigned own, unsigned peer, bool polling, const char* thread_name) {
    // The polling variant starts no thread and ignores thread_name; the test has to serve requests
    // itself. The code is kept for init_result(), as a constructor cannot return it.
    if (polling)
        init_result_ = VXAL_IPC_init_PTPV2D(own, peer, &callback, &own_context_, &handle_);
    else
        init_result_ = VXAL_IPC_init_ex(own, peer, &callback, &own_context_, thread_name, &handle_);
}

standin_b::~standin_b() {
    // Has to come before destroy: a callback still on hold would keep the server thread busy until
    // the join times out.
    release();
    destroy();
}

int standin_b::destroy() {
    // A second call, such as the one from the destructor after a test's own destroy(), does
    // nothing and reports success.
    if (!handle_) return 0;
    const int r = VXAL_IPC_destroy(handle_);
    handle_ = nullptr;
    return r;
}

void standin_b::script(unsigned msg, scripted_answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_[msg] = std::move(answer);
}

void standin_b::hold(unsigned msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back(msg);
}

void standin_b::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays set, so a held request that arrives after this does not wait any more.
    released_ = true;
    changed_.notify_all();
}

bool standin_b::wait_calls(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts calls since construction, not since this wait, so requests that came earlier are
    // included. Returns false when the bound passes first.
    return changed_.wait_for(lock, bound, [&] { return entered_ >= n; });
}

std::vector<received_request> standin_b::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

int standin_b::callback(void* context, unsigned msg, const void* in, unsigned in_size, void* out,
                        unsigned* out_size) {
    // Goes to the object through self, but passes the context pointer itself along, so that a test
    // can see which context the IPC handed over.
    return static_cast<context_type*>(context)->self->serve(context, msg, in, in_size, out, out_size);
}

int standin_b::serve(void* context, unsigned msg, const void* in, unsigned in_size, void* out, unsigned* out_size) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto* p = static_cast<const std::uint8_t*>(in);
    // Recorded and announced before any hold or delay, so wait_calls() and received() see a
    // request while it is still being served.
    received_.push_back({msg, bytes(p, p + in_size), context});
    ++entered_;
    changed_.notify_all();
    for (unsigned h : held_) {
        if (h == msg) {
            // Bounded, so a test that forgets release() cannot hang its process.
            changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
            break;
        }
    }
    // Looked up after the hold, so an answer may still be scripted while its request is held.
    auto it = script_.find(msg);
    if (it == script_.end()) {
        std::memcpy(out, in, in_size);
        *out_size = in_size;
        return 0;
    }
    // A copy, so that the lock can be dropped before the delay: the test can go on calling this
    // object meanwhile, and a new script does not change this answer.
    const scripted_answer a = it->second;
    lock.unlock();
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    // An empty vector may have a null data(), which memcpy must not be given even for 0 bytes.
    if (!a.payload.empty()) std::memcpy(out, a.payload.data(), a.payload.size());
    *out_size = static_cast<unsigned>(a.payload.size());
    return a.result;
}

// --- stand-in A -------------------------------------------------------------------

standin_a::standin_a(unsigned own, unsigned peer) {
    int in_pipe[2], out_pipe[2];
    // Both pipes close on exec, so the child does not inherit our ends. The duplicates made below
    // as its descriptors 0 and 1 do not carry that flag and stay open.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // Named strings, because argv points into them until the spawn has returned.
    const std::string own_s = std::to_string(own), peer_s = std::to_string(peer);
    std::string script = VXAL_STANDIN_A;
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), const_cast<char*>(own_s.c_str()),
                    const_cast<char*>(peer_s.c_str()), nullptr};
    const int r = posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The child's ends are closed on our side by now, so a read reports end of file once the child
    // is gone instead of waiting.
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    if (r != 0) {
        // Tells the destructor that there is no child to wait for.
        pid_ = -1;
        return;
    }
    std::string line;
    // Python needs a moment to start; its first line has to be exactly "ready".
    ready_ = read_line(line, std::chrono::seconds(20)) && line == "ready";
}

standin_a::~standin_a() {
    if (to_child_ >= 0) {
        const char q[] = "quit\n";
        (void)!::write(to_child_, q, sizeof(q) - 1);
        ::close(to_child_);
    }
    if (pid_ > 0) {
        int status = 0;
        // 500 rounds of 10 ms give the child about 5 s to quit by itself. When waitpid has
        // collected it the loop ends, and the next waitpid finds no child and returns -1, so the
        // kill below is reached only while it still runs.
        for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (from_child_ >= 0) ::close(from_child_);
}

// Returns one line without its line end. What was read beyond it stays in buffer_ for the next
// call, since one read can bring several lines or a part of one.
bool standin_a::read_line(std::string& line, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Checked before the time, so a line already in the buffer is returned even when the bound
        // has run out.
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{from_child_, POLLIN, 0};
        // A time-out or an interrupting signal leads back to the deadline check, which decides
        // whether to go on.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(from_child_, buf, sizeof(buf));
        // End of file or an error: the child can send nothing more, so waiting out the bound would
        // be pointless.
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

namespace {

// Reads words such as "size=18 seq=1 msg=7 result=0 payload=0102" in any order. Words without '='
// and unknown keys are skipped, and a missing key leaves its field as it was created.
raw_record parse_record(const std::string& text) {
    raw_record r;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        const auto eq = word.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        if (key == "size") r.size = static_cast<std::uint32_t>(std::stoul(value));
        if (key == "seq") r.seq = static_cast<std::uint32_t>(std::stoul(value));
        if (key == "msg") r.msg = static_cast<std::uint32_t>(std::stoul(value));
        if (key == "result") r.result = std::stoi(value);
        if (key == "payload") r.payload = from_hex(value);
    }
    return r;
}

}  // namespace

// Reads lines until one starting with `want` arrives; request reports on the way are kept.
bool standin_a::take_one(std::chrono::milliseconds bound, const std::string& want, std::string& found) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string line;
    for (;;) {
        // The bound covers the whole search: each line read on the way shortens the time left for
        // the next.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_line(line, left)) return false;
        if (line.rfind("request ", 0) == 0) {
            requests_.push_back(parse_record(line.substr(8)));
            // For "request " the record goes into requests_ and found is left alone.
            if (want == "request ") return true;
            continue;
        }
        // Compares the start only, so "answer" matches "answer none" as well as a full record.
        // Other lines are dropped.
        if (line.rfind(want, 0) == 0) {
            found = line;
            return true;
        }
    }
}

void standin_a::command(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(to_child_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    // Waiting for the reply makes a command take effect before the test goes on. Requests reported
    // in between are kept by take_one.
    std::string ok;
    ASSERT_TRUE(take_one(std::chrono::seconds(10), "ok", ok)) << "stand-in A did not take: " << line;
}

void standin_a::answer(unsigned msg, int result, const bytes& payload, std::chrono::milliseconds delay) {
    command("answer " + std::to_string(msg) + " " + std::to_string(result) + " " + std::to_string(delay.count()) + " " +
            to_hex(payload));
}

void standin_a::silent(unsigned msg) { command("silent " + std::to_string(msg)); }
void standin_a::stale_first(unsigned msg) { command("stale " + std::to_string(msg)); }
void standin_a::raw(const bytes& b) { command("raw " + to_hex(b)); }

bool standin_a::send(unsigned msg, const bytes& payload, raw_record& answer) {
    const std::string l = "send " + std::to_string(msg) + " " + to_hex(payload) + "\n";
    if (::write(to_child_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return false;
    std::string line;
    // "answer none" is the player's report that no answer came, so it counts as a failure like the
    // time-out. Longer lines lose the 7 characters of "answer " before parsing.
    if (!take_one(std::chrono::seconds(10), "answer", line) || line == "answer none") return false;
    answer = parse_record(line.substr(7));
    return true;
}

std::vector<raw_record> standin_a::requests() {
    std::string line;
    // Takes what is waiting and stops once 1 ms passes without a complete line. A report still
    // under way is missed, so tests that need a certain number call wait_requests() first.
    while (read_line(line, std::chrono::milliseconds(1)))
        if (line.rfind("request ", 0) == 0) requests_.push_back(parse_record(line.substr(8)));
    return requests_;
}

bool standin_a::wait_requests(std::size_t n, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string unused;
    // Counts all reports since the start, including those collected by earlier commands, so n is a
    // total and the call may return without reading.
    while (requests_.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !take_one(left, "request ", unused)) return false;
    }
    return true;
}

}  // namespace test::vxal
