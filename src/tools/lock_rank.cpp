#include "tools/lock_rank.h"

#ifdef TOVREN_LOCK_RANK
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#endif

namespace tools {

const char* lock_rank_name(lock_rank rank) {
    switch (rank) {
    case lock_rank::nmos_request: return "the NMOS request lock";
    case lock_rank::rate_change: return "the rate-change lock";
    case lock_rank::device: return "the device mutex";
    case lock_rank::nmos_node: return "the NMOS node mutex";
    case lock_rank::connection: return "a connection's lock";
    case lock_rank::request_queue: return "the request queue's lock";
    case lock_rank::advertisement: return "the DNS-SD advertisement's lock";
    case lock_rank::dnssd_callback: return "a DNS-SD listener's or state callback's lock";
    }
    return "an unnamed lock";
}

#ifdef TOVREN_LOCK_RANK
namespace lock_order {
namespace {

struct held_lock {
    const void* lock;
    lock_rank rank;
    unsigned depth;  // takings by this thread (recursive locks)
};

// The distinct ranked locks one thread may hold at once that are checked; more are not
// recorded (none of the code holds more than a handful).
constexpr std::size_t max_held = 64;

// Trivially destructible, so that a lock released by a static object's destructor at exit
// finds it intact. Most recently taken last.
thread_local held_lock held_locks[max_held];
thread_local std::size_t held_count = 0;

}  // namespace

void check(lock_rank rank, const void* lock) {
    const held_lock* later = nullptr;
    for (std::size_t i = 0; i < held_count; ++i) {
        const held_lock& h = held_locks[i];
        if (h.lock == lock) return;  // a recursive lock taken again by its holder
        if (h.rank > rank && (later == nullptr || h.rank > later->rank)) later = &h;
    }
    if (later == nullptr) return;
    std::fprintf(stderr,
                 "lock order inversion: taking %s (rank %u) while holding %s (rank %u); "
                 "see src/THREADS.md\n",
                 lock_rank_name(rank), unsigned(rank), lock_rank_name(later->rank), unsigned(later->rank));
    std::abort();
}

void taken(lock_rank rank, const void* lock) {
    for (std::size_t i = held_count; i-- > 0;)
        if (held_locks[i].lock == lock) {
            ++held_locks[i].depth;
            return;
        }
    if (held_count < max_held) held_locks[held_count++] = held_lock{lock, rank, 1};
}

void released(const void* lock) {
    for (std::size_t i = held_count; i-- > 0;)
        if (held_locks[i].lock == lock) {
            if (--held_locks[i].depth == 0) {
                for (std::size_t j = i + 1; j < held_count; ++j) held_locks[j - 1] = held_locks[j];
                --held_count;
            }
            return;
        }
}

unsigned held() { return static_cast<unsigned>(held_count); }

}  // namespace lock_order
#endif

}  // namespace tools
