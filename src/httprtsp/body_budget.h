#pragma once
// Bytes of bodies that the readers of one server's connections hold while those bodies
// are still arriving, shared by the connections. A body holds what has arrived plus a
// bounded window, never what it announced. Every address that holds some of the budget
// has a fair share of it: the budget divided among those addresses, a newcomer's
// included. When the budget is full, room for an address within its share is made by
// ending bodies of the address that holds the most above its share, its slowest first;
// an address at or over its share gets no more, and no body of an address within its
// share is ever ended for another.
//
// Locking: lock_ guards the totals and every claim's fields. It is a leaf lock: a
// revoked claim's end runs after it is released.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace httprtsp {

class body_budget {
public:
    // What one body under construction holds; only the budget reads or changes it.
    class claim {
    private:
        friend class body_budget;
        std::uint32_t address = 0;
        std::size_t held = 0;
        std::chrono::steady_clock::time_point since;
        bool revoked = false;
        std::function<void()> end;
        std::list<std::shared_ptr<claim>>::iterator listed;
    };

    // per_address bounds one address whatever the shares are.
    body_budget(std::size_t limit, std::size_t per_address) : limit_(limit), per_address_(per_address) {}
    explicit body_budget(std::size_t limit) : body_budget(limit, limit) {}
    body_budget(const body_budget&) = delete;
    body_budget& operator=(const body_budget&) = delete;

    // Makes c hold `to` bytes in all; an empty c becomes a new claim of address, which
    // `end` ends (its connection) if its room must go to another address. False, and
    // nothing held, when the address has no room for that or c was revoked.
    bool hold(std::shared_ptr<claim>& c, std::uint32_t address, std::size_t to, const std::function<void()>& end);
    // Gives back what c holds and empties it.
    void release(std::shared_ptr<claim>& c);

    std::size_t used() const;
    std::size_t used_by(std::uint32_t address) const;
    std::size_t limit() const { return limit_; }
    std::size_t per_address() const { return per_address_; }

private:
    // Under the lock: the claims to revoke so that n more bytes fit for address, whose
    // share is share; empty when none are needed.
    std::list<std::shared_ptr<claim>> plan_room(std::uint32_t address, std::size_t n, std::size_t share,
                                                std::chrono::steady_clock::time_point now) const;

    const std::size_t limit_;
    const std::size_t per_address_;
    // Rank 14 in src/THREADS.md, nothing inside.
    mutable std::mutex lock_;
    std::size_t used_ = 0;
    std::unordered_map<std::uint32_t, std::size_t> by_address_;  // addresses holding some
    std::list<std::shared_ptr<claim>> claims_;                   // those holding some
};

}  // namespace httprtsp
