/*
 * Checks that holdBackAll runs every callback still registered, that the guard stays engaged so a
 * later add runs its callback at once, and that ending a registration removes its callback and
 * waits for it if it is running.
 */
#include "system/ResetGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace vt {
namespace {

using namespace std::chrono_literals;

TEST(ResetGuard, RunsEveryRegisteredHoldBackAndOnlyThoseStillRegistered) {
    ResetGuard guard;
    int first = 0;
    int second = 0;
    int removed = 0;
    auto a = guard.add([&] { ++first; });
    auto b = guard.add([&] { ++second; });
    {
        // c ends at this brace, so its callback is gone before holdBackAll runs.
        auto c = guard.add([&] { ++removed; });
    }
    EXPECT_FALSE(guard.engaged());
    EXPECT_EQ(first + second + removed, 0);
    guard.holdBackAll();
    EXPECT_TRUE(guard.engaged());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(removed, 0);
}

TEST(ResetGuard, ALateRegistrationIsHeldBackAtOnce) {
    ResetGuard guard;
    guard.holdBackAll();
    int late = 0;
    auto registration = guard.add([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(ResetGuard, AMovedRegistrationEndsOnceAndMayOutliveTheGuard) {
    int calls = 0;
    ResetGuard::Registration kept;
    {
        auto guard = std::make_unique<ResetGuard>();
        auto original = guard->add([&] { ++calls; });
        // The moved-from original ends at the brace without removing the callback, as calls stays
        // at 1.
        kept = std::move(original);
        guard->holdBackAll();
        EXPECT_EQ(calls, 1);
    }
    // Ending the registration after the guard is gone is safe.
    kept = {};
    EXPECT_EQ(calls, 1);
}

TEST(ResetGuard, EndingARegistrationWaitsForItsRunningHoldBack) {
    ResetGuard guard;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    auto registration = guard.add([&] {
        entered.set_value();
        released.wait();
        finished = true;
    });
    std::thread reset([&] { guard.holdBackAll(); });
    entered.get_future().wait();
    // Ends the registration from another thread while its callback is blocked on released.
    auto ending = std::async(std::launch::async, [&] { registration = {}; });
    // While the hold-back runs, ending its registration does not return.
    EXPECT_EQ(ending.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    ending.wait();
    EXPECT_TRUE(finished);
    reset.join();
}

}  // namespace
}  // namespace vt
