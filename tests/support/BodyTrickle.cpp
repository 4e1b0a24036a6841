/*
 * The constructor starts a thread, built last so every member it uses already exists. The thread
 * wakes each period under the lock and sends one space, without blocking, to each added socket
 * until that socket has had `bytes` of them. stop sets the flag under the lock and wakes the
 * thread, so it ends without waiting out a period.
 */
#include "support/BodyTrickle.h"

#include <sys/socket.h>

namespace vt::test {

BodyTrickle::BodyTrickle(std::chrono::milliseconds period, std::size_t bytes)
    : period(period), bytes(bytes), sender([this] { run(); }) {}

BodyTrickle::~BodyTrickle() {
    stop();
}

void BodyTrickle::stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    stopped.notify_all();
    if (sender.joinable())
        sender.join();
}

void BodyTrickle::add(int socket) {
    std::lock_guard<std::mutex> guard(lock);
    held.push_back({socket, 0});
}

void BodyTrickle::run() {
    std::unique_lock<std::mutex> guard(lock);
    while (!stopped.wait_for(guard, period, [this] { return stopping; })) {
        for (Held& each : held) {
            if (each.sent < bytes) {
                ::send(each.socket, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                ++each.sent;
            }
        }
    }
}

}  // namespace vt::test
