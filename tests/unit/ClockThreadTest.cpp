// The clock thread against a controller whose board the test plays: an early shutdown must
// neither outrun the thread's use of the controller nor leave it asking the board.

#include "system/ClockThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "records/Diary.h"
#include "support/ConsoleCapture.h"
#include "support/ControllerHarness.h"
#include "system/System.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

class ClockThreadTest : public ::testing::Test {
protected:
    ~ClockThreadTest() override { system.reset(); }

    void buildSystem() {
        System::Options options;
        options.pass = 10ms;
        system = std::make_unique<System>(harness.controller(), harness.messages(), diary,
                                          harness.settings(), options);
    }

    test::ConsoleCapture console;  // first, so that it outlives every thread
    test::ControllerHarness harness;
    Diary diary;
    std::unique_ptr<System> system;
};

TEST_F(ClockThreadTest, AShutdownRightAfterTheStartOutlivesTheThreadsUseOfTheController) {
    // The board stays silent, so the thread never gets an answer; the controller and the
    // system object go at once, before the thread may even have run. The sanitizer builds
    // report a use after free should the controller go first.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        harness.build().connect();
        buildSystem();
        { ClockThread clock(harness.controller(), *system); }
        system.reset();
        harness.destroyController();
    }
    EXPECT_FALSE(console.contains("Set system time from rtc"));
}

TEST_F(ClockThreadTest, NoClockRequestIsQueuedOnceTheThreadIsClosed) {
    auto& controller = harness.start();
    buildSystem();
    auto clock = std::make_unique<ClockThread>(controller, *system);
    ASSERT_TRUE(harness.waitForFrames(CMD_GET_TIME, 1));
    clock.reset();
    // What was queued before goes out; nothing follows it.
    ASSERT_TRUE(harness.sync());
    const size_t requests = harness.board().framesWithId(CMD_GET_TIME);
    // Unanswered, the thread would ask again within a second.
    EXPECT_FALSE(harness.board().runUntil(
        [&] { return harness.board().framesWithId(CMD_GET_TIME) > requests; }, 2500ms));
    EXPECT_EQ(console.count("DROPPING COMMAND ID:3"), 0u);

    // The controller's own callers still wait for the board as before.
    harness.sendRecord(CMD_TIME, Time{1700000000123ULL});
    ASSERT_TRUE(harness.sync());
    EXPECT_EQ(controller.getTime(), std::optional<uint64_t>(1700000000123ULL));
    EXPECT_FALSE(console.contains("Set system time from rtc"));
}

}  // namespace
}  // namespace vt
