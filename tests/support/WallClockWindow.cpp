/*
 * Brackets a stretch of time in wall-clock milliseconds that stays valid if the wall clock is set
 * back meanwhile. At open and at close it records the offset between the wall and steady clocks. A
 * fall in that offset is a backward step, by which earliest() and latest() widen the window. Both
 * clocks can be injected, so tests can stage a step.
 */
#include "support/WallClockWindow.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace vt::test {
namespace {

int64_t wallNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t toMs(int64_t ns) {
    // Integer division truncates, so 1999999 ns gives 1 ms.
    return static_cast<uint64_t>(ns / 1000000);
}

}  // namespace

// The readings' order errs on the wide side: a pause between the two readings of a pair can
// only make the measured step look further back than it was, never less.
WallClockWindow::WallClockWindow() : WallClockWindow(wallNs, steadyNs) {}

WallClockWindow::WallClockWindow(NanosecondClock wallClock, NanosecondClock steadyClock)
    : wall(std::move(wallClock)), steady(std::move(steadyClock)) {
    const int64_t steadyOpenNs = steady();
    wallOpenNs = wall();
    offsetOpenNs = wallOpenNs - steadyOpenNs;
}

void WallClockWindow::close() {
    wallCloseNs = wall();
    offsetCloseNs = wallCloseNs - steady();
    closed = true;
}

int64_t WallClockWindow::backwardStepNs() const {
    if (!closed)
        throw std::logic_error("the wall-clock window is still open");
    // A forward move clamps to 0; only backward steps widen the window. Offsets of 100 ms at open
    // and 60 ms at close give a step of -40 ms.
    return std::min<int64_t>(0, offsetCloseNs - offsetOpenNs);
}

uint64_t WallClockWindow::earliest() const {
    // With a -40 ms step, earliest is the opening wall time minus 40 ms, and latest is the closing
    // wall time plus 40 ms.
    return toMs(wallOpenNs + backwardStepNs());
}

uint64_t WallClockWindow::latest() const {
    return toMs(wallCloseNs - backwardStepNs());
}

std::string WallClockWindow::describe() const {
    // Signed and unclamped, so a forward move shows too; integer division drops sub-microsecond
    // parts.
    const int64_t movedUs = (offsetCloseNs - offsetOpenNs) / 1000;
    return "the wall clock moved " + std::to_string(movedUs) +
           " us against the steady clock in the window [" + std::to_string(earliest()) + ", " +
           std::to_string(latest()) + "] ms";
}

}  // namespace vt::test
