#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vt::test {

// The stretch of wall-clock time, in milliseconds since the epoch, in which the code under test
// read the time: opened before it acts, closed after. The machine's clock may be stepped in
// between (an init or a time daemon setting it; virtual machines step it back by a second or
// more): the window then widens by the step, measured against the steady clock, so a time read
// on either side of the step falls in it. Without a step it is exactly the stretch.
class WallClockWindow {
public:
    using NanosecondClock = std::function<int64_t()>;

    WallClockWindow();
    // The clocks as readings in nanoseconds, for a test of the window itself.
    WallClockWindow(NanosecondClock wall, NanosecondClock steady);

    void close();

    uint64_t earliest() const;
    uint64_t latest() const;
    // How far the wall clock moved against the steady clock, for a failure's message.
    std::string describe() const;

private:
    // The part of the measured step that moved the clock back (zero or negative).
    int64_t backwardStepNs() const;

    NanosecondClock wall;
    NanosecondClock steady;
    int64_t wallOpenNs = 0;
    int64_t offsetOpenNs = 0;
    int64_t wallCloseNs = 0;
    int64_t offsetCloseNs = 0;
    bool closed = false;
};

}  // namespace vt::test
