#pragma once
// Ranked locks: the locks of the global order in src/THREADS.md that check it when taken.
// In the debug and sanitizer builds (TOVREN_LOCK_RANK) each thread keeps the ranked locks
// it holds; taking one whose rank comes before a lock held (an inversion) aborts at once,
// naming both, instead of deadlocking later under load. A recursive lock taken again by
// its holder passes, and try_lock (which never waits) is recorded without the check.
// Elsewhere ranked_mutex<M, R> is M itself: the release build pays nothing.

#include <cstdint>

namespace tools {

// Ranks of src/THREADS.md; a lock may be taken while only locks of smaller ranks are held.
enum class lock_rank : std::uint8_t {
    nmos_request = 1,
    rate_change = 4,
    device = 5,
    nmos_node = 6,
    connection = 12,
    request_queue = 13,
    advertisement = 14,
    dnssd_callback = 15,
};

const char* lock_rank_name(lock_rank rank);

#ifdef TOVREN_LOCK_RANK
namespace lock_order {
// Before waiting for lock: aborts when a lock of a later rank than rank is held (the same
// lock held by this thread passes).
void check(lock_rank rank, const void* lock);
void taken(lock_rank rank, const void* lock);
void released(const void* lock);
// Ranked locks the calling thread holds (each recursive taking counts once).
unsigned held();
}  // namespace lock_order

template <class Mutex, lock_rank Rank>
class ranked_mutex {
public:
    ranked_mutex() = default;
    ranked_mutex(const ranked_mutex&) = delete;
    ranked_mutex& operator=(const ranked_mutex&) = delete;

    void lock() {
        lock_order::check(Rank, this);
        mutex_.lock();
        lock_order::taken(Rank, this);
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        lock_order::taken(Rank, this);
        return true;
    }
    void unlock() {
        lock_order::released(this);
        mutex_.unlock();
    }

private:
    Mutex mutex_;
};
#else
template <class Mutex, lock_rank Rank>
using ranked_mutex = Mutex;
#endif

}  // namespace tools
