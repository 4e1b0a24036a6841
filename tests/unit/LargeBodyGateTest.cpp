// Requests with large bodies are handled a few at a time; small ones never wait.

#include "api/LargeBodyGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

namespace vt {
namespace {

using namespace std::chrono_literals;

TEST(LargeBodyGate, LargeBodiesPassAFewAtATimeAndSmallOnesAlways) {
    LargeBodyGate gate(1024, 2, 50ms);
    std::vector<LargeBodyGate::Pass> inside;
    for (int i = 0; i < 2; ++i) {
        auto pass = gate.enter(1025);
        ASSERT_TRUE(pass);
        inside.push_back(std::move(*pass));
    }
    // Full: a large body waits its while in vain, a small one passes.
    EXPECT_FALSE(gate.enter(1025));
    EXPECT_FALSE(gate.enter(64 * 1024));
    for (const size_t small : {size_t(0), size_t(1024)})
        EXPECT_TRUE(gate.enter(small)) << small;
    // A pass given back lets the next one in.
    inside.pop_back();
    EXPECT_TRUE(gate.enter(1025));
}

TEST(LargeBodyGate, AWaitingBodyPassesOnceAnotherLeaves) {
    LargeBodyGate gate(0, 1, 60s);
    std::optional<LargeBodyGate::Pass> first = gate.enter(1);
    ASSERT_TRUE(first);
    auto waiting = std::async(std::launch::async, [&gate] { return gate.enter(1).has_value(); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    first.reset();
    EXPECT_TRUE(waiting.get());
}

}  // namespace
}  // namespace vt
