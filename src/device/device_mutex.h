#pragma once
// The device mutex (recursive; rank 5 of src/THREADS.md, checked in debug builds) with a
// count of the holds that may have changed the device. A read that finds the mutex held
// (a stream set-up waiting for the driver, say) may answer from a copy it made earlier
// when the count has not moved since: no hold that could have changed what it shows has
// ended since then, so the copy is the device as it was before the hold under way.
//
// The count moves when the outermost hold is released, unless that hold was marked as
// one that only reads (read_only), and whenever the device publishes a change (changed):
// a client that heard of a change never reads an answer from before it.

#include <atomic>
#include <cstdint>

#include <boost/thread/recursive_mutex.hpp>

#include "tools/lock_rank.h"

namespace device {

class counted_device_mutex {
public:
    counted_device_mutex() = default;
    counted_device_mutex(const counted_device_mutex&) = delete;
    counted_device_mutex& operator=(const counted_device_mutex&) = delete;

    void lock() {
        mutex_.lock();
        entered();
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        entered();
        return true;
    }
    void unlock() {
        // Counted before the release: whoever takes the mutex next, or is answered after
        // this hold's reply, sees the count moved.
        if (--depth_ == 0 && !read_only_) changes_.fetch_add(1);
        mutex_.unlock();
    }

    // The holder: this hold changes nothing a read shows (only the outermost hold decides).
    void read_only() {
        if (depth_ == 1) read_only_ = true;
    }
    // The holder: whether its hold is the outermost one (nothing of a caller's hold
    // around it, which may have changed the device already).
    bool outermost() const { return depth_ == 1; }
    // Anyone: the count of holds that may have changed the device.
    std::uint64_t changes() const { return changes_.load(); }
    // Anyone: the device changed (a publication of it), whatever hold is under way.
    void changed() { changes_.fetch_add(1); }

private:
    void entered() {
        if (depth_++ == 0) read_only_ = false;
    }

    tools::ranked_mutex<boost::recursive_mutex, tools::lock_rank::device> mutex_;
    // Only the holder reads or writes these.
    unsigned depth_ = 0;
    bool read_only_ = false;
    std::atomic<std::uint64_t> changes_{0};
};

}  // namespace device
