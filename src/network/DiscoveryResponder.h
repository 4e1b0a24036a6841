#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vt {

// Lets clients on the local network find the enclosure: listens for UDP datagrams on all local
// IPv4 addresses and answers every discovery ping with the 8 bytes "_QZRPONG", sent back to the
// ping's source. A ping spells "_QZR" in its bytes at offsets 0, 2, 4 and 6 (the text written
// with two bytes per character, low byte first). At most two answers go out per second.
class DiscoveryResponder {
public:
    // How much of a datagram is looked at; the rest of a longer one is dropped.
    static constexpr size_t RECEIVE_SIZE = 256;
    // The pause after each answer, which keeps the responder at two answers a second.
    static constexpr std::chrono::milliseconds ANSWER_PAUSE{500};

    DiscoveryResponder() = default;
    // Stops a running responder.
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Stops a running responder, then starts a new one on `port`. A port that cannot be bound
    // is reported on the console and ends that responder only.
    void restart(uint16_t port);
    // Wakes the responder wherever it waits, joins it and prints "joined udp worker"; does
    // nothing when none was started.
    void stop();

    // True while the responder's socket is bound and it takes datagrams.
    bool listening() const { return bound; }

    // Whether the first `size` bytes of a datagram are a discovery ping.
    static bool isPing(const unsigned char* data, size_t size);

private:
    void serve(uint16_t port);
    // Sleeps `period`; false when the responder is to stop.
    bool pause(std::chrono::milliseconds period);

    std::atomic<bool> udpRunning{false};
    std::atomic<bool> bound{false};
    std::thread responder;
    // Lets stop() wake the pause and shut down the socket the responder waits on.
    std::mutex wakeLock;
    std::condition_variable wake;
    int socketHandle = -1;  // guarded by wakeLock
};

}  // namespace vt
