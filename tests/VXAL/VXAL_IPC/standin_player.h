#pragma once
// Stand-in players for the FIFO IPC, shared by every test that needs a player.
//
// standin_b: our own module with the ids reversed and a scripted callback.
// standin_a: an independent player in Python (standin_player_a.py) that builds and reads
// the raw blocks itself; a fault shared by both ends of our module cannot hide from it.
//
// Ids: unique_ids() gives ids whose FIFOs this process made up and removes again, so that
// tests never meet each other's or a real player's FIFOs. Tests that need the daemon's
// fixed ids run in a private /tmp (private_tmp.sh).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "VXAL/VXAL_IPC/VXAL_IPC.h"
#include "common/log_capture.h"

namespace test::vxal {

using bytes = std::vector<std::uint8_t>;

std::string request_path(unsigned id);
std::string answer_path(unsigned id);
void remove_fifos(unsigned id);

// Two fresh ids (first: ours, second: the player's) whose FIFOs do not exist yet.
struct id_pair {
    unsigned own;
    unsigned peer;
};
id_pair unique_ids();

// Removes both parties' FIFOs when the test ends.
class fifo_cleanup {
public:
    explicit fifo_cleanup(id_pair ids) : ids_(ids) {}
    ~fifo_cleanup() {
        remove_fifos(ids_.own);
        remove_fifos(ids_.peer);
    }

private:
    id_pair ids_;
};

// Descriptors of this process that refer to the path (0 once everything on it is closed).
int descriptors_on(const std::string& path);
int descriptor_count();

// Runs fn on another thread; a call still running after the bound fails the test and
// ends the process instead of hanging until the test time-out.
void run_bounded(const char* what, std::chrono::seconds bound, const std::function<void()>& fn);

// Waits (bounded) until the captured log holds text.
bool wait_for_log(test::syslog_capture& log, const std::string& text,
                  std::chrono::milliseconds bound = std::chrono::seconds(10));

// One request through h with in as input, expecting an answer of out.size() bytes into out.
int send_request(VXAL_IPC_HANDLE h, unsigned msg, const bytes& in, bytes& out, int& result);

std::string to_hex(const bytes& b);
bytes from_hex(const std::string& hex);
bytes pattern(std::size_t n, std::uint8_t seed = 1);

// One raw block as the player's table lays it out.
bytes raw_block(std::uint32_t size_field, std::uint32_t seq, std::uint32_t msg, std::int32_t result,
                const bytes& payload);

struct scripted_answer {
    int result = 0;
    bytes payload;
    std::chrono::milliseconds delay{0};
};

struct received_request {
    unsigned msg;
    bytes in;
    void* context;
};

class standin_b {
public:
    // The callback's context; a polling caller may hand another one naming the same stand-in.
    struct context_type {
        standin_b* self;
    };

    // own: the player's id; peer: ours. polling: serve only through serve_pending().
    standin_b(unsigned own, unsigned peer, bool polling = false, const char* thread_name = nullptr);
    ~standin_b();
    standin_b(const standin_b&) = delete;
    standin_b& operator=(const standin_b&) = delete;

    int init_result() const { return init_result_; }
    void* own_context() { return &own_context_; }
    VXAL_IPC_HANDLE handle() const { return handle_; }

    // Unscripted requests are answered with their own input and result 0.
    void script(unsigned msg, scripted_answer answer);
    // Requests with this msg wait in the callback until release().
    void hold(unsigned msg);
    void release();

    // Waits (bounded) until the callback has been entered n times in all.
    bool wait_calls(std::size_t n, std::chrono::milliseconds bound);
    std::vector<received_request> received();

    int destroy();

private:
    static int callback(void* context, unsigned msg, const void* in, unsigned in_size, void* out,
                        unsigned* out_size);
    int serve(void* context, unsigned msg, const void* in, unsigned in_size, void* out, unsigned* out_size);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<unsigned, scripted_answer> script_;
    std::vector<unsigned> held_;
    bool released_ = false;
    std::vector<received_request> received_;
    std::size_t entered_ = 0;
    context_type own_context_{this};
    int init_result_ = 0;
    VXAL_IPC_HANDLE handle_ = nullptr;
};

// A received block as stand-in A reports it.
struct raw_record {
    std::uint32_t size = 0;
    std::uint32_t seq = 0;
    std::uint32_t msg = 0;
    std::int32_t result = 0;
    bytes payload;
};

class standin_a {
public:
    // own: the player's id; peer: ours.
    standin_a(unsigned own, unsigned peer);
    ~standin_a();
    standin_a(const standin_a&) = delete;
    standin_a& operator=(const standin_a&) = delete;

    bool ready() const { return ready_; }

    // Scripts for requests with this msg: answer (result, payload, delay), no answer, or
    // first an answer with the previous SeqId and then the right one.
    void answer(unsigned msg, int result, const bytes& payload, std::chrono::milliseconds delay = {});
    void silent(unsigned msg);
    void stale_first(unsigned msg);
    // Writes bytes as they are to our request FIFO.
    void raw(const bytes& b);
    // Sends a request to us and returns the answer block (false: none within the bound).
    bool send(unsigned msg, const bytes& payload, raw_record& answer);

    // Requests received so far, in order (each a block; a lone byte has size 1).
    std::vector<raw_record> requests();
    // Waits (bounded) until n requests have been received.
    bool wait_requests(std::size_t n, std::chrono::milliseconds bound);

private:
    void command(const std::string& line);
    bool read_line(std::string& line, std::chrono::milliseconds bound);
    void take_events(std::chrono::milliseconds bound);
    bool take_one(std::chrono::milliseconds bound, const std::string& want, std::string& found);

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
    bool ready_ = false;
    std::vector<raw_record> requests_;
};

}  // namespace test::vxal
