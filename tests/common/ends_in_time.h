#pragma once
// A call that may hang on a FIFO, bounded: it runs on a thread of its own, and one still
// running after the bound is reported (false). The FIFOs named are then opened from the
// other side, which ends any open or read waiting on them, so that the test goes on and
// fails instead of hanging.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace test {

template <class F>
bool ends_in_time(F f, const std::vector<std::filesystem::path>& fifos,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::packaged_task<void()> task(std::move(f));
    auto done = task.get_future();
    std::thread t(std::move(task));
    const bool in_time = done.wait_for(bound) == std::future_status::ready;
    std::vector<int> opened;
    if (!in_time)
        for (const auto& p : fifos) opened.push_back(::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    t.join();
    for (int fd : opened)
        if (fd >= 0) ::close(fd);
    done.get();  // what the call threw
    return in_time;
}

}  // namespace test
