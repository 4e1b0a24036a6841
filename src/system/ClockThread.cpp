#include "system/ClockThread.h"

#include <iostream>
#include <optional>
#include <thread>

#include "controller/VeltranoController.h"
#include "system/System.h"

namespace vt {

ClockThread::ClockThread(VeltranoController& controller, System& system) : controller(controller) {
    // Registered here, on the constructing thread: the controller's destructor waits for this
    // wait to end, even if the thread has not reached it yet when the shutdown begins.
    VeltranoController::TimeWait wait = controller.beginTimeWait();
    std::thread([gate = gate, wait = std::move(wait), &system]() mutable {
        const std::optional<uint64_t> boardTime = wait.get();
        if (!boardTime)
            return;
        std::lock_guard<std::mutex> guard(gate->lock);
        if (!gate->open)
            return;
        system.setTime(*boardTime);
        std::cout << "Set system time from rtc" << std::endl;
    }).detach();
}

ClockThread::~ClockThread() {
    controller.cancelTimeWaits();
    std::lock_guard<std::mutex> guard(gate->lock);
    gate->open = false;
}

}  // namespace vt
