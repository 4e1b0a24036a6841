/*
 * Each cycle that calls the hook's lambda records its number and then blocks until allow grants a
 * permit or openForGood lifts the limit. The lambda captures this, so the gate must outlive every
 * copy of the hook.
 */
#include "support/CycleGate.h"

namespace vt::test {

std::function<void(unsigned)> CycleGate::hook() {
    return [this](unsigned cycle) {
        std::unique_lock<std::mutex> lock(mutex);
        reached = cycle;
        changed.notify_all();
        // Each cycle that passes spends one permit, so allow(2) lets two cycles through, whether
        // they are waiting now or come later.
        changed.wait(lock, [this] { return unlimited || permits > 0; });
        if (!unlimited)
            --permits;
    };
}

void CycleGate::allow(unsigned n) {
    std::lock_guard<std::mutex> guard(mutex);
    permits += n;
    changed.notify_all();
}

void CycleGate::openForGood() {
    std::lock_guard<std::mutex> guard(mutex);
    unlimited = true;
    changed.notify_all();
}

unsigned CycleGate::latest() const {
    std::lock_guard<std::mutex> guard(mutex);
    return reached;
}

}  // namespace vt::test
