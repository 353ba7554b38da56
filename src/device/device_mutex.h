#pragma once
// The device mutex (recursive; rank 5 of src/THREADS.md, checked in debug builds) with a
// count of the holds that may have changed the device. A read that finds the mutex held
// (a stream set-up waiting for the driver, say) may answer from a copy it made earlier
// when the count has not moved since: no hold that could have changed what it shows has
// ended since then, so the copy is the device as it was before the hold under way.
//
// The count moves when the outermost hold is released, unless that hold was marked as
// one that only reads (read_only), and when a holder publishes a change before its hold
// ends (changed): a client that heard of a change never reads an answer from before it.
// A publication outside any hold tells of a change whose hold was counted when it ended.
// Once a hold has told a change, a copy may be made inside it too (told, may_copy): what
// it shows is no older than what the clients heard.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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
        const bool released = --depth_ == 0;
        if (released) {
            if (!read_only_) changes_.fetch_add(1);
            owner_.store(std::thread::id());
        }
        mutex_.unlock();
        if (released) wake_readers();
    }

    // A read's wait: takes the mutex (true) unless ready() holds first (false), checked
    // again whenever the mutex is released or a read copy is made (wake_readers) — a read
    // that came just before its hold's copy was made answers from that copy, instead of
    // waiting out the hold. The caller holds no lock.
    template <class Ready>
    bool lock_unless(Ready ready) {
        for (;;) {
            if (try_lock()) return true;
            if (ready()) return false;
            waiters_.fetch_add(1);
            std::uint64_t seen = 0;
            {
                std::lock_guard<std::mutex> lock(wait_mutex_);
                seen = wakeups_;
            }
            // Looked at again after the count of wake-ups was read: a release or a copy
            // before it is seen here, one after it ends the wait below.
            bool taken = try_lock();
            bool done = taken || ready();
            if (!done) {
                std::unique_lock<std::mutex> lock(wait_mutex_);
                // Bounded: a wake-up missed all the same costs one period, never a hang.
                wakeup_.wait_for(lock, wait_recheck, [&] { return wakeups_ != seen; });
            }
            waiters_.fetch_sub(1);
            if (taken) return true;
            if (done) return false;
        }
    }
    // Wakes the reads waiting in lock_unless (after a release, or a read copy made).
    void wake_readers() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (waiters_.load() == 0) return;
        {
            std::lock_guard<std::mutex> lock(wait_mutex_);
            ++wakeups_;
        }
        wakeup_.notify_all();
    }

    // The holder: this hold changes nothing a read shows (only the outermost hold decides).
    void read_only() {
        if (depth_ == 1) read_only_ = true;
    }
    // The holder: whether its hold is the outermost one (nothing of a caller's hold
    // around it, which may have changed the device already).
    bool outermost() const { return depth_ == 1; }
    // The holder: a change was told to the clients (published) inside its hold. From then
    // on the device as it is is no older than what they heard, and a read copy may show it.
    void told() {
        if (owner_.load() == std::this_thread::get_id()) told_ = true;
    }
    // The holder: whether its hold has told a change.
    bool told_in_hold() const { return told_; }
    // The holder: whether a copy was made since its hold told a change; marks one made.
    bool copied_after_told() const { return copied_after_told_; }
    void copying_after_told() { copied_after_told_ = true; }
    // Anyone: whether reads wait in lock_unless now.
    bool readers_waiting() const { return waiters_.load() > 0; }
    // The holder: whether a read copy may be made now: in the outermost hold (the caller
    // makes it before it changes anything), or once the hold told a change.
    bool may_copy() const { return depth_ == 1 || told_; }
    // Anyone: the count of holds that may have changed the device.
    std::uint64_t changes() const { return changes_.load(); }
    // Anyone: a change is being told (published). Counted at once when the calling thread
    // holds the mutex; otherwise its hold was counted already.
    void changed() {
        if (owner_.load() == std::this_thread::get_id()) changes_.fetch_add(1);
    }

private:
    void entered() {
        if (depth_++ != 0) return;
        read_only_ = false;
        told_ = false;
        copied_after_told_ = false;
        owner_.store(std::this_thread::get_id());
    }

    tools::ranked_mutex<boost::recursive_mutex, tools::lock_rank::device> mutex_;
    // Only the holder reads or writes these.
    unsigned depth_ = 0;
    bool read_only_ = false;
    bool told_ = false;
    bool copied_after_told_ = false;
    std::atomic<std::thread::id> owner_{};
    std::atomic<std::uint64_t> changes_{0};
    // The reads waiting in lock_unless: a leaf lock (nothing taken inside), rank 15.
    static constexpr std::chrono::milliseconds wait_recheck{50};
    std::atomic<int> waiters_{0};
    std::mutex wait_mutex_;
    std::condition_variable wakeup_;
    std::uint64_t wakeups_ = 0;  // under wait_mutex_
};

}  // namespace device
