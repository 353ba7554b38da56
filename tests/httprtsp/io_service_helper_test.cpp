#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "common/eventually.h"
#include "common/log_capture.h"
#include "httprtsp/io_service_helper.h"

namespace {

using ms = std::chrono::milliseconds;

std::string own_thread_name() {
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

// Kernel names of the pool's threads, collected by running one blocking task per thread.
std::set<std::string> names_of(httprtsp::io_service_helper& pool, int threads) {
    // Shared with the tasks: one that starts late, after a bounded wait gave up, must not
    // reach this function's locals.
    struct shared {
        std::mutex m;
        std::set<std::string> names;
        std::atomic<int> arrived{0};
    };
    auto s = std::make_shared<shared>();
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    for (int i = 0; i < threads; ++i) {
        pool.io_service_->post([s, go] {
            {
                std::lock_guard<std::mutex> l(s->m);
                s->names.insert(own_thread_name());
            }
            ++s->arrived;
            go.wait();
        });
    }
    // Bounded: a pool short of threads gives fewer names instead of hanging the test.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s->arrived < threads && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(ms(1));
    release.set_value();
    std::lock_guard<std::mutex> l(s->m);
    return s->names;
}

// Counter value -> kernel name of each thread the log says was named: "IO<n>" followed by
// the thread's handle, cut to the kernel's limit.
std::map<int, std::string> named_threads(const std::string& log) {
    std::map<int, std::string> out;
    const std::regex line(R"(Naming thread IO(\d+) tid = ([0-9a-f]+) )");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        out[std::stoi((*it)[1])] = ("IO" + (*it)[1].str() + (*it)[2].str()).substr(0, 15);
    return out;
}

TEST(IoServiceHelper, ThreadsAreNamedIoPlusProcessWideCounter) {
    test::syslog_capture sys;
    httprtsp::io_service_helper first(2);
    httprtsp::io_service_helper second(2);
    auto a = names_of(first, 2);
    auto b = names_of(second, 2);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    for (auto* set : {&a, &b}) {
        for (const auto& n : *set) {
            EXPECT_EQ(n.rfind("IO", 0), 0u) << n;
            EXPECT_LE(n.size(), 15u);
        }
    }
    // The counter is process-wide: earlier pools of this process (other tests, earlier
    // repeats) moved it on. The first pool takes the next two numbers, the second the two
    // after them.
    const auto named = named_threads(sys.text());
    ASSERT_EQ(named.size(), 4u) << sys.text();
    const int lowest = named.begin()->first;
    std::vector<int> numbers;
    for (const auto& entry : named) numbers.push_back(entry.first);
    EXPECT_EQ(numbers, (std::vector<int>{lowest, lowest + 1, lowest + 2, lowest + 3}));
    EXPECT_EQ(a, (std::set<std::string>{named.at(lowest), named.at(lowest + 1)}));
    EXPECT_EQ(b, (std::set<std::string>{named.at(lowest + 2), named.at(lowest + 3)}));

    // The same names are visible to the outside in /proc.
    int seen = 0;
    for (auto& e : boost::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path().string() + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line.rfind("IO", 0) == 0) ++seen;
    }
    EXPECT_EQ(seen, 4);
}

TEST(IoServiceHelper, ThrowingHandlerDoesNotEndItsThread) {
    test::syslog_capture sys;
    httprtsp::io_service_helper pool(1);
    std::promise<std::thread::id> before, after;
    pool.io_service_->post([&] { before.set_value(std::this_thread::get_id()); });
    pool.io_service_->post([] { throw std::runtime_error("handler broke"); });
    pool.io_service_->post([] { throw 42; });
    pool.io_service_->post([&] { after.set_value(std::this_thread::get_id()); });
    auto f = after.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(before.get_future().get(), f.get());
    auto recs = sys.take();
    int std_count = 0, unknown = 0;
    for (auto& r : recs) {
        if (r.text.find("Uncought exception: handler broke\n") != std::string::npos) {
            ++std_count;
            EXPECT_EQ(r.priority, 3);
        }
        if (r.text.find("Uncought unknown exception.\n") != std::string::npos) ++unknown;
    }
    EXPECT_EQ(std_count, 1);
    EXPECT_EQ(unknown, 1);
}

TEST(IoServiceHelper, PoolWithoutThreadsRunsNothing) {
    httprtsp::io_service_helper pool(0);
    std::atomic<bool> ran{false};
    pool.io_service_->post([&] { ran = true; });
    std::this_thread::sleep_for(ms(100));
    EXPECT_FALSE(ran);
}

TEST(IoServiceHelper, StopJoinsAndLeavesQueuedHandlersUnrun) {
    auto pool = std::make_unique<httprtsp::io_service_helper>(2);
    std::promise<void> started;
    std::atomic<bool> finished{false}, late{false};
    pool->io_service_->post([&] {
        started.set_value();
        std::this_thread::sleep_for(ms(200));
        finished = true;
    });
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    pool->stop();  // returns only after the running handler left the loop
    EXPECT_TRUE(finished);
    pool->io_service_->post([&] { late = true; });
    pool->stop();   // second stop: nothing to join
    pool.reset();   // destructor stops once more
    EXPECT_FALSE(late);
}

// A completion left queued holds what it will write to, and that holds the loop (as a
// connection does): the stop leaves it unrun and the pool's end destroys it, so the loop
// and the holder both go.
TEST(IoServiceHelper, QueuedCompletionsThatHoldTheLoopGoWithThePool) {
    struct holder {
        std::shared_ptr<boost::asio::io_service> loop;
    };
    auto pool = std::make_unique<httprtsp::io_service_helper>(1);
    std::weak_ptr<boost::asio::io_service> loop = pool->io_service_;
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    pool->io_service_->post([&started, go] {
        started.set_value();
        go.wait();
    });
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto kept = std::make_shared<holder>(holder{pool->io_service_});
    std::weak_ptr<holder> watch = kept;
    std::atomic<bool> ran{false};
    pool->io_service_->post([kept, &ran] { ran = true; });  // queued behind the blocked one
    kept.reset();
    auto stopped = std::async(std::launch::async, [&] { pool->stop(); });
    // The stop flag is set before the join: the blocked handler's return ends the thread.
    // Released either way, so that a failure does not leave the pool joining forever.
    const bool stopping = test::eventually([&] { return pool->io_service_->stopped(); });
    release.set_value();
    ASSERT_TRUE(stopping) << "the stop never stopped the loop";
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    stopped.get();
    pool.reset();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired()) << "the queued completion outlived the pool";
    EXPECT_TRUE(loop.expired()) << "the loop outlived its pool";
}

TEST(IoServiceHelper, StopFromAPoolThreadFails) {
    std::promise<std::string> error;  // outlives the pool, whose handler sets it
    httprtsp::io_service_helper pool(1);
    pool.io_service_->post([&] {
        try {
            pool.stop();
            error.set_value("");
        } catch (const boost::thread_resource_error& e) {
            error.set_value(e.what());
        }
    });
    auto result = error.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(result.get().find("trying joining itself"), std::string::npos);
}

}  // namespace
