#pragma once

#include <memory>
#include <mutex>

namespace vt {

class System;
class VeltranoController;

// Sets the system clock from the climate board's clock once at start: a detached thread waits
// for the board's time, hands it to System::setTime and prints "Set system time from rtc".
// The board may stay silent for as long as the service runs, so the thread is never joined.
// Destroying this object closes it off from the controller and the system object: destroy it
// before either (it is built after both, so a local built later is destroyed first).
class ClockThread {
public:
    // Starts the thread. Its wait is registered with the controller before the thread runs,
    // so the controller outlives the thread's use of it however early the shutdown comes.
    ClockThread(VeltranoController& controller, System& system);
    // Ends the thread's wait for the board (no clock request is queued after this returns);
    // from now on the thread touches neither the controller nor the system object, and a
    // setTime that is running is finished when this returns.
    ~ClockThread();

    ClockThread(const ClockThread&) = delete;
    ClockThread& operator=(const ClockThread&) = delete;

private:
    struct Gate {
        std::mutex lock;
        bool open = true;
    };
    VeltranoController& controller;
    const std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

}  // namespace vt
