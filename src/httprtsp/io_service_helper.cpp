/*
 * Runs one asio loop on a set of threads and takes both down again in order. A constructor makes
 * the loop, then a work object that keeps run() from returning while nothing is queued, then the
 * threads, which sit in client_run. Stopping the loop makes run() return, so that the threads can
 * be joined. The destructor drops what is left in the queue only after that, when no pool thread
 * can touch it any more.
 */
#include "httprtsp/io_service_helper.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "httprtsp/droppable_loop.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/memory.h"

namespace httprtsp {

namespace {
std::atomic<int> s_thread_counter{0};
}  // namespace

void client_run(std::shared_ptr<boost::asio::io_service> loop, const std::string& name) {
    char handle[2 * sizeof(unsigned long) + 1];
    std::snprintf(handle, sizeof handle, "%lx", static_cast<unsigned long>(pthread_self()));
    const std::string kernel_name = (name + handle).substr(0, tools::limits::thread_name_max);
    RV_LOG(6, "Naming thread %s tid = %s [%i]\n", name.c_str(), handle, static_cast<int>(syscall(SYS_gettid)));
    prctl(PR_SET_NAME, kernel_name.c_str(), 0, 0, 0);
    // A write to a peer that is gone fails with EPIPE here instead of ending the process
    // (sendfile, which connections use for kept replies, cannot be told MSG_NOSIGNAL).
    sigset_t pipe_signal;
    // The signal mask belongs to the calling thread, so a pool thread has to set it for itself
    // before it runs a handler.
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // A loop thread's bursts (requests, registrations) leave its arena's top free: the
    // idle trim gives it back through this.
    const tools::memory::arena_anchor anchor;
    // An exception from a handler leaves run() without stopping the loop, so run() can simply be
    // called again. It returns normally once the loop is stopped.
    for (;;) {
        try {
            loop->run();
            return;
        } catch (const std::exception& e) {
            RV_LOG(3, "Uncought exception: %s\n", e.what());
        } catch (...) {
            RV_LOG(3, "Uncought unknown exception.\n");
        }
    }
}

unsigned loop_threads_for_cores() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // The affinity mask counts, not the machine: a process pinned to 2 of 8 CPUs gets 2 threads,
    // one with 40 CPUs gets 16.
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
    const int count = CPU_COUNT(&cpus);
    if (count < 1) return 1;
    return std::min<unsigned>(static_cast<unsigned>(count), loop_threads_max);
}

io_service_helper::io_service_helper(unsigned n)
    : io_service_(std::make_shared<droppable_loop>()),
      work_(std::make_shared<boost::asio::io_service::work>(*io_service_)) {
    // The destructor does not run for an object whose constructor throws, so the threads already
    // started are stopped and joined here.
    try {
        for (unsigned i = 0; i < n; ++i) {
            const std::string name = "IO" + std::to_string(s_thread_counter.fetch_add(1));
            threads_.push_back(std::make_shared<boost::thread>(client_run, io_service_, name));
        }
    } catch (...) {
        stop();
        throw;
    }
}

io_service_helper::io_service_helper(unsigned n, int policy, int priority)
    : io_service_(std::make_shared<droppable_loop>()),
      work_(std::make_shared<boost::asio::io_service::work>(*io_service_)) {
    try {
        for (unsigned i = 0; i < n; ++i) {
            auto t = std::make_shared<boost::thread>(client_run, io_service_, std::string("IOrt"));
            threads_.push_back(t);
            // The thread is already running when its policy is changed from outside. A refused
            // change is only logged, and the thread stays in the pool with its old policy.
            pthread_t h = t->native_handle();
            sched_param param{};
            int old_policy = 0;
            pthread_getschedparam(h, &old_policy, &param);
            param.sched_priority = priority;
            RV_LOG(7, "Thread(%u) set policy to %i and sched_priority to %d\n", static_cast<unsigned>(h), policy,
                   priority);
            if (int err = pthread_setschedparam(h, policy, &param)) {
                RV_LOG(3, "Unable to change thread(%u) priority: err = %d\n", static_cast<unsigned>(h), err);
            }
        }
    } catch (...) {
        stop();
        throw;
    }
}

io_service_helper::~io_service_helper() {
    // stop() throws when a pool thread destroys the helper. threads_ is then not empty, and the
    // queue is left alone.
    try {
        stop();
    } catch (const std::exception& e) {
        RV_LOG(3, "io_service_helper: %s\n", e.what());
    }
    // Here, not in stop: the loop's owners have let go, so nothing posts while the queue is
    // emptied (asio empties it without its lock). Only once every thread was joined.
    if (threads_.empty()) static_cast<droppable_loop&>(*io_service_).drop_pending();
    threads_.clear();
    work_.reset();
    io_service_.reset();
}

void io_service_helper::stop() {
    io_service_->stop();
    for (auto& t : threads_) t->join();  // joining itself throws the resource-deadlock error
    threads_.clear();
}

int io_service_helper::set_priority(int, int priority) {
    // Each thread keeps its present policy, and the first parameter is ignored. The first failure
    // ends the loop, with the earlier threads already changed.
    for (auto& t : threads_) {
        pthread_t h = t->native_handle();
        sched_param param{};
        int policy = 0;
        pthread_getschedparam(h, &policy, &param);
        std::printf("Thread: %d has sched_priority %d\n", static_cast<int>(h), param.sched_priority);
        param.sched_priority = priority;
        if (int err = pthread_setschedparam(h, policy, &param)) {
            RV_LOG(3, "Unable to change priority to thread %d\n", static_cast<int>(h));
            return err;
        }
        std::printf("Thread: %d has sched_priority %d\n", static_cast<int>(h), param.sched_priority);
    }
    return 0;
}

}  // namespace httprtsp
