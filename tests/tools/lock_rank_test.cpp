#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/thread/recursive_mutex.hpp>
#include <gtest/gtest.h>

#include "tools/lock_rank.h"

namespace {

using tools::lock_rank;
using device_lock = tools::ranked_mutex<boost::recursive_mutex, lock_rank::device>;
using node_lock = tools::ranked_mutex<boost::recursive_mutex, lock_rank::nmos_node>;
using queue_lock = tools::ranked_mutex<std::mutex, lock_rank::request_queue>;
using connection_lock = tools::ranked_mutex<boost::recursive_mutex, lock_rank::connection>;

#ifdef TOVREN_LOCK_RANK

// The order kept, a recursive lock taken again inside a later one, and locks released out
// of order: nothing is reported, and every lock is off the thread's record afterwards.
TEST(LockRank, TheOrderPasses) {
    device_lock device;
    node_lock node;
    connection_lock connection;
    queue_lock queue;
    {
        std::lock_guard d(device);
        std::lock_guard n(node);
        std::lock_guard again(device);  // recursive: its holder never waits
        std::unique_lock c(connection);
        std::lock_guard q(queue);
        c.unlock();  // released before the later lock
        EXPECT_EQ(tools::lock_order::held(), 3u);
    }
    EXPECT_EQ(tools::lock_order::held(), 0u);
    // After the later locks are gone, an earlier one may be taken again.
    std::lock_guard q(queue);
    {
        std::unique_lock c(connection, std::defer_lock);
        EXPECT_EQ(tools::lock_order::held(), 1u);
    }
    // try_lock never waits: it is recorded, not checked.
    std::unique_lock d(device, std::try_to_lock);
    EXPECT_TRUE(d.owns_lock());
    EXPECT_EQ(tools::lock_order::held(), 2u);
}

// Another thread's locks are not this thread's: each thread keeps its own record.
TEST(LockRank, RecordsArePerThread) {
    queue_lock queue;
    device_lock device;
    std::lock_guard q(queue);
    std::thread other([&] {
        std::lock_guard d(device);
        EXPECT_EQ(tools::lock_order::held(), 1u);
    });
    other.join();
}

// An inversion aborts at once, naming both locks, instead of waiting for the deadlock it
// may cause under load.
TEST(LockRankDeathTest, AnInversionAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* expected;
        void (*take)();
    } cases[] = {
        {"taking the device mutex \\(rank 5\\) while holding the NMOS node mutex \\(rank 6\\)",
         [] {
             device_lock device;
             node_lock node;
             std::lock_guard n(node);
             std::lock_guard d(device);
         }},
        {"taking a connection's lock \\(rank 12\\) "
         "while holding the request queue's lock \\(rank 13\\)",
         [] {
             connection_lock connection;
             queue_lock queue;
             std::lock_guard q(queue);
             std::lock_guard c(connection);
         }},
        // The latest-ranked lock held is named, also when an earlier one is held after it.
        {"taking the device mutex \\(rank 5\\) "
         "while holding the request queue's lock \\(rank 13\\)",
         [] {
             device_lock device, other_device;
             queue_lock queue;
             std::lock_guard d(other_device);
             std::lock_guard q(queue);
             std::lock_guard d2(device);
         }},
    };
    for (const auto& c : cases) EXPECT_DEATH(c.take(), c.expected) << c.expected;
}

#else

// A build without the check carries the plain mutexes.
TEST(LockRank, PlainMutexesWithoutTheCheck) {
    static_assert(std::is_same_v<device_lock, boost::recursive_mutex>);
    static_assert(std::is_same_v<queue_lock, std::mutex>);
    SUCCEED();
}

#endif

}  // namespace
