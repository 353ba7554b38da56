// The trim reaches the arenas of threads that hold an anchor: their anchors come and go
// while trims run, and what such a thread freed at its arena's top goes back.

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/memory.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MEMORY_TEST_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MEMORY_TEST_OWN_ALLOCATOR 1
#endif

namespace {

// A trim grows and shrinks every anchor's block: one whose thread has ended must be gone
// from its list by then (the sanitizers see a block used after its free).
TEST(MemoryTrim, AnchorsEndWhileTrimsRun) {
    constexpr int threads = 8;
    constexpr int rounds = 200;
    std::atomic<int> running{threads};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                const tools::memory::arena_anchor anchor;
                std::vector<void*> blocks;
                for (int i = 0; i < 16; ++i) blocks.push_back(std::malloc(4096));
                for (void* b : blocks) std::free(b);
            }
            --running;
        });
    while (running > 0) tools::memory::trim();
    for (auto& t : pool) t.join();
}

// What a thread freed at its arena's top stays there through glibc's own trim; with the
// thread's anchor, the trim gives it back.
TEST(MemoryTrim, AnchoredArenaTopGoesBack) {
#ifdef MEMORY_TEST_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator replaces the C library's arenas";
#else
    // The daemon's settings, not the C library's: its own trim threshold would give the
    // burst back at the last free, before the trim is asked.
    tools::memory::configure_allocator();
    constexpr std::size_t burst = 2 * 1024 * 1024;
    constexpr std::size_t block = 4096;  // above the thread cache, below the mapping threshold
    std::mutex m;
    std::condition_variable cv;
    bool freed = false, trimmed = false;
    std::thread owner([&] {
        const tools::memory::arena_anchor anchor;
        std::vector<void*> blocks;
        for (std::size_t n = 0; n < burst; n += block) {
            blocks.push_back(std::malloc(block));
            static_cast<char*>(blocks.back())[0] = 1;
        }
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
        std::unique_lock<std::mutex> l(m);
        freed = true;
        cv.notify_all();
        cv.wait(l, [&] { return trimmed; });  // the anchor lives until the trim is done
    });
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return freed; });
    const std::size_t before = mallinfo2().arena;
    tools::memory::trim();
    const std::size_t after = mallinfo2().arena;
    trimmed = true;
    cv.notify_all();
    l.unlock();
    owner.join();
    EXPECT_GE(before - after, burst / 2) << "before " << before << " after " << after;
#endif
}

}  // namespace
