#include "tools/memory.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "tools/limits.h"
#include "tools/log.h"

namespace tools::memory {

namespace {
// Rank 15 in src/THREADS.md.
std::mutex trim_lock;  // guards the values below
// The allocator's free bytes right after the last trim, and after the last one that also
// cut the top of the heap.
std::size_t free_after_trim = 0;
std::size_t free_after_full_trim = 0;
// Free and used bytes at the previous call, and when the calls last saw them move.
std::size_t last_free = 0;
std::size_t last_used = 0;
std::chrono::steady_clock::time_point last_change;
// The blocks of the anchors alive, one per thread that made one. Never destroyed: a loop
// thread may still end (and unlist its anchor) while the process exits.
std::vector<void**>& anchors = *new std::vector<void**>;

// Everything free back, the anchored arenas' tops included; trim_lock held.
void trim_locked() {
    if (!anchors.empty()) {
        // glibc looks at an arena's top when a block of memory_arena_probe and more is freed
        // into it, and cuts it past the trim threshold down to the top pad: both lowered for
        // the moment each anchor's block grows and shrinks back (realloc keeps a block in its
        // own arena). Another thread freeing meanwhile may trim early, nothing more.
        mallopt(M_TRIM_THRESHOLD, 0);
        mallopt(M_TOP_PAD, 0);
        for (void** block : anchors) {
            if (void* grown = realloc(*block, limits::memory_arena_probe)) *block = grown;
            if (void* shrunk = realloc(*block, 1)) *block = shrunk;
        }
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(limits::memory_trim_threshold));
        mallopt(M_TOP_PAD, static_cast<int>(limits::memory_top_pad));
    }
    malloc_trim(0);
}
}  // namespace

arena_anchor::arena_anchor()
    // Larger than the thread's cache takes, so the block comes from the thread's own arena
    // (a cached block may be one the thread freed for another arena), then cut down in place.
    : block_(malloc(limits::memory_arena_probe)) {
    if (!block_) return;  // no anchor: that arena keeps its top, as without one
    if (void* shrunk = realloc(block_, 1)) block_ = shrunk;
    std::lock_guard<std::mutex> l(trim_lock);
    anchors.push_back(&block_);
}

arena_anchor::~arena_anchor() {
    std::lock_guard<std::mutex> l(trim_lock);
    const auto it = std::find(anchors.begin(), anchors.end(), &block_);
    if (it != anchors.end()) anchors.erase(it);
    free(block_);
}

void trim() {
    std::lock_guard<std::mutex> l(trim_lock);
    trim_locked();
    free_after_trim = free_after_full_trim = last_free = mallinfo2().fordblks;
}

void configure_allocator() {
    // Setting the threshold also stops glibc from moving it.
    if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(limits::memory_mmap_threshold)) != 1 ||
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(limits::memory_trim_threshold)) != 1 ||
        mallopt(M_TOP_PAD, static_cast<int>(limits::memory_top_pad)) != 1 ||
        mallopt(M_ARENA_MAX, static_cast<int>(limits::memory_arena_max)) != 1)
        RV_LOG(4, "memory: the allocator's limits could not be set\n");
}

bool trim_if_due() {
    std::lock_guard<std::mutex> l(trim_lock);
    // Free bytes inside the arenas (mapped blocks are not counted: they are gone when freed).
    const struct mallinfo2 info = mallinfo2();
    const std::size_t free_now = info.fordblks;
    const auto now = std::chrono::steady_clock::now();
    if (free_now != last_free || info.uordblks != last_used) last_change = now;
    last_free = free_now;
    last_used = info.uordblks;
    // Free space taken again lowers the marks: only what was freed since counts.
    if (free_now < free_after_trim) free_after_trim = free_now;
    if (free_now < free_after_full_trim) free_after_full_trim = free_now;
    const bool full = now - last_change >= limits::memory_trim_still &&
                      free_now - free_after_full_trim >= limits::memory_trim_still_min;
    if (full) {
        trim_locked();
    } else if (free_now - free_after_trim >= limits::memory_trim_after) {
        // Still busy: the free pages inside the heap go back, its top stays for the next
        // request, as the allocator's own trim leaves it.
        malloc_trim(limits::memory_trim_threshold);
    } else {
        return false;
    }
    // The pages are back but their space stays free in the allocator's books (all but
    // the top a trim cut).
    free_after_trim = mallinfo2().fordblks;
    if (full) free_after_full_trim = free_after_trim;
    last_free = free_after_trim;
    return true;
}

}  // namespace tools::memory
