// The budget of request bodies held in memory: shares are taken while it lasts and given back
// when the last copy of each goes.

#include "service/BodyBudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vt {
namespace {

TEST(BodyBudget, SharesAreTakenWhileTheBudgetLastsAndGivenBack) {
    BodyBudget budget(100);
    const struct {
        size_t bytes;
        bool taken;
        size_t takenAfter;
    } steps[] = {{60, true, 60}, {41, false, 60}, {40, true, 100}, {1, false, 100}, {0, true, 100}};
    std::vector<BodyBudget::Share> shares;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.bytes);
        BodyBudget::Share share = budget.take(step.bytes);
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
    EXPECT_TRUE(budget.take(60));
    EXPECT_EQ(budget.taken(), 40u);  // the share above went at the end of its statement
}

}  // namespace
}  // namespace vt
