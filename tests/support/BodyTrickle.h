#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace vt::test {

// Keeps bodies that a test holds back coming: a byte to each socket added every `period`, at
// most `bytes` bytes to each. A server reading such a body is never left waiting a whole read
// timeout (it would cut the client off), while the body never ends unless the test ends it.
// Sockets the server has answered and closed take the bytes and drop them.
class BodyTrickle {
public:
    BodyTrickle(std::chrono::milliseconds period, std::size_t bytes);
    // Stops sending; the sockets stay open.
    ~BodyTrickle();
    BodyTrickle(const BodyTrickle&) = delete;
    BodyTrickle& operator=(const BodyTrickle&) = delete;

    // Sends to `socket` from the next period on; it must stay open until the trickle has
    // stopped (a closed number may already be another connection's).
    void add(int socket);
    // Stops sending and waits until no send is under way; the sockets stay open. Call it before
    // closing the sockets added.
    void stop();

private:
    struct Held {
        int socket;
        std::size_t sent;
    };

    void run();

    const std::chrono::milliseconds period;
    const std::size_t bytes;
    std::mutex lock;
    std::condition_variable stopped;
    bool stopping = false;
    std::vector<Held> held;
    std::thread sender;
};

}  // namespace vt::test
