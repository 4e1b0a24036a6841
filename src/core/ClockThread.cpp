#include "core/ClockThread.h"

#include <condition_variable>
#include <iostream>
#include <optional>
#include <thread>

#include "core/VeltranoController.h"
#include "system/System.h"

namespace vt {

ClockThread::ClockThread(VeltranoController& controller, System& system) {
    // The thread is running before the constructor returns, so that even a shutdown that
    // follows at once finds it inside the controller's wait, which the controller ends when it
    // stops, rather than not yet started.
    struct Start {
        std::mutex lock;
        std::condition_variable changed;
        bool started = false;
    };
    auto start = std::make_shared<Start>();
    std::thread([gate = gate, start, &controller, &system] {
        {
            std::lock_guard<std::mutex> guard(start->lock);
            start->started = true;
        }
        start->changed.notify_all();
        const std::optional<uint64_t> boardTime = controller.getTime();
        if (!boardTime)
            return;
        std::lock_guard<std::mutex> guard(gate->lock);
        if (!gate->open)
            return;
        system.setTime(*boardTime);
        std::cout << "Set system time from rtc" << std::endl;
    }).detach();
    std::unique_lock<std::mutex> guard(start->lock);
    start->changed.wait(guard, [&] { return start->started; });
}

ClockThread::~ClockThread() {
    std::lock_guard<std::mutex> guard(gate->lock);
    gate->open = false;
}

}  // namespace vt
