#include "VXAL/VXAL_IPC/VXAL_IPC.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VXAL/VXAL_IPC/VXAL_IPC_block.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace {

namespace limits = tools::limits;

enum fifo_index { own_request, own_answer, peer_request, peer_answer, fifo_count };

// Who frees the handle once destroy and the server thread part: destroy, unless its join
// timed out while the thread still runs; then the thread does when it ends.
enum thread_state : int { running, finished, abandoned };

}  // namespace

struct VXAL_IPC_Handle {
    bool initialised = false;
    bool polling = false;
    std::uint32_t own_id = 0;
    std::uint32_t peer_id = 0;
    VXAL_IPC_Callback callback = nullptr;
    void* context = nullptr;
    int fd[fifo_count] = {-1, -1, -1, -1};

    // Lock rules: `mutex` serialises VXAL_IPC_SendIOCTL; it guards `seq` and the use of
    // the peer request and peer answer FIFOs (one request of this party in flight). The
    // server thread uses only the own FIFOs and never takes it. No other lock is taken
    // while it is held, and the callback never runs under it.
    pthread_mutex_t mutex;
    bool mutex_ready = false;
    std::uint32_t seq = 0;

    char thread_name[limits::thread_name_max + 1] = {};
    pthread_t thread{};
    bool has_thread = false;
    std::atomic<int> state{running};
    std::atomic<unsigned> thread_tid{0};

    std::atomic<std::int32_t> threshold_us{-1};
};

namespace {

std::uint64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

void release(VXAL_IPC_Handle* h) {
    for (int& fd : h->fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (h->mutex_ready) pthread_mutex_destroy(&h->mutex);
    delete h;
}

// Creates and opens one FIFO. The names sit in world-writable /tmp: a planted symlink or
// regular file must not be taken for the FIFO (a root daemon would write answers into
// the link's target, and a regular file reads as always ready and empty).
int open_fifo(const char* path, bool create_when_missing_only, int& fd) {
    const bool create = create_when_missing_only ? ::access(path, F_OK) != 0 : ::access(path, R_OK | W_OK) != 0;
    if (create && ::mkfifo(path, 0666) != 0) {
        RV_LOG(3, "Unable to create fifo %s", path);
        return VXAL_IPC_ERR_FIFO;
    }
    // Read-write, so that no open waits for the other end; non-blocking, so that no read
    // or write on a FIFO that a local user can fill or leave empty ever hangs a thread.
    fd = ::open(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        RV_LOG(3, "\n open file(%s) failed; errno = %i\n", path, errno);
        return VXAL_IPC_ERR_FIFO;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        RV_LOG(3, "\n file(%s) is not a FIFO; refused\n", path);
        return VXAL_IPC_ERR_FIFO;
    }
    // The umask cut the mode given to mkfifo; the player needs 0666. Through the
    // descriptor, so that the call reaches the FIFO just checked.
    if (create && ::fchmod(fd, 0666) != 0) {
        RV_LOG(3, "Unable to change permission to fifo %s", path);
        return VXAL_IPC_ERR_FIFO;
    }
    return 0;
}

bool abandoned_by_destroy(const VXAL_IPC_Handle* h) { return h->state.load() == abandoned; }

// Serves the requests pending on the own request FIFO. 0: nothing more to read;
// 1: stop message; -1: read failure or bad block.
int process_message_from_fifo(VXAL_IPC_Handle* h, void* context) {
    vxal_ipc::block request;
    std::uint8_t answer[limits::ipc_max_payload];
    for (;;) {
        // After destroy gave up on this thread its caller may free the callback's context.
        if (!h->polling && abandoned_by_destroy(h)) return 0;
        switch (vxal_ipc::read_block(h->fd[own_request], request, true)) {
        case vxal_ipc::read_status::nothing:
            return 0;
        case vxal_ipc::read_status::error:
            return -1;
        case vxal_ipc::read_status::stop:
            RV_LOG(6, "it is time to die\n");
            return 1;
        case vxal_ipc::read_status::block:
            break;
        }
        unsigned answer_size = limits::ipc_max_payload;
        const int result = h->callback(context, request.header.ui32MsgId, request.payload, request.payload_size,
                                       answer, &answer_size);
        if (answer_size > limits::ipc_max_payload) {
            RV_LOG(3, "answer size %u above %u; cut\n", answer_size, limits::ipc_max_payload);
            answer_size = limits::ipc_max_payload;
        }
        VXAL_IPC_MsgBlockBase header{static_cast<std::uint32_t>(sizeof(VXAL_IPC_MsgBlockBase)) + answer_size,
                                     request.header.SeqId, request.header.ui32MsgId, result};
        vxal_ipc::write_block(h->fd[own_answer], header, answer, answer_size);
    }
}

// Waits up to `timeout` for fd to become readable. True when a read should follow
// (ready, or an unexpected error that the read will report); false to wait again.
bool wait_readable(int fd, int timeout_ms, bool& timed_out) {
    timed_out = false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r == 0) {
        timed_out = true;
        return false;
    }
    if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            RV_LOG(5, errno == EINTR ? "netSelect: errno EINTR\n" : "netSelect: errno EAGAIN\n");
            return false;
        }
        RV_LOG(3, "netSelect: unexpected errno: %d, select returns %d\n", errno, r);
        return true;
    }
    if (!(p.revents & POLLIN)) {
        RV_LOG(3, "netSelect: errno: %d, select returns %d but fd not part of rfds!?!?!?\n", errno, r);
    }
    return true;
}

void* thread_proc(void* arg) {
    auto* h = static_cast<VXAL_IPC_Handle*>(arg);
    if (h->thread_name[0]) pthread_setname_np(pthread_self(), h->thread_name);
    h->thread_tid.store(static_cast<unsigned>(::gettid()));
    RV_LOG(7, "thread start...\n");
    const int wait_ms = static_cast<int>(std::chrono::milliseconds(limits::ipc_server_wait).count());
    for (;;) {
        if (abandoned_by_destroy(h)) break;
        bool timed_out;
        if (!wait_readable(h->fd[own_request], wait_ms, timed_out)) continue;
        if (process_message_from_fifo(h, h->context) == 1) break;
    }
    RV_LOG(7, "thread end...\n");
    if (h->state.exchange(finished) == abandoned) release(h);
    return nullptr;
}

int private_init(bool polling, unsigned own_id, unsigned peer_id, VXAL_IPC_Callback callback, void* context,
                 const char* thread_name, VXAL_IPC_HANDLE* handle) {
    timespec res{};
    clock_getres(CLOCK_MONOTONIC, &res);
    RV_LOG(7, "clock_res = %u [s] %u [ns]\n", static_cast<unsigned>(res.tv_sec), static_cast<unsigned>(res.tv_nsec));

    if (!handle || !callback) return VXAL_IPC_ERR_ARGUMENT;
    *handle = nullptr;

    auto* h = new (std::nothrow) VXAL_IPC_Handle;
    if (!h) return VXAL_IPC_ERR_IO;
    h->polling = polling;
    h->own_id = own_id;
    h->peer_id = peer_id;
    h->callback = callback;
    h->context = context;
    if (thread_name) std::snprintf(h->thread_name, sizeof(h->thread_name), "%s", thread_name);

    struct {
        const char* format;
        unsigned id;
    } const names[fifo_count] = {{"/tmp/VXAL_IPC_Request_%u", own_id},
                                 {"/tmp/VXAL_IPC_Answer_%u", own_id},
                                 {"/tmp/VXAL_IPC_Request_%u", peer_id},
                                 {"/tmp/VXAL_IPC_Answer_%u", peer_id}};
    for (int i = 0; i < fifo_count; ++i) {
        char path[64];
        std::snprintf(path, sizeof(path), names[i].format, names[i].id);
        const int r = open_fifo(path, i == own_request, h->fd[i]);
        if (r != 0) {
            // A failed start leaves nothing open: the caller may retry it.
            release(h);
            return r;
        }
    }

    if (pthread_mutex_init(&h->mutex, nullptr) != 0) {
        RV_LOG(3, "\n mutex init failed\n");
        release(h);
        return VXAL_IPC_ERR_IO;
    }
    h->mutex_ready = true;

    if (!polling) {
        if (pthread_create(&h->thread, nullptr, &thread_proc, h) != 0) {
            RV_LOG(3, "pthread_create failed\n");
            RV_LOG(3, "Failed to create thread\n");
            release(h);
            return VXAL_IPC_ERR_IO;
        }
        h->has_thread = true;
    }

    h->initialised = true;
    *handle = h;
    return 0;
}

// Waits for one answer to `seq` on the peer's answer FIFO.
int read_answer(VXAL_IPC_Handle* h, std::uint32_t seq, void* out, unsigned* out_size, int* result) {
    const int poll_ms = static_cast<int>(limits::ipc_answer_poll.count());
    const std::uint64_t wait_start = now_us();
    std::uint32_t retry = 0;
    vxal_ipc::block answer;
    const int fd = h->fd[peer_answer];
    for (;;) {
        const bool trace = retry > limits::ipc_trace_after_retries;
        bool timed_out;
        if (wait_readable(fd, poll_ms, timed_out)) {
            switch (vxal_ipc::read_block(fd, answer, false)) {
            case vxal_ipc::read_status::error:
            case vxal_ipc::read_status::stop:
                return VXAL_IPC_ERR_IO;
            case vxal_ipc::read_status::nothing:
                break;
            case vxal_ipc::read_status::block: {
                const VXAL_IPC_MsgBlockBase& a = answer.header;
                if (trace) {
                    RV_LOG(7, "[%i] bytes_read = %zd\n", static_cast<int>(h->own_id),
                           static_cast<ssize_t>(sizeof(a) + answer.payload_size));
                    RV_LOG(5, "[%i] SeqId = answer.%u, request.%u; ui32MsgId = %u, ui32MsgSize = %u\n",
                           static_cast<int>(h->own_id), a.SeqId, seq, a.ui32MsgId, a.ui32MsgSize);
                }
                if (a.SeqId != seq) {
                    // The late answer of an earlier request that timed out.
                    RV_LOG(3, "Answer doesn't match our message SeqId = %u, %u; ui32MsgId = %u, ui32MsgSize = %u\n",
                           a.SeqId, seq, a.ui32MsgId, a.ui32MsgSize);
                    RV_LOG(7, "VXAL_IPC_MsgBlockBase(%p): Id: %u, SeqId: %u, Size: %u, Result: %i\n",
                           static_cast<const void*>(&a), a.ui32MsgId, a.SeqId, a.ui32MsgSize, a.Result);
                    // A stream of stale answers must not keep the sender past its budget.
                    if (now_us() - wait_start > limits::ipc_answer_budget_us) break;
                    continue;
                }
                if (out && out_size) {
                    if (answer.payload_size != *out_size) {
                        RV_LOG(3,
                               "output buffer size doesn't match: msg buffer size = %u when ui32OutBufferSize = "
                               "%u\n",
                               answer.payload_size, *out_size);
                        return VXAL_IPC_ERR_SIZE;
                    }
                    if (answer.payload_size > 0) std::memcpy(out, answer.payload, answer.payload_size);
                }
                if (result) *result = a.Result;
                return 0;
            }
            }
        } else if (timed_out && trace) {
            RV_LOG(7, "[%i] netSelect timeout\n", static_cast<int>(h->own_id));
        }

        const std::uint64_t elapsed = now_us() - wait_start;
        if (elapsed > limits::ipc_answer_budget_us) {
            RV_LOG(3,
                   "read_answer_from_fifo error: maximum retry time reached. ui32ElapseTime = %u > "
                   "ui32MaxRetryDuration = %u\n",
                   static_cast<unsigned>(elapsed), limits::ipc_answer_budget_us);
            return VXAL_IPC_ERR_TIMEOUT;
        }
        ++retry;
        RV_LOG(4, "retry %u, %u [us]\n", retry, static_cast<unsigned>(elapsed));
    }
}

}  // namespace

int VXAL_IPC_init(unsigned own_id, unsigned peer_id, VXAL_IPC_Callback callback, void* context,
                  VXAL_IPC_HANDLE* handle) {
    return private_init(false, own_id, peer_id, callback, context, nullptr, handle);
}

int VXAL_IPC_init_ex(unsigned own_id, unsigned peer_id, VXAL_IPC_Callback callback, void* context,
                     const char* thread_name, VXAL_IPC_HANDLE* handle) {
    return private_init(false, own_id, peer_id, callback, context, thread_name, handle);
}

int VXAL_IPC_init_PTPV2D(unsigned own_id, unsigned peer_id, VXAL_IPC_Callback callback, void* context,
                         VXAL_IPC_HANDLE* handle) {
    return private_init(true, own_id, peer_id, callback, context, nullptr, handle);
}

int VXAL_IPC_destroy(VXAL_IPC_HANDLE h) {
    if (!h) return VXAL_IPC_ERR_NULL;
    if (h->has_thread) {
        RV_LOG(7, "waiting on thread exit...\n");
        const std::uint8_t stop = 0;
        ssize_t n;
        do {
            n = ::write(h->fd[own_request], &stop, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) {
            RV_LOG(3, "send_answer:write(%i) error: EBADF = %u, %u;  written: %lu should be %u\n", h->fd[own_request],
                   static_cast<unsigned>(EBADF), static_cast<unsigned>(n < 0 ? errno : 0), 0ul, 1u);
        }

        bool joined = false;
        timespec deadline{};
        if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
            RV_LOG(3, "clock_gettime failed\n");
        } else {
            deadline.tv_sec += limits::ipc_join_timeout.count();
            const int iRet = pthread_timedjoin_np(h->thread, nullptr, &deadline);
            if (iRet == 0) {
                joined = true;
            } else {
                if (iRet == EINVAL) RV_LOG(3, "join failed; invalid absolute time\n");
                if (iRet == ETIMEDOUT) RV_LOG(3, "join failed; timeout\n");
                RV_LOG(5, "iRet = %i\n", iRet);
            }
        }
        h->has_thread = false;
        if (!joined) {
            // The thread still runs (a long request): it uses the descriptors and the
            // handle, so it frees them itself when it ends. If it ended just now, we do.
            pthread_detach(h->thread);
            if (h->state.exchange(abandoned) != finished) return 0;
        }
    }
    release(h);
    return 0;
}

int VXAL_IPC_SendIOCTL(VXAL_IPC_HANDLE h, unsigned msgId, const void* in, unsigned in_size, void* out,
                       unsigned* out_size, int* result) {
    if (!h) return VXAL_IPC_ERR_NULL;
    if (in_size > limits::ipc_max_payload || (out_size && *out_size > limits::ipc_max_payload)) {
        RV_LOG(3, "error: buffer size error\n");
        return VXAL_IPC_ERR_SIZE;
    }
    if (!in && in_size > 0) return VXAL_IPC_ERR_NULL;

    const std::uint64_t start = now_us();
    int ret;
    pthread_mutex_lock(&h->mutex);
    {
        const std::uint32_t seq = ++h->seq;
        const VXAL_IPC_MsgBlockBase header{static_cast<std::uint32_t>(sizeof(VXAL_IPC_MsgBlockBase)) + in_size, seq,
                                           msgId, 0};
        if (!vxal_ipc::write_block(h->fd[peer_request], header, in, in_size))
            ret = VXAL_IPC_ERR_IO;
        else
            ret = read_answer(h, seq, out, out_size, result);
    }
    pthread_mutex_unlock(&h->mutex);

    const std::int32_t threshold = h->threshold_us.load();
    if (threshold != -1) {
        const std::uint64_t took = now_us() - start;
        if (took > static_cast<std::uint64_t>(static_cast<std::uint32_t>(threshold))) {
            char what[64];
            std::snprintf(what, sizeof(what), "[%i]VXAL_IPC_SendIOCTL(%u)", static_cast<int>(h->own_id), msgId);
            RV_LOG(7, "Duration %s: %u [us]\n", what, static_cast<unsigned>(took));
        }
    }
    if (ret < 0) RV_LOG(3, "VXAL_IPC_SendIOCTL(%u) failed\n", msgId);
    return ret;
}

int VXAL_IPC_set_priority(VXAL_IPC_HANDLE h, int policy, int priority) {
    if (!h) return VXAL_IPC_ERR_NULL;
    if (!h->has_thread) return VXAL_IPC_ERR_IO;
    sched_param param{};
    int current = 0;
    if (pthread_getschedparam(h->thread, &current, &param) != 0) return VXAL_IPC_ERR_IO;
    param.sched_priority = priority;
    const int r = pthread_setschedparam(h->thread, policy, &param);
    RV_LOG(7, "Thread(%u) set policy to %i and sched_priority to %d\n", h->thread_tid.load(), policy, priority);
    return r == 0 ? 0 : VXAL_IPC_ERR_IO;
}

int VXAL_IPC_set_display_elapsedtime_threshold(VXAL_IPC_HANDLE h, int threshold_us) {
    if (!h) return VXAL_IPC_ERR_NULL;
    h->threshold_us.store(threshold_us);
    return 0;
}

int VXAL_IPC_get_FIFO_fd(VXAL_IPC_HANDLE h, int* fd) {
    if (!h || !fd) return VXAL_IPC_ERR_NULL;
    *fd = h->fd[own_request];
    return 0;
}

int VXAL_IPC_process_FIFO(VXAL_IPC_HANDLE h, void* context, int* status) {
    if (!h || !status) return VXAL_IPC_ERR_NULL;
    h->context = context;
    *status = process_message_from_fifo(h, context);
    return 0;
}
