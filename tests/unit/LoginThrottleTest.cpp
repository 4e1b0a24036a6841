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

TEST_F(LoginThrottleTest, AFloodOfAddressesKeepsTheTableBoundedAndTheGuessersWaiting) {
    waitsOf("guesser", 7);
    waitsOf("10.0.first", 2);
    for (size_t i = 0; i + 2 < LoginThrottle::ADDRESS_LIMIT; ++i) {
        now += 1ms;
        throttle.failed("10.0." + std::to_string(i));
    }
    // Full. The longest quiet address that has not used up its free failures goes (10.0.first,
    // then 10.0.0); the guesser, quieter still, keeps its count.
    now += 1ms;
    throttle.failed("10.1.0");
    now += 1ms;
    throttle.failed("10.1.1");
    EXPECT_EQ(throttle.failed("guesser"), 4s);
    EXPECT_EQ(waitsOf("10.0.first", 5).back(), 0s);  // started afresh: five free again
    EXPECT_EQ(waitsOf("10.0.5", 5).back(), 1s);      // kept: its sixth failure
}

// With every entry throttled, new addresses share one entry: a flood of them cannot push the
// guessers out, and gets no free guesses beyond the first five of all of them together.
TEST_F(LoginThrottleTest, NewAddressesShareAnEntryWhileEveryOneIsThrottled) {
    // All at once: the first ones would be forgotten in the time their waits add up to.
    for (size_t i = 0; i < LoginThrottle::ADDRESS_LIMIT; ++i) {
        for (unsigned failure = 0; failure <= LoginThrottle::FREE_FAILURES; ++failure)
            throttle.failed("10.0." + std::to_string(i));
    }
    std::vector<std::chrono::seconds> waits;
    for (int i = 0; i < 7; ++i)
        waits.push_back(throttle.admit("10.9." + std::to_string(i)).waitIfFailed);
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{0s, 0s, 0s, 0s, 0s, 1s, 0s}));
    EXPECT_EQ(throttle.admit("10.9.6").retryAfter, 1s);  // the seventh was refused, not counted
    EXPECT_EQ(throttle.waitFor("10.9.99"), 1s);
    now += 1s;
    EXPECT_EQ(throttle.admit("10.9.100").waitIfFailed, 2s);
    EXPECT_EQ(throttle.waitFor("10.9.101"), 2s);
    EXPECT_EQ(throttle.waitFor("10.0.0"), 0s);  // kept, its wait over
}

// An attempt is counted when it is admitted: attempts at once after the free ones are refused
// while the first of them is still being checked; a success takes its count back.
TEST_F(LoginThrottleTest, AttemptsAreCountedWhenAdmitted) {
    for (unsigned i = 0; i < LoginThrottle::FREE_FAILURES; ++i) {
        const auto admission = throttle.admit("a");
        EXPECT_EQ(admission.retryAfter, 0s);
        EXPECT_EQ(admission.waitIfFailed, 0s);
    }
    const auto checked = throttle.admit("a");
    EXPECT_EQ(checked.retryAfter, 0s);
    EXPECT_EQ(checked.waitIfFailed, 1s);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(throttle.admit("a").retryAfter, 1s);
    now += 1s;
    EXPECT_EQ(throttle.admit("a").waitIfFailed, 2s);  // the refused ones did not count
    throttle.succeeded("a");
    EXPECT_EQ(throttle.admit("a").retryAfter, 0s);
    EXPECT_EQ(throttle.admit("b").waitIfFailed, 0s);
}

}  // namespace
}  // namespace vt
