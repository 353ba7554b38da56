/*
 * Counts the bytes of unfinished bodies per address and in total, and ends some bodies when the
 * total is full. hold() raises a claim under the lock; if the bytes do not fit, plan_room() picks
 * victims, hold() takes them off the books, and their end callbacks run once the lock is free.
 * used_, by_address_ and claims_ must change together, and a claim stays listed until it is
 * revoked or released.
 */
#include "httprtsp/body_budget.h"

#include <algorithm>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "tools/log.h"

namespace httprtsp {

namespace {

const char* const cat = "httprtsp_category";

void forget(std::unordered_map<std::uint32_t, std::size_t>& by_address, std::uint32_t address, std::size_t n) {
    auto it = by_address.find(address);
    if (it == by_address.end()) return;
    // The clamp keeps the unsigned count from wrapping. Erasing at zero matters because hold()
    // divides the limit by the number of entries in this map.
    it->second -= std::min(n, it->second);
    if (it->second == 0) by_address.erase(it);
}

}  // namespace

bool body_budget::hold(std::shared_ptr<claim>& c, std::uint32_t address, std::size_t to,
                       const std::function<void()>& end) {
    std::list<std::shared_ptr<claim>> revoked;
    std::size_t share = 0;
    {
        std::lock_guard<std::mutex> l(lock_);
        if (c && c->revoked) return false;
        const std::size_t had = c ? c->held : 0;
        // A claim only grows here: a smaller or equal total succeeds and changes nothing.
        if (to <= had) return true;
        const std::size_t n = to - had;
        const std::uint32_t who = c ? c->address : address;
        auto it = by_address_.find(who);
        const std::size_t mine = it == by_address_.end() ? 0 : it->second;
        // Comparing by subtraction avoids overflow in mine + n, and testing n first keeps
        // per_address_ - n and the later limit_ - n from wrapping.
        if (n > limit_ || n > per_address_ || mine > per_address_ - n) return false;
        const auto now = std::chrono::steady_clock::now();
        if (used_ > limit_ - n) {
            // With a limit of 100 and two other addresses holding bytes, a newcomer makes three
            // and the share is 33: a request for 40 fails, one for 30 goes on to plan_room().
            share = limit_ / (by_address_.size() + (mine == 0 ? 1 : 0));
            if (mine + n > share) return false;
            revoked = plan_room(who, n, share, now);
            if (revoked.empty()) return false;
            for (auto& v : revoked) {
                used_ -= v->held;
                forget(by_address_, v->address, v->held);
                v->held = 0;
                // Marks the bytes as already given back, so a later release() does not subtract
                // them again and a later hold() fails.
                v->revoked = true;
                claims_.erase(v->listed);
            }
        }
        if (!c) {
            c = std::make_shared<claim>();
            c->address = who;
            c->since = now;
            c->end = end;
            c->listed = claims_.insert(claims_.end(), c);
        }
        c->held += n;
        used_ += n;
        by_address_[who] += n;
    }
    for (auto& v : revoked) {
        RV_LOG_CAT(cat, 4, "Buffered bodies full: a body from %s (over its share of %zu bytes) ended for a peer within its share.\n",
                   boost::asio::ip::address_v4(v->address).to_string().c_str(), share);
        // Run without the lock because std::mutex is not recursive: an end that calls release()
        // would otherwise deadlock.
        if (v->end) v->end();
    }
    return true;
}

std::list<std::shared_ptr<body_budget::claim>> body_budget::plan_room(std::uint32_t address, std::size_t n,
                                                                      std::size_t share,
                                                                      std::chrono::steady_clock::time_point now) const {
    // The caller is within its share, so the others hold more than their shares together
    // and some address is over its own until the room is there.
    auto held = by_address_;
    // Works on copies of the totals, so a plan that fails midway leaves the budget as it was.
    std::size_t used = used_;
    std::list<std::shared_ptr<claim>> victims;
    auto age = [&](const claim& c) {
        // The small addend avoids dividing by zero for a claim made at this very instant.
        return std::chrono::duration<double>(now - c.since).count() + 1e-6;
    };
    while (used > limit_ - n) {
        // Starting from share means only addresses strictly above it can be chosen.
        std::size_t most = share;
        for (const auto& [a, bytes] : held)
            if (a != address) most = std::max(most, bytes);
        if (most == share) return {};
        // The slowest body of the addresses holding the most: the least held for each
        // second of its life (a stalled or trickling body holds little for its age), the
        // oldest between equals.
        std::shared_ptr<claim> slowest;
        double slowest_rate = 0;
        for (const auto& c : claims_) {
            if (c->address == address || held[c->address] != most) continue;
            if (std::find(victims.begin(), victims.end(), c) != victims.end()) continue;
            // 1000 bytes in 10 seconds is a rate of 100 and is ended before 500 bytes in 1 second.
            const double rate = static_cast<double>(c->held) / age(*c);
            if (!slowest || rate < slowest_rate || (rate == slowest_rate && c->since < slowest->since)) {
                slowest = c;
                slowest_rate = rate;
            }
        }
        if (!slowest) return {};
        victims.push_back(slowest);
        used -= slowest->held;
        forget(held, slowest->address, slowest->held);
    }
    return victims;
}

void body_budget::release(std::shared_ptr<claim>& c) {
    if (!c) return;
    {
        std::lock_guard<std::mutex> l(lock_);
        // For a revoked claim hold() has already adjusted the totals and erased the list entry, so
        // only the pointer is dropped.
        if (!c->revoked) {
            used_ -= c->held;
            forget(by_address_, c->address, c->held);
            c->revoked = true;
            claims_.erase(c->listed);
        }
    }
    c.reset();
}

std::size_t body_budget::used() const {
    std::lock_guard<std::mutex> l(lock_);
    return used_;
}

std::size_t body_budget::used_by(std::uint32_t address) const {
    std::lock_guard<std::mutex> l(lock_);
    auto it = by_address_.find(address);
    return it == by_address_.end() ? 0 : it->second;
}

}  // namespace httprtsp
