#include "tools/memory.h"

#include <malloc.h>

#include <cstddef>
#include <mutex>

#include "tools/limits.h"
#include "tools/log.h"

namespace tools::memory {

namespace {
std::mutex trim_lock;           // guards free_after_trim
std::size_t free_after_trim = 0;  // the allocator's free bytes right after the last trim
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
    const std::size_t free_now = mallinfo2().fordblks;
    // Free space taken again lowers the mark: only what was freed since counts.
    if (free_now < free_after_trim) free_after_trim = free_now;
    if (free_now - free_after_trim < limits::memory_trim_after) return false;
    malloc_trim(0);
    // A trim gives the pages back but the space stays free in the allocator's books.
    free_after_trim = mallinfo2().fordblks;
    return true;
}

}  // namespace tools::memory
