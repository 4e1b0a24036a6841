#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/BoardWire.h"
#include "support/PtyPair.h"

namespace vt::test {

// The board's bootloader as a test plays it on the master side of a pseudo-terminal, on a
// thread of its own. It follows the sandbox's GPIO value files: lines 7 and 21 low, then 7
// released, then 21, start a session. In a session it echoes every byte, waits for "_QZR",
// the big-endian size and the image bytes, and answers "_QZR" when the image is complete.
// Outside a session it stays silent.
class EchoBootloader {
public:
    struct Fault {
        enum class Kind { None, WrongEcho, NoFinal, Silent };
        Kind kind = Kind::None;
        size_t dataByte = 0;  // WrongEcho: the 1-based image byte whose echo is wrong
    };

    // `gpioDir` is the real path of the sandbox's sys/class/gpio.
    EchoBootloader(const PtyPair& pty, std::string gpioDir);
    ~EchoBootloader();
    EchoBootloader(const EchoBootloader&) = delete;
    EchoBootloader& operator=(const EchoBootloader&) = delete;

    // The fault of the session with the 1-based number `session`; others run clean.
    void fault(size_t session, Fault fault);

    // Completed reset sequences (sessions started).
    size_t resets() const;
    // Images taken, in order.
    std::vector<Bytes> images() const;
    // The size field of the last session, once both bytes arrived.
    size_t announcedSize() const;
    // The line speed (a termios speed code) when the last handshake began.
    unsigned handshakeSpeed() const;

private:
    enum class Phase { Idle, Handshake, SizeHigh, SizeLow, Data };

    void run();
    void followGpio();
    void take(uint8_t byte);
    char level(int pin) const;

    const PtyPair& pty;
    const std::string gpioDir;
    std::atomic<bool> running{true};
    std::thread worker;

    mutable std::mutex lock;
    std::map<size_t, Fault> faults;
    size_t sessions = 0;
    std::vector<Bytes> taken;
    size_t size = 0;
    unsigned speed = 0;

    // Worker thread only.
    enum class Reset { None, Held, SevenReleased } reset = Reset::None;
    Phase phase = Phase::Idle;
    Fault current;
    size_t matched = 0;
    Bytes image;
};

}  // namespace vt::test
