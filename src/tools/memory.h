#pragma once
// The process's use of the C allocator. Peers can make the daemon allocate in bursts
// (large bodies, many connections): what is freed afterwards must go back to the system
// instead of staying in the allocator's heaps for the life of the process.

namespace tools::memory {

// Once, first thing in main, before any other thread starts: blocks of
// limits::memory_mmap_threshold bytes and more are mapped on their own and unmapped when
// freed (glibc otherwise raises that threshold to the largest block freed, up to 32 MiB,
// and keeps later large blocks in its heaps), and at most limits::memory_arena_max arenas
// are made (one per thread otherwise, each keeping what its thread freed and its top,
// which a trim does not cut).
void configure_allocator();

// Lets the trim once still also give back the free top of the calling thread's arena,
// which glibc's malloc_trim leaves (it cuts the main heap's top only; another arena's top
// shrinks only when a large block is freed into that arena, and only past the trim
// threshold): the anchor holds a small block of that arena, which the trim grows and
// shrinks back in place for a moment with the threshold lowered. For threads that allocate
// in bursts (event loop threads): made on the thread, at its start, destroyed on it.
class arena_anchor {
public:
    arena_anchor();
    ~arena_anchor();
    arena_anchor(const arena_anchor&) = delete;
    arena_anchor& operator=(const arena_anchor&) = delete;

private:
    void* block_;  // moved by the trim, under its lock
};

// Gives everything free back now, the tops of the arenas with an anchor included (what
// trim_if_due does once still).
void trim();

// Gives the free pages inside the heap back to the system when the allocator holds
// limits::memory_trim_after more free bytes than after the last trim, and all free pages,
// the heap's top included, once nothing was allocated or freed between the calls of the
// last limits::memory_trim_still and something was freed since. Cheap when nothing is due;
// meant for a periodic thread (its period well under memory_trim_still). True when it
// trimmed.
bool trim_if_due();

}  // namespace tools::memory
