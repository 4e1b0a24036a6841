// The budget of request bodies held in memory: shares are taken while it lasts and given back
// when the last copy of each goes; one holder takes at most its part of it.

#include "service/BodyBudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vt {
namespace {

TEST(BodyBudget, SharesAreTakenWhileTheBudgetLastsAndGivenBack) {
    BodyBudget budget(100, 100);
    const struct {
        size_t bytes;
        bool taken;
        size_t takenAfter;
    } steps[] = {{60, true, 60}, {41, false, 60}, {40, true, 100}, {1, false, 100}, {0, true, 100}};
    std::vector<BodyBudget::Share> shares;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.bytes);
        BodyBudget::Share share = budget.take("a", step.bytes);
        EXPECT_EQ(share != nullptr, step.taken);
        EXPECT_EQ(budget.taken(), step.takenAfter);
        shares.push_back(share);
    }
    // A copy holds the share as long as it lives.
    BodyBudget::Share copy = shares[0];
    shares[0].reset();
    EXPECT_EQ(budget.taken(), 100u);
    copy.reset();
    EXPECT_EQ(budget.taken(), 40u);
    EXPECT_TRUE(budget.take("a", 60));
    EXPECT_EQ(budget.taken(), 40u);  // the share above went at the end of its statement
}

// Each holder takes at most its part; what one holder cannot take, another still can, and a
// holder's part comes back as its shares go.
TEST(BodyBudget, OneHolderTakesAtMostItsPart) {
    BodyBudget budget(100, 25);
    const struct {
        const char* holder;
        size_t bytes;
        bool taken;
        size_t takenByHolderAfter;
    } steps[] = {
        {"a", 20, true, 20}, {"a", 6, false, 20}, {"a", 5, true, 25},  {"b", 25, true, 25},
        {"c", 26, false, 0}, {"c", 25, true, 25}, {"d", 25, true, 25}, {"e", 1, false, 0},
    };
    std::vector<BodyBudget::Share> shares;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.holder) + " " + std::to_string(step.bytes));
        BodyBudget::Share share = budget.take(step.holder, step.bytes);
        EXPECT_EQ(share != nullptr, step.taken);
        EXPECT_EQ(budget.takenBy(step.holder), step.takenByHolderAfter);
        shares.push_back(share);
    }
    EXPECT_EQ(budget.taken(), 100u);
    shares[0].reset();
    EXPECT_EQ(budget.takenBy("a"), 5u);
    EXPECT_EQ(budget.taken(), 80u);
    EXPECT_FALSE(budget.take("b", 1));
    EXPECT_TRUE(budget.take("a", 20));
    shares.clear();
    EXPECT_EQ(budget.taken(), 0u);
    EXPECT_EQ(budget.takenBy("a"), 0u);
}

}  // namespace
}  // namespace vt
