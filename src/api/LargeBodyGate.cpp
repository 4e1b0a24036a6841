/*
 * Lets a bounded number of large bodies be handled at once. enter counts a body in under the lock,
 * waiting on the condition variable; a Pass's destructor calls leave, which counts it out and
 * wakes one waiter.
 */
#include "api/LargeBodyGate.h"

namespace vt {

LargeBodyGate::Pass::~Pass() {
    if (gate)
        gate->leave();
}

LargeBodyGate::LargeBodyGate(std::size_t smallBytes, std::size_t atOnce,
                             std::chrono::milliseconds wait)
    : smallBytes(smallBytes), atOnce(atOnce), wait(wait) {}

std::optional<LargeBodyGate::Pass> LargeBodyGate::enter(std::size_t bytes) {
    // A small body's pass holds no gate, so its destructor gives nothing back.
    if (bytes <= smallBytes)
        return Pass(nullptr);
    std::unique_lock<std::mutex> guard(lock);
    if (!freed.wait_for(guard, wait, [this] { return inside < atOnce; }))
        return std::nullopt;
    ++inside;
    return Pass(this);
}

void LargeBodyGate::leave() {
    {
        std::lock_guard<std::mutex> guard(lock);
        --inside;
    }
    freed.notify_one();
}

}  // namespace vt
