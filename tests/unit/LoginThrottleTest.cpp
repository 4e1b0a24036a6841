// The slow-down of login guessing, per address, with a clock the test moves.

#include "api/LoginThrottle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vt {
namespace {

using namespace std::chrono_literals;

class LoginThrottleTest : public ::testing::Test {
protected:
    // The waits that `failures` failures in a row impose, one after the other.
    std::vector<std::chrono::seconds> waitsOf(const std::string& address, unsigned failures) {
        std::vector<std::chrono::seconds> waits;
        for (unsigned i = 0; i < failures; ++i) {
            waits.push_back(throttle.failed(address));
            now += waits.back();
        }
        return waits;
    }

    std::chrono::system_clock::time_point now{std::chrono::hours(480000)};
    LoginThrottle throttle{[this] { return now; }};
};

TEST_F(LoginThrottleTest, WaitsGrowFromTheFirstNonFreeFailureUpToTheBound) {
    const std::vector<std::chrono::seconds> expected = {0s, 0s, 0s,  0s,  0s,  1s,  2s,
                                                        4s, 8s, 16s, 32s, 60s, 60s, 60s};
    EXPECT_EQ(waitsOf("a", expected.size()), expected);
    EXPECT_EQ(throttle.waitFor("a"), 0s);  // the test's clock went past each wait
    EXPECT_EQ(throttle.failed("a"), 60s);
    now += 59s + 1ms;
    EXPECT_EQ(throttle.waitFor("a"), 1s);  // rounded up
    EXPECT_EQ(throttle.waitFor("b"), 0s);

    // A clock set back does not stretch the wait beyond its bound.
    now -= 1h;
    EXPECT_EQ(throttle.waitFor("a"), LoginThrottle::LONGEST_WAIT);
    now += LoginThrottle::LONGEST_WAIT;
    EXPECT_EQ(throttle.waitFor("a"), 0s);
}

TEST_F(LoginThrottleTest, SuccessAndQuietForgetTheFailures) {
    waitsOf("a", 8);
    throttle.succeeded("a");
    EXPECT_EQ(throttle.waitFor("a"), 0s);
    EXPECT_EQ(throttle.failed("a"), 0s);

    waitsOf("b", 8);
    now += LoginThrottle::FORGET_AFTER;
    EXPECT_EQ(throttle.failed("b"), 0s);
}

TEST_F(LoginThrottleTest, AFloodOfAddressesKeepsTheTableBounded) {
    waitsOf("guesser", 7);
    for (size_t i = 0; i < LoginThrottle::ADDRESS_LIMIT; ++i) {
        now += 1ms;
        throttle.failed("10.0." + std::to_string(i));
    }
    // The longest quiet address went first (the guesser, then 10.0.0); the others are kept.
    EXPECT_EQ(throttle.failed("guesser"), 0s);
    EXPECT_EQ(waitsOf("10.0.5", 5).back(), 1s);
}

}  // namespace
}  // namespace vt
