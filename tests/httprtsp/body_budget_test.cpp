// Who pays when the budget of bodies still arriving is full: only addresses over their
// fair share (the limit divided among the addresses holding some, the asker's included).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httprtsp/body_budget.h"

namespace {

using claim_ptr = std::shared_ptr<httprtsp::body_budget::claim>;

struct held_body {
    std::uint32_t address;
    std::size_t bytes;
};

// A budget of 100 bytes filled with the given bodies, oldest first; ended counts the
// bodies of each address whose room was taken.
struct filled {
    httprtsp::body_budget budget;
    std::vector<claim_ptr> claims;
    std::map<std::uint32_t, int> ended;
    filled(const std::vector<held_body>& bodies, std::size_t per_address = 100) : budget(100, per_address) {
        for (const auto& b : bodies) {
            claims.emplace_back();
            const std::uint32_t a = b.address;
            EXPECT_TRUE(budget.hold(claims.back(), a, b.bytes, [this, a] { ++ended[a]; }));
        }
    }
};

constexpr std::uint32_t A = 1, B = 2, C = 3;

TEST(BodyBudget, OnlyAddressesOverTheirShareMakeRoom) {
    struct row {
        const char* rule;
        std::vector<held_body> before;
        std::uint32_t asker;
        std::size_t asks;
        bool granted;
        std::map<std::uint32_t, int> ended;  // bodies ended per address
    };
    const row rows[] = {
        {"a newcomer within its share gets room from the address most over its own",
         {{A, 50}, {B, 30}, {C, 20}}, C, 10, true, {{A, 1}}},
        {"as many bodies end as the room needs, all of the addresses over their share",
         {{A, 10}, {A, 10}, {A, 10}, {A, 10}, {A, 10}, {A, 10}, {B, 40}}, C, 30, true, {{A, 3}}},
        {"an address at its share gets no more",
         {{A, 50}, {B, 50}}, A, 1, false, {}},
        {"an address asking past its share is refused even when others are over theirs",
         {{A, 70}, {B, 30}}, B, 25, false, {}},
        {"with room left nobody pays",
         {{A, 60}, {B, 20}}, C, 20, true, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rule);
        filled f(r.before);
        const std::size_t before = f.budget.used();
        claim_ptr asked;
        EXPECT_EQ(f.budget.hold(asked, r.asker, r.asks, nullptr), r.granted);
        EXPECT_EQ(f.ended, r.ended);
        EXPECT_LE(f.budget.used(), 100u);
        if (!r.granted) EXPECT_EQ(f.budget.used(), before);
        f.budget.release(asked);
        for (auto& c : f.claims) f.budget.release(c);
        EXPECT_EQ(f.budget.used(), 0u) << "every claim given back once";
    }
}

// A body whose room went to another can neither grow nor give back what it no longer holds.
TEST(BodyBudget, ARevokedBodyHoldsNothing) {
    filled f({{A, 60}, {B, 40}});
    claim_ptr c;
    ASSERT_TRUE(f.budget.hold(c, C, 20, nullptr));
    EXPECT_EQ(f.ended[A], 1);
    EXPECT_EQ(f.budget.used_by(A), 0u);
    EXPECT_FALSE(f.budget.hold(f.claims[0], A, 70, nullptr));
    f.budget.release(f.claims[0]);
    EXPECT_EQ(f.budget.used(), 60u);
    EXPECT_EQ(f.budget.used_by(B), 40u);
}

// One address never holds more than its own bound, even with the budget free.
TEST(BodyBudget, PerAddressBoundHoldsWhateverTheShares) {
    filled f({{A, 40}}, 50);
    claim_ptr c;
    EXPECT_FALSE(f.budget.hold(c, A, 11, nullptr));
    EXPECT_TRUE(f.budget.hold(c, A, 10, nullptr));
    EXPECT_EQ(f.budget.used_by(A), 50u);
}

}  // namespace
