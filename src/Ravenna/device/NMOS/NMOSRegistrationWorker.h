#pragma once
// The thread that talks to the NMOS registry: jobs run one at a time, in posting order
// (timed jobs join the queue when due), so registrations, heartbeats and withdrawals reach
// the registry in the order they were decided. The registry client runs on a one-thread
// event loop of its own, never on the waiting thread and never on the node's pool, so a
// job that waits for an answer can always be answered or timed out.
//
// Jobs never hold the node mutex while they wait on the registry; they take it only to
// build a request or to apply an answer.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_service.hpp>

namespace device {
namespace NMOS {

class registration_worker {
public:
    using job = std::function<void()>;

    registration_worker();
    // stop().
    ~registration_worker();
    registration_worker(const registration_worker&) = delete;
    registration_worker& operator=(const registration_worker&) = delete;

    void post(job task);
    void post_after(std::chrono::milliseconds delay, job task);

    // Drops the queued jobs and ends the thread: joined, or left to end after its current
    // job when called on the worker thread itself. Joined, the client loop is stopped too and
    // what was left on it destroyed unrun. True when so (here or by an earlier call): no job
    // runs any more and the registry client is the caller's to release. Idempotent.
    bool stop();
    // True once stop() was called: a job waiting on the registry gives up.
    bool stopping() const;
    bool on_worker_thread() const;

    // The registry client's event loop.
    std::shared_ptr<boost::asio::io_service> loop() const;

private:
    struct state;
    std::shared_ptr<state> state_;
};

}  // namespace NMOS
}  // namespace device
