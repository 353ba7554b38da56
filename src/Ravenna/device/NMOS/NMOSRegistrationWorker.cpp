#include "Ravenna/device/NMOS/NMOSRegistrationWorker.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "httprtsp/droppable_loop.h"
#include "httprtsp/io_service_helper.h"
#include "tools/log.h"

namespace device {
namespace NMOS {

using clock_type = std::chrono::steady_clock;

// Shared by the object and its thread, so a thread left to end on its own (stop() on the
// worker thread) never touches a destroyed object.
struct registration_worker::state {
    // Guards everything below except the loop, which is set before the thread starts.
    // Rank 14 in src/THREADS.md: held for no call and no wait but on wake.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<job> queue;
    std::multimap<clock_type::time_point, job> timed;
    bool stopping = false;
    std::thread thread;
    std::thread::id thread_id;
    std::unique_ptr<httprtsp::io_service_helper> client_loop;

    bool client_loop_stopped = false;  // the thread that stops it only
    bool released = false;  // the loop stopped and emptied by stop() (under the mutex)

    ~state() { stop_client_loop(); }

    // Joins the client loop's thread, then destroys what is left on the loop unrun, here on
    // the stopping thread: a posted close, a connect, a request's deadline. A request still
    // waiting lets go of its client with its deadline, so no request, client or connection
    // outlives its owners whatever the loop had time to run. Never on the loop's own thread
    // (no job runs there), and only once no job runs (nothing else posts to the loop).
    void stop_client_loop() {
        if (!client_loop || client_loop_stopped) return;
        client_loop_stopped = true;
        client_loop->stop();
        static_cast<httprtsp::droppable_loop&>(*client_loop->io_service_).drop_pending();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (stopping) break;
            const auto now = clock_type::now();
            while (!timed.empty() && timed.begin()->first <= now) {
                queue.push_back(std::move(timed.begin()->second));
                timed.erase(timed.begin());
            }
            if (queue.empty()) {
                if (timed.empty())
                    wake.wait(lock);
                else {
                    // A copy: the wait gives up the lock, and stop() may empty the map meanwhile.
                    const clock_type::time_point due = timed.begin()->first;
                    wake.wait_until(lock, due);
                }
                continue;
            }
            job task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            try {
                task();
            } catch (const std::exception& e) {
                RV_LOG(3, "NMOS registration job failed: %s\n", e.what());
            } catch (...) {
                RV_LOG(3, "NMOS registration job failed\n");
            }
            // Whatever the job captured goes here, outside the lock.
            task = nullptr;
            lock.lock();
        }
        queue.clear();
        timed.clear();
    }
};

registration_worker::registration_worker() : state_(std::make_shared<state>()) {
    state_->client_loop = std::make_unique<httprtsp::io_service_helper>(1);
    std::shared_ptr<state> s = state_;
    std::lock_guard<std::mutex> lock(s->mutex);
    s->thread = std::thread([s] { s->run(); });
    s->thread_id = s->thread.get_id();
}

registration_worker::~registration_worker() { stop(); }

void registration_worker::post(job task) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping) return;
        state_->queue.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

void registration_worker::post_after(std::chrono::milliseconds delay, job task) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping) return;
        state_->timed.emplace(clock_type::now() + delay, std::move(task));
    }
    state_->wake.notify_one();
}

bool registration_worker::stopping() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->stopping;
}

bool registration_worker::on_worker_thread() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->thread_id == std::this_thread::get_id();
}

std::shared_ptr<boost::asio::io_service> registration_worker::loop() const { return state_->client_loop->io_service_; }

bool registration_worker::stop() {
    std::thread thread;
    std::deque<job> dropped;
    std::multimap<clock_type::time_point, job> dropped_timed;
    bool self = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping && !state_->thread.joinable()) return state_->released;
        state_->stopping = true;
        dropped.swap(state_->queue);
        dropped_timed.swap(state_->timed);
        thread = std::move(state_->thread);
        self = state_->thread_id == std::this_thread::get_id();
    }
    state_->wake.notify_all();
    // Released outside the lock: a job may hold the last reference to its owner.
    dropped.clear();
    dropped_timed.clear();
    if (self) {
        // The thread cannot join itself; it ends after the job that called us, and the
        // client loop goes with the last reference to the state.
        thread.detach();
        return false;
    }
    if (thread.joinable()) thread.join();
    state_->stop_client_loop();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    return true;
}

}  // namespace NMOS
}  // namespace device
