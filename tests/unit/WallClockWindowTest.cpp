#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/WallClockWindow.h"

namespace vt::test {
namespace {

constexpr int64_t MS = 1000000;

// Clocks that give the readings a case scripts, in the order the window takes them.
struct ScriptedClocks {
    std::shared_ptr<std::deque<int64_t>> wall = std::make_shared<std::deque<int64_t>>();
    std::shared_ptr<std::deque<int64_t>> steady = std::make_shared<std::deque<int64_t>>();

    static WallClockWindow::NanosecondClock next(std::shared_ptr<std::deque<int64_t>> readings) {
        return [readings] {
            const int64_t reading = readings->front();
            readings->pop_front();
            return reading;
        };
    }
};

TEST(WallClockWindow, WidensByABackwardStepOnlyAndOnlyByTheStep) {
    struct Case {
        const char* name;
        int64_t stepMs;  // the wall clock's move against the steady clock inside the window
        uint64_t earliest;
        uint64_t latest;
    };
    // Opened at wall 10 000 ms (steady 500 ms), closed 2 000 ms later on the steady clock.
    const Case cases[] = {
        {"no step", 0, 10000, 12000},
        {"stepped back", -1768, 8232, 12000},
        {"stepped forward", 3000, 10000, 15000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClocks clocks;
        *clocks.steady = {500 * MS, 2500 * MS};
        *clocks.wall = {10000 * MS, (12000 + c.stepMs) * MS};
        WallClockWindow window(ScriptedClocks::next(clocks.wall),
                               ScriptedClocks::next(clocks.steady));
        window.close();
        EXPECT_EQ(window.earliest(), c.earliest);
        EXPECT_EQ(window.latest(), c.latest);
    }
}

// A time read just before a backward step (wall 11 999 ms) and one just after it (steady
// 1 500 ms, wall 9 232 ms) both fall in the window.
TEST(WallClockWindow, HoldsTimesReadOnEitherSideOfABackwardStep) {
    ScriptedClocks clocks;
    *clocks.steady = {500 * MS, 2500 * MS};
    *clocks.wall = {10000 * MS, 10232 * MS};
    WallClockWindow window(ScriptedClocks::next(clocks.wall), ScriptedClocks::next(clocks.steady));
    window.close();
    for (uint64_t readMs : {11999u, 9232u}) {
        EXPECT_GE(readMs, window.earliest()) << window.describe();
        EXPECT_LE(readMs, window.latest()) << window.describe();
    }
    EXPECT_NE(window.describe().find("moved -1768000 us"), std::string::npos) << window.describe();
}

TEST(WallClockWindow, IsNotReadBeforeItIsClosed) {
    WallClockWindow window;
    EXPECT_THROW(window.earliest(), std::logic_error);
}

}  // namespace
}  // namespace vt::test
