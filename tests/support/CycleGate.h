#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace vt::test {

// Holds every cycle of the controller's control link at its start until the test lets it go,
// so a test can look at the board between cycles. Installed through the controller's
// test-only `beforeCycle` hook.
class CycleGate {
public:
    std::function<void(unsigned)> hook();
    // Lets `n` more cycles run.
    void allow(unsigned n);
    // Lets every further cycle run.
    void openForGood();
    // The number of the last cycle that began (0 before the first).
    unsigned latest() const;

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    unsigned reached = 0;
    unsigned permits = 0;
    bool unlimited = false;
};

}  // namespace vt::test
