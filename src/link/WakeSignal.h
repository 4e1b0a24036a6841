#pragma once

#include <chrono>

namespace vt {

// Wakes a thread that waits in poll: raise() makes the descriptor readable until the waiting
// thread clears it. Without an eventfd (the system refused one) the descriptor is -1, which
// poll ignores, and waits simply run to their bound.
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void raise();
    void clear();
    int descriptor() const { return fd; }
    // Waits until raised (and clears it) or until `bound` has passed.
    void wait(std::chrono::milliseconds bound);

private:
    int fd;
};

}  // namespace vt
