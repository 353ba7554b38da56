#pragma once
// One event loop and a fixed pool of named threads ("IO" + a process-wide counter)
// that run it. A throwing handler is logged and never ends its thread.

#include <list>
#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/thread/thread.hpp>

namespace httprtsp {

// Thread body of every pool thread: names the thread, then runs the loop until stop.
void client_run(std::shared_ptr<boost::asio::io_service> loop, const std::string& name);

// The most threads loop_threads_for_cores gives.
constexpr unsigned loop_threads_max = 16;
// One loop thread per CPU the process may run on (its affinity at the call), at least 1 and
// at most loop_threads_max: on one core a second thread only takes completions over from
// the first, at the price of a hand-over per request.
unsigned loop_threads_for_cores();

class io_service_helper {
public:
    explicit io_service_helper(unsigned n);
    // Real-time variant: every thread is named "IOrt" and gets policy/priority.
    io_service_helper(unsigned n, int policy, int priority);
    ~io_service_helper();
    io_service_helper(const io_service_helper&) = delete;
    io_service_helper& operator=(const io_service_helper&) = delete;

    // Stops the loop and joins the threads in creation order; must not be called
    // from a pool thread ("boost thread: trying joining itself"). The destructor also
    // destroys the completions still queued without running them: a completion holds its
    // connection and the connection holds the loop, a cycle nothing else would break.
    void stop();

    int set_priority(int, int priority);

    std::shared_ptr<boost::asio::io_service> io_service_;

private:
    std::shared_ptr<boost::asio::io_service::work> work_;
    std::list<std::shared_ptr<boost::thread>> threads_;
};

}  // namespace httprtsp
