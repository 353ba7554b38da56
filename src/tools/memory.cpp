#include "tools/memory.h"

#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <mutex>

#include "tools/limits.h"
#include "tools/log.h"

namespace tools::memory {

namespace {
std::mutex trim_lock;  // guards the values below
// The allocator's free bytes right after the last trim, and after the last one that also
// cut the top of the heap.
std::size_t free_after_trim = 0;
std::size_t free_after_full_trim = 0;
// Free and used bytes at the previous call, and when the calls last saw them move.
std::size_t last_free = 0;
std::size_t last_used = 0;
std::chrono::steady_clock::time_point last_change;
}  // namespace

void configure_allocator() {
    // Setting the threshold also stops glibc from moving it.
    if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(limits::memory_mmap_threshold)) != 1 ||
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(limits::memory_trim_threshold)) != 1 ||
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
        malloc_trim(0);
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
