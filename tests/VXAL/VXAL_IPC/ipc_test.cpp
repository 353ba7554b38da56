// The FIFO IPC against stand-in player B (our own module, ids reversed, scripted callback):
// real FIFOs in /tmp under ids unique to this process, real threads and waits.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "VXAL/VXAL_IPC/VXAL_IPC.h"
#include "VXAL/VXAL_IPC/standin_player.h"
#include "common/log_capture.h"

namespace {

using namespace test::vxal;
using namespace std::chrono_literals;

// Our side's callback: answers the input reversed, with msgId + 1 as result.
int reverse_callback(void*, unsigned msg, const void* in, unsigned in_size, void* out, unsigned* out_size) {
    // For in_size 3, o[0] takes p[2], o[1] takes p[1] and o[2] takes p[0]. With an empty input the
    // loop body is skipped, so the unsigned in_size - 1 is not evaluated at 0.
    const auto* p = static_cast<const std::uint8_t*>(in);
    auto* o = static_cast<std::uint8_t*>(out);
    for (unsigned i = 0; i < in_size; ++i) o[i] = p[in_size - 1 - i];
    *out_size = in_size;
    return static_cast<int>(msg) + 1;
}

// The open does not block: on a FIFO without a reader it fails with ENXIO, so the handle that
// reads the path has to exist first. The ASSERTs leave only this helper; the calling test goes on
// after a failure.
void write_raw(const std::string& path, const bytes& b) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << path;
    // One write for the whole block: up to PIPE_BUF (4096 bytes on Linux) a FIFO takes it in one
    // piece, so the header and its payload cannot be mixed with another writer's bytes.
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    ::close(fd);
}

// Two handles in one process, joined by the same four FIFOs: h is our side, player the other one
// with the ids swapped. Both ends can thus be driven and their descriptors counted from the test
// body.
class vxal_ipc_with_b : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(VXAL_IPC_init(ids.own, ids.peer, &reverse_callback, nullptr, &h), 0);
        player = std::make_unique<standin_b>(ids.peer, ids.own);
        ASSERT_EQ(player->init_result(), 0);
    }
    // GoogleTest runs this also when SetUp stopped at a fatal failure, so both the player and the
    // handle may be missing here.
    void TearDown() override {
        // The player goes first: its destructor releases a callback that is still held before it
        // destroys its handle, so a test may end while a request is on hold.
        player.reset();
        if (h) {
            EXPECT_EQ(VXAL_IPC_destroy(h), 0);
        }
    }

    int send(unsigned msg, const bytes& in, bytes& out, int& result) { return send_request(h, msg, in, out, result); }

    id_pair ids = unique_ids();
    // Initialised from ids, so it has to stay declared after it.
    fifo_cleanup cleanup{ids};
    test::syslog_capture log;
    VXAL_IPC_HANDLE h = nullptr;
    std::unique_ptr<standin_b> player;
};

TEST_F(vxal_ipc_with_b, requests_and_answers_carry_payload_and_result_both_ways) {
    // Payload sizes from empty to 2048, the largest that is accepted (2049 gives VXAL_IPC_ERR_SIZE
    // below), with zero, negative and largest positive results to show that the sign and all bits
    // survive.
    const struct {
        std::size_t size;
        int result;
    } cases[] = {{0, 0}, {4, -7}, {100, 3}, {2048, 0x7fffffff}};
    // Each round uses a new message number, so the script of one round cannot answer the next.
    unsigned msg = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const bytes answer = pattern(c.size, 9);
        player->script(msg, {c.result, answer, 0ms});
        bytes out(c.size);
        // A value none of the cases expects, so an untouched result shows up as a failure.
        int result = 12345;
        ASSERT_EQ(send(msg, pattern(c.size, 3), out, result), 0);
        EXPECT_EQ(out, answer);
        EXPECT_EQ(result, c.result);
        const auto got = player->received();
        // Stops the test before back() would be called on an empty vector.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().msg, msg);
        EXPECT_EQ(got.back().in, pattern(c.size, 3));

        // The player's request to us reaches our callback on our server thread.
        const bytes in = pattern(c.size, 5);
        bytes back(c.size);
        unsigned back_size = static_cast<unsigned>(c.size);
        int back_result = 0;
        ASSERT_EQ(VXAL_IPC_SendIOCTL(player->handle(), msg, in.data(), static_cast<unsigned>(c.size), back.data(),
                                     &back_size, &back_result),
                  0);
        // The range built from rbegin and rend is the input reversed, which is what
        // reverse_callback must have produced.
        EXPECT_EQ(back, bytes(in.rbegin(), in.rend()));
        EXPECT_EQ(back_result, static_cast<int>(msg) + 1);
        ++msg;
    }
    // The scripted delays are 0 ms, so each answer has to come within the first poll.
    EXPECT_EQ(log.text().find("retry"), std::string::npos);
}

TEST_F(vxal_ipc_with_b, sizes_above_2048_are_refused_before_anything_is_written) {
    // The limit is checked from both sides: first an input of 2049 bytes, then a small input with
    // an announced output of 2049 bytes.
    bytes big(2049), out(2049);
    unsigned out_size = 4;
    EXPECT_EQ(VXAL_IPC_SendIOCTL(h, 1, big.data(), 2049, nullptr, nullptr, nullptr), VXAL_IPC_ERR_SIZE);
    out_size = 2049;
    EXPECT_EQ(VXAL_IPC_SendIOCTL(h, 2, big.data(), 4, out.data(), &out_size, nullptr), VXAL_IPC_ERR_SIZE);
    EXPECT_NE(log.text().find("error: buffer size error\n"), std::string::npos);

    // The next request is the first the player sees.
    bytes one{42};
    out_size = 1;
    int result = -1;
    ASSERT_EQ(VXAL_IPC_SendIOCTL(h, 3, one.data(), 1, out.data(), &out_size, &result), 0);
    // Had one of the refused calls written anything, the player would hold more than the single
    // request 3 by now, since it reads the FIFO in order.
    const auto got = player->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, 3u);
}

TEST_F(vxal_ipc_with_b, late_answer_is_waited_for_with_retry_warnings) {
    // 250 ms spans more than two polls of 100 ms, so at least one retry is logged, while the
    // answer still comes before the sender gives up.
    player->script(20, {5, {1, 2, 3, 4}, 250ms});
    bytes out(4);
    int result = 0;
    ASSERT_EQ(send(20, {}, out, result), 0);
    EXPECT_EQ(out, (bytes{1, 2, 3, 4}));
    EXPECT_EQ(result, 5);
    // Waited for over more than one poll (how many depends on the load: a poll may
    // overrun its 100 ms).
    const std::string text = log.text();
    EXPECT_NE(text.find("retry 1, "), std::string::npos) << text;
    EXPECT_EQ(text.find("failed"), std::string::npos) << text;
}

TEST_F(vxal_ipc_with_b, no_answer_gives_minus_4_and_an_older_answer_is_dropped_later) {
    // The player's callback for 30 blocks until release(), so no answer is written while our send
    // uses up its retries.
    player->hold(30);
    bytes out(4);
    int result = 77;
    EXPECT_EQ(send(30, {}, out, result), VXAL_IPC_ERR_TIMEOUT);
    EXPECT_EQ(result, 77);  // untouched
    std::string text = log.text();
    EXPECT_NE(text.find("maximum retry time reached"), std::string::npos) << text;
    EXPECT_NE(text.find("VXAL_IPC_SendIOCTL(30) failed\n"), std::string::npos) << text;

    // The first request's answer (SeqId 1) now comes before the second's (SeqId 2).
    player->script(31, {0, {9, 8, 7, 6}, 0ms});
    // The player's thread now leaves the callback for 30 and writes that answer, although its
    // sender has given up. Only then does it read request 31, so our send finds the old answer
    // first and has to skip it by its SeqId.
    player->release();
    ASSERT_EQ(send(31, {}, out, result), 0);
    EXPECT_EQ(out, (bytes{9, 8, 7, 6}));
    text = log.text();
    EXPECT_NE(text.find("Answer doesn't match our message SeqId = 1, 2; ui32MsgId = 30"), std::string::npos) << text;
}

TEST_F(vxal_ipc_with_b, answer_of_another_size_than_expected_is_refused) {
    // The player answers 8 bytes each time; only what the caller announces changes. Announcing 4
    // is refused and announcing 8 fits, but without an output buffer the announced 4 is not
    // compared and the call succeeds.
    player->script(40, {0, pattern(8), 0ms});
    const struct {
        bool give_out;
        unsigned expected;
        int code;
    } cases[] = {{true, 4, VXAL_IPC_ERR_SIZE}, {true, 8, 0}, {false, 4, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The fill value shows whether the buffer was written: after a refused answer all 8 bytes
        // must still be 0xee.
        bytes out(8, 0xee);
        unsigned size = c.expected;
        int result = 0;
        EXPECT_EQ(VXAL_IPC_SendIOCTL(h, 40, nullptr, 0, c.give_out ? out.data() : nullptr, &size, &result), c.code);
        // The payload is expected only when the call succeeded and a buffer was given; in the
        // other two cases the fill has to remain.
        const bytes expected = c.code == 0 && c.give_out ? pattern(8) : bytes(8, 0xee);
        EXPECT_EQ(out, expected);
    }
    EXPECT_NE(log.text().find("output buffer size doesn't match: msg buffer size = 8 when ui32OutBufferSize = 4\n"),
              std::string::npos);
}

TEST_F(vxal_ipc_with_b, a_single_byte_of_any_value_stops_the_server_thread) {
    // One byte alone is a stop signal, not a short header. A block of 10 bytes, in contrast, is
    // refused as a wrong size in the test below, and the thread lives on.
    write_raw(request_path(ids.peer), {0x7f});
    ASSERT_TRUE(wait_for_log(log, "it is time to die\n"));
    ASSERT_TRUE(wait_for_log(log, "thread end...\n"));
    bytes out(0);
    int result = 0;
    // The code is a time-out and not an I/O error: the player's handle still keeps the FIFO open,
    // so the request can be written, but no answer follows.
    EXPECT_EQ(send(50, {}, out, result), VXAL_IPC_ERR_TIMEOUT);  // nobody serves any more
    // Destroying has to work as well when the thread has already ended by itself.
    EXPECT_EQ(player->destroy(), 0);
    EXPECT_EQ(log.text().find("join failed"), std::string::npos);
}

// A bad block is refused, and what is left of it is not taken for the next header: the
// payload below starts with a well-formed header that must never be dispatched.
TEST_F(vxal_ipc_with_b, bad_blocks_are_refused_and_their_rest_is_not_read_as_requests) {
    // A complete request on its own: a size field of 16 means header only, and 0xbad is the
    // message number looked for afterwards.
    const bytes fake = raw_block(16, 99, 0xbad, 0, {});
    bytes rest = fake;
    // The fake header plus zeros, 2032 bytes. Behind a 16-byte header this makes a block of 2048
    // bytes with the fake at offset 16.
    rest.resize(2048 - 16, 0);
    const bytes rest_after_fake = rest;
    // A second fake header in front: 16 + 2032 = 2048 bytes. Behind a real header the fakes stand
    // at offsets 16 and 32 of a 2064-byte block, so reading on from either place would find a
    // request.
    rest.insert(rest.begin(), fake.begin(), fake.end());
    const struct {
        const char* name;
        bytes block;
        const char* logged;
    } cases[] = {
        {"3000-byte header", raw_block(3000, 1, 0xbad, 0, rest_after_fake), "wrong message size: 3000"},
        {"above 2064 with a fake header after it", raw_block(2065, 1, 0xbad, 0, rest), "wrong message size: 2065"},
        {"10 bytes", bytes(10, 1), "wrong message size: 10 expected >= 16"},
        {"payload shorter than announced", raw_block(116, 1, 0xbad, 0, pattern(40)), "2. wrong message size: 40 expected >= 100"},
    };
    unsigned msg = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_raw(request_path(ids.peer), c.block);
        // Wait for the refusal before sending, so that the good request is not already in the FIFO
        // together with the bad block.
        ASSERT_TRUE(wait_for_log(log, c.logged));
        bytes out(3);
        int result = -1;
        ASSERT_EQ(send(msg, {1, 2, 3}, out, result), 0);
        // Nothing is scripted for these messages, so the player echoes the input. That shows its
        // thread survived and found the start of the next header.
        EXPECT_EQ(out, (bytes{1, 2, 3}));
        for (const auto& r : player->received()) EXPECT_NE(r.msg, 0xbadu);
        ++msg;
    }
}

TEST_F(vxal_ipc_with_b, destroy_releases_a_thread_waiting_for_requests) {
    // Makes sure the thread is up, so that destroy has a running thread to stop.
    ASSERT_TRUE(wait_for_log(log, "thread start...\n"));
    EXPECT_EQ(player->destroy(), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("it is time to die\n"), std::string::npos);
    EXPECT_EQ(text.find("join failed"), std::string::npos);
    // The count covers this whole process, hence both sides. One left means the player closed its
    // own descriptor and our handle still has the FIFO open.
    EXPECT_EQ(descriptors_on(request_path(ids.peer)), 1);  // only ours is left
}

// A request that runs past the join time-out: destroy returns, the thread finishes the
// request with its descriptors and handle intact (ASan would report a use after free),
// serves nothing more (its caller may free the context now) and frees everything itself.
TEST_F(vxal_ipc_with_b, destroy_during_a_long_request_leaves_the_handle_to_the_thread) {
    player->hold(70);
    // The send blocks until it times out, so it runs beside the test. Its code is not checked;
    // what matters is that the request has reached the player.
    std::thread sender([&] {
        bytes out(0);
        int result = 0;
        send(70, {}, out, result);
    });
    // Destroy must not start before the callback is entered, or the thread could stop without
    // having taken request 70.
    ASSERT_TRUE(player->wait_calls(1, 10s));
    // The join returns although the callback is still held, because the send gives up when its
    // retries are used up.
    sender.join();
    write_raw(request_path(ids.peer), raw_block(16, 7, 71, 0, {}));  // queued behind it

    EXPECT_EQ(player->destroy(), 0);
    EXPECT_NE(log.text().find("join failed; timeout\n"), std::string::npos);
    EXPECT_EQ(descriptors_on(answer_path(ids.peer)), 2);  // ours and still the thread's

    // The held callback returns only now, after destroy is done, so from here on the thread works
    // with a handle that nobody else owns.
    player->release();
    // The thread can no longer be joined, so its end is watched from outside: the descriptor count
    // on the answer FIFO falls from 2 to 1 once it has closed its own.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (descriptors_on(answer_path(ids.peer)) > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(descriptors_on(answer_path(ids.peer)), 1) << "the thread did not free the handle";
    // Only request 70 was served; 71 was waiting in the FIFO and must not reach the callback after
    // destroy.
    EXPECT_EQ(player->received().size(), 1u);
}

TEST_F(vxal_ipc_with_b, a_full_request_fifo_fails_the_send_at_once_instead_of_hanging) {
    player.reset();  // nobody reads the player's request FIFO any more
    // A non-blocking open for writing needs a reader on the FIFO. With the player gone, our own
    // handle is what keeps it open.
    const int fd = ::open(request_path(ids.peer).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Non-blocking writes of up to PIPE_BUF bytes are taken whole or not at all, so blocks of 4096
    // can stop with some room left. The single bytes below fill that rest; otherwise a request of
    // 17 bytes might still fit.
    const bytes chunk(4096, 0);
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // Has to follow the failed write directly, before another call changes errno. EAGAIN says that
    // the FIFO is full and not broken.
    ASSERT_EQ(errno, EAGAIN);
    const bytes one(1, 0);
    while (::write(fd, one.data(), 1) > 0) {
    }
    ::close(fd);

    // Two senders, as the watchdog and the DNS-SD thread would be: neither may hang.
    std::atomic<int> codes[2] = {0, 0};
    // A hang here cannot be undone from within the test, so the bound ends the process instead.
    run_bounded("senders on a full FIFO", 30s, [&] {
        std::thread other([&] { codes[1] = VXAL_IPC_SendIOCTL(h, 81, one.data(), 1, nullptr, nullptr, nullptr); });
        codes[0] = VXAL_IPC_SendIOCTL(h, 80, one.data(), 1, nullptr, nullptr, nullptr);
        other.join();
    });
    EXPECT_EQ(codes[0], VXAL_IPC_ERR_IO);
    EXPECT_EQ(codes[1], VXAL_IPC_ERR_IO);
    const std::string text = log.text();
    // The log line begins with send_answer for a request too; the same text is expected below when
    // an answer cannot be written.
    EXPECT_NE(text.find("send_answer:write("), std::string::npos) << text;
    EXPECT_NE(text.find("VXAL_IPC_SendIOCTL(80) failed\n"), std::string::npos) << text;
}

// The other direction: nobody takes the player's answers and its answer FIFO is full.
// The server thread drops the answer and stays free, so destroy still joins it.
TEST_F(vxal_ipc_with_b, a_full_answer_fifo_does_not_hang_the_server_thread) {
    // Fills the FIFO that carries the player's answers to us, first in blocks and then byte by
    // byte, as in the test above.
    const int fd = ::open(answer_path(ids.peer).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const bytes chunk(4096, 0);
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    ::close(fd);
    // Written by hand and not through a send, because a sender would read the answer FIFO and make
    // room again. The size field is 16 + 4 = 20.
    write_raw(request_path(ids.peer), raw_block(20, 1, 110, 0, {1, 2, 3, 4}));
    ASSERT_TRUE(player->wait_calls(1, 10s));
    // The log line proves that the answer was given up before destroy is called.
    ASSERT_TRUE(wait_for_log(log, "send_answer:write("));
    run_bounded("destroy of a player whose answers nobody takes", 30s, [&] { EXPECT_EQ(player->destroy(), 0); });
    EXPECT_EQ(log.text().find("join failed"), std::string::npos);
}

TEST_F(vxal_ipc_with_b, elapsed_time_is_logged_only_above_the_threshold) {
    bytes out(1);
    int result = 0;
    ASSERT_EQ(send(90, {1}, out, result), 0);
    EXPECT_EQ(log.text().find("Duration "), std::string::npos);  // -1 at start: off
    // A threshold of 0 makes even a fast call log its duration.
    ASSERT_EQ(VXAL_IPC_set_display_elapsedtime_threshold(h, 0), 0);
    ASSERT_EQ(send(91, {1}, out, result), 0);
    EXPECT_NE(log.text().find("Duration [" + std::to_string(ids.own) + "]VXAL_IPC_SendIOCTL(91): "),
              std::string::npos);
    ASSERT_EQ(VXAL_IPC_set_display_elapsedtime_threshold(h, -1), 0);
    ASSERT_EQ(send(92, {1}, out, result), 0);
    // Looks for message 92 by name, because the duration of 91 is still in the captured text.
    EXPECT_EQ(log.text().find("VXAL_IPC_SendIOCTL(92): "), std::string::npos);
}

// --- without the fixture's pair ---------------------------------------------------------

std::string thread_names() {
    std::string all;
    DIR* d = ::opendir("/proc/self/task");
    // If the directory cannot be opened, e becomes null at once and the result is empty.
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // A thread may end between readdir and this read; the name then stays empty and adds just
        // a blank line.
        std::getline(comm, name);
        // The line end lets a caller search for a complete ending: "vxal-ipc-server\n" does not
        // match a name that goes on after "server".
        all += name + "\n";
    }
    if (d) ::closedir(d);
    return all;
}

TEST(vxal_ipc, thread_name_priority_and_fifo_descriptor) {
    const auto ids = unique_ids();
    fifo_cleanup cleanup{ids};
    test::syslog_capture log;
    standin_b b(ids.own, ids.peer, false, "vxal-ipc-server-long-name");
    ASSERT_EQ(b.init_result(), 0);
    // The thread has to be running before its name can be looked up under /proc.
    ASSERT_TRUE(wait_for_log(log, "thread start...\n"));
    // Linux keeps 15 characters and a terminating zero for a thread name, and "vxal-ipc-server" is
    // exactly 15 long.
    EXPECT_NE(thread_names().find("vxal-ipc-server\n"), std::string::npos);  // cut to 15

    EXPECT_EQ(VXAL_IPC_set_priority(b.handle(), SCHED_OTHER, 0), 0);
    EXPECT_NE(log.text().find("set policy to 0 and sched_priority to 0\n"), std::string::npos);
    // SCHED_OTHER takes only priority 0, so the system refuses 5.
    EXPECT_EQ(VXAL_IPC_set_priority(b.handle(), SCHED_OTHER, 5), VXAL_IPC_ERR_IO);  // refused by the system

    int fd = -1;
    ASSERT_EQ(VXAL_IPC_get_FIFO_fd(b.handle(), &fd), 0);
    struct stat by_fd {}, by_name {};
    ASSERT_EQ(::fstat(fd, &by_fd), 0);
    ASSERT_EQ(::stat(request_path(ids.own).c_str(), &by_name), 0);
    // The same inode means that the descriptor belongs to the handle's own request FIFO, the one a
    // caller would poll for incoming requests.
    EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
}

TEST(vxal_ipc, null_pointers_and_missing_callback) {
    VXAL_IPC_HANDLE h = reinterpret_cast<VXAL_IPC_HANDLE>(1);
    // A missing callback or handle pointer gives the argument code at init; the calls on an
    // existing handle report null pointers with a code of their own.
    EXPECT_EQ(VXAL_IPC_init(1, 2, nullptr, nullptr, &h), VXAL_IPC_ERR_ARGUMENT);
    EXPECT_EQ(VXAL_IPC_init(1, 2, &reverse_callback, nullptr, nullptr), VXAL_IPC_ERR_ARGUMENT);
    EXPECT_EQ(VXAL_IPC_init_PTPV2D(1, 2, nullptr, nullptr, &h), VXAL_IPC_ERR_ARGUMENT);
    int value = 0;
    EXPECT_EQ(VXAL_IPC_destroy(nullptr), VXAL_IPC_ERR_NULL);
    EXPECT_EQ(VXAL_IPC_SendIOCTL(nullptr, 1, nullptr, 0, nullptr, nullptr, nullptr), VXAL_IPC_ERR_NULL);
    EXPECT_EQ(VXAL_IPC_set_priority(nullptr, SCHED_OTHER, 0), VXAL_IPC_ERR_NULL);
    EXPECT_EQ(VXAL_IPC_set_display_elapsedtime_threshold(nullptr, 0), VXAL_IPC_ERR_NULL);
    EXPECT_EQ(VXAL_IPC_get_FIFO_fd(nullptr, &value), VXAL_IPC_ERR_NULL);
    EXPECT_EQ(VXAL_IPC_process_FIFO(nullptr, nullptr, &value), VXAL_IPC_ERR_NULL);

    const auto ids = unique_ids();
    fifo_cleanup cleanup{ids};
    // From here on the handle is real, so the errors come from the other pointers.
    standin_b b(ids.own, ids.peer);
    ASSERT_EQ(b.init_result(), 0);
    EXPECT_EQ(VXAL_IPC_get_FIFO_fd(b.handle(), nullptr), VXAL_IPC_ERR_NULL);
    EXPECT_EQ(VXAL_IPC_process_FIFO(b.handle(), nullptr, nullptr), VXAL_IPC_ERR_NULL);
    // A null input is wrong only together with a size above 0; null with size 0 is a normal empty
    // request, as used in the answer size test.
    EXPECT_EQ(VXAL_IPC_SendIOCTL(b.handle(), 1, nullptr, 4, nullptr, nullptr, nullptr), VXAL_IPC_ERR_NULL);
}

// The polling variant: no thread; the caller waits on the descriptor and serves.
TEST(vxal_ipc, polling_variant_serves_when_asked_with_the_given_context) {
    const auto ids = unique_ids();
    fifo_cleanup cleanup{ids};
    test::syslog_capture log;
    standin_b player(ids.peer, ids.own, true);
    ASSERT_EQ(player.init_result(), 0);
    VXAL_IPC_HANDLE h = nullptr;
    ASSERT_EQ(VXAL_IPC_init(ids.own, ids.peer, &reverse_callback, nullptr, &h), 0);
    EXPECT_EQ(VXAL_IPC_set_priority(player.handle(), SCHED_OTHER, 0), VXAL_IPC_ERR_IO);  // no thread

    int fd = -1;
    ASSERT_EQ(VXAL_IPC_get_FIFO_fd(player.handle(), &fd), 0);
    // Starts at a value that no outcome below uses, so the 0 must have been written by the call.
    int status = 5;
    // Has to return at once on an empty FIFO; nothing has been sent yet.
    ASSERT_EQ(VXAL_IPC_process_FIFO(player.handle(), player.own_context(), &status), 0);
    EXPECT_EQ(status, 0);  // nothing pending

    std::atomic<int> code{1};
    // The send waits for its answer, and this test thread is the one that has to serve it, so the
    // two need separate threads.
    std::thread sender([&] {
        const bytes in{4, 5, 6};
        bytes out(3);
        unsigned size = 3;
        code = VXAL_IPC_SendIOCTL(h, 100, in.data(), 3, out.data(), &size, nullptr);
    });
    standin_b::context_type other{&player};
    pollfd p{fd, POLLIN, 0};
    // Waits up to 5 s for the request to arrive; without this, process_FIFO could run too early
    // and find nothing.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_EQ(VXAL_IPC_process_FIFO(player.handle(), &other, &status), 0);
    EXPECT_EQ(status, 0);
    sender.join();
    EXPECT_EQ(code, 0);
    const auto got = player.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].context, &other);

    write_raw(request_path(ids.peer), raw_block(3000, 1, 1, 0, {}));
    ASSERT_EQ(VXAL_IPC_process_FIFO(player.handle(), &other, &status), 0);
    // The three outcomes in status: 0 for a served request or an empty FIFO, -1 for a refused
    // block, 1 for the stop byte. The call itself returns 0 each time.
    EXPECT_EQ(status, -1);
    write_raw(request_path(ids.peer), {0});
    ASSERT_EQ(VXAL_IPC_process_FIFO(player.handle(), &other, &status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(player.destroy(), 0);
    EXPECT_EQ(VXAL_IPC_destroy(h), 0);
}

// Created FIFOs are 0666 whatever the umask (the player runs as another user).
TEST(vxal_ipc, created_fifos_are_world_readable_and_writable) {
    const auto ids = unique_ids();
    fifo_cleanup cleanup{ids};
    // With this mask a plain creation with mode 0666 would end up as 0600. The old mask is put
    // back before the first ASSERT, so a failure cannot leave it changed for later tests.
    const mode_t old = ::umask(077);
    VXAL_IPC_HANDLE h = nullptr;
    const int r = VXAL_IPC_init(ids.own, ids.peer, &reverse_callback, nullptr, &h);
    ::umask(old);
    ASSERT_EQ(r, 0);
    // One init creates all four FIFOs, the peer's two included, so either side can start first.
    for (const auto& path :
         {request_path(ids.own), answer_path(ids.own), request_path(ids.peer), answer_path(ids.peer)}) {
        struct stat st {};
        // lstat looks at the name itself, so a symlink to a FIFO would not pass.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path;
        // 07777 drops the file type and keeps the permission bits with setuid, setgid and sticky,
        // so none of these may be set either.
        EXPECT_EQ(st.st_mode & 07777, 0666u) << path;
    }
    EXPECT_EQ(VXAL_IPC_destroy(h), 0);
}

// Anything but a FIFO under one of the four names is refused: a planted symlink must not
// make us write into its target, a regular file must not make the thread spin. A failed
// start leaves no descriptor open (and, under LeakSanitizer, no memory).
TEST(vxal_ipc, names_that_are_not_fifos_are_refused) {
    const char* kinds[] = {"symlink to a regular file", "regular file"};
    for (int position = 0; position < 4; ++position) {
        for (int kind = 0; kind < 2; ++kind) {
            SCOPED_TRACE(std::string(kinds[kind]) + " at position " + std::to_string(position));
            // New ids for each of the eight combinations, so the FIFOs and planted files of one
            // round do not affect the next.
            const auto ids = unique_ids();
            fifo_cleanup cleanup{ids};
            test::syslog_capture log;
            const std::string paths[] = {request_path(ids.own), answer_path(ids.own), request_path(ids.peer),
                                         answer_path(ids.peer)};
            // For the symlink this file stays the target; for the other kind it is renamed to the
            // FIFO's name.
            const std::string target = paths[position] + ".target";
            { std::ofstream(target) << "precious"; }
            if (kind == 0)
                ASSERT_EQ(::symlink(target.c_str(), paths[position].c_str()), 0);
            else
                ASSERT_EQ(::rename(target.c_str(), paths[position].c_str()), 0);

            // Taken when the planted file is closed and the log capture is set up, so the
            // difference afterwards comes from init alone.
            const int before = descriptor_count();
            // A non-null start value: the handle can be null afterwards only if the failed init
            // wrote it.
            VXAL_IPC_HANDLE h = reinterpret_cast<VXAL_IPC_HANDLE>(1);
            EXPECT_EQ(VXAL_IPC_init(ids.own, ids.peer, &reverse_callback, nullptr, &h), VXAL_IPC_ERR_FIFO);
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(descriptor_count(), before);
            const std::string text = log.text();
            if (kind == 0) {
                // ELOOP is what open reports for a symlink when told not to follow it, so the name
                // was refused without touching the target.
                EXPECT_NE(text.find("open file(" + paths[position] + ") failed; errno = " + std::to_string(ELOOP)),
                          std::string::npos)
                    << text;
                std::ifstream in(target);
                std::string content;
                std::getline(in, content);
                EXPECT_EQ(content, "precious");
                ::unlink(target.c_str());
            } else {
                EXPECT_NE(text.find("file(" + paths[position] + ") is not a FIFO; refused"), std::string::npos)
                    << text;
            }
        }
    }
}

TEST(vxal_ipc, hundred_start_stop_cycles_leave_nothing_behind) {
    const auto ids = unique_ids();
    fifo_cleanup cleanup{ids};
    test::syslog_capture log;
    // All cycles use the same ids, so each init after the first also meets the FIFO names of the
    // cycle before.
    const int before = descriptor_count();
    for (int i = 0; i < 100; ++i) {
        VXAL_IPC_HANDLE h = nullptr;
        ASSERT_EQ(VXAL_IPC_init_ex(ids.own, ids.peer, &reverse_callback, nullptr, "vxal", &h), 0);
        ASSERT_EQ(VXAL_IPC_destroy(h), 0);
    }
    EXPECT_EQ(descriptor_count(), before);
    // Each stop must have joined its thread; a thread left behind could still hold its descriptors
    // and spoil the count.
    EXPECT_EQ(log.text().find("join failed"), std::string::npos);
}

}  // namespace
