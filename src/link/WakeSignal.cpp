/*
 * Wraps a non-blocking eventfd counter: raise adds one, clear reads and resets it, and wait polls
 * it for a bounded time, clearing it when signalled; its descriptor can also be polled together
 * with others.
 */
#include "link/WakeSignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vt {

// If eventfd fails, fd is negative, and raise and clear then do nothing.
WakeSignal::WakeSignal() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
    if (fd >= 0)
        ::close(fd);
}

void WakeSignal::raise() {
    if (fd < 0)
        return;
    const uint64_t one = 1;
    // A full counter is still raised, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void WakeSignal::clear() {
    if (fd < 0)
        return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
}

void WakeSignal::wait(std::chrono::milliseconds bound) {
    pollfd wake{fd, POLLIN, 0};
    if (::poll(&wake, 1, static_cast<int>(bound.count())) > 0 && (wake.revents & POLLIN) != 0)
        clear();
}

}  // namespace vt
